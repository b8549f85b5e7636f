"""Rows of the dashboard's project object (``quorix.dashboard.experiment``): what a panel
asks of it on a click (opening the project, binding and reading data sets and models,
registering and reporting results)."""

from _panels import PanelCase


def cases(bench):
    from quorix.dashboard.experiment import Experiment

    exp = bench.experiment
    name = bench.dataset_name

    def bound():
        other = Experiment("bench-panels-load")
        other.clear()
        return other

    yield PanelCase("Experiment(name) reopen (bound data set)", lambda state: Experiment(exp.name))
    yield PanelCase("Experiment.data_load(registered name)", lambda state: state.data_load(name), prepare=bound)
    yield PanelCase("Experiment.get_dataset(processed=True)", lambda state: exp.get_dataset(processed=True))
    yield PanelCase("Experiment.get_models()", lambda state: exp.get_models())
    yield PanelCase("Experiment.get_dataset_info()", lambda state: exp.get_dataset_info())

    def accuracy_result():
        from quorix.testsuite.validation_suite import LocalTestSuite

        model = bench.zoo.get_model(bench.model_names[0])
        return LocalTestSuite(dataset=exp.ds, model=model, name=exp.name).diagnose_accuracy_table()

    result = accuracy_result()
    yield PanelCase("Experiment.register_testsuite(accuracy)",
                    lambda state: exp.register_testsuite("bench-accuracy", result))
    yield PanelCase("Experiment.list_testsuite()", lambda state: exp.list_testsuite())
    yield PanelCase("Experiment.report() (registered results)", lambda state: exp.report())
