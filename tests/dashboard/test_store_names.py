"""A name of blanks only names nothing: every road that gives something a name in the
tracking store (the data-set registry and its upload dialog, the processing dialog and
its run, model zoos and the training panel, projects, registered results) refuses it
with the message it gives the empty name, and the store stays as it was."""

from __future__ import annotations

import pandas as pd
import pytest
from mlflow.tracking import MlflowClient
from sklearn.linear_model import LinearRegression

from quorix.dashboard.experiment import Experiment
from quorix.dashboard.panels import DataProcessingPanel, ModelZooPanel, RegistryPanel
from quorix.dashboard.panels._leaderboard import SPACE_MESSAGE
from quorix.data.local_dataset import LocalDataSet
from quorix.models import QxSKLearnRegressor
from quorix.models.model_catalog import LocalModelZoo
from quorix.testsuite.validation_suite import LocalTestSuite
from quorix.utils.mlflow import get_mlflow_config
from quorix.utils.results import ValidationResult
from tests.dashboard.panel_helpers import choose_file, failure_text, fill, open_upload, register_upload
from tests.dashboard.project_store import make_project, project_tags, register_small_dataset, small_frame

pytestmark = pytest.mark.usefixtures("demo_store")

# blanks of several kinds; the empty name is what each of them must be taken for
BLANKS = [" ", "   ", "\t", " \n ", "\u3000", "\xa0"]
CSV = small_frame(rows=12).to_csv(index=False).encode()


@pytest.fixture(scope="module")
def world():
    """One of everything a road needs: a registered split data set, a project bound to it
    with a processing and a training panel open, an unbound project, a zoo holding a
    model, a test suite and a result to register."""
    name = register_small_dataset(name="names-base")
    exp = make_project("names", dataset=name)
    prep = DataProcessingPanel(experiment=exp)
    prep.show_panel()
    prep.dp._handle_event(None, {"event": "select_features", "data": list(prep.dp.used_rows)}, [])
    zoo_panel = ModelZooPanel(experiment=exp)
    zoo_panel.show_panel()
    zoo = LocalModelZoo(LocalDataSet().load_registered_data(name), experiment_name=name + ":" + exp.name)
    zoo.add_model(QxSKLearnRegressor(LinearRegression()), name="lr")
    result = ValidationResult("diagnose_accuracy_table", data=name, model="lr", inputs={}, value={},
                              table=pd.DataFrame({"MSE": [0.1]}))
    return {"dataset": name, "exp": exp, "prep": prep, "zoo_panel": zoo_panel, "zoo": zoo,
            "suite": LocalTestSuite(name=exp.name), "result": result, "unbound": make_project("names-load"),
            "upload": open_upload(RegistryPanel())}


def raised(call):
    with pytest.raises(ValueError) as refused:
        call()
    return str(refused.value)


def _upload(w, name, extra):
    form = w["upload"]
    form["popup_widget"].v_model = True
    choose_file(form, "named.csv", CSV)
    fill(form, data_type_select="Extra" if extra else "Main", parent_dataset_wid=w["dataset"] if extra else None,
         register_name_wid=name)
    confirmed, error, text = register_upload(form)
    assert (confirmed, error) == (False, True)
    return text


def _processing_dialog(w, name):
    dialog = w["prep"].dp.other_setting_widget
    dialog.register_name, dialog.dialog = name, True
    dialog._handle_event(None, {"event": "split_func"}, [])  # "Run": the refusal shows in the panel
    assert dialog.dialog is True  # nothing ran: the dialog stays for a name
    return failure_text(w["prep"])


def _processing_run(w, name):
    prep = w["prep"]
    prep._split_({"register": {"name": name}})
    assert prep.dp.status == "fail"
    return prep.dp.msg


def _training_panel(w, name):
    panel = w["zoo_panel"]
    before = dict(panel.model_zoo.models)
    panel.name_wid.v_model = name
    panel.train_btn.fire_event("click", {})
    assert panel.model_zoo.models == before
    return panel.whole_panel.children[0].children[-2].children[-1].children[0]


def _zoo_model_name(w, name):
    zoo = LocalModelZoo(w["zoo"].dataset, experiment_name=w["zoo"].experiment_name)
    zoo.add_model(QxSKLearnRegressor(LinearRegression()), name=name)  # a zoo name stores nothing yet
    return raised(lambda: zoo.register(name))


def _extra_data_set(w, name):
    ds = LocalDataSet().load_registered_data(w["dataset"])
    return raised(lambda: ds.set_raw_extra_data(name=name, data=small_frame(rows=5)))


ROADS = {
    "LocalDataSet.register": lambda w, name: raised(
        lambda: LocalDataSet().load_dataframe(small_frame(rows=12)).register(name=name)),
    "LocalDataSet.set_raw_extra_data": _extra_data_set,
    "upload dialog, main data": lambda w, name: _upload(w, name, extra=False),
    "upload dialog, extra data": lambda w, name: _upload(w, name, extra=True),
    "processing dialog": _processing_dialog,
    "processing run": _processing_run,
    "LocalModelZoo.register, register_name": lambda w, name: raised(
        lambda: w["zoo"].register("lr", register_name=name)),
    "LocalModelZoo.register, model name": _zoo_model_name,
    "Experiment.register_model": lambda w, name: raised(lambda: w["exp"].register_model(name)),
    "training panel, model name": _training_panel,
    "Experiment, project name": lambda w, name: raised(lambda: Experiment(name)),
    "Experiment.data_load, register_name": lambda w, name: raised(
        lambda: w["unbound"].data_load(LocalDataSet().load_dataframe(small_frame(rows=12)), register_name=name)),
    "LocalTestSuite.register, name": lambda w, name: raised(
        lambda: w["suite"].register(name=name, test_result=w["result"])),
    "LocalTestSuite.register, register_name": lambda w, name: raised(
        lambda: w["suite"].register(name="acc", test_result=w["result"], register_name=name)),
    "Experiment.register_testsuite": lambda w, name: raised(
        lambda: w["exp"].register_testsuite(name, w["result"])),
}


def store_state(w):
    """What the store holds: data sets (with their parts), experiments, registered models
    and runs, the project's tags and its registered results."""
    client = MlflowClient(get_mlflow_config()[1])
    registry = LocalDataSet().list_registered_data()
    experiments = client.search_experiments()
    runs = {e.name: sorted(r.info.run_name or "" for r in client.search_runs([e.experiment_id]))
            for e in experiments}
    return (sorted(zip(registry["Name"], registry["Tags"].map(str))), runs,
            sorted(m.name for m in client.search_registered_models()), project_tags(w["exp"]))


def without_name(message, name):
    """The message with the refused name (as the message quotes it) taken out."""
    head, quoted, tail = message.rpartition(repr(name))
    return head + "<name>" + tail if quoted else message


@pytest.mark.parametrize("road", list(ROADS))
def test_a_name_of_blanks_is_refused_as_the_empty_name(world, road):
    go = ROADS[road]
    before = store_state(world)
    empty = without_name(go(world, ""), "")
    for blank in BLANKS:
        shown = go(world, blank)
        if road == "training panel, model name" and " " in blank:
            assert shown == SPACE_MESSAGE, blank  # the panel's own word for a name with a space in it
        else:
            assert without_name(shown, blank) == empty, blank
        assert store_state(world) == before, blank
