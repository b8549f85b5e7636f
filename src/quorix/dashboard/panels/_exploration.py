"""Pieces shared by the exploration panels (multivariate, two-variable, three-dimensional).

- ``column_names(ds)``: the columns a panel offers for its coordinate and colour rows.
- ``sampling(method, proportion, rows)``: the sampling method and row count an exploration
  run receives from a tab's "Sampling Method" and "Sampling Proportion" rows.
- ``drawing(output)``: draw into an output area after emptying it; an error raised inside
  leaves the area empty and reaches the panel's guard, which shows it.
- ``progress_shown(panel, output)``: the panel's progress display in an output area while
  a long computation runs, fed with its progress (``_progress``; emptied again when the
  computation fails).
- ``use_picked_dataset(panel, data)``: a data-set picker's change: load the picked data
  set and refill the data-part picker.
- ``ColumnChartPanel``: the frame of the two-variable and three-dimensional panels (one
  chart tab over chosen columns, a register button and a feature-type switch).

Every chart comes from an exploration class of ``quorix.data.exploration`` or from the
data set itself; the panels only read their settings, call them and lay the charts out.
"""

from __future__ import annotations

import contextlib

import ipyvuetify as v
import ipywidgets as widgets
from IPython import get_ipython
from IPython.display import clear_output, display

import qxcharts
from quorix.dashboard.panels._guard import into
from quorix.dashboard.panels._progress import progress_shown
from quorix.dashboard.panels.base import BasePanel
from quorix.dashboard.panels.component import custom_widgets_container, register_btn_popup, type_change_radio

__all__ = ["SAMPLED", "column_names", "sampled_rows", "sampling", "drawing", "progress_shown",
           "use_picked_dataset", "ColumnChartPanel"]


def column_names(ds):
    """The data set's column names; two empty names while it holds no data (the names an
    experiment reports for a project without data)."""
    if ds is None or ds.data is None:
        return ["", ""]
    return list(ds.all_feature_names)


# What a "Sampling Proportion" field takes, in its own terms.
SAMPLED = "a proportion from 0 to 1 that draws at least one row"


def sampled_rows(proportion, rows):
    """The number of rows a sampling proportion draws of ``rows`` (see ``sampling``)."""
    return int(rows * proportion)


def sampling(method, proportion, rows):
    """(sample method, sample size) of an exploration run.

    No method (the choice "None") draws every row: ("random", None).  Otherwise the method
    is given in lower case and the size is ``rows`` times the proportion, truncated toward
    zero (100 rows at 0.29 give 28).
    """
    if method is None:
        return "random", None
    return method.lower(), sampled_rows(proportion, rows)


def use_picked_dataset(panel, data):
    """Make the data set picked in ``panel``'s data-set picker (``data``, the picked entry)
    the panel's ``ds`` and refill its data-part picker, the first part chosen."""
    panel.load_picked_dataset(data)
    panel.data_select.items = panel.ds.get_data_list()
    panel.data_select.v_model = panel.ds.get_data_list()[0]


@contextlib.contextmanager
def drawing(output):
    """Draw into the output widget ``output`` after emptying it.

    An error raised inside the block empties the area again and leaves the block (to the
    panel's guard, which shows it), instead of showing as a traceback in the area.
    """
    if get_ipython() is None:
        output.outputs = ()  # nothing captures a clear_output outside a kernel
    try:
        with into(output):
            clear_output()
            yield output
    except BaseException:
        output.outputs = ()
        raise


class ColumnChartPanel(BasePanel):
    """The frame of a panel with one chart tab over chosen columns of a data set.

    A subclass names its tab (``tab_key``, ``display_name``), its navigator ``title``, its
    exploration class ``analysis`` (built on the data set; its ``run`` makes the chart),
    the attribute of its output widget (``output_name``) and the option entry whose "top"
    places a colour scale (``grid_key``); it gives its parameter rows
    (``_default_rows(names)``), rewrites the column rows for a new data set
    (``_column_rows(names)``) and calls the analysis with the tab's rows and the sampling
    (``_run_analysis(rows, sample_method, sample_size)``).

    Built, the panel holds its pickers ``dataset_select`` and ``data_select``, its
    ``param_dict`` and ``switch_dict`` with the one tab, the analysis object ``eda_api``
    and an empty output widget.  ``show_panel`` lays it out with a register button and a
    feature-type switch and returns the top widget; a data-set change reloads the data set,
    refills the data-part picker, rebuilds both buttons, the column rows, the analysis
    object and the tab; a data-part change or a feature-type switch redraws the chart.
    """

    tab_key = None
    display_name = None
    title = None
    analysis = None
    output_name = None
    grid_key = "grid"
    operation = None  # the data tool the tab runs: its "sample_size" is fed by "Sampling Proportion"

    def __init__(self, experiment, data_select_disable=False, param_dict=None):
        super().__init__(experiment=experiment, data_select_disable=data_select_disable, param_dict=param_dict)
        self.get_dataset_select()
        self.data_select = self.get_data_select()
        self.eda_api = self.analysis(self.ds)
        if param_dict is None:
            self.param_dict = {self.tab_key: self._default_rows(column_names(self.ds))}
            self.sort_out_param()
        self.feed(self.tab_key, "sample_size", self.operation, "sample_size",
                  convert=lambda p: sampled_rows(p, self.ds.data.shape[0]), allowed=SAMPLED)
        self.switch_dict = {
            self.tab_key: {"panel_func": self._eda_panel, "update_func": self._update_eda, "output_area": [],
                           "latest_result": None, "display_name": self.display_name},
        }
        setattr(self, self.output_name, widgets.Output())

    # ----------------------------------------------------------------------------------
    # What a subclass gives
    # ----------------------------------------------------------------------------------

    def _default_rows(self, names):  # pragma: no cover - every subclass has its own
        raise NotImplementedError

    def _column_rows(self, names):  # pragma: no cover
        raise NotImplementedError

    def _run_analysis(self, rows, sample_method, sample_size):  # pragma: no cover
        raise NotImplementedError

    def _after_layout(self):
        """Run after the tab area was (re)built; nothing here."""

    # ----------------------------------------------------------------------------------
    # The chart tab
    # ----------------------------------------------------------------------------------

    def _output(self):
        return getattr(self, self.output_name)

    def _eda_panel(self):
        """Build the tab's content once and draw its first chart."""
        entry = self.switch_dict[self.tab_key]
        if entry["output_area"]:
            return
        errors = self.get_loading_error()
        if errors:
            entry["output_area"] = errors  # no data set to explore: the tab shows why
            return
        content = [v.Row(children=[self.display_card(self._output(), lg=12, padding_x=True)])]
        self._update_eda()
        entry["output_area"] = content

    def _draw_chart(self):
        """Run the analysis with the chosen settings, keep its result and draw its chart.

        An error of the analysis or of the drawing leaves the tab's output area empty and
        reaches the panel's guard; the latest result is replaced only when the analysis
        returned.  Without a data set to
        explore nothing is drawn (the tab shows why).
        """
        if self.get_loading_error():
            return
        with drawing(self._output()):
            rows = self.param_dict[self.tab_key]
            method, size = sampling(rows["sample_method"]["output"], rows["sample_size"]["output"],
                                    self.ds.data.shape[0])
            result = self._run_analysis(rows, method, size)
            self.switch_dict[self.tab_key]["latest_result"] = result
            options = result.options
            options["style"]["overflow"] = "hidden"
            options["figsize"] = {"width": self.flex_width(), "height": self.flex_height()}
            if options["visualMap"] is not None:
                options["visualMap"]["itemHeight"] = qxcharts.plot.utils.get_itemheight(
                    top=options[self.grid_key]["top"], bottom="20%", height=self.flex_height(), with_title=True)
            qxcharts.qxcharts_plot(options)

    def _update_eda(self):
        """Draw the chart again from the current settings."""
        self._draw_chart()

    # ----------------------------------------------------------------------------------
    # Layout and handlers
    # ----------------------------------------------------------------------------------

    def _register_button(self):
        return register_btn_popup(experiment=self.experiment.name, register_func=self.register_test_general)

    def show_panel(self):
        """Get the whole panel: the pickers, the settings, the register button, the
        feature-type switch and the chart; returns the panel's top widget."""

        def change_type(widget, event, data):
            self.ds.set_feature_type(str(widget.name), str(data))
            self._update_eda()

        popup_widget = type_change_radio(ds=self.ds, type_change_func=change_type)
        custom_widgets = custom_widgets_container([self._register_button(), popup_widget])
        navigator_list = self.navigator(title=self.title, select_list=[self.dataset_select, self.data_select],
                                        custom_widgets=[custom_widgets])
        self.panel_template(navigator_list)
        self.initialize_panel()
        self._after_layout()

        def connect_dataset(widget, event, data):
            use_picked_dataset(self, data)
            popup_widget = type_change_radio(ds=self.ds, type_change_func=change_type)
            register_btn = self._register_button()
            # the column rows offer the columns of the data set now held
            self._column_rows(column_names(self.ds))
            self.whole_panel.children[0].children[-1].children[0].children = [register_btn, popup_widget]
            self.sort_out_param()
            self.refresh_setting_widgets(self.tab_key)
            self.eda_api = self.analysis(self.ds)
            self.initialize_panel()
            self._after_layout()

        def connect_data(widget, event, data):
            self._update_eda()

        self.dataset_select.on_event("change", connect_dataset)
        self.data_select.on_event("change", connect_data)
        return self.whole_panel
