"""Rows of the model tuning panel (``quorix.dashboard.panels.tuning_view``): a grid tune of a
small space (max_depth 2 and 3, 20 trees) pressed with the Tune button, and a register icon
clicked on its leaderboard.  Skipped while the panel is not built."""

from _panels import PanelCase, built_panel, fire


def cases(bench):
    ModelTunePanel = built_panel("ModelTunePanel")

    def set_value(widget, value):
        widget.v_model = value

    def ready():
        """The panel shown, with one tuned row (max_depth 2..3, two values) and 20 trees fixed."""
        panel = ModelTunePanel(experiment=bench.experiment, data_select_disable=True)
        panel.show_panel()
        tab = panel._tune_tab
        fire(panel.switch_dict["tune"]["output_area"][0].children[2].children[0], "click", {})
        row = tab.area.children[-1]
        select = row.children[0].children[0]
        select.v_model = "max_depth"
        select.fire_event("change", "max_depth")
        for position, value in ((2, "2"), (3, "3"), (4, "2")):
            set_value(row.children[position].children[0], value)
        fire(panel.switch_dict["tune"]["output_area"][0].children[6].children[0], "click", {})
        fixed = tab.area2.children[-1]
        set_value(fixed.children[1].children[0], "20")  # the first fixed row is n_estimators
        return panel

    def tune(panel):
        fire(panel.switch_dict["tune"]["output_area"][1].children[0].children[0], "click", {})
        if not panel.result_table.items:
            raise RuntimeError("the tuning run filled no leaderboard")

    def tuned():
        panel = ready()
        tune(panel)
        return panel

    def register(panel):
        panel._tune_tab.new_model_name.v_model = "bench-tuned"
        panel.result_table.vue_click_btn(panel.result_table.items[0])
        if panel.snackbar.v_model is not True:
            raise RuntimeError("the registration did not finish")

    yield PanelCase("ModelTunePanel: Tune (grid, 2 candidates)", tune, prepare=ready)
    yield PanelCase("ModelTunePanel: register a leaderboard row", register, prepare=tuned)
