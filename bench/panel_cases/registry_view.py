"""Rows of the registry hub (``quorix.dashboard.panels.registry_view``): each tab's list page
as its tab selector or its "All" crumb shows it, and the detail views a row's cells open
(a data set's parts, a part's preview, a project's data details and its model list)."""

from _panels import PanelCase, built_panel


def cases(bench):
    RegistryPanel = built_panel("RegistryPanel")
    from mlflow.tracking import MlflowClient

    from quorix.data.local_dataset import LocalDataSet
    from quorix.models import QxXGBClassifier
    from quorix.models.model_catalog import LocalModelZoo

    exp = bench.experiment
    # The project's processed data set, with a model registered on it, for its model list.
    processed = bench.dataset_name + "_md_" + exp.name
    ds = LocalDataSet().load_registered_data(bench.dataset_name)
    ds.register(name=processed, override=True)
    exp.link_dataset(processed, md=True)
    zoo = LocalModelZoo(ds, experiment_name=processed + ":" + exp.name)
    zoo.add_model(QxXGBClassifier(n_estimators=20, max_depth=3, name="bench-xgb-md"), name="bench-xgb-md",
                  replace=True)
    zoo.train("bench-xgb-md")
    exp.register_model("bench-xgb-md", modelzoo=zoo)

    def shown():
        panel = RegistryPanel()
        panel.show_panel()
        return panel

    def on_tab(position):
        def prepare():
            panel = shown()
            panel.switch_tab_general(position)
            return panel
        return prepare

    def row_of(panel):
        return next(row for row in panel.exps if row["name"] == exp.name)

    dataset_row = {"Name": bench.dataset_name}
    # The experiment pages read the tracking store through the panel's own client: library time too.
    store = ((MlflowClient, "search_experiments"), (MlflowClient, "get_experiment"),
             (MlflowClient, "delete_experiment"))

    def details_open():
        panel = on_tab(0)()
        panel.ds_registry_widget.vue_view_detail_item(dataset_row)
        return panel

    # The tab selector's "change" calls switch_tab_general with the tab's position.
    yield PanelCase("RegistryPanel DataSet tab: open (form + list)", lambda panel: panel.switch_tab_general(0),
                    prepare=shown)
    yield PanelCase("RegistryPanel DataSet tab: 'All' crumb (list)",
                    lambda panel: panel.ds_registry_widget.vue_go_back("All"), prepare=on_tab(0))
    yield PanelCase("RegistryPanel DataSet: details (parts)",
                    lambda panel: panel.ds_registry_widget.vue_view_detail_item(dataset_row), prepare=on_tab(0))
    yield PanelCase("RegistryPanel DataSet: preview of 'main'",
                    lambda panel: panel.ds_registry_widget.vue_view_processing_item({"Name": "main"}),
                    prepare=details_open)
    yield PanelCase("RegistryPanel Experiment tab: open (list)", lambda panel: panel.switch_tab_general(1),
                    prepare=on_tab(0), extra_targets=store)
    yield PanelCase("RegistryPanel Experiment: data details",
                    lambda panel: panel.exp_registry_widget.vue_view_detail_item(row_of(panel)), prepare=on_tab(1),
                    extra_targets=store)
    yield PanelCase("RegistryPanel Experiment: model list",
                    lambda panel: panel.exp_registry_widget.vue_view_model_item(row_of(panel)), prepare=on_tab(1),
                    extra_targets=store)
