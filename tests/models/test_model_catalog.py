import multiprocessing
import os
import pickle
import re
import uuid

import mlflow
from mlflow.exceptions import MlflowException
import numpy as np
import pytest
from sklearn.dummy import DummyClassifier
from sklearn.linear_model import LinearRegression, LogisticRegression

from quorix.exceptions import ModelNotSupported
from quorix.models import QxSKLearnClassifier, QxSKLearnRegressor
from quorix.models.model_catalog import LocalModelZoo
from quorix.utils.mlflow import get_mlflow_config
from tests.models import zoo_workers as workers

TYPE_MSG = "Argument '%s' has incorrect type (expected %s, got %s)"


@pytest.fixture(scope="module")
def reg_ds():
    return workers.small_dataset("toy")


@pytest.fixture(scope="module")
def clf_ds():
    return workers.small_dataset("toyc", classification=True)


@pytest.fixture
def uid():
    return uuid.uuid4().hex[:10]


def lr(name="lr"):
    return QxSKLearnRegressor(LinearRegression(), name=name)


class StubData:
    """A data set of some other task; records whether its data were read."""

    def __init__(self, task_type):
        self.task_type, self.name, self.read = task_type, "stub", False

    def get_X_y_data(self, dataset):
        self.read = True
        return np.zeros((4, 1)), np.zeros(4), None


# -- zoo and its models ---------------------------------------------------------------


@pytest.mark.parametrize(
    "kwargs, expected",
    [({}, None), (dict(name="N"), "N"), (dict(name="N", experiment_name="E"), "E"), (dict(name=""), "")],
)
def test_experiment_name_rules(reg_ds, uid, kwargs, expected):
    kwargs = {k: (v + uid if v else v) for k, v in kwargs.items()}
    if expected == "":
        # The empty name is used as it is (no name is generated), and MLflow refuses it.
        with pytest.raises(MlflowException, match="Invalid experiment name: ''"):
            LocalModelZoo(reg_ds, **kwargs)
        return
    zoo = LocalModelZoo(reg_ds, **kwargs)
    if expected is None:
        assert re.fullmatch("modelzoo-[0-9a-f]{8}", zoo.experiment_name)
        assert LocalModelZoo(reg_ds).experiment_id != zoo.experiment_id
    else:
        assert zoo.experiment_name == expected + uid
    experiment = mlflow.get_experiment(zoo.experiment_id)
    assert experiment.name == zoo.experiment_name and experiment.tags["register_purpose"] == "True"
    assert not hasattr(zoo, "name") and zoo.run_logs == {} and zoo.mlflow_tag == "quorix-model"


def test_second_zoo_reuses_the_experiment(reg_ds, uid):
    first = LocalModelZoo(reg_ds, experiment_name="shared" + uid)
    second = LocalModelZoo(reg_ds, experiment_name="shared" + uid)
    assert second.experiment_id == first.experiment_id


class DictSub(dict):
    pass


@pytest.mark.parametrize(
    "kwargs, argument, expected, got",
    [
        (dict(models=DictSub()), "models", "dict", "DictSub"),
        (dict(name=3), "name", "str", "int"),
        (dict(random_state=True), "random_state", "int", "bool"),
        (dict(random_state=None), "random_state", "int", "NoneType"),
        (dict(random_state=1.0), "random_state", "int", "float"),
        (dict(experiment_name=b"x"), "experiment_name", "str", "bytes"),
    ],
)
def test_constructor_refuses_wrong_types(reg_ds, kwargs, argument, expected, got):
    with pytest.raises(TypeError, match=re.escape(TYPE_MSG % (argument, expected, got))):
        LocalModelZoo(reg_ds, **kwargs)


def test_models_dictionary_is_shared_and_taken_unchecked(reg_ds, uid):
    models = {"raw": object()}
    zoo = LocalModelZoo(reg_ds, models=models, random_state=5, experiment_name=uid)
    zoo.add_model(lr())
    assert models is zoo.models and list(models) == ["raw", "lr"] and zoo.random_state == 5
    names = zoo.list_model_names()
    assert names == ["raw", "lr"] and names is not zoo.list_model_names()


def test_add_model_names_duplicates_and_replacement(reg_ds, uid):
    zoo = LocalModelZoo(reg_ds, experiment_name=uid)
    a, b, c = lr("a"), lr("b"), lr(None)
    zoo.add_model(a)
    zoo.add_model(b)
    zoo.add_model(c)
    assert zoo.list_model_names() == ["a", "b", None]
    with pytest.raises(NameError, match="^Model name a exists, please provide a new name.$"):
        zoo.add_model(lr("a"))
    with pytest.raises(NameError, match="^Model name None exists"):
        zoo.add_model(lr(None))
    assert zoo.get_model("a") is a
    new = lr("a")
    zoo.add_model(new, replace=True)
    assert zoo.list_model_names() == ["a", "b", None] and zoo.get_model("a") is new
    odd = lr()
    odd.name = 7
    with pytest.raises(TypeError, match="^Expected unicode, got int$"):
        zoo.add_model(odd)
    with pytest.raises(TypeError, match=re.escape(TYPE_MSG % ("name", "str", "int"))):
        zoo.add_model(lr(), name=1)


@pytest.mark.parametrize("classification, hint", [
    (False, "quorix_sklearn_regressor or quorix_arbitrary_regressor"),
    (True, "quorix_sklearn_classifier or quorix_arbitrary_classifier"),
])
def test_add_model_refuses_unwrapped_models(reg_ds, clf_ds, uid, classification, hint):
    zoo = LocalModelZoo(clf_ds if classification else reg_ds, experiment_name=uid)
    with pytest.raises(ModelNotSupported) as info:
        zoo.add_model(LinearRegression(), name="raw")
    assert str(info.value) == "Model not supported. Make sure to wrap your model using quorix.models.wrappers.api." + hint
    assert zoo.list_model_names() == []
    zoo.add_model(QxSKLearnClassifier(LogisticRegression()), name="any task")  # the task is not compared
    with pytest.raises(ModelNotSupported):
        LocalModelZoo(StubData("Ranking"), experiment_name=uid).add_model(object(), name="x")


def test_get_model_errors(reg_ds, uid):
    zoo = LocalModelZoo(reg_ds, experiment_name=uid)
    with pytest.raises(ValueError, match="^Model missing not found$"):
        zoo.get_model("missing")
    with pytest.raises(TypeError, match=re.escape(TYPE_MSG % ("name", "str", "NoneType"))):
        zoo.get_model(None)


# -- training and leaderboard -----------------------------------------------------------

REG_COLUMNS = ["start_time", "end_time", "Duration", "train MSE", "test MSE", "train MAE", "test MAE",
               "train R2", "test R2"]
CLF_COLUMNS = ["start_time", "end_time", "Duration"] + [
    "%s %s" % (split, m) for m in ["ACC", "AUC", "F1", "LogLoss", "Brier"] for split in ("train", "test")]


@pytest.mark.parametrize("classification", [False, True])
def test_train_records_every_metric_in_order(reg_ds, clf_ds, uid, classification):
    ds = clf_ds if classification else reg_ds
    model = QxSKLearnClassifier(LogisticRegression()) if classification else lr()
    zoo = LocalModelZoo(ds, experiment_name=uid)
    zoo.add_model(model, name="m")
    zoo.train("m")
    board = zoo.leaderboard()
    assert list(board.columns) == (CLF_COLUMNS if classification else REG_COLUMNS)
    assert list(board.index) == ["m"] and board.index.name is None
    record = zoo.run_logs["m"]
    assert re.fullmatch(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d", record["start_time"]) and record["Duration"] >= 0
    x_te, y_te, _ = ds.get_X_y_data(dataset="test")
    if classification:
        from sklearn.metrics import roc_auc_score
        assert record["test AUC"] == pytest.approx(roc_auc_score(y_te, model.predict_proba(x_te)[:, 1]))
    else:
        assert record["test MSE"] == pytest.approx(np.mean((y_te - model.predict(x_te)) ** 2))


def test_leaderboard_order_and_retraining(reg_ds, uid):
    zoo = LocalModelZoo(reg_ds, experiment_name=uid)
    assert zoo.leaderboard().shape == (0, 0)
    zoo.add_model(lr("good"))
    zoo.add_model(QxSKLearnRegressor(__import__("sklearn.dummy").dummy.DummyRegressor()), name="bad")
    zoo.train_all(silent=True)
    first = dict(zoo.run_logs["good"])
    zoo.train("good")  # trained again: fresh record, same place
    assert list(zoo.leaderboard().index) == ["good", "bad"] and zoo.run_logs["good"] is not first
    zoo.run_logs["nan"] = dict(zoo.run_logs["bad"], **{"test MSE": float("nan")})
    assert list(zoo.leaderboard(order_by="test MSE").index) == ["bad", "good", "nan"]
    assert list(zoo.leaderboard(order_by="test MSE", ascending=True).index) == ["good", "bad", "nan"]
    assert list(zoo.leaderboard(ascending=True).index) == ["good", "bad", "nan"]
    with pytest.raises(ValueError, match=r"order_by must be one of the leaderboard's columns \['start_time', "):
        zoo.leaderboard(order_by="no such column")
    with pytest.raises(TypeError, match=re.escape(TYPE_MSG % ("order_by", "str", "int"))):
        zoo.leaderboard(order_by=1)


def test_train_failures_leave_the_run_log_as_it_was(reg_ds, uid):
    zoo = LocalModelZoo(reg_ds, experiment_name=uid)
    zoo.add_model(lr("a"))
    zoo.models[5] = lr("odd key")
    zoo.add_model(lr("c"))
    with pytest.raises(TypeError, match=re.escape(TYPE_MSG % ("name", "str", "int"))):
        zoo.train_all(silent=True)
    assert list(zoo.run_logs) == ["a"]
    with pytest.raises(TypeError, match=re.escape(TYPE_MSG % ("name", "str", "NoneType"))):
        zoo.train(None)


@pytest.mark.parametrize("task_type", ["Ranking", None])
def test_train_refuses_an_unknown_task_type_before_fitting(uid, task_type):
    ds = StubData(task_type)
    zoo = LocalModelZoo(ds, experiment_name=uid)
    model = lr()
    zoo.add_model(model, name="m")
    with pytest.raises(ValueError, match="task type %r" % (task_type,)):
        zoo.train("m")
    assert not ds.read and zoo.run_logs == {} and "n_features_in_" not in model.__dict__


@pytest.mark.parametrize("silent", [False, True])
def test_train_all_draws_one_bar_unless_silent(reg_ds, uid, capsys, silent):
    zoo = LocalModelZoo(reg_ds, experiment_name=uid)
    zoo.add_model(lr("a"))
    zoo.add_model(lr("b"))
    zoo.train_all(silent=silent)
    err = capsys.readouterr().err
    assert list(zoo.run_logs) == ["a", "b"]
    assert ("2/2" in err) == (not silent)


# -- registry ----------------------------------------------------------------------------


def versions_of(zoo, name):
    return zoo.list_registered_models(name=name)["Version"].tolist()


def runs_of(zoo):
    return zoo.mlflow_client.search_runs([zoo.experiment_id], max_results=10000)


def test_register_list_load_delete_round_trip(reg_ds, uid):
    zoo = LocalModelZoo(reg_ds, experiment_name=uid)
    zoo.add_model(lr())
    zoo.train("lr")
    name = "lr" + uid
    zoo.register("lr", register_name=name, description="first")
    zoo.register("lr", register_name=name)
    table = zoo.list_registered_models()
    row = table[table["Name"] == name]
    assert list(table.columns) == ["Name", "Version", "Tags", "Description"]
    assert row["Version"].tolist() == [2] and row["Tags"].iloc[0] == {"dataset": "toy"}
    per_version = zoo.list_registered_models(name=name)
    assert list(per_version.columns) == ["Name", "Version", "Tags", "Run Id"] and per_version["Version"].tolist() == [1, 2]
    assert len(set(per_version["Run Id"])) == 2
    latest, first = zoo.load_registered_model(name), zoo.load_registered_model(name, 1)
    assert (latest.name, first.name) == (name + "-2", name + "-1")
    X = reg_ds.get_X_y_data(dataset="test")[0]
    np.testing.assert_array_equal(latest.predict(X), first.predict(X))
    assert zoo.get_model("lr").name == "lr"  # the zoo's own model is untouched
    registered = zoo.mlflow_client.get_registered_model(name)
    assert registered.tags == {"artifact_type": "quorix-model", "experiment_id": zoo.experiment_id}
    assert registered.description in (None, "")
    assert zoo.mlflow_client.get_model_version(name, 1).description == "first"
    source = zoo.mlflow_client.get_model_version(name, 1).source
    assert source == zoo.experiment_id + "/" + per_version["Run Id"][0]
    artifacts = os.path.join(get_mlflow_config()[2], zoo.experiment_id, per_version["Run Id"][0], "artifacts")
    assert os.listdir(artifacts) == [name + ".pkl"]
    zoo.delete_registered_model(name, "other data")
    assert versions_of(zoo, name) == [1, 2]
    zoo.delete_registered_model(name, "toy")
    assert versions_of(zoo, name) == [] and name not in zoo.list_registered_models()["Name"].tolist()


def test_names_with_quotes_round_trip(reg_ds, uid):
    zoo = LocalModelZoo(reg_ds, experiment_name=uid)
    zoo.add_model(lr())
    name = "it's \"quoted\" %s' OR name LIKE '%%" % uid
    zoo.register("lr", register_name=name)
    assert versions_of(zoo, name) == [1]
    assert zoo.load_registered_model(name).name == name + "-1"
    zoo.delete_registered_model(name, "toy")
    assert versions_of(zoo, name) == []


@pytest.mark.parametrize("bad", ["", ".", "..", "a/b", "../x", "a\\b", "a\x00b", "a,b", "a:b"])
@pytest.mark.parametrize("as_model_name", [False, True])
def test_refused_register_names_leave_nothing(reg_ds, uid, bad, as_model_name):
    zoo = LocalModelZoo(reg_ds, experiment_name=uid)
    if as_model_name:
        zoo.add_model(lr(), name=bad)  # the zoo's own name stands in for the register name
        call = lambda: zoo.register(bad)
    else:
        zoo.add_model(lr())
        call = lambda: zoo.register("lr", register_name=bad)
    with pytest.raises(ValueError, match="^register_name must be a plain name"):
        call()
    assert runs_of(zoo) == []
    with pytest.raises(ValueError, match="^name must be a plain name"):
        zoo.load_registered_model(bad)


def test_tags_go_to_the_version_and_bad_tags_leave_nothing(reg_ds, uid):
    zoo = LocalModelZoo(reg_ds, experiment_name=uid)
    zoo.add_model(lr())
    tags = {"dataset": "mine", "owner": "me"}
    zoo.register("lr", register_name=uid, tags=tags)
    assert tags == {"dataset": "mine", "owner": "me"}  # the caller's dictionary is left alone
    assert zoo.mlflow_client.get_model_version(uid, 1).tags == {"dataset": "toy", "owner": "me"}
    with pytest.raises(TypeError, match=re.escape(TYPE_MSG % ("tags", "dict", "list"))):
        zoo.register("lr", register_name=uid, tags=[("a", "b")])
    with pytest.raises(TypeError, match="tags must map strings to strings"):
        zoo.register("lr", register_name=uid, tags={"flag": True})
    assert len(runs_of(zoo)) == 1 and versions_of(zoo, uid) == [1]


def test_register_into_a_given_run(reg_ds, uid):
    zoo = LocalModelZoo(reg_ds, experiment_name=uid)
    zoo.add_model(lr())
    run_id = zoo.mlflow_client.create_run(zoo.experiment_id).info.run_id
    zoo.register("lr", register_name=uid, run_id=run_id)
    assert len(runs_of(zoo)) == 1
    assert zoo.mlflow_client.get_model_version(uid, 1).source == zoo.experiment_id + "/" + run_id
    assert zoo.load_registered_model(uid, 1).name == uid + "-1"


@pytest.mark.parametrize(
    "version, error, message",
    [
        (True, TypeError, TYPE_MSG % ("version", "int", "bool")),
        (np.int64(1), TypeError, TYPE_MSG % ("version", "int", "numpy.int64")),
        (7, ValueError, "Cannot find version 7 of registered model "),
    ],
)
def test_load_refuses_bad_versions(reg_ds, uid, version, error, message):
    zoo = LocalModelZoo(reg_ds, experiment_name=uid)
    zoo.add_model(lr())
    zoo.register("lr", register_name=uid)
    with pytest.raises(error, match=re.escape(message)):
        zoo.load_registered_model(uid, version)


def test_load_of_an_unknown_name(reg_ds, uid):
    zoo = LocalModelZoo(reg_ds, experiment_name=uid)
    with pytest.raises(ValueError, match="^Cannot find registered model nothing%s\\.$" % uid):
        zoo.load_registered_model("nothing" + uid)


class Trap:
    """Unpickling it records the fact in a file: it must never happen."""

    def __init__(self, flag):
        self.flag = flag

    def __reduce__(self):
        return (open, (self.flag, "w"))


@pytest.mark.parametrize("source", ["/etc/%s", "s3://bucket/%s", "../../%s", "link"])
def test_sources_outside_the_store_are_refused_before_unpickling(reg_ds, uid, tmp_path, source):
    zoo = LocalModelZoo(reg_ds, experiment_name=uid)
    client = zoo.mlflow_client
    name = "trap" + uid
    flag = tmp_path / "unpickled"
    outside = tmp_path / "outside"
    (outside / "artifacts").mkdir(parents=True)
    with open(outside / "artifacts" / (name + ".pkl"), "wb") as f:
        pickle.dump(Trap(str(flag)), f)
    if source == "link":
        # A run folder inside the store that is a link to a folder outside it.
        experiment_folder = os.path.join(get_mlflow_config()[2], zoo.experiment_id)
        os.makedirs(experiment_folder, exist_ok=True)
        os.symlink(outside, os.path.join(experiment_folder, "run" + uid))
        source = zoo.experiment_id + "/run" + uid
    else:
        source = source % name
    client.create_registered_model(name, tags={"artifact_type": "quorix-model"})
    client.create_model_version(name, source, None)
    with pytest.raises(ValueError, match="names no experiment of the store|points outside the store"):
        zoo.load_registered_model(name)
    assert not flag.exists()


def test_list_formats(reg_ds, uid):
    zoo = LocalModelZoo(reg_ds, experiment_name=uid)
    zoo.add_model(lr())
    zoo.register("lr", register_name=uid, tags={"k": "v"})
    rows = zoo.list_registered_models(name=uid, format="list", flat=True)
    assert rows == [{"Name": uid, "Version": 1, "Tags": {"k": "v", "dataset": "toy"},
                     "Run Id": rows[0]["Run Id"], "tag.k": "v", "tag.dataset": "toy"}]
    assert zoo.list_registered_models(name="unknown" + uid).empty
    with pytest.raises(ValueError, match="^Unsupported format: table.$"):
        zoo.list_registered_models(format="table")
    with pytest.raises(TypeError, match=re.escape(TYPE_MSG % ("format", "str", "NoneType"))):
        zoo.list_registered_models(format=None)


def test_concurrent_registrations_of_one_name_lose_no_version(reg_ds, uid):
    ctx = multiprocessing.get_context("forkserver")
    ctx.set_forkserver_preload(workers.PRELOAD)
    home = os.environ["MLFLOW_HOME"]
    barrier = ctx.Barrier(2)
    processes = [ctx.Process(target=workers.register_many, args=(home, "conc" + uid, "conc" + uid, 3, barrier))
                 for _ in range(2)]
    for p in processes:
        p.start()
    for p in processes:
        p.join(300)
    assert [p.exitcode for p in processes] == [0, 0]
    zoo = LocalModelZoo(reg_ds, experiment_name="conc" + uid)
    assert versions_of(zoo, "conc" + uid) == [1, 2, 3, 4, 5, 6]
    runs = set(zoo.list_registered_models(name="conc" + uid)["Run Id"])
    assert len(runs) == 6
    for v in range(1, 7):
        assert zoo.load_registered_model("conc" + uid, v).name == "conc%s-%d" % (uid, v)


def test_a_registered_model_without_versions_is_not_registered(reg_ds, uid):
    # What a writer killed between creating the model and its first version leaves.
    zoo = LocalModelZoo(reg_ds, experiment_name=uid)
    client = zoo.mlflow_client
    client.create_registered_model("empty" + uid, tags={"artifact_type": "quorix-model"})
    with pytest.raises(ValueError, match="^Cannot find registered model empty%s\\.$" % uid):
        zoo.load_registered_model("empty" + uid)
    assert "empty" + uid not in zoo.list_registered_models()["Name"].tolist()
    assert zoo.list_registered_models(name="empty" + uid).empty
    zoo.add_model(lr())
    zoo.register("lr", register_name="full" + uid)  # the next registration cleans up
    names = [m.name for m in client.search_registered_models()]
    assert "empty" + uid not in names and "full" + uid in names


def test_train_refuses_a_missing_target(uid):
    ds = workers.small_dataset("holes", n=40)
    frame = ds.data.copy()
    frame.loc[frame.index[:3], "y"] = np.nan
    from quorix.data.local_dataset import LocalDataSet

    ds = LocalDataSet().load_dataframe(frame, name="holes")
    ds.set_random_split(test_ratio=0.25, random_state=0)
    zoo = LocalModelZoo(ds, experiment_name=uid)
    zoo.add_model(lr())
    with pytest.raises(ValueError, match=r"Cannot train model lr: the target 'y' has \d+ missing values? in the "):
        zoo.train("lr")
    assert zoo.run_logs == {}
