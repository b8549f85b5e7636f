"""The four test tabs shared by the model test panel and the model comparison panel.

Both panels run the test suite's performance, reliability, robustness and resilience
tests (on one model, or compared across several), one tab each, with the same tab
entries and the same task-dependent settings:

- ``suite_tabs(panel)``: the panel's ``switch_dict``, wired to its ``_<tab>_panel``
  builders and ``_update_<tab>`` updates;
- ``retarget_suite_rows(panel, metrics, feature_names, coverage_disabled)``: after a
  data-set change, the metric choices, the "Perturb Features" choices and whether
  "Expected Coverage" is disabled follow the new data set, and the four tabs' setting
  widgets are rebuilt.
"""

from __future__ import annotations

__all__ = ["ALL_FEATURES", "SUITE_TABS", "suite_tabs", "retarget_suite_rows"]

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
