"""The three-dimensional scatter panel: three columns of a data set as a 3-D scatter chart.

One tab, "TRI3D": the chart of ``TRI3D.run`` for the chosen x, y and z columns of the
chosen data part, optionally coloured by a fourth column and drawn from a random sample of
the rows.
"""

from __future__ import annotations

from quorix.dashboard.panels._exploration import ColumnChartPanel
from quorix.data.exploration.tri3d import TRI3D
from quorix.utils.calls import compiled

__all__ = ["Scatter3DPanel"]

TAB = "tri3d"


def _default_rows(names):
    return {
        "feature_x": {"default": names[0], "type": str, "info": names, "label": "Coordinate-X"},
        "feature_y": {"default": names[1], "type": str, "info": names, "label": "Coordinate-Y"},
        "feature_z": {"default": names[-1], "type": str, "info": names, "label": "Coordinate-Z"},
        "feature_color": {"default": "None", "type": str, "info": ["None"] + list(names), "label": "Color"},
        "sample_method": {"default": "Random", "type": str, "info": ["Random", "None"], "label": "Sampling Method",
                          "control": {"sample_size": ["Random"]}},
        "sample_size": {"default": "0.01", "type": float, "info": {"step": 0.01, "min": 0, "max": 1},
                        "label": "Sampling Proportion"},
    }


class Scatter3DPanel(ColumnChartPanel):
    """Panel for 3D EDA

    Parameters
    ----------
    experiment : Experiment
        The dashboard project whose data sets the panel offers.
    data_select_disable : bool, default False
        Disable the data-set picker.
    param_dict : dict or None, default None
        A complete parameter specification of the tab "tri3d"; None builds the panel's own
        from the columns of its data set (which needs at least two columns).

    Examples
    --------
    >>> exp = Experiment("project")
    >>> exp.tri_3d()       # the same as Scatter3DPanel(exp).show_panel()
    """

    tab_key = TAB
    display_name = "TRI3D"
    title = "EDA 3D Scatter"
    analysis = TRI3D
    output_name = "tri3d_out"
    grid_key = "grid3D"
    operation = "eda_3d"

    @compiled
    def __init__(self, experiment, data_select_disable: bool = False, param_dict: dict = None):
        super().__init__(experiment=experiment, data_select_disable=data_select_disable, param_dict=param_dict)

    def _default_rows(self, names):
        return _default_rows(names)

    def _column_rows(self, names):
        rows = self.param_dict[TAB]
        rows["feature_x"]["default"], rows["feature_x"]["info"] = names[0], names
        rows["feature_y"]["default"], rows["feature_y"]["info"] = names[1], names
        rows["feature_z"]["default"], rows["feature_z"]["info"] = names[-1], names
        rows["feature_color"]["default"], rows["feature_color"]["info"] = "None", ["None"] + list(names)

    def _run_analysis(self, rows, sample_method, sample_size):
        return self.eda_api.run(feature_x=rows["feature_x"]["output"], feature_y=rows["feature_y"]["output"],
                                feature_z=rows["feature_z"]["output"], dataset=self.data_select.v_model,
                                sample_method=sample_method, sample_size=sample_size,
                                feature_color=rows["feature_color"]["output"])
