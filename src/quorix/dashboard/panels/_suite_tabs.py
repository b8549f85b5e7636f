"""The four test tabs shared by the model test panel and the model comparison panel.

Both panels run the test suite's performance, reliability, robustness and resilience
tests (on one model, or compared across several), one tab each, with the same tab
entries and the same task-dependent settings:

- ``suite_tabs(panel)``: the panel's ``switch_dict``, wired to its ``_<tab>_panel``
  builders and ``_update_<tab>`` updates;
- ``feed_suite_rows(panel, prefix)``: the number rows of the four tabs declared as feeding
  the parameters of the suite's "diagnose_..." or "compare_..." operations (``prefix``),
  whose constraints then decide what the rows take;
- ``retarget_suite_rows(panel, metrics, feature_names, coverage_disabled)``: after a
  data-set change, the metric choices, the "Perturb Features" choices and whether
  "Expected Coverage" is disabled follow the new data set, and the four tabs' setting
  widgets are rebuilt.
"""

from __future__ import annotations

from decimal import Decimal

__all__ = ["ALL_FEATURES", "SUITE_TABS", "suite_tabs", "coverage_alpha", "noise_levels", "feed_suite_rows",
           "retarget_suite_rows"]

# The "Perturb Features" choice that perturbs every feature.  The suite is given None for
# it, so that a real column of this name stays reachable through the programming interface.
ALL_FEATURES = "All Features"

# tab key -> (display name, icon)
SUITE_TABS = {
    "performance": ("Performance", "mdi-chart-bar"),
    "reliability": ("Reliability", "mdi-sticker-check-outline"),
    "robustness": ("Robustness", "mdi-clipboard-list-outline"),
    "resilience": ("Resilience", "mdi-file-search-outline"),
}


def suite_tabs(panel):
    """The ``switch_dict`` of the four tabs of ``panel``."""
    return {
        key: {"display_name": name, "panel_func": getattr(panel, "_%s_panel" % key),
              "update_func": getattr(panel, "_update_%s" % key), "icon": icon,
              "output_area": [], "latest_result": None}
        for key, (name, icon) in SUITE_TABS.items()
    }


def coverage_alpha(coverage):
    """The suite's ``alpha`` of an expected coverage: the share left out of it."""
    return float(Decimal(1) - Decimal(str(coverage)))


def noise_levels(step):
    """The four noise levels the robustness tabs test: 1, 2, 3 and 4 times the step."""
    return tuple(float(Decimal(str(step)) * k) for k in (1, 2, 3, 4))


def feed_suite_rows(panel, prefix):
    """Declare the parameters of the suite's ``prefix`` ("diagnose" or "compare") operations
    that the number rows of the four tabs feed (see ``BasePanel.feed``)."""
    panel.feed("reliability", "alpha", prefix + "_reliability", "alpha", convert=coverage_alpha,
               allowed="a coverage strictly between 0 and 1")
    panel.feed("robustness", "noise_levels", prefix + "_robustness", "noise_levels", convert=noise_levels,
               allowed="a noise level from 0 to 10")
    panel.feed("robustness", "random_state", prefix + "_robustness", "random_state")
    if prefix == "diagnose":
        panel.feed("reliability", "threshold", "diagnose_reliability", "width_threshold")
        panel.feed("robustness", "threshold", "diagnose_robustness", "threshold")


def retarget_suite_rows(panel, metrics, feature_names, coverage_disabled):
    """Make the task-dependent settings of ``panel.param_dict`` follow a new data set and
    rebuild the four tabs' setting widgets.

    Each "metric" row offers ``metrics`` (the first one as default), "Perturb Features"
    offers "All Features" and ``feature_names``, and "Expected Coverage" is disabled with
    ``coverage_disabled``.
    """
    rows = panel.param_dict
    for tab in ("performance", "robustness", "resilience"):
        rows[tab]["metric"]["info"] = list(metrics)
        rows[tab]["metric"]["default"] = metrics[0]
    rows["robustness"]["perturb_features"]["info"] = [ALL_FEATURES] + list(feature_names)
    rows["robustness"]["perturb_features"]["default"] = ALL_FEATURES
    rows["reliability"]["alpha"]["disabled"] = coverage_disabled
    panel.sort_out_param()
    for tab in ("performance", "robustness", "resilience", "reliability"):
        panel.refresh_setting_widgets(tab)
