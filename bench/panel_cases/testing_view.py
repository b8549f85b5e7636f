"""Rows of the model test panel (``quorix.dashboard.panels.testing_view``): each of its four
tabs driven as a click drives it.  The performance row is the settings' Apply button on the
shown performance tab; the other rows are the first click on their tab (layout, test,
distance chart, linked density chart and the test's chart).  Skipped while the panel is
not built."""

from _panels import PanelCase, built_panel, fire


def cases(bench):
    ModelTestPanel = built_panel("ModelTestPanel")

    def shown():
        panel = ModelTestPanel(experiment=bench.experiment, data_select_disable=True)
        panel.show_panel()
        return panel

    def open_tab(position):
        def click(panel):
            panel.selected_item.v_model = position
            panel.selected_item.fire_change()
        return click

    yield PanelCase("ModelTestPanel: Performance (apply)", lambda panel: fire(panel._apply_btn, "click"),
                    prepare=shown)
    for position, name in ((1, "Reliability"), (2, "Robustness"), (3, "Resilience")):
        yield PanelCase("ModelTestPanel: %s (open tab)" % name, open_tab(position), prepare=shown)
