"""The model tuning panel driven as clicks drive it: the search space, the parameter rows,
grid and random runs with their leaderboard and chart, every alert, registering a tuned
model, the two picker reactions and the launcher."""

from __future__ import annotations

import copy

import IPython.display
import ipyvuetify as v
import ipywidgets as widgets
import numpy as np
import pytest

from quorix.dashboard import experiment as experiment_module
from quorix.dashboard import panels
from quorix.dashboard.panels import tuning_view
from quorix.dashboard.panels.config import MODEL_PARAM_DICT
from quorix.dashboard.panels.tuning_view import ModelTunePanel
from quorix.utils.constants import CLASSIFICATION_METRICS, REGRESSION_METRICS
from tests.dashboard.project_store import make_project, one_thread, project_tags, register_small_dataset

FEATURES = ["x1", "x2", "x3", "x4", "group"]


@pytest.fixture(autouse=True)
def _one_thread():
    with one_thread():
        yield


# ---------------------------------------------------------------------------------------
# Helpers: what a kernel does with output areas, and the tab's widgets by position
# ---------------------------------------------------------------------------------------


class Capture:
    """Output areas capture what is displayed inside their ``with`` block, as in a kernel;
    errors raised inside still propagate (a kernel would show them in the area)."""

    def __init__(self):
        self.stack, self.shown = [], {}

    def of(self, out):
        return self.shown.setdefault(id(out), [])

    def enter(self, out):
        self.stack.append(out)
        return out

    def exit(self, out, etype, evalue, tb):
        self.stack.pop()
        return False

    def display(self, *objs, **kwargs):
        if self.stack:
            self.of(self.stack[-1]).extend(objs)

    def clear(self, *args, **kwargs):
        if self.stack:
            self.of(self.stack[-1]).clear()


@pytest.fixture
def capture(monkeypatch):
    cap = Capture()
    monkeypatch.setattr(widgets.Output, "__enter__", lambda out: cap.enter(out))
    monkeypatch.setattr(widgets.Output, "__exit__", lambda out, *exc: cap.exit(out, *exc))
    monkeypatch.setattr(tuning_view, "display", cap.display)
    monkeypatch.setattr(tuning_view, "clear_output", cap.clear)
    monkeypatch.setattr(IPython.display, "display", cap.display)  # the chart library's display
    return cap


@pytest.fixture
def tuner_calls(monkeypatch):
    """The tuners the run builds, recording the keywords of each ``run``."""
    calls = []
    for name in ("ModelTuneGridSearch", "ModelTuneRandomSearch"):
        real = getattr(tuning_view, name)

        class Spy(real):
            def run(self, **kwargs):
                calls.append((type(self).__mro__[1].__name__, kwargs))
                return super().run(**kwargs)

        monkeypatch.setattr(tuning_view, name, Spy)
    return calls


class Tab:
    """The widgets of the tuning tab, found by their positions in the layout."""

    def __init__(self, panel):
        self.panel = panel
        self.state = panel._tune_tab
        layout = panel.switch_dict["tune"]["output_area"]
        assert len(layout) == 4 and layout[3] is panel.register_card
        card, actions, output_card, _ = layout
        self.area = card.children[1].children[0]
        self.add = card.children[2].children[0]
        self.area2 = card.children[5].children[0]
        self.add2 = card.children[6].children[0]
        self.progress = card.children[7].children[0]
        self.tune = actions.children[0].children[0]
        self.name = actions.children[1].children[0]
        self.out = output_card.children[0].children[0]
        self.register_out = self.state.register_out  # under the leaderboard


def visible(widget):
    return "d-none" not in (widget.class_ or "").split()


def pick(select, value):
    select.v_model = value
    select.fire_event("change", value)


def add_tuned(tab, name, low=None, high=None, grid=None, scale=None, values=None):
    tab.add.fire_event("click", {})
    row = tab.area.children[-1]
    if row.children[0].children[0].v_model != name:
        pick(row.children[0].children[0], name)
    inputs = [col.children[0] for col in row.children]
    if values is not None:
        inputs[1].v_model = values
    for position, value in ((1, scale), (2, low), (3, high), (4, grid)):
        if value is not None:
            inputs[position].v_model = value
    return row


def add_fixed(tab, name, value):
    tab.add2.fire_event("click", {})
    row = tab.area2.children[-1]
    if row.children[0].children[0].v_model != name:
        pick(row.children[0].children[0], name)
    row.children[1].children[0].v_model = value
    return row


def shown_alerts(capture, tab):
    return [(w.children[0], w.type, w.closable, w.class_) for out in (tab.out, tab.register_out)
            for w in capture.of(out) if isinstance(w, v.Alert)]


def sm(row):
    return [col.sm for col in row.children]


@pytest.fixture(scope="module")
def projects(small_datasets):
    """Two projects: one on the regression set, one on the classification set that also
    offers the regression set as a processed data set."""
    reg = make_project("tune-reg", dataset=small_datasets["regression"])
    cls = make_project("tune-cls", dataset=small_datasets["classification"], multiple=True)
    cls.link_dataset(small_datasets["regression"], md=True)
    return {"regression": reg, "classification": cls}


def open_panel(exp):
    panel = ModelTunePanel(experiment=exp)
    panel.show_panel()
    return panel, Tab(panel)


# ---------------------------------------------------------------------------------------
# Search space
# ---------------------------------------------------------------------------------------

L, G, E = "Linear", "Logarithmic", "Exponential"

SPACE_CASES = [
    # (min_, max_, grid_, method, integer, transform) -> values, or the error's message
    ((0, 1, 5, "Grid", False, L), [0.0, 0.25, 0.5, 0.75, 1.0]),
    ((0, 1, 11, "Grid", False, L), [0.0, 0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9, 1.0]),
    ((0.123, 1.123, 3, "Grid", False, L), [0.1, 0.6, 1.1]),
    ((0.1, 0.9, 4, "Grid", False, L), [0.1, 0.3666666666666667, 0.6333333333333333, 0.9]),
    ((0, 0.0001, 5, "Grid", False, L), [0.0, 2.5e-05, 5e-05, 7.5e-05, 0.0001]),
    ((1, 10, 4, "Grid", True, L), [1, 4, 7, 10]),
    ((1, 10, 5, "Grid", True, L), [1, 3, 5, 7, 9]),
    ((1, 3, 3, "Grid", True, L), [1, 2, 3]),
    ((1, 3, 4, "Grid", True, L), "n_grid of integer should be less than (max-min)"),
    ((0.5, 10.5, 3, "Grid", True, L), [0, 6, 10]),
    ((1, 1000, 4, "Grid", False, G), [1.0, 10.0, 100.0, 1000.0]),
    ((0, 1, 3, "Grid", False, G), [1e-16, 1e-08, 1.0]),
    ((1, 10, 10, "Grid", True, G), [1, 1, 2, 2, 3, 4, 5, 6, 8, 10]),
    ((-1, 1, 3, "Grid", False, G), "Logarithm scale only allows value larger than 0"),
    ((0, 1, 3, "Grid", False, E), [0.0, 0.7403626894942439, 1.0]),
    ((0, 3, 4, "Grid", True, E), [0, 3, 3, 3]),
    ((0, 10, 3, "Grid", False, E), "Exponential scale only allows range [0,10)"),
    ((-1, 1, 3, "Grid", False, E), "Exponential scale only allows range [0,10)"),
    ((5.0, 2.0, 1, "Grid", False, L), [5.0]),
    ((5.0, 2.0, 1, "Grid", True, L), [5.0]),
    ((0, 1, 0, "Grid", False, L), "n_grid must larger than 0"),
    ((0, 1, -2, "Random", False, L), "n_grid must larger than 0"),
    ((0, 1, None, "Random", True, L), "n_grid cannot be None when type is integer"),
    ((0, 1, None, "Grid", True, L), "n_grid cannot be None when type is integer"),
    ((0, 1, None, "Grid", False, L), "n_grid cannot be None when method is grid"),
    ((2, 1, 3, "Grid", False, L), "Min value cannot be larger than max value"),
    ((0.123, 0.123, 3, "Grid", False, L), [0.1, 0.1, 0.1]),
    ((0, 1, 3, "Grid", False, "Square"), ValueError),
    ((0, float("inf"), 3, "Grid", False, L), "Min and max values must be finite numbers"),
]


@pytest.mark.parametrize("args, expected", SPACE_CASES)
def test_search_space(args, expected):
    space = object.__new__(ModelTunePanel)._get_search_space  # reads no field of the panel
    if isinstance(expected, list):
        got = space(*args)
        assert got == expected
        assert [type(x) for x in got] == [type(x) for x in expected]
    elif isinstance(expected, str):
        with pytest.raises(ValueError) as info:
            space(*args)
        assert str(info.value) == expected
    else:
        with pytest.raises(expected):
            space(*args)


def test_search_space_dense_list_and_keywords():
    space = object.__new__(ModelTunePanel)._get_search_space
    dense = space(min_=0, max_=1, grid_=None, method="Random")
    assert len(dense) == 10000 and dense[0] == 0.0 and dense[-1] == 1.0
    assert dense[1] == pytest.approx(0.00010001) and dense == sorted(dense)
    assert space(0, 1, 7, "Random") == space(0, 1, 7, "Grid") == space(0, 1, 7)
    with pytest.raises(TypeError):
        space(0)
    with pytest.raises(TypeError):
        space(0, 1, 5, "Grid", False, "Linear", "extra")


# ---------------------------------------------------------------------------------------
# Construction, display and the tab
# ---------------------------------------------------------------------------------------


@pytest.mark.parametrize("task", ["regression", "classification"])
def test_construction(projects, small_datasets, task):
    exp = projects[task]
    before = copy.deepcopy(MODEL_PARAM_DICT)
    panel = ModelTunePanel(experiment=exp)
    metrics = REGRESSION_METRICS if task == "regression" else CLASSIFICATION_METRICS
    assert panel.metric_select.items == list(metrics) and panel.metric_select.v_model == [metrics[0]]
    assert panel.model_obj == ("QxXGBRegressor" if task == "regression" else "QxXGBClassifier")
    assert (panel.model_type, panel.model_name, panel.model_type_select.v_model) == ("xgboost", "XGBoost", "XGBoost")
    assert panel.inverse_name_dict["XGBoost"] == "xgboost"
    assert panel.method_select.items == ["Grid", "Random"] and panel.method_select.v_model == "Grid"
    assert panel.grid_select.v_model == 5 and not visible(panel.grid_select)
    assert panel.param_dict == {"tune": {}}
    assert list(panel.switch_dict) == ["tune"]
    tab = panel.switch_dict["tune"]
    assert (tab["display_name"], tab["update_func"], tab["icon"], tab["output_area"], tab["latest_result"]) == (
        "Training", None, "mdi-application", [], None)
    assert tab["panel_func"] == panel._tune_panel
    assert panel.fixed_height == 750
    assert panel.model_zoo.experiment_name == small_datasets[task] + ":" + exp.name
    assert panel.result_table.items == [] and panel.result_table.headers == []
    assert panel.search_result is None and panel.new_search_result is None
    # the panel completes its own copy of the model table; the shared one stays as it was
    assert MODEL_PARAM_DICT == before
    params = panel.model_param_dict
    assert params["QxXGBRegressor"]["mono_increasing_list"]["info"] == FEATURES
    assert params["QxLGBMClassifier"]["mono_decreasing_list"]["info"] == FEATURES
    assert params["QxXGBRegressor"]["mono_increasing_list"]["label"] == "Monotone Increasing"
    assert params["QxXGBRegressor"]["max_depth"]["label"] == "max_depth"
    assert params["QxXGBRegressor"]["learning_rate"]["output"] == 0.3
    assert params["QxCatBoostRegressor"]["learning_rate"]["output"] is None
    assert all("output" in spec for rows in params.values() for spec in rows.values())


def test_construction_refusals_and_an_empty_project(demo_store, projects):
    calls = []
    real = panels.BasePanel.__init__
    try:
        panels.BasePanel.__init__ = lambda self, **kw: calls.append(kw) or real(self, **kw)
        with pytest.raises(TypeError, match="param_dict"):
            ModelTunePanel(experiment=projects["regression"], param_dict=["tune"])
        assert calls == []
        given = {"tune": {"extra": {"default": "1", "type": int}}}
        panel = ModelTunePanel(experiment=projects["regression"], param_dict=given)
        assert calls[-1]["param_dict"] is given and panel.param_dict is given
        assert "output" not in given["tune"]["extra"]  # no sort_out_param of the panel's own
    finally:
        panels.BasePanel.__init__ = real
    # a project without a data set opens with the classification settings and no choices
    empty = make_project("tune-empty")
    panel = ModelTunePanel(experiment=empty)
    assert panel.model_obj == "QxXGBClassifier" and panel.metric_select.items == list(CLASSIFICATION_METRICS)
    assert panel.model_param_dict["QxXGBClassifier"]["mono_increasing_list"]["info"] == []
    assert panel.show_panel() is panel.whole_panel


def test_show_panel_and_the_tab(projects):
    panel = ModelTunePanel(experiment=projects["regression"])
    built = []
    real = panel.initialize_panel
    panel.initialize_panel = lambda *a: built.append(a) or real(*a)
    widget = panel.show_panel()
    assert widget is panel.whole_panel and built == [()]
    nav = panel.whole_panel.children[0]
    assert nav.children[-1] is panel.snackbar and panel.snackbar.v_model is False
    assert panel.snackbar.children[0] == "Model Registered"
    assert nav.children[1].children == [panel.dataset_select, panel.model_type_select]
    search = nav.children[-2].children[0]
    assert isinstance(search, v.Container)
    assert search.children == [panel.method_select, panel.metric_select, panel.grid_select]
    tab = Tab(panel)
    assert list(tab.state.available_tuning_param) == ["n_estimators", "max_depth", "learning_rate"]
    assert (tab.name.v_model, tab.name.disabled) == ("XGBoost-Tuned", True)
    assert not visible(panel.register_card) and not visible(tab.progress)
    assert tab.area.children == [] and tab.area2.children == []
    assert (tab.add.children, tab.add2.children, tab.tune.children) == (["ADD"], ["ADD"], ["Tune"])
    # the search method shows and hides "Search Iterations"
    for value, shown in (("Random", True), ("Other", True), ("Grid", False), ("Other", False)):
        pick(panel.method_select, value)
        assert visible(panel.grid_select) is shown


# ---------------------------------------------------------------------------------------
# Parameter rows
# ---------------------------------------------------------------------------------------


def test_tuned_rows(projects):
    panel, tab = open_panel(projects["regression"])
    first = add_tuned(tab, "n_estimators")
    select = first.children[0].children[0]
    assert select.items == ["n_estimators", "max_depth", "learning_rate"]
    assert select.label == "Parameter: Integer" and sm(first) == ["3", "2", "2", "2", "2", "1"]
    assert [col.cols for col in first.children] == ["14"] * 6
    assert [col.children[0].v_model for col in first.children[1:5]] == ["Linear", "1", "5000", "5"]
    pick(select, "learning_rate")
    assert select.label == "Parameter: Continuous" and len(first.children) == 6
    assert first.children[3].children[0].v_model == "1.0"
    # under "Random" a new float row has no grid size; an integer row keeps its own
    pick(panel.method_select, "Random")
    float_row = add_tuned(tab, "learning_rate")
    int_row = add_tuned(tab, "max_depth")
    assert float_row.children[4].children[0].v_model == ""
    assert int_row.children[4].children[0].v_model == "5"
    assert first.children[4].children[0].v_model == "5"  # rows added before stay as they are
    # the middle row goes, the others keep their order
    float_row.children[-1].children[0].fire_event("click", {})
    assert tab.area.children == [first, int_row] and float_row.children == []
    # a text parameter gives a 3-column row, in place; its close button still works
    pick(panel.model_type_select, "Mixture of Experts")
    tab = Tab(panel)
    assert list(tab.state.available_tuning_param) == ["n_clusters", "expert"]
    rows = [add_tuned(tab, "n_clusters") for _ in range(2)]
    pick(rows[0].children[0].children[0], "expert")
    assert sm(rows[0]) == ["3", "8", "1"] and rows[0].children[0].children[0].label == "Parameter: Categorical"
    assert rows[0].children[1].children[0].v_model == ["glm"]
    assert tab.area.children == rows
    rows[0].children[-1].children[0].fire_event("click", {})
    assert tab.area.children == [rows[1]]
    # a float row whose default is None (CatBoost picks its own rate) starts on the row's range
    pick(panel.model_type_select, "CatBoost")
    catboost = add_tuned(Tab(panel), "learning_rate")
    assert [col.children[0].v_model for col in catboost.children[1:4]] == ["Linear", "0.0001", "1.0"]


def test_fixed_rows(projects):
    panel, tab = open_panel(projects["regression"])
    row = add_fixed(tab, "n_estimators", "7")
    select = row.children[0].children[0]
    assert select.items == ["n_estimators", "max_depth", "learning_rate", "random_state"]
    assert select.label == "Parameter: Integer" and sm(row) == ["3", "4", "1"]
    keep = row.children[-1]
    pick(select, "learning_rate")
    assert select.label == "Parameter: Continuous" and row.children[-1] is keep
    assert row.children[1].children[0].v_model == "0.3"  # a new widget, from the default
    row.children[-1].children[0].fire_event("click", {})
    assert tab.area2.children == [row] and row.children == []  # an emptied row stays
    later = add_fixed(tab, "random_state", "3")
    assert tab.area2.children == [row, later]
    # a class with an on/off parameter: the row names its type
    pick(panel.model_type_select, "LightGBM")
    tab = Tab(panel)
    lgbm = add_fixed(tab, "linear_tree", True)
    assert lgbm.children[0].children[0].label == "Parameter: Boolean"
    assert isinstance(lgbm.children[1].children[0], v.Switch)


# ---------------------------------------------------------------------------------------
# Tuning runs
# ---------------------------------------------------------------------------------------


def test_grid_run_and_registration(projects, small_datasets, capture, tuner_calls):
    exp = projects["regression"]
    panel, tab = open_panel(exp)
    add_tuned(tab, "max_depth", low="2", high="3", grid="2")
    add_tuned(tab, "learning_rate", low="0.1", high="0.3", grid="2")
    add_fixed(tab, "n_estimators", "5")
    tab.tune.fire_event("click", {})
    assert shown_alerts(capture, tab) == []
    # the search: a grid over the rows, on one 80/20 hold-out split of the train positions
    [(tuner, kwargs)] = tuner_calls
    assert tuner == "ModelTuneGridSearch" and set(kwargs) == {"param_grid", "cv", "metric"}
    assert kwargs["param_grid"] == {"max_depth": [2, 3], "learning_rate": [0.1, 0.3], "n_estimators": [5]}
    assert kwargs["metric"] == ["MSE"]
    [(train, valid)] = kwargs["cv"]
    rows = len(panel.ds.train_x)
    assert (len(train), len(valid)) == (rows - round(rows * 0.2), round(rows * 0.2))
    assert sorted(np.concatenate([train, valid]).tolist()) == list(range(rows))
    # the leaderboard: index, parameters, metrics rounded; no ranks, no time
    table = panel.result_table
    assert [h["value"] for h in table.headers] == ["index", "max_depth", "learning_rate", "n_estimators", "MSE",
                                                   "register"]
    assert table.headers[-1] == {"text": "Register", "value": "register"}
    assert len(table.items) == 4 and all(round(row["MSE"], 4) == row["MSE"] for row in table.items)
    assert sorted(row["index"] for row in table.items) == [0, 1, 2, 3]
    records = panel.new_search_result["params"]
    assert all(records[row["index"]]["max_depth"] == row["max_depth"] for row in table.items)
    assert table.sort_metric == "MSE"
    assert table.sort_asc is (table.items[0]["MSE"] > table.items[-1]["MSE"]) is False  # a loss: best lowest
    assert visible(panel.register_card) and not visible(tab.progress) and tab.name.disabled is False
    # the chart: integer axes without bounds, the others keep theirs; drawn in the output card
    result = panel.switch_dict["tune"]["latest_result"]
    assert (result.key, result.data, result.model) == ("tune", small_datasets["regression"], None)
    axes = {axis["name"]: axis for axis in result.options["parallelAxis"]}
    assert axes["max_depth"]["min"] is None and axes["max_depth"]["max"] is None
    assert axes["n_estimators"]["min"] is None and axes["learning_rate"]["min"] is not None
    assert result.options["style"]["overflow"] == "hidden"
    # titled, one named line per candidate (no axis of positions)
    assert result.options["title"]["text"] == "Tuning Results" and "index" not in axes
    assert [item["name"] for item in result.options["series"][0]["data"]] == ["index %d" % i for i in range(4)]
    assert len(capture.of(tab.out)) == 1  # the chart and nothing else
    assert panel.search_result.value is panel.new_search_result

    # registering the row of candidate 0, then another row under another name
    first_row = next(row for row in table.items if row["index"] == 0)
    other_row = next(row for row in table.items if row["index"] == 3)
    table.vue_click_btn(first_row)
    assert panel.snackbar.v_model is True and table.disable_btn is False and not visible(tab.progress)
    tab.name.v_model = "tuned-b"
    table.vue_click_btn(other_row)
    zoo = panel.model_zoo
    a, b = zoo.models["XGBoost-Tuned"], zoo.models["tuned-b"]
    assert a is not b and a is not panel.model
    assert a.get_params()["max_depth"] == records[0]["max_depth"]
    assert b.get_params()["max_depth"] == records[3]["max_depth"]
    assert a.is_fitted_ and b.is_fitted_ and set(zoo.run_logs) == {"XGBoost-Tuned", "tuned-b"}
    assert panel.model.get_params() == type(panel.model)().get_params()  # the run's model is untouched
    versions = zoo.list_registered_models(name="XGBoost-Tuned")
    assert len(versions) == 1 and versions["Tags"][0]["dataset"] == small_datasets["regression"]
    models = project_tags(exp)["models"].split(",")
    assert {small_datasets["regression"] + ":XGBoost-Tuned", small_datasets["regression"] + ":tuned-b"} <= set(models)
    assert shown_alerts(capture, tab) == []


def guard_alert(panel):
    """(text, type) of the failure the panel's guard shows in its message container, or None."""
    alert = panel._failure_alert
    if alert is None:
        return None
    assert alert in panel._messages.children and alert.closable
    return alert.children[0], alert.type


def run_alert(capture, tab):
    tab.tune.fire_event("click", {})
    return shown_alerts(capture, tab)


@pytest.mark.parametrize("case, message", [
    ("no number", 'Min (max_depth): "abc" is not a number; allowed is a number from 1 to 20.'),
    ("refused space", "Min value cannot be larger than max value"),
    ("no grid size", "n_grid cannot be None when method is grid"),
    ("repeated", "Repeated tuning parameters are not allowed"),
    ("tuned and fixed", "Same parameter cannot be tuned and fixed at the same time"),
    ("fixed twice", "Same parameter cannot be tuned and fixed at the same time"),
])
def test_run_checks(projects, capture, tuner_calls, case, message):
    panel, tab = open_panel(projects["regression"])
    if case == "no number":
        add_tuned(tab, "max_depth", low="abc", high="3", grid="2")
    elif case == "refused space":
        add_tuned(tab, "max_depth", low="5", high="3", grid="2")
    elif case == "no grid size":
        add_tuned(tab, "learning_rate", low="0.1", high="0.2", grid="")
    elif case == "repeated":
        add_tuned(tab, "max_depth", low="2", high="3", grid="2")
        add_tuned(tab, "max_depth", low="2", high="4", grid="3")
    elif case == "tuned and fixed":
        add_fixed(tab, "max_depth", "2")
        add_tuned(tab, "max_depth", low="2", high="3", grid="2")
    else:
        add_fixed(tab, "max_depth", "2")
        add_fixed(tab, "max_depth", "3")
    rows = (list(tab.area.children), list(tab.area2.children))
    assert run_alert(capture, tab) == [(message, "error", True, "mx-4 my-2")]
    assert tuner_calls == [] and not visible(tab.progress) and not visible(panel.register_card)
    assert (list(tab.area.children), list(tab.area2.children)) == rows  # nothing typed is lost
    # a second press shows the alert once: the card is cleared first
    assert run_alert(capture, tab) == [(message, "error", True, "mx-4 my-2")]


@pytest.mark.parametrize("field, text, message", [
    ("min", "abc", 'Min (max_depth): "abc" is not a number; allowed is a number from 1 to 20.'),
    ("min", "-5", "Min (max_depth) must be a number from 1 to 20, got -5.0."),
    ("max", "nan", 'Max (max_depth): "nan" is not a number; allowed is a number from 1 to 20.'),
    ("max", "1e308", "Max (max_depth) must be a number from 1 to 20, got 1e+308."),
    ("grid", "2.5", 'Grid Size (max_depth): "2.5" is not a whole number.'),
    ("grid", "inf", 'Grid Size (max_depth): "inf" is not a whole number.'),
    # a grid of more values than the search's dense list would be built for ever
    ("grid", "1e12", "Grid Size (max_depth) must be a whole number from 1 to 10000, got 1000000000000."),
    # the search space's own rule of a grid size, in its own words
    ("grid", "0", "n_grid must larger than 0"),
    ("grid", "-1", "n_grid must larger than 0"),
    ("grid", "", "n_grid cannot be None when type is integer"),
    ("fixed", "abc", 'n_estimators: "abc" is not a whole number; allowed is a whole number from 1 to 5000.'),
    ("fixed", "-5", "n_estimators must be a whole number from 1 to 5000, got -5."),
    ("fixed", "", "n_estimators: a value is needed; allowed is a whole number from 1 to 5000."),
    ("iterations", "abc", 'Search Iterations: "abc" is not a whole number; allowed is a whole number of at least 1.'),
    ("iterations", "0", "Search Iterations must be a whole number of at least 1, got 0."),
    ("iterations", "nan", 'Search Iterations: "nan" is not a whole number; allowed is a whole number of at least 1.'),
])
def test_every_number_field_is_checked_before_the_search(projects, capture, tuner_calls, field, text, message):
    panel, tab = open_panel(projects["regression"])
    if field == "iterations":
        pick(panel.method_select, "Random")
    tuned = add_tuned(tab, "max_depth", low="2", high="3", grid="2")
    fixed = add_fixed(tab, "n_estimators", "3")
    typed = {"min": tuned.children[2], "max": tuned.children[3], "grid": tuned.children[4],
             "fixed": fixed.children[1]}
    if field == "iterations":
        panel.grid_select.v_model = text
    else:
        typed[field].children[0].v_model = text
    assert run_alert(capture, tab) == [(message, "error", True, "mx-4 my-2")]
    assert tuner_calls == [] and not visible(tab.progress) and guard_alert(panel) is None


def test_empty_space_and_odd_rows(projects, capture, tuner_calls):
    panel, tab = open_panel(projects["regression"])
    removed = add_tuned(tab, "max_depth", low="2", high="3", grid="2")
    removed.children[-1].children[0].fire_event("click", {})
    assert run_alert(capture, tab) == [("No parameter is set", "error", True, "mx-4 py-2")]
    assert tuner_calls == [] and visible(panel.register_card) and not visible(tab.progress)
    # two categorical rows of one parameter: the later one counts
    pick(panel.model_type_select, "Mixture of Experts")
    tab = Tab(panel)
    for values in (["glm"], ["xgb"]):
        add_tuned(tab, "expert", values=values)
    add_fixed(tab, "n_clusters", "2")
    before = len(tuner_calls)
    tab.tune.fire_event("click", {})
    assert tuner_calls[before][1]["param_grid"] == {"expert": ["xgb"], "n_clusters": [2]}
    # a grid size that is no whole number: the area reports it and the bar goes
    pick(panel.model_type_select, "XGBoost")
    tab = Tab(panel)
    for grid, message in (("2.5", 'Grid Size (max_depth): "2.5" is not a whole number.'),
                          ("abc", 'Grid Size (max_depth): "abc" is not a whole number.')):
        row = add_tuned(tab, "max_depth", low="2", high="3", grid=grid)
        [(text, kind, closable, _)] = run_alert(capture, tab)
        assert text == message and (kind, closable) == ("error", True)
        assert not visible(tab.progress)
        row.children[-1].children[0].fire_event("click", {})


def test_failed_search_shows_no_stale_result(projects, capture, tuner_calls):
    panel, tab = open_panel(projects["regression"])
    add_tuned(tab, "max_depth", low="2", high="3", grid="2")
    add_fixed(tab, "n_estimators", "3")
    tab.tune.fire_event("click", {})
    assert len(panel.result_table.items) == 2 and visible(panel.register_card)
    # a bad "Search Iterations" text
    pick(panel.method_select, "Random")
    panel.grid_select.v_model = "many"
    assert run_alert(capture, tab) == [('Search Iterations: "many" is not a whole number; allowed is a whole '
                                        'number of at least 1.', "error", True,
                                        "mx-4 my-2")]
    assert panel.search_result is None and panel.new_search_result is None
    assert not visible(panel.register_card) and panel.result_table.items == [] and not visible(tab.progress)
    # a refusal of the tuner itself: the guard shows it
    pick(panel.method_select, "Grid")
    panel.metric_select.v_model = ["NoSuchMetric"]
    assert run_alert(capture, tab) == []
    text, kind = guard_alert(panel)
    assert "NoSuchMetric" in text and kind == "error"
    assert panel.search_result is None and not visible(panel.register_card) and not visible(tab.progress)
    # a Kernel Interrupt during the search: the guard's "Interrupted", the bar gone
    panel.metric_select.v_model = ["MAE"]
    real = tuning_view.ModelTuneGridSearch.run

    def interrupted(self, **kwargs):
        raise KeyboardInterrupt

    tuning_view.ModelTuneGridSearch.run = interrupted
    try:
        assert run_alert(capture, tab) == [] and guard_alert(panel) == ("Interrupted", "warning")
    finally:
        tuning_view.ModelTuneGridSearch.run = real
    assert panel.search_result is None and not visible(tab.progress)
    # the panel stays usable: the next run works and takes the alert away
    assert run_alert(capture, tab) == [] and len(panel.result_table.items) == 2 and guard_alert(panel) is None


def test_list_parameter_reaches_the_model_as_a_list(projects, capture, tuner_calls):
    panel, tab = open_panel(projects["regression"])
    add_tuned(tab, "max_depth", low="2", high="3", grid="2")
    add_fixed(tab, "n_estimators", "3")
    add_fixed(tab, "mono_increasing_list", ["x1", "x2"])
    tab.tune.fire_event("click", {})
    assert panel.model.get_params()["mono_increasing_list"] == ["x1", "x2"]
    assert all(record["mono_increasing_list"] == "['x1', 'x2']" for record in panel.new_search_result["params"])
    axes = {axis["name"]: axis for axis in panel.switch_dict["tune"]["latest_result"].options["parallelAxis"]}
    assert axes["mono_increasing_list"]["data"] == ["['x1', 'x2']"]
    tab.name.v_model = "tuned-list"
    panel.result_table.vue_click_btn(panel.result_table.items[0])
    assert panel.model_zoo.models["tuned-list"].get_params()["mono_increasing_list"] == ["x1", "x2"]


@pytest.mark.parametrize("name, message", [
    ("my model", "There can not be space in model name"),
    (" lead", "There can not be space in model name"),
    ("a/b", "Model name must be a plain name"),
    ("a:b", "Model name must be a plain name"),
    ("..", "Model name must be a plain name"),
    ("", "Model name must be a plain name"),
])
def test_register_refusals(projects, capture, name, message):
    panel, tab = open_panel(projects["regression"])
    add_tuned(tab, "max_depth", low="2", high="3", grid="2")
    add_fixed(tab, "n_estimators", "3")
    tab.tune.fire_event("click", {})
    zoo_before = dict(panel.model_zoo.models)
    models_before = project_tags(projects["regression"]).get("models")
    tab.name.v_model = name
    panel.result_table.vue_click_btn(panel.result_table.items[0])
    [(text, kind, closable, class_)] = shown_alerts(capture, tab)
    assert text.startswith(message) and (kind, closable, class_) == ("error", True, "my-0")
    assert panel.model_zoo.models == zoo_before and panel.snackbar.v_model is False
    assert project_tags(projects["regression"]).get("models") == models_before
    assert panel.result_table.disable_btn is False and not visible(tab.progress) and tab.name.v_model == name
    # corrected, the same row registers at once, and the refusal goes
    tab.name.v_model = "fixed-name"
    panel.result_table.vue_click_btn(panel.result_table.items[0])
    assert panel.snackbar.v_model is True and "fixed-name" in panel.model_zoo.models
    assert shown_alerts(capture, tab) == []


def test_training_failure_registers_nothing(projects, capture, monkeypatch):
    panel, tab = open_panel(projects["regression"])
    add_tuned(tab, "max_depth", low="2", high="3", grid="2")
    add_fixed(tab, "n_estimators", "3")
    tab.tune.fire_event("click", {})
    zoo = panel.model_zoo

    def failing(name):
        raise RuntimeError("the fit failed")

    monkeypatch.setattr(zoo, "train", failing)
    tab.name.v_model = "never-registered"
    panel.result_table.vue_click_btn(panel.result_table.items[0])
    assert shown_alerts(capture, tab) == [] and guard_alert(panel) == ("the fit failed", "error")
    assert "never-registered" not in zoo.models and panel.snackbar.v_model is False
    assert "never-registered" not in str(project_tags(projects["regression"]).get("models"))
    assert len(zoo.list_registered_models(name="never-registered")) == 0
    assert panel.result_table.disable_btn is False and not visible(tab.progress)


# ---------------------------------------------------------------------------------------
# Reactions
# ---------------------------------------------------------------------------------------


def test_model_type_reaction(projects, capture):
    panel, tab = open_panel(projects["regression"])
    add_tuned(tab, "max_depth", low="2", high="3", grid="2")
    add_fixed(tab, "n_estimators", "3")
    tab.tune.fire_event("click", {})
    rows = list(panel.result_table.items)
    zoo = panel.model_zoo
    pick(panel.model_type_select, "LightGBM")
    assert (panel.model, panel.model_type, panel.model_obj, panel.model_name) == (
        None, "lgbm", "QxLGBMRegressor", "LightGBM")
    tab = Tab(panel)
    assert tab.area.children == [] and (tab.name.v_model, tab.name.disabled) == ("LightGBM-Tuned", True)
    assert not visible(panel.register_card) and panel.result_table.items == rows and panel.model_zoo is zoo
    assert "linear_tree" not in tab.state.available_tuning_param  # on/off rows are not tuned
    pick(panel.model_type_select, "XGBoost")
    assert (panel.model_type, panel.model_name) == ("xgboost", "XGBoost")


def test_data_set_reaction(projects, small_datasets, capture, tuner_calls):
    exp = projects["classification"]
    panel, tab = open_panel(exp)
    assert panel.ds.name == small_datasets["classification"] and panel.model_obj == "QxXGBClassifier"
    panel.metric_select.v_model = ["AUC", "ACC"]
    pick(panel.dataset_select, small_datasets["regression"])
    assert panel.ds.name == small_datasets["regression"] and panel.ds.task_type == "Regression"
    assert (panel.model, panel.model_obj, panel.model_type, panel.model_name) == (
        None, "QxXGBRegressor", "xgboost", "XGBoost")
    assert panel.metric_select.items == list(REGRESSION_METRICS) and panel.metric_select.v_model == ["MSE"]
    assert panel.model_zoo.experiment_name == small_datasets["regression"] + ":" + exp.name
    tab = Tab(panel)
    add_tuned(tab, "max_depth", low="2", high="3", grid="2")
    add_fixed(tab, "n_estimators", "3")
    tab.tune.fire_event("click", {})
    assert tuner_calls[-1][1]["metric"] == ["MSE"] and [h["value"] for h in panel.result_table.headers][-2] == "MSE"
    # a picker text that names no data set of the project: nothing is loaded, all is rebuilt
    zoo = panel.model_zoo
    pick(panel.dataset_select, "not-a-data-set")
    assert panel.ds.name == small_datasets["regression"] and panel.model_zoo is not zoo
    assert Tab(panel).area.children == [] and panel.model is None


# ---------------------------------------------------------------------------------------
# A random search registered, and what the other panels list
# ---------------------------------------------------------------------------------------


def test_random_search_registers_a_row(demo_store, capture, tuner_calls):
    dataset = register_small_dataset("Classification", name="tune-random-cls", seed=1)
    exp = make_project("tune-random", dataset=dataset)
    panel, tab = open_panel(exp)
    pick(panel.method_select, "Random")
    panel.grid_select.v_model = "3"
    panel.metric_select.v_model = ["AUC"]
    add_tuned(tab, "learning_rate", low="0.05", high="0.5")  # no grid size: a dense list
    add_fixed(tab, "n_estimators", "4")
    tab.tune.fire_event("click", {})
    [(tuner, kwargs)] = tuner_calls
    assert tuner == "ModelTuneRandomSearch" and kwargs["n_iter"] == 3
    assert len(kwargs["param_distributions"]["learning_rate"]) == 10000 and len(kwargs["cv"]) == 1
    table = panel.result_table
    assert len(table.items) == 3 and table.sort_metric == "AUC"
    assert table.sort_asc is (table.items[0]["AUC"] > table.items[-1]["AUC"])
    tab.name.v_model = "random-tuned"
    table.vue_click_btn(table.items[-1])
    assert panel.snackbar.v_model is True
    versions = panel.model_zoo.list_registered_models(name="random-tuned")
    assert len(versions) == 1 and versions["Tags"][0]["dataset"] == dataset
    assert dataset + ":random-tuned" in project_tags(exp)["models"].split(",")
    assert panel.model_zoo.models["random-tuned"].is_fitted_


def test_tuned_models_in_the_leaderboard_and_registry_panels(demo_store, capture):
    raw = register_small_dataset("Regression", name="tune-listed")
    exp = make_project("tune-listed", dataset=raw, multiple=True)
    processed = register_small_dataset("Regression", name=raw + "_md_" + exp.name)
    exp.link_dataset(processed, md=True)
    panel, tab = open_panel(exp)
    pick(panel.dataset_select, processed)
    tab = Tab(panel)
    add_tuned(tab, "max_depth", low="2", high="3", grid="2")
    add_fixed(tab, "n_estimators", "3")
    tab.tune.fire_event("click", {})
    tab.name.v_model = "listed-grid"
    panel.result_table.vue_click_btn(panel.result_table.items[0])
    tab.name.v_model = "listed-other"
    panel.result_table.vue_click_btn(panel.result_table.items[1])
    leaderboard = panels.ModelLeaderboardPanel(experiment=exp)
    leaderboard.show_panel()
    pick(leaderboard.dataset_select, processed)
    assert {"listed-grid", "listed-other"} <= set(leaderboard._get_registered_leaderboard()["Model"])
    registry = panels.RegistryPanel()
    registry._view_model_({"id": exp.experiment_id, "name": exp.name, "dataset": raw})
    assert {"listed-grid", "listed-other"} <= {model["Name"] for model in registry.models}


def test_launcher_returns_the_panel(projects):
    assert experiment_module.ModelTunePanel is ModelTunePanel is panels.ModelTunePanel
    widget = projects["regression"].model_tune()
    assert type(widget).__name__ == "_PanelRow"
    assert widget.children[0].children[0].children == ["Model Tuning"]
    assert widget.children[0].children[-1].children[0] == "Model Registered"
