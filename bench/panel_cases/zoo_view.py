"""Rows of the model-training panel (``quorix.dashboard.panels.zoo_view``): opening the
Training tab, one click of Train (an XGBoost model of 20 trees of depth 3, as the bench's
own model) and one click of a trained model's register button."""

import itertools

from _panels import PanelCase, built_panel, fire, project_operations


def cases(bench):
    ModelZooPanel = built_panel("ModelZooPanel")
    project_ops = project_operations("get_mlflow_experiment", "register_model", "delete_model")
    counter = itertools.count()

    def built():
        return ModelZooPanel(experiment=bench.experiment, data_select_disable=True)

    def ready_to_train():
        panel = built()
        panel.show_panel()
        widgets = dict(zip(panel.model_param_dict[panel.model_obj], panel.initial_params))
        widgets["n_estimators"].v_model = "20"
        widgets["max_depth"].v_model = "3"
        panel.name_wid.v_model = "bench-zoo-%d" % next(counter)
        return panel

    def trained():
        panel = ready_to_train()
        fire(panel.train_btn, "click")
        return panel

    yield PanelCase("ModelZooPanel: open (Training tab)", lambda panel: panel.show_panel(), prepare=built,
                    extra_targets=project_ops)
    yield PanelCase("ModelZooPanel: Train (XGBoost, 20 trees)", lambda panel: fire(panel.train_btn, "click"),
                    prepare=ready_to_train,
                    extra_targets=project_ops)
    yield PanelCase("ModelZooPanel: register the trained model",
                    lambda panel: fire(panel.table_out, "click_btn", panel.table_out.desserts[0]), prepare=trained,
                    extra_targets=project_ops)
