"""The fairness panel, kernel side: construction, the group editor and its configuration,
the six tabs driven as clicks drive them, tab availability and the error alerts."""

from __future__ import annotations

from collections import Counter, defaultdict
from types import SimpleNamespace

import ipyvuetify as v
import ipywidgets as widgets
import numpy as np
import pandas as pd
import pytest

import qxcharts
import quorix.utils.calls as calls
from quorix.dashboard.panels import FairnessPanel, fairness_view
from quorix.utils.constants import CLASSIFICATION_METRICS, REGRESSION_METRICS
from tests.dashboard.project_store import (
    make_project,
    one_thread,
    register_fairness_dataset,
    register_small_models,
)

CLS, REG, NO_MODELS = "fair-cls", "fair-reg", "fair-none"


# ---------------------------------------------------------------------------------------
# Data, projects and drivers
# ---------------------------------------------------------------------------------------


@pytest.fixture(scope="module")
def projects(demo_store):
    """Projects on the classification set (models "my-gbm", "xgb-b"), the regression set
    (model "reg-gbm") and a set without models; the first also lists the last."""
    for task, name in (("Classification", CLS), ("Regression", REG), ("Classification", NO_MODELS)):
        register_fairness_dataset(task, name)
    cls = make_project("fair", dataset=CLS)
    register_small_models(cls, CLS, names=("my-gbm", "xgb-b"))
    cls.link_dataset(NO_MODELS, md=True)
    reg = make_project("fair", dataset=REG)
    register_small_models(reg, REG, names=("reg-gbm",))
    none = make_project("fair", dataset=NO_MODELS)
    return SimpleNamespace(cls=cls, reg=reg, none=none)


@pytest.fixture(autouse=True)
def _threads(monkeypatch):
    # the suite's boosted-tree binning reads this; XGBoost on every core is slow under load
    monkeypatch.setenv("QUORIX_NUM_THREADS", "1")
    with one_thread():
        yield


class Shown:
    """What every output area shows: its displayed widgets and drawn charts, in order."""

    def __init__(self, monkeypatch, draw=None):
        self.areas = defaultdict(list)
        self.stack = [None]
        shown = self

        def enter(out):
            shown.stack.append(id(out))
            return out

        def leave(out, *exc):
            shown.stack.pop()
            return None

        def plot(chart, **kwargs):
            if draw is not None:
                draw(chart)
            shown.areas[shown.stack[-1]].append(("chart", chart))

        monkeypatch.setattr(widgets.Output, "__enter__", enter)
        monkeypatch.setattr(widgets.Output, "__exit__", leave)
        monkeypatch.setattr(fairness_view, "display", lambda obj: self.areas[self.stack[-1]].append(obj))
        monkeypatch.setattr(fairness_view, "clear_output", lambda *a, **k: self.areas[self.stack[-1]].clear())
        monkeypatch.setattr(qxcharts, "qxcharts_plot", plot)

    def of(self, out):
        return self.areas[id(out)]

    def charts(self, out):
        return [item[1] for item in self.of(out) if isinstance(item, tuple)]

    def errors(self, out=None):
        areas = [self.of(out)] if out is not None else list(self.areas.values())
        return [alert_text(item) for area in areas for item in area if is_error(item)]


@pytest.fixture
def shown(monkeypatch):
    return Shown(monkeypatch)


@pytest.fixture
def suites(monkeypatch):
    """The (positional arguments, keywords) of every test suite the panel builds."""
    built = []
    real = fairness_view.TestSuite

    def build(*args, **kwargs):
        built.append((args, kwargs))
        return real(*args, **kwargs)

    monkeypatch.setattr(fairness_view, "TestSuite", build)
    return built


def is_error(widget):
    return isinstance(widget, v.Alert) and widget.type == "error"


def alert_text(widget):
    return "".join(str(c) for c in widget.children)


def open_panel(exp, models=()):
    panel = FairnessPanel(experiment=exp)
    panel.show_panel()
    if models:
        pick_models(panel, list(models))
    return panel


def pick_models(panel, names):
    panel.model_select.vue_change_func(list(names))  # what the picker's browser change calls


def body(panel):
    return panel.whole_panel.children[1].children[0]


def failure(panel):
    """The text of the failure the panel's guard shows in its message container, or None."""
    alert = panel._failure_alert
    if alert is None:
        return None
    assert alert in panel._messages.children and alert.type == "error" and alert.closable
    return alert_text(alert)


def body_errors(panel):
    return [alert_text(c) for c in body(panel).children if isinstance(c, v.Alert)]


def open_tab(panel, key):
    panel.selected_item.set_state({"v_model": list(panel.switch_dict).index(key)})


def editor(panel):
    card = panel.switch_dict["settings"]["output_area"][0]
    row_widget, area = card.children[0].children
    group_row = row_widget.children[2]
    return SimpleNamespace(feature=row_widget.children[1].children[0].children[0],
                           protected=group_row.children[0].children[0],
                           reference=group_row.children[1].children[0],
                           add=row_widget.children[3], area=area)


def add_line(panel, feature, protected=None, reference=None):
    ed = editor(panel)
    if ed.feature.v_model != feature:
        ed.feature.set_state({"v_model": feature})  # a browser change fires the handler
        ed = editor(panel)
    if protected is not None:
        ed.protected.v_model = protected
    if reference is not None:
        ed.reference.v_model = reference
    ed.add.fire_event("click", {})


def live_lines(panel):
    return [row for row in editor(panel).area.children if row.children]


def line_texts(row):
    return [col.children[0].children[0] for col in row.children[:3]]


def remove_line(panel, position):
    live_lines(panel)[position].children[3].children[0].fire_event("click", {})


def record(panel, operation, fail_times=0):
    """Wrap one suite operation of the panel's current ``ts``: its keywords are recorded and
    its first ``fail_times`` calls raise."""
    calls = []
    real = getattr(panel.ts, operation)

    def wrapper(**kwargs):
        calls.append(kwargs)
        if len(calls) <= fail_times:
            raise ValueError("refused by the test: call %d" % len(calls))
        return real(**kwargs)

    setattr(panel.ts, operation, wrapper)
    return calls


def choose(panel, label, value):
    """Choose a value in one setting widget of the shown tab, as the user does."""
    column = panel.whole_panel.children[0].children[panel.param_loc]
    (widget,) = [w for w in column.children if getattr(w, "label", None) == label]
    widget.v_model = value


# ---------------------------------------------------------------------------------------
# Construction and display
# ---------------------------------------------------------------------------------------


@pytest.mark.parametrize("which, fairness, performance", [
    ("cls", ["AIR", "PR", "RR"], CLASSIFICATION_METRICS),
    ("reg", ["SMD"], REGRESSION_METRICS),
])
def test_constructor_builds_rows_tabs_and_empty_areas(projects, suites, which, fairness, performance):
    panel = FairnessPanel(experiment=getattr(projects, which))
    assert FairnessPanel.__doc__ == "Panel for tesing fairness of model"
    spec = panel.param_dict
    assert list(spec) == ["settings", "metrics", "diagnose", "two_sample_test", "thresholding", "binning"]
    assert spec["settings"] == {} and spec["two_sample_test"] == {}
    assert spec["metrics"]["metric"]["info"] == fairness + ["KS"]
    for tab in ("metrics", "diagnose", "thresholding", "binning"):
        assert spec[tab]["metric"]["default"] == fairness[0] == spec[tab]["metric"]["output"]
    for tab in ("thresholding", "binning"):
        assert list(spec[tab])[:3] == ["favorable_label", "performance_metric", "metric"]
        assert spec[tab]["favorable_label"]["info"] == ["0", "1"] and spec[tab]["favorable_label"]["output"] == 1
        assert spec[tab]["performance_metric"]["info"] == list(performance)
    assert (spec["diagnose"]["bins"]["default"], spec["binning"]["bins"]["default"]) == ("5", "10")
    assert spec["binning"]["binning_method"]["info"] == ["Auto-XGB1", "Uniform", "Quantile"]
    assert list(spec["diagnose"]["metric"]) == ["default", "type", "info", "label", "output"]

    tabs = panel.switch_dict
    assert [e["display_name"] for e in tabs.values()] == [
        "Settings", "Disparity Metrics", "Diagnose", "Two Sample Test", "Bias Mitigation-Thresholding",
        "Bias Mitigation-Binning"]
    assert [e["icon"] for e in tabs.values()] == [
        "mdi-alpha-s-box", "mdi-sticker-check-outline", "mdi-file-search-outline", "mdi-clipboard-list-outline",
        "mdi-chart-multiline", "mdi-chart-bar"]
    assert tabs["two_sample_test"]["panel_func"] == panel._two_sample_testing_view
    assert tabs["settings"]["update_func"] is None and tabs["binning"]["update_func"] == panel._update_binning
    areas = [e["output_area"] for e in tabs.values()]
    assert all(a == [] for a in areas) and len({id(a) for a in areas}) == 6
    assert all(e["latest_result"] is None for e in tabs.values())
    for row in (panel.two_sample_test_output_widgets, panel.thresholding_output_widgets,
                panel.binning_output_widgets):
        assert isinstance(row, v.Row) and row.children == []
    assert all(isinstance(o, widgets.Output) for o in (panel.diagnose_out, panel.diagnose_out2, panel.metric_out))
    # nothing chosen yet: the suite is a comparison of no models
    assert panel.models == [] and panel.single_model is False
    assert suites == [((panel.ds,), {"models": []})]
    assert panel.data_select.v_model == "test"


def test_given_specification_is_used_unchanged_and_a_wrong_one_refused(projects):
    given = {tab: {} for tab in ("settings", "metrics", "diagnose", "two_sample_test", "thresholding", "binning")}
    panel = FairnessPanel(experiment=projects.cls, param_dict=given)
    assert panel.param_dict is given and all(rows == {} for rows in given.values())
    assert list(panel.switch_dict)[0] == "settings"
    with pytest.raises(TypeError, match="param_dict"):
        FairnessPanel(experiment=projects.cls, param_dict=["metrics"])


def test_tabs_follow_the_number_of_models_and_names_lose_the_version(projects, suites):
    panel = open_panel(projects.cls)
    assert panel.whole_panel.children[0].children[0].children == ["Model Fairness"]
    disabled = lambda: [item.disabled for item in panel.selected_item.children]  # noqa: E731
    # while four tabs are greyed, a hint in the navigation says why
    hints = lambda: [c.children for c in panel.whole_panel.children[0].children[-2].children  # noqa: E731
                     if "qx-one-model-hint" in (c.class_ or "")]
    why = [["Diagnose, Two Sample Test, Bias Mitigation-Thresholding, Bias Mitigation-Binning work on one "
            "model: pick exactly one model to open them."]]
    assert disabled() == [False, False, True, True, True, True] and hints() == why
    pick_models(panel, ["my-gbm"])
    assert panel.single_model and panel.models[0].name == "my-gbm"
    assert suites[-1] == ((panel.ds,), {"model": panel.models[0]})
    assert disabled() == [False] * 6 and hints() == []
    pick_models(panel, ["my-gbm", "xgb-b"])
    assert not panel.single_model and suites[-1] == ((panel.ds,), {"models": panel.models})
    assert [m.name for m in panel.models] == ["my-gbm", "xgb-b"]
    assert disabled() == [False, False, True, True, True, True] and hints() == why
    # clearing the picker: the base reports it, the suite and the tabs stay
    pick_models(panel, [])
    assert body_errors(panel) == ["Please select a model."] and panel.models == []
    assert disabled() == [False, False, True, True, True, True] and hints() == why


def test_launcher_opens_the_panel(projects):
    shown_widget = projects.cls.test_fairness()
    assert isinstance(shown_widget, v.Row)
    card = shown_widget.children[1].children[0].children[0]
    assert isinstance(card, v.Card)  # the settings tab, first


def test_analysis_tabs_are_refused_until_a_group_is_set(projects, shown):
    panel = open_panel(projects.cls, ["my-gbm"])
    calls = record(panel, "diagnose_fairness")
    open_tab(panel, "metrics")
    assert body_errors(panel) == ["Please set protected feature first"]
    alert = body(panel).children[0]
    assert alert.type == "error" and alert.closable is True
    assert calls == [] and panel.switch_dict["metrics"]["output_area"] == []
    # the selector's empty payload means the first tab, which is never refused
    panel.selected_item.set_state({"v_model": {}})
    assert isinstance(body(panel).children[0], v.Card)


# ---------------------------------------------------------------------------------------
# The group editor and the configuration
# ---------------------------------------------------------------------------------------


def test_editor_defaults_follow_the_chosen_feature(projects):
    panel = open_panel(projects.cls)
    ed = editor(panel)
    assert ed.feature.items == ["gender", "age", "region"] and ed.feature.v_model == "gender"
    genders = list(pd.unique(panel.ds.protected_data["gender"]))
    assert (ed.protected.items, ed.protected.v_model, ed.reference.v_model) == (genders, genders[0], genders[1])
    assert panel.tmp_type == "categorical" and panel.category_type == {"gender": str}

    ed.feature.set_state({"v_model": "age"})
    ed = editor(panel)
    ages = panel.ds.protected_data["age"]
    assert isinstance(ed.protected, v.RangeSlider) and ed.protected.step == 0.1
    assert (ed.protected.min, ed.protected.max) == (18, 70)
    assert ed.protected.v_model == [18, float(ages.median())]
    assert ed.reference.v_model == [float(ages.median()), 70]

    # one value only: both groups get it, nothing fails
    ed.feature.set_state({"v_model": "region"})
    ed = editor(panel)
    assert ed.protected.items == ["north"] and ed.protected.v_model == ed.reference.v_model == "north"
    ed.add.fire_event("click", {})
    assert line_texts(live_lines(panel)[0]) == ["region", "Protected: north", "Reference: north"]
    assert panel.get_group_config() == {"region": {"feature": "region", "protected": "north",
                                                   "reference": "north"}}


def test_missing_cells_are_no_category(projects, monkeypatch):
    """A protected column with missing cells (the first row's among them) offers its values only,
    read back as their own kind."""
    from quorix.data.local_dataset import LocalDataSet
    from tests.dashboard.project_store import fairness_frame

    panel = open_panel(projects.cls)
    frame = fairness_frame("Classification")
    frame["gender"] = frame["gender"].astype(object)
    frame.loc[::5, "gender"] = np.nan  # row 0 too
    ds = LocalDataSet().load_dataframe(frame, name="fair-missing")
    ds.set_protected_features(["gender", "age", "region"])
    ds.set_random_split(test_ratio=0.2, random_state=0)
    panel.ds = ds
    panel.initialize_panel(initial_tab_idx=0)  # another data set: a fresh editor
    ed = editor(panel)
    assert ed.feature.v_model == "gender"
    assert sorted(ed.protected.items) == sorted(ed.reference.items) == ["F", "M"]
    assert {ed.protected.v_model, ed.reference.v_model} == {"F", "M"}
    assert panel.category_type["gender"] is str
    add_line(panel, "gender", "F", "M")
    assert list(panel.get_group_config().values()) == [{"feature": "gender", "protected": "F", "reference": "M"}]


def test_group_configuration_keys_lines_and_removals(projects):
    panel = open_panel(projects.cls)
    assert panel.get_group_config() == {}
    add_line(panel, "age", [18, 40.5], [40.5, 70])
    add_line(panel, "gender", "F", "M")
    assert list(panel.get_group_config()) == ["age", "gender"]
    add_line(panel, "age", [30, 40], [50, 60])
    add_line(panel, "age", [30, 40], [50, 60])  # the same pair again: one entry
    config = panel.get_group_config()
    assert list(config) == ["age(Ref:[40.5, 70] Pro:[18, 40.5])", "gender", "age(Ref:[50, 60] Pro:[30, 40])"]
    assert config["gender"] == {"feature": "gender", "protected": "F", "reference": "M"}
    assert config["age(Ref:[50, 60] Pro:[30, 40])"] == {
        "feature": "age",
        "protected": {"lower": 30, "upper": 40, "lower_inclusive": False, "upper_inclusive": False},
        "reference": {"lower": 50, "upper": 60, "lower_inclusive": False, "upper_inclusive": False}}
    # a removed line keeps an empty row and a hidden divider and is no longer counted
    remove_line(panel, 2)
    remove_line(panel, 2)
    children = editor(panel).area.children
    assert len(children) == 8 and children[4].children == [] and "d-none" in children[5].class_
    assert list(panel.get_group_config()) == ["age", "gender"]
    assert panel.get_group_config() == panel.get_group_config()  # equal records on unchanged lines


@pytest.mark.parametrize("protected, reference, expected", [
    # the ranges meet: the lower one's upper bound is inclusive; the column's ends are included
    ([18, 44.5], [44.5, 70], ((True, True), (False, True))),
    ([44.5, 70], [18, 44.5], ((False, True), (True, True))),
    ([20, 30], [40, 60], ((False, False), (False, False))),
    ([30, 30], [30, 30], ((False, True), (False, False))),
])
def test_numerical_bounds_and_their_inclusive_flags(projects, protected, reference, expected):
    panel = open_panel(projects.cls)
    add_line(panel, "age", protected, reference)
    entry = panel.get_group_config()["age"]
    flags = tuple((entry[g]["lower_inclusive"], entry[g]["upper_inclusive"]) for g in ("protected", "reference"))
    assert flags == expected
    assert [entry["protected"]["lower"], entry["protected"]["upper"]] == protected


def test_default_ranges_put_every_row_in_exactly_one_group(projects, shown):
    panel = open_panel(projects.cls, ["my-gbm"])
    add_line(panel, "age")  # the sliders' defaults: [min, median] and [median, max]
    entry = panel.get_group_config()["age"]
    assert entry["protected"]["lower_inclusive"] and entry["reference"]["upper_inclusive"]
    open_tab(panel, "two_sample_test")
    value = panel.switch_dict["two_sample_test"]["latest_result"].value["age"]
    protected, reference = np.asarray(value["protected"]), np.asarray(value["reference"])
    assert np.all(protected + reference == 1)  # each test row in one group, none left out
    assert protected.sum() > 0 and reference.sum() > 0


def test_adding_a_line_empties_four_tabs_and_lines_survive_model_and_part_changes(projects, shown):
    panel = open_panel(projects.cls, ["my-gbm"])
    add_line(panel, "gender", "F", "M")
    for key in ("metrics", "diagnose", "two_sample_test", "thresholding", "binning"):
        open_tab(panel, key)
        assert panel.switch_dict[key]["output_area"], key
    add_line(panel, "age")
    emptied = [k for k, e in panel.switch_dict.items() if e["output_area"] == []]
    assert emptied == ["metrics", "two_sample_test", "thresholding", "binning"]
    config = panel.get_group_config()
    # a data-part change and a model change rebuild the tabs but keep the lines
    panel.data_select.set_state({"v_model": "train"})
    assert panel.get_group_config() == config and len(live_lines(panel)) == 2
    pick_models(panel, ["my-gbm", "xgb-b"])
    assert panel.get_group_config() == config
    assert isinstance(body(panel).children[0], v.Card)
    # a data-set change starts a fresh editor (the new set has no model yet)
    panel.dataset_select.set_state({"v_model": NO_MODELS})
    assert body_errors(panel) == ["Please select a model."]
    assert panel.ds.name == NO_MODELS and panel.model_list == []
    assert panel.whole_panel.children[0].children[1].children[2] is panel.model_select
    # nothing computes on the old data set any more, and its lines are gone
    assert not panel.single_model and panel.ts.get_dataset() is panel.ds
    assert panel.get_group_config() == {}
    open_tab(panel, "settings")
    assert live_lines(panel) == [] and editor(panel).feature.items == ["gender", "age", "region"]
    panel.dataset_select.set_state({"v_model": CLS})
    pick_models(panel, ["my-gbm"])
    assert panel.get_group_config() == {} and live_lines(panel) == []


# ---------------------------------------------------------------------------------------
# The tabs
# ---------------------------------------------------------------------------------------


def test_metrics_tab_calls_and_keeps_one_chart(projects, shown):
    panel = open_panel(projects.cls, ["my-gbm"])
    add_line(panel, "gender", "F", "M")
    add_line(panel, "age")
    calls = record(panel, "diagnose_fairness")
    open_tab(panel, "metrics")
    config = panel.get_group_config()
    assert calls == [{"group_config": config, "dataset": "test", "metric": "AIR"}]
    kept = panel.switch_dict["metrics"]["latest_result"]
    (chart,) = shown.charts(panel.metric_out)
    assert kept.options is chart and set(chart["figsize"]) == {"height", "width"}
    assert chart["title"]["text"] == chart["text"] == "AIR by Group"
    assert kept.value.keys() == config.keys() and panel.switch_dict["metrics"]["group_config"] == config
    # reopening with the same groups computes nothing; a removed line does
    open_tab(panel, "settings")
    open_tab(panel, "metrics")
    assert len(calls) == 1
    open_tab(panel, "settings")
    remove_line(panel, 1)
    open_tab(panel, "metrics")
    assert len(calls) == 2 and list(calls[1]["group_config"]) == ["gender"]

    # "KS": the test's own metric, and the bars are its distances, in group order
    add_line(panel, "age")
    open_tab(panel, "metrics")
    choose(panel, "Metric", "KS")
    panel._apply()  # the settings' "Apply" button runs the shown tab's update
    assert calls[-1]["metric"] is None
    kept = panel.switch_dict["metrics"]["latest_result"]
    bars = kept.options["series"][0]["data"]
    assert [b["value"] for b in bars] == pytest.approx([kept.value[g]["distance"] for g in ("gender", "age")])
    assert kept.options["yAxis"][0]["name"] == "KS" and kept.options["tooltip"]["precision"] == 4
    assert kept.options["title"]["text"] == "KS by Group"
    assert shown.charts(panel.metric_out)[-1] is kept.options


def test_metrics_tab_compares_several_models(projects, shown):
    panel = open_panel(projects.cls, ["my-gbm", "xgb-b"])
    add_line(panel, "gender", "F", "M")
    calls = record(panel, "compare_fairness")
    open_tab(panel, "metrics")
    assert calls[0]["metric"] == "AIR"
    assert shown.charts(panel.metric_out)[0] is panel.switch_dict["metrics"]["latest_result"].options
    choose(panel, "Metric", "KS")
    panel._apply()
    assert calls[-1]["metric"] is None and shown.errors() == []
    assert shown.charts(panel.metric_out)[-1] is panel.switch_dict["metrics"]["latest_result"].options


def test_metrics_without_a_model_shows_the_comparison_error(projects, shown):
    panel = open_panel(projects.cls)
    add_line(panel, "gender", "F", "M")
    open_tab(panel, "metrics")
    assert "empty" in failure(panel) and shown.errors() == []
    assert "group_config" not in panel.switch_dict["metrics"]


def test_diagnose_tab_ranks_slices_and_draws_the_clicked_row(projects, shown):
    panel = open_panel(projects.cls, ["my-gbm"])
    add_line(panel, "gender", "F", "M")
    add_line(panel, "age")
    calls = record(panel, "diagnose_fairness_slices")
    open_tab(panel, "diagnose")
    (call,) = calls
    assert call["features"] == tuple((name,) for name in panel.ds.feature_names)
    assert (call["method"], call["bins"], call["metric"], call["dataset"]) == ("auto-xgb1", 5, "AIR", "test")
    grid = panel.data_grid
    assert shown.of(panel.diagnose_out) == [grid]
    assert grid.headers == ["Feature", "Segment", "Size", "AIR", "Threshold", "Weak", "Group"]
    assert 0 < len(grid.desserts) <= 10 and grid.selected_idx == 0
    ranks = [100 if row[3] is None else abs(row[3]) for row in grid.desserts]
    assert ranks == sorted(ranks) and {row[6] for row in grid.desserts} <= {"gender", "age"}

    # a numerical row gets the lower-edge labels; the kept result holds that chart alone
    numerical = [i for i, row in enumerate(grid.desserts)
                 if panel.ds.feature_types[panel.ds.feature_names.index(row[0])] == "numerical"]
    position = numerical[0]
    grid.vue_click_row(position)
    kept = panel.switch_dict["diagnose"]["latest_result"]
    row = grid.desserts[position]
    assert grid.selected_idx == position
    assert kept.options is shown.charts(panel.diagnose_out2)[-1]
    assert kept.options["xAxis"][1]["axisLabel"]["formatter_func"] == {
        "arguments": "value,index", "body": "return value.split(',')[0].slice(1);"}
    assert [g["left"] for g in kept.options["grid"]] == ["15%", "15%"]
    assert set(kept.table) == {"gender", "age"} and "Group" in kept.table[row[6]].columns
    # reopening shows the same table again without a new run
    open_tab(panel, "settings")
    open_tab(panel, "diagnose")
    assert len(calls) == 1 and shown.of(panel.diagnose_out) == [grid]


def test_two_sample_and_mitigation_tabs(projects, shown):
    panel = open_panel(projects.cls, ["my-gbm"])
    add_line(panel, "gender", "F", "M")
    add_line(panel, "age")
    calls = {name: record(panel, name) for name in
             ("diagnose_fairness", "diagnose_debias_threshold", "diagnose_debias_binning")}
    config = panel.get_group_config()

    open_tab(panel, "two_sample_test")
    assert calls["diagnose_fairness"] == [{"group_config": config, "dataset": "test"}]
    kept = panel.switch_dict["two_sample_test"]["latest_result"]
    assert list(kept.options) == ["gender", "age", "fairness"]
    assert len(panel.two_sample_test_output_widgets.children) == 2  # the groups' charts only
    assert "figsize" in kept.options["age"] and "figsize" not in kept.options["fairness"]

    open_tab(panel, "thresholding")
    choose(panel, "Metric", "PR")  # handed on as it stands
    panel._apply()
    assert calls["diagnose_debias_threshold"][-1:] == [{
        "group_config": config, "dataset": "test", "favorable_label": 1, "metric": "PR",
        "performance_metric": "ACC", "proba_cutoff": 30}]
    assert len(panel.thresholding_output_widgets.children) == 2

    open_tab(panel, "binning")
    first = calls["diagnose_debias_binning"][0]
    assert (first["binning_method"], first["bins"], first["metric"], first["performance_metric"]) == (
        "auto-xgb1", 10, "AIR", "ACC")
    choose(panel, "Binning Method", "Uniform")
    panel._apply()
    assert calls["diagnose_debias_binning"][-1]["binning_method"] == "uniform"
    kept = panel.switch_dict["binning"]["latest_result"]
    assert isinstance(kept.table, pd.DataFrame) and len(panel.binning_output_widgets.children) == 2
    assert shown.errors() == []


def test_regression_thresholding_is_refused_and_binning_runs(projects, shown):
    panel = open_panel(projects.reg, ["reg-gbm"])
    assert panel.param_dict["binning"]["metric"]["info"] == ["SMD"]
    add_line(panel, "gender", "F", "M")
    calls = record(panel, "diagnose_debias_threshold")
    open_tab(panel, "thresholding")
    (alert,) = panel.thresholding_output_widgets.children
    assert alert_text(alert) == "Not support for regression task" and alert.closable
    assert calls == [] and panel.switch_dict["thresholding"]["latest_result"] is None
    open_tab(panel, "binning")
    assert panel.switch_dict["binning"]["latest_result"].inputs["metric"] == "SMD"
    assert shown.errors() == []


@pytest.mark.parametrize("key, operation, area", [
    ("metrics", "diagnose_fairness", "metric_out"),
    ("diagnose", "diagnose_fairness_slices", "diagnose_out"),
    ("two_sample_test", "diagnose_fairness", "two_sample_test_output_widgets"),
    ("thresholding", "diagnose_debias_threshold", "thresholding_output_widgets"),
    ("binning", "diagnose_debias_binning", "binning_output_widgets"),
])
def test_a_failed_run_shows_its_error_and_is_retried(projects, shown, key, operation, area):
    panel = open_panel(projects.cls, ["my-gbm"])
    add_line(panel, "gender", "F", "M")
    calls = record(panel, operation, fail_times=1)
    open_tab(panel, key)
    target = getattr(panel, area)
    # the guard shows the failure; the tab's area is shown, empty
    assert failure(panel) == "refused by the test: call 1" and shown.errors() == []
    assert (target.children if isinstance(target, v.Row) else shown.of(target)) == []
    assert "group_config" not in panel.switch_dict[key] and panel.switch_dict[key]["output_area"]
    open_tab(panel, "settings")
    open_tab(panel, key)  # same groups: tried again, and now it works
    assert len(calls) == 2 and panel.switch_dict[key]["group_config"] == panel.get_group_config()
    assert panel.switch_dict[key]["latest_result"] is not None and shown.errors() == []


@pytest.mark.parametrize("key, operation", [
    ("metrics", "diagnose_fairness"),
    ("diagnose", "diagnose_fairness_slices"),
    ("thresholding", "diagnose_debias_threshold"),
    ("binning", "diagnose_debias_binning"),
])
def test_one_apply_checks_its_suite_call_once(projects, shown, monkeypatch, key, operation):
    """The arguments are checked at the suite call's boundary; the test and its helpers
    below trust them (no argument checker runs inside the call)."""
    panel = open_panel(projects.cls, ["my-gbm"])
    add_line(panel, "gender", "F", "M")
    open_tab(panel, key)
    runs, inside = Counter(), []
    check = calls._check

    def counting(spec, values):
        runs[spec.func_name] += 1
        return check(spec, values)

    real = getattr(panel.ts, operation)

    def counted(**kwargs):
        before = Counter(runs)
        result = real(**kwargs)
        inside.append(dict(runs - before))
        return result

    monkeypatch.setattr(calls, "_check", counting)
    setattr(panel.ts, operation, counted)
    panel._apply()
    assert failure(panel) is None
    assert inside == [{operation: 1, "_validate": 1}]  # the call's own check and the suite's gate


def test_a_group_with_no_rows_and_a_failed_load_show_alerts(projects, shown):
    panel = open_panel(projects.cls, ["my-gbm"])
    add_line(panel, "age", [18.2, 18.4], [40, 70])  # integer ages: nobody in between
    open_tab(panel, "metrics")
    assert "age" in failure(panel)
    # a model item the store cannot load: the alert, and the chosen models stay
    before = list(panel.models)
    pick_models(panel, ["not-registered"])
    assert "not-registered" in failure(panel) and panel.models == before


def test_no_registered_model_shows_the_loading_error(projects, shown, monkeypatch):
    panel = open_panel(projects.none)
    assert panel.model_list == [] and panel.related_models == {}
    loads = []
    monkeypatch.setattr(panel.model_zoo, "load_registered_model", lambda **kw: loads.append(kw))
    pick_models(panel, [])
    assert body_errors(panel) == ["Please select a model."]
    panel.data_select.set_state({"v_model": "train"})  # no load is tried, nothing fails
    assert body_errors(panel) == ["Please select a model."] and loads == []


def test_names_and_categories_stay_data(projects, monkeypatch):
    from quorix.data.local_dataset import LocalDataSet
    from quorix.testsuite.validation_suite import LocalTestSuite
    from tests.dashboard.project_store import fairness_frame

    hostile = "a: </script><script>window.x=1</script>"
    html = []
    shown = Shown(monkeypatch, draw=lambda chart: html.append(
        qxcharts.render.utils.qxcharts_plot(chart, return_html=True, silent=True)))
    panel = open_panel(projects.cls, ["my-gbm"])
    frame = fairness_frame("Classification")
    frame["gender"] = frame["gender"].map({"F": hostile, "M": "M"})
    ds = LocalDataSet().load_dataframe(frame, name="fair-hostile")
    ds.set_protected_features(["gender", "age", "region"])
    ds.set_random_split(test_ratio=0.2, random_state=0)
    panel.ds, panel.ts = ds, LocalTestSuite(ds, model=panel.models[0])
    panel.initialize_panel(initial_tab_idx=0)  # another data set: a fresh editor
    add_line(panel, "gender", hostile, "M")
    add_line(panel, "gender", "M", hostile)
    config = panel.get_group_config()
    key = "gender(Ref:M Pro:%s)" % hostile
    assert config[key]["protected"] == hostile  # read back whole, ": " and all
    open_tab(panel, "metrics")  # the group names label the chart's bars
    assert shown.errors() == [] and html
    assert "</script><script>window.x" not in html[-1] and "return value.split" not in html[-1]
    assert "window.x=1" in html[-1]  # the name is there, as data


def test_a_failing_settings_handler_shows_the_guard_alert_and_keeps_the_editor(projects):
    panel = open_panel(projects.cls)
    editor(panel).feature.set_state({"v_model": "not-a-column"})
    (card,) = body(panel).children
    assert "not-a-column" in failure(panel) and isinstance(card, v.Card)


def test_a_clicked_row_that_fails_shows_its_error_in_the_chart_area(projects, shown):
    panel = open_panel(projects.cls, ["my-gbm"])
    add_line(panel, "gender", "F", "M")
    open_tab(panel, "diagnose")
    kept = panel.switch_dict["diagnose"]["latest_result"]
    panel.ds = SimpleNamespace(feature_names=[], feature_types=[], protected_data=panel.ds.protected_data)
    panel.data_grid.vue_click_row(1)  # the row's feature is unknown now: shown, not raised
    assert len(shown.errors(panel.diagnose_out2)) == 1
    assert panel.switch_dict["diagnose"]["latest_result"] is kept


def test_simucredit_runs_all_six_tabs_without_an_error(demo_store, monkeypatch):
    exp = make_project("fair-demo", dataset="Demo-SimuCredit")
    register_small_models(exp, "Demo-SimuCredit", names=("simu-gbm",))
    html = []
    shown = Shown(monkeypatch, draw=lambda chart: html.append(
        qxcharts.render.utils.qxcharts_plot(chart, return_html=True, silent=True)))
    panel = open_panel(exp, ["simu-gbm"])
    add_line(panel, "Gender")
    add_line(panel, "Race")
    assert panel.get_group_config()["Gender"]["protected"] in (0, 1)  # integer categories stay integers
    for key in panel.switch_dict:
        open_tab(panel, key)
        assert body_errors(panel) == [], key
    rows = (panel.two_sample_test_output_widgets, panel.thresholding_output_widgets, panel.binning_output_widgets)
    assert all(len(row.children) == 2 and not any(is_error(c) for c in row.children) for row in rows)
    assert shown.errors() == [] and len(html) >= 8
    assert all(e["latest_result"] is not None for k, e in panel.switch_dict.items() if k != "settings")
