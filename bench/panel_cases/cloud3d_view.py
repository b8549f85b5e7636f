"""Rows of the 3-D scatter panel (``quorix.dashboard.panels.cloud3d_view``): opening it
(the first, second and last columns) and Apply for a chart coloured by a numerical and by a
categorical column."""

from _panels import PanelCase, apply_settings, built_panel, columns_of_type, shown


def cases(bench):
    Scatter3DPanel = built_panel("Scatter3DPanel")
    from quorix.data.exploration.tri3d import TRI3D

    numerical = columns_of_type(bench.dataset, "numerical")
    categorical = columns_of_type(bench.dataset, "categorical")
    run = [(TRI3D, "run")]
    exp = bench.experiment

    def built():
        return Scatter3DPanel(experiment=exp)

    def apply(**settings):
        return apply_settings("tri3d", **settings)

    coordinates = dict(feature_x=numerical[0], feature_y=numerical[1], feature_z=numerical[2])
    yield PanelCase("EDA 3D: open", lambda panel: panel.show_panel(), prepare=built, extra_targets=run)
    yield PanelCase("EDA 3D: Apply coloured (numerical)", apply(feature_color=numerical[3], **coordinates),
                    prepare=shown(built), extra_targets=run)
    if categorical:
        yield PanelCase("EDA 3D: Apply coloured (categorical)", apply(feature_color=categorical[0], **coordinates),
                        prepare=shown(built), extra_targets=run)
