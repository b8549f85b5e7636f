"""Rows of the 3-D scatter panel (``quorix.dashboard.panels.cloud3d_view``): opening it
(the first, second and last columns) and Apply for a chart coloured by a numerical and by a
categorical column."""

from _panels import PanelCase, SkipCases


def cases(bench):
    from quorix.dashboard.panels import Scatter3DPanel, is_placeholder

    if is_placeholder(Scatter3DPanel):
        raise SkipCases("Scatter3DPanel is not built yet")
    from quorix.data.exploration.tri3d import TRI3D

    ds = bench.dataset
    numerical = [n for n, t in zip(ds.all_feature_names, ds.all_feature_types) if t == "numerical"]
    categorical = [n for n, t in zip(ds.all_feature_names, ds.all_feature_types) if t == "categorical"]
    run = [(TRI3D, "run")]
    exp = bench.experiment

    def built():
        return Scatter3DPanel(experiment=exp)

    def shown():
        panel = built()
        panel.show_panel()
        return panel

    def apply(**settings):
        def click(panel):
            for key, value in settings.items():
                panel.param_dict["tri3d"][key]["output"] = value
            panel._apply()
        return click

    coordinates = dict(feature_x=numerical[0], feature_y=numerical[1], feature_z=numerical[2])
    yield PanelCase("EDA 3D: open", lambda panel: panel.show_panel(), prepare=built, extra_targets=run)
    yield PanelCase("EDA 3D: Apply coloured (numerical)", apply(feature_color=numerical[3], **coordinates),
                    prepare=shown, extra_targets=run)
    if categorical:
        yield PanelCase("EDA 3D: Apply coloured (categorical)", apply(feature_color=categorical[0], **coordinates),
                        prepare=shown, extra_targets=run)
