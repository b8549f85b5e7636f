"""Rows of the model comparison panel (``quorix.dashboard.panels.comparison_view``): picking
two models (they are loaded, the suite is rebuilt and the Performance tab compares them) and
opening each of the other three tabs, which runs its comparison of the two models.

The two models (XGBoost, 20 trees of depth 3 and 2) are registered for a copy of the bench
data set under a project of their own, so that the other case files keep seeing the bench's
one model.
"""

from _panels import PanelCase, built_panel, fire

MODELS = ("bench-cmp-a", "bench-cmp-b")


def cases(bench):
    ModelComparePanel = built_panel("ModelComparePanel")
    from quorix.dashboard.experiment import Experiment
    from quorix.models import QxXGBClassifier
    from quorix.models.model_catalog import LocalModelZoo

    name = bench.dataset_name + "-compare"
    dataset = bench.register_frame(bench.frame, name)
    experiment = Experiment("bench-panels-compare")
    experiment.data_load(name, override=True)
    zoo = LocalModelZoo(dataset, experiment_name=name + ":" + experiment.name)
    for depth, model in zip((3, 2), MODELS):
        zoo.add_model(QxXGBClassifier(n_estimators=20, max_depth=depth, name=model), name=model, replace=True)
        zoo.train(model)
        experiment.register_model(model, modelzoo=zoo)

    def shown():
        panel = ModelComparePanel(experiment=experiment, data_select_disable=True)
        panel.show_panel()
        return panel

    def pick(panel):
        panel.model_select.v_models = list(MODELS)
        fire(panel.model_select, "change_func", list(MODELS))

    def picked():
        panel = shown()
        pick(panel)
        return panel

    project_ops = [(Experiment, "get_mlflow_experiment")]
    yield PanelCase("ModelComparePanel: pick 2 models (Performance)", pick, prepare=shown,
                    extra_targets=project_ops)
    for position, tab in enumerate(("Reliability", "Robustness", "Resilience"), start=1):
        yield PanelCase("ModelComparePanel: %s tab (2 models)" % tab,
                        lambda panel, position=position: panel.selected_item.fire_event("change", position),
                        prepare=picked, extra_targets=project_ops)
