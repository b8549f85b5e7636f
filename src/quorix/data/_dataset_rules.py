"""The constraint table of the data set's split and role setters (family "data set").

Read :mod:`quorix.utils.constraints` for what a table holds and how it is used.
Importing :mod:`quorix.data` declares the table.
"""

from __future__ import annotations

from quorix.utils.constraints import SEED, Rule, Table, _is_real, declare

__all__ = ["DATA_SET"]


def _test_ratio(name, value, call):
    if not (_is_real(value) and 0.0 < value < 1.0):
        raise ValueError("%s must lie strictly between 0 and 1, got %r." % (name, value))


DATA_SET = declare(Table(
    family="data set",
    members=("set_random_split", "set_train_idx", "set_test_idx", "set_active_samples", "set_target",
             "set_task_type", "set_sample_weight", "set_prediction", "set_prediction_proba", "set_active_features",
             "set_inactive_features", "set_protected_features", "set_feature_type"),
    parameters={
        "test_ratio": Rule(_test_ratio, "a number strictly between 0 and 1", number="float"),
        "random_state": SEED,
    },
))
