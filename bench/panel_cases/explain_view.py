"""Rows of the explainability panel (``quorix.dashboard.panels.explain_view``): opening it
(the Global tab computes at once), the Global tab's Apply for both methods, a bar click that
draws the clicked feature's effect chart, Register, and the Local tab for both methods."""

from _panels import PanelCase, built_panel

INHERENT, POST_HOC = "Inherent Interpretability", "Post-hoc Explainability"


def cases(bench):
    ExplainabilityPanel = built_panel("ExplainabilityPanel")
    from qxcharts.render import events

    exp = bench.experiment

    def built():
        return ExplainabilityPanel(experiment=exp, data_select_disable=True)

    def shown(global_method=INHERENT, local_method=INHERENT):
        panel = built()
        for tab, method in (("global", global_method), ("local", local_method)):
            row = panel.param_dict[tab]["method"]
            row["default"] = row["output"] = method  # the setting widgets show the default
        panel.show_panel()
        assert panel.switch_dict["global"]["latest_method"] == global_method
        return panel

    def click_bar(panel):
        result = panel.switch_dict["global"]["latest_result"].options["result1"]
        feature = result["series"][0]["x_value"][-2]
        text = events.handle_click(panel.event_id, {"selected": feature}, result["event"]["link_id"])
        assert not text.startswith("Error"), text[:500]

    def clicked(method):
        def prepare():
            panel = shown(global_method=method)
            click_bar(panel)
            return panel
        return prepare

    def register(panel):
        # the navigation's custom container holds the register button and its dialog
        button = panel.whole_panel.children[0].children[-1].children[0].children[0]
        button.name_field.v_model = "bench-explain-global"
        button.confirm_button.fire_event("click", {})

    yield PanelCase("Explainability: open (Global, inherent)", lambda panel: panel.show_panel(), prepare=built)
    yield PanelCase("Explainability Global: Apply (inherent)", lambda panel: panel._update_global(),
                    prepare=shown)
    yield PanelCase("Explainability Global: Apply (post-hoc)", lambda panel: panel._update_global(),
                    prepare=lambda: shown(global_method=POST_HOC))
    yield PanelCase("Explainability Global: bar click (inherent)", click_bar, prepare=shown)
    yield PanelCase("Explainability Global: bar click (post-hoc)", click_bar,
                    prepare=lambda: shown(global_method=POST_HOC))
    yield PanelCase("Explainability Global: Register clicked (post-hoc)", register, prepare=clicked(POST_HOC))
    yield PanelCase("Explainability Local: open tab (inherent)", lambda panel: panel.switch_tab_general(1),
                    prepare=shown)
    yield PanelCase("Explainability Local: open tab (post-hoc)", lambda panel: panel.switch_tab_general(1),
                    prepare=lambda: shown(local_method=POST_HOC))
