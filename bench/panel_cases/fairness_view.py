"""Rows of the fairness panel (``quorix.dashboard.panels.fairness_view``): opening it,
choosing the model, adding a group line, each analysis tab's first opening with groups on
"SEX" and "AGE", and a click on a row of the slicing table."""

from _panels import PanelCase, built_panel

TABS = ["metrics", "diagnose", "two_sample_test", "thresholding", "binning"]


def cases(bench):
    FairnessPanel = built_panel("FairnessPanel")
    model = bench.model_names[0]

    def editor(panel):
        card = panel.switch_dict["settings"]["output_area"][0]
        row_widget, _ = card.children[0].children
        return row_widget.children[1].children[0].children[0], row_widget.children[3]

    def built():
        return FairnessPanel(experiment=bench.experiment)

    def shown():
        panel = built()
        panel.show_panel()
        return panel

    def with_model():
        panel = shown()
        panel.model_select.vue_change_func([model])
        return panel

    def with_groups():
        panel = with_model()
        feature, add = editor(panel)
        for name in ("SEX", "AGE"):
            feature.set_state({"v_model": name})
            add.fire_event("click", {})
        return panel

    def open_tab(key):
        def click(panel):
            panel.selected_item.set_state({"v_model": list(panel.switch_dict).index(key)})
            entry = panel.switch_dict[key]
            if "group_config" not in entry:  # a failed run shows an alert: not a valid row
                raise RuntimeError("the %s tab did not complete" % key)

        return click

    def diagnosed():
        panel = with_groups()
        open_tab("diagnose")(panel)
        return panel

    def add_line(panel):
        editor(panel)[1].fire_event("click", {})

    yield PanelCase("FairnessPanel: open", lambda panel: panel.show_panel(), prepare=built)
    yield PanelCase("FairnessPanel: choose the model", lambda panel: panel.model_select.vue_change_func([model]),
                    prepare=shown)
    yield PanelCase("FairnessPanel: add a group line", add_line, prepare=with_model)
    for key in TABS:
        yield PanelCase("FairnessPanel: open %s (2 groups)" % key, open_tab(key), prepare=with_groups,
                        repeat=1 if key == "diagnose" else None)
    yield PanelCase("FairnessPanel: click a slicing row", lambda panel: panel.data_grid.vue_click_row(3),
                    prepare=diagnosed, repeat=1)
