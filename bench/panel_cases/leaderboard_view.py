"""Rows of the registered-model leaderboard panel (``quorix.dashboard.panels.leaderboard_view``):
opening the leaderboard view (the registered models loaded and scored on both splits) and
one click of a row's delete button."""

import itertools

from _panels import PanelCase, built_panel, fire, project_operations


def cases(bench):
    ModelLeaderboardPanel = built_panel("ModelLeaderboardPanel")
    project_ops = project_operations("get_mlflow_experiment", "register_model", "delete_model")
    counter = itertools.count()

    def built():
        return ModelLeaderboardPanel(experiment=bench.experiment, data_select_disable=True)

    def with_spare_model():
        name = "bench-spare-%d" % next(counter)
        bench.train_models([name])
        panel = built()
        panel.show_panel()
        return panel, next(row for row in panel.leaderboard_out.items if row["Model"] == name)

    yield PanelCase("ModelLeaderboardPanel: open (leaderboard view)", lambda panel: panel.show_panel(),
                    prepare=built,
                    extra_targets=project_ops)
    yield PanelCase("ModelLeaderboardPanel: delete a registered model",
                    lambda state: fire(state[0].leaderboard_out, "click_btn", state[1]), prepare=with_spare_model,
                    extra_targets=project_ops)
