"""The dashboard's project object ``Experiment``: construction, data sets, models, registered
tests and reports, the tag order, the refusals that change nothing, and safe store names.

One store per module (``demo_store``: the four demonstration sets registered once per
session); each test works on a project of its own name.
"""

from __future__ import annotations

import ast
import os
import uuid

import numpy as np
import pandas as pd
import pytest

from quorix.dashboard import experiment as experiment_module
from quorix.dashboard.experiment import Experiment
from quorix.data.local_dataset import LocalDataSet
from quorix.models.model_catalog import LocalModelZoo
from quorix.utils.constants import QUORIX_DATASET_TAG
from quorix.utils.results import ValidationResult
from quorix.utils.store import open_client
from tests.dashboard.project_store import (
    copy_store,
    project_tags,
    register_small_dataset,
    register_small_models,
    small_frame,
    use_store,
)

DEMO = ["Demo-BikeShare", "Demo-CalHouse", "Demo-SimuCredit", "Demo-TwCredit"]
NEW_TAGS = {"md_datasets": "{}", "raw_dataset": "", "models": "{}", "single_dataset": "True"}
CLEARED = {"md_datasets": "", "raw_dataset": "", "models": "", "single_dataset": "True"}


@pytest.fixture(autouse=True)
def _store(demo_store):
    return demo_store


def unique(prefix="p"):
    return "%s-%s" % (prefix, uuid.uuid4().hex[:8])


def new_project(prefix="p"):
    return Experiment(unique(prefix))


def registered_names():
    return list(LocalDataSet().list_registered_data()["Name"])


_DEFAULT = object()


def a_result(data="credit", model="m1", inputs=_DEFAULT):
    return ValidationResult(key="diagnose_accuracy_table", data=data, model=model,
                            inputs={"dataset": "test"} if inputs is _DEFAULT else inputs,
                            table=pd.DataFrame({"MSE": [0.5]}))


def set_tag(exp, tag, value):
    exp.mlflow_client.set_experiment_tag(exp.experiment_id, tag, value)


def items(value):
    return value.split(",")


# ---------------------------------------------------------------------------------------
# construction
# ---------------------------------------------------------------------------------------


def test_new_project_on_an_empty_store(tmp_path):
    """Done-when: on an empty store exactly the four project tags and the four demo sets."""
    with use_store(tmp_path / "empty"):
        exp = Experiment("p")
        assert project_tags(exp) == NEW_TAGS
        assert registered_names() == DEMO
        back = LocalDataSet().load_registered_data("Demo-SimuCredit")
        assert back.name == "Demo-SimuCredit" and back.data is not None


def test_new_project_state():
    exp = new_project()
    assert project_tags(exp) == NEW_TAGS
    assert exp.ds.data is None and exp.register_name is None and exp.clear_tag is False
    assert not hasattr(exp, "md_data_name")
    assert exp.fs.name == exp.name and exp.fs.experiment_id == exp.experiment_id
    assert exp.mz.experiment_name.startswith("modelzoo-") and exp.mz.dataset is not exp.ds
    assert registered_names()[:4] == DEMO
    # the project experiment never receives the suite's tags
    assert "type" not in project_tags(exp) and "register_purpose" not in project_tags(exp)


@pytest.mark.parametrize("bad", [None, 1, 1.5, b"p", ["p"]])
def test_name_must_be_text(bad):
    with pytest.raises(TypeError, match="'name' has incorrect type \\(expected str"):
        Experiment(bad)


def test_name_subclass_of_str_is_refused():
    class Text(str):
        pass

    with pytest.raises(TypeError, match="'name'"):
        Experiment(Text("p"))


def test_constructing_twice_reuses_the_project():
    name = unique()
    first = Experiment(name)
    first.support_multiple_datasets()
    second = Experiment(name)
    assert second.experiment_id == first.experiment_id
    assert project_tags(second)["single_dataset"] == "False"  # kept, not reset
    assert first.mz.experiment_id != second.mz.experiment_id  # one zoo experiment each
    names = [e.name for e in open_client().search_experiments()]
    assert names.count(name) == 1


def test_reopening_loads_the_raw_data_set(small_datasets):
    name = unique()
    Experiment(name).data_load(small_datasets["regression"])
    again = Experiment(name)
    assert again.ds.name == small_datasets["regression"] and again.ds.data is not None
    assert again.md_data_name == small_datasets["regression"] + "_md_" + name


@pytest.mark.parametrize("raw", ["", "{}"])
def test_reopening_without_raw_data_set(raw):
    name = unique()
    first = Experiment(name)
    set_tag(first, "raw_dataset", raw)
    again = Experiment(name)
    assert again.ds.data is None and not hasattr(again, "md_data_name")


def test_reopening_after_the_raw_data_set_was_deleted_warns_and_opens():
    name, dataset = unique(), register_small_dataset("Regression", name=unique("gone"), rows=40)
    Experiment(name).data_load(dataset)
    LocalDataSet().delete_registered_data(dataset)
    with pytest.warns(UserWarning, match="^Dataset %s is not registered: " % dataset) as warned:
        again = Experiment(name)
    assert warned[0].filename == __file__  # shown at the caller's line
    assert again.ds.data is None and project_tags(again)["raw_dataset"] == dataset
    again.clear()
    assert project_tags(again) == CLEARED
    again.data_load("Demo-CalHouse")  # the project goes on with another data set
    assert project_tags(Experiment(name))["raw_dataset"] == "Demo-CalHouse"


# A name the store would refuse is refused before the store is touched; the longest one opens.
@pytest.mark.parametrize("name, refused", [
    ("", "visible character"), ("   ", "visible character"), ("\t\n", "visible character"),
    ("x" * 501, "at most 500"), ("x" * 600, "at most 500"), ("y" * 500, None),
])
def test_project_names_the_store_refuses(monkeypatch, name, refused):
    if refused is None:
        assert Experiment(name).get_mlflow_experiment().name == name
        return
    monkeypatch.setattr(experiment_module.store, "open_client", lambda: pytest.fail("the store was touched"))
    with pytest.raises(ValueError, match="^name must .*%s" % refused):
        Experiment(name)


def test_missing_single_dataset_tag_is_set_on_reopening():
    name = unique()
    first = Experiment(name)
    first.mlflow_client.delete_experiment_tag(first.experiment_id, "single_dataset")
    Experiment(name)
    assert project_tags(first)["single_dataset"] == "True"


def test_deleted_project_is_restored_and_cleared(small_datasets):
    name = unique()
    exp = Experiment(name)
    exp.data_load(small_datasets["regression"])
    exp.support_multiple_datasets()
    exp.link_dataset(small_datasets["classification"], md=True)
    exp.register_testsuite("r1", a_result())
    exp.mlflow_client.delete_experiment(exp.experiment_id)
    back = Experiment(name)
    assert back.experiment_id == exp.experiment_id and back.clear_tag is True
    assert project_tags(back) == CLEARED
    assert back.list_testsuite().shape[0] == 0 and back.ds.data is None


def test_demo_sets_are_registered_only_while_missing(monkeypatch):
    calls = []
    real_load, real_register = LocalDataSet.load, LocalDataSet.register

    def load(self, name):
        calls.append(("load", name))
        return real_load(self, name)

    def register(self, name, tags=None, override=False):
        calls.append(("register", name))
        return real_register(self, name=name)

    monkeypatch.setattr(LocalDataSet, "load", load)
    monkeypatch.setattr(LocalDataSet, "register", register)
    new_project()
    assert calls == []  # all four present: nothing loaded or registered
    LocalDataSet().delete_registered_data("Demo-SimuCredit")
    new_project()
    assert calls == [("load", "SimuCredit"), ("register", "Demo-SimuCredit")]
    assert set(DEMO) <= set(registered_names())


def test_get_dataset_info(small_datasets):
    exp = new_project()
    assert exp.get_dataset_info() == {"all_feature_names": ["", ""], "task_type": "Classification",
                                      "feature_names": [], "target_name": ""}
    assert list(exp.get_dataset_info()) == ["all_feature_names", "task_type", "feature_names", "target_name"]
    exp.data_load(small_datasets["regression"])
    info = exp.get_dataset_info()
    assert info["task_type"] == "Regression" and info["target_name"] == "y"
    assert info["all_feature_names"] == ["x1", "x2", "x3", "x4", "group", "y"]
    assert info["feature_names"] == ["x1", "x2", "x3", "x4", "group"]


def test_support_multiple_datasets_then_clear():
    exp = new_project()
    exp.support_multiple_datasets()
    assert project_tags(exp)["single_dataset"] == "False"
    exp.clear()
    assert project_tags(exp)["single_dataset"] == "True"


def test_list_experiments_shows_projects_only():
    exp = new_project("listed")
    LocalModelZoo(LocalDataSet(), experiment_name=unique("zoo"))
    table = exp.list_experiments()
    assert list(table.columns) == ["id", "name", "creation_time", "last_update_time", "tags"]
    names = list(table["name"])
    assert exp.name in names
    assert QUORIX_DATASET_TAG not in names
    assert not any(n.startswith("modelzoo-") or n.startswith("zoo-") for n in names)
    row = table[table["name"] == exp.name].iloc[0]
    assert row["id"] == exp.experiment_id and ast.literal_eval(row["tags"]) == project_tags(exp)


def test_list_experiments_empty_frame_without_columns(monkeypatch):
    exp = new_project()

    class Page(list):
        token = None

    class Record:
        def __init__(self, name, tags):
            self.name, self.tags, self.experiment_id = name, tags, "9"
            self.creation_time = self.last_update_time = 0

    pages = Page([Record(QUORIX_DATASET_TAG, {}), Record("suite", {"register_purpose": "True", "type": "t"})])
    monkeypatch.setattr(exp.mlflow_client, "search_experiments", lambda *a, **k: pages)
    table = exp.list_experiments()
    assert table.shape == (0, 0)


# ---------------------------------------------------------------------------------------
# The tag writer keeps insertion order and placeholders
# ---------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "tag, before, name, after",
    [
        ("md_datasets", "{}", "a", "{},a"),  # a first name beside the placeholder
        ("md_datasets", "{},a", "b", "{},a,b"),  # insertion order
        ("md_datasets", "{},a,b", "a", "{},a,b"),  # present: unchanged
        ("md_datasets", "", "a", ",a"),  # after clear: the empty item stays
        ("models", "{},P:m1", "P:m2", "{},P:m1,P:m2"),
        ("raw_dataset", "x,y", "z", "z"),  # replaced whole
        ("raw_dataset", "", "a,b", "a,b"),
    ],
)
def test_tag_writer(tag, before, name, after):
    exp = new_project()
    set_tag(exp, tag, before)
    exp._set_experiment_tag_(tag, name)
    assert project_tags(exp)[tag] == after


def test_tag_writer_absent_tag():
    exp = new_project()
    exp._set_experiment_tag_("other", "v1")
    assert project_tags(exp)["other"] == "v1"


@pytest.mark.parametrize("args", [(None, "a"), ("md_datasets", None), (1, "a"), ("md_datasets", 2)])
def test_tag_writer_types(args):
    exp = new_project()
    before = project_tags(exp)
    with pytest.raises(TypeError, match="incorrect type"):
        exp._set_experiment_tag_(*args)
    assert project_tags(exp) == before


def test_first_processed_entry_is_stable(small_datasets):
    """Twenty reopenings read the same first processed data set."""
    name = unique()
    exp = Experiment(name)
    exp.data_load(small_datasets["regression"])
    exp.link_dataset(small_datasets["classification"], md=True)
    exp.link_dataset(small_datasets["regression"], md=True)
    firsts = set()
    for _ in range(20):
        firsts.add(Experiment(name).get_dataset(processed=True).name)
    assert firsts == {small_datasets["classification"]}


# ---------------------------------------------------------------------------------------
# data sets
# ---------------------------------------------------------------------------------------


def small_object(name, task="Regression"):
    ds = LocalDataSet().load_dataframe(small_frame(task, rows=40, seed=3), name=name)
    ds.set_random_split(test_ratio=0.25, random_state=0)
    return ds


def test_data_load_object_in_a_new_project():
    exp = new_project()
    name = unique("obj")
    ds = small_object(name)
    exp.data_load(ds)
    assert exp.ds is ds and exp.register_name == name
    assert name in registered_names()
    assert project_tags(exp)["raw_dataset"] == name and exp.md_data_name == name + "_md_" + exp.name
    assert project_tags(exp)["md_datasets"] == "{}" and project_tags(exp)["models"] == "{}"


def test_data_load_by_name_ignores_register_name(small_datasets):
    exp = new_project()
    exp.data_load(small_datasets["classification"], register_name="ignored")
    assert exp.register_name is None and exp.ds.name == small_datasets["classification"]
    assert project_tags(exp)["raw_dataset"] == small_datasets["classification"]
    assert "ignored" not in registered_names()


def test_second_data_load_is_refused_until_override(small_datasets):
    exp = new_project()
    exp.data_load(small_datasets["regression"])
    exp.register_testsuite("kept", a_result())
    before, ds = project_tags(exp), exp.ds
    with pytest.raises(ValueError, match="^run exp.clear\\(\\) or set override to True first$"):
        exp.data_load(small_datasets["classification"])
    assert project_tags(exp) == before and exp.ds is ds and exp.list_testsuite().shape[0] == 1
    exp.data_load(small_datasets["classification"], override=True)
    assert project_tags(exp)["raw_dataset"] == small_datasets["classification"]
    assert exp.list_testsuite().shape[0] == 0  # the override cleared the project


def test_raw_placeholder_counts_as_empty(small_datasets):
    exp = new_project()
    set_tag(exp, "raw_dataset", "{}")
    exp.data_load(small_datasets["regression"])
    assert project_tags(exp)["raw_dataset"] == small_datasets["regression"]


def test_project_without_single_dataset_is_never_refused(small_datasets):
    exp = new_project()
    exp.data_load(small_datasets["regression"])
    exp.mlflow_client.delete_experiment_tag(exp.experiment_id, "single_dataset")
    exp.data_load(small_datasets["classification"])
    assert project_tags(exp)["raw_dataset"] == small_datasets["classification"]


@pytest.mark.parametrize("before, after", [("False", "False"), ("True", "True"), (None, "True")])
def test_override_keeps_multiple_datasets(small_datasets, before, after):
    exp = new_project()
    if before is None:
        exp.mlflow_client.delete_experiment_tag(exp.experiment_id, "single_dataset")
    else:
        set_tag(exp, "single_dataset", before)
    exp.data_load(small_datasets["regression"], override=True)
    assert project_tags(exp)["single_dataset"] == after


def populated(small_datasets):
    """A project with a bound data set, a processed set, a model entry and a result."""
    exp = new_project()
    exp.data_load(small_datasets["regression"])
    set_tag(exp, "md_datasets", "{},proc-a")
    exp._set_experiment_tag_("models", "proc-a:m1")
    exp.register_testsuite("kept", a_result())
    return exp


# A refused data_load changes nothing, also with override.
@pytest.mark.parametrize("override", [False, True])
@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        (("no-such-set",), {}, "^No registered dataset no-such-set$"),
        ((lambda: small_object("Demo-CalHouse"),), {}, "^Register name is exist, please change another one$"),
        ((lambda: small_object("x"),), {"register_name": "Demo-TwCredit"},
         "^Register name is exist, please change another one$"),
        ((lambda: small_object("x"),), {"register_name": "a/b"}, "register_name"),
        ((lambda: small_object("x"),), {"register_name": ".."}, "register_name"),
        ((lambda: small_object("x"),), {"register_name": ""}, "register_name"),
        ((lambda: small_object("x"),), {"register_name": "a,b"}, "register_name"),
        ((lambda: LocalDataSet(),), {"register_name": "empty-set"}, "empty"),
    ],
)
def test_refused_data_load_changes_nothing(small_datasets, args, kwargs, message, override):
    exp = populated(small_datasets)
    if not override:
        # without override a bound data set is refused first: unbind it so the name checks run
        set_tag(exp, "raw_dataset", "")
    before_tags, before_ds, before_names = project_tags(exp), exp.ds, registered_names()
    dataset = args[0]() if callable(args[0]) else args[0]
    with pytest.raises(ValueError, match=message):
        exp.data_load(dataset, override=override, **kwargs)
    assert project_tags(exp) == before_tags
    assert exp.ds is before_ds and exp.register_name is None
    assert registered_names() == before_names
    assert list(exp.list_testsuite()["Name"]) == ["kept"]


@pytest.mark.parametrize("bad, argument", [(None, "dataset"), (3, "dataset"), (LocalDataSet(name=None), "dataset.name")])
def test_data_load_dataset_type(small_datasets, bad, argument):
    exp = populated(small_datasets)
    before = project_tags(exp)
    with pytest.raises((TypeError, ValueError), match="'?%s'? " % argument.replace(".", "\\.")):
        exp.data_load(bad, override=True)
    assert project_tags(exp) == before and list(exp.list_testsuite()["Name"]) == ["kept"]


@pytest.mark.parametrize("bad", [1, b"x", ["x"]])
def test_data_load_register_name_type(small_datasets, bad):
    exp = new_project()
    with pytest.raises(TypeError, match="'register_name' has incorrect type \\(expected str"):
        exp.data_load(small_datasets["regression"], register_name=bad)
    assert project_tags(exp) == NEW_TAGS


def test_link_dataset(small_datasets):
    exp = new_project()
    proc, raw = small_datasets["classification"], small_datasets["regression"]
    exp.link_dataset(proc, md=True)
    exp.link_dataset(proc, md=True)
    assert items(project_tags(exp)["md_datasets"]) == ["{}", proc]
    ds = exp.ds
    exp.link_dataset(raw)
    assert project_tags(exp)["raw_dataset"] == raw and exp.ds is ds


@pytest.mark.parametrize("md", [False, True])
def test_link_dataset_refuses_an_unregistered_name(small_datasets, md):
    name = unique()
    exp = Experiment(name)
    before = project_tags(exp)
    for unknown in ("nope", small_datasets["regression"] + "x"):
        with pytest.raises(ValueError, match="^No registered dataset %s$" % unknown):
            exp.link_dataset(unknown, md=md)
    assert project_tags(exp) == before
    assert project_tags(Experiment(name)) == before  # the project still opens


# "," in names is refused, naming the argument; nothing changes.
@pytest.mark.parametrize(
    "call",
    [lambda exp: exp.link_dataset("a,b", md=True), lambda exp: exp.register_model("m,1")],
)
def test_comma_in_names_is_refused(call):
    exp = new_project()
    before = project_tags(exp)
    with pytest.raises(ValueError, match="^name must not contain ','"):
        call(exp)
    assert project_tags(exp) == before


@pytest.mark.parametrize(
    "method, args",
    [("link_dataset", (None,)), ("link_dataset", (1,)), ("unlink_dataset", (None,)), ("unlink_dataset", (2.0,)),
     ("delete_model", (None, "d")), ("delete_model", ("m", None)), ("register_model", (None,)),
     ("delete_testsuite", ("n", None)), ("delete_testsuite", (None, "i")), ("register_testsuite", (None, None)),
     ("register_testsuite", ("x", None)),
     ("export_report", (os.path.join("a", "b.html").encode(),)), ("report", ((),)), ("report", ("a",))],
)
def test_argument_types(method, args):
    exp = new_project()
    before = project_tags(exp)
    with pytest.raises(TypeError, match="has incorrect type"):
        getattr(exp, method)(*args)
    assert project_tags(exp) == before


def test_export_report_path_object_is_refused(tmp_path):
    from pathlib import Path

    with pytest.raises(TypeError, match="'path' has incorrect type"):
        new_project().export_report(Path(tmp_path) / "r.html")


# Unlinking a processed data set acts on an exact entry only.
@pytest.mark.parametrize(
    "md, models, name, md_after, models_after",
    [
        ("{},credit_md_E,other_md_E", "{},credit_md_E:m1,other_md_E:m2", "credit_md_E",
         "{},other_md_E", "{},other_md_E:m2"),
        ("{},credit_md_E", "{},credit_md_E:m1", "credit", "{},credit_md_E", "{},credit_md_E:m1"),  # substring
        ("{},a", "{},a:m1,a:m2,ab:m3,b:a", "a", "{}", "{},ab:m3,b:a"),
        ("a", "a:m1", "a", "", ""),
        (",a:x,b", ",a:x:m1,b:m2", "a:x", ",b", ",b:m2"),  # data-set names may hold ":"
        ("{},b", "{},a:m1", "a", "{},b", "{},a:m1"),  # absent: nothing changes
    ],
)
def test_unlink_processed(md, models, name, md_after, models_after):
    exp = new_project()
    set_tag(exp, "md_datasets", md)
    set_tag(exp, "models", models)
    raw, single = project_tags(exp)["raw_dataset"], project_tags(exp)["single_dataset"]
    exp.unlink_dataset(name, md=True)
    tags = project_tags(exp)
    assert tags["md_datasets"] == md_after and tags["models"] == models_after
    assert tags["raw_dataset"] == raw and tags["single_dataset"] == single


def test_unlink_processed_keeps_registries(small_datasets):
    exp = populated(small_datasets)
    zoo = register_small_models(exp, small_datasets["regression"], ["keep-m"])
    exp.link_dataset(small_datasets["regression"], md=True)
    names = registered_names()
    exp.unlink_dataset(small_datasets["regression"], md=True)
    assert registered_names() == names
    assert "keep-m" in list(zoo.list_registered_models()["Name"])
    assert list(exp.list_testsuite()["Name"]) == ["kept"]
    assert items(project_tags(exp)["md_datasets"]) == ["{}", "proc-a"]
    assert "proc-a:m1" in items(project_tags(exp)["models"])


def test_unlink_raw(small_datasets):
    exp = populated(small_datasets)
    before = project_tags(exp)
    exp.unlink_dataset("other")
    exp.unlink_dataset(small_datasets["regression"][:-1])  # only the exact name counts
    assert project_tags(exp) == before
    exp.unlink_dataset(small_datasets["regression"])
    assert project_tags(exp) == CLEARED and exp.list_testsuite().shape[0] == 0


def test_get_dataset(small_datasets):
    exp = new_project()
    exp.data_load(small_datasets["regression"])
    set_tag(exp, "md_datasets", "{},%s,%s" % (small_datasets["classification"], small_datasets["regression"]))
    ds = exp.ds
    first, second = exp.get_dataset(), exp.get_dataset()
    assert first is not second and first.name == small_datasets["regression"] and exp.ds is ds
    assert exp.get_dataset(processed=True).name == small_datasets["classification"]
    set_tag(exp, "md_datasets", "")
    with pytest.raises(ValueError):
        exp.get_dataset(processed=True)


# ---------------------------------------------------------------------------------------
# models
# ---------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "models, name, dataset, after",
    [("A:m1,B:m2", "m1", "A", "B:m2"), ("A:m1,B:m2", "m1", "B", "A:m1,B:m2"), ("A:m1", "m1", "A", ""),
     ("{},A:m1,A:m1", "m1", "A", "{}")],
)
def test_delete_model_tag(models, name, dataset, after):
    exp = new_project()
    set_tag(exp, "models", models)
    exp.delete_model(name, dataset)
    assert project_tags(exp)["models"] == after


def test_register_and_delete_model(small_datasets):
    exp = new_project()
    zoo = register_small_models(exp, small_datasets["regression"], ["reg-m"], register=False)
    exp.register_model("reg-m", modelzoo=zoo)
    exp.register_model("reg-m", modelzoo=zoo)
    entry = small_datasets["regression"] + ":reg-m"
    assert items(project_tags(exp)["models"]) == ["{}", entry]
    versions = zoo.list_registered_models("reg-m")
    assert list(versions["Version"]) == [1, 2]
    exp.mz = zoo  # without a zoo, the project's own zoo registers
    exp.register_model("reg-m")
    assert list(zoo.list_registered_models("reg-m")["Version"]) == [1, 2, 3]
    exp.delete_model("reg-m", small_datasets["regression"])
    assert items(project_tags(exp)["models"]) == ["{}"]
    assert "reg-m" not in list(zoo.list_registered_models()["Name"])


def test_the_projects_own_zoo_registers_on_the_projects_data_set(small_datasets):
    """``mz`` stands on an empty, unnamed data set: its models go to the data set the model
    panels list models for."""
    from quorix.dashboard.panels.base import BasePanel

    reg = small_datasets["regression"]
    exp = new_project()
    fitted = register_small_models(exp, reg, ["own-m"], register=False).get_model("own-m")
    exp.mz.add_model(fitted, name="own-m")
    with pytest.raises(ValueError, match="^The project has no data set to register model own-m on"):
        exp.register_model("own-m")
    assert items(project_tags(exp)["models"]) == ["{}"]
    assert "own-m" not in list(exp.mz.list_registered_models()["Name"])

    exp.data_load(reg)
    exp.register_model("own-m")
    assert items(project_tags(exp)["models"]) == ["{}", reg + ":own-m"]
    versions = exp.mz.list_registered_models("own-m")
    assert [tags["dataset"] for tags in versions["Tags"]] == [reg]
    assert exp.mz.dataset.name is None  # the zoo itself is left as it was
    panel = BasePanel(exp)
    panel.get_dataset_select(splitted=True)
    panel.get_model_select(relate_data=panel.dataset_list[0], multiple_select=False)
    assert panel.related_models["own-m"] == 1 and panel.load_related_model("own-m").name == "own-m"
    exp.delete_model("own-m", reg)
    assert "own-m" not in list(exp.mz.list_registered_models()["Name"])


@pytest.mark.parametrize("bad", ["a/b", "..", "", "a:b", "a\\b"])
def test_register_model_store_names(bad):
    exp = new_project()
    before = project_tags(exp)
    with pytest.raises(ValueError, match="name must be a plain name"):
        exp.register_model(bad)
    assert project_tags(exp) == before


def test_register_model_unknown_model_changes_nothing(small_datasets):
    exp = new_project()
    zoo = register_small_models(exp, small_datasets["regression"], ["known"], register=False)
    before = project_tags(exp)
    with pytest.raises(ValueError, match="^Model unknown not found$"):
        exp.register_model("unknown", modelzoo=zoo)
    assert project_tags(exp) == before
    assert "unknown" not in list(zoo.list_registered_models()["Name"])


def test_get_models(small_datasets):
    name = unique()
    exp = Experiment(name)
    reg, cls = small_datasets["regression"], small_datasets["classification"]
    proc = register_small_dataset("Regression", name=unique("proc"), seed=5)
    # "both" has version 1 on another data set and version 2 on the processed one;
    # "elsewhere" has versions on another data set only.
    register_small_models(exp, reg, ["both", "elsewhere"])
    register_small_models(exp, proc, ["both"])
    register_small_models(exp, cls, ["cls-only"])
    exp.link_dataset(proc, md=True)
    exp.link_dataset(reg, md=True)
    zoo = exp.get_models()
    assert zoo.dataset.name == proc and zoo.experiment_name == proc + ":" + name
    assert zoo.list_model_names() == ["both"]
    assert zoo.get_model("both").name == "both-2"
    again = exp.get_models()
    assert again is not zoo and again.experiment_id == zoo.experiment_id


def test_get_models_without_processed_set():
    exp = new_project()
    set_tag(exp, "md_datasets", "")
    with pytest.raises(ValueError, match="not registered"):
        exp.get_models()


# ---------------------------------------------------------------------------------------
# test results, reports and reset
# ---------------------------------------------------------------------------------------


def run_tags(exp, name):
    runs = [r for r in exp.mlflow_client.search_runs([exp.experiment_id]) if r.info.run_name == name]
    return [{k: v for k, v in r.data.tags.items() if k in ("dataset", "model", "inputs")} for r in runs]


def test_register_testsuite_tags():
    exp = new_project()
    exp.register_testsuite("res", a_result(data="credit", model=["m1", "m2"], inputs={"a": 1, "b": "x"}))
    assert run_tags(exp, "res") == [{"dataset": "credit", "model": "['m1', 'm2']", "inputs": "{'a': 1, 'b': 'x'}"}]
    assert list(exp.list_testsuite()["Name"]) == ["res"]


# NumPy values become plain literals; long texts are cut to the store's limit.
@pytest.mark.parametrize(
    "inputs, expected",
    [
        ({"alpha": np.float64(0.1), "n": np.int64(3)}, {"alpha": 0.1, "n": 3}),
        ({"idx": np.arange(3), "flag": np.bool_(True)}, {"idx": [0, 1, 2], "flag": True}),
        ({"nested": {"t": (np.float32(0.5), "a")}}, {"nested": {"t": (0.5, "a")}}),
        ({"plain": [1, "a", None]}, {"plain": [1, "a", None]}),
        (None, None),
    ],
)
def test_inputs_tag_is_a_plain_literal(inputs, expected):
    exp = new_project()
    exp.register_testsuite("lit", a_result(inputs=inputs, model=np.str_("m1")))
    tags = run_tags(exp, "lit")[0]
    assert ast.literal_eval(tags["inputs"]) == expected and tags["model"] == "m1"


def test_long_inputs_are_cut():
    exp = new_project()
    inputs = {"sample_idx": np.arange(20000)}
    exp.register_testsuite("long", a_result(inputs=inputs))
    text = run_tags(exp, "long")[0]["inputs"]
    assert len(text) == experiment_module._RUN_TAG_LIMIT and text.startswith("{'sample_idx': [0, 1, 2")


def test_register_twice_and_report():
    exp = new_project()
    exp.register_testsuite("twice", a_result())
    exp.register_testsuite("twice", a_result())
    assert list(exp.list_testsuite()["Name"]) == ["twice", "twice"]
    widget = exp.report()
    assert widget is not None
    assert exp.report([]) is not None
    with pytest.raises(ValueError, match="^No registered testsuite nope"):
        exp.report(["nope"])


def test_list_testsuite_drops_the_first_column():
    exp = new_project()
    empty = exp.list_testsuite()
    assert empty.shape[0] == 0
    assert list(empty.columns) == list(exp.fs.list_registered_tests().columns[1:])


def test_delete_testsuite():
    exp = new_project()
    exp.register_testsuite("d", a_result())
    run_id = exp.list_testsuite()["Id"].iloc[0]
    exp.delete_testsuite("d", "0" * 32)
    exp.delete_testsuite("other", run_id)
    assert exp.list_testsuite().shape[0] == 1
    exp.delete_testsuite("d", run_id)
    assert exp.list_testsuite().shape[0] == 0


def test_export_report_default_path(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    exp = new_project()
    exp.register_testsuite("exported", a_result())
    exp.export_report()
    assert (tmp_path / "report.html").read_text(encoding="utf-8").count("exported") >= 1


def test_export_report_returns_the_written_path(tmp_path, capsys):
    exp = new_project()
    exp.register_testsuite("exported", a_result())
    target = str(tmp_path / "r.html")
    capsys.readouterr()
    assert exp.export_report(target) == target
    assert capsys.readouterr().out == "Report written to %s\n" % target


def test_clear_new_project():
    exp = new_project()
    exp.clear()
    assert project_tags(exp) == CLEARED


def test_clear_deletes_every_result_and_nothing_else(small_datasets):
    exp = new_project()
    exp.data_load(small_datasets["regression"])
    md_name = exp.md_data_name
    zoo = register_small_models(exp, small_datasets["regression"], ["clear-m"])
    for name in ("a", "a", "b"):
        exp.register_testsuite(name, a_result())
    assert exp.list_testsuite().shape[0] == 3
    names = registered_names()
    exp.clear()
    assert exp.list_testsuite().shape[0] == 0 and project_tags(exp) == CLEARED
    assert exp.ds.data is None and exp.md_data_name == md_name
    assert registered_names() == names
    assert "clear-m" in list(zoo.list_registered_models()["Name"])


def test_store_copy_is_independent(demo_store, demo_store_template, tmp_path):
    """The module's store is a copy: its registry writes land in its own artifact folder."""
    name = register_small_dataset("Regression", name=unique("copy"))
    run = [r for r in open_client().search_runs(
        [open_client().get_experiment_by_name(QUORIX_DATASET_TAG).experiment_id]) if r.info.run_name == name][0]
    assert os.path.realpath(demo_store) in os.path.realpath(run.info.artifact_uri.replace("file://", ""))
    assert os.path.realpath(demo_store_template) not in os.path.realpath(run.info.artifact_uri.replace("file://", ""))
    again = copy_store(demo_store, tmp_path / "again")
    with use_store(again):
        assert name in registered_names()
        assert LocalDataSet().load_registered_data(name).data.shape[0] == 300


def test_make_project_helper(small_datasets):
    from tests.dashboard.project_store import make_project

    exp = make_project("helper", dataset=small_datasets["classification"], multiple=True)
    assert exp.name.startswith("helper-") and exp.ds.name == small_datasets["classification"]
    assert project_tags(exp)["single_dataset"] == "False"
