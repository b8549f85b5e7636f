"""Rows of the two-variable exploration panel (``quorix.dashboard.panels.bi2d_panel``):
opening it (first column against the last), and Apply for a coloured scatter chart with its
trend line, a box chart and grouped bars, and a feature-type switch."""

from _panels import PanelCase, apply_settings, built_panel, columns_of_type, shown


def cases(bench):
    BI2DPanel = built_panel("BI2DPanel")
    from quorix.data.exploration.bi2d import BI2D

    numerical = columns_of_type(bench.dataset, "numerical")
    categorical = columns_of_type(bench.dataset, "categorical")
    run = [(BI2D, "run")]
    exp = bench.experiment

    def built():
        return BI2DPanel(experiment=exp)

    def apply(**settings):
        return apply_settings("bi2d", **settings)

    def switch_type(panel):
        switch = panel.whole_panel.children[0].children[-1].children[0].children[1]
        radio = switch.radios[numerical[1]]
        radio.fire_event("change", "categorical")

    yield PanelCase("EDA 2D: open", lambda panel: panel.show_panel(), prepare=built, extra_targets=run)
    yield PanelCase("EDA 2D: Apply coloured scatter",
                    apply(feature_x=numerical[0], feature_y=numerical[1], feature_color=numerical[2]),
                    prepare=shown(built), extra_targets=run)
    if categorical:
        yield PanelCase("EDA 2D: Apply box chart", apply(feature_x=categorical[0], feature_y=numerical[0]),
                        prepare=shown(built), extra_targets=run)
    if len(categorical) > 1:
        yield PanelCase("EDA 2D: Apply grouped bars", apply(feature_x=categorical[0], feature_y=categorical[1]),
                        prepare=shown(built), extra_targets=run)
    def own_data_set():
        # the switch changes the data set's types: a panel of its own data set, so that the
        # project's data set (shared by the other rows) keeps them
        panel = built()
        panel.load_experiment_data(name=bench.dataset_name)
        panel.eda_api = BI2D(panel.ds)
        panel.show_panel()
        return panel

    yield PanelCase("EDA 2D: feature-type switch", switch_type, prepare=own_data_set, extra_targets=run)
