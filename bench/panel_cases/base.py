"""Rows of the panel base (``quorix.dashboard.panels.base``): a dummy two-tab panel whose
tabs show the data set's summary table and the model's accuracy table, opened and switched
as a click does.  Skipped while the base is not built."""

from _panels import PanelCase, built_panel


def cases(bench):
    BasePanel = built_panel("BasePanel")
    from quorix.dashboard.custom_widgets import QuorixSimpleTable
    from quorix.testsuite.validation_suite import LocalTestSuite

    model = bench.zoo.get_model(bench.model_names[0])

    def table_widget(frame):
        frame = frame.round(4)
        return QuorixSimpleTable(headers=[""] + [str(c) for c in frame.columns],
                                 desserts=[[str(i)] + [v if isinstance(v, (int, float, str)) else str(v)
                                                       for v in row]
                                           for i, row in zip(frame.index, frame.itertuples(index=False))])

    class TwoTabPanel(BasePanel):
        def __init__(self, experiment, data_select_disable=False, param_dict=None):
            super().__init__(experiment=experiment, data_select_disable=data_select_disable, param_dict=param_dict)
            self.get_dataset_select(splitted=True)
            if self.param_dict is None:
                self.param_dict = {"summary": {}, "accuracy": {}}
                self.sort_out_param()
            self.switch_dict = {
                "summary": {"panel_func": self._summary, "update_func": None, "icon": "mdi-table",
                            "display_name": "Summary", "output_area": [], "latest_result": None},
                "accuracy": {"panel_func": self._accuracy, "update_func": None, "icon": "mdi-chart-bar",
                             "display_name": "Accuracy", "output_area": [], "latest_result": None},
            }

        def _summary(self):
            entry = self.switch_dict["summary"]
            if entry["output_area"]:
                return
            result = self.ds.summary()
            entry["latest_result"] = result
            entry["output_area"] = [table_widget(result.table["numerical"])]

        def _accuracy(self):
            entry = self.switch_dict["accuracy"]
            if entry["output_area"]:
                return
            suite = LocalTestSuite(dataset=self.ds, model=model, name=self.experiment.name)
            result = suite.diagnose_accuracy_table()
            entry["latest_result"] = result
            entry["output_area"] = [table_widget(result.table)]

        def show_panel(self):
            nav = self.navigator(title="Bench panel", tab_area=True)
            self.panel_template(nav)
            self.initialize_panel()
            return self.whole_panel

    def built():
        return TwoTabPanel(experiment=bench.experiment, data_select_disable=True)

    def shown():
        panel = built()
        panel.show_panel()
        return panel

    yield PanelCase("BasePanel dummy: open (tab 1, data summary)", lambda panel: panel.show_panel(), prepare=built)
    # the tab selector's "change" handler calls switch_tab_general with the tab's position
    yield PanelCase("BasePanel dummy: switch to tab 2 (accuracy)", lambda panel: panel.switch_tab_general(1),
                    prepare=shown)
    yield PanelCase("BasePanel dummy: rebuild (initialize_panel)", lambda panel: panel.initialize_panel(),
                    prepare=shown)
