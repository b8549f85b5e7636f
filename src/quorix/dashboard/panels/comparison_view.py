"""The model comparison panel: several registered models of one data set compared by the
test suite's comparison tests, one tab each.

Tabs (key: comparison of the suite, what is drawn):

- "performance": ``compare_accuracy_table`` on the chosen split, the bar chart of the
  metric chosen in the settings;
- "reliability": ``compare_reliability`` with the chosen split as calibration and
  evaluation data, the interval width and coverage charts side by side;
- "robustness": ``compare_robustness`` at four growing noise levels, its one chart;
- "resilience": ``compare_resilience`` with the chosen method and metric, its line chart.

Every number comes from the suite; the panel only sizes the charts, turns the x-axis labels
of the two reliability charts and hides their legends, and keeps each tab's last result for
the register button.  Whatever a comparison or a chart raises leaves the tab's output area
empty and reaches the panel's guard, which shows it as an alert; the panel stays usable.
"""

from __future__ import annotations

import functools

import ipyvuetify as v
import ipywidgets as widgets
from IPython.display import clear_output

import qxcharts
from quorix.dashboard.panels._suite_tabs import (
    ALL_FEATURES,
    coverage_alpha,
    feed_suite_rows,
    noise_levels,
    retarget_suite_rows,
    suite_tabs,
)
from quorix.dashboard.panels._guard import into
from quorix.dashboard.panels.base import BasePanel, registered_model_name
from quorix.testsuite.validation_suite import LocalTestSuite as TestSuite
from quorix.utils.calls import compiled
from quorix.utils.constants import CLASSIFICATION_METRICS, REGRESSION_METRICS

__all__ = ["ModelComparePanel"]

def _metrics_for(task_type):
    """(metric names, whether "Expected Coverage" is disabled) for a task type."""
    classification = task_type == "Classification"
    return list(CLASSIFICATION_METRICS if classification else REGRESSION_METRICS), classification


def _edit_chart(chart, height, width, turned=False):
    """Size a chart in place; ``turned``: x-axis labels turned by 45 degrees, legend hidden."""
    chart["figsize"] = {"height": height, "width": width}
    if turned:
        chart["xAxis"][0]["axisLabel"]["rotate"] = 45
        chart["legend"]["show"] = False
    return chart


def _usable_only(update):
    """A tab update that compares nothing while the model choice is refused (see ``_refusal``)."""

    @functools.wraps(update)
    def guarded(self):
        if self._refusal():
            return None
        return update(self)

    return guarded


class ModelComparePanel(BasePanel):
    """Panel for comparing models"""

    @compiled
    def __init__(self, experiment, data_select_disable: bool = False, param_dict: dict = None):
        super().__init__(experiment=experiment, data_select_disable=data_select_disable, overflow_y="visible",
                         param_dict=param_dict)
        self.get_dataset_select(splitted=True)
        self.data_select = self.get_data_select(default="test")
        relate_data = self.dataset_list[0] if self.dataset_list else ""
        self.get_model_select(relate_data=relate_data)
        self.ts = TestSuite(self.ds, models=self.models)
        if param_dict is None:
            # the settings follow the data set the tabs compare on
            ds_info = self._dataset_info()
            task_type, feature_names = ds_info["task_type"], ds_info["feature_names"]
            metrics_list, widget_disabled = _metrics_for(task_type)
            self.param_dict = {
                "performance": {
                    "metric": {"default": metrics_list[0], "type": str, "info": list(metrics_list),
                               "label": "Metric"},
                },
                "reliability": {
                    "alpha": {"default": "0.9", "type": float, "info": {"step": 0.1, "min": 0, "max": 1},
                              "label": "Expected Coverage", "disabled": widget_disabled},
                },
                "robustness": {
                    "perturb_features": {"default": ALL_FEATURES, "type": str,
                                         "info": [ALL_FEATURES] + list(feature_names), "label": "Perturb Features"},
                    "perturb_method": {"default": "quantile", "type": str, "info": ["normal", "quantile"],
                                       "label": "Perturb Method"},
                    "noise_levels": {"default": "0.1", "type": float, "info": {"step": 0.1, "min": 0, "max": 10},
                                     "label": "Noise Level"},
                    "metric": {"default": metrics_list[0], "type": str, "info": list(metrics_list),
                               "label": "Metric"},
                    "random_state": {"default": "0", "type": int, "info": {"step": 1, "min": 0, "max": 10000},
                                     "label": "Random State"},
                },
                "resilience": {
                    "method": {"default": "worst-sample", "type": str,
                               "info": ["worst-sample", "worst-cluster", "outer-sample", "hard-sample"],
                               "label": "Method"},
                    "metric": {"default": metrics_list[0], "type": str, "info": list(metrics_list),
                               "label": "Metric"},
                },
            }
            self.sort_out_param()
        feed_suite_rows(self, "compare")
        self.switch_dict = suite_tabs(self)
        self.performance_output = widgets.Output()
        self.reliability_output = widgets.Output()
        self.reliability_output2 = widgets.Output()
        self.robustness_output = widgets.Output()
        self.resilience_output = widgets.Output()

    # ----------------------------------------------------------------------------------
    # The shared tab pattern
    # ----------------------------------------------------------------------------------

    def _output(self, tab_key, key):
        """The chosen value of a tab's parameter."""
        return self.param_dict[tab_key][key]["output"]

    def _refusal(self):
        """The frame's warnings while the chosen models cannot be compared; empty when they can."""
        return self.get_loading_error(model_selected=list(self.model_select.v_models or []))

    def _build_tab(self, tab_key, cards):
        """Lay a tab out once: one row of ``cards``, filled by the tab's first update.

        While the model choice is refused (no data set, no model chosen) the tab shows the
        frame's warnings instead and compares nothing.
        """
        entry = self.switch_dict[tab_key]
        if entry["output_area"]:
            return
        refusal = self._refusal()
        if refusal:
            entry["output_area"] = refusal
            return
        whole = [v.Row(children=cards)]
        entry["update_func"]()
        entry["output_area"] = whole

    def _draw(self, output, tab_key, pick, compare=None, cols=None, turned=False):
        """One block of a tab's update, inside ``output``.

        Clears the area; with ``compare``, runs it and stores its result as the tab's
        "latest_result" before anything is drawn; then takes the chart ``pick(options)`` of
        the stored result, edits it in place (size for ``cols`` charts in a row, and with
        ``turned`` the x-axis labels and the legend) and draws it.  Anything raised ends the
        block, the area left empty, and reaches the panel's guard, which shows it.
        """
        with into(output):
            clear_output()
        if compare is not None:
            self.switch_dict[tab_key]["latest_result"] = compare()
        chart = pick(self.switch_dict[tab_key]["latest_result"].options)
        size = {} if cols is None else {"cols": cols}
        height = self.flex_height(**size)
        width = self.flex_width(**size)
        with into(output):
            qxcharts.qxcharts_plot(_edit_chart(chart, height, width, turned=turned))

    # ----------------------------------------------------------------------------------
    # Tab builders
    # ----------------------------------------------------------------------------------

    def _performance_panel(self):
        """Lay out the Performance tab (once) and run its comparison."""
        self._build_tab("performance", [self.display_card(self.performance_output, lg=12, padding_x=True)])

    def _reliability_panel(self):
        """Lay out the Reliability tab (once, two cards) and run its comparison."""
        self._build_tab("reliability", [self.display_card(self.reliability_output),
                                        self.display_card(self.reliability_output2)])

    def _robustness_panel(self):
        """Lay out the Robustness tab (once) and run its comparison."""
        self._build_tab("robustness", [self.display_card(self.robustness_output, lg=12, padding_x=True)])

    def _resilience_panel(self):
        """Lay out the Resilience tab (once) and run its comparison."""
        self._build_tab("resilience", [self.display_card(self.resilience_output, lg=12, padding_x=True)])

    # ----------------------------------------------------------------------------------
    # Tab updates
    # ----------------------------------------------------------------------------------

    @_usable_only
    def _update_performance(self):
        """Compare the models' accuracy on the chosen split; draw the chosen metric's chart."""
        self._draw(self.performance_output, "performance",
                   compare=lambda: self.ts.compare_accuracy_table(test_dataset=self.data_select.v_model),
                   pick=lambda options: options[self._output("performance", "metric")])

    @_usable_only
    def _update_reliability(self):
        """Compare the models' prediction intervals: width on the left, coverage on the right.

        The suite's ``alpha`` is the share left out of the expected coverage, computed in
        decimal arithmetic (a coverage of 0.9 gives exactly 0.1).  The coverage chart is
        drawn only from a result stored by this very update: after a failed comparison its
        card stays empty instead of showing the previous run's chart.
        """

        def compare():
            alpha = coverage_alpha(self._output("reliability", "alpha"))
            return self.ts.compare_reliability(train_dataset=self.data_select.v_model,
                                               test_dataset=self.data_select.v_model, alpha=alpha)

        before = self.switch_dict["reliability"]["latest_result"]
        with into(self.reliability_output2):
            clear_output()
        try:
            self._draw(self.reliability_output, "reliability", compare=compare,
                       pick=lambda options: options["width"], cols=2, turned=True)
        finally:  # the coverage of a result of this update is drawn even when the width chart fails
            if self.switch_dict["reliability"]["latest_result"] is not before:
                self._draw(self.reliability_output2, "reliability", pick=lambda options: options["coverage"],
                           cols=2, turned=True)

    @_usable_only
    def _update_robustness(self):
        """Compare the models under four growing noise levels: 1, 2, 3 and 4 times the step.

        The levels are computed in decimal arithmetic (a step of 0.1 gives exactly 0.1,
        0.2, 0.3 and 0.4).  The choice "All Features" perturbs every feature.
        """

        def compare():
            levels = noise_levels(self._output("robustness", "noise_levels"))
            perturb_features = self._output("robustness", "perturb_features")
            if perturb_features == ALL_FEATURES:
                perturb_features = None
            return self.ts.compare_robustness(
                dataset=self.data_select.v_model,
                perturb_features=perturb_features,
                perturb_method=self._output("robustness", "perturb_method"),
                noise_levels=levels,
                metric=self._output("robustness", "metric"),
                random_state=self._output("robustness", "random_state"),
            )

        self._draw(self.robustness_output, "robustness", compare=compare, pick=lambda options: options)

    @_usable_only
    def _update_resilience(self):
        """Compare the models on growing shares of their worst samples."""
        self._draw(self.resilience_output, "resilience",
                   compare=lambda: self.ts.compare_resilience(dataset=self.data_select.v_model,
                                                              method=self._output("resilience", "method"),
                                                              metric=self._output("resilience", "metric")),
                   pick=lambda options: options)

    # ----------------------------------------------------------------------------------
    # Showing the panel
    # ----------------------------------------------------------------------------------

    def show_panel(self):
        """Get the whole model comparison panel"""
        self.panel_template(self.register_navigator(
            "Model Comparison", [self.dataset_select, self.data_select, self.model_select]))
        self.initialize_panel()

        def connect_dataset(widget, event, data):
            data = self.load_picked_dataset(data)
            metrics_list, widget_disabled = _metrics_for(self.ds.task_type)
            retarget_suite_rows(self, metrics_list, self.ds.feature_names, widget_disabled)
            self.get_model_select(relate_data=data)
            connect_model(self.model_select, "change", self.model_select.v_models)

        def connect_data(widget, event, data):
            self.initialize_panel()

        def connect_model(widget, event, data):
            chosen = list(data or [])
            error_list = self.get_loading_error(model_selected=chosen)
            if error_list:
                # A refused choice keeps the models and the suite of the last usable one.
                self.whole_panel.children[1].children[0].children = error_list
                return
            self.models = [
                registered_model_name(self.model_zoo.load_registered_model(
                    name=name, version=self.related_models.get(name)))
                for name in chosen]
            self.ts = TestSuite(self.ds, models=self.models)
            self.initialize_panel()

        self.connect_pickers(dataset=connect_dataset, data=connect_data, model=connect_model)
        return self.whole_panel
