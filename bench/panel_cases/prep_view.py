"""Rows of the data processing panel (``quorix.dashboard.panels.prep_view``): opening it (the
feature table of the bench data set), choosing the data set in its picker, and one full
processing run through "Run" of its dialog: median imputation and standardisation of every
numerical feature, quantile binning of two of them, one-hot encoding of the categorical
ones, a 50 % subsample, a train-test split and the registration of the processed set."""

from _panels import PanelCase, built_panel, fire


def cases(bench):
    DataProcessingPanel = built_panel("DataProcessingPanel")
    from quorix.dashboard.experiment import Experiment

    # A project of its own, so that the processed set it links does not reach the other rows.
    project = bench.new_experiment("bench-panels-prep")
    project_ops = [(Experiment, name) for name in ("get_mlflow_experiment", "unlink_dataset", "link_dataset")]

    def built():
        return DataProcessingPanel(experiment=project, data_select_disable=False)

    def shown():
        panel = built()
        panel.show_panel()
        return panel

    def pick(panel):
        panel.dataset_select.v_model = bench.dataset_name
        fire(panel.dataset_select, "change", bench.dataset_name)

    def ready_to_run():
        panel = shown()
        dp = panel.dp
        target = dp.target_feature
        chosen = [row for row in dp.used_rows if row["name"] != target]
        fire(dp, "select_features", chosen)
        numerical = [row["name"] for row in chosen if row["type"] == "numerical"]
        categorical = [row["name"] for row in chosen if row["type"] == "categorical"]
        panel._set_preprocess_("imputation", {name: "Median" for name in numerical})
        panel._set_preprocess_("binning", {name: "Quantile: 10" for name in numerical[:2]})
        panel._set_preprocess_("encoding", {name: "Onehot" for name in categorical})
        panel._set_preprocess_("scaling", {name: "Standardize" for name in numerical[2:]})
        split_widget = dp.other_setting_widget
        split_widget.sample, split_widget.sample_ratio = True, "0.5"
        return panel

    def process(panel):
        fire(panel.dp.other_setting_widget, "split_func")
        if panel.dp.status != "success":
            raise RuntimeError("the processing run failed: %s" % panel.dp.msg)

    yield PanelCase("DataProcessingPanel: open (feature table)", lambda panel: panel.show_panel(), prepare=built,
                    extra_targets=project_ops)
    yield PanelCase("DataProcessingPanel: pick the data set", pick, prepare=shown, extra_targets=project_ops)
    yield PanelCase("DataProcessingPanel: process and register", process, prepare=ready_to_run,
                    extra_targets=project_ops)
