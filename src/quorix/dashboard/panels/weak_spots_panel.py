"""The weakness slicing panel: in which segments of the data one target model is weak.

The user picks a data set, a data part, one target model and optionally some comparison
models of an experiment, sets the slicing parameters, and the one tab ("Weakness") runs
the slicing diagnosis of the chosen weakness type ("Performance", "Overfit",
"Reliability" or "Robustness") through ``WeaknessSlicing``.  The segments are listed in a
clickable table (its first ten rows); beside it the marginal chart of the selected
segment is drawn, and that chart's result is what the register button stores.

Every number comes from the test suite's slicing diagnoses, called by ``WeaknessSlicing``;
the panel only lays out the table and the chart.  It catches no error of its computations:
a failing one reaches the panel's guard, which shows it, and the tab's latest result stays
as it was.  The panel's own alerts are its refusal of "Overfit" on the data part "train"
and the error of a click on the segment table (shown in an output area, outside the
guard's reach) in the chart area beside it.
"""

from __future__ import annotations

import math
import numbers

import ipyvuetify as v
from IPython.display import clear_output, display
from ipywidgets import Output

import qxcharts
from quorix.dashboard.custom_widgets import QuorixRowSelectableTable
from quorix.dashboard.panels.base import BasePanel
from quorix.dashboard.panels.component import Select, build_alert, error_alert_column
from quorix.dashboard.utils.weak_spots import WeaknessSlicing
from quorix.utils.constants import CLASSIFICATION_METRICS, REGRESSION_METRICS

__all__ = ["WeaknessSlicingPanel"]

TAB = "diagnose"
OVERFIT_ON_TRAIN = 'Overfit does not support data "train"'
SHOWN_ROWS = 10
DECIMALS = 4


def _metric_list(task_type):
    return list(CLASSIFICATION_METRICS if task_type == "Classification" else REGRESSION_METRICS)


def _default_param_dict(task_type):
    metrics = _metric_list(task_type)
    return {
        TAB: {
            "weakness_type": {"default": "Performance", "type": str,
                              "info": ["Performance", "Overfit", "Reliability", "Robustness"],
                              "label": "Weakness Type"},
            "slice_method": {"default": "Uniform", "type": str, "info": ["Uniform", "Quantile", "Auto-XGB1"],
                             "label": "Slice Method"},
            "n_bins": {"default": "5", "type": int, "info": {"step": 1, "min": 0, "max": 100},
                       "label": "Max Num of Bins"},
            "metric": {"default": metrics[0], "type": str, "info": metrics, "label": "Metric"},
            "random_state": {"default": "0", "type": int, "info": {"step": 1, "min": 0, "max": 10000},
                             "label": "Random State"},
        }
    }


def _cell(value):
    """A table cell as a plain JSON value: numbers stay numbers, missing values are empty."""
    if value is None or isinstance(value, (bool, str)):
        return value
    if hasattr(value, "item") and not isinstance(value, (list, tuple, dict)):
        try:
            value = value.item()
        except (TypeError, ValueError):
            pass
    if isinstance(value, bool):
        return value
    if isinstance(value, numbers.Integral):
        return int(value)
    if isinstance(value, numbers.Real):
        value = float(value)
        return value if math.isfinite(value) else None
    try:
        import pandas as pd

        if pd.isna(value):
            return None
    except (TypeError, ValueError):
        pass
    return str(value)


class WeaknessSlicingPanel(BasePanel):
    """Panel for testing model weakness

    Parameters
    ----------
    experiment : Experiment
        The dashboard project whose data sets and registered models the panel offers.
    data_select_disable : bool, default False
        Disable the data-set picker.
    param_dict : dict or None, default None
        A complete parameter specification (tab "diagnose" with "weakness_type",
        "slice_method", "n_bins", "metric" and "random_state"); None builds the panel's
        own, with the metric choices of the experiment's task type.

    Examples
    --------
    >>> exp = Experiment("project")
    >>> exp.test_weakness()        # the same as WeaknessSlicingPanel(exp).show_panel()
    """

    def __init__(self, experiment, data_select_disable=False, param_dict=None):
        self.check_param_dict(param_dict)  # before the base sets anything up
        super().__init__(experiment=experiment, data_select_disable=data_select_disable, overflow_y="visible",
                         param_dict=param_dict)
        self.get_dataset_select(splitted=True)
        self.data_select = self.get_data_select(default="test", exclude=["main"])
        related_data = self.dataset_list[0] if self.dataset_list else ""
        self.get_model_select(relate_data=related_data)
        if param_dict is None:
            task_type = self._dataset_info()["task_type"]
            self.param_dict = _default_param_dict(task_type)
            self.sort_out_param()
        # every weakness type slices by the same rows: the accuracy slicing's stand for them
        self.feed(TAB, "n_bins", "diagnose_slicing_accuracy", "bins")
        self.feed(TAB, "random_state", "diagnose_slicing_accuracy", "random_state")
        default_target = self.default_model()
        self.target_model_select = Select(class_="my-2 qx-target-select", required=True, density="compact",
                                          variant="outlined", hide_details=True, v_model=default_target,
                                          label="Select Target Model", items=list(self.model_list))
        self.model_select.label = "Select Comparison Models"
        self.model_select.items = [name for name in self.model_list if name != default_target]
        self.model_select.v_models = []
        self.compared_model = []
        if self.target_model_select.v_model is not None:
            self.target_model = self.load_related_model(self.target_model_select.v_model)
            self.segmented_analysis = WeaknessSlicing(dataset=self.ds, model=self.target_model)
        self.switch_dict = {
            TAB: {"panel_func": self._diagnose_panel, "update_func": self._update_diagnose, "output_area": [],
                  "display_name": "Weakness", "latest_result": None},
        }
        self.diagnose_out = Output()
        self.diagnose_out2 = Output()

    # ----------------------------------------------------------------------------------
    # Display and connections
    # ----------------------------------------------------------------------------------

    def _loading_errors(self):
        """The base's warnings shown in place of the tab: no data set, or no target model."""
        target = self.target_model_select.v_model
        errors = self.get_loading_error(model_selected=[target])
        if not errors and (target not in self.related_models or getattr(self, "segmented_analysis", None) is None):
            errors = self.get_loading_error(model_selected=[None])
        return errors

    def show_panel(self):
        """Lay the panel out (pickers, settings, the register button and the "Weakness"
        tab), connect its pickers and return its top widget."""
        self.panel_template(self.register_navigator(
            "Model Weakness", [self.dataset_select, self.data_select, self.target_model_select, self.model_select],
            tab_area=False))
        self.initialize_panel()

        def connect_dataset(widget, event, data):
            name = self.load_picked_dataset(data)
            metric_row = self.param_dict[TAB]["metric"]
            metrics = _metric_list(self.ds.task_type)
            metric_row["info"] = metrics
            metric_row["default"] = metrics[0]
            self.sort_out_param()
            self.refresh_setting_widgets(TAB)
            self.get_model_select(relate_data=name)
            self.target_model_select.v_model = []
            self.target_model_select.items = list(self.model_list)
            # a data set without registered models leaves the target empty
            self.target_model_select.v_model = self.default_model()
            # compared with the two registered before it
            self.model_select.v_models = [name for name in self.model_list
                                          if name != self.target_model_select.v_model][-2:]
            connect_model(self.model_select, "change", self.model_select.v_models)

        def connect_data(widget, event, data):
            self.initialize_panel()

        def connect_model(widget, event, data):
            # checked before anything is replaced: on a warning the old models and
            # slicing object stay, and the warnings take the place of the tab
            errors = self.get_loading_error(model_selected=[self.target_model_select.v_model])
            if not errors and self.target_model_select.v_model not in self.related_models:
                errors = self.get_loading_error(model_selected=[None])
            if errors:
                self.whole_panel.children[1].children[0].children = errors
                return
            self.models = [self.load_related_model(name) for name in list(data or [])]
            self.target_model = self.load_related_model(self.target_model_select.v_model)
            self.segmented_analysis = WeaknessSlicing(dataset=self.ds, model=self.target_model)
            self.compared_model = [model for model in self.models if model.name != self.target_model.name]
            self.initialize_panel()

        def connet_target_model(widget, event, data):
            target = self.target_model_select.v_model
            self.model_select.v_models = []
            self.compared_model = []
            if target not in self.related_models:
                # no target (its model left the project): the tab says to select one
                self.target_model = self.segmented_analysis = None
                self.model_select.items = list(self.model_list)
                self.initialize_panel()
                return
            self.target_model = self.load_related_model(target)
            self.model_select.items = [name for name in self.model_list if name != self.target_model.name]
            self.segmented_analysis = WeaknessSlicing(dataset=self.ds, model=self.target_model)
            self.initialize_panel()

        self.connect_dataset = connect_dataset
        self.connect_data = connect_data
        self.connect_model = connect_model
        self.connet_target_model = connet_target_model
        self.connect_pickers(dataset=connect_dataset, data=connect_data, model=connect_model)
        self.target_model_select.on_event("change", connet_target_model)
        return self.whole_panel

    # the target picker takes a model that appears while it shows none
    _taking_model_picker = "target_model_select"

    def project_changed(self):
        """The pickers offer the project's models now; the comparison picker leaves the target out."""
        super().project_changed()
        target = self.target_model_select.v_model
        self.model_select.items = [name for name in self.model_select.items if name != target]

    # ----------------------------------------------------------------------------------
    # The diagnose tab
    # ----------------------------------------------------------------------------------

    def _layout(self):
        """The tab's layout (one row holding the two cards), built when first needed."""
        if getattr(self, "diagnose_whole", None) is None:
            self._diagnose_cards = [self.display_card(self.diagnose_out), self.display_card(self.diagnose_out2)]
            self.diagnose_whole = [v.Row(children=list(self._diagnose_cards))]
        return self.diagnose_whole[0]

    def _show_in_tab(self, widgets):
        """Show ``widgets`` in the tab's row (the cards, or what stands in their place)."""
        row = self._layout()
        if list(row.children) != list(widgets):
            row.children = list(widgets)
        entry = self.switch_dict[TAB]
        whole = getattr(self, "whole_panel", None)
        if whole is not None and entry["output_area"] is self.diagnose_whole:
            # the tab is built: make sure the body shows it (warnings may stand there)
            body = whole.children[1].children[0]
            if list(body.children) != list(self.diagnose_whole):
                body.children = list(self.diagnose_whole)

    def _show_cards(self):
        self._layout()
        self._show_in_tab(self._diagnose_cards)

    def _diagnose_panel(self):
        entry = self.switch_dict[TAB]
        if not entry["output_area"]:
            self.diagnose_whole = None
            self._layout()
            self._update_diagnose()
            entry["output_area"] = self.diagnose_whole
            return
        if getattr(self, "data_grid", None) is not None:
            with self.diagnose_out:
                clear_output()
                display(self.data_grid)

    def _update_diagnose(self):
        errors = self._loading_errors()
        if errors:
            self._show_in_tab(errors)
            return
        rows = self.param_dict[TAB]
        weakness_type = str(rows["weakness_type"]["output"]).lower()
        if self.data_select.v_model == "train" and weakness_type == "overfit":
            msg = build_alert(OVERFIT_ON_TRAIN)
            self._show_cards()
            with self.diagnose_out:
                clear_output()
                display(msg)
            with self.diagnose_out2:
                clear_output()
            return
        self.segmented_analysis.slicing_diagnose(
            compared_models=self.compared_model,
            dataset=self.data_select.v_model,
            method=str(rows["slice_method"]["output"]).lower(),
            features=None,
            bins=rows["n_bins"]["output"],
            metric=weakness_type,
            performance_metric=rows["metric"]["output"],
            random_state=rows["random_state"]["output"],
        )
        tmp_table = self.segmented_analysis.result.table.round(DECIMALS)
        data_grid = QuorixRowSelectableTable(
            desserts=[[_cell(value) for value in row]
                      for row in tmp_table.head(SHOWN_ROWS).itertuples(index=False, name=None)],
            headers=[str(column) for column in tmp_table.columns],
            selected_idx=0)
        self.data_grid = data_grid
        self.data_grid.on_click(self.show_related)
        self._show_cards()
        with self.diagnose_out:
            clear_output()
            display(self.data_grid)
        self.show_related(0)

    def _compared_bar(self, feature, segment):
        """True when the stored comparison chart of ``feature`` has a bar for ``segment``."""
        compared = getattr(self.segmented_analysis, "compare_results", None) or {}
        if feature not in compared:
            return True  # nothing to check: the chart operation reports what is missing
        options = compared[feature].options or {}
        series = options.get("series") or [{}]
        return str(segment) in [str(label) for label in series[-1].get("x_value") or []]

    def show_related(self, data):
        """Draw the marginal chart of the segment in row ``data`` of the segment table and
        keep it as the tab's latest result."""
        self.data_grid.selected_idx = data
        try:
            table = self.segmented_analysis.result.table
            if len(table) == 0:
                with self.diagnose_out2:
                    clear_output()
                    display(build_alert("No segment to show.", kind="info", dismissible=False))
                return
            segment_table = table.iloc[data]
            feature = segment_table["Feature"]
            figsize = (self.flex_width(cols=2), self.flex_height(cols=2))
            if not self.compared_model:
                result = self.segmented_analysis.plot_marginal(feature=feature, segment_id=int(segment_table.name),
                                                               figsize=figsize)
            else:
                segment_id = int(segment_table.name)
                if not self._compared_bar(feature, segment_table["Segment"]):
                    # the comparison binned the feature otherwise (the reliability
                    # comparison bins the whole split, the target's own run only its
                    # evaluation rows): show the feature's comparison unmarked
                    segment_id = None
                result = self.segmented_analysis.plot_compare_marginal(feature=feature, segment_id=segment_id,
                                                                       figsize=figsize)
            if result is None:
                raise ValueError("No comparison result to draw: run the diagnosis again.")
        except Exception as exc:  # the table stays usable; the latest result stays
            with self.diagnose_out2:
                clear_output()
                display(error_alert_column(exc))
            return
        self.switch_dict[TAB]["latest_result"] = result
        with self.diagnose_out2:
            clear_output()
            qxcharts.qxcharts_plot(self.switch_dict[TAB]["latest_result"].options)
