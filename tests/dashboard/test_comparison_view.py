"""The model comparison panel, kernel side: its settings and tabs, the keywords each of its
four tabs hands the test suite, the charts drawn from the suite's results, and how it follows
its pickers.

Browser messages are imitated the way the widget library delivers them: a picker's change
through ``fire_event("change", ...)`` (the model picker's mark-up call through
``_handle_event``), the Apply and Register buttons through ``fire_event("click")``.  The
notebook's output widgets are stood in for by ``Screen``: it records what each output area
shows (charts drawn, tracebacks) since it was last cleared, as the kernel would.
"""

from __future__ import annotations

import copy

import ipywidgets
import pytest

import qxcharts
from quorix.dashboard import experiment as experiment_module
from quorix.dashboard.panels import comparison_view
from quorix.dashboard.panels.comparison_view import ModelComparePanel
from quorix.testsuite.validation_suite import LocalTestSuite
from quorix.utils.constants import CLASSIFICATION_METRICS, REGRESSION_METRICS
from tests.dashboard.panel_helpers import failure_text, record_failures, record_suite_calls
from tests.dashboard.project_store import make_project, one_thread, register_small_models

pytestmark = pytest.mark.usefixtures("demo_store")

MODELS = ["xgb-a", "xgb-b"]
COMPARISONS = ("compare_accuracy_table", "compare_reliability", "compare_robustness", "compare_resilience")
TABS = ("performance", "reliability", "robustness", "resilience")


@pytest.fixture(scope="module")
def projects(small_datasets):
    """A one-data-set project per task, each with the two models registered for it."""
    made = {}
    for task in ("regression", "classification"):
        exp = make_project(prefix="cmp", dataset=small_datasets[task])
        register_small_models(exp, small_datasets[task], MODELS)
        made[task] = exp
    return made


@pytest.fixture(autouse=True)
def _one_thread():
    with one_thread():
        yield


class Screen:
    """What every output area shows: ("chart", options) and ("error", exception) entries
    since the area was last cleared."""

    def __init__(self):
        self.areas = {}
        self.entered = []

    def shows(self, output):
        return self.areas.get(id(output), [])

    def kinds(self, output):
        return [kind for kind, _ in self.shows(output)]

    def charts(self, output):
        return [item for kind, item in self.shows(output) if kind == "chart"]

    def add(self, entry):
        assert self.entered, "drawn outside every output area"
        self.areas.setdefault(id(self.entered[-1]), []).append(entry)


@pytest.fixture
def screen(monkeypatch):
    screen = Screen()
    enter, leave = ipywidgets.Output.__enter__, ipywidgets.Output.__exit__

    def entering(self):
        screen.entered.append(self)
        return enter(self)

    def leaving(self, etype, evalue, tb):
        screen.entered.pop()
        leave(self, None, None, None)
        if etype is not None:  # the kernel shows the traceback in the area and swallows it
            screen.areas.setdefault(id(self), []).append(("error", evalue))
        return True

    def cleared(*args, **kwargs):
        screen.areas[id(screen.entered[-1])] = []

    monkeypatch.setattr(ipywidgets.Output, "__enter__", entering)
    monkeypatch.setattr(ipywidgets.Output, "__exit__", leaving)
    monkeypatch.setattr(comparison_view, "clear_output", cleared)
    monkeypatch.setattr(qxcharts, "qxcharts_plot", lambda option: screen.add(("chart", copy.deepcopy(option))))
    return screen


@pytest.fixture
def calls(monkeypatch):
    """Every comparison the suite is asked for: (operation, suite, keywords, result or error)."""
    return record_suite_calls(monkeypatch, COMPARISONS)


def pick_models(panel, names):
    """The browser's change of the model picker."""
    panel.model_select.set_state({"v_models": list(names)})
    panel.model_select._handle_event(None, {"event": "change_func", "data": list(names)}, [])


def body(panel):
    return list(panel.whole_panel.children[1].children[0].children)


def alerts(panel):
    return [w.children[0] for w in body(panel) if hasattr(w, "type") and w.type == "warning"]


def shown_panel(exp, models=MODELS):
    panel = ModelComparePanel(exp)
    panel.show_panel()
    if models:
        pick_models(panel, models)
    return panel


def setting(panel, tab, key):
    """The setting widget of a parameter of the shown tab."""
    return panel._setting_widgets[tab][key]


def apply(panel):
    panel._apply_btn.fire_event("click")


# ---------------------------------------------------------------------------------------
# Construction
# ---------------------------------------------------------------------------------------


@pytest.mark.parametrize("task, metrics, disabled, features", [
    ("regression", REGRESSION_METRICS, False, ["x1", "x2", "x3", "x4", "group"]),
    ("classification", CLASSIFICATION_METRICS, True, ["x1", "x2", "x3", "x4", "group"]),
    (None, CLASSIFICATION_METRICS, True, []),  # a project without a data set
])
def test_default_settings_and_tabs_follow_the_task(projects, task, metrics, disabled, features):
    exp = projects[task] if task else make_project(prefix="cmp-empty")
    panel = ModelComparePanel(exp)
    spec = panel.param_dict
    assert list(spec) == list(TABS)
    for tab in ("performance", "robustness", "resilience"):
        assert spec[tab]["metric"]["info"] == metrics and spec[tab]["metric"]["output"] == metrics[0]
    alpha = spec["reliability"]["alpha"]
    assert (alpha["label"], alpha["default"], alpha["output"], alpha["disabled"]) == (
        "Expected Coverage", "0.9", 0.9, disabled)
    assert alpha["info"] == {"step": 0.1, "min": 0, "max": 1}
    robust = spec["robustness"]
    assert list(robust) == ["perturb_features", "perturb_method", "noise_levels", "metric", "random_state"]
    assert robust["perturb_features"]["info"] == ["All Features"] + features
    assert [robust[k]["output"] for k in robust] == ["All Features", "quantile", 0.1, metrics[0], 0]
    assert robust["random_state"]["info"] == {"step": 1, "min": 0, "max": 10000}
    assert robust["noise_levels"]["info"] == {"step": 0.1, "min": 0, "max": 10}
    assert spec["resilience"]["method"]["info"] == ["worst-sample", "worst-cluster", "outer-sample", "hard-sample"]
    assert [[row["label"] for row in rows.values()] for rows in spec.values()] == [
        ["Metric"], ["Expected Coverage"],
        ["Perturb Features", "Perturb Method", "Noise Level", "Metric", "Random State"], ["Method", "Metric"]]

    table = panel.switch_dict
    assert [(e["display_name"], e["icon"]) for e in table.values()] == [
        ("Performance", "mdi-chart-bar"), ("Reliability", "mdi-sticker-check-outline"),
        ("Robustness", "mdi-clipboard-list-outline"), ("Resilience", "mdi-file-search-outline")]
    for key, entry in table.items():
        assert entry["panel_func"] == getattr(panel, "_%s_panel" % key)
        assert entry["update_func"] == getattr(panel, "_update_%s" % key)
        assert entry["output_area"] == [] and entry["latest_result"] is None
    outputs = [panel.performance_output, panel.reliability_output, panel.reliability_output2,
               panel.robustness_output, panel.resilience_output]
    assert all(isinstance(o, ipywidgets.Output) for o in outputs) and len({id(o) for o in outputs}) == 5
    assert panel.data_select.v_model == ("test" if task else None) and panel.overflow_y == "visible"
    assert panel.ts.get_dataset() is panel.ds and panel.ts._LocalTestSuite__models == []
    assert panel.model_select.items == (MODELS if task else []) and panel.model_select.v_models == []


@pytest.mark.parametrize("bad", [[], "spec", 3, ("performance",)])
def test_param_dict_must_be_a_dict_or_none(projects, bad):
    with pytest.raises(TypeError, match="'param_dict'.*expected dict, got " + type(bad).__name__):
        ModelComparePanel(projects["regression"], param_dict=bad)


def test_a_passed_specification_is_used_as_it_is(projects):
    spec = {"performance": {"metric": {"default": "MAE", "type": str, "info": ["MAE"], "label": "Metric"}}}
    panel = ModelComparePanel(projects["regression"], False, spec)
    assert panel.param_dict is spec and "output" not in spec["performance"]["metric"]  # not completed


def test_the_launcher_opens_this_panel(projects):
    assert experiment_module.ModelComparePanel is ModelComparePanel
    exp = projects["regression"]
    top = exp.model_compare()
    panel = top._panel
    assert isinstance(panel, ModelComparePanel) and panel.whole_panel is top
    assert panel.data_select_disable is True and panel.dataset_select.disabled  # a one-data-set project
    nav = top.children[0]
    assert nav.children[0].children == ["Model Comparison"]
    assert nav.children[1].children == [panel.dataset_select, panel.data_select, panel.model_select]
    register = nav.children[-1].children[0].children[0]
    assert register.register_button.children == ["Register"]


# ---------------------------------------------------------------------------------------
# The four tabs
# ---------------------------------------------------------------------------------------


def test_tabs_call_the_suite_with_their_keywords_and_draw_its_charts(projects, screen, calls):
    exp = projects["regression"]
    panel = shown_panel(exp)
    assert [m.name for m in panel.models] == MODELS  # "xgb-a-1" came back as "xgb-a"
    full = {"height": panel.flex_height(), "width": panel.flex_width()}
    half = {"height": panel.flex_height(cols=2), "width": panel.flex_width(cols=2)}
    expected = {
        "performance": [("test_dataset", "test")],
        "reliability": [("train_dataset", "test"), ("test_dataset", "test"), ("alpha", 0.1)],
        "robustness": [("dataset", "test"), ("perturb_features", None), ("perturb_method", "quantile"),
                       ("noise_levels", (0.1, 0.2, 0.3, 0.4)), ("metric", "MSE"), ("random_state", 0)],
        "resilience": [("dataset", "test"), ("method", "worst-sample"), ("metric", "MSE")],
    }
    for position, (tab, operation) in enumerate(zip(TABS, COMPARISONS)):
        panel.selected_item.fire_event("change", position)
        panel.switch_tab_general(position)  # building a tab again runs nothing
        made = [c for c in calls if c[0] == operation]
        assert len(made) == 1, tab
        _, suite, kwargs, result = made[0]
        assert suite is panel.ts and list(kwargs.items()) == expected[tab]
        entry = panel.switch_dict[tab]
        assert entry["latest_result"] is result and result.model == MODELS
        assert len(entry["output_area"]) == 1 and body(panel) == entry["output_area"]

    performance = panel.switch_dict["performance"]["latest_result"].options
    assert screen.charts(panel.performance_output) == [performance["MSE"]]
    assert performance["MSE"]["figsize"] == full  # the stored result carries the edits
    width, coverage = (panel.switch_dict["reliability"]["latest_result"].options[k] for k in ("width", "coverage"))
    assert screen.charts(panel.reliability_output) == [width]
    assert screen.charts(panel.reliability_output2) == [coverage]
    for chart in (width, coverage):
        assert chart["figsize"] == half and chart["xAxis"][0]["axisLabel"]["rotate"] == 45
        assert chart["legend"]["show"] is False
    for tab, output in (("robustness", panel.robustness_output), ("resilience", panel.resilience_output)):
        chart = panel.switch_dict[tab]["latest_result"].options
        assert screen.charts(output) == [chart] and chart["figsize"] == full
        assert chart["legend"].get("show") is not False  # no other edit
    assert panel.switch_dict["resilience"]["latest_result"].options["title"]["text"] == "Resilience Performance"

    # the shown tab's result is registered under the typed name and read back
    register = panel.whole_panel.children[0].children[-1].children[0].children[0]
    register.register_button.fire_event("click")
    register.name_field.v_model = "cmp-resilience"
    register.confirm_button.fire_event("click")
    record = exp.fs.load_registered_test("cmp-resilience")
    assert record["key"] == "compare_resilience" and record["model"] == MODELS
    assert record["options"]["figsize"] == full

    # another split: the tab area is rebuilt on the same suite
    suite = panel.ts
    panel.data_select.v_model = "train"
    panel.data_select.fire_event("change", "train")
    assert panel.ts is suite and calls[-1][0] == "compare_resilience"
    assert calls[-1][2] == {"dataset": "train", "method": "worst-sample", "metric": "MSE"}
    assert [e["output_area"] for k, e in panel.switch_dict.items() if k != "resilience"] == [[], [], []]


@pytest.mark.parametrize("tab, key, typed, keyword, sent", [
    ("reliability", "alpha", "0.9", "alpha", 0.1),
    ("reliability", "alpha", "0.7", "alpha", 0.3),  # not the 0.30000000000000004 of 1 - 0.7
    ("reliability", "alpha", "0.99", "alpha", 0.01),  # not the 0.010000000000000009 of 1 - 0.99
    ("reliability", "alpha", "0.05", "alpha", 0.95),
    ("robustness", "noise_levels", "0.1", "noise_levels", (0.1, 0.2, 0.3, 0.4)),
    ("robustness", "noise_levels", "0", "noise_levels", (0.0, 0.0, 0.0, 0.0)),
    ("robustness", "noise_levels", "0.25", "noise_levels", (0.25, 0.5, 0.75, 1.0)),
    ("robustness", "perturb_features", "All Features", "perturb_features", None),
    ("robustness", "perturb_features", "x2", "perturb_features", "x2"),
])
def test_settings_reach_the_suite_in_decimal_arithmetic(projects, screen, calls, tab, key, typed, keyword, sent):
    panel = shown_panel(projects["regression"])
    panel.selected_item.fire_event("change", TABS.index(tab))
    setting(panel, tab, key).set_state({"v_model": typed})
    apply(panel)
    assert calls[-1][0] == COMPARISONS[TABS.index(tab)]
    got = calls[-1][2][keyword]
    assert got == sent and type(got) is type(sent)


def failing_reliability(monkeypatch, how):
    """Make the next reliability comparison fail in one of two ways."""
    if how == "comparison raises":
        def compare(self, **kwargs):
            raise RuntimeError("calibration failed")
    else:  # the comparison succeeds, but its result lacks the left chart
        original = LocalTestSuite.compare_reliability

        def compare(self, **kwargs):
            result = original(self, **kwargs)
            del result.options["width"]
            return result
    monkeypatch.setattr(LocalTestSuite, "compare_reliability", compare)


@pytest.mark.parametrize("how, replaced, right_card", [
    ("comparison raises", False, []),  # no stale coverage chart beside the alert
    ("left chart missing", True, ["chart"]),  # the new result's coverage chart is still drawn
])
def test_reliability_right_card_draws_only_a_result_of_this_update(projects, screen, monkeypatch, how, replaced,
                                                                   right_card):
    panel = shown_panel(projects["regression"])
    panel.selected_item.fire_event("change", 1)
    first = panel.switch_dict["reliability"]["latest_result"]
    assert screen.kinds(panel.reliability_output) == ["chart"] and screen.kinds(panel.reliability_output2) == ["chart"]
    failing_reliability(monkeypatch, how)
    shown = record_failures(panel)
    apply(panel)
    # the failure shows as the panel's alert, never as a traceback in the chart column
    assert len(shown) == 1 and failure_text(panel) == str(shown[0])
    assert screen.kinds(panel.reliability_output) == []
    assert screen.kinds(panel.reliability_output2) == right_card
    assert (panel.switch_dict["reliability"]["latest_result"] is not first) is replaced
    if replaced:
        coverage = panel.switch_dict["reliability"]["latest_result"].options["coverage"]
        assert screen.charts(panel.reliability_output2) == [coverage]


@pytest.mark.parametrize("tab, key, bad, error, replaced", [
    ("robustness", "metric", 5, TypeError, False),  # the suite refuses: the previous result stays
    ("resilience", "method", None, TypeError, False),
    ("robustness", "noise_levels", "abc", ArithmeticError, False),  # decimal conversion fails before the call
    ("performance", "metric", "R3", KeyError, True),  # no chart for it: the new result is already stored
])
def test_a_failing_tab_shows_its_alert_and_the_panel_stays_usable(projects, screen, calls, tab, key, bad,
                                                                  error, replaced):
    panel = shown_panel(projects["regression"])
    panel.selected_item.fire_event("change", TABS.index(tab))
    output = getattr(panel, tab + "_output")
    before = panel.switch_dict[tab]["latest_result"]
    row = panel.param_dict[tab][key]
    good, row["output"] = row["output"], bad
    shown = record_failures(panel)
    apply(panel)
    assert len(shown) == 1 and isinstance(shown[0], error) and failure_text(panel) == (
        str(shown[0]) or type(shown[0]).__name__)
    assert screen.shows(output) == []  # no traceback in the chart column
    assert (panel.switch_dict[tab]["latest_result"] is not before) is replaced
    row["output"] = good
    apply(panel)
    assert screen.kinds(output) == ["chart"] and panel.switch_dict[tab]["latest_result"] is calls[-1][3]
    assert panel._failure_alert is None


# ---------------------------------------------------------------------------------------
# Following the pickers
# ---------------------------------------------------------------------------------------


def test_a_data_set_change_refits_the_settings_to_its_task(projects, small_datasets, screen, calls):
    exp = make_project(prefix="cmp-multi", dataset=small_datasets["regression"], multiple=True)
    exp.link_dataset(small_datasets["classification"], md=True)
    for task in ("regression", "classification"):
        register_small_models(exp, small_datasets[task], MODELS)
    panel = shown_panel(exp)
    suite = panel.ts
    picker = panel.model_select
    for task, metrics, disabled in (("classification", CLASSIFICATION_METRICS, True),
                                    ("regression", REGRESSION_METRICS, False)):
        panel.param_dict["robustness"]["perturb_features"]["output"] = "x3"
        panel.dataset_select.v_model = small_datasets[task]
        panel.dataset_select.fire_event("change", small_datasets[task])
        assert panel.ds.name == small_datasets[task] and panel.ds.task_type.lower() == task
        spec = panel.param_dict
        for tab in ("performance", "robustness", "resilience"):
            assert spec[tab]["metric"]["info"] == metrics and spec[tab]["metric"]["default"] == metrics[0]
            assert setting(panel, tab, "metric").v_model == metrics[0]
        assert spec["robustness"]["perturb_features"]["default"] == "All Features"
        assert setting(panel, "robustness", "perturb_features").items == ["All Features", "x1", "x2", "x3", "x4",
                                                                          "group"]
        assert spec["reliability"]["alpha"]["disabled"] is disabled
        assert setting(panel, "reliability", "alpha").disabled is disabled
        # the picker is refilled in place for the data set, nothing chosen: nothing is compared
        assert panel.model_select is picker and picker.items == MODELS and picker.v_models == []
        assert alerts(panel) == ["Please select a model."] and panel.ts is suite
        pick_models(panel, MODELS)
        assert panel.ts is not suite and panel.ts.get_dataset() is panel.ds
        assert [m.name for m in panel.models] == MODELS  # later versions of the same names
        assert calls[-1][0] == "compare_accuracy_table" and calls[-1][1] is panel.ts
        assert set(panel.switch_dict["performance"]["latest_result"].options) == set(metrics)
        suite = panel.ts

    # an entry that is no registered data set: nothing loaded, the picker emptied
    ds = panel.ds
    panel.dataset_select.fire_event("change", "no-such-set")
    assert panel.ds is ds and picker.items == [] and alerts(panel) == ["Please select a model."]


@pytest.mark.parametrize("choice, raised", [
    ([], None),  # refused by the panel base: its warning replaces the tabs
    (["xgb-a", "no-such-model"], ValueError),  # the zoo cannot load it
])
def test_an_unusable_model_choice_keeps_the_models_and_the_suite(projects, screen, calls, choice, raised):
    panel = shown_panel(projects["regression"])
    models, suite, shown = panel.models, panel.ts, body(panel)
    if raised is None:
        pick_models(panel, choice)
        assert alerts(panel) == ["Please select a model."]
        apply(panel)  # nothing to compare while the choice is refused
        assert len(calls) == 1
    else:
        pick_models(panel, choice)  # the failure shows in the panel
        assert "Cannot find registered model no-such-model" in panel._failure_alert.children[0]
        assert body(panel) == shown
    assert panel.models is models and panel.ts is suite and [m.name for m in models] == MODELS


def test_opening_without_a_chosen_model_compares_nothing(projects, screen, calls):
    panel = shown_panel(projects["classification"], models=None)
    assert alerts(panel) == ["Please select a model."]
    for position in range(4):
        panel.selected_item.fire_event("change", position)
        apply(panel)
        assert alerts(panel) == ["Please select a model."]
    assert calls == []
    pick_models(panel, MODELS)
    assert [c[0] for c in calls] == ["compare_resilience"] and calls[0][2]["metric"] == "ACC"
    assert [m.name for m in panel.models] == MODELS
