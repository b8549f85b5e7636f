"""Rows of the data summary panel (``quorix.dashboard.panels.summary_view``): opening it
(the summary of the test split, shown in the Overall tab), the Numeric tab (its table and
the histogram of the first feature), the Categorical tab (its table and the bars of the
first categorical feature) and a click on the fourth row of the Numeric table."""

from _panels import PanelCase, built_panel


def cases(bench):
    DataSummaryPanel = built_panel("DataSummaryPanel")
    from quorix.data.exploration.uni1d import UNI1D

    exp = bench.experiment
    # the feature charts come from the one-variable exploration tool
    charts = [(UNI1D, "run")]

    def opened():
        panel = DataSummaryPanel(experiment=exp, data_select_disable=False)
        panel.show_panel()._repr_mimebundle_()  # the first display shows the Overall tab
        return panel

    def on_numeric():
        panel = opened()
        panel.switch_tab_general(1)
        return panel

    yield PanelCase("DataSummary: open (Overall tab)", lambda _: opened(), extra_targets=charts)
    yield PanelCase("DataSummary: Numeric tab", lambda panel: panel.switch_tab_general(1), prepare=opened,
                    extra_targets=charts)
    yield PanelCase("DataSummary: Categorical tab", lambda panel: panel.switch_tab_general(2), prepare=opened,
                    extra_targets=charts)
    yield PanelCase("DataSummary: Numeric row click", lambda panel: panel.numerical_table.vue_click_row(3),
                    prepare=on_numeric, extra_targets=charts)
