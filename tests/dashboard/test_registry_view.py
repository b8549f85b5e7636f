"""The registry hub panel, driven in the kernel as the browser drives it: tab changes and
form fields through their synchronised state, buttons through their click events, the
registry widget through its callbacks, and the file input with an in-memory file."""

from __future__ import annotations

import ast
import io
import json
import uuid

import pandas as pd
import pytest
from mlflow.tracking import MlflowClient

from quorix.dashboard.panels import RegistryPanel
from quorix.dashboard.panels import registry_view
from quorix.data.local_dataset import LocalDataSet
from quorix.models.model_catalog import LocalModelZoo
from quorix.utils.constants import QUORIX_DATASET_TAG
from quorix.utils.results import ValidationResult
from tests.dashboard.panel_helpers import choose_file, fill, open_upload, show_tab
from tests.dashboard.panel_helpers import register_upload as register
from tests.dashboard.project_store import make_project, project_tags, register_small_models

DEMOS = ["Demo-BikeShare", "Demo-CalHouse", "Demo-SimuCredit", "Demo-TwCredit"]
NAME_TAKEN = 'This name is registered before. Please check "Override" to register.'
EXPERIMENT_COLUMNS = ["name", "last_update_time", "dataset", "view_detail", "view_processing", "view_model",
                      "view_testsuite", "delete"]


@pytest.fixture(autouse=True)
def _store(demo_store):
    return demo_store


def unique(prefix):
    return "%s-%s" % (prefix, uuid.uuid4().hex[:6])


def csv_bytes(rows=3, seed=0):
    frame = pd.DataFrame({"a": [float(i + seed) for i in range(rows)], "b": ["u", "v", "w"] * (rows // 3) +
                          ["u"] * (rows % 3), "y": [float(2 * i) for i in range(rows)]})
    return frame.to_csv(index=False).encode("utf-8")


def register_plain(name, rows=12, extra=None):
    """Register an unsplit data set (optionally with extra data sets {name: rows})."""
    ds = LocalDataSet().load_dataframe(pd.read_csv(io.BytesIO(csv_bytes(rows))))
    for extra_name, extra_rows in (extra or {}).items():
        ds.set_raw_extra_data(name=extra_name, data=pd.read_csv(io.BytesIO(csv_bytes(extra_rows, seed=5))))
    ds.register(name=name)
    return name


def registered_names():
    return list(LocalDataSet().list_registered_data()["Name"])


def splits_of(name):
    return ast.literal_eval(LocalDataSet().list_registered_data(name)["Tags"].iloc[0]["data_splits"])


def click(widget, action, row):
    """A click on a row's action cell: the browser sends the row back as JSON."""
    getattr(widget, "vue_" + action)(json.loads(json.dumps(row)))


def rows_of(widget, key="Name"):
    json.dumps(widget.items, allow_nan=False)  # what the browser receives must be plain JSON
    return [row.get(key) for row in widget.items]


# The model list of a project: its models with the data set each was registered on.
MODEL_COLUMNS = ["Name", "Dataset", "view_model", "delete"]


def values(widget):
    return [column["value"] for column in widget.headers]


def add_result(exp, name, data, inputs_tag=None, inputs=None):
    result = ValidationResult("diagnose_accuracy_table", data=data, model="xgb-a",
                              inputs={"dataset": "test"} if inputs is None else inputs, value={},
                              table=pd.DataFrame({"MSE": [0.1]}))
    if inputs_tag is None:
        exp.register_testsuite(name, result)
    else:  # a result stored by a writer that left the tag as it was
        exp.fs.register(name=name, test_result=result, tags={"dataset": data, "model": "xgb-a", "inputs": inputs_tag})


@pytest.fixture(scope="module")
def processed(small_datasets):
    """A project on the small regression set with a processed data set, two registered
    models on it and registered results: (project, processed data-set name)."""
    raw = small_datasets["regression"]
    exp = make_project("proc", dataset=raw)
    ds = LocalDataSet().load_registered_data(raw)
    ds.scale_numerical(features=["x1"], method="standardize")
    ds.preprocess()
    name = raw + "_md_" + exp.name
    ds.register(name=name)
    exp.link_dataset(name, md=True)
    register_small_models(exp, name, names=("xgb-a", "xgb-b"))
    return exp, name


def project_row(panel, exp):
    return next(row for row in panel.exps if row["name"] == exp.name)


@pytest.fixture(scope="module")
def hub(processed):
    """One shown panel, for the tables of cases (built after the processed project)."""
    panel = RegistryPanel()
    panel.show_panel()
    return panel


# ---------------------------------------------------------------------------------------
# Construction, tabs and list pages
# ---------------------------------------------------------------------------------------


def test_built_panel_lists_demo_sets_and_shows_its_two_tabs():
    panel = RegistryPanel()
    assert panel.experiment.name == QUORIX_DATASET_TAG and panel.fixed_height == 300
    assert list(panel.switch_dict) == ["datasets", "experiments"]
    assert [(e["display_name"], e["icon"], e["output_area"], e["update_func"]) for e in panel.switch_dict.values()] \
        == [("DataSet", "mdi-grid", [], None), ("Experiment", "mdi-test-tube", [], None)]
    assert panel.param_dict == {"datasets": {}, "experiments": {}}
    assert (panel.exp, panel.exp_dict, panel.dataset_list, panel.fs_list, panel.models) == (None, None, [], [], [])
    # the demonstration sets are listed (split as they are) and cannot be deleted here
    ds_widget = panel.ds_registry_widget
    assert values(ds_widget) == ["Name", "Updated Time", "view_detail", "delete"]
    demo_rows = [row for row in ds_widget.items if row["Name"] in DEMOS]
    assert sorted(row["Name"] for row in demo_rows) == DEMOS
    assert all(row["disable_delete"] is True and row["disable_detail"] is False for row in demo_rows)
    times = [row["Updated Time"] for row in ds_widget.items]
    assert times == sorted(times, reverse=True)
    assert values(panel.exp_registry_widget) == EXPERIMENT_COLUMNS
    assert panel.exp_registry_widget.handle_delete_item == panel._delete_experiment_

    whole = panel.show_panel()
    assert whole is panel.whole_panel and whole.children[0].children[0].children == ["Registry Hub"]
    assert whole.children[0].children[1].children == []  # no data-set or model picker
    shown = show_tab(panel, 0)
    card = panel.switch_dict["datasets"]["output_area"][0]
    assert shown == [card] and card.children[1] is ds_widget
    assert show_tab(panel, 1) == [panel.exp_registry_widget]
    show_tab(panel, 0)
    show_tab(panel, 1)
    assert panel.switch_dict["datasets"]["output_area"] == [card]
    assert panel.switch_dict["experiments"]["output_area"] == [panel.exp_registry_widget]


@pytest.mark.parametrize("tags, expected", [
    # tags of the experiment -> (dataset, tags text, detail, processing, model flags)
    ({"md_datasets": "{}", "raw_dataset": "", "models": "{}"}, ("", "{}", True, True, True)),
    ({"md_datasets": "", "raw_dataset": "", "models": "", "single_dataset": "True"}, ("", "{}", True, True, True)),
    ({}, ("", "{}", True, True, True)),  # made outside the dashboard
    ({"owner": "someone"}, ("", "{'owner': 'someone'}", True, True, True)),
    ({"md_datasets": "D_md_x", "raw_dataset": "D", "models": "D_md_x:m", "note": "n"},
     ("D", "{'note': 'n'}", False, False, False)),
])
def test_experiment_rows_read_the_project_tags_any_experiment_may_lack(hub, tags, expected):
    name = unique("foreign")
    MlflowClient().create_experiment(name, tags=tags)
    show_tab(hub, 1)  # the tab reads the list again
    row = next(row for row in hub.exp_registry_widget.items if row["name"] == name)
    assert list(row) == ["id", "name", "creation_time", "last_update_time", "dataset", "tags", "disable_detail",
                         "disable_processing", "disable_model", "disable_testsuite"]
    assert (row["dataset"], row["tags"], row["disable_detail"], row["disable_processing"],
            row["disable_model"]) == expected
    assert row["disable_testsuite"] is True


def test_experiment_list_leaves_out_store_and_helper_experiments(processed):
    exp, _ = processed
    zoo_experiment = unique("helper")
    MlflowClient().create_experiment(zoo_experiment, tags={"register_purpose": "True"})
    add_result(exp, unique("acc"), exp.name)
    panel = RegistryPanel()
    listed = rows_of(panel.exp_registry_widget, "name")
    assert exp.name in listed
    assert not {zoo_experiment, QUORIX_DATASET_TAG, "Default"} & set(listed)
    assert not any(name.startswith("modelzoo-") or ":" in name for name in listed)
    row = project_row(panel, exp)
    assert [row[k] for k in ("disable_detail", "disable_processing", "disable_model", "disable_testsuite")] == \
        [False, False, False, False]


def test_deleting_an_experiment_clears_it_first_and_keeps_its_data(small_datasets):
    exp = make_project("gone", dataset=small_datasets["classification"])
    processed_name = small_datasets["classification"] + "_md_" + exp.name
    LocalDataSet().load_registered_data(small_datasets["classification"]).register(name=processed_name)
    exp.link_dataset(processed_name, md=True)
    add_result(exp, "acc", processed_name)
    panel = RegistryPanel()
    show_tab(panel, 1)
    click(panel.exp_registry_widget, "delete_item", project_row(panel, exp))
    assert exp.name not in rows_of(panel.exp_registry_widget, "name")
    assert MlflowClient().get_experiment(exp.experiment_id).lifecycle_stage == "deleted"
    assert exp.fs.list_registered_tests().shape[0] == 0
    assert processed_name in registered_names()
    # a row whose experiment left the list meanwhile is cleared, nothing is deleted
    other = make_project("stale", dataset=small_datasets["classification"])
    panel._get_experiments_()
    stale = project_row(panel, other)
    panel.exps = [row for row in panel.exps if row["name"] != other.name]
    panel._delete_experiment_(stale)
    assert project_tags(other)["raw_dataset"] == ""
    assert MlflowClient().get_experiment(other.experiment_id).lifecycle_stage == "active"


# ---------------------------------------------------------------------------------------
# Upload and registration
# ---------------------------------------------------------------------------------------


def test_upload_form_follows_type_and_file_choices():
    panel = RegistryPanel()
    form = open_upload(panel)
    row = form["row_widgets"]
    base = [form["file_input_wid"], form["data_type_select"]]
    assert row.children == base + [form["register_name_wid"], form["override"], form["register_btn"]]
    assert (form["register_name_wid"].label, form["register_name_wid"].v_model, form["override"].v_model,
            form["register_btn"].disabled) == ("Data Name", "Dataset", False, True)
    assert form["parent_dataset_wid"].items == [r["Name"] for r in panel.all_dataset_list]
    fill(form, register_name_wid="typed", data_type_select="Extra")
    assert row.children == base + [form["parent_dataset_wid"], form["register_name_wid"], form["override"],
                                   form["register_btn"]]
    assert form["register_name_wid"].label == "Extra Data Name"
    fill(form, data_type_select="Main")
    assert form["register_name_wid"].label == "Data Name" and len(row.children) == 5
    assert form["register_name_wid"].v_model == "typed"
    choose_file(form, "loans.csv", csv_bytes())
    assert (form["register_name_wid"].v_model, form["register_btn"].disabled) == ("loans", False)
    form["file_input_wid"].set_state({"file_info": []})
    assert form["register_btn"].disabled is True
    choose_file(form, "data", csv_bytes())
    assert form["register_name_wid"].v_model == ""
    # building the tab again changes nothing
    panel._datasets_panel()
    assert panel._upload_form is form and form["register_name_wid"].v_model == ""


def test_registering_main_data_resets_projects_on_that_name(capsys, small_datasets):
    name = unique("loans")
    panel = RegistryPanel()
    form = open_upload(panel)
    choose_file(form, name + ".csv", csv_bytes())
    assert register(form)[:2] == (True, False)
    assert name in rows_of(panel.ds_registry_widget) and name in form["parent_dataset_wid"].items
    assert splits_of(name) == {"main": 3}
    assert capsys.readouterr().out == ""

    first, second = make_project("on", dataset=name), make_project("on", dataset=name)
    other = make_project("off", dataset=small_datasets["regression"])
    add_result(first, "acc", name)
    # the name is taken: refused until "Override" is ticked, the form keeps its values
    shown, error, text = register(form)
    assert (shown, error, text) == (False, True, "Dataset %s already exists, please set override=True." % name)
    assert form["register_name_wid"].v_model == name and project_tags(first)["raw_dataset"] == name
    fill(form, override=True)
    assert register(form)[:2] == (True, False)
    lines = capsys.readouterr().out.splitlines()
    assert sorted(lines) == sorted("Experiment %s is reset because it is related to data %s" % (exp.name, name)
                                   for exp in (first, second))
    assert project_tags(first)["raw_dataset"] == "" and project_tags(second)["raw_dataset"] == ""
    assert first.fs.list_registered_tests().shape[0] == 0
    assert project_tags(other)["raw_dataset"] == small_datasets["regression"]


def test_the_upload_dialog_closes_once_registered_and_when_asked():
    name = register_plain(unique("taken"))
    panel = RegistryPanel()
    form = open_upload(panel)
    dialog, card = form["popup_widget"], panel.switch_dict["datasets"]["output_area"][0]
    # the confirmation stands beside the list, the refusal inside the dialog
    assert form["snackbar"] in card.children and form["snackbar"] not in dialog.children
    assert form["error_snackbar"] in dialog.children
    dialog.v_model = True
    choose_file(form, name + ".csv", csv_bytes())
    assert register(form)[:2] == (False, True) and dialog.v_model is True  # refused: still open to mend
    fill(form, override=True)
    assert register(form)[:2] == (True, False) and dialog.v_model is False
    clean = ([], "Dataset", False, True, False)

    def form_state():
        return (form["file_input_wid"].file_info, form["register_name_wid"].v_model, form["override"].v_model,
                form["register_btn"].disabled, form["error_snackbar"].v_model)

    assert form_state() == clean  # the next opening starts from an empty form
    for close in (lambda: form["close_btn"].fire_event("click", {}),
                  lambda: dialog.fire_event("keydown.esc", {"key": "Escape"}),
                  lambda: dialog.set_state({"v_model": False})):  # a click outside
        dialog.v_model = True
        choose_file(form, name + ".csv", csv_bytes())
        assert register(form)[:2] == (False, True)  # a failed try leaves its pick and name behind
        close()
        assert dialog.v_model is False and form_state() == clean


def test_registering_extra_data_replaces_only_with_override(capsys):
    parent = register_plain(unique("parent"))
    user = make_project("user", dataset=parent)
    panel = RegistryPanel()
    form = open_upload(panel)
    choose_file(form, "holdout.csv", csv_bytes(6))
    fill(form, data_type_select="Extra", parent_dataset_wid=parent)
    assert register(form)[:2] == (True, False)
    assert splits_of(parent) == {"main": 12, "holdout": 6}
    assert register(form) == (False, True, NAME_TAKEN)
    choose_file(form, "holdout.csv", csv_bytes(9))
    fill(form, override=True)
    assert register(form)[:2] == (True, False)
    assert splits_of(parent) == {"main": 12, "holdout": 9}
    assert capsys.readouterr().out == "" and project_tags(user)["raw_dataset"] == parent


@pytest.fixture(scope="module")
def refusing_form(demo_store):
    """The upload form of one panel, and an unbound project that a reset would change."""
    idle = make_project("idle")
    idle.support_multiple_datasets()  # a reset sets "single_dataset" back to "True"
    return open_upload(RegistryPanel()), idle


@pytest.mark.parametrize("file_name, typed, parent, expected", [
    # parent None: a main data set; otherwise an extra data set of that parent ("" for none chosen)
    ("data", None, None, "name must be one plain file name"),  # four characters: no name left
    ("x.csv", ".", None, "name must be one plain file name"),
    ("x.csv", "..", None, "name must be one plain file name"),
    ("x.csv", "a/b", None, "name must be one plain file name"),
    ("x.csv", "a\\b", None, "name must be one plain file name"),
    ("x.csv", "a\x00b", None, "name must be one plain file name"),
    ("x.csv", "a,b", None, "name must be one plain file name"),
    ("x.csv", "", DEMOS[0], "An extra data set cannot be named ''"),
    ("x.csv", "main", DEMOS[0], NAME_TAKEN),
    ("x.csv", "fine", "", "Dataset None is not registered."),
])
def test_refused_registrations_show_their_error_and_change_nothing(refusing_form, file_name, typed, parent,
                                                                   expected):
    form, idle = refusing_form
    before = LocalDataSet().list_registered_data()
    choose_file(form, file_name, csv_bytes())
    if typed is not None:
        fill(form, register_name_wid=typed)
    fill(form, data_type_select="Main" if parent is None else "Extra", parent_dataset_wid=parent or None)
    form["error_snackbar"].v_model = True  # an earlier try's error still shows
    errors = []

    def seen(change):
        errors.append((change["new"], form["error_snackbar"].children[0]))

    form["error_snackbar"].observe(seen, "v_model")
    shown, error, text = register(form)
    form["error_snackbar"].unobserve(seen, "v_model")
    assert (shown, error) == (False, True) and text.startswith(expected)
    # the click took the earlier error away before it answered with its own
    assert errors == [(False, errors[0][1]), (True, text)]
    assert form["register_name_wid"].v_model == (typed if typed is not None else "")
    pd.testing.assert_frame_equal(LocalDataSet().list_registered_data(), before)
    assert project_tags(idle)["single_dataset"] == "False"


def test_unreadable_files_show_their_error_in_the_dialog():
    panel = RegistryPanel()
    form = open_upload(panel)
    before = registered_names()
    form["popup_widget"].v_model = True
    for content, reason in (
        (b"", "No columns to parse"),
        ("a,b\n\xe9t\xe9,1\n".encode("latin-1"), "not UTF-8 text"),
        ("a,b\n1,2\n".encode("utf-16"), "not UTF-8 text"),
        (bytes(range(256)), "not UTF-8 text"),
        (b'a,b\n"1,2\n3,4\n', "EOF inside string"),
    ):
        choose_file(form, "broken.csv", content)
        shown, error, text = register(form)
        assert (shown, error) == (False, True)
        assert text.startswith("The file cannot be read as a CSV table") and reason in text
        assert form["popup_widget"].v_model is True and not form["register_btn"].disabled
    assert registered_names() == before


# ---------------------------------------------------------------------------------------
# Data-set list, details, preview and deletions
# ---------------------------------------------------------------------------------------


def test_dataset_list_hides_split_sets_but_the_demonstration_ones(small_datasets):
    plain = register_plain(unique("plain"))
    panel = RegistryPanel()
    listed = rows_of(panel.ds_registry_widget)
    assert plain in listed and set(DEMOS) <= set(listed)
    assert small_datasets["regression"] not in listed and small_datasets["classification"] not in listed
    assert [row.get("disable_delete", False) for row in panel.ds_registry_widget.items] == \
        [row["Name"] in DEMOS for row in panel.ds_registry_widget.items]


@pytest.mark.parametrize("demo", DEMOS)
def test_demonstration_sets_are_listed_with_their_parts_and_no_delete(demo):
    panel = RegistryPanel()
    row = next(row for row in panel.ds_registry_widget.items if row["Name"] == demo)
    assert row["disable_delete"] is True
    click(panel.ds_registry_widget, "view_detail_item", row)
    parts = panel.ds_registry_widget.items
    assert [p["Name"] for p in parts] == ["main", "train", "test"]
    assert parts[0]["sample_size"] == parts[1]["sample_size"] + parts[2]["sample_size"]
    assert all(p["disable_delete"] for p in parts)  # a data set's own parts are not deleted one by one


def test_details_preview_and_extra_deletion():
    name = register_plain(unique("parts"), rows=12, extra={"holdout": 4})
    panel = RegistryPanel()
    widget = panel.ds_registry_widget
    click(widget, "view_detail_item", next(r for r in widget.items if r["Name"] == name))
    assert values(widget) == ["Name", "sample_size", "view_processing", "delete"] and widget.title == "Data Details"
    assert widget.items == [{"Name": "main", "sample_size": 12, "disable_delete": True},
                            {"Name": "holdout", "sample_size": 4, "disable_delete": False}]
    assert widget.breadcrumbs == [{"text": "All", "disabled": False, "href": "all"},
                                  {"text": name, "disabled": True, "href": name}]
    for part, shown in (("main", 10), ("holdout", 4)):
        click(widget, "view_processing_item", {"Name": part})
        assert values(widget) == ["a", "b", "y"] and widget.title == "Preview" and len(rows_of(widget, "a")) == shown
        assert [c["disabled"] for c in widget.breadcrumbs] == [False, False, True]
        widget.vue_go_back(name)  # the data set's crumb leads back to its details
        assert widget.title == "Data Details"
    assert rows_of(widget, "a") == [None, None]  # details rows have no such column
    click(widget, "delete_item", widget.items[1])
    assert rows_of(widget) == ["main"] and splits_of(name) == {"main": 12}
    # a part no longer there: the data set is stored again and the view rebuilt
    click(widget, "delete_item", {"Name": "holdout", "sample_size": 4, "disable_delete": False})
    assert rows_of(widget) == ["main"] and name in registered_names()
    widget.vue_go_back("All")
    assert values(widget) == ["Name", "Updated Time", "view_detail", "delete"]
    assert panel._get_data_splits(ds_name="no-such-set") == []
    with pytest.raises(TypeError):
        panel._get_data_splits(ds_name=None)


def test_deleting_a_dataset_resets_its_projects_first(capsys, small_datasets):
    name = register_plain(unique("doomed"))
    users = [make_project("u", dataset=name), make_project("u", dataset=name)]
    bystander = make_project("b", dataset=small_datasets["regression"])
    panel = RegistryPanel()
    show_tab(panel, 0)
    capsys.readouterr()
    click(panel.ds_registry_widget, "delete_item", next(r for r in panel.ds_registry_widget.items
                                                         if r["Name"] == name))
    assert sorted(capsys.readouterr().out.splitlines()) == sorted(
        "Experiment %s is reset because it is related to data %s" % (u.name, name) for u in users)
    assert name not in registered_names() and name not in rows_of(panel.ds_registry_widget)
    assert name not in panel._upload_form["parent_dataset_wid"].items
    assert all(project_tags(u)["raw_dataset"] == "" for u in users)
    assert project_tags(bystander)["raw_dataset"] == small_datasets["regression"]


# ---------------------------------------------------------------------------------------
# Experiment views: processing, results, details, models
# ---------------------------------------------------------------------------------------


def test_processing_and_detail_views(processed, small_datasets):
    exp, name = processed
    panel = RegistryPanel()
    widget = panel.exp_registry_widget
    row = project_row(panel, exp)
    stored = LocalDataSet().load_registered_data(name).meta_catalog.tags["preprocessing"]
    click(widget, "view_processing_item", row)
    assert widget.title == "Processing" and values(widget) == [
        "name", "type", "active", "imputation", "binning", "encoding", "scaling", "target_feature", "sample_weight"]
    assert [(r["name"], r["active"], r["target_feature"], r["sample_weight"], r["scaling"]) for r in widget.items] == [
        ("x1", "Yes", "-", "-", "standardize"), ("x2", "Yes", "-", "-", None), ("x3", "Yes", "-", "-", None),
        ("x4", "Yes", "-", "-", None), ("group", "Yes", "-", "-", None), ("y", "-", "Yes", "-", None)]
    assert not any("missing" in r or "unique" in r for r in widget.items)
    assert LocalDataSet().load_registered_data(name).meta_catalog.tags["preprocessing"] == stored
    assert widget.breadcrumbs == [{"text": "All", "disabled": False, "href": "all"},
                                  {"text": exp.name, "disabled": True, "href": exp.name}]
    click(widget, "view_detail_item", row)
    assert widget.title == "Data Details" and values(widget) == ["Name", "sample_size"]
    assert [(r["Name"], r["sample_size"]) for r in widget.items] == [("main", 300), ("train", 240), ("test", 60)]
    # without processed data the raw data set's parts are shown
    raw_only = make_project("raw", dataset=small_datasets["classification"])
    panel._get_experiments_()
    click(widget, "view_detail_item", project_row(panel, raw_only))
    assert rows_of(widget) == ["main", "train", "test"]
    widget.vue_go_back("All")
    assert values(widget) == EXPERIMENT_COLUMNS and widget.handle_delete_item == panel._delete_experiment_


@pytest.mark.parametrize("inputs_tag, data", [
    (None, "test"),  # written by the project: a literal
    ("{'dataset': 'train', 'test_dataset': 'test'}", "train"),
    ("{'test_dataset': 'test'}", "test"),
    ("{'alpha': 0.1}", None),
    ("{'dataset': np.float64(0.5)}", None),  # NumPy's text form is no literal
    ("{'dataset': 'tr", None),  # cut at the store's length limit
    ("[1, 2]", None),
    ("", None),
])
def test_results_list_reads_every_inputs_tag(processed, hub, inputs_tag, data):
    exp, name = processed
    result_name = unique("res")
    add_result(exp, result_name, name, inputs_tag=inputs_tag)
    panel = hub
    panel.exp_registry_widget.vue_go_back("All")  # the experiment list, read again
    click(panel.exp_registry_widget, "view_testsuite_item", project_row(panel, exp))
    widget = panel.exp_registry_widget
    assert widget.title == "Testsuite"
    assert values(widget) == ["Name", "update_time", "dataset", "model", "data", "delete"]
    row = next(r for r in widget.items if r["Name"] == result_name)
    assert list(row)[:5] == ["ID", "Name", "update_time", "dataset", "model"]
    assert row.get("data") == data and ("data" in row) == (data is not None)
    assert row["dataset"] == name.replace("_md_" + exp.name, "_md")
    assert len(widget.items) == exp.fs.list_registered_tests().shape[0]
    # one click deletes it from the store, and the list is read again
    click(widget, "delete_item", row)
    assert result_name not in rows_of(widget) and result_name not in list(exp.fs.list_registered_tests()["Name"])
    assert widget.title == "Testsuite" and widget.handle_delete_item == panel._delete_testsuite_


def test_results_on_the_raw_set_and_of_other_projects_keep_their_data_set_name(processed):
    exp, name = processed
    raw = name.split("_md_")[0]
    other = make_project("other", dataset=raw)
    add_result(other, "foreign", name)
    add_result(exp, "raw-result", raw)
    panel = RegistryPanel()
    click(panel.exp_registry_widget, "view_testsuite_item", project_row(panel, other))
    assert [r["dataset"] for r in panel.exp_registry_widget.items] == [name]
    click(panel.exp_registry_widget, "view_testsuite_item", project_row(panel, exp))
    assert next(r for r in panel.exp_registry_widget.items if r["Name"] == "raw-result")["dataset"] == raw


@pytest.mark.parametrize("broken", [(), ("xgb-a",), ("xgb-a", "xgb-b")])
def test_models_that_cannot_be_loaded_are_listed_without_parameters(processed, hub, monkeypatch, broken):
    exp, name = processed

    class PartlyBrokenZoo(LocalModelZoo):
        def load_registered_model(self, name, version=None):
            if name in broken:
                raise ValueError("Cannot find registered model " + name + ".")
            return super().load_registered_model(name, version)

    monkeypatch.setattr(registry_view, "ModelZoo", PartlyBrokenZoo)
    panel = hub
    widget = panel.exp_registry_widget
    widget.vue_go_back("All")
    click(widget, "view_model_item", project_row(panel, exp))
    assert widget.title == "Model" and values(widget) == MODEL_COLUMNS
    assert rows_of(widget) == ["xgb-a", "xgb-b"] and panel.ds_name == name
    assert [c["disabled"] for c in widget.breadcrumbs] == [False, True]
    for model_row, depth in zip(list(widget.items), ("2", "3")):
        click(widget, "view_model_item", model_row)
        assert widget.title == "Parameters" and values(widget) == ["Parameter", "Value"]
        assert widget.breadcrumbs == [{"text": "All", "disabled": False, "href": "all"},
                                      {"text": exp.name, "disabled": False, "href": exp.name},
                                      {"text": model_row["Name"], "disabled": True, "href": model_row["Name"]}]
        shown = {r["Parameter"]: r["Value"] for r in widget.items}
        if model_row["Name"] in broken:
            assert shown == {}
        else:
            assert shown["max_depth"] == depth and shown["n_estimators"] == "5"
            assert set(shown) <= set(registry_view.MODEL_PARAM_DICT["QxXGBRegressor"])
        widget.vue_go_back(exp.name)  # the experiment's crumb: back to its model list
        assert widget.title == "Model" and rows_of(widget) == ["xgb-a", "xgb-b"]


@pytest.mark.parametrize("also_on_raw", [False, True])
def test_deleting_a_model_removes_its_version_and_project_entry(small_datasets, also_on_raw):
    raw = small_datasets["regression"]
    exp = make_project("del", dataset=raw)
    name = raw + "_md_" + exp.name
    LocalDataSet().load_registered_data(raw).register(name=name)
    exp.link_dataset(name, md=True)
    model = unique("m")
    if also_on_raw:  # the same model name registered on another data set stays
        register_small_models(exp, raw, names=(model,))
    register_small_models(exp, name, names=(model, "keep"))
    panel = RegistryPanel()
    show_tab(panel, 1)
    widget = panel.exp_registry_widget
    click(widget, "view_model_item", project_row(panel, exp))
    click(widget, "delete_item", next(r for r in widget.items if (r["Name"], r["Dataset"]) == (model, name)))
    # the project's models on every data set, each with its data set
    assert list(zip(rows_of(widget), rows_of(widget, "Dataset"))) == (
        [(model, raw)] if also_on_raw else []) + [("keep", name)] and widget.title == "Model"
    assert [c["disabled"] for c in widget.breadcrumbs] == [False, True]
    assert name + ":" + model not in project_tags(exp)["models"].split(",")
    assert name + ":keep" in project_tags(exp)["models"].split(",")
    zoo = LocalModelZoo(LocalDataSet())
    versions = zoo.list_registered_models(model)
    assert [v["dataset"] for v in versions["Tags"]] == ([raw] if also_on_raw else [])
    # the last ones: an empty list with its columns, crumbs and title
    while widget.items:
        click(widget, "delete_item", widget.items[0])
    assert widget.items == [] and values(widget) == MODEL_COLUMNS and widget.title == "Model"


def test_back_navigation_of_the_experiment_tab(processed):
    exp, _ = processed
    panel = RegistryPanel()
    widget = panel.exp_registry_widget
    row = project_row(panel, exp)
    click(widget, "view_model_item", row)
    before = (list(widget.items), widget.title)
    for page in (None, "no-such-experiment"):
        panel._go_back_(page)
        assert (list(widget.items), widget.title) == before
    ds_items = list(panel.ds_registry_widget.items)
    panel._go_back_("DataSets")
    assert (list(widget.items), widget.title) == before and panel.ds_registry_widget.items == ds_items
    widget.vue_go_back("All")
    assert values(widget) == EXPERIMENT_COLUMNS
    assert (widget.handle_view_model_item, widget.handle_delete_item) == (panel._view_model_,
                                                                           panel._delete_experiment_)
    widget.vue_go_back(exp.name)
    assert widget.title == "Model" and panel.exp_dict["name"] == exp.name
    # the data-set tab before any details: its back handler has nothing to reopen
    fresh = RegistryPanel()
    fresh._go_back2_("anything")
    assert values(fresh.ds_registry_widget) == ["Name", "Updated Time", "view_detail", "delete"]
