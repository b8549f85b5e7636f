"""The multivariate exploration panel: several columns of a data set together.

Three tabs over the chosen data part of the chosen data set:

- "Correlation": the data set's correlation chart (``eda_correlation``);
- "PCA": the loadings chart of ``EDAPCA.run`` beside the 3-D scatter of the rows projected
  on three chosen components (``visualize_pca_scatter``);
- "UMAP": the 3-D scatter of the rows embedded by ``EDAUMAP`` on three chosen components.

The PCA and UMAP tabs keep their fitted exploration object and its result and fit again
only when an input of the fit changed (the data set, the data part, the number of
components, and for UMAP the number of neighbours); changing what is shown (components,
colour, sampling) redraws from the kept fit.  Each tab keeps its latest result for the
register button.  The UMAP tab computes nothing the first time it is shown after the panel
was built or the data set changed.
"""

from __future__ import annotations

import copy

import ipyvuetify as v
import ipywidgets as widgets

import qxcharts
from quorix.dashboard.panels._exploration import (
    SAMPLED,
    column_names,
    drawing,
    progress_shown,
    sampled_rows,
    sampling,
    use_picked_dataset,
)
from quorix.dashboard.panels.base import BasePanel
from quorix.dashboard.panels.component import custom_widgets_container, register_btn_popup
from quorix.data.exploration.pca_explore import EDAPCA
from quorix.utils.calls import compiled

__all__ = ["EDAMultivariatePanel"]

# How many rows of the projected table a registered PCA or UMAP result keeps.
TABLE_ROWS = 15


def _component_rows(prefix, names):
    """The seven rows shared by the PCA and UMAP tabs; components are named ``prefix`` + 1..5."""
    return {
        "feature_x": {"default": prefix + "1", "type": str, "info": [prefix + str(i) for i in range(1, 6)],
                      "label": "Coordinate-X"},
        "feature_y": {"default": prefix + "2", "type": str, "info": [prefix + str(i) for i in range(1, 6)],
                      "label": "Coordinate-Y"},
        "feature_z": {"default": prefix + "3", "type": str, "info": [prefix + str(i) for i in range(1, 6)],
                      "label": "Coordinate-Z"},
        "feature_color": {"default": "None", "type": str, "info": ["None"] + list(names), "label": "Color"},
        "sample_method": {"default": "Random", "type": str, "info": ["Random", "None"], "label": "Sampling Method",
                          "control": {"sample_size": ["Random"]}},
        "sample_size": {"default": "0.01", "type": float, "info": {"step": 0.01, "min": 0, "max": 1},
                        "label": "Sampling Proportion"},
        "n_components": {"default": "5", "type": int, "info": {"step": 1, "min": 1, "max": 20},
                         "label": "Num of Components"},
    }


def _default_param_dict(names):
    umap = _component_rows("C", names)
    umap["n_neighbors"] = {"default": "10", "type": int, "info": {"step": 1, "min": 1, "max": 50},
                           "label": "Num of Neighbors", "hide": True}
    return {"corr": {}, "pca": _component_rows("PC", names), "umap": umap}


def _component_index(text, prefix):
    """The column position of a component named ``prefix`` + its number ("PC3" -> 2)."""
    return int(text.split(prefix)[-1]) - 1


def _latest(result, options):
    """A tab's latest result: a deep copy of the kept result with the drawn options and the
    first rows of its table.

    The options and the table are replaced, so they are left out of the copy (the kept
    table holds every projected row); the kept result itself is not changed.
    """
    bare = copy.copy(result)
    bare.options = None
    bare.table = result.table.iloc[:TABLE_ROWS]
    latest = copy.deepcopy(bare)
    latest.options = options
    return latest


class EDAMultivariatePanel(BasePanel):
    """Panel for multivariate EDA

    Parameters
    ----------
    experiment : Experiment
        The dashboard project whose data sets the panel offers.
    data_select_disable : bool, default False
        Disable the data-set picker.
    param_dict : dict or None, default None
        A complete parameter specification of the tabs "corr", "pca" and "umap"; None
        builds the panel's own, whose colour choices are the columns of its data set.

    Examples
    --------
    >>> exp = Experiment("project")
    >>> exp.eda_multivariate()     # the same as EDAMultivariatePanel(exp).show_panel()
    """

    @compiled
    def __init__(self, experiment, data_select_disable: bool = False, param_dict: dict = None):
        super().__init__(experiment=experiment, data_select_disable=data_select_disable, param_dict=param_dict)
        self.get_dataset_select()
        self.data_select = self.get_data_select()
        if param_dict is None:
            self.param_dict = _default_param_dict(column_names(self.ds))
            self.sort_out_param()
        for tab, operation in (("pca", "eda_pca"), ("umap", "eda_umap")):
            # the proportion draws the points of the tab's 3-D scatter
            self.feed(tab, "sample_size", "eda_3d", "sample_size", convert=lambda p: sampled_rows(p, self.ds.shape[0]),
                      allowed=SAMPLED)
            self.feed(tab, "n_components", operation, "n_components")
        self.feed("umap", "n_neighbors", "eda_umap", "n_neighbors")
        self.switch_dict = {
            "corr": {"display_name": "Correlation", "panel_func": self._corr_panel, "update_func": self._update_corr,
                     "icon": "mdi-grid", "output_area": [], "latest_result": None},
            "pca": {"display_name": "PCA", "panel_func": self._pca_panel, "update_func": self._update_pca,
                    "icon": "mdi-alpha-p-box-outline", "output_area": [], "latest_result": None},
            "umap": {"display_name": "UMAP", "panel_func": self._umap_panel, "update_func": self._update_umap,
                     "icon": "mdi-alpha-u-box-outline", "output_area": [], "latest_result": None},
        }
        self.right_out = widgets.Output()
        self.left_out = widgets.Output()
        self.umap_out = widgets.Output()
        self.corr_out = widgets.Output()
        self.umap_sign = 0
        self.umap_params = {"n_components": None, "n_neighbors": None}
        self.pca_params = {"n_components": None}
        self.pca_obj = None
        self.pca_result = None
        self.umap_obj = None
        self.umap_result = None

    # ----------------------------------------------------------------------------------
    # Panel functions of the tabs
    # ----------------------------------------------------------------------------------

    def _loading_errors_shown(self, key):
        """Show the base's loading warnings as the content of tab ``key`` when the panel has
        no data set to explore; True then."""
        errors = self.get_loading_error()
        if errors:
            self.switch_dict[key]["output_area"] = errors
        return bool(errors)

    def _corr_panel(self):
        entry = self.switch_dict["corr"]
        if entry["output_area"] or self._loading_errors_shown("corr"):
            return
        content = v.Row(children=[self.display_card(self.corr_out, lg=12, padding_x=True)])
        self._update_corr()
        entry["output_area"] = [content]

    def _pca_panel(self):
        entry = self.switch_dict["pca"]
        if entry["output_area"] or self._loading_errors_shown("pca"):
            return
        content = v.Row(children=[self.display_card(self.left_out), self.display_card(self.right_out)])
        self._update_pca()
        entry["output_area"] = [content]

    def _umap_panel(self):
        entry = self.switch_dict["umap"]
        if not entry["output_area"] and self._loading_errors_shown("umap"):
            return
        # The first showing after the panel was built or the data set changed computes nothing.
        if self.umap_sign == 1:
            self._update_umap()
        else:
            self.umap_sign += 1
        if not entry["output_area"]:
            entry["output_area"] = [v.Row(children=[self.display_card(self.umap_out, lg=12, padding_x=True)])]

    # ----------------------------------------------------------------------------------
    # Updates of the tabs
    # ----------------------------------------------------------------------------------

    def _update_corr(self):
        if self.get_loading_error():
            return  # nothing to explore: the tab shows why
        result = self.ds.eda_correlation(dataset=self.data_select.v_model)
        self.switch_dict["corr"]["latest_result"] = result
        options = result.options
        options["visualMap"]["itemHeight"] = qxcharts.plot.utils.get_itemheight(
            top=options["grid"]["top"], bottom="20%", height=self.flex_height())
        options["figsize"] = {"width": self.flex_width(), "height": self.flex_height()}
        with drawing(self.corr_out):
            qxcharts.qxcharts_plot(options)

    def _fit_needed(self, result, params, chosen):
        """Whether the kept fit (``result`` with its ``params``) is not the one of the
        chosen inputs: none kept yet, another data part or data set, another parameter."""
        if result is None:
            return True
        if any(params[key] != value for key, value in chosen.items()):
            return True
        return result.inputs["dataset"] != self.data_select.v_model or result.data != self.ds.name

    def _scatter(self, view, table, rows, prefix, output, figsize):
        """Draw the 3-D scatter of three components of ``table`` into ``output``; returns its
        options (an error leaves ``output`` empty and reaches the panel's guard)."""
        with drawing(output):
            method, size = sampling(rows["sample_method"]["output"], rows["sample_size"]["output"], self.ds.shape[0])
            indexes = [_component_index(rows[key]["output"], prefix) for key in ("feature_x", "feature_y", "feature_z")]
            scatter = view(table.values, *indexes, feature_color=rows["feature_color"]["output"],
                           sample_method=method, sample_size=size).options
            scatter["figsize"] = figsize
            qxcharts.qxcharts_plot(scatter)
        return scatter

    def _update_pca(self):
        if self.get_loading_error():
            return
        rows = self.param_dict["pca"]
        n_components = rows["n_components"]["output"]
        dataset = self.data_select.v_model
        if self._fit_needed(self.pca_result, self.pca_params, {"n_components": n_components}):
            self.pca_obj = EDAPCA(self.ds)
            self.pca_result = self.pca_obj.run(n_components=n_components, dataset=dataset)
            self.pca_params = {"n_components": n_components}
        loading = self.pca_result.options
        loading["visualMap"]["show"] = False
        loading["figsize"] = {"width": self.flex_width(cols=2), "height": self.flex_height(cols=2)}
        with drawing(self.left_out):
            qxcharts.qxcharts_plot(loading)
        scatter = self._scatter(self.pca_obj.visualize_pca_scatter, self.pca_result.table, rows, "PC", self.right_out,
                                {"width": self.flex_width(cols=2), "height": self.flex_height(cols=2)})
        self.switch_dict["pca"]["latest_result"] = _latest(self.pca_result, {"loading": loading, "scatter": scatter})

    def _update_umap(self):
        from quorix.data.exploration.umap_explore import EDAUMAP

        if self.get_loading_error():
            return
        rows = self.param_dict["umap"]
        n_components, n_neighbors = rows["n_components"]["output"], rows["n_neighbors"]["output"]
        dataset = self.data_select.v_model
        chosen = {"n_components": n_components, "n_neighbors": n_neighbors}
        if self._fit_needed(self.umap_result, self.umap_params, chosen):
            self.umap_obj = EDAUMAP(self.ds)
            # the embedding takes seconds (the first one on a machine also compiles umap's code)
            with progress_shown(self, self.umap_out):
                self.umap_result = self.umap_obj.run(n_components=n_components, dataset=dataset,
                                                     n_neighbors=n_neighbors)
            self.umap_params["n_components"] = n_components
            self.umap_params["n_neighbors"] = n_neighbors
        scatter = self._scatter(self.umap_obj.visualize_umap_scatter, self.umap_result.table, rows, "C", self.umap_out,
                                {"width": self.flex_width(), "height": self.flex_height()})
        self.switch_dict["umap"]["latest_result"] = _latest(self.umap_result, scatter)

    # ----------------------------------------------------------------------------------
    # Layout and handlers
    # ----------------------------------------------------------------------------------

    def _register_button(self):
        return register_btn_popup(experiment=self.experiment.name, register_func=self.register_test_general)

    def show_panel(self):
        """Get whole EDA multivariate visualization panel"""
        custom_widgets = custom_widgets_container([self._register_button()])
        navigator_list = self.navigator(title="EDA Multivariate", select_list=[self.dataset_select, self.data_select],
                                        tab_area=True, custom_widgets=[custom_widgets])
        self.panel_template(navigator_list)
        self.initialize_panel()

        def switch_btn(widget, event, data):
            self.switch_tab_general(data)

        def connect_dataset(widget, event, data):
            self.umap_sign = 0
            use_picked_dataset(self, data)
            self.whole_panel.children[0].children[-1].children[0].children = [self._register_button()]
            # the colour rows offer the columns of the data set now held
            names = column_names(self.ds)
            for tab in ("pca", "umap"):
                row = self.param_dict.get(tab, {}).get("feature_color")
                if row is not None:
                    row["default"], row["info"] = "None", ["None"] + names
            self.sort_out_param()
            for tab in ("pca", "umap"):
                if tab in self.param_dict:
                    self.refresh_setting_widgets(tab)
            self.initialize_panel()

        def connect_data(widget, event, data):
            self._update_corr()
            self._update_pca()
            self._update_umap()

        self.selected_item.on_event("change", switch_btn)
        self.dataset_select.on_event("change", connect_dataset)
        self.data_select.on_event("change", connect_data)
        return self.whole_panel
