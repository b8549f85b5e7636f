"""The data processing panel, driven through its widgets' handlers as the browser drives
them: the feature table, the setting texts, the processing run and what the tracking store
holds afterwards."""

from __future__ import annotations

import functools
import io

import numpy as np
import pandas as pd
import pytest

from quorix.dashboard.custom_widgets.process import DataProcessWidget
from quorix.dashboard.panels import (
    BI2DPanel,
    DataProcessingPanel,
    DataSummaryPanel,
    EDAMultivariatePanel,
    FairnessPanel,
    ModelTestPanel,
    ModelZooPanel,
    Scatter3DPanel,
    config,
)
from quorix.dashboard.panels.base import BasePanel
from quorix.data.local_dataset import LocalDataSet
from quorix.models import QxXGBClassifier
from tests.dashboard.project_store import make_project, one_thread, own_csv, project_tags, register_messy_dataset

pytestmark = pytest.mark.usefixtures("demo_store")

NAMES = ["x1", "x2", "flag", "city", "grade", "w", "y"]
TYPES = ["numerical", "numerical", "categorical", "categorical", "categorical", "numerical", "numerical"]
NO_DATA = object()


def event(widget, name, data=NO_DATA):
    """Deliver a template event the way the widget library does ("set()" sends no data)."""
    content = {"event": name} if data is NO_DATA else {"event": name, "data": data}
    widget._handle_event(None, content, [])


def apply(widget, **traits):
    """Choose in a settings widget's menu, then press its "Set"."""
    for name, value in traits.items():
        setattr(widget, name, value)
    event(widget, "set")


def rows(panel, *names):
    return [row for row in panel.dp.used_rows if row["name"] in names]


def select(panel, *names):
    event(panel.dp, "select_features", rows(panel, *names))


def run(panel, **dialog):
    """Open the dialog, set its fields and press "Run"."""
    split_widget = panel.dp.other_setting_widget
    event(split_widget, "process", {})
    split_widget.dialog = True
    for name, value in dialog.items():
        setattr(split_widget, name, value)
    event(split_widget, "split_func", {})
    return split_widget


def pick_dataset(panel, name):
    """Choose a data set in the panel's picker: its value changes, then "change" is sent."""
    panel.dataset_select.v_model = name
    panel.dataset_select.fire_event("change", name)


def open_panel(exp):
    panel = DataProcessingPanel(experiment=exp)
    panel.show_panel()
    return panel


def registry_state(name):
    """(every registered name, the "Updated Time" of ``name`` or None)."""
    listed = LocalDataSet().list_registered_data()
    times = listed.loc[listed["Name"] == name, "Updated Time"].tolist()
    return sorted(listed["Name"]), (times[0] if times else None)


@pytest.fixture(scope="module")
def messy(demo_store):
    return register_messy_dataset("messy")


@pytest.fixture(scope="module")
def messy_processed(messy):
    """A registered data set with a one-hot encoded column (processed, not split again)."""
    ds = LocalDataSet().load_registered_data(messy)
    ds.encode_categorical(features=["city"], method="onehot")
    ds.preprocess()
    ds.register(name="messy-onehot")
    return "messy-onehot"


@pytest.fixture
def spy(monkeypatch):
    """The data-set operations the panel calls, outermost calls only: (name, args, kwargs)."""
    calls, depth = [], [0]
    names = ("reset_preprocess", "set_active_features", "set_task_type", "set_target", "set_sample_weight",
             "impute_missing", "bin_numerical", "encode_categorical", "scale_numerical", "preprocess",
             "set_active_samples", "set_random_split", "register")
    for name in names:
        original = getattr(LocalDataSet, name)

        def wrapper(self, *args, __original=original, __name=name, **kwargs):
            if depth[0] == 0:
                calls.append((__name, args, kwargs))
            depth[0] += 1
            try:
                return __original(self, *args, **kwargs)
            finally:
                depth[0] -= 1

        monkeypatch.setattr(LocalDataSet, name, wrapper)
    return calls


# ---------------------------------------------------------------------------------------
# The frame
# ---------------------------------------------------------------------------------------


def test_building_and_showing_the_panel(messy):
    exp = make_project(dataset=messy)
    exp.ds.impute_missing(features=["x1"], method="mean")
    exp.ds.preprocess()
    panel = DataProcessingPanel(experiment=exp)
    assert panel.ds.data["x1"].isna().sum() == 43  # the starting data set lost its preprocessing
    assert list(panel.switch_dict) == ["processing"]
    assert panel.switch_dict["processing"] == {"panel_func": panel._processing_panel, "update_func": None,
                                               "output_area": [], "latest_result": None,
                                               "display_name": "Processing"}
    assert [(h["text"], h["value"]) for h in panel.dp.headers] == [
        ("Feature", "name"), ("Type", "type"), ("Unique", "unique"), ("Missing", "missing"),
        ("Imputation", "imputation"), ("Binning", "binning"), ("Encoding", "encoding"), ("Scaling", "scaling")]
    assert panel.dp.rows == [] and panel.error_list == []
    panel._processing_panel()
    area = panel.switch_dict["processing"]["output_area"]
    panel._processing_panel()
    assert area == [panel.dp] and panel.switch_dict["processing"]["output_area"] is area

    whole = panel.show_panel()
    assert whole is panel.whole_panel and whole.children[1].children[0].children == [panel.dp]
    assert [row["name"] for row in panel.dp.used_rows] == NAMES
    assert panel.dataset_select in whole.children[0].children[1].children  # the base's picker, none of its own

    # the launcher opens it, with the picker disabled for a single-data-set project
    for multiple in (False, True):
        project = make_project(dataset=messy, multiple=multiple)
        shown = project.data_process()
        body = shown.children[1].children[0].children
        assert len(body) == 1 and isinstance(body[0], DataProcessWidget) and body[0].used_rows
        assert shown.children[0].children[1].children[0].disabled is not multiple


@pytest.mark.parametrize("param_dict", [[], "tab", type("Specification", (dict,), {})()])
def test_a_param_dict_that_is_not_a_dict_is_refused_first(monkeypatch, param_dict):
    def base(*args, **kwargs):
        raise AssertionError("the base ran")

    monkeypatch.setattr(BasePanel, "__init__", base)
    with pytest.raises(TypeError, match="param_dict"):
        DataProcessingPanel(experiment=None, param_dict=param_dict)


def test_a_project_without_data_shows_the_loading_errors():
    panel = DataProcessingPanel(experiment=make_project())
    whole = panel.show_panel()
    assert [a.children for a in whole.children[1].children[0].children] == [["Please select a registered dataset."]]
    assert panel.dp.used_rows == [] and not hasattr(panel, "summary_table")


# ---------------------------------------------------------------------------------------
# The feature table
# ---------------------------------------------------------------------------------------


def test_the_feature_table_follows_the_data_set_and_the_choices(messy):
    panel = open_panel(make_project(dataset=messy))
    dp, summary = panel.dp, panel.ds.summary().table
    expected = []
    for name, type_ in zip(NAMES, TYPES):
        counts = summary[type_].loc[name]
        expected.append({"name": name, "missing": counts["missing"], "unique": counts["unique"], "type": type_,
                         "imputation": "-", "binning": "-", "encoding": "-", "scaling": "-"})
    assert dp.rows == expected and dp.used_rows == expected
    assert [list(row) for row in dp.rows][0] == ["name", "missing", "unique", "type", "imputation", "binning",
                                                 "encoding", "scaling"]
    assert (dp.target_features, dp.sample_weights, dp.target_feature, dp.task_type, dp.sample_weight) == (
        NAMES, NAMES[:-1], "y", "Regression", None)
    assert list(dp.settings.items()) == [("target_feature", "y"), ("task_type", "Regression"),
                                         ("sample_weight", None)]
    split_widget = dp.other_setting_widget
    assert split_widget.register_name == "messy_md" and split_widget.disabled and dp.status == "init"

    # a sample weight leaves the table; the settings widgets get the selected rows by type
    event(dp, "set_sample_weight", "w")
    assert [r["name"] for r in dp.rows] == NAMES and [r["name"] for r in dp.used_rows] == NAMES[:5] + ["y"]
    assert panel.summary_table.to_dict("records") == dp.used_rows
    select(panel, "x1", "city", "y")
    assert panel.active_features == ["x1", "city", "y", "y", "w"]
    assert [[r["name"] for r in w.features] for w in (dp.impute_widget, dp.binning_widget, dp.encoding_widget,
                                                      dp.scaling_widget)] == [
        ["x1", "city", "y"], ["x1", "y"], ["city"], ["x1", "city", "y"]]
    assert not split_widget.disabled
    select(panel)
    assert panel.active_features == ["y", "w"] and split_widget.disabled
    assert all(w.features == [] for w in (dp.impute_widget, dp.binning_widget, dp.encoding_widget))

    # the type menu changes the data set and rebuilds the table
    panel._set_preprocess_("imputation", {"x1": "Mean"})
    event(dp, "change_to_numerical", rows(panel, "flag")[0])
    assert panel.ds.all_feature_types[2] == "numerical" and rows(panel, "flag")[0]["type"] == "numerical"
    assert rows(panel, "x1")[0]["imputation"] == "-"


def test_another_data_set_starts_afresh(messy, messy_processed):
    exp = make_project(dataset=messy, multiple=True)
    exp.link_dataset(messy_processed, md=True)
    panel = open_panel(exp)
    dp = panel.dp
    select(panel, "x1", "x2")
    apply(dp.binning_widget, all=True)
    kept = dp.binning_widget.settings
    assert kept == {"x1": "Uniform: 10", "x2": "Uniform: 10"}
    dp.status, dp.selected = "success", rows(panel, "x1")

    pick_dataset(panel, messy_processed)
    assert panel.ds.name == messy_processed
    # the processed data set is shown as the run will start from it: without its one-hot columns
    assert [r["name"] for r in dp.used_rows] == NAMES
    assert dp.binning_widget.settings is kept and kept == {} and dp.status == "init" and dp.selected == []
    assert dp.other_setting_widget.register_name == messy_processed + "_md"

    # a picker value with no registered name: no register name, so no run
    panel.dataset_select.v_model = "not-registered"
    panel._select_dataset_()
    assert dp.other_setting_widget.register_name == ""
    event(dp.other_setting_widget, "split_func", {})  # the refusal shows in the panel
    assert "no name to register" in panel._failure_alert.children[0]


@pytest.mark.parametrize("target, kind, settings, written", [
    # a categorical target is never one-hot encoded nor scaled; everything else reaches it
    ("grade", "encoding", {"city": "Onehot", "grade": "Onehot"}, {"city": "Onehot"}),
    ("grade", "encoding", {"grade": "Ordinal"}, {"grade": "Ordinal"}),
    ("grade", "scaling", {"x2": "Standardize", "grade": "Standardize"}, {"x2": "Standardize"}),
    ("grade", "imputation", {"grade": "Most frequent", "gone": "Mean"}, {"grade": "Most frequent"}),
    ("y", "scaling", {"y": "Minmax: [0, 1]"}, {"y": "Minmax: [0, 1]"}),
    ("y", "binning", {}, {}),
])
def test_setting_texts_reach_the_table(messy, target, kind, settings, written):
    panel = open_panel(make_project(dataset=messy))
    event(panel.dp, "set_target", target)
    before = panel.dp.rows
    panel._set_preprocess_(kind, settings)
    assert {r["name"]: r[kind] for r in panel.dp.used_rows if r[kind] != "-"} == written
    assert panel.dp.rows == before  # the full row list keeps "-"
    with pytest.raises(ValueError, match="ops_type"):
        panel._set_preprocess_("weights", {"x1": "Mean"})


# ---------------------------------------------------------------------------------------
# The processing run
# ---------------------------------------------------------------------------------------

START = ["reset_preprocess", "set_active_features", "set_task_type", "set_target"]


@pytest.mark.parametrize("settings, steps", [
    ({}, []),
    ({"imputation": {"x1": "Mean", "city": "Most frequent"}},
     [("impute_missing", ["x1"], {"method": "mean", "fill_value": None}),
      ("impute_missing", ["city"], {"method": "most frequent", "fill_value": None})]),
    # a constant keeps its inner blanks and colons, and stays text
    ({"imputation": {"x1": "Constant: 7", "city": "Constant: New York", "grade": "Constant:  12:30 "}},
     [("impute_missing", ["x1"], {"method": "constant", "fill_value": "7"}),
      ("impute_missing", ["city"], {"method": "constant", "fill_value": "New York"}),
      ("impute_missing", ["grade"], {"method": "constant", "fill_value": "12:30"})]),
    ({"binning": {"x2": "Quantile: 5"}}, [("bin_numerical", ["x2"], {"method": "quantile", "bins": 5})]),
    ({"encoding": {"city": "Onehot", "grade": "Ordinal"}},
     [("encode_categorical", ["city"], {"method": "onehot"}),
      ("encode_categorical", ["grade"], {"method": "ordinal"})]),
    ({"scaling": {"x1": "Minmax: [0, 1]", "x2": "Minmax: [-2, 3]", "w": "Standardize"}},
     [("scale_numerical", ["x1"], {"method": "minmax", "minmax_range": (0, 1)}),
      ("scale_numerical", ["x2"], {"method": "minmax", "minmax_range": (-2, 3)}),
      ("scale_numerical", ["w"], {"method": "standardize", "minmax_range": None})]),
    # one row's kinds in the fixed order, rows in table order
    ({"scaling": {"x2": "Standardize", "x1": "Standardize"}, "imputation": {"x1": "Median"}},
     [("impute_missing", ["x1"], {"method": "median", "fill_value": None}),
      ("scale_numerical", ["x1"], {"method": "standardize", "minmax_range": None}),
      ("scale_numerical", ["x2"], {"method": "standardize", "minmax_range": None})]),
])
def test_setting_texts_become_data_set_calls(messy, spy, settings, steps):
    panel = open_panel(make_project(dataset=messy))
    select(panel, *NAMES[:-1])
    for kind, texts in settings.items():
        panel._set_preprocess_(kind, texts)
    del spy[:]
    panel._split_({})  # no register entry: processing only
    assert panel.dp.status == "success", panel.dp.msg
    assert [c[0] for c in spy] == START + [s[0] for s in steps] + ["preprocess"]
    assert spy[1][1] == (NAMES[:-1] + ["y"],) and spy[2][1] == ("Regression",) and spy[3][1] == ("y",)
    assert [(name, kwargs.pop("features"), kwargs) for name, _, kwargs in spy[4:-1]] == steps


def test_a_run_registers_the_processed_data_set(messy, spy):
    exp = make_project(dataset=messy)
    raw = LocalDataSet().load_registered_data(messy)
    exp.mlflow_client.set_experiment_tag(exp.experiment_id, "md_datasets", "{},other_md")
    name = "messy_md_" + exp.name
    exp.mlflow_client.set_experiment_tag(exp.experiment_id, "models", "other_md:m1,%s:m2" % name)
    panel = open_panel(exp)
    dp = panel.dp
    event(dp, "set_sample_weight", "w")
    select(panel, "x1", "x2", "flag", "city", "grade")
    apply(dp.impute_widget, impute_method="Constant", const_val="New York", impute_features=["city", "grade"])
    apply(dp.impute_widget, impute_method="Mean", impute_features=["x1"])
    apply(dp.binning_widget, binning_method="Quantile", number_bins="4", selected_features=["x2"])
    apply(dp.encoding_widget, encoding_method="Onehot", selected_features=["city"])
    apply(dp.scaling_widget, scaling_method="Minmax", scale_min=0, scale_max=10, selected_features=["x1"])
    del spy[:]
    split_widget = run(panel, sample=True, sample_ratio="0.5", split_ratio="0.25", split_random_state="3")
    assert (dp.status, dp.msg, split_widget.dialog) == ("success", None, False)
    assert [c[0] for c in spy][-4:] == ["preprocess", "set_active_samples", "set_random_split", "register"]
    assert spy[-1][2]["name"] == name and spy[-1][2]["override"] is True

    back = LocalDataSet().load_registered_data(name)
    x, _, weights = back.get_X_y_data("main")
    assert x.shape[0] == 150 and weights is not None and back.sample_weight_name == "w"
    assert back.get_X_y_data("test")[0].shape[0] == 38 and back.get_X_y_data("train")[0].shape[0] == 112
    assert back.all_feature_names == ["x1", "x2", "flag", "city_New York", "city_Oslo", "city_Paris", "grade",
                                      "w", "y"]
    assert back.data["x1"].min() == 0 and back.data["x1"].max() == 10 and back.data["x2"].nunique() == 4
    assert back.data["grade"].tolist() == raw.data["grade"].tolist()
    record = back.meta_catalog.tags["preprocessing"]
    assert record["features"][:-1] == panel.summary_table.to_dict("records")
    assert record["features"][-1]["name"] == "w" and record["features"][-1]["imputation"] == "-"
    assert [(r["name"], r["imputation"], r["binning"], r["encoding"], r["scaling"]) for r in record["features"]] == [
        ("x1", "Mean", "-", "-", "Minmax: [0, 10]"), ("x2", "-", "Quantile: 4", "-", "-"),
        ("flag", "-", "-", "-", "-"), ("city", "Constant: New York", "-", "Onehot", "-"),
        ("grade", "Constant: New York", "-", "-", "-"), ("y", "-", "-", "-", "-"), ("w", "-", "-", "-", "-")]
    assert record["global_settings"] == {
        "split": {"ratio": "0.25", "random_state": "3"},
        "sample": {"method": "Random", "ratio": "0.5", "random_state": "0"},
        "register": {"name": "messy_md"}, "target_feature": "y", "task_type": "Regression", "sample_weight": "w",
        "active": ["x1", "x2", "flag", "city", "grade", "y", "w"]}
    assert list(record["global_settings"])[:3] == ["split", "sample", "register"]
    tags = project_tags(exp)
    assert tags["md_datasets"].split(",") == ["{}", "other_md", name]
    assert tags["models"] == "other_md:m1,%s:m2" % name  # the name was no entry yet: nothing was replaced

    # again, without subsampling and split: the entry is replaced, the raw split comes back
    before = registry_state(name)
    run(panel, sample=False, split=False, override=True)
    assert dp.status == "success"
    names, updated = registry_state(name)
    assert names == before[0] and updated >= before[1]
    again = LocalDataSet().load_registered_data(name)
    assert again.get_X_y_data("main")[0].shape[0] == 300
    np.testing.assert_array_equal(again.test_idx, raw.test_idx)
    assert "split" not in again.meta_catalog.tags["preprocessing"]["global_settings"]
    tags = project_tags(exp)  # the replaced entry's models are forgotten, the others stay
    assert tags["md_datasets"].split(",") == ["{}", "other_md", name] and tags["models"] == "other_md:m1"


@pytest.mark.parametrize("choose, target, task_type, weight", [
    # the task-type picker holds against the task the target's type suggests
    (lambda dp: (event(dp, "set_target", "flag"), event(dp, "set_task_type", "Regression")),
     "flag", "Regression", None),
    # choosing the sample-weight column as target clears the sample weight
    (lambda dp: (event(dp, "set_sample_weight", "w"), event(dp, "set_target", "w")), "w", "Regression", None),
])
def test_task_settings_reach_the_processed_data_set(messy, choose, target, task_type, weight):
    exp = make_project(dataset=messy)
    panel = open_panel(exp)
    choose(panel.dp)
    select(panel, "x1", "x2")
    run(panel)
    assert panel.dp.status == "success", panel.dp.msg
    back = LocalDataSet().load_registered_data("messy_md_" + exp.name)
    assert (back.target_feature_name, back.task_type, back.sample_weight_name) == (target, task_type, weight)
    settings = back.meta_catalog.tags["preprocessing"]["global_settings"]
    assert (settings["target_feature"], settings["task_type"], settings["sample_weight"]) == (
        target, task_type, weight)


@pytest.fixture(scope="module")
def processed_project(messy):
    """A project whose data set was processed and registered once."""
    exp = make_project(dataset=messy)
    panel = open_panel(exp)
    select(panel, "x1", "city")
    run(panel)
    assert panel.dp.status == "success"
    return exp, "messy_md_" + exp.name


def text(kind, feature, value):
    return lambda panel: panel._set_preprocess_(kind, {feature: value})


def dialog(**traits):
    return lambda panel: [setattr(panel.dp.other_setting_widget, k, v) for k, v in traits.items()]


@pytest.mark.parametrize("bad, message, checked_first", [
    (text("binning", "x1", "Uniform"), "gives no number of bins", True),
    (text("binning", "x1", "Uniform: 2.5"), "the number of bins: \"2.5\" is not a whole number.", True),
    (text("binning", "x1", "Uniform: 1e-1"), "the number of bins: \"1e-1\" is not a whole number.", True),
    (text("scaling", "x1", "Minmax: [0]"), "gives no range", True),
    (text("scaling", "x1", "Minmax: [0.5, 1]"), "the lower bound: \"0.5\" is not a whole number.", True),
    (text("imputation", "x1", "Average"), "names no imputation method", True),
    (dialog(sample=True, sample_ratio="abc"), 'Sample Ratio: "abc" is not a number; allowed is a fraction of the rows '
                                              'strictly between 0 and 1.', True),
    (dialog(sample=True, sample_random_state="1.5"), 'Random State: "1.5" is not a whole number; allowed is a whole '
                                                     'number from 0 to 4294967295 (a seed).', True),
    (dialog(split_ratio="0.2.1"), 'Test Ratio: "0.2.1" is not a number; allowed is a number strictly between 0 and 1.',
     True),
    (dialog(split_random_state=""), "Random State: a value is needed; allowed is a whole number from 0 to 4294967295 "
                                    "(a seed).", True),
    (dialog(sample=True, sample_method="Stratified"), "must be 'Random'", True),
    (dialog(register_name="a/b"), "plain file name", True),
    (dialog(register_name="a,b"), "plain file name", True),
    # numbers the step, the subsampling or the split refuses: named by their field, before the run
    (text("binning", "x1", "Uniform: 1"),
     "The binning setting 'Uniform: 1' of 'x1': bins must be a number of bins from 2 to 1000, got 1.", True),
    (text("scaling", "x1", "Minmax: [5, 1]"), "The scaling setting 'Minmax: [5, 1]' of 'x1': minmax_range must be a "
                                              "pair (low, high) of finite numbers with low < high, got (5, 1).", True),
    (dialog(split_ratio="1.5"), "Test Ratio must lie strictly between 0 and 1, got 1.5.", True),
    (dialog(split_random_state="-1"), "Random State must be a whole number from 0 to 4294967295 (a seed), got -1.",
     True),
    (dialog(sample=True, sample_ratio="0"), 'Sample Ratio: "0" is not allowed; allowed is a fraction of the rows '
                                            'strictly between 0 and 1.', True),
    # refused by the data set while the run is under way
    (text("imputation", "city", "Mean"), "applies to numerical", False),
])
def test_a_failed_run_changes_nothing_stored(processed_project, bad, message, checked_first):
    exp, name = processed_project
    before_registry, before_tags = registry_state(name), project_tags(exp)
    panel = open_panel(exp)
    select(panel, "x1", "city")
    panel._set_preprocess_("imputation", {"x1": "Median"})
    panel._split_({})  # processed in memory
    data, features = panel.ds.data.copy(), panel.ds.all_feature_names
    bad(panel)
    split_widget = run(panel, override=True)
    assert (panel.dp.status, split_widget.dialog) == ("fail", False)
    assert message in panel.dp.msg
    assert registry_state(name) == before_registry and project_tags(exp) == before_tags
    if checked_first:
        assert panel.ds.data.equals(data) and panel.ds.all_feature_names == features


def test_a_second_run_under_a_taken_name_says_what_it_replaces_and_waits_for_override(messy, tmp_path):
    """The models and results the project made on the replaced set go with it, after the
    dialog said so and "Override" was ticked; another project's and the raw set's stay."""
    from quorix.utils.registry import model_versions_
    from quorix.utils.store import complete_runs
    from tests.dashboard.panel_helpers import failure_text
    from tests.dashboard.project_store import adopt_models, register_small_models
    from tests.dashboard.test_registry_view import add_result

    exp = make_project(dataset=messy)
    name = "messy_md_" + exp.name
    panel = open_panel(exp)
    select(panel, "x1", "x2")
    split_widget = run(panel)
    assert (panel.dp.status, split_widget.taken_note) == ("success", "")  # a free name: asked nothing
    register_small_models(exp, name, ["m1", "m2"])
    other = make_project(dataset=messy, multiple=True)
    other.link_dataset(name, md=True)
    adopt_models(other, exp, name)  # another project's versions of m1 and m2 on the set
    add_result(exp, "on-processed", name)
    add_result(exp, "on-raw", messy)

    note = (name + ' is registered already. Running replaces it and deletes what the project made on it: '
            '2 models (m1, m2) and 1 registered test result. Tick "Override" to replace it, or type another name.')
    before = registry_state(name), project_tags(exp)
    event(split_widget, "process", {})
    assert (split_widget.taken_note, split_widget.override) == (note, False)
    # refused without the tick (by the dialog, and by the run should a click come all the same)
    event(split_widget, "split_func", {})
    assert failure_text(panel) == note
    panel._split_({"register": {"name": "messy_md"}})
    assert (panel.dp.status, panel.dp.msg) == ("fail", note)
    assert (registry_state(name), project_tags(exp)) == before
    # another name is free; back on the taken one, replacing is asked anew
    split_widget.register_name = "kept"
    assert split_widget.taken_note == ""
    split_widget.override = True
    split_widget.register_name = "messy_md"
    assert (split_widget.taken_note, split_widget.override) == (note, False)

    split_widget.override = True
    event(split_widget, "split_func", {})
    assert (panel.dp.status, panel.dp.msg) == (
        "success", name + " was replaced; the project's 2 models and 1 registered test result made on it were deleted.")
    assert len(complete_runs(*LocalDataSet()._registry(), name)) == 1  # one registry entry per name
    assert project_tags(exp)["md_datasets"].split(",") == ["{}", name]
    assert exp.registered_models() == [] and exp.records_on(name) == {"models": [], "results": []}
    versions = model_versions_(exp.mlflow_client, names=["m1", "m2"])
    assert {model: [row["Project"] for row in rows] for model, rows in versions.items()} == {
        "m1": [other.name], "m2": [other.name]}
    assert [record["Name"] for record in other.registered_models()] == ["m1", "m2"]
    assert list(exp.list_testsuite()["Name"]) == ["on-raw"]
    report = open(exp.export_report(str(tmp_path / "report.html"))).read()
    assert "on-raw" in report and "on-processed" not in report
    # the next opening asks again: the name is the set just registered
    event(split_widget, "process", {})
    assert split_widget.taken_note.endswith(
        "Running replaces it; the project has no model or registered test result on it. "
        'Tick "Override" to replace it, or type another name.')


# ---------------------------------------------------------------------------------------
# The processed data set in the other panels
# ---------------------------------------------------------------------------------------


@pytest.mark.parametrize("panel_class", [ModelZooPanel, DataSummaryPanel], ids=["model_train", "data_summary"])
def test_the_processed_data_set_is_offered_and_loaded_by_other_panels(messy, panel_class):
    exp = make_project(dataset=messy, multiple=True)
    processing = open_panel(exp)
    select(processing, "x1", "city")
    processing._set_preprocess_("encoding", {"city": "Onehot"})
    run(processing)
    name = "messy_md_" + exp.name
    assert processing.dp.status == "success"

    panel = panel_class(experiment=exp, data_select_disable=False)
    panel.show_panel()
    assert panel.dataset_select.items == [messy, name]
    pick_dataset(panel, name)
    assert panel.ds.name == name and "city_Oslo" in panel.ds.all_feature_names


# ---------------------------------------------------------------------------------------
# A table of the user's own: uploaded unsplit, processed into the set the model panels use
# ---------------------------------------------------------------------------------------

OWN_COLUMNS = ["credit limit", "home owner", "years employed", "region", "months on book", "default"]


@pytest.fixture(scope="module")
def uploaded(demo_store):
    """A CSV registered as the registry hub's upload registers it: one "main" part, no split."""
    LocalDataSet().load_dataframe(pd.read_csv(io.BytesIO(own_csv()))).register(name="own table")
    return "own table"


def loading_errors(panel, **kwargs):
    """The texts of the panel's loading errors: each alert's message, then its way out."""
    return [[c if isinstance(c, str) else c.children[0] for c in alert.children]
            for alert in panel.get_loading_error(**kwargs)]


def test_an_uploaded_table_is_processed_into_the_set_the_model_panels_use(uploaded, monkeypatch):
    monkeypatch.setitem(config.MODEL_DICT, "QxXGBClassifier", functools.partial(QxXGBClassifier, n_jobs=1))
    exp = make_project(dataset=uploaded)
    # the panels that describe or prepare data offer it; those of models say where a split comes from
    for cls in (DataProcessingPanel, DataSummaryPanel, EDAMultivariatePanel, BI2DPanel, Scatter3DPanel):
        panel = cls(experiment=exp)
        panel.show_panel()
        assert (panel.dataset_select.items, panel.ds.name, loading_errors(panel)) == ([uploaded], uploaded, [])
    for cls in (ModelZooPanel, ModelTestPanel, FairnessPanel):
        panel = cls(experiment=exp)
        assert panel.dataset_select.items == []
        assert loading_errors(panel) == [["Please select a registered dataset.", (
            "No data set of the project has a train-test split yet (own table): process one in the data processing "
            'panel (exp.data_process()) with "Train-Test Split" ticked.')]]

    # the run: target, a protected feature, every feature, the default split, a typed name
    panel = open_panel(exp)
    dp, split_widget = panel.dp, panel.dp.other_setting_widget
    assert [row["name"] for row in dp.used_rows] == OWN_COLUMNS
    assert (dp.target_feature, dp.task_type, dp.protected_features) == ("default", "Classification", [])
    assert (split_widget.register_name, split_widget.register_suffix) == ("own table_md", "_" + exp.name)
    dp.protected_features = ["home owner"]
    select(panel, *OWN_COLUMNS[:-1])
    run(panel, register_name="own")
    assert dp.status == "success", dp.msg
    name = "own_" + exp.name
    back = LocalDataSet().load_registered_data(name)
    assert (back.is_splitted, back.target_feature_name, back.task_type, back.protected_feature_names) == (
        True, "default", "Classification", ["home owner"])
    assert (len(back.train_idx), len(back.test_idx)) == (96, 24) and project_tags(exp)["md_datasets"].endswith(name)

    with one_thread():
        # the training panel offers the processed set only, trains on it and registers the model
        zoo = ModelZooPanel(experiment=exp)
        zoo.show_panel()
        assert zoo.dataset_select.items == [name] and zoo.ds.name == name
        zoo.train_btn.fire_event("click", {})
        zoo.table_out._handle_event(None, {"event": "click_btn", "data": zoo.table_out.desserts[0]}, [])
        assert [(row["Name"], row["Tags"]["dataset"]) for row in
                zoo.model_zoo.list_registered_models("XGBoost").to_dict("records")] == [("XGBoost", name)]
        # the test panel tests it; the fairness panel finds the protected feature
        tester = ModelTestPanel(experiment=exp)
        tester.show_panel()
        assert (tester.ds.name, tester.target_model.name) == (name, "XGBoost")
        assert tester.switch_dict["performance"]["latest_result"] is not None
        fairness = FairnessPanel(experiment=exp)
        fairness.show_panel()
        assert loading_errors(fairness, require_protected=True) == []
        assert fairness.switch_dict["settings"]["output_area"] == [fairness._settings_card]
