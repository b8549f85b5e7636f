"""The data summary panel: overview, summary statistics and one-variable charts of a split.

Three tabs over the split chosen in the panel's "Data" picker:

- "Overall": the data set's overall attributes (size, columns per type, missing cells...);
- "Numeric": one row per numerical feature (missing count and quantiles), with the
  histogram or density curve of the row picked in the table;
- "Categorical": one row per categorical feature (missing count, number of categories
  and the three most frequent ones), with the bars of the picked feature's categories.

Every number comes from the data set's ``summary`` and every chart from the one-variable
exploration ``UNI1D``; the panel only lays them out.  The "Feature Types" switch moves a
feature between numerical and categorical; the register button stores the shown tab's
latest result (the tab's summary table, with the chart and the name of the feature drawn
last).
"""

from __future__ import annotations

import copy
from typing import Optional

import ipyvuetify as v
import ipywidgets as widgets
import numpy as np
import pandas as pd
from IPython.display import clear_output, display

import qxcharts
from quorix.dashboard.custom_widgets import QuorixRowSelectableTable, QuorixSimpleTable
from quorix.dashboard.panels._exploration import use_picked_dataset
from quorix.dashboard.panels._guard import into
from quorix.dashboard.panels.base import BasePanel
from quorix.dashboard.panels.component import custom_widgets_container, register_btn_popup, type_change_radio
from quorix.data.exploration.uni1d import UNI1D

# A feature table shows its header and five and a half rows before it scrolls.
ROW_TABLE_MIN_HEIGHT = 56 + 40 * 5 + 20

__all__ = ["DataSummaryPanel"]


class DataSummaryPanel(BasePanel):
    """Panel for data summary

    Parameters
    ----------
    experiment : Experiment
        The dashboard project whose data sets the panel offers.
    data_select_disable : bool, default False
        Disable the data-set picker.
    param_dict : dict or None, default None
        A complete parameter specification; None uses the panel's own (the chart type
        and the number of bins of the Numeric tab).

    Examples
    --------
    >>> exp = Experiment("project")
    >>> exp.data_summary()      # the same as DataSummaryPanel(exp).show_panel()
    """

    def __init__(self, experiment, data_select_disable: bool = False, param_dict: Optional[dict] = None):
        if param_dict is not None and not isinstance(param_dict, dict):
            raise TypeError("Argument 'param_dict' has incorrect type (expected dict, got %s)"
                            % type(param_dict).__name__)
        super().__init__(experiment=experiment, data_select_disable=data_select_disable, param_dict=param_dict)
        self.get_dataset_select()
        self.data_select = self.get_data_select()
        if param_dict is None:
            self.param_dict = {
                "numerical": {
                    "plot_type": {"default": "Histogram", "type": str, "info": ["Histogram", "Density"],
                                  "label": "Plot Type", "control": {"bins": ["Histogram"]}},
                    "bins": {"default": "10", "type": int, "info": {"step": 1, "min": 0, "max": 100},
                             "label": "n_bins"},
                },
                "categorical": {},
                "overall": {},
            }
            self.sort_out_param()
        self.feed("numerical", "bins", "eda_1d", "bins")
        self.switch_dict = {
            "overall": {"panel_func": self._overall_panel, "update_func": self._update_overall,
                        "icon": "mdi-grid", "display_name": "Overall", "output_area": [],
                        "latest_result": None},
            "numerical": {"panel_func": self._numerical_panel, "update_func": self._update_numerical,
                          "icon": "mdi-alpha-n-box-outline", "display_name": "Numeric", "output_area": [],
                          "latest_result": None},
            "categorical": {"panel_func": self._categorical_panel, "update_func": self._update_categorical,
                            "icon": "mdi-alpha-c-box-outline", "display_name": "Categorical",
                            "output_area": [], "latest_result": None},
        }
        self.table_out = widgets.Output()
        self.plot_out = widgets.Output()
        self.error_list = self.get_loading_error()
        if len(self.error_list) == 0:
            self.eda_obj = UNI1D(dataset=self.ds)
            self._refresh_table()

    def _blocked(self):
        """True until a table refresh has built the summary tables (no usable data set yet)."""
        return getattr(self, "overall_table", None) is None

    # ----------------------------------------------------------------------------------
    # Tabs
    # ----------------------------------------------------------------------------------

    def _show_table(self, table, update_plot):
        """Show a feature table and the chart of its selected row."""
        with self.table_out:
            clear_output()
            display(table)
        update_plot(table.selected_idx)

    def _table_tab(self, key, update):
        """The content of a tab with a feature table above a chart: built once, then
        updated (``update``) on every showing."""
        entry = self.switch_dict[key]
        if len(entry["output_area"]) == 0:
            table_card = self.display_card(self.table_out, lg=12)
            plot_card = self.display_card(self.plot_out, lg=12, padding_x=True, padding_y=False)
            entry["output_area"] = [v.Row(children=[table_card, plot_card])]
        update()

    def _update_numerical(self):
        if self._blocked():
            return
        self._show_table(self.numerical_table, self._update_numerical_plot)

    def _numerical_panel(self):
        self._table_tab("numerical", self._update_numerical)

    def _update_categorical(self):
        if self._blocked():
            return
        self._show_table(self.categorical_table, self._update_categorical_plot)

    def _categorical_panel(self):
        self._table_tab("categorical", self._update_categorical)

    def _update_overall(self):
        if self._blocked():
            return
        with self.plot_out:
            clear_output()
        with self.table_out:
            clear_output()
            display(self.overall_table)

    def _overall_panel(self):
        entry = self.switch_dict["overall"]
        if len(entry["output_area"]) == 0:
            table_card = self.display_card(self.table_out, lg=12)
            entry["output_area"] = [v.Row(children=[table_card])]
        self._update_overall()

    # ----------------------------------------------------------------------------------
    # Summary tables
    # ----------------------------------------------------------------------------------

    def _refresh_table(self):
        """Rebuild the three tables, their frames and the tabs' latest results from the
        data set's summary of the chosen split."""
        # the chart area shows the progress indicator while the summary is computed
        with self.plot_out:
            clear_output()
            display(self.circular_progress)
        summary = self.ds.summary(dataset=self.data_select.v_model)

        for key, entry in self.switch_dict.items():
            result = copy.deepcopy(summary)
            if key == "overall":
                result.table = result.table["summary"].T.reset_index()
            else:
                frame = result.table[key]
                result.table = frame.reset_index() if len(frame) > 0 else None
            entry["latest_result"] = result

        # object columns keep each attribute's own value (a count stays a whole number)
        overall = summary.table["summary"].astype(object).T.reset_index()
        overall.columns = ["Attribute", "Count"]
        self.overall_table = QuorixSimpleTable(desserts=overall.values.tolist(), headers=list(overall.columns))

        # one summary serves every table: the frames are copies, so the results above keep theirs
        self.numerical_table_pd = summary.table["numerical"].reset_index()
        self.categorical_table_pd = summary.table["categorical"].reset_index()

        numerical = self.numerical_table_pd[["name", "missing", "min", "25%", "median", "mean", "75%", "max"]]
        numerical = numerical.copy()
        numerical.columns = ["Feature", "Missing", "Min", "Q1", "Q2", "Mean", "Q3", "Max"]
        for column in ["Mean", "Min", "Q1", "Q2", "Q3", "Max"]:
            numerical[column] = numerical[column].round(4)
        self._feature_table(numerical, "numerical_table", self._update_numerical_plot)

        categorical = self.categorical_table_pd
        if len(categorical) == 0:
            categorical.columns = ["name", "missing", "category", "unique", "new_top1", "top1-counts",
                                   "new_top2", "top2-counts", "new_top3", "top3-counts"]
        else:
            for rank in ("1", "2", "3"):
                top = "top" + rank
                if top in list(categorical.columns):
                    categorical["new_" + top] = [_top_text(value, count) for value, count
                                                 in zip(categorical[top], categorical[top + "-counts"])]
                else:
                    categorical["new_" + top] = np.nan
        shown = categorical[["name", "missing", "unique", "new_top1", "new_top2", "new_top3"]].copy()
        shown.columns = ["Feature", "Missing", "Unique", "Top1", "Top2", "Top3"]

        with self.plot_out:
            clear_output()

        self._feature_table(shown, "categorical_table", self._update_categorical_plot)

    def row_table_height(self):
        """The highest a feature table grows before it scrolls: a share of the charts area,
        but room for the header and five rows (Vuetify 3 rows are 40 px high) at least."""
        return max(self.flex_height(cols=2, rows=2, ratio=0.3), ROW_TABLE_MIN_HEIGHT)

    def _feature_table(self, frame, attribute, update_plot):
        """Keep a row-selectable table of ``frame`` as the attribute ``attribute``; a click
        on a row selects it in the table kept there and draws that row's chart."""
        table = QuorixRowSelectableTable(
            desserts=frame.values.tolist(), headers=list(frame.columns), selected_idx=0,
            style_="max-height:" + str(self.row_table_height()) + "px; overflow-y:auto")
        setattr(self, attribute, table)

        def click(data):
            getattr(self, attribute).selected_idx = data
            update_plot(data)

        # the table is shown in an output area, out of the guard's reach: its clicks get it here
        table.on_click(self._guard(click))

    # ----------------------------------------------------------------------------------
    # Feature charts
    # ----------------------------------------------------------------------------------

    def _update_categorical_plot(self, feature_idx):
        if len(self.categorical_table_pd) == 0:
            with self.plot_out:
                clear_output()
            return
        chosen_feature = self.categorical_table_pd.loc[feature_idx, "name"]
        options = self._plot_bar(chosen_feature)
        self._keep_chart("categorical", options, chosen_feature)

    def _update_numerical_plot(self, feature_idx):
        if len(self.numerical_table_pd) == 0:
            with self.plot_out:
                clear_output()
            return
        chosen_feature = self.numerical_table_pd.loc[feature_idx, "name"]
        plot_type = self.param_dict["numerical"]["plot_type"]["output"]
        if plot_type == "Histogram":
            options = self._plot_hist(chosen_feature)
        elif plot_type == "Density":
            options = self._plot_density(chosen_feature)
        else:
            raise ValueError("Unknown plot type %r: the choices are 'Histogram' and 'Density'." % (plot_type,))
        self._keep_chart("numerical", options, chosen_feature)

    def _keep_chart(self, key, options, chosen_feature):
        """Make tab ``key``'s latest result a copy of it with the chart just drawn and the
        name of its feature."""
        new_result = _copy_without_options(self.switch_dict[key]["latest_result"])
        new_result.options = options
        new_result.inputs["feature"] = chosen_feature
        self.switch_dict[key]["latest_result"] = new_result

    def _draw(self, chosen_feature, **kwargs):
        """Run the one-variable chart of a feature and draw it in the chart area; returns
        the chart's options.  A failing run or drawing leaves the area empty, keeps nothing
        and reaches the panel's guard, which shows it."""
        with into(self.plot_out):
            clear_output(wait=True)
        options = self.eda_obj.run(chosen_feature, **kwargs).options
        options["figsize"] = {"width": self.flex_width(), "height": self.flex_height(cols=2, rows=2)}
        options["style"]["overflow"] = "hidden"
        with into(self.plot_out):
            qxcharts.qxcharts_plot(options)
        return options

    def _plot_bar(self, chosen_feature):
        return self._draw(chosen_feature, dataset=self.data_select.v_model)

    def _plot_hist(self, chosen_feature):
        return self._draw(chosen_feature, plot_type="histogram", dataset=self.data_select.v_model,
                          bins=self.param_dict["numerical"]["bins"]["output"])

    def _plot_density(self, chosen_feature):
        return self._draw(chosen_feature, plot_type="density", dataset=self.data_select.v_model)

    # ----------------------------------------------------------------------------------
    # Display and connections
    # ----------------------------------------------------------------------------------

    def show_panel(self):
        """Build the panel's widget: the data-set and data pickers, the three tabs, the
        register button and the feature-type switch; returns the panel's top widget."""

        def change_type(widget, event, data):
            self.ds.set_feature_type(str(widget.name), str(data))
            self._refresh_table()
            if self.selected_item.v_model == 2:
                self._update_categorical()
            elif self.selected_item.v_model == 0 or self.selected_item.v_model == {}:
                self._update_overall()
            else:
                self._update_numerical()

        popup_widget = type_change_radio(ds=self.ds, type_change_func=change_type)
        register_btn = register_btn_popup(experiment=self.experiment.name, register_func=self.register_test_general)
        custom_widgets = custom_widgets_container([register_btn, popup_widget])
        navigator_list = self.navigator(title="Data Summary", select_list=[self.dataset_select, self.data_select],
                                        tab_area=True, custom_widgets=[custom_widgets])
        self.panel_template(navigator_list)
        if len(self.error_list) > 0:
            self.whole_panel.children[1].children[0].children = self.error_list

        def switch_btn(widget, event, data):
            self.switch_tab_general(data)
            if self._blocked():
                # no data set to summarise yet: the warnings stay in place of the tab
                self.whole_panel.children[1].children[0].children = self.error_list

        def connect_dataset(widget, event, data):
            use_picked_dataset(self, data)
            self.eda_obj = UNI1D(dataset=self.ds)
            popup_widget = type_change_radio(ds=self.ds, type_change_func=change_type)
            register_btn = register_btn_popup(experiment=self.experiment.name,
                                              register_func=self.register_test_general)
            self.whole_panel.children[0].children[-1].children[0].children = [register_btn, popup_widget]
            self._refresh_table()
            self.initialize_panel()

        def connect_data(widget, event, data):
            self._refresh_table()
            self.initialize_panel()

        self.selected_item.on_event("change", switch_btn)
        self.dataset_select.on_event("change", connect_dataset)
        self.data_select.on_event("change", connect_data)
        return self.whole_panel


def _copy_without_options(result):
    """A deep copy of a result whose chart options are about to be replaced (they are not copied)."""
    memo = {} if result.options is None else {id(result.options): None}
    return copy.deepcopy(result, memo)


def _top_text(value, count):
    """"<category>: <count>" for one of a feature's most frequent categories; NaN when it has none."""
    if value is None or (np.ndim(value) == 0 and pd.isna(value)):
        return np.nan
    return str(value) + ": " + str(int(count))
