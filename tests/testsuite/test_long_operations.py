"""The operations that take minutes on a million rows: they report their progress, and the
kernel's interrupt (KeyboardInterrupt) in the middle of one leaves nothing behind: no result,
no file in the store, the model, the data set and the tool objects as they were, no progress
left open, the native pool working."""

import os

import numpy as np
import pandas as pd
import pytest
from sklearn.ensemble import RandomForestRegressor

import quorix
import quorix.data.feature_selection.rcit as rcit_module
import quorix.testsuite.diagnose.residual_groups as groups_module
from quorix import _native
from quorix.data.exploration.umap_explore import EDAUMAP
from quorix.data.feature_selection.xgbpfi import FeatureSelectXGBPFI
from quorix.data.local_dataset import LocalDataSet
from quorix.models import QxXGBClassifier
from quorix.utils.numba_cache import compilations_shown
from quorix.utils.progress import current_progress, progress, progress_listener


class Interrupting(QxXGBClassifier):
    """A small boosted model whose predictions raise KeyboardInterrupt (as the kernel's
    interrupt does) from its ``stop_at``-th call on, when ``stop_at`` is set."""

    stop_at = None

    def _predict_proba(self, X):
        type(self).calls += 1
        if self.stop_at is not None and type(self).calls >= self.stop_at:
            raise KeyboardInterrupt
        return super()._predict_proba(X)


@pytest.fixture
def data():
    rng = np.random.default_rng(0)
    n = 600
    frame = pd.DataFrame({"x%d" % j: rng.normal(size=n) for j in range(4)})
    frame["k"] = rng.integers(0, 3, size=n).astype(float)
    score = frame["x0"] - 0.5 * frame["x1"] * frame["x2"] + 0.3 * frame["k"]
    frame["y"] = (score + rng.logistic(size=n) * 0.5 > 0).astype(int)
    ds = LocalDataSet().load_dataframe(frame, name="long-ops")
    ds.set_random_split(test_ratio=0.5, random_state=0)
    return ds


def fitted(ds, name, stop_at=None):
    Interrupting.calls = 0
    model = Interrupting(n_estimators=8, max_depth=2, nthread=1, name=name)
    X, y, _ = ds.get_X_y_data("train")
    model.fit(X, y.ravel())
    model.stop_at = stop_at
    return model


def store_files():
    home = os.environ["MLFLOW_HOME"]
    return sorted(os.path.join(root, f) for root, _, files in os.walk(home) for f in files)


# (label, how to run it on (data set, suite), the progress description)
OPERATIONS = [
    ("hstatistic", lambda ds, suite: suite.explain_hstatistic(sample_size=100, grid_resolution=4), "H-statistics"),
    ("residual_groups", lambda ds, suite: suite.diagnose_residual_groups(rf_n_estimators=6, n_clusters=3),
     "Residual groups"),
    ("compare_residual_groups", lambda ds, suite: suite.compare_residual_groups(rf_n_estimators=6, n_clusters=3),
     "Residual groups of 2 models"),
    ("xgbpfi", lambda ds, suite: ds.feature_select_xgbpfi(n_repeats=2), "XGB-PFI feature selection"),
    ("rcit", lambda ds, suite: ds.feature_select_rcit(threshold=0.05), "RCIT feature selection"),
]


@pytest.fixture
def small_trees(monkeypatch):
    """Forests grown batch by batch and boosted selection models of 20 trees on one thread,
    as the large ones are (the batches are what an interrupt stops between)."""
    import quorix.data.feature_selection.xgbpfi as xgbpfi_module

    monkeypatch.setattr(groups_module, "_BATCH_ROW_TREES", 0)
    monkeypatch.setattr(groups_module, "model_threads", lambda: 1)
    monkeypatch.setattr(xgbpfi_module, "_TREES", 20)
    monkeypatch.setattr(xgbpfi_module, "QxXGBClassifier",
                        lambda **kwargs: QxXGBClassifier(nthread=1, **kwargs))


@pytest.mark.parametrize("label, run, description", OPERATIONS, ids=[o[0] for o in OPERATIONS])
def test_long_operations_report_their_progress(data, small_trees, label, run, description):
    model, other = fitted(data, "first"), fitted(data, "second")
    suite = quorix.TestSuite(data, model, models=[model, other], name="long-operations")
    seen = []
    with progress_listener(seen.append):
        result = run(data, suite)
    assert result is not None and current_progress() is None
    assert {r.description for r in seen} == {description}
    assert seen[-1].finished and len(seen) > 3
    shares = [r.fraction for r in seen if r.fraction is not None]
    if label == "rcit":  # the number of tests depends on their outcomes: they are counted
        assert shares == [] and seen[-1].steps > data.shape[1] - 2
    else:
        assert shares == sorted(shares) and shares[-1] == 1.0 and len(set(shares)) > 3
    details = " ".join(r.detail for r in seen)
    expected = {"residual_groups": "random forest: 6 of 6 trees", "compare_residual_groups": "model 2 of 2: second",
                "hstatistic": "x0 x x1", "xgbpfi": "2 shuffles of 5 features", "rcit": "candidates"}[label]
    assert expected in details


def _stop_rcit_after(monkeypatch, tests):
    real = rcit_module._drawn_test
    done = []

    def drawn(*args):
        done.append(1)
        if len(done) >= tests:
            raise KeyboardInterrupt
        return real(*args)

    monkeypatch.setattr(rcit_module, "_drawn_test", drawn)


def _stop_forest_after(monkeypatch, batches):
    real = RandomForestRegressor.fit
    done = []

    def fit(self, *args, **kwargs):
        done.append(1)
        if len(done) > batches:
            raise KeyboardInterrupt
        return real(self, *args, **kwargs)

    monkeypatch.setattr(RandomForestRegressor, "fit", fit)


def _stop_scores_after(monkeypatch, calls):
    real = QxXGBClassifier._predict_proba
    done = []

    def predict_proba(self, X):
        done.append(1)
        if len(done) > calls:
            raise KeyboardInterrupt
        return real(self, X)

    monkeypatch.setattr(QxXGBClassifier, "_predict_proba", predict_proba)


# (label, what interrupts it in the middle)
STOPS = [
    ("hstatistic", lambda mp, models: setattr(models[0], "stop_at", 6)),  # in the pairs
    ("residual_groups", lambda mp, models: _stop_forest_after(mp, 3)),  # between forest batches
    ("compare_residual_groups", lambda mp, models: setattr(models[1], "stop_at", 1)),  # the second model
    ("xgbpfi", lambda mp, models: _stop_scores_after(mp, 4)),  # in the shuffles
    ("rcit", lambda mp, models: _stop_rcit_after(mp, 7)),  # in the search
]


@pytest.mark.parametrize("label, stop", STOPS, ids=[s[0] for s in STOPS])
def test_an_interrupt_in_the_middle_leaves_nothing_behind(data, small_trees, monkeypatch, label, stop):
    run = dict((o[0], o[1]) for o in OPERATIONS)[label]
    model, other = fitted(data, "first"), fitted(data, "second")
    suite = quorix.TestSuite(data, model, models=[model, other], name="long-operations-stopped")
    kept = {"model": dict(vars(model)), "other": dict(vars(other)), "data": dict(vars(data)),
            "frame": data.data.copy()}
    files = store_files()
    stop(monkeypatch, [model, other])
    seen = []
    with pytest.raises(KeyboardInterrupt), progress_listener(seen.append):
        run(data, suite)
    assert seen and not seen[-1].finished  # it was under way
    assert current_progress() is None
    for name, obj in (("model", model), ("other", other), ("data", data)):
        # nothing added, nothing replaced (the prediction guards taken off the models)
        assert {k: v for k, v in vars(obj).items() if k != "stop_at"} == \
            {k: v for k, v in kept[name].items() if k != "stop_at"}, name
    pd.testing.assert_frame_equal(data.data, kept["frame"])
    assert store_files() == files and suite.list_registered_tests().empty
    # the next run goes through, on the native pool as it was
    monkeypatch.undo()
    model.stop_at = other.stop_at = None
    with progress(1, "after") as bar:
        assert bar.parent is None
    assert int(_native.distinct_counts([np.arange(1000.0) % 7])[0]) == 7


def test_umap_reports_its_steps_and_an_interrupt_keeps_the_tool_as_it_was(data, monkeypatch):
    import umap

    def embed(self, X):
        return np.zeros((X.shape[0], self.n_components))

    monkeypatch.setattr(umap.UMAP, "fit_transform", embed)
    tool = EDAUMAP(data)
    seen = []
    with progress_listener(seen.append):
        tool.run(n_components=2, n_neighbors=5)
    assert {r.description for r in seen} == {"UMAP embedding"} and seen[-1].finished
    assert "embedding 600 rows" in [r.detail for r in seen]
    shares = [r.fraction for r in seen]
    assert shares == sorted(shares) and shares[-1] == 1.0

    def interrupted(self, X):
        raise KeyboardInterrupt

    monkeypatch.setattr(umap.UMAP, "fit_transform", interrupted)
    fresh = EDAUMAP(data)
    with pytest.raises(KeyboardInterrupt):
        fresh.run(n_components=2, n_neighbors=5)
    assert not hasattr(fresh, "original_data") and current_progress() is None


def test_numba_compilations_are_counted_in_the_progress():
    import numba

    @numba.njit
    def twice(a):
        return 2 * a

    seen = []
    with progress_listener(seen.append), progress(1, "compiling") as bar:
        with compilations_shown(bar, "step"):
            twice(1.5)
            twice(2.5)  # compiled once
    assert "step: compiling numba's code (1 functions so far)" in [r.detail for r in seen]
    assert seen[-2].detail == "step"
