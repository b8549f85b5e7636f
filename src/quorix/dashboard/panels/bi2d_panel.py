"""The two-variable exploration panel: two columns of a data set against each other.

One tab, "BI2D": the chart of ``BI2D.run`` for the chosen x and y columns of the chosen
data part, a scatter chart for two numerical columns (optionally coloured, sampled and with
a trend line of the chosen order), a box chart for a numerical and a categorical one and
grouped bars for two categorical ones.  The colour, sampling and smoother rows apply to the
scatter chart only, so they are shown only while both coordinates are numerical.
"""

from __future__ import annotations

from quorix.dashboard.panels._exploration import ColumnChartPanel
from quorix.dashboard.panels.base import BasePanel
from quorix.data.exploration.bi2d import BI2D
from quorix.utils.calls import compiled

__all__ = ["BI2DPanel"]

TAB = "bi2d"
# Positions, in the tab's parameter column, of the rows that apply to a scatter chart only:
# "Color", "Sampling Method", "Sampling Proportion" and "Smoother Order".
SCATTER_ROWS = (2, 3, 4, 5)


def _default_rows(names):
    return {
        "feature_x": {"default": names[0], "type": str, "info": list(names), "label": "Coordinate-X"},
        "feature_y": {"default": names[-1], "type": str, "info": list(names), "label": "Coordinate-Y"},
        "feature_color": {"default": "None", "type": str, "info": ["None"] + list(names), "label": "Color"},
        "sample_method": {"default": "Random", "type": str, "info": ["Random", "None"], "label": "Sampling Method",
                          "control": {"sample_size": ["Random"]}},
        "sample_size": {"default": "0.01", "type": float, "info": {"step": 0.01, "min": 0, "max": 1},
                        "label": "Sampling Proportion"},
        "smoother_order": {"default": "2", "type": int, "info": ["1", "2", "3"], "label": "Smoother Order"},
    }


class BI2DPanel(ColumnChartPanel):
    """Panel for 2D EDA

    Parameters
    ----------
    experiment : Experiment
        The dashboard project whose data sets the panel offers.
    data_select_disable : bool, default False
        Disable the data-set picker.
    param_dict : dict or None, default None
        A complete parameter specification of the tab "bi2d"; None builds the panel's own
        from the columns of its data set.

    Examples
    --------
    >>> exp = Experiment("project")
    >>> exp.bi_2d()        # the same as BI2DPanel(exp).show_panel()
    """

    tab_key = TAB
    display_name = "BI2D"
    title = "EDA 2D Charts"
    analysis = BI2D
    output_name = "bi2d_out"
    grid_key = "grid"
    operation = "eda_2d"

    @compiled
    def __init__(self, experiment, data_select_disable: bool = False, param_dict: dict = None):
        # whether the scatter-only rows are hidden, as the coordinates' types last decided
        self._scatter_rows_hidden = False
        super().__init__(experiment=experiment, data_select_disable=data_select_disable, param_dict=param_dict)

    def _default_rows(self, names):
        return _default_rows(names)

    def _column_rows(self, names):
        rows = self.param_dict[TAB]
        rows["feature_x"]["default"], rows["feature_x"]["info"] = names[0], list(names)
        rows["feature_y"]["default"], rows["feature_y"]["info"] = names[-1], list(names)
        rows["feature_color"]["default"], rows["feature_color"]["info"] = "None", ["None"] + list(names)

    def _run_analysis(self, rows, sample_method, sample_size):
        return self.eda_api.run(feature_x=rows["feature_x"]["output"], feature_y=rows["feature_y"]["output"],
                                dataset=self.data_select.v_model, sample_size=sample_size,
                                sample_method=sample_method, smoother_order=rows["smoother_order"]["output"],
                                feature_color=rows["feature_color"]["output"])

    def _update_eda(self):
        """Show the setting rows the coordinates' types call for, then draw the chart."""
        self._hide_widgets()
        self._draw_chart()

    def _after_layout(self):
        self._hide_widgets()

    def _both_numerical(self):
        ds = self.ds
        if ds.data is None:
            return False
        rows = self.param_dict[TAB]
        names, types = ds.all_feature_names, ds.all_feature_types
        if types[names.index(rows["feature_x"]["output"])] != "numerical":
            return False
        return types[names.index(rows["feature_y"]["output"])] == "numerical"

    def _hide_widgets(self):
        """Show the colour, sampling and smoother rows for two numerical coordinates, hide
        them otherwise (and while the panel has no data)."""
        both = self._both_numerical()
        self._scatter_rows_hidden = not both
        for position in SCATTER_ROWS:
            row = self.whole_panel.children[0].children[self.param_loc].children[position]
            if both:
                row.show()
            else:
                row.hide()
        if both:
            # the sampling proportion follows its method again
            BasePanel._apply_controls(self, TAB)

    def _apply_controls(self, tab_key):
        # A row's "control" shows or hides the rows it governs on every change of a
        # setting; it must not bring back rows hidden for the coordinates' types.
        super()._apply_controls(tab_key)
        if tab_key == TAB and self._scatter_rows_hidden:
            widgets = list(self._setting_widgets.get(TAB, {}).values())
            for position in SCATTER_ROWS:
                if position < len(widgets):
                    widgets[position].hide()
