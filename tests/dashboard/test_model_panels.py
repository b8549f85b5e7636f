"""The model-training panel and the registered-model leaderboard panel, driven as clicks drive
them: widgets' traits and what the tracking store holds afterwards."""

from __future__ import annotations

import copy
import glob
import os
import uuid

import pytest

from quorix.dashboard import experiment as experiment_module
from quorix.dashboard.panels import config
from quorix.dashboard.panels._leaderboard import SPACE_MESSAGE, default_model_name
from quorix.dashboard.panels.leaderboard_view import ModelLeaderboardPanel
from quorix.dashboard.panels.zoo_view import ModelZooPanel
from quorix.data.local_dataset import LocalDataSet
from quorix.models import QxXGBClassifier, QxXGBRegressor
from quorix.testsuite.validation_suite import LocalTestSuite
from quorix.utils import store
from quorix.utils.registry import list_registered_models_
from tests.dashboard.project_store import (
    CLASSIFICATION,
    REGRESSION,
    make_project,
    project_tags,
    register_small_dataset,
    register_small_models,
    small_frame,
)

pytestmark = pytest.mark.usefixtures("demo_store", "one_thread_panels")  # the panels' models on one thread


@pytest.fixture
def scores(monkeypatch):
    """Every accuracy comparison the panels run: (keywords, value)."""
    computed = []
    original = LocalTestSuite.compare_accuracy_table

    def spy(self, *args, **kwargs):
        result = original(self, *args, **kwargs)
        computed.append((args, kwargs, result.value))
        return result

    monkeypatch.setattr(LocalTestSuite, "compare_accuracy_table", spy)
    return computed


# ---------------------------------------------------------------------------------------
# Driving the widgets as the browser does
# ---------------------------------------------------------------------------------------


def click(button):
    button.fire_event("click", {})


def pick(select, value):
    """The browser's change of a select's value."""
    select.set_state({"v_model": value})


def table_click(table, row):
    table._handle_event(None, {"event": "click_btn", "data": row}, [])


def param_widgets(panel):
    return dict(zip(panel.model_param_dict[panel.model_obj], panel.initial_params))


def train(panel, name, n_estimators="5", max_depth=None):
    widgets = param_widgets(panel)
    widgets["n_estimators"].v_model = n_estimators
    if max_depth is not None:
        widgets["max_depth"].v_model = max_depth
    panel.name_wid.v_model = name
    click(panel.train_btn)


def messages(panel):
    return panel.whole_panel.children[0].children[-2].children


def alerts_of(panel):
    return [widget for widget in messages(panel) if type(widget).__name__ == "Alert"]


def shown(widget):
    return "d-none" not in (widget.class_ or "")


def registered_versions(name):
    """(version, "dataset" tag) of every registered version of ``name``."""
    frame = list_registered_models_(mlflow_client=store.open_client(), name=name)
    return [(int(row["Version"]), row["Tags"].get("dataset")) for row in frame.to_dict("records")]


def entries(exp):
    return set(project_tags(exp).get("models", "").split(","))


def shown_rows(panel):
    """Rows of the registered-model table as mappings, whatever the table's shape."""
    table = panel.leaderboard_out
    if isinstance(panel, ModelLeaderboardPanel):
        return list(table.items)
    return [dict(zip(table.headers, row)) for row in table.desserts]


def delete_row(panel, model):
    row = next(r for r in shown_rows(panel) if r["Model"] == model)
    if isinstance(panel, ModelLeaderboardPanel):
        table_click(panel.leaderboard_out, row)
    else:
        table_click(panel.leaderboard_out, [row[h] for h in panel.leaderboard_out.headers])


def fresh_dataset(task=REGRESSION, seed=0):
    """A registered split data set of its own (registered models are listed per data set)."""
    return register_small_dataset(task, name="set-" + uuid.uuid4().hex[:8], seed=seed)


def open_panel(cls, exp):
    panel = cls(experiment=exp)
    panel.show_panel()
    return panel


def assert_scores_from_comparison(rows, computed):
    """Every shown score is one that the suite's comparison computed (4 decimals)."""
    assert computed and all(kw == {"train_dataset": "train", "test_dataset": "test", "metric": None}
                            for _, kw, _ in computed)
    value = computed[-1][2]
    for row in rows:
        label = next(label for label in value if label.rsplit("-", 1)[0] == row["Model"])
        for column, cell in row.items():
            if column != "Model":
                split, metric = column.split(" ")
                assert cell == round(value[label][metric][split], 4)


# ---------------------------------------------------------------------------------------
# The model-training panel
# ---------------------------------------------------------------------------------------


def test_zoo_panel_trains_registers_and_deletes(small_datasets, scores):
    name = fresh_dataset()
    exp = make_project(dataset=name)
    panel = ModelZooPanel(exp)
    assert panel.model_zoo.experiment_name == name + ":" + exp.name and panel.model_zoo.models == {}
    assert (panel.model_type_select.v_model, panel.model_obj, panel.name_wid.v_model) == (
        "XGBoost", "QxXGBRegressor", "XGBoost")
    assert panel.param_dict == {"train": {}} and panel.distribution_msg is None
    widget = panel.show_panel()
    assert widget is panel.whole_panel
    assert messages(panel)[-1] is panel.snackbar and panel.snackbar.children[0] == "Model Registered"
    area = panel.switch_dict["train"]["output_area"]
    assert len(area) == 6 and panel.whole_panel.children[1].children[0].children == area
    assert [area[i].children[0].children[0] for i in (0, 3, 4)] == [
        "Model Parameters", "Trained Model Leaderboard", "Registered Model Leaderboard"]
    # nothing registered yet: both leaderboards hidden, the progress bar too
    assert not shown(panel.trained_card) and not shown(panel.register_card)
    assert not shown(panel.model_train_progress) and panel.leaderboard_out.desserts == []

    for depth in ("2", "3", "2"):
        train(panel, "gbm", max_depth=depth)
    assert panel.model_zoo.list_model_names() == ["gbm", "gbm_v2", "gbm_v3"]
    table = panel.table_out
    assert table.headers == ["Model", "Start Time", "Duration", "train MSE", "test MSE", "train MAE", "test MAE"]
    assert sorted(r[0] for r in table.desserts) == ["gbm", "gbm_v2", "gbm_v3"]
    tests = [r[4] for r in table.desserts]
    assert tests == sorted(tests)
    assert all(round(c, 4) == c for r in table.desserts for c in r[2:])
    assert set(table.item_to_edit) == {"gbm", "gbm_v2", "gbm_v3"}
    assert table.item_to_edit["gbm_v2"]["desserts"][1] == ["max_depth", "3"]
    assert shown(panel.trained_card) and not shown(panel.model_train_progress)

    # register: the snackbar, the card, the version tagged with the data set, the project entry
    best = table.desserts[0][0]
    table_click(table, table.desserts[0])
    assert panel.snackbar.v_model is True and table.disable_click is False and shown(panel.register_card)
    assert registered_versions(best) == [(1, name)] and name + ":" + best in entries(exp)
    rows = shown_rows(panel)
    assert [r["Model"] for r in rows] == [best]
    assert panel.leaderboard_out.item_to_edit[best]["headers"] == ["Parameter", "Value"]
    assert_scores_from_comparison(rows, scores)

    # delete: the version and the entry go, the empty card hides
    delete_row(panel, best)
    assert registered_versions(best) == [] and name + ":" + best not in entries(exp)
    assert panel.leaderboard_out.desserts == [] and not shown(panel.register_card)


def test_zoo_panel_classification_layout(small_datasets):
    exp = make_project(dataset=small_datasets["classification"])
    panel = open_panel(ModelZooPanel, exp)
    assert panel.model_obj == "QxXGBClassifier"
    train(panel, "shallow", n_estimators="2", max_depth="1")
    train(panel, "deep", n_estimators="8", max_depth="3")
    table = panel.table_out
    assert table.headers == ["Model", "Start Time", "Duration", "train AUC", "test AUC", "train ACC", "test ACC"]
    aucs = [r[4] for r in table.desserts]
    assert len(aucs) == 2 and aucs == sorted(aucs, reverse=True)


@pytest.fixture(scope="module")
def zoo_panel(small_datasets):
    exp = make_project(dataset=small_datasets["regression"])
    return open_panel(ModelZooPanel, exp)


@pytest.mark.parametrize("typed, message", [
    ("two words", SPACE_MESSAGE),
    ("trailing ", SPACE_MESSAGE),
    ("", "Model name must be a plain name"),
    ("..", "Model name must be a plain name"),
    ("../escape", "Model name must be a plain name"),
    ("a,b", "Model name must be a plain name"),
    ("data:set", "Model name must be a plain name"),
])
def test_names_the_store_would_refuse_train_nothing(zoo_panel, typed, message):
    panel = zoo_panel
    before = dict(panel.model_zoo.models)
    train(panel, typed)
    alert = messages(panel)[-1]
    # one refusal shows: those of earlier clicks went at this click
    assert alerts_of(panel) == [alert] and alert.type == "error" and alert.closable is True
    assert alert.children[0].startswith(message)
    assert panel.model_zoo.models == before and not shown(panel.model_train_progress)
    assert isinstance(panel.model, QxXGBRegressor) and panel.model not in before.values()


def test_repeated_names_count_per_typed_text(zoo_panel):
    panel = zoo_panel
    for typed in ("rep", "rep", "rep_v2"):
        train(panel, typed)
    assert [n for n in panel.model_zoo.list_model_names() if n.startswith("rep")] == ["rep", "rep_v2", "rep_v2_v2"]
    assert panel.repeated_model_dict["rep"] == 2


@pytest.mark.parametrize("increasing, decreasing, expected", [
    ([], [], (0, 0, 0, 0, 0)),
    (["x1", "x3"], ["x2"], (1, -1, 1, 0, 0)),
    (["x4"], ["x4", "group"], (0, 0, 0, 1, -1)),  # a feature in both lists is increasing
])
def test_monotone_constraints_follow_the_data_set(zoo_panel, increasing, decreasing, expected):
    panel = zoo_panel
    widgets = param_widgets(panel)
    assert widgets["mono_increasing_list"].items == panel.ds.feature_names
    widgets["mono_increasing_list"].v_model = increasing
    widgets["mono_decreasing_list"].v_model = decreasing
    params = panel._render_params()
    assert params["monotone_constraints"] == expected
    assert not {"mono_increasing_list", "mono_decreasing_list"} & set(params)
    widgets["mono_increasing_list"].v_model = widgets["mono_decreasing_list"].v_model = []


@pytest.mark.parametrize("display, expected", [
    ("LightGBM", {"verbose": -1}),
    ("CatBoost", {"silent": True, "learning_rate": None}),
    ("GLM", {"feature_names": ["x1", "x2", "x3", "x4", "group"]}),
    ("Decision Tree", {"max_depth": 3}),
])
def test_model_type_change_rebuilds_the_parameters(zoo_panel, display, expected):
    panel = zoo_panel
    if display not in config.MODEL_NAME_GENERAL.values():
        pytest.skip("%s does not import here" % display)
    panel.name_wid.v_model = "typed-by-user"
    pick(panel.model_type_select, display)
    try:
        key = panel.inverse_name_dict[display]
        assert panel.model_obj == config.MODEL_NAME_DICT[key][0] and panel.model is None
        assert panel.name_wid.v_model == default_model_name(display)  # a name the panel accepts
        assert panel.param_row.children[0].children[0] is panel.initial_params[0]
        assert all(col.cols == "12" and col.sm == "4" for col in panel.param_row.children)
        params = panel._render_params()
        assert {k: params[k] for k in expected} == expected
        if display == "GLM":
            assert params["feature_types"] == panel.ds.feature_types
        config.MODEL_DICT[panel.model_obj](**params)  # the class takes them
    finally:
        pick(panel.model_type_select, "XGBoost")


# (XGBoost is given n_jobs=1 by the fixture above: a count of the user's, kept.)
@pytest.mark.parametrize("display, key", [("LightGBM", "n_jobs"), ("CatBoost", "thread_count")])
def test_training_uses_the_thread_bound(zoo_panel, display, key, monkeypatch):
    from quorix import _native
    from quorix.utils import threads

    if display not in config.MODEL_NAME_GENERAL.values():
        pytest.skip("%s does not import here" % display)
    monkeypatch.setattr(threads, "process_threads", lambda: 2)  # the process may use two CPUs
    pool = _native.set_max_threads(4)
    pick(zoo_panel.model_type_select, display)
    try:
        train(zoo_panel, "bound-" + display.lower())
        trained = zoo_panel.model_zoo.get_model(zoo_panel.name_wid.v_model)
        assert trained.estimator.get_params()[key] == 2
    finally:
        _native.set_max_threads(pool)
        pick(zoo_panel.model_type_select, "XGBoost")


def test_missing_cells_refuse_only_the_model_types_that_need_them_imputed():
    from tests.dashboard.project_store import register_messy_dataset

    name = register_messy_dataset("messy-zoo")  # missing cells in "x1" and "city"
    exp = make_project(dataset=name)
    panel = open_panel(ModelZooPanel, exp)
    shown_before = len(messages(panel))
    pick(panel.model_type_select, "GLM")
    try:
        click(panel.train_btn)
        alert = messages(panel)[-1]
        assert len(messages(panel)) == shown_before + 1 and alert.type == "error" and alert.closable is True
        assert alert.children[0] == (
            "GLM cannot train on missing cells, and x1, city have them. Impute them in the data processing panel "
            "(exp.data_process(), Imputation) and process the data set again, or train "
            + ", ".join(config.MODEL_NAME_GENERAL[k] for k in config.MISSING_VALUE_TYPES
                        if k in config.MODEL_NAME_GENERAL) + ".")
        assert panel.model_zoo.models == {}
    finally:
        pick(panel.model_type_select, "XGBoost")
    train(panel, "gbm")  # trains on them as they are, and the refusal goes
    assert panel.model_zoo.list_model_names() == ["gbm"] and len(messages(panel)) == shown_before


# ---------------------------------------------------------------------------------------
# The registered-model leaderboard panel
# ---------------------------------------------------------------------------------------


def test_leaderboard_panel_lists_and_deletes(small_datasets, scores):
    name = fresh_dataset()
    exp = make_project(dataset=name)
    register_small_models(exp, name, ["my-gbm", "plain"])
    panel = ModelLeaderboardPanel(exp)
    assert panel.model_zoo.experiment_name == name + ":" + exp.name
    assert list(panel.switch_dict) == ["leaderboard"] and panel.switch_dict["leaderboard"]["display_name"] == "Training"
    panel.show_panel()
    assert panel.whole_panel.children[0].children[0].children == ["Model Training"]
    area = panel.switch_dict["leaderboard"]["output_area"]
    assert len(area) == 2 and area[0] is panel.register_card
    assert area[0].children[0].children == ["Registered Model Leaderboard"]
    table = panel.leaderboard_out
    assert [h["value"] for h in table.headers] == [
        "Model", "train MSE", "test MSE", "train MAE", "test MAE", "param", "delete"]
    assert [h["text"] for h in table.headers][-2:] == ["Parameter", "Delete"]
    rows = table.items
    assert sorted(r["Model"] for r in rows) == ["my-gbm", "plain"]  # the version suffix is dropped
    assert [r["test MSE"] for r in rows] == sorted(r["test MSE"] for r in rows)
    assert_scores_from_comparison(rows, scores)
    assert table.item_to_edit["my-gbm"]["desserts"] == [
        ["n_estimators", "5"], ["max_depth", "2"], ["learning_rate", "0.3"], ["random_state", "0"]]

    table_click(table, next(r for r in rows if r["Model"] == "plain"))
    assert [r["Model"] for r in table.items] == ["my-gbm"]
    assert registered_versions("plain") == [] and name + ":plain" not in entries(exp)
    table_click(table, table.items[0])
    assert table.items == [] and [h["value"] for h in table.headers] == ["param", "delete"]


def test_leaderboard_scores_the_last_qualifying_version(small_datasets, scores):
    name = fresh_dataset(CLASSIFICATION)
    exp = make_project(dataset=name)
    register_small_models(exp, name, ["versioned"], n_estimators=2)
    register_small_models(exp, name, ["versioned"], n_estimators=6)
    other = fresh_dataset(CLASSIFICATION, seed=3)
    register_small_models(exp, other, ["versioned"], n_estimators=4)  # version 3, another data set
    panel = open_panel(ModelLeaderboardPanel, exp)
    assert [r["Model"] for r in panel.leaderboard_out.items] == ["versioned"]
    assert list(scores[-1][2]) == ["versioned-2"]
    # the dialog shows the scored version (the latest one is another data set's, possibly another project's)
    assert ["n_estimators", "6"] in panel.leaderboard_out.item_to_edit["versioned"]["desserts"]
    # a data set outside the project lists nothing there, but the trained leaderboard lists its model
    panel.load_experiment_data(name=other)
    assert panel._get_registered_leaderboard().empty
    assert list(panel._get_trained_leaderboard()["Model"]) == ["versioned"]


@pytest.mark.parametrize("names, expected", [
    (["lgbm-3", "credit-gbm-12", "ridge", "abc-"], ["lgbm", "credit-gbm", "", "abc"]),
    (["twin", "twin"], ["", ""]),  # models named alike stay two rows
])
def test_leaderboard_names_and_columns(small_datasets, names, expected):
    ds = LocalDataSet().load_registered_data(small_datasets["regression"])
    models = []
    for depth, model_name in enumerate(names, start=1):
        model = QxXGBRegressor(n_estimators=3, max_depth=depth, n_jobs=1, name=model_name)
        x, y, w = ds.get_X_y_data(dataset="train")
        models.append(model.fit(x, y, sample_weight=w))
    panel = object.__new__(ModelLeaderboardPanel)
    panel.ds = ds
    frame = panel._get_leaderboard(models)
    assert list(frame.columns) == ["Model", "train MSE", "test MSE", "train MAE", "test MAE"]  # no R2
    assert sorted(frame["Model"]) == sorted(expected)
    assert list(frame["test MSE"]) == sorted(frame["test MSE"])


# ---------------------------------------------------------------------------------------
# Mended behaviour, for both panels
# ---------------------------------------------------------------------------------------

PANELS = [ModelZooPanel, ModelLeaderboardPanel]


@pytest.mark.parametrize("cls", PANELS)
def test_delete_uses_the_picked_processed_data_set(small_datasets, cls):
    """A model registered on a processed set is deleted from the panel showing that set."""
    raw = fresh_dataset()
    exp = make_project(dataset=raw, multiple=True)
    processed = register_small_dataset(REGRESSION, name="%s_md_%s" % (raw, exp.name), seed=1)
    exp.link_dataset(processed, md=True)
    kept, gone = "kept-" + cls.__name__, "gone-" + cls.__name__
    register_small_models(exp, raw, [kept])
    register_small_models(exp, processed, [kept, gone])
    panel = open_panel(cls, exp)
    pick(panel.dataset_select, processed)
    assert panel.ds.name == processed and panel.model_zoo.experiment_name == processed + ":" + exp.name
    assert sorted(r["Model"] for r in shown_rows(panel)) == sorted([gone, kept])
    delete_row(panel, gone)
    delete_row(panel, kept)
    assert registered_versions(gone) == [] and registered_versions(kept) == [(1, raw)]
    assert {processed + ":" + gone, processed + ":" + kept}.isdisjoint(entries(exp))
    assert raw + ":" + kept in entries(exp)
    assert shown_rows(panel) == []


@pytest.mark.parametrize("cls", PANELS)
def test_a_data_set_change_rebuilds_the_tab(small_datasets, cls):
    raw = fresh_dataset()
    exp = make_project(dataset=raw, multiple=True)
    processed = "%s_md_%s" % (raw, exp.name)  # a processed set whose features are renamed
    frame = small_frame(REGRESSION, rows=300, seed=2).rename(columns={"x1": "z1", "x2": "z2"})
    ds = LocalDataSet().load_dataframe(frame, name=processed)
    ds.set_random_split(test_ratio=0.2, random_state=0)
    ds.register(name=processed)
    exp.link_dataset(processed, md=True)
    register_small_models(exp, raw, ["on-raw"])
    register_small_models(exp, processed, ["on-processed"])
    panel = open_panel(cls, exp)
    assert [r["Model"] for r in shown_rows(panel)] == ["on-raw"]
    old_zoo, old_area = panel.model_zoo, list(panel.whole_panel.children[1].children[0].children)
    if cls is ModelZooPanel:
        train(panel, "local")
    pick(panel.dataset_select, processed)
    assert [r["Model"] for r in shown_rows(panel)] == ["on-processed"]
    assert panel.model_zoo is not old_zoo and panel.model_zoo.models == {}
    body = panel.whole_panel.children[1].children[0].children
    assert body and body[0] is not old_area[0]
    if cls is ModelZooPanel:
        assert not shown(panel.trained_card) and panel.table_out.desserts == [] and panel.model is None
        # the monotonicity choices and the constraints follow the new data set
        widgets = param_widgets(panel)
        assert widgets["mono_increasing_list"].items == ["z1", "z2", "x3", "x4", "group"]
        widgets["mono_increasing_list"].v_model = ["z2"]
        assert panel._render_params()["monotone_constraints"] == (0, 1, 0, 0, 0)


@pytest.mark.parametrize("cls", PANELS)
@pytest.mark.parametrize("damage", ["corrupt", "missing"])
def test_a_model_that_cannot_be_loaded_is_skipped(small_datasets, cls, damage):
    name = fresh_dataset(CLASSIFICATION)
    exp = make_project(dataset=name)
    broken = "broken-%s-%s" % (cls.__name__[:8], damage)
    register_small_models(exp, name, ["fine-" + broken, broken])
    (path,) = glob.glob(os.path.join(os.environ["MLFLOW_HOME"], "mlruns", "*", "*", "artifacts", broken + ".pkl"))
    if damage == "corrupt":
        with open(path, "wb") as f:
            f.write(b"not a pickle")
    else:
        os.remove(path)
    import warnings

    # said in the panel (a warning alert of the tab's run), not printed under the cell
    with warnings.catch_warnings(record=True) as escaped:
        warnings.simplefilter("always")
        panel = open_panel(cls, exp)
    assert not [w for w in escaped if broken in str(w.message)]
    notes = [a.children[0] for a in panel._messages.children if getattr(a, "type", None) == "warning"]
    assert len(notes) == 1 and broken in notes[0], notes
    assert [r["Model"] for r in shown_rows(panel)] == ["fine-" + broken]
    params = panel.leaderboard_out.item_to_edit
    assert params[broken] == {"desserts": [], "headers": ["Parameter", "Value"]}
    assert params["fine-" + broken]["desserts"]
    exp.delete_model(name=broken, dataset=name)  # later listings need not load it


@pytest.mark.parametrize("first, second", [(ModelZooPanel, ModelLeaderboardPanel),
                                           (ModelLeaderboardPanel, ModelZooPanel)])
def test_panels_never_share_parameter_rows(small_datasets, first, second):
    shared = copy.deepcopy(config.MODEL_PARAM_DICT)
    a = first(experiment=make_project(dataset=small_datasets["regression"]))
    b = second(experiment=make_project())  # a project without data: no feature names
    assert a.model_param_dict is not b.model_param_dict
    assert a.model_param_dict["QxXGBRegressor"]["mono_increasing_list"]["info"] == ["x1", "x2", "x3", "x4", "group"]
    assert b.model_param_dict["QxXGBRegressor"]["mono_increasing_list"]["info"] == []
    a.model_param_dict["QxXGBRegressor"]["n_estimators"]["output"] = 7
    assert b.model_param_dict["QxXGBRegressor"]["n_estimators"]["output"] == 100
    assert config.MODEL_PARAM_DICT == shared  # the shared table is never written
    assert all("output" in row and "label" in row for rows in b.model_param_dict.values() for row in rows.values())


def test_training_without_a_data_set_says_so():
    panel = open_panel(ModelZooPanel, make_project())
    assert panel.model_obj == "QxXGBClassifier"  # an empty data set counts as classification
    train(panel, "fine")
    alert = messages(panel)[-1]
    assert alert.children == ["Please select a registered dataset."] and alert.closable is True
    assert panel.model_zoo.models == {} and not shown(panel.model_train_progress)


@pytest.mark.parametrize("cls, tab", [(ModelZooPanel, "train"), (ModelLeaderboardPanel, "leaderboard")])
def test_parameter_specification_argument(cls, tab, monkeypatch):
    with pytest.raises(TypeError, match="param_dict"):
        cls(experiment=None, param_dict=[])  # refused before the base is touched
    exp = make_project()
    calls = []
    monkeypatch.setattr(cls, "sort_out_param", lambda self: calls.append(self))
    given = {"mine": {}}
    assert cls(experiment=exp, param_dict=given).param_dict is given and calls == []
    assert cls(experiment=exp).param_dict == {tab: {}} and len(calls) == 1


@pytest.mark.parametrize("launcher, cls", [("model_train", ModelZooPanel), ("model_leaderboard", ModelLeaderboardPanel)])
def test_launchers_open_the_real_panels(small_datasets, launcher, cls):
    assert getattr(experiment_module, cls.__name__) is cls
    exp = make_project(dataset=small_datasets["regression"])
    widget = getattr(exp, launcher)()
    assert isinstance(widget._panel, cls) and widget._panel.dataset_select.disabled is True


# ---------------------------------------------------------------------------------------
# Projects on one data set: each lists its own models
# ---------------------------------------------------------------------------------------


@pytest.fixture
def two_projects():
    """Projects "a" and "b" on one data set: both register "shared" (a with 2 trees, b with
    4), a also "a-only"; the set is the processed one of both."""
    name = fresh_dataset(CLASSIFICATION)
    a, b = make_project("a", dataset=name), make_project("b", dataset=name)
    for exp in (a, b):
        exp.link_dataset(name, md=True)
    register_small_models(a, name, ["shared", "a-only"], n_estimators=2)
    register_small_models(b, name, ["shared"], n_estimators=4)
    return a, b, name


def registry_model_rows(exp):
    from quorix.dashboard.panels.registry_view import RegistryPanel

    panel = RegistryPanel()
    panel._get_experiments_()
    panel._view_model_(next(row for row in panel.exps if row["name"] == exp.name))
    return [(row["Name"], row["Dataset"], panel.params[row["Entry"]]["desserts"]) for row in panel.models]


def trees(rows):
    return next(value for key, value in (rows if isinstance(rows[0], list) else
                                         [(r["Parameter"], r["Value"]) for r in rows]) if key == "n_estimators")


@pytest.mark.parametrize("project, expected", [(0, {"shared": "2", "a-only": "2"}), (1, {"shared": "4"})])
def test_a_project_lists_only_its_own_models(two_projects, project, expected):
    """Leaderboard panel, training panel, registry hub and ``get_models``: the models of the
    project's "models" tag, each at the version the project registered."""
    exp, name = two_projects[project], two_projects[2]
    board = open_panel(ModelLeaderboardPanel, exp)
    assert sorted(r["Model"] for r in board.leaderboard_out.items) == sorted(expected)
    assert {model: trees(table["desserts"]) for model, table in board.leaderboard_out.item_to_edit.items()} == expected
    zoo_panel = open_panel(ModelZooPanel, exp)
    assert sorted(row[0] for row in zoo_panel.leaderboard_out.desserts) == sorted(expected)
    hub = registry_model_rows(exp)
    assert {model: trees(rows) for model, _, rows in hub} == expected and {ds for _, ds, _ in hub} == {name}
    models = exp.get_models()
    assert {model: str(models.get_model(model).get_params()["n_estimators"]) for model in models.models} == expected


def test_the_data_sets_listing_shows_every_project(two_projects):
    a, b, name = two_projects
    # stored without the "project" tag (as before it was written): the zoo's experiment names the project
    register_small_models(a, name, ["legacy"], register=False).register("legacy")
    board = open_panel(ModelLeaderboardPanel, b)
    frame = board._get_trained_leaderboard()
    assert list(frame.columns[:2]) == ["Model", "Project"]
    assert sorted(zip(frame["Model"], frame["Project"])) == [("a-only", a.name), ("legacy", a.name),
                                                              ("shared", a.name), ("shared", b.name)]


def test_deleting_a_projects_model_keeps_the_other_projects_version(two_projects):
    a, b, name = two_projects
    a.delete_model("shared", name)
    versions = list_registered_models_(mlflow_client=store.open_client(), name="shared")
    assert [tags.get("project") for tags in versions["Tags"] if tags["dataset"] == name] == [b.name]
    assert [record["Name"] for record in b.registered_models()] == ["shared"]
    assert [record["Name"] for record in a.registered_models()] == ["a-only"]
