"""The fairness panel: protected and reference groups, disparity metrics, fairness slicing,
two-sample tests and two bias mitigations of one model (or a comparison of several).

The "Settings" tab holds the group editor: the user picks a protected feature, defines a
protected and a reference group on it (one category each, or one value range each) and
adds the pair as a group line.  The lines' texts are the only record of the groups;
``get_group_config`` reads them back into the ``group_config`` mapping of the fairness
tests whenever an analysis tab needs it.

Every number shown comes from one operation of the panel's test suite ``ts``.  The panel
catches no error of its computations: a failing one (a suite error, a setting the test
refuses, a group text that cannot be read back) reaches the panel's guard, which shows it
and leaves the panel usable; a tab whose run failed is run again the next time it is
opened.  The panel's own alerts are its two refusals, "Please set protected feature first"
and "Not support for regression task", and the error of a click on the slice table (shown
in an output area, outside the guard's reach) in the chart area beside it.
"""

from __future__ import annotations

import ast
import copy
import pickle

import ipyvuetify as v
import ipywidgets as widgets
import numpy as np
import pandas as pd
from IPython.display import clear_output, display

import qxcharts
from quorix.dashboard.custom_widgets import QuorixRowSelectableTable
from quorix.dashboard.panels._guard import into
from quorix.dashboard.panels.base import BasePanel
from quorix.dashboard.panels.component import Select, build_alert
from quorix.data.utils.checks import check_type
from quorix.testsuite.validation_suite import LocalTestSuite as TestSuite
from quorix.utils.constants import CLASSIFICATION_METRICS, REGRESSION_METRICS

__all__ = ["FairnessPanel"]

# The axis-label formatter of a numerical slice chart: an interval label "[a, b)" shows "a".
_LOWER_EDGE_FORMATTER = {"arguments": "value,index", "body": "return value.split(',')[0].slice(1);"}

_BINNING_METHODS = ["Auto-XGB1", "Uniform", "Quantile"]


def _task_lists(task_type):
    """(fairness metrics, performance metrics) offered for a task type."""
    if task_type == "Classification":
        return ["AIR", "PR", "RR"], list(CLASSIFICATION_METRICS)
    return ["SMD"], list(REGRESSION_METRICS)


def _mitigation_rows(metrics_list, performance_metrics_list):
    """The settings both bias mitigations start with: favorable label, performance metric, metric."""
    return {
        "favorable_label": {"default": "1", "type": int, "info": ["0", "1"], "label": "Favorable Label"},
        "performance_metric": {"default": performance_metrics_list[0], "type": str,
                               "info": list(performance_metrics_list), "label": "Performance Metric"},
        "metric": {"default": metrics_list[0], "type": str, "info": list(metrics_list), "label": "Metric"},
    }


def _plain(value):
    """A NumPy scalar as its plain Python value; anything else unchanged."""
    if isinstance(value, np.generic):
        return value.item()
    return value


def _value_text(value):
    """The text a group line shows for a category or a range.

    Texts stay as they are, integers in decimal digits, floating-point numbers in the
    shortest form that reads back to the same value; a range is "[low, high]".
    """
    value = _plain(value)
    if isinstance(value, (list, tuple)):
        return "[" + ", ".join(_value_text(item) for item in value) + "]"
    if isinstance(value, float):
        return repr(value)
    return str(value)


def _read_category(text, kind):
    """A category's line text read back as the feature's value kind."""
    if kind is bool:
        if text in ("True", "False"):
            return text == "True"
        raise ValueError("Cannot read %r back as a truth value." % (text,))
    if kind is int:
        return int(text)
    if kind is float:
        return float(text)
    return text


def _read_range(text):
    """A range's line text ("[low, high]") read back as a list of two numbers."""
    value = ast.literal_eval(text)
    if (not isinstance(value, list) or len(value) != 2
            or not all(isinstance(x, (int, float)) and not isinstance(x, bool) for x in value)):
        raise ValueError("A range must be written as [low, high], got %r." % (text,))
    return value


def _after_label(text):
    """The text after the first ": " of a line's "Protected: ..." or "Reference: ..." column."""
    return str(text).split(": ", 1)[1]


def _cell(value):
    """A table cell as a plain value the browser can show (missing numbers as empty cells)."""
    value = _plain(value)
    if isinstance(value, float) and not np.isfinite(value):
        return None
    if isinstance(value, (int, float, str, bool)) or value is None:
        return value
    return str(value)


def _copy_with_options(result, options):
    """A deep copy of a result whose ``options`` is ``options`` itself.

    The original charts are not copied (the copy does not keep them), and the raw values,
    which hold the sample ids of every slice, are copied through pickle, many times faster
    than an element-wise deep copy of long lists of numbers.
    """
    memo = {id(result.options): options}
    try:
        memo[id(result.value)] = pickle.loads(pickle.dumps(result.value, protocol=pickle.HIGHEST_PROTOCOL))
    except Exception:  # a value pickle cannot copy: the deep copy below takes it
        pass
    return copy.deepcopy(result, memo)


def _error_alert(message):
    """One of the panel's own error alerts (a refusal, or the failed click on a slice row)."""
    return build_alert(message, class_="my-2 qx-fairness-error")


class FairnessPanel(BasePanel):
    """Panel for tesing fairness of model"""

    def __init__(self, experiment, data_select_disable=False, param_dict=None):
        super().__init__(experiment=experiment, data_select_disable=data_select_disable, param_dict=param_dict)
        self.get_dataset_select(splitted=True)
        self.data_select = self.get_data_select(default="test")
        relate_data = self.dataset_list[0] if len(self.dataset_list) > 0 else ""
        self.get_model_select(relate_data=relate_data)
        if len(self.models) == 1:
            self.ts = TestSuite(self.ds, model=self.models[0])
            self.single_model = True
        else:
            self.ts = TestSuite(self.ds, models=self.models)
            self.single_model = False

        if param_dict is None:
            task_type = self._dataset_info()["task_type"]
            metrics_list, performance_metrics_list = _task_lists(task_type)
            self.param_dict = {
                "settings": {},
                "metrics": {
                    "metric": {"default": metrics_list[0], "type": str, "info": metrics_list + ["KS"],
                               "label": "Metric"},
                },
                "diagnose": {
                    "metric": {"default": metrics_list[0], "type": str, "info": list(metrics_list),
                               "label": "Metric"},
                    "binning_method": {"default": "Auto-XGB1", "type": str, "info": list(_BINNING_METHODS),
                                       "label": "Binning Method"},
                    "bins": {"default": "5", "type": int, "info": {"step": 1, "min": 1, "max": 30},
                             "label": "Num of Bins"},
                },
                "two_sample_test": {},
                "thresholding": _mitigation_rows(metrics_list, performance_metrics_list),
                "binning": {
                    **_mitigation_rows(metrics_list, performance_metrics_list),
                    "binning_method": {"default": "Auto-XGB1", "type": str, "info": list(_BINNING_METHODS),
                                       "label": "Binning Method"},
                    "bins": {"default": "10", "type": int, "info": {"step": 1, "min": 1, "max": 30},
                             "label": "Num of Bins"},
                },
            }
            self.sort_out_param()
        self.feed("diagnose", "bins", "diagnose_fairness_slices", "bins")
        self.feed("binning", "bins", "diagnose_debias_binning", "bins")

        self.switch_dict = {
            "settings": {"display_name": "Settings", "panel_func": self._settings_panel, "update_func": None,
                         "icon": "mdi-alpha-s-box", "output_area": [], "latest_result": None},
            "metrics": {"display_name": "Disparity Metrics", "panel_func": self._metrics_panel,
                        "update_func": self._update_metrics, "icon": "mdi-sticker-check-outline",
                        "output_area": [], "latest_result": None},
            "diagnose": {"display_name": "Diagnose", "panel_func": self._diagnose_panel,
                         "update_func": self._update_diagnose, "icon": "mdi-file-search-outline",
                         "output_area": [], "latest_result": None},
            "two_sample_test": {"display_name": "Two Sample Test", "panel_func": self._two_sample_testing_view,
                                "update_func": self._update_two_sample_test, "icon": "mdi-clipboard-list-outline",
                                "output_area": [], "latest_result": None},
            "thresholding": {"display_name": "Bias Mitigation-Thresholding", "panel_func": self._thresholding_panel,
                             "update_func": self._update_thresholding, "icon": "mdi-chart-multiline",
                             "output_area": [], "latest_result": None},
            "binning": {"display_name": "Bias Mitigation-Binning", "panel_func": self._binning_panel,
                        "update_func": self._update_binning, "icon": "mdi-chart-bar",
                        "output_area": [], "latest_result": None},
        }

        self.two_sample_test_output_widgets = v.Row(children=[])
        self.thresholding_output_widgets = v.Row(children=[])
        self.binning_output_widgets = v.Row(children=[])
        self.diagnose_out = widgets.Output()
        self.diagnose_out2 = widgets.Output()
        self.metric_out = widgets.Output()

        self.category_type = {}
        self.tmp_type = None
        # The built settings card and the data set it was built for: a model or data-part
        # change rebuilds the tab area, and the user's group lines must survive it.
        self._settings_card = None
        self._settings_ds = None
        self._facts, self._facts_ds = {}, None

    # ----------------------------------------------------------------------------------
    # Settings: the group editor
    # ----------------------------------------------------------------------------------

    def _tab_template(self):
        add_but = v.Btn(class_="py-2 mt-5 mb-2 qx-fairness-add", color="primary", variant="outlined", children=["ADD"])
        protected_data = self.ds.protected_data
        protected_features = list(protected_data.columns)
        self.category_type = {}

        flags = dict(density="compact", variant="outlined", hide_details=True)
        first = protected_features[0]
        select_feature = Select(label="Feature", items=list(protected_features), v_model=first,
                                class_="qx-fairness-feature", **flags)
        select_protected_category = Select(label="Protected Category", items=list(protected_features),
                                           v_model=first, class_="qx-fairness-protected", **flags)
        select_reference_category = Select(label="Reference Category", items=list(protected_features),
                                           v_model=first, class_="qx-fairness-reference", **flags)
        slider = dict(v_model=[0, 1], min=0, max=1, step=0.1, thumb_label="always", density="compact",
                      hide_details=True, thumb_size=25)
        select_protected_range = v.RangeSlider(label="Protected Range", class_="pt-8 px-4 pb-2 qx-fairness-protected",
                                               **slider)
        select_reference_range = v.RangeSlider(label="Reference Range", class_="pt-8 px-4 pb-2 qx-fairness-reference",
                                               **slider)

        def column(widget, **wider):
            return v.Col(class_="d-flex pt-2 pb-0", cols="12", sm="4", children=[widget], **wider)

        feature_row = v.Row(class_="pb-0", align="center", children=[column(select_feature)])
        # on wide screens the two groups take half the row each: a range slider needs the room
        group_row = v.Row(class_="pb-0", align="center", children=[
            column(select_protected_category, md="6"), column(select_reference_category, md="6")])
        row_widget = v.Container(class_="m-0", children=[
            v.Html(tag="h3", class_="mb-4", children=["Fairness Settings"]), feature_row, group_row, add_but])

        def category_change(widget, event, data):
            column_values = self.ds.protected_data.loc[:, data]
            self.tmp_type = check_type(column_values)[0]
            protected_col, reference_col = group_row.children
            if self.tmp_type == "categorical":
                # a missing cell is no category: no group is made of the rows that lack the value
                present = column_values.dropna()
                unique_category = [_plain(x) for x in present.unique().tolist()]
                self.category_type[data] = type(unique_category[0]) if unique_category else str
                select_protected_category.v_model = None
                select_reference_category.v_model = None
                select_protected_category.items = unique_category
                select_protected_category.v_model = unique_category[0] if unique_category else None
                select_reference_category.items = unique_category
                # A feature with a single category offers that one value for both groups.
                select_reference_category.v_model = (
                    unique_category[1 if len(unique_category) > 1 else 0] if unique_category else None)
                protected_col.children = [select_protected_category]
                reference_col.children = [select_reference_category]
            else:
                min_ = _plain(column_values.min())
                max_ = _plain(column_values.max())
                median = _plain(column_values.median())
                select_protected_range.min = min_
                select_protected_range.max = max_
                select_protected_range.v_model = [min_, median]
                select_reference_range.min = min_
                select_reference_range.max = max_
                select_reference_range.v_model = [median, max_]
                protected_col.children = [select_protected_range]
                reference_col.children = [select_reference_range]

        select_feature.on_event("change", category_change)
        category_change(select_feature, "change", select_feature.v_model)

        area = v.Container(class_="pb-0 qx-fairness-lines", children=[])

        def add_one_line(widget, event, data):
            if self.tmp_type == "categorical":
                protected_info = "Protected: " + _value_text(select_protected_category.v_model)
                reference_info = "Reference: " + _value_text(select_reference_category.v_model)
            else:
                protected_info = "Protected: " + _value_text(list(select_protected_range.v_model))
                reference_info = "Reference: " + _value_text(list(select_reference_range.v_model))
            tmp_btn = v.Btn(color="primary", variant="outlined", icon=True, class_="qx-fairness-delete",
                            children=[v.Icon(children=["mdi-delete-forever"])])

            def text_column(text, sm):
                return v.Col(class_="d-flex pt-2 pb-0", cols="12", sm=sm,
                             children=[v.Html(tag="div", style_="font-size:15px", children=[text])])

            tmp_row = v.Row(class_="qx-fairness-line", children=[
                text_column(_value_text(select_feature.v_model), "2"),
                text_column(protected_info, "4"),
                text_column(reference_info, "4"),
                v.Col(class_="d-flex pt-2 pb-0", cols="12", sm="1", children=[tmp_btn]),
            ])
            tmp_divider = v.Divider()
            area.children = list(area.children) + [tmp_row, tmp_divider]

            def click_tmp(widget, event, data):
                tmp_row.children = []
                tmp_divider.hide()

            tmp_btn.on_event("click", click_tmp)
            for key in ("metrics", "two_sample_test", "thresholding", "binning"):
                self.switch_dict[key]["output_area"] = []

        add_but.on_event("click", add_one_line)
        return [row_widget, area]

    def _settings_panel(self):
        """Build the settings tab once per data set.

        The tab area is rebuilt after every model or data-part change; the editor built for
        the current data set is shown again with its lines.  Another data set gets a fresh
        editor.
        """
        entry = self.switch_dict["settings"]
        if entry["output_area"] and self._settings_ds is self.ds:
            return
        if self._settings_card is not None and self._settings_ds is self.ds:
            entry["output_area"] = [self._settings_card]
            return
        self._settings_card, self._settings_ds = None, self.ds
        if self.ds is None or self.ds.data is None or not list(self.ds.protected_feature_names or []):
            # nothing to edit: the base's loading errors say why
            entry["output_area"] = self.get_loading_error(require_protected=True)
            return
        card = v.Card(class_="px-2 py-2", children=[
            v.Html(tag="div", style_="width:100%;", children=self._tab_template())])
        self._settings_card = card
        entry["output_area"] = [card]

    # ----------------------------------------------------------------------------------
    # Shared helpers of the analysis tabs
    # ----------------------------------------------------------------------------------

    def _message_area(self):
        return self.whole_panel.children[1].children[0]

    def _show_message(self, children):
        """Show widgets in the message area in place of what it shows."""
        self._message_area().children = list(children)

    def _open_tab(self, key, area, update, area_after_update=False):
        """The panel function of an analysis tab.

        An empty output area is filled with ``area`` and the tab computed; a built tab is
        computed again only when the group configuration differs from the one of its last
        successful run, or when it has had none yet (a failed run is retried).
        """
        entry = self.switch_dict[key]
        if not entry["output_area"]:
            if area_after_update:
                try:
                    update()
                finally:  # a failed run shows its emptied area too
                    entry["output_area"] = [area]
            else:
                entry["output_area"] = [area]
                update()
            return
        if "group_config" not in entry:
            update()
            return
        try:
            changed = entry["group_config"] != self.get_group_config()
        except Exception:  # the lines cannot be read back: let the update report it
            changed = True
        if changed:
            update()

    @staticmethod
    def _draw(out, chart):
        """Draw one chart into an output area, emptied first."""
        with into(out):
            clear_output()
            qxcharts.qxcharts_plot(chart)

    @staticmethod
    def _clear(*outs):
        for out in outs:
            with into(out):
                clear_output()

    def _chart_cards(self, options):
        """One card per chart, sized for two cards side by side, in the order of ``options``."""
        cards = []
        for chart in options.values():
            out = widgets.Output()
            chart["figsize"] = {"height": self.flex_height(cols=2), "width": self.flex_width(cols=2)}
            self._draw(out, chart)
            cards.append(self.display_card(out))
        return cards

    def _card_tab_update(self, key, row, run):
        """Run one suite operation for a card tab and lay its charts out in ``row``.

        ``run(group_config)`` calls the suite and returns (result, charts); a failure leaves
        the row empty and the tab without a marker, so the next opening runs again.
        """
        entry = self.switch_dict[key]
        row.children = []
        group_config = self.get_group_config()
        if not group_config:
            return
        result, charts = run(group_config)
        entry["group_config"] = group_config
        row.children = self._chart_cards(charts)

    def _output(self, key, row):
        return self.param_dict[key][row]["output"]

    # ----------------------------------------------------------------------------------
    # Disparity metrics
    # ----------------------------------------------------------------------------------

    def _metrics_panel(self):
        self._open_tab("metrics", v.Row(children=[self.display_card(self.metric_out)]), self._update_metrics)

    def _update_metrics(self):
        entry = self.switch_dict["metrics"]
        self._clear(self.metric_out)
        group_config = self.get_group_config()
        if not group_config:
            return
        metric = self._output("metrics", "metric")
        arguments = dict(group_config=group_config, dataset=self.data_select.v_model,
                         metric=None if metric == "KS" else metric)
        if self.single_model:
            result = self.ts.diagnose_fairness(**arguments)
        else:
            result = self.ts.compare_fairness(**arguments)
        entry["latest_result"] = result
        if metric != "KS":
            chart = result.options["fairness"]
        elif self.single_model:
            names = list(result.value.keys())
            distances = [result.value[name]["distance"] for name in names]
            bars = qxcharts.barplot(x=names, y=distances)
            bars.set_yaxis(axis_name="KS")
            bars.set_tooltip(precision=4)
            chart = bars.render()
        else:
            chart = result.options["distance"]
        if not chart.get("title"):  # the single model's bars: named by the metric they show
            text = "%s by Group" % metric
            chart["title"] = {"text": text, "left": "center", "textStyle": {"fontSize": 15}}
            chart["text"] = text
        entry["latest_result"] = _copy_with_options(result, chart)
        entry["group_config"] = group_config
        chart["figsize"] = {"height": self.flex_height(), "width": self.flex_width()}
        self._draw(self.metric_out, chart)

    # ----------------------------------------------------------------------------------
    # Fairness slicing
    # ----------------------------------------------------------------------------------

    def _diagnose_panel(self):
        area = v.Row(children=[self.display_card(self.diagnose_out), self.display_card(self.diagnose_out2)])
        self._open_tab("diagnose", area, self._update_diagnose, area_after_update=True)
        if hasattr(self, "data_grid"):
            with self.diagnose_out:
                clear_output()
                display(self.data_grid)

    def _update_diagnose(self):
        entry = self.switch_dict["diagnose"]
        self._clear(self.diagnose_out, self.diagnose_out2)
        group_config = self.get_group_config()
        if not group_config:
            return
        metric = self._output("diagnose", "metric")
        features = tuple((name,) for name in self.ds.feature_names)
        result = self.ts.diagnose_fairness_slices(
            group_config=group_config, dataset=self.data_select.v_model, features=features,
            method=str(self._output("diagnose", "binning_method")).lower(),
            bins=self._output("diagnose", "bins"), metric=metric)
        tables = []
        for name, table in result.table.items():
            table["Group"] = name
            tables.append(table)
        ranked = pd.concat(tables).reset_index(drop=True)
        if metric == "SMD":
            order = ranked["SMD"].abs().fillna(0).sort_values(ascending=False, kind="mergesort")
        else:
            order = ranked[metric].abs().fillna(100).sort_values(ascending=True, kind="mergesort")
        ranked = ranked.loc[order.index]
        shown = ranked.round(4).head(10)
        data_grid = QuorixRowSelectableTable(
            desserts=[[_cell(value) for value in row] for row in shown.itertuples(index=False)],
            headers=[str(name) for name in shown.columns], selected_idx=0)
        # one deep copy per run: every clicked row's kept result is this copy with its chart
        copied = _copy_with_options(result, None)
        entry["group_config"] = group_config
        self.data_grid = data_grid

        def show_related(data):
            try:
                self.data_grid.selected_idx = data
                row = ranked.iloc[data]
                feature, group = row["Feature"], row["Group"]
                chart = result.options[feature][group]
                position = list(self.ds.feature_names).index(feature)
                if self.ds.feature_types[position] == "numerical":
                    axis_label = chart["xAxis"][1]["axisLabel"]
                    axis_label["formatter_func"] = dict(_LOWER_EDGE_FORMATTER)
                    axis_label["rotate"] = 0
                for grid in chart["grid"]:
                    grid["left"] = "15%"
                for grid in chart["grid"]:
                    grid["containLabel"] = False
                chart["figsize"] = {"height": self.flex_height(cols=2), "width": self.flex_width(cols=2)}
                kept = copy.copy(copied)
                kept.options = chart
                entry["latest_result"] = kept
            except Exception as error:  # a click in an output area: its error shows where its chart would be
                with into(self.diagnose_out2):
                    clear_output()
                    display(_error_alert(error))
                return
            self._draw(self.diagnose_out2, chart)

        self.data_grid.on_click(show_related)
        with into(self.diagnose_out):
            clear_output()
            display(self.data_grid)
        show_related(0)

    # ----------------------------------------------------------------------------------
    # Two-sample test and the mitigations
    # ----------------------------------------------------------------------------------

    def _two_sample_testing_view(self):
        self._open_tab("two_sample_test", self.two_sample_test_output_widgets, self._update_two_sample_test)

    def _update_two_sample_test(self):
        entry = self.switch_dict["two_sample_test"]

        def run(group_config):
            result = self.ts.diagnose_fairness(group_config=group_config, dataset=self.data_select.v_model)
            entry["latest_result"] = result
            return result, {name: chart for name, chart in result.options.items() if name != "fairness"}

        self._card_tab_update("two_sample_test", self.two_sample_test_output_widgets, run)

    def _thresholding_panel(self):
        self._open_tab("thresholding", self.thresholding_output_widgets, self._update_thresholding)

    def _update_thresholding(self):
        entry = self.switch_dict["thresholding"]
        row = self.thresholding_output_widgets
        if self.ds.task_type != "Classification":
            if self.get_group_config():
                row.children = [_error_alert("Not support for regression task")]
            return

        def run(group_config):
            result = self.ts.diagnose_debias_threshold(
                group_config=group_config, dataset=self.data_select.v_model,
                favorable_label=self._output("thresholding", "favorable_label"),
                metric=self._output("thresholding", "metric"),
                performance_metric=self._output("thresholding", "performance_metric"), proba_cutoff=30)
            entry["latest_result"] = result
            return result, result.options

        self._card_tab_update("thresholding", row, run)

    def _binning_panel(self):
        self._open_tab("binning", self.binning_output_widgets, self._update_binning, area_after_update=True)

    def _update_binning(self):
        entry = self.switch_dict["binning"]

        def run(group_config):
            result = self.ts.diagnose_debias_binning(
                group_config=group_config, dataset=self.data_select.v_model,
                favorable_label=self._output("binning", "favorable_label"),
                metric=self._output("binning", "metric"),
                performance_metric=self._output("binning", "performance_metric"),
                binning_method=str(self._output("binning", "binning_method")).lower(),
                bins=self._output("binning", "bins"))
            entry["latest_result"] = result
            result.table = result.table["Fairness"]
            return result, result.options

        self._card_tab_update("binning", self.binning_output_widgets, run)

    # ----------------------------------------------------------------------------------
    # Group configuration
    # ----------------------------------------------------------------------------------

    def _group_lines(self):
        """The children of the settings tab's line area ([] while no editor of the current data
        set exists)."""
        if self._settings_card is None or self._settings_ds is not self.ds:
            return []
        return list(self._settings_card.children[0].children[1].children)

    def _column_facts(self, feature):
        """(feature type, minimum, maximum) of a protected column of the current data set.

        Kept per data set object: the analysis tabs read the configuration on every opening.
        """
        if self._facts_ds is not self.ds:
            self._facts, self._facts_ds = {}, self.ds
        if feature not in self._facts:
            column = self.ds.protected_data.loc[:, feature]
            feature_type = check_type(column)[0]
            if feature_type == "categorical":
                self._facts[feature] = (feature_type, None, None)
            else:
                self._facts[feature] = (feature_type, _plain(column.min()), _plain(column.max()))
        return self._facts[feature]

    def get_group_config(self):
        """The group configuration of the live group lines of the settings tab.

        One entry per line, keyed by the feature name, or, when a feature has several
        lines, by "F(Ref:<reference> Pro:<protected>)".  A categorical feature's groups
        are its categories (read back as the feature's value kind); a numerical feature's
        groups are bound records whose upper bound is inclusive where the two ranges meet
        and whose bounds are inclusive at the column's minimum and maximum, so that the
        default ranges put every row in exactly one group.
        """
        group_config = {}
        feature_num = {}
        lines = self._group_lines()
        for tmp_row in lines:
            if not tmp_row.children:
                continue
            feature = tmp_row.children[0].children[0].children[0]
            feature_num[feature] = feature_num.get(feature, 0) + 1
        if not feature_num:
            return group_config
        for tmp_row in lines:
            if not tmp_row.children:
                continue
            feature = tmp_row.children[0].children[0].children[0]
            protected = _after_label(tmp_row.children[1].children[0].children[0])
            reference = _after_label(tmp_row.children[2].children[0].children[0])
            if feature_num[feature] == 1:
                show_feature = feature
            else:
                show_feature = "%s(Ref:%s Pro:%s)" % (feature, reference, protected)
            feature_type, lowest, highest = self._column_facts(feature)
            if feature_type == "categorical":
                kind = self.category_type.get(feature, str)
                entry = {"feature": feature, "protected": _read_category(protected, kind),
                         "reference": _read_category(reference, kind)}
            else:
                protected_range = _read_range(protected)
                reference_range = _read_range(reference)
                protected_upper = reference_upper = False
                if max(protected_range) == min(reference_range):
                    protected_upper = True
                elif max(reference_range) == min(protected_range):
                    reference_upper = True

                def bounds(pair, upper_inclusive):
                    return {"lower": pair[0], "upper": pair[1],
                            "lower_inclusive": bool(pair[0] == lowest),
                            "upper_inclusive": bool(upper_inclusive or pair[1] == highest)}

                entry = {"feature": feature, "protected": bounds(protected_range, protected_upper),
                         "reference": bounds(reference_range, reference_upper)}
            group_config[show_feature] = entry
        return group_config

    # ----------------------------------------------------------------------------------
    # Display and selection wiring
    # ----------------------------------------------------------------------------------

    def _set_tab_availability(self):
        """The last four tabs work on one model only; while they are disabled a hint in the
        navigation's message area says so."""
        items = self.selected_item.children
        for item in list(items)[-1:-5:-1]:
            item.disabled = not self.single_model
        hint = getattr(self, "_one_model_hint", None)
        if hint is None:
            names = [str(entry["display_name"]) for entry in list(self.switch_dict.values())[-4:]]
            hint = self._one_model_hint = v.Html(
                tag="div", class_="px-2 py-1 text-caption qx-one-model-hint",
                children=["%s work on one model: pick exactly one model to open them." % ", ".join(names)])
        shown = [child for child in self._messages.children if child is not hint]
        self._messages.children = shown if self.single_model else [hint] + shown

    def show_panel(self):
        """Build the panel's widget and wire its pickers and tab selector.

        Returns
        -------
        ipyvuetify.Row
            The whole panel: the navigation (data set, data part, models, tabs, settings,
            register button) and the shown tab.
        """
        self.panel_template(self.register_navigator(
            "Model Fairness", [self.dataset_select, self.data_select, self.model_select]))
        self._set_tab_availability()
        self.initialize_panel()
        errors = self.get_loading_error(model_selected=self.dataset_select.v_model, require_protected=True)
        if errors:
            self._show_message(errors)

        def switch_btn(widget, event, data):
            if data == {}:
                data = 0
            if not self.get_group_config() and data != 0:
                self._show_message([_error_alert("Please set protected feature first")])
                return
            self.switch_tab_general(data)

        def connect_dataset(widget, event, data):
            name = self.load_picked_dataset(data)
            metrics_list, performance_metrics_list = _task_lists(self.ds.task_type)
            rows = [("metrics", "metric", metrics_list + ["KS"]),
                    ("diagnose", "metric", metrics_list),
                    ("thresholding", "performance_metric", performance_metrics_list),
                    ("binning", "performance_metric", performance_metrics_list),
                    ("thresholding", "metric", metrics_list),
                    ("binning", "metric", metrics_list)]
            for tab, key, info in rows:
                row = self.param_dict[tab][key]
                row["info"] = list(info)
                row["default"] = info[0]
            self.sort_out_param()
            for tab in ("metrics", "diagnose", "thresholding", "binning"):
                self.refresh_setting_widgets(tab)
            self._refresh_data_select()
            self.get_model_select(relate_data=name)
            self.model_select.on_event("change", connect_model)
            # the navigation's pickers show the new model picker
            self.whole_panel.children[0].children[1].children = [self.dataset_select, self.data_select,
                                                                 self.model_select]
            connect_model(self.model_select, "change", self.model_select.v_models)

        def connect_data(widget, event, data):
            connect_model(self.model_select, "change", self.model_select.v_models)

        def connect_model(widget, event, data):
            chosen = list(data or [])
            self.models = [self.load_related_model(item) for item in chosen]
            errors = self.get_loading_error(model_selected=chosen)
            if errors:
                if self.ts.get_dataset() is not self.ds:
                    # the data set changed: no tab may go on computing on the old one
                    self.ts, self.single_model = TestSuite(self.ds, models=[]), False
                    self._set_tab_availability()
                self._show_message(errors)
                return
            if len(self.models) == 1:
                ts, single_model = TestSuite(self.ds, model=self.models[0]), True
            else:
                ts, single_model = TestSuite(self.ds, models=self.models), False
            self.ts, self.single_model = ts, single_model
            self._set_tab_availability()
            self.initialize_panel(initial_tab_idx=0)

        self.connect_pickers(dataset=connect_dataset, data=connect_data, model=connect_model, tab=switch_btn)
        return self.whole_panel

    def _refresh_data_select(self):
        """Offer the data parts of the current data set, keeping the chosen one when it is offered."""
        items = list(self.ds.get_data_list()) if self.ds is not None else []
        current = self.data_select.v_model
        self.data_select.items = items
        if current not in items:
            self.data_select.v_model = "test" if "test" in items else (items[0] if items else None)
