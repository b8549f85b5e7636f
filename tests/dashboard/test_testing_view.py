"""The model test panel, kernel side: construction, the four tabs, the pickers' handlers,
bar clicks folded into registered results, and the panel without a model or data set."""

from __future__ import annotations

import json
import math

import ipywidgets as widgets
import numpy as np
import pytest

import qxcharts
import qxcharts.render.utils
from qxcharts.render import events
from qxcharts.render.events import handle_click
from quorix.dashboard.panels.testing_view import ModelTestPanel
from quorix.testsuite.validation_suite import LocalTestSuite
from quorix.utils.constants import CLASSIFICATION_METRICS, REGRESSION_METRICS
from tests.dashboard.panel_helpers import record_charts, record_suite_calls
from tests.dashboard.project_store import (
    adopt_models,
    make_project,
    one_thread,
    register_small_dataset,
    register_small_models,
    small_frame,
)
from tests.dashboard.utils.helpers import chart_of

HOSTILE = "</script><img src=x onerror=alert(1)>"
TAB_KEYS = ["performance", "reliability", "robustness", "resilience"]
OPERATIONS = ["diagnose_accuracy_table", "diagnose_residual_analysis", "diagnose_reliability",
              "diagnose_robustness", "diagnose_resilience"]


@pytest.fixture(scope="module", autouse=True)
def threads():
    with one_thread():
        yield


@pytest.fixture(scope="module")
def sets(small_datasets):
    """The module's data sets: classification (two models), regression (one), one without models."""
    from quorix.data.local_dataset import LocalDataSet

    odd = LocalDataSet().load_dataframe(small_frame("Classification", seed=2).rename(columns={"x2": HOSTILE}),
                                        name="small-odd")
    odd.set_feature_type("group", "categorical")
    odd.set_random_split(test_ratio=0.2, random_state=0)
    odd.register(name="small-odd")
    return dict(small_datasets, none=register_small_dataset("Regression", name="small-none", seed=1),
                odd="small-odd")


@pytest.fixture(scope="module")
def project(sets):
    """A project on the classification set, with the other sets linked as processed sets."""
    exp = make_project("test-panel", dataset=sets["classification"], multiple=True)
    for key in ("regression", "none", "odd"):
        exp.link_dataset(sets[key], md=True)
    register_small_models(exp, sets["classification"], ["my-gbm", "xgb-b"])
    register_small_models(exp, sets["regression"], ["xgb-r"])
    register_small_models(exp, sets["odd"], ["xgb-odd"])
    return exp


@pytest.fixture(autouse=True)
def quiet(monkeypatch):
    """Nothing is printed for the charts and widgets displayed outside a notebook kernel."""
    import IPython.display

    monkeypatch.setattr(IPython.display, "display", lambda *objects, **kwargs: None)


@pytest.fixture
def calls(monkeypatch):
    """Every suite operation the panel calls: (operation, suite, keywords, result)."""
    return record_suite_calls(monkeypatch, OPERATIONS)


@pytest.fixture
def drawn(monkeypatch):
    """Every chart the panel draws: (output area it was drawn in, option dictionary)."""
    return record_charts(monkeypatch)


def body(panel):
    return panel.whole_panel.children[1].children[0].children


def alert_texts(items):
    return [item.children[0] for item in items if type(item).__name__ == "Alert"]


def open_tab(panel, position):
    """What a click on a tab of the tab selector does."""
    panel.selected_item.v_model = position
    panel.selected_item.fire_change()


def pick(select, value):
    """What the user's choice in a picker does."""
    select.v_model = value
    select.fire_change()


def shown_panel(project, **kwargs):
    panel = ModelTestPanel(project, **kwargs)
    panel.show_panel()
    return panel


def suite_model(suite):
    return suite._LocalTestSuite__model


def error_text(output):
    return "".join(item.get("text", "") for item in output.outputs)


# ---------------------------------------------------------------------------------------
# Construction
# ---------------------------------------------------------------------------------------


def expected_params(metrics, features, target, classification):
    number = {"step": 0.1, "min": 0, "max": 1}
    return {
        "performance": {
            "metric": {"default": metrics[0], "type": str, "info": metrics, "label": "Metric"},
            # the first feature at first, the response last (it is no feature)
            "residual_feature": {"default": features[0], "type": str, "info": features + [target], "label": "X-Axis:"},
        },
        "reliability": {
            "alpha": {"default": "0.9", "type": float, "info": number, "label": "Expected Coverage",
                      "disabled": classification},
            "threshold": {"default": "0.1", "type": float, "info": number, "label": "Worst Ratio"},
        },
        "robustness": {
            "perturb_features": {"default": "All Features", "type": str, "info": ["All Features"] + features,
                                 "label": "Perturb Features"},
            "perturb_method": {"default": "quantile", "type": str, "info": ["normal", "quantile"],
                               "label": "Perturb Method"},
            "noise_levels": {"default": "0.1", "type": float, "info": {"step": 0.1, "min": 0, "max": 10},
                             "label": "Noise Level"},
            "threshold": {"default": "0.1", "type": float, "info": number, "label": "Worst Ratio"},
            "metric": {"default": metrics[0], "type": str, "info": metrics, "label": "Metric"},
            "random_state": {"default": "0", "type": int, "info": {"step": 1, "min": 0, "max": 10000},
                             "label": "Random State"},
        },
        "resilience": {
            "method": {"default": "worst-sample", "type": str,
                       "info": ["worst-sample", "worst-cluster", "outer-sample", "hard-sample"], "label": "Method"},
            "alpha": {"default": "0.1", "type": str,
                      "info": ["0.1", "0.2", "0.3", "0.4", "0.5", "0.6", "0.7", "0.8", "0.9"],
                      "label": "Worst Ratio"},
            "metric": {"default": metrics[0], "type": str, "info": metrics, "label": "Metric"},
        },
    }


def strip_outputs(param_dict):
    return {tab: {key: {k: v for k, v in row.items() if k != "output"} for key, row in rows.items()}
            for tab, rows in param_dict.items()}


@pytest.mark.parametrize("task, models", [("classification", ["my-gbm", "xgb-b"]), ("regression", ["xgb-r"])])
def test_construction(project, sets, task, models):
    # the project's models of its data set are offered (those of the module's project, registered for it)
    panel = ModelTestPanel(make_project("test-panel-ctor", dataset=sets[task], models_of=project))
    assert ModelTestPanel.__doc__ == "Panel for testing model"
    classification = task == "classification"
    metrics = CLASSIFICATION_METRICS if classification else REGRESSION_METRICS
    params = panel.param_dict
    assert strip_outputs(params) == expected_params(metrics, ["x1", "x2", "x3", "x4", "group"], "y", classification)
    assert [list(row) for row in params["reliability"].values()] == [
        ["default", "type", "info", "label", "disabled", "output"], ["default", "type", "info", "label", "output"]]
    assert params["reliability"]["alpha"]["output"] == 0.9 and params["robustness"]["random_state"]["output"] == 0
    assert params["resilience"]["alpha"]["output"] == "0.1"

    assert list(panel.switch_dict) == TAB_KEYS
    entries = list(panel.switch_dict.values())
    assert [e["display_name"] for e in entries] == ["Performance", "Reliability", "Robustness", "Resilience"]
    assert [e["icon"] for e in entries] == ["mdi-chart-bar", "mdi-sticker-check-outline",
                                            "mdi-clipboard-list-outline", "mdi-file-search-outline"]
    for key, entry in panel.switch_dict.items():
        assert list(entry) == ["display_name", "panel_func", "update_func", "icon", "output_area", "latest_result"]
        assert entry["panel_func"] == getattr(panel, "_%s_panel" % key)
        assert entry["update_func"] == getattr(panel, "_update_" + key)
        assert entry["output_area"] == [] and entry["latest_result"] is None
    assert len({id(e["output_area"]) for e in entries}) == 4
    names = ["performance_output"] + ["%s_output%s" % (k, s) for k in TAB_KEYS[1:] for s in ("", "2", "3")]
    areas = [getattr(panel, name) for name in names]
    assert all(type(a) is widgets.Output for a in areas) and len({id(a) for a in areas}) == 10
    table = panel.performance_table
    assert (table.style_, table.headers, table.desserts) == (
        "width: 100%; align-items: center; display: grid;", [], [])

    picker = panel.target_model_select
    # in the order registered, starting on the one registered last
    assert (picker.label, picker.items, picker.v_model) == ("Select Model", models, models[-1])
    assert panel.data_select.v_model == "test"
    # loaded under its registered name: the zoo's "-<version>" is dropped, inner dashes stay
    assert panel.target_model.name == models[-1]
    assert suite_model(panel.ts) is panel.target_model and panel.ts.get_dataset() is panel.ds
    assert panel.ds.name == sets[task]


def test_settings_follow_the_data_set_the_panel_shows(project, sets):
    """A project whose raw data set has no train-test split shows its first split data set,
    and the settings describe that one."""
    from quorix.data.local_dataset import LocalDataSet

    raw = LocalDataSet().load_dataframe(small_frame("Regression", rows=50, seed=3)[["x1", "y"]], name="small-raw")
    raw.register(name="small-raw")
    exp = make_project("test-panel-raw", dataset="small-raw")
    exp.link_dataset(sets["classification"], md=True)
    adopt_models(exp, project, sets["classification"])
    panel = ModelTestPanel(exp)
    assert panel.ds.name == sets["classification"] and panel.target_model.name == "xgb-b"
    params = panel.param_dict
    assert params["performance"]["metric"]["info"] == CLASSIFICATION_METRICS
    assert params["performance"]["residual_feature"]["info"] == ["x1", "x2", "x3", "x4", "group", "y"]
    assert params["performance"]["residual_feature"]["default"] == "x1"
    assert params["reliability"]["alpha"]["disabled"] is True


def test_a_given_specification_is_used_unchanged(project, monkeypatch):
    mine = {"performance": {"residual_feature": {"default": "x1", "type": str, "info": ["x1"], "output": "x1"}}}
    monkeypatch.setattr(type(project), "get_dataset_info", lambda self: pytest.fail("no data-set info is read"))
    panel = ModelTestPanel(project, param_dict=mine)
    assert panel.param_dict is mine and list(mine["performance"]["residual_feature"]) == [
        "default", "type", "info", "output"]
    assert list(panel.switch_dict) == TAB_KEYS and panel.performance_table.headers == []


@pytest.mark.parametrize("args, kwargs, message", [
    ((), {"param_dict": [("performance", {})]}, "param_dict"),
    ((False, None, "extra"), {}, "positional"),
    ((), {"panel_height": 300}, "panel_height"),
])
def test_constructor_refusals(project, args, kwargs, message):
    with pytest.raises(TypeError, match=message):
        ModelTestPanel(project, *args, **kwargs)


def test_launcher_opens_the_panel(project):
    from quorix.dashboard import experiment as experiment_module

    assert experiment_module.ModelTestPanel is ModelTestPanel
    widget = project.model_test()
    panel = widget._panel
    assert type(panel) is ModelTestPanel and widget is panel.whole_panel and panel.experiment is project
    assert panel.data_select_disable is False  # the project accepts several data sets
    assert panel.switch_dict["performance"]["latest_result"] is not None


# ---------------------------------------------------------------------------------------
# The panel without a model or without a data set
# ---------------------------------------------------------------------------------------


def test_without_a_model_no_load_is_tried_and_the_tabs_say_why(sets, monkeypatch, calls):
    from quorix.models.model_catalog import LocalModelZoo

    monkeypatch.setattr(LocalModelZoo, "load_registered_model", lambda *a, **k: pytest.fail("no model to load"))
    exp = make_project("test-panel-none", dataset=sets["none"])
    panel = ModelTestPanel(exp)
    assert panel.target_model_select.items == [] and panel.target_model_select.v_model is None
    assert panel.ts is None and panel.target_model is None
    widget = panel.show_panel()
    assert widget is panel.whole_panel
    assert alert_texts(body(panel)) == ["Please select a model."]
    for position in (1, 2, 3):
        open_tab(panel, position)
        assert alert_texts(body(panel)) == ["Please select a model."]
    with pytest.raises(ValueError, match="Please select a model"):
        panel._update_reliability()  # the settings' Apply button
    assert calls == []


def test_without_a_data_set(demo_store):
    exp = make_project("test-panel-empty")
    widget = exp.model_test()
    panel = widget._panel
    assert panel.dataset_list == [] and panel.data_select.items == []
    assert alert_texts(body(panel)) == ["Please select a registered dataset."]
    params = panel.param_dict
    assert params["performance"]["residual_feature"]["info"] == [""]
    assert params["robustness"]["perturb_features"]["info"] == ["All Features"]
    assert params["reliability"]["alpha"]["disabled"] is True


# ---------------------------------------------------------------------------------------
# Performance tab
# ---------------------------------------------------------------------------------------


def test_performance_tab(project, calls, drawn):
    panel = shown_panel(project)
    entry = panel.switch_dict["performance"]
    (op1, suite1, kw1, accuracy), (op2, suite2, kw2, residual) = calls
    assert (op1, kw1) == ("diagnose_accuracy_table", {"test_dataset": "test"})
    assert (op2, kw2) == ("diagnose_residual_analysis", {"features": "x1", "dataset": "test"})
    assert suite1 is suite2 is panel.ts

    frame = accuracy.table.reset_index()
    assert panel.performance_table.headers == [""] + list(accuracy.table.columns)
    assert panel.performance_table.desserts == frame.round(6).values.tolist()
    assert all(len(row) == len(frame.columns) for row in panel.performance_table.desserts)
    latest = entry["latest_result"]
    assert latest is not residual and latest.key == "diagnose_residual"
    assert latest.table.equals(frame)  # full precision, the index as first column
    assert latest.options == residual.options and latest.options["figsize"] == {
        "height": panel.flex_height(cols=2, rows=2), "width": panel.flex_width()}
    assert drawn == [(panel.performance_output, residual.options)]
    assert body(panel) == entry["output_area"] and len(entry["output_area"]) == 1
    cards = entry["output_area"][0].children
    assert [c.lg for c in cards] == [12, 12]
    assert [c.children[0].children[0] for c in cards] == [panel.performance_table, panel.performance_output]

    # a built tab is not rebuilt; the update alone recomputes, with the chosen column and part
    panel._performance_panel()
    assert len(calls) == 2
    panel.param_dict["performance"]["residual_feature"]["output"] = "x3"
    panel.data_select.v_model = "train"
    panel._update_performance()
    assert [c[2] for c in calls[2:]] == [{"test_dataset": "train"}, {"features": "x3", "dataset": "train"}]
    assert entry["latest_result"].options["xAxis"][0]["name"] == "x3"


def test_a_failing_residual_analysis_is_shown_and_retried(project, calls):
    panel = shown_panel(project)
    entry = panel.switch_dict["performance"]
    before = entry["latest_result"]
    panel.param_dict["performance"]["residual_feature"]["output"] = "no-such-column"
    panel.data_select.v_model = "main"
    with pytest.raises(ValueError, match="Invalid argument for features"):  # for the guard to show
        panel._update_performance()
    assert error_text(panel.performance_output) == ""  # no traceback in the chart area
    assert entry["latest_result"] is before
    assert panel.performance_table.desserts[1][0] == "main"  # the new accuracy table stays

    # a first build whose update fails stores no area; the next display builds it again
    entry["output_area"] = []
    with pytest.raises(ValueError):
        panel._performance_panel()
    assert entry["output_area"] == []
    panel.param_dict["performance"]["residual_feature"]["output"] = "x1"
    panel._performance_panel()
    assert len(entry["output_area"]) == 1 and entry["latest_result"].options["xAxis"][0]["name"] == "x1"


# ---------------------------------------------------------------------------------------
# Reliability, robustness and resilience tabs
# ---------------------------------------------------------------------------------------

WEAK_TABS = [
    ("reliability", 1, "diagnose_reliability",
     {"train_dataset": "test", "test_dataset": "test", "width_threshold": 0.1, "alpha": 0.1},
     lambda value: value["data_info"]),
    ("robustness", 2, "diagnose_robustness",
     {"dataset": "test", "threshold": 0.1, "perturb_features": None, "perturb_method": "quantile",
      "noise_levels": (0.1, 0.2, 0.3, 0.4), "metric": "ACC", "random_state": 0},
     lambda value: value[0.1]["data_info"]),
    ("resilience", 3, "diagnose_resilience", {"dataset": "test", "method": "worst-sample", "metric": "ACC"},
     lambda value: value[0.1]["data_info"]),
]


@pytest.fixture
def views(monkeypatch):
    """The weak-sample records handed to the distribution-shift views."""
    from quorix.dashboard.utils.shift_summary import DistributionShift

    seen = []
    real = DistributionShift.shift_summary

    def recorder(self, **kwargs):
        seen.append((self, kwargs))
        return real(self, **kwargs)

    monkeypatch.setattr(DistributionShift, "shift_summary", recorder)
    return seen


@pytest.mark.parametrize("key, position, operation, keywords, record", WEAK_TABS, ids=[t[0] for t in WEAK_TABS])
def test_weak_sample_tab(project, calls, drawn, views, key, position, operation, keywords, record):
    panel = shown_panel(project)
    del calls[:], drawn[:]
    open_tab(panel, position)
    ((name, suite, kwargs, result),) = calls
    assert (name, kwargs) == (operation, keywords) and suite is panel.ts
    for got, want in zip(kwargs.get("noise_levels", ()), keywords.get("noise_levels", ())):
        assert repr(got) == repr(want)

    ((view, view_kwargs),) = views
    link_id = view_kwargs["link_id"]
    height, half = panel.flex_height(cols=2, rows=2), panel.flex_width(cols=2)
    stamp = link_id[len("shift_summary"):]
    assert link_id.startswith("shift_summary") and repr(float(stamp)) == stamp and float(stamp) > 1.7e9
    assert view_kwargs["data_info"] == record(result.value) and view_kwargs["distance_metric"] == "PSI"
    assert view_kwargs["figsize"] == (half if isinstance(half, str) else half / 100, height / 100)
    assert view_kwargs["additional_info"]["link_id"] == link_id
    assert view_kwargs["additional_info"]["figsize"] == (half, height)  # pixels: the click's chart size
    assert getattr(panel, key + "_dist_shift") is view and view.ts is panel.ts

    entry = panel.switch_dict[key]
    latest = entry["latest_result"]
    assert list(latest.options) == ["summary", "distance", "shift_summary"]
    assert latest is not result and latest.key == result.key and latest.inputs == result.inputs
    assert latest.value is result.value and latest.table is result.table
    summary, distance, density = latest.options.values()
    assert summary is result.options and summary["figsize"] == {"height": height, "width": panel.flex_width()}
    assert distance["style"]["overflow"] == "hidden" and distance["event"]["link_id"] == link_id
    assert getattr(panel, key + "_event_id") == distance["event"]["event_id"]
    first = distance["xAxis"][0]["data"][0]
    assert distance["series"][0]["data"][0]["itemStyle"]["color"] == "#ff7f0e"
    assert density is view.options_all["density"][first]
    assert density["link_id"] == link_id and density["style"]["overflow"] == "hidden"
    assert density["figsize"] == {"height": height, "width": half}
    first_area, second_area, third_area = (getattr(panel, key + s) for s in ("_output", "_output2", "_output3"))
    assert [(area, options) for area, options in drawn] == [(first_area, distance), (second_area, density),
                                                            (third_area, summary)]
    assert [w.chart_id for w in events.link_targets(link_id)] == [link_id]  # the placeholder

    cards = entry["output_area"][0].children
    assert [c.lg for c in cards] == [6, 6, 12] and body(panel) == entry["output_area"]
    assert [c.children[0].children[0] for c in cards] == [first_area, second_area, third_area]

    # shown again: not rebuilt; updated again: a new run with its own link and event
    open_tab(panel, 0)
    open_tab(panel, position)
    assert len(calls) == 1
    entry["update_func"]()
    assert len(calls) == 2 and views[1][1]["link_id"] != link_id
    assert getattr(panel, key + "_event_id") != distance["event"]["event_id"]
    assert getattr(panel, key + "_dist_shift") is views[1][0]


@pytest.mark.parametrize("empty", ["sample_idx1", "sample_idx2"])
def test_a_weak_sample_group_without_samples_says_so(project, monkeypatch, drawn, views, empty):
    """A model sure of every prediction leaves the "Unreliable" group empty: no distances
    can be measured, the test's own chart is drawn and the tab says why."""
    real = LocalTestSuite.diagnose_reliability

    def without_samples(self, *args, **kwargs):
        result = real(self, *args, **kwargs)
        result.value["data_info"][empty] = []
        return result

    monkeypatch.setattr(LocalTestSuite, "diagnose_reliability", without_samples)
    panel = shown_panel(project)
    del drawn[:]
    open_tab(panel, 1)
    first, second, third = (getattr(panel, "reliability" + s) for s in ("_output", "_output2", "_output3"))
    group = {"sample_idx1": "Unreliable", "sample_idx2": "Remaining"}[empty]
    for area in (first, second):
        assert error_text(area) == ('No sample falls in the "%s" group at these settings: there are no '
                                    "distances between the groups to show." % group)
    latest = panel.switch_dict["reliability"]["latest_result"]
    assert views == [] and [area for area, _ in drawn] == [third]
    assert list(latest.options) == ["summary"] and panel.reliability_event_id is None
    register(panel, "rel-empty-" + empty)  # the result registers without a clicked bar
    assert loaded(project, "rel-empty-" + empty)["key"] == "diagnose_reliability"


@pytest.mark.parametrize("key, settings, keyword, expected", [
    ("reliability", {"alpha": 0.9}, "alpha", 0.1),
    ("reliability", {"alpha": 1.0}, "alpha", 0.0),
    ("reliability", {"alpha": 0.0}, "alpha", 1.0),
    ("reliability", {"alpha": 0.7, "threshold": 0.3}, "width_threshold", 0.3),
    ("robustness", {"noise_levels": 0.3}, "noise_levels", (0.3, 0.6, 0.9, 1.2)),
    ("robustness", {"noise_levels": 0.0}, "noise_levels", (0.0, 0.0, 0.0, 0.0)),
    ("robustness", {"perturb_features": "x2", "perturb_method": "normal", "random_state": 7}, "perturb_features",
     "x2"),
    ("resilience", {"method": "worst-cluster", "metric": "AUC"}, "method", "worst-cluster"),
])
def test_settings_reach_the_tests(project, calls, views, key, settings, keyword, expected):
    panel = shown_panel(project)
    for name, value in settings.items():
        panel.param_dict[key][name]["output"] = value
    if expected in (0.0, 1.0):
        # a coverage of 0 or 1 leaves no interval to compute: the test refuses it
        with pytest.raises(ValueError, match="alpha must be a number strictly between 0 and 1"):
            getattr(panel, "_update_" + key)()
    else:
        getattr(panel, "_update_" + key)()
    name, _, kwargs, result = calls[-1]
    assert repr(kwargs[keyword]) == repr(expected)
    if key == "robustness":
        # the weak samples of the first level n x 1, whatever the other levels give
        first = list(result.value)[0]
        assert first == kwargs["noise_levels"][0]
        assert views[-1][1]["data_info"] == result.value[first]["data_info"]
        assert kwargs["random_state"] == settings.get("random_state", 0)
    if key == "resilience":
        assert kwargs["metric"] == "AUC"


def test_default_robustness_perturbs_every_feature(project, calls):
    panel = shown_panel(project)
    open_tab(panel, 2)
    _, _, kwargs, result = calls[-1]
    assert kwargs["perturb_features"] is None and result.inputs["perturb_features"] is None


@pytest.mark.parametrize("alpha", ["0.3", "0.9"])
def test_resilience_charts_the_chosen_fraction(project, calls, views, alpha):
    panel = shown_panel(project)
    panel.param_dict["resilience"]["alpha"]["output"] = alpha
    panel._update_resilience()
    result = calls[-1][3]
    assert views[-1][1]["data_info"] == result.value[float(alpha)]["data_info"]


@pytest.mark.parametrize("key, row, value", [("reliability", "alpha", None), ("robustness", "noise_levels", None),
                                             ("resilience", "alpha", "all")])
def test_a_bad_setting_fails_before_anything_is_drawn(project, calls, drawn, key, row, value):
    panel = shown_panel(project)
    getattr(panel, "_%s_panel" % key)()
    entry = panel.switch_dict[key]
    before = (entry["latest_result"], getattr(panel, key + "_event_id"), len(drawn))
    panel.param_dict[key][row]["output"] = value
    with pytest.raises((ValueError, TypeError)):
        getattr(panel, "_update_" + key)()
    assert (entry["latest_result"], getattr(panel, key + "_event_id"), len(drawn)) == before


def test_a_failing_area_is_shown_and_the_run_changes_nothing(project, calls, monkeypatch):
    panel = shown_panel(project)
    open_tab(panel, 1)
    entry = panel.switch_dict["reliability"]
    old = (entry["latest_result"], panel.reliability_event_id, panel.reliability_dist_shift)
    feature = old[0].options["distance"]["xAxis"][0]["data"][1]
    handle_click(old[1], {"selected": feature}, old[0].options["distance"]["event"]["link_id"])

    def broken(self):
        raise RuntimeError("placeholder cannot be shown")

    monkeypatch.setattr(qxcharts.Figure, "show", broken)
    with pytest.raises(RuntimeError, match="placeholder"):  # for the guard to show
        panel._update_reliability()
    # no traceback in the area, nor in the next one, which was still drawn
    assert error_text(panel.reliability_output2) == error_text(panel.reliability_output3) == ""
    panel._apply()  # the Apply click: the guard shows the failure in the panel, once
    assert panel._failure_alert.children[0] == "placeholder cannot be shown"
    assert error_text(panel.reliability_output2) == ""
    # the latest result, its click event and its view all stay those of the previous run
    assert (entry["latest_result"], panel.reliability_event_id, panel.reliability_dist_shift) == old
    monkeypatch.undo()

    # so the register button folds the earlier click into the earlier result
    register(panel, "reliability-after-failure")
    stored = loaded(project, "reliability-after-failure")
    assert stored["inputs"]["feature"] == feature
    assert stored["options"]["shift_summary"]["legend"]["data"] == ["Worst", "Base"]
    assert stored["options"]["distance"]["event"]["event_id"] == old[1]


def test_a_first_failing_update_leaves_the_tab_unbuilt(project, monkeypatch):
    panel = shown_panel(project)
    real = LocalTestSuite.diagnose_robustness
    monkeypatch.setattr(LocalTestSuite, "diagnose_robustness",
                        lambda self, **kw: (_ for _ in ()).throw(ValueError("robustness failed")))
    open_tab(panel, 2)  # the failure shows in the panel
    assert panel._failure_alert.children[0] == "robustness failed"
    entry = panel.switch_dict["robustness"]
    assert entry["output_area"] == [] and entry["latest_result"] is None and panel.robustness_event_id is None
    monkeypatch.setattr(LocalTestSuite, "diagnose_robustness", real)
    open_tab(panel, 2)
    assert len(entry["output_area"]) == 1 and entry["latest_result"] is not None


# ---------------------------------------------------------------------------------------
# Bar clicks and the register button
# ---------------------------------------------------------------------------------------


def register(panel, name):
    """What the register dialog does: the typed name, then the panel's register handler."""
    container = panel.whole_panel.children[0].children[-1].children[0].children[0]
    container.name_field.v_model = name
    container.confirm_button.fire_event("click", {})


def loaded(project, name):
    table = project.fs.list_registered_tests()
    row = table[table["Name"] == name]
    assert len(row) == 1, table
    return project.fs.load_registered_test(name=name, run_id=row["Id"].iloc[0])


def test_clicked_bars_are_folded_into_the_registered_result(project):
    panel = shown_panel(project)
    open_tab(panel, 2)  # robustness: shown, never clicked
    robustness = panel.switch_dict["robustness"]["latest_result"]
    open_tab(panel, 1)
    entry = panel.switch_dict["reliability"]
    distance = entry["latest_result"].options["distance"]
    link_id, event_id = distance["event"]["link_id"], panel.reliability_event_id

    register(panel, "rel-no-click")
    stored = loaded(project, "rel-no-click")
    assert "feature" not in stored["inputs"] and stored["key"] == "diagnose_reliability"
    assert list(stored["options"]) == ["summary", "distance", "shift_summary"]
    assert stored["options"]["shift_summary"]["link_id"] == link_id

    placeholder = list(events.link_targets(link_id))[0]
    features = distance["xAxis"][0]["data"]
    for feature in features[2], features[1]:
        html = handle_click(event_id, {"selected": feature}, link_id)
        assert chart_of(html)["option"]["legend"]["data"] == ["Worst", "Base"]
        assert json.loads(placeholder.options_json)["meta"]["link_id"] == link_id  # drawn there
        register(panel, "rel-" + feature)
        stored = loaded(project, "rel-" + feature)
        assert stored["inputs"]["feature"] == feature
        chart = stored["options"]["shift_summary"]
        assert chart["auto_size"] is False and chart["legend"]["data"] == ["Worst", "Base"]
        assert chart["title"] == json.loads(json.dumps(
            panel.reliability_dist_shift.options_all["density"][feature]["title"]))
        assert entry["latest_result"].options["shift_summary"] is \
            panel.reliability_dist_shift.options_all["density"][feature]
    assert panel.switch_dict["robustness"]["latest_result"] is robustness  # never clicked: unchanged
    assert panel.switch_dict["resilience"]["latest_result"] is None  # never shown: skipped

    # a failing click is shown in the placeholder, not raised
    text = handle_click(event_id, {"selected": "no such feature"}, link_id)
    assert text.startswith("Error in the click callback") and placeholder.is_error is True


# ---------------------------------------------------------------------------------------
# Picker handlers
# ---------------------------------------------------------------------------------------


def test_pickers_follow_the_data_set_the_part_and_the_model(project, sets, calls):
    panel = shown_panel(project)
    assert panel.dataset_list[:3] == [sets["classification"], sets["regression"], sets["none"]]
    first_ts, first_model = panel.ts, panel.target_model

    # another part: only a rebuild; the tabs then read the new part
    open_tab(panel, 2)
    del calls[:]
    pick(panel.data_select, "train")
    assert panel.ts is first_ts and panel.target_model is first_model
    assert [c[0] for c in calls] == ["diagnose_robustness"] and calls[0][2]["dataset"] == "train"
    assert [e["output_area"] == [] for e in panel.switch_dict.values()] == [True, True, False, True]

    # another model of the same data set (the panel starts on the one registered last)
    assert first_model.name == "xgb-b"
    pick(panel.target_model_select, "my-gbm")
    assert panel.target_model.name == "my-gbm" and suite_model(panel.ts) is panel.target_model
    assert panel.ts is not first_ts

    # a regression data set: rows, settings widgets, model picker, model and suite follow
    pick(panel.dataset_select, sets["regression"])
    params = panel.param_dict
    assert panel.ds.name == sets["regression"] and panel.ds.task_type == "Regression"
    for tab in ("performance", "robustness", "resilience"):
        assert params[tab]["metric"]["info"] == REGRESSION_METRICS
        assert params[tab]["metric"]["default"] == "MSE"
    assert params["performance"]["residual_feature"]["info"] == ["x1", "x2", "x3", "x4", "group", "y"]
    assert params["performance"]["residual_feature"]["default"] == "x1"
    assert params["robustness"]["perturb_features"]["default"] == "All Features"
    assert params["reliability"]["alpha"]["disabled"] is False
    assert panel.target_model_select.items == ["xgb-r"] and panel.target_model.name == "xgb-r"
    assert panel.ts.get_dataset() is panel.ds
    # the shown tab is rebuilt on the new data set, with the new metric
    assert calls[-1][1] is panel.ts and calls[-1][2]["metric"] == "MSE" and calls[-1][2]["dataset"] == "train"

    # a data set without models: no load, the tabs show the warning, no error
    pick(panel.dataset_select, sets["none"])
    assert panel.target_model_select.items == [] and panel.target_model_select.v_model is None
    assert panel.ts is None and alert_texts(body(panel)) == ["Please select a model."]

    # back to classification: the coverage row is disabled again, everything works
    pick(panel.dataset_select, sets["classification"])
    assert params["reliability"]["alpha"]["disabled"] is True
    assert params["performance"]["metric"]["info"] == CLASSIFICATION_METRICS
    assert panel.target_model.name == "xgb-b" and panel.switch_dict["robustness"]["latest_result"] is not None


def test_feature_names_reach_charts_only_as_data(project, sets):
    panel = ModelTestPanel(project)
    panel.show_panel()
    pick(panel.dataset_select, sets["odd"])
    assert HOSTILE in panel.param_dict["robustness"]["perturb_features"]["info"]
    open_tab(panel, 1)
    distance = panel.switch_dict["reliability"]["latest_result"].options["distance"]
    assert HOSTILE in distance["xAxis"][0]["data"]
    page = qxcharts.render.utils.qxcharts_plot(distance, return_html=True, silent=True)
    assert HOSTILE not in page and "<img src=x" not in page
    assert HOSTILE in chart_of(page)["option"]["xAxis"][0]["data"]
    html = handle_click(panel.reliability_event_id, {"selected": HOSTILE}, distance["event"]["link_id"])
    assert HOSTILE not in html and "<img src=x" not in html


# ---------------------------------------------------------------------------------------
# Done when: every tab of the demonstration credit set
# ---------------------------------------------------------------------------------------


def test_all_four_tabs_on_the_demo_credit_set(demo_store):
    exp = make_project("test-panel-simu", dataset="Demo-SimuCredit")
    register_small_models(exp, "Demo-SimuCredit", ["simu-xgb"])
    panel = shown_panel(exp)
    for position in (1, 2, 3):
        open_tab(panel, position)
    results = [entry["latest_result"] for entry in panel.switch_dict.values()]
    assert [r.key for r in results] == ["diagnose_residual", "diagnose_reliability", "diagnose_robustness",
                                        "diagnose_resilience"]
    assert all(math.isfinite(v) for v in np.ravel(panel.performance_table.desserts[0][1:]))
    assert all(error_text(getattr(panel, "%s_output%s" % (k, s))) == ""
               for k in TAB_KEYS[1:] for s in ("", "2", "3"))
