"""The explainability panel: how one registered model behaves on a split of a data set.

Two tabs, each offering the model's own interpretation ("Inherent Interpretability") or
post-hoc explainers ("Post-hoc Explainability"):

- "Global": the model's feature importance beside the effect of one feature.  The two
  charts are click-linked: a click on a feature's bar draws that feature's effect into
  the second chart area, and the register button stores the effect of the last clicked
  feature with the importance chart.
- "Local": the two explanations of one chosen sample.

Every chart comes from the view facade ``Explainability``, which calls the test suite's
explain and interpret operations; the panel only lays the charts out and keeps each tab's
latest result for the register button.  It catches no error: a failing computation of a
tab reaches the panel's guard, which shows it in place of that tab's cards (each tab names
its row of cards as its "alert_area"); a chosen model that cannot be loaded is refused by
the guard's alert, the picker going back to the model the charts show.
"""

from __future__ import annotations

import copy
import time

import ipyvuetify as v
import ipywidgets as widgets
from IPython.display import clear_output

import qxcharts
import qxcharts.render.local_server.utils
import qxcharts.render.utils
from quorix.dashboard.panels._guard import into
from quorix.dashboard.panels.base import BasePanel, registered_model_name
from quorix.dashboard.utils.explainability import Explainability
from quorix.testsuite.validation_suite import LocalTestSuite as TestSuite
from quorix.utils.results import ValidationResult

__all__ = ["ExplainabilityPanel"]

INHERENT = "Inherent Interpretability"
POST_HOC = "Post-hoc Explainability"
METHODS = [INHERENT, POST_HOC]

DECISION_TREE = ("QxDecisionTreeRegressor", "QxDecisionTreeClassifier")
MIXTURE_OF_EXPERTS = ("QxMoERegressor", "QxMoEClassifier")

NO_LLM = "No llm for this feature"
# the colour of the top feature's bar in a stored importance chart (the drawn one is marked)
PLAIN_BAR = "#1f77b4"


def _default_param_dict():
    return {
        "global": {
            "method": {"default": INHERENT, "type": str, "info": list(METHODS), "label": "Method",
                       "control": {"model_idx": [INHERENT]}},
        },
        "local": {
            "method": {"default": INHERENT, "type": str, "info": list(METHODS), "label": "Method",
                       "control": {"model_idx": [INHERENT]}},
            "sample_idx": {"default": "0", "type": int, "info": {"step": 1, "min": 0, "max": 10000},
                           "label": "Sample Index"},
        },
    }


def _class_name(model):
    return type(model).__name__


class ExplainabilityPanel(BasePanel):
    """Panel for tesing explainability of model

    Parameters
    ----------
    experiment : Experiment
        The dashboard project whose data sets and registered models the panel offers.
    data_select_disable : bool, default False
        Disable the data-set picker.
    param_dict : dict or None, default None
        A complete parameter specification; None uses the panel's own (the method of each
        tab and the sample index of the Local tab).

    Examples
    --------
    >>> exp = Experiment("project")
    >>> exp.test_explainability()      # the same as ExplainabilityPanel(exp).show_panel()
    """

    def __init__(self, experiment, data_select_disable=False, param_dict=None):
        self.check_param_dict(param_dict)  # before the base sets anything up
        super().__init__(experiment=experiment, data_select_disable=data_select_disable, param_dict=param_dict)
        self.get_dataset_select(splitted=True)
        self.data_select = self.get_data_select(default="test")
        related = self.dataset_list[0] if self.dataset_list else ""
        self.get_model_select(relate_data=related, multiple_select=False)
        if self.model is not None:
            registered_model_name(self.model)
        if param_dict is None:
            self.param_dict = _default_param_dict()
            self.sort_out_param()
        # the sample index is a row of the chosen split (the same rule for every local view),
        # counted from its end too; the field's 0 to 10000 only bounds its stepper
        self.feed("local", "sample_idx", "explain_lime", "sample_index",
                  context=lambda: (self.ds, {"dataset": self.data_select.v_model}), stated=False)
        self.switch_dict = {
            "global": {"display_name": "Global", "panel_func": self._global_panel,
                       "update_func": self._update_global, "icon": "mdi-table-column",
                       "output_area": [], "latest_result": None},
            "local": {"display_name": "Local", "panel_func": self._local_panel,
                      "update_func": self._update_local, "icon": "mdi-table-row",
                      "output_area": [], "latest_result": None},
        }
        self.global_out = widgets.Output()
        self.global_out2 = widgets.Output()
        self.local_out = widgets.Output()
        self.local_out2 = widgets.Output()
        self.global_output_widgets = v.Row(children=[])
        self.local_output_widgets = v.Row(children=[])
        self.switch_dict["global"]["alert_area"] = self.global_output_widgets
        self.switch_dict["local"]["alert_area"] = self.local_output_widgets
        ts = TestSuite(dataset=self.ds, model=self.model)
        self.explainability_obj = Explainability(ts, model_name=_class_name(self.model))
        self.event_id = None
        # what drew the stored global result (method, facade, split, expert): the register
        # button draws the clicked feature's effect with the same
        self._global_source = None

    # ----------------------------------------------------------------------------------
    # Display, connections and registration
    # ----------------------------------------------------------------------------------

    def show_panel(self):
        """Build the panel's widget: pickers, the Global and Local tabs, their settings and
        the register button; returns the panel's top widget."""

        def register_test():
            self._update_registered_global()
            self.register_test_general()

        self.panel_template(self.register_navigator(
            "Model Explainability", [self.dataset_select, self.data_select, self.model_select],
            register_func=register_test))
        self._moe_params_update()
        self.initialize_panel()

        def connect_dataset(widget, event, data):
            name = self.load_picked_dataset(data)
            self.sort_out_param()
            # the picker is refilled for the data set; the model itself is loaded by
            # connect_model only, once the new choice passes the loading check
            self.get_model_select(relate_data=name, multiple_select=False, load_model=False)
            connect_model(None, None, self.model_select.v_model)

        def connect_data(widget, event, data):
            connect_model(None, None, self.model_select.v_model)

        def connect_model(widget, event, data):
            error_list = self.get_loading_error(model_selected=[data])
            if error_list:
                # the old model, suite and facade stay; the tabs show the warnings
                self.initialize_panel()
                return
            try:
                if not (isinstance(data, str) and data in self.related_models):
                    raise ValueError("Cannot find registered model %s." % (data,))
                model = self.load_related_model(data)
            except ValueError:  # refused by the guard's alert: the picker names the shown model again
                self.model_select.v_model = None if self.model is None else self.model.name
                raise
            self.model = model
            self._moe_params_update()
            self.ts = TestSuite(self.ds, model=self.model)
            self.explainability_obj = Explainability(self.ts, model_name=_class_name(self.model))
            self.initialize_panel()

        self.connect_pickers(dataset=connect_dataset, data=connect_data, model=connect_model)
        return self.whole_panel

    def _update_registered_global(self):
        """Put the effect chart of the last clicked feature into the stored global result."""
        if self.event_id is None:
            return
        stored = self.switch_dict["global"]["latest_result"]
        if stored is None or self._global_source is None:
            return
        new_result = copy.deepcopy(stored)
        state = qxcharts.render.local_server.utils.get_resource(self.event_id)
        if "selected" in state:
            selected = state["selected"]
            method, facade, dataset, model_idx = self._global_source
            figsize = (self.flex_width(cols=2), self.flex_height(cols=2))
            if method == POST_HOC:
                effect = facade.explain_gloabl_effect(default_feature=selected, chart_id=None, dataset=dataset,
                                                      figsize=figsize)
            else:
                effect = facade.interpret_global_effect(chart_id=None, dataset=dataset, defalut_feature=selected,
                                                        model_idx=model_idx, figsize=figsize)
            result2 = effect.options
            if new_result.inputs is None:
                new_result.inputs = {}
            new_result.inputs["feature"] = selected
        else:
            result2 = new_result.options["result2"]
        new_result.options = {"result1": new_result.options["result1"], "result2": result2}
        self.switch_dict["global"]["latest_result"] = new_result

    def _loading_errors(self):
        """The base's warnings shown in place of a tab: no data set, or no model to explain."""
        chosen = getattr(self, "model_select", None)
        name = None if chosen is None or self.model is None else chosen.v_model
        return self.get_loading_error(model_selected=[name])

    def _figsize(self):
        return (self.flex_width(cols=2), self.flex_height(cols=2))

    def _record(self, key, inputs, result1, result2):
        ts = self.explainability_obj.ts
        return ValidationResult(key=key, data=ts.get_dataset().name, model=ts.get_model().name, inputs=inputs,
                                options={"result1": result1, "result2": result2})

    # ----------------------------------------------------------------------------------
    # Global tab
    # ----------------------------------------------------------------------------------

    def _global_panel(self):
        entry = self.switch_dict["global"]
        if entry["output_area"]:
            return
        entry["output_area"] = [self.global_output_widgets]
        self._update_global()

    def _draw_effect(self, chart_id, options2):
        """The placeholder area of the linked effect chart, with the effect chart drawn into it."""
        width = self.flex_width(cols=2)
        fig_width = width if isinstance(width, str) else width / 100
        fig = qxcharts.Figure(chart_id=chart_id, figsize=(fig_width, self.flex_height(cols=2) / 100))
        fig.show()
        qxcharts.qxcharts_plot(options2)

    def _update_global(self):
        errors = self._loading_errors()
        if errors:
            self.event_id = None
            self.global_output_widgets.children = errors
            return
        rows = self.param_dict["global"]
        method = rows["method"]["output"]
        dataset = self.data_select.v_model
        facade = self.explainability_obj
        if method == POST_HOC:
            model_idx = 0
            chart_id = "explain_effect" + str(time.time())
            try:
                options = facade.explain_fi_overall(link_id=chart_id, dataset=dataset, figsize=self._figsize()).options
                feature = options["series"][0]["x_value"][-1]
                options2 = facade.explain_gloabl_effect(default_feature=feature, chart_id=chart_id, dataset=dataset,
                                                        figsize=self._figsize()).options
            except BaseException:
                self.event_id = None  # a failed update leaves no click link to register from
                raise
        else:
            model_idx = int(rows["model_idx"]["output"]) if "model_idx" in rows else 0
            chart_id = "interpret_effect" + str(time.time())
            options = facade.interpret_fi_overall(link_id=chart_id, dataset=dataset, model_idx=model_idx,
                                                  figsize=self._figsize()).options
            if _class_name(self.model) in DECISION_TREE:
                options["figsize"] = {"width": self.flex_width(), "height": self.flex_height()}
                with into(self.global_out2):
                    clear_output()
                self.global_output_widgets.children = [self.display_card(self.global_out, lg=12)]
                with into(self.global_out):
                    clear_output()
                    qxcharts.qxcharts_plot(options)
                self.switch_dict["global"]["latest_result"] = self._record(
                    "explain_global", {"dataset": dataset}, options, None)
                self.switch_dict["global"]["latest_method"] = method
                self._global_source = (method, facade, dataset, model_idx)
                self.event_id = None  # the global tree has no click-linked bars
                return
            try:
                feature = options["series"][0]["x_value"][-1]
                options2 = facade.interpret_global_effect(chart_id=chart_id, model_idx=model_idx, dataset=dataset,
                                                          defalut_feature=feature, figsize=self._figsize()).options
            except BaseException:
                self.event_id = None
                raise
        try:
            with into(self.global_out2):
                clear_output()
                if options2 is None:
                    print(NO_LLM)  # shown as plain text, without the quotes of a displayed str
                else:
                    self._draw_effect(chart_id, options2)
            self.global_output_widgets.children = [self.display_card(self.global_out),
                                                   self.display_card(self.global_out2)]
            with into(self.global_out):
                clear_output()
                qxcharts.qxcharts_plot(options)
        except BaseException:
            self.event_id = None
            raise
        if options2 is not None:
            options2["chart_id"] = None
            options2["link_id"] = None
        options["series"][0]["data"][-1]["itemStyle"]["color"] = PLAIN_BAR
        self.switch_dict["global"]["latest_result"] = self._record(
            "explain_global", {"dataset": dataset, "feature": feature}, options, options2)
        self.switch_dict["global"]["latest_method"] = method
        self._global_source = (method, facade, dataset, model_idx)
        self.event_id = options["event"]["event_id"]

    def _moe_params_update(self):
        rows = self.param_dict
        rows["global"]["method"]["default"] = rows["global"]["method"]["output"]
        rows["local"]["method"]["default"] = rows["local"]["method"]["output"]
        rows["local"]["sample_idx"]["default"] = str(rows["local"]["sample_idx"]["output"])
        if _class_name(self.model) in MIXTURE_OF_EXPERTS:
            n_experts = self.model.get_params()["n_clusters"]
            disabled = rows["global"]["method"]["output"] != INHERENT
            for tab in ("global", "local"):
                rows[tab]["model_idx"] = {"default": "0", "type": int,
                                          "info": [str(i) for i in range(n_experts)], "disabled": disabled}
            self.sort_out_param()
            self.refresh_setting_widgets("global")
            self.refresh_setting_widgets("local")
        else:
            for tab in ("global", "local"):
                if "model_idx" in rows[tab]:
                    del rows[tab]["model_idx"]
                    self.refresh_setting_widgets(tab)

    # ----------------------------------------------------------------------------------
    # Local tab
    # ----------------------------------------------------------------------------------

    def _local_panel(self):
        entry = self.switch_dict["local"]
        if entry["output_area"]:
            return
        entry["output_area"] = [self.local_output_widgets]
        self._update_local()

    def _update_local(self):
        errors = self._loading_errors()
        if errors:
            self.local_output_widgets.children = errors
            return
        rows = self.param_dict["local"]
        method = rows["method"]["output"]
        dataset = self.data_select.v_model
        sample_idx = rows["sample_idx"]["output"]
        facade = self.explainability_obj
        if method == POST_HOC:
            options = facade.explain_local_lime(dataset=dataset, sample_idx=sample_idx,
                                                figsize=self._figsize()).options
            options2 = facade.explain_local_shap(dataset=dataset, sample_idx=sample_idx,
                                                 figsize=self._figsize()).options
            cards = [self.display_card(self.local_out), self.display_card(self.local_out2)]
        else:
            model_idx = int(rows["model_idx"]["output"]) if "model_idx" in rows else 0
            options = facade.interpret_fi_pointwise(dataset=dataset, model_idx=model_idx, sample_idx=sample_idx,
                                                    figsize=self._figsize()).options
            effect = facade.interpret_ei_pointwise(dataset=dataset, model_idx=model_idx, sample_idx=sample_idx,
                                                   figsize=self._figsize())
            options2 = None if effect is None else effect.options
            if _class_name(self.model) in DECISION_TREE:
                options["figsize"] = {"width": self.flex_width(), "height": self.flex_height()}
                cards = [self.display_card(self.local_out, lg=12)]
            else:
                cards = [self.display_card(self.local_out), self.display_card(self.local_out2)]
        self.local_output_widgets.children = cards
        with into(self.local_out):
            clear_output()
            qxcharts.qxcharts_plot(options)
        with into(self.local_out2):
            clear_output()
            if options2 is not None:
                qxcharts.render.utils.qxcharts_plot(options2)
        self.switch_dict["local"]["latest_result"] = self._record(
            "explain_local", {"dataset": dataset, "sample_idx": sample_idx}, options, options2)
