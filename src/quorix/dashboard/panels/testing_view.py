"""The model test panel: performance, reliability, robustness and resilience of one model.

``ModelTestPanel`` offers a data set, a part of it and one registered model of the
project, and runs four tests of the panel's test suite ``ts``, one per tab.  The
reliability, robustness and resilience tabs compare the weak samples their test singles
out with the remaining samples through a ``DistributionShift`` view: a bar chart of one
distance per feature, and the density chart of the feature whose bar was clicked last,
drawn into a linked placeholder.  Every number shown comes from the suite or from the
data set's drift test; the panel only lays the results out and keeps each tab's last
result for the register button.
"""

from __future__ import annotations

import contextlib
import copy
import pickle
import time
from decimal import Decimal, InvalidOperation

import ipyvuetify as v
import ipywidgets as widgets
import numpy as np
from IPython.display import clear_output

import qxcharts
import qxcharts.render.local_server.utils
from quorix.dashboard.custom_widgets import QuorixSimpleTable
from quorix.dashboard.panels._suite_tabs import ALL_FEATURES, feed_suite_rows, retarget_suite_rows, suite_tabs
from quorix.dashboard.panels.base import BasePanel
from quorix.dashboard.panels.component import Select
from quorix.dashboard.utils.shift_summary import DistributionShift
from quorix.testsuite.validation_suite import LocalTestSuite as TestSuite
from quorix.utils.calls import compiled
from quorix.utils.constants import CLASSIFICATION_METRICS, REGRESSION_METRICS

__all__ = ["ModelTestPanel"]

# tabs whose distance chart links to a density chart, in the register button's order
_LINKED_TABS = ("resilience", "reliability", "robustness")


def _metric_list(task_type):
    return CLASSIFICATION_METRICS if task_type == "Classification" else REGRESSION_METRICS


def _residual_axis(target, features):
    """The residual plot's X-axis choices: the features, then the response; the first
    feature at first (the response only when there is no feature)."""
    features = [name for name in features if name != target]
    return {"default": features[0] if features else target, "info": features + [target]}


def _decimal(value, label):
    """The setting's value as an exact decimal (read from its decimal text)."""
    try:
        number = Decimal(str(value))
    except InvalidOperation:
        number = None
    if number is None or not number.is_finite():
        raise ValueError("The setting %r needs a number, got %r." % (label, value))
    return number


def _cell(value):
    """A table cell the browser can show: floats that are not finite as their text."""
    if isinstance(value, float) and not np.isfinite(value):
        return str(value)
    if isinstance(value, np.generic):
        return value.item()
    return value


def _deep_copy(obj):
    """A deep copy; through pickling when the object allows it (far faster than
    ``copy.deepcopy`` on the long lists of samples a test result holds)."""
    try:
        return pickle.loads(pickle.dumps(obj, protocol=pickle.HIGHEST_PROTOCOL))
    except Exception:
        return copy.deepcopy(obj)


def _latest(result, **replaced):
    """A tab's latest result: a new result with the fields of the tab's own test result and
    the named fields replaced.

    The test result was made by the tab's own suite call and nothing else keeps it or
    changes its fields, so they are taken over as they are instead of being copied (a
    weak-sample result lists every sample, and copying it would cost more than drawing).
    """
    latest = copy.copy(result)
    for name, value in replaced.items():
        setattr(latest, name, value)
    return latest


@contextlib.contextmanager
def _drawing(output, failures):
    """Draw into ``output`` after emptying it.

    An error raised inside is recorded in ``failures`` and the area is left empty; it does
    not leave the block, so the next area is still drawn.  The update then raises the
    first failure, which the panel's guard shows (no traceback in the area).
    """
    with output:
        clear_output()
        try:
            yield
        except Exception as exc:
            failures.append(exc)
            clear_output()


class ModelTestPanel(BasePanel):
    """Panel for testing model"""

    # the shown picker is the target's; it takes a model that appears while it shows none
    _taking_model_picker = "target_model_select"

    @compiled
    def __init__(self, experiment, data_select_disable=False, param_dict=None):
        super().__init__(experiment=experiment, data_select_disable=data_select_disable, overflow_y="visible",
                         param_dict=param_dict)
        self.get_dataset_select(splitted=True)
        self.data_select = self.get_data_select(default="test")
        related_data = self.dataset_list[0] if self.dataset_list else ""
        self.get_model_select(relate_data=related_data)
        self.target_model_select = Select(class_="my-2", required=True, density="compact", variant="outlined",
                                          v_model=self.default_model(),
                                          hide_details=True, label="Select Model", items=self.model_list)
        # without a registered model nothing is loaded and the tabs show why
        self.target_model = None
        self.ts = None
        if self.target_model_select.v_model is not None:
            self._load_model(self.target_model_select.v_model)

        if param_dict is None:
            info = self._dataset_info()
            task_type, feature_names, target_name = info["task_type"], info["feature_names"], info["target_name"]
            metrics = _metric_list(task_type)
            coverage_disabled = task_type == "Classification"
            self.param_dict = {
                "performance": {
                    "metric": {"default": metrics[0], "type": str, "info": metrics, "label": "Metric"},
                    "residual_feature": dict(_residual_axis(target_name, feature_names), type=str, label="X-Axis:"),
                },
                "reliability": {
                    "alpha": {"default": "0.9", "type": float, "info": {"step": 0.1, "min": 0, "max": 1},
                              "label": "Expected Coverage", "disabled": coverage_disabled},
                    "threshold": {"default": "0.1", "type": float, "info": {"step": 0.1, "min": 0, "max": 1},
                                  "label": "Worst Ratio"},
                },
                "robustness": {
                    "perturb_features": {"default": ALL_FEATURES, "type": str,
                                         "info": [ALL_FEATURES] + list(feature_names),
                                         "label": "Perturb Features"},
                    "perturb_method": {"default": "quantile", "type": str, "info": ["normal", "quantile"],
                                       "label": "Perturb Method"},
                    "noise_levels": {"default": "0.1", "type": float, "info": {"step": 0.1, "min": 0, "max": 10},
                                     "label": "Noise Level"},
                    "threshold": {"default": "0.1", "type": float, "info": {"step": 0.1, "min": 0, "max": 1},
                                  "label": "Worst Ratio"},
                    "metric": {"default": metrics[0], "type": str, "info": metrics, "label": "Metric"},
                    "random_state": {"default": "0", "type": int, "info": {"step": 1, "min": 0, "max": 10000},
                                     "label": "Random State"},
                },
                "resilience": {
                    "method": {"default": "worst-sample", "type": str,
                               "info": ["worst-sample", "worst-cluster", "outer-sample", "hard-sample"],
                               "label": "Method"},
                    "alpha": {"default": "0.1", "type": str,
                              "info": [str(np.round(i * 0.1, 1)) for i in range(1, 10)], "label": "Worst Ratio"},
                    "metric": {"default": metrics[0], "type": str, "info": metrics, "label": "Metric"},
                },
            }
            self.sort_out_param()
        feed_suite_rows(self, "diagnose")

        self.switch_dict = suite_tabs(self)
        self.performance_output = widgets.Output()
        self.reliability_output = widgets.Output()
        self.reliability_output2 = widgets.Output()
        self.reliability_output3 = widgets.Output()
        self.robustness_output = widgets.Output()
        self.robustness_output2 = widgets.Output()
        self.robustness_output3 = widgets.Output()
        self.resilience_output = widgets.Output()
        self.resilience_output2 = widgets.Output()
        self.resilience_output3 = widgets.Output()
        self.performance_table = QuorixSimpleTable(style_="width: 100%; align-items: center; display: grid;")
        for key in _LINKED_TABS:
            setattr(self, key + "_event_id", None)
            setattr(self, key + "_dist_shift", None)

    # ----------------------------------------------------------------------------------
    # Data set, model and suite
    # ----------------------------------------------------------------------------------

    def _load_model(self, name):
        """Load the registered model ``name`` (its latest version for the data set) and build ``ts`` on it."""
        self.target_model = self.load_related_model(name)
        self.ts = TestSuite(self.ds, model=self.target_model)

    def _loading_errors(self):
        """The base's warnings shown in place of a tab when there is no data set or no model."""
        errors = self.get_loading_error(model_selected=self.target_model_select.v_model or [])
        if not errors and self.ts is None:
            errors = self.get_loading_error(model_selected=[])
        return errors

    def _suite(self):
        if self.ts is None:
            raise ValueError("Please select a model: the data set has no registered model to test.")
        return self.ts

    def _setting(self, tab, key):
        return self.param_dict[tab][key]["output"]

    # ----------------------------------------------------------------------------------
    # Display and selection wiring
    # ----------------------------------------------------------------------------------

    @compiled
    def show_panel(self):
        """Build the panel's widget: pickers, the four tabs, their settings and the register button."""

        def register_test():
            latest = {key: _deep_copy(self.switch_dict[key]["latest_result"]) for key in _LINKED_TABS}
            for key in _LINKED_TABS:
                event_id = getattr(self, key + "_event_id")
                result = latest[key]
                if event_id is None or result is None:
                    continue
                state = qxcharts.render.local_server.utils.get_resource(event_id)
                if "selected" not in state:
                    continue
                feature = state["selected"]
                density = getattr(self, key + "_dist_shift").options_all["density"][feature]
                if result.inputs is None:
                    result.inputs = {}
                result.inputs["feature"] = feature
                result.options["shift_summary"] = density
                self.switch_dict[key]["latest_result"] = result
            self.register_test_general()

        self.panel_template(self.register_navigator(
            "Model Test", [self.dataset_select, self.data_select, self.target_model_select],
            register_func=register_test))
        self.initialize_panel()

        def connect_dataset(widget, event, data):
            name = self.load_picked_dataset(data)
            task_type = self.ds.task_type
            metrics = _metric_list(task_type)
            coverage_disabled = task_type == "Classification"
            target, features = self.ds.target_feature_name, list(self.ds.feature_names)
            self.param_dict["performance"]["residual_feature"].update(_residual_axis(target, features))
            retarget_suite_rows(self, metrics, features, coverage_disabled)
            self.get_model_select(relate_data=name)
            self.target_model_select.items = self.model_list
            self.target_model_select.v_model = self.default_model()
            connect_model(None, None, None)

        def forget_results():
            # the tabs' results were made on the data and model chosen before: none is
            # registered under the new choice
            for entry in self.switch_dict.values():
                entry["latest_result"] = None

        def connect_data(widget, event, data):
            forget_results()
            self.initialize_panel()

        def connect_model(widget, event, data):
            forget_results()
            name = self.target_model_select.v_model
            if name is None:
                # no registered model for this data set: nothing to load, the tabs say so
                self.target_model = None
                self.ts = None
            else:
                self._load_model(name)
            self.initialize_panel()

        self.connect_pickers(dataset=connect_dataset, data=connect_data, model=connect_model,
                             model_picker=self.target_model_select)
        return self.whole_panel

    # ----------------------------------------------------------------------------------
    # Performance
    # ----------------------------------------------------------------------------------

    def _performance_panel(self):
        entry = self.switch_dict["performance"]
        if entry["output_area"]:
            return
        errors = self._loading_errors()
        if errors:
            entry["output_area"] = errors
            return
        row = v.Row(children=[
            self.display_card(self.performance_table, lg=12, padding_y=False),
            self.display_card(self.performance_output, lg=12, padding_x=True, padding_y=False),
        ])
        self._update_performance()
        entry["output_area"] = [row]

    def _update_performance(self):
        suite = self._suite()
        part = self.data_select.v_model
        accuracy = suite.diagnose_accuracy_table(test_dataset=part)
        table = accuracy.table.reset_index()
        self.performance_table.desserts = [[_cell(value) for value in row]
                                           for row in table.round(6).values.tolist()]
        self.performance_table.headers = [""] + [str(name) for name in table.columns[1:]]

        failures, residual = [], None
        with _drawing(self.performance_output, failures):
            result = suite.diagnose_residual_analysis(features=self._setting("performance", "residual_feature"),
                                                      dataset=part)
            result.options["figsize"] = {"height": self.flex_height(cols=2, rows=2), "width": self.flex_width()}
            residual = result
            qxcharts.qxcharts_plot(residual.options)
        if residual is None:
            raise failures[0]
        latest = _latest(residual, table=table)
        self.switch_dict["performance"]["latest_result"] = latest
        if failures:  # drawn result kept, the failure shown by the guard
            raise failures[0]

    # ----------------------------------------------------------------------------------
    # The three weak-sample tabs: distance chart, linked density chart, the test's chart
    # ----------------------------------------------------------------------------------

    def _weak_sample_panel(self, key):
        """Lay a weak-sample tab out once: three cards, then its first update."""
        entry = self.switch_dict[key]
        if entry["output_area"]:
            return
        errors = self._loading_errors()
        if errors:
            entry["output_area"] = errors
            return
        first, second, third = (getattr(self, key + suffix) for suffix in ("_output", "_output2", "_output3"))
        row = v.Row(children=[
            self.display_card(first, padding_y=False),
            self.display_card(second, padding_y=False),
            self.display_card(third, lg=12, padding_x=True, padding_y=False),
        ])
        entry["update_func"]()
        entry["output_area"] = [row]

    def _show_weak_samples(self, key, result, data_info):
        """Draw a weak-sample tab's three areas from its test result and keep its latest result.

        ``data_info`` is the weak-sample record to compare.  The view, its click event and
        the latest result are stored together at the end, so the register button never
        joins a click of one run to the result of another.
        """
        summary = result.options
        summary["figsize"] = {"height": self.flex_height(cols=2, rows=2), "width": self.flex_width()}
        first, second, third = (getattr(self, key + suffix) for suffix in ("_output", "_output2", "_output3"))
        empty = [data_info[name] for idx, name in (("sample_idx1", "name1"), ("sample_idx2", "name2"))
                 if len(data_info[idx]) == 0]
        if empty:
            # one group holds no sample (a model sure of every prediction, say): there are
            # no distances between the groups, only the test's own chart
            for output in (first, second):
                output.outputs = ({"output_type": "stream", "name": "stdout", "text": (
                    'No sample falls in the "%s" group at these settings: there are no distances '
                    "between the groups to show." % empty[0])},)
            failures = []
            with _drawing(third, failures):
                qxcharts.qxcharts_plot(summary)
            if failures:
                raise failures[-1]
            self.switch_dict[key]["latest_result"] = _latest(result, options={"summary": summary})
            setattr(self, key + "_dist_shift", None)
            setattr(self, key + "_event_id", None)
            return
        view = DistributionShift(self.ts)
        half_width, height = self.flex_width(cols=2), self.flex_height(cols=2, rows=2)
        figsize = (half_width if isinstance(half_width, str) else half_width / 100, height / 100)
        link_id = "shift_summary" + repr(time.time())
        # the density chart a click draws gets its size in pixels, as drawn charts have it
        distance = view.shift_summary(data_info=data_info, distance_metric="PSI", link_id=link_id,
                                      additional_info={"figsize": (half_width, height), "link_id": link_id},
                                      figsize=figsize)
        distance_chart = distance.options
        event_id = distance_chart["event"]["event_id"]

        failures, density = [], None
        with _drawing(first, failures):
            distance_chart["style"]["overflow"] = "hidden"
            qxcharts.qxcharts_plot(distance_chart)
        with _drawing(second, failures):
            qxcharts.Figure(chart_id=link_id, figsize=figsize).show()
            chart = view.options_all["density"][distance.value["features"][0]]
            chart["figsize"] = {"height": height, "width": half_width}
            chart["link_id"] = link_id
            chart["style"]["overflow"] = "hidden"
            density = chart
            qxcharts.qxcharts_plot(density)
        with _drawing(third, failures):
            qxcharts.qxcharts_plot(summary)
        if density is None:
            raise failures[-1]

        latest = _latest(result, options={"summary": summary, "distance": distance_chart, "shift_summary": density})
        self.switch_dict[key]["latest_result"] = latest
        setattr(self, key + "_dist_shift", view)
        setattr(self, key + "_event_id", event_id)
        if failures:  # the result is kept; the guard shows what could not be drawn
            raise failures[0]

    # ----------------------------------------------------------------------------------
    # Reliability
    # ----------------------------------------------------------------------------------

    def _reliability_panel(self):
        self._weak_sample_panel("reliability")

    def _update_reliability(self):
        suite = self._suite()
        part = self.data_select.v_model
        threshold = self._setting("reliability", "threshold")
        coverage = _decimal(self._setting("reliability", "alpha"), "Expected Coverage")
        alpha = float(Decimal(1) - coverage)
        result = suite.diagnose_reliability(train_dataset=part, test_dataset=part, width_threshold=threshold,
                                            alpha=alpha)
        self._show_weak_samples("reliability", result, result.value["data_info"])

    # ----------------------------------------------------------------------------------
    # Robustness
    # ----------------------------------------------------------------------------------

    def _robustness_panel(self):
        self._weak_sample_panel("robustness")

    def _update_robustness(self):
        suite = self._suite()
        part = self.data_select.v_model
        perturb_features = self._setting("robustness", "perturb_features")
        if perturb_features == ALL_FEATURES:
            perturb_features = None  # every feature is perturbed
        level = _decimal(self._setting("robustness", "noise_levels"), "Noise Level")
        noise_levels = tuple(float(level * k) for k in (1, 2, 3, 4))
        result = suite.diagnose_robustness(dataset=part, threshold=self._setting("robustness", "threshold"),
                                           perturb_features=perturb_features,
                                           perturb_method=self._setting("robustness", "perturb_method"),
                                           noise_levels=noise_levels, metric=self._setting("robustness", "metric"),
                                           random_state=self._setting("robustness", "random_state"))
        first_level = list(result.value.keys())[0]
        self._show_weak_samples("robustness", result, result.value[first_level]["data_info"])

    # ----------------------------------------------------------------------------------
    # Resilience
    # ----------------------------------------------------------------------------------

    def _resilience_panel(self):
        self._weak_sample_panel("resilience")

    def _update_resilience(self):
        suite = self._suite()
        result = suite.diagnose_resilience(dataset=self.data_select.v_model,
                                           method=self._setting("resilience", "method"),
                                           metric=self._setting("resilience", "metric"))
        alpha = float(self._setting("resilience", "alpha"))
        self._show_weak_samples("resilience", result, result.value[alpha]["data_info"])
