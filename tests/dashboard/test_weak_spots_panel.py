"""The weakness slicing panel driven through its handlers, kernel side: construction and
its parameter table, the Weakness tab (segment table, marginal chart, refusal and error
alerts), row clicks, the comparison, target, data-part and data-set handlers, panels
without models, and what the register button stores."""

from __future__ import annotations

import copy

import ipyvuetify as v
import ipywidgets as widgets
import pytest

import qxcharts
import qxcharts.render.utils
from quorix.dashboard.panels import _registration, weak_spots_panel
from quorix.dashboard.panels.base import BasePanel
from quorix.dashboard.panels.weak_spots_panel import WeaknessSlicingPanel
from quorix.dashboard.utils.weak_spots import WeaknessSlicing
from quorix.testsuite.validation_suite import LocalTestSuite
from quorix.utils.constants import CLASSIFICATION_METRICS, REGRESSION_METRICS
from tests.dashboard.panel_helpers import keep_register_buttons, record_keywords, register_as, registered_test
from tests.dashboard.project_store import (
    make_project,
    one_thread,
    register_small_dataset,
    register_small_models,
    small_frame,
)
from tests.dashboard.utils.helpers import chart_of

HOSTILE = "<img src=x onerror=alert(1)>"
REFUSAL = 'Overfit does not support data "train"'
SLICING = ["diagnose_slicing_accuracy", "diagnose_overfit_slices", "diagnose_reliability_slices",
           "diagnose_robustness_slices"]


@pytest.fixture(scope="module", autouse=True)
def threads():
    with one_thread():
        yield


@pytest.fixture(scope="module")
def store(small_datasets):
    """Regression: three models; a classification set whose category is a piece of mark-up,
    two models; a split set without models."""
    from quorix.data.local_dataset import LocalDataSet

    frame = small_frame("Classification", seed=3)
    frame["group"] = frame["group"].replace({"A": HOSTILE})
    odd = LocalDataSet().load_dataframe(frame, name="weak-odd")
    odd.set_feature_type("group", "categorical")
    odd.set_random_split(test_ratio=0.2, random_state=0)
    odd.register(name="weak-odd")
    sets = {"regression": small_datasets["regression"], "classification": "weak-odd",
            "bare": register_small_dataset("Regression", name="weak-bare", seed=1)}
    owner = make_project("weak-owner", dataset=sets["regression"])
    register_small_models(owner, sets["regression"], ["xgb-a", "xgb-b", "xgb-c"])
    register_small_models(owner, sets["classification"], ["cls-a", "cls-b"])
    return sets


@pytest.fixture(autouse=True)
def screen(monkeypatch):
    """What each output area of the panels shows: output area -> list of shown things
    (widgets, and charts as ("chart", options)); ``clear_output`` empties it."""
    shown, stack = {}, []

    def entering(self):
        stack.append(self)
        shown.setdefault(self, [])
        return self

    def leaving(self, *exc):
        stack.pop()
        return False

    monkeypatch.setattr(widgets.Output, "__enter__", entering)
    monkeypatch.setattr(widgets.Output, "__exit__", leaving)
    monkeypatch.setattr(weak_spots_panel, "clear_output", lambda *a, **k: shown[stack[-1]].clear())
    monkeypatch.setattr(weak_spots_panel, "display", lambda obj: shown[stack[-1]].append(obj))
    monkeypatch.setattr(qxcharts, "qxcharts_plot",
                        lambda options, **kwargs: shown[stack[-1]].append(("chart", options)))
    return shown


@pytest.fixture
def slicings(monkeypatch):
    """Every slicing_diagnose call of the panels: its keywords."""
    seen = []
    real = WeaknessSlicing.slicing_diagnose

    def recorder(self, *args, **kwargs):
        assert args == ()
        seen.append(kwargs)
        return real(self, **kwargs)

    monkeypatch.setattr(WeaknessSlicing, "slicing_diagnose", recorder)
    return seen


@pytest.fixture
def suite_calls(monkeypatch):
    """Every single-model slicing operation of the suite: (operation, keywords)."""
    return record_keywords(monkeypatch, LocalTestSuite, SLICING)


@pytest.fixture
def register_buttons(monkeypatch):
    return keep_register_buttons(monkeypatch, _registration)


def project(store, key="regression"):
    exp = make_project("weak", dataset=store[key], multiple=True)
    for other in ("regression", "classification", "bare"):
        if other != key:
            exp.link_dataset(store[other], md=True)
    return exp


def shown_panel(store, key="regression"):
    panel = WeaknessSlicingPanel(project(store, key))
    panel.show_panel()
    return panel


def pick(select, value):
    """Choose ``value`` in a picker as the browser does: the value, then the change event."""
    if hasattr(select, "v_models"):
        select.v_models = value
        select.vue_change_func(value)
    else:
        select.v_model = value
        select.fire_event("change", value)


def apply(panel, **settings):
    for key, value in settings.items():
        panel.param_dict["diagnose"][key]["output"] = value
    panel._apply()


def body(panel):
    return panel.whole_panel.children[1].children[0].children


def tab_row(panel):
    return panel.switch_dict["diagnose"]["output_area"][0].children


def latest(panel):
    return panel.switch_dict["diagnose"]["latest_result"]


def charts(screen, out):
    return [item[1] for item in screen.get(out, []) if isinstance(item, tuple)]


def error_texts(widgets_):
    """The texts of the error alerts among the widgets (alone in their columns)."""
    texts = []
    for w in widgets_:
        inner = w.children[0] if isinstance(w, v.Col) and w.children else w
        if isinstance(inner, v.Alert) and inner.type == "error":
            assert inner.closable and inner.density == "compact"
            texts.append(inner.children[0])
    return texts


def warning_texts(widgets_):
    return [w.children[0] for w in widgets_ if isinstance(w, v.Alert) and w.type == "warning"]


def marked_segments(options):
    """Labels of the bars coloured as the chosen segment."""
    bars = options["series"][-1]  # the segment bars: [1] of a one-model chart, [last] of a comparison
    return [label for label, item in zip(bars["x_value"], bars["data"])
            if item.get("itemStyle", {}).get("color") == "#ff7f0e"]


# ---------------------------------------------------------------------------------------
# Construction
# ---------------------------------------------------------------------------------------


@pytest.mark.parametrize("key, metrics", [("regression", REGRESSION_METRICS),
                                          ("classification", CLASSIFICATION_METRICS)])
def test_construction(store, key, metrics):
    panel = WeaknessSlicingPanel(project(store, key))
    assert WeaknessSlicingPanel.__doc__.startswith("Panel for testing model weakness")
    assert panel.param_dict == {"diagnose": {
        "weakness_type": {"default": "Performance", "type": str, "label": "Weakness Type", "output": "Performance",
                          "info": ["Performance", "Overfit", "Reliability", "Robustness"]},
        "slice_method": {"default": "Uniform", "type": str, "label": "Slice Method", "output": "Uniform",
                         "info": ["Uniform", "Quantile", "Auto-XGB1"]},
        "n_bins": {"default": "5", "type": int, "label": "Max Num of Bins", "output": 5,
                   "info": {"step": 1, "min": 0, "max": 100}},
        "metric": {"default": metrics[0], "type": str, "label": "Metric", "output": metrics[0], "info": list(metrics)},
        "random_state": {"default": "0", "type": int, "label": "Random State", "output": 0,
                         "info": {"step": 1, "min": 0, "max": 10000}},
    }}
    entry = panel.switch_dict["diagnose"]
    assert list(panel.switch_dict) == ["diagnose"] and "icon" not in entry
    assert (entry["display_name"], entry["output_area"], entry["latest_result"]) == ("Weakness", [], None)
    assert entry["panel_func"] == panel._diagnose_panel and entry["update_func"] == panel._update_diagnose
    assert panel.overflow_y == "visible"
    assert panel.data_select.v_model == "test" and "main" not in panel.data_select.items
    names = panel.model_list
    target = panel.target_model_select
    assert (target.v_model, target.items, target.label) == (names[0], names, "Select Target Model")
    assert (target.variant, target.density, target.hide_details) == ("outlined", "compact", True)
    assert panel.model_select.label == "Select Comparison Models"
    assert panel.model_select.items == names[1:] and panel.model_select.v_models == []
    assert panel.compared_model == []
    # registered as "<name>-<version>", held under its registered name (which holds "-")
    assert panel.target_model.name == names[0] and "-" in names[0]
    analysis = panel.segmented_analysis
    assert analysis.estimator is panel.target_model and analysis.dataset is panel.ds
    assert isinstance(panel.diagnose_out, widgets.Output) and isinstance(panel.diagnose_out2, widgets.Output)
    assert not hasattr(panel, "data_grid")


def test_own_param_dict_is_kept(store):
    own = {"diagnose": {"weakness_type": {"default": "Robustness", "type": str, "info": ["Robustness"]}}}
    panel = WeaknessSlicingPanel(project(store), param_dict=own)
    assert panel.param_dict is own and "output" not in own["diagnose"]["weakness_type"]


@pytest.mark.parametrize("bad", [[], "diagnose", 3, ("a",)])
def test_param_dict_of_another_type_is_refused_first(store, monkeypatch, bad):
    exp = project(store)
    monkeypatch.setattr(BasePanel, "__init__", lambda *a, **k: pytest.fail("the base ran"))
    with pytest.raises(TypeError, match="param_dict"):
        WeaknessSlicingPanel(exp, param_dict=bad)


# ---------------------------------------------------------------------------------------
# The Weakness tab
# ---------------------------------------------------------------------------------------


def test_first_display(store, screen, slicings, register_buttons):
    panel = WeaknessSlicingPanel(project(store))
    top = panel.show_panel()
    assert top is panel.whole_panel
    nav = panel.whole_panel.children[0]
    assert nav.children[0].children == ["Model Weakness"]
    assert nav.children[1].children == [panel.dataset_select, panel.data_select, panel.target_model_select,
                                        panel.model_select]
    assert nav.children[-1].children[0].children == [register_buttons[0]]
    assert [list(kw) for kw in slicings] == [["compared_models", "dataset", "method", "features", "bins", "metric",
                                              "performance_metric", "random_state"]]
    assert slicings[0] == dict(compared_models=[], dataset="test", method="uniform", features=None, bins=5,
                               metric="performance", performance_metric="MSE", random_state=0)

    # the first ten rows, rounded to 4 decimals, row 0 marked; the chart of row 0 drawn
    table = panel.segmented_analysis.result.table
    assert len(table) > 10
    grid = panel.data_grid
    assert grid.headers == list(table.columns) and grid.selected_idx == 0
    expected = table.round(4).head(10)
    assert grid.desserts == [[cell.item() if hasattr(cell, "item") else cell for cell in row]
                             for row in expected.itertuples(index=False)]
    assert body(panel) == panel.switch_dict["diagnose"]["output_area"]
    assert screen[panel.diagnose_out] == [grid]
    result = latest(panel)
    assert charts(screen, panel.diagnose_out2) == [result.options]
    assert result.key == "diagnose_slicing_accuracy" and result.table.equals(table)
    assert result.options["title"]["text"].endswith(table.iloc[0]["Feature"])
    assert marked_segments(result.options) == [table.iloc[0]["Segment"]]
    assert result.options["figsize"] == {"width": panel.flex_width(cols=2), "height": panel.flex_height(cols=2)}

    # showing the built tab again computes nothing and shows the same table
    panel._diagnose_panel()
    assert len(slicings) == 1 and screen[panel.diagnose_out] == [grid] and panel.data_grid is grid


@pytest.mark.parametrize("weakness, method, operation, seeded", [
    ("Performance", "Quantile", "diagnose_slicing_accuracy", False),
    ("Overfit", "Uniform", "diagnose_overfit_slices", False),
    ("Reliability", "Auto-XGB1", "diagnose_reliability_slices", True),
    ("ROBUSTNESS", "Uniform", "diagnose_robustness_slices", True),
])
def test_settings_reach_the_slicing(store, slicings, suite_calls, weakness, method, operation, seeded):
    panel = shown_panel(store)
    slicings.clear()
    suite_calls.clear()
    apply(panel, weakness_type=weakness, slice_method=method, n_bins=3, metric="MAE", random_state=7)
    assert slicings == [dict(compared_models=[], dataset="test", method=method.lower(), features=None, bins=3,
                             metric=weakness.lower(), performance_metric="MAE", random_state=7)]
    name, kwargs = suite_calls[0]
    assert name == operation and kwargs["bins"] == 3 and kwargs["method"] == method.lower()
    # the "Random State" setting reaches the slicings that draw random numbers
    assert kwargs.get("random_state") == (7 if seeded else None)
    assert latest(panel).key == operation


def test_row_click(store, screen):
    panel = shown_panel(store)
    stored = copy.deepcopy(panel.segmented_analysis.result)
    first = latest(panel)
    panel.data_grid.vue_click_row(3)
    table = panel.segmented_analysis.result.table
    result = latest(panel)
    assert panel.data_grid.selected_idx == 3 and result is not first
    assert result.options["title"]["text"].endswith(table.iloc[3]["Feature"])
    assert marked_segments(result.options) == [table.iloc[3]["Segment"]]
    assert charts(screen, panel.diagnose_out2) == [result.options]
    # views work on copies: the stored result is as it was
    assert panel.segmented_analysis.result.options == stored.options
    assert panel.segmented_analysis.result.table.equals(stored.table)


@pytest.mark.parametrize("compared", [False, True])
def test_row_label_reaches_the_chart_as_a_plain_int(store, monkeypatch, compared):
    panel = shown_panel(store)
    if compared:
        pick(panel.model_select, ["xgb-b"])
    seen = []
    for name in ("plot_marginal", "plot_compare_marginal"):
        real = getattr(WeaknessSlicing, name)

        def recorder(self, _real=real, _name=name, **kwargs):
            seen.append((_name, kwargs))
            return _real(self, **kwargs)

        monkeypatch.setattr(WeaknessSlicing, name, recorder)
    table = panel.segmented_analysis.result.table
    assert table.index.dtype.kind == "i"
    panel.data_grid.vue_click_row(2)
    name, kwargs = seen[-1]
    assert name == ("plot_compare_marginal" if compared else "plot_marginal")
    assert type(kwargs["segment_id"]) is int and kwargs["segment_id"] == table.index[2]
    assert kwargs["feature"] == table.iloc[2]["Feature"]


@pytest.mark.parametrize("weakness", ["Overfit", "OVERFIT", "overfit"])
def test_overfit_on_train_is_refused(store, screen, slicings, weakness):
    panel = shown_panel(store)
    first = latest(panel)
    pick(panel.data_select, "train")
    assert len(slicings) == 2 and latest(panel) is not first  # the data-part change recomputed
    kept, grid = latest(panel), panel.data_grid
    slicings.clear()
    apply(panel, weakness_type=weakness)
    assert slicings == []
    [alert] = screen[panel.diagnose_out]
    assert isinstance(alert, v.Alert) and alert.children == [REFUSAL] and len(REFUSAL) == 37
    assert (alert.type, alert.density, alert.closable) == ("error", "compact", True)
    assert screen[panel.diagnose_out2] == []
    assert latest(panel) is kept and panel.data_grid is grid
    # the other combinations run
    apply(panel, weakness_type="Performance")
    assert slicings[-1]["dataset"] == "train" and latest(panel) is not kept
    pick(panel.data_select, "test")
    apply(panel, weakness_type=weakness)
    assert slicings[-1]["metric"] == "overfit" and latest(panel).key == "diagnose_overfit_slices"


def test_a_failing_slicing_is_shown_and_keeps_the_latest_result(store, screen):
    panel = shown_panel(store)
    before, grid = latest(panel), panel.data_grid
    # the suite refuses a classification metric on a regression model: its own message is shown
    with pytest.raises(Exception) as refused:
        panel.segmented_analysis.ts.diagnose_slicing_accuracy(features=(("x1",),), metric="AUC", bins=5)
    apply(panel, metric="AUC")
    assert error_texts(tab_row(panel)) == [str(refused.value)] and str(refused.value)
    assert latest(panel) is before and panel.data_grid is grid
    # a setting the slicing refuses (an emptied number field)
    apply(panel, metric="MSE", n_bins=None)
    assert error_texts(tab_row(panel)) == [
        "Argument 'bins' has incorrect type (expected int, got NoneType)"]
    # the next good run brings the cards back
    apply(panel, n_bins=4)
    assert error_texts(tab_row(panel)) == [] and len(tab_row(panel)) == 2
    assert body(panel) == panel.switch_dict["diagnose"]["output_area"]
    assert latest(panel) is not before and screen[panel.diagnose_out] == [panel.data_grid]


def test_a_failing_click_is_shown_in_the_chart_area(store, screen, monkeypatch):
    panel = shown_panel(store)
    before = latest(panel)

    def broken(self, **kwargs):
        raise RuntimeError("no chart <here>")

    monkeypatch.setattr(WeaknessSlicing, "plot_marginal", broken)
    panel.data_grid.vue_click_row(1)  # nothing is raised into the widget's message handler
    assert panel.data_grid.selected_idx == 1 and latest(panel) is before
    assert error_texts(screen[panel.diagnose_out2]) == ["no chart <here>"]
    assert screen[panel.diagnose_out] == [panel.data_grid] and len(tab_row(panel)) == 2


# ---------------------------------------------------------------------------------------
# Pickers
# ---------------------------------------------------------------------------------------


def test_comparison_models(store, screen, slicings):
    panel = shown_panel(store)
    old = panel.segmented_analysis
    pick(panel.model_select, ["xgb-c", "xgb-a"])  # the target's own name is no comparison
    assert [m.name for m in panel.models] == ["xgb-c", "xgb-a"]
    assert [m.name for m in panel.compared_model] == ["xgb-c"]
    assert panel.segmented_analysis is not old and panel.segmented_analysis.estimator is panel.target_model
    assert panel.target_model.name == "xgb-a"
    assert slicings[-1]["compared_models"] == panel.compared_model
    compare = panel.segmented_analysis.compare_results
    assert list(compare) == list(panel.ds.feature_names)
    result = latest(panel)
    table = panel.segmented_analysis.result.table
    assert result.key == "compare_slicing_accuracy" and result.model == ["xgb-a", "xgb-c"]
    assert marked_segments(result.options) == [table.iloc[0]["Segment"]]
    panel.data_grid.vue_click_row(4)
    assert latest(panel).key == "compare_slicing_accuracy"
    assert marked_segments(latest(panel).options) == [table.iloc[4]["Segment"]]
    assert compare[table.iloc[4]["Feature"]].options != latest(panel).options  # edited on a copy

    # the reliability comparison bins the whole split, the target's own run its evaluation
    # rows: a segment without a comparison bar shows the feature's comparison unmarked
    apply(panel, weakness_type="Reliability")
    result = latest(panel)
    assert result.key == "compare_reliability_slices" and charts(screen, panel.diagnose_out2) == [result.options]
    assert error_texts(screen[panel.diagnose_out2]) == []

    # with no comparison model the single-model chart comes back
    pick(panel.model_select, [])
    assert panel.compared_model == [] and latest(panel).key == "diagnose_reliability_slices"


def test_target_change(store, slicings):
    panel = shown_panel(store)
    pick(panel.model_select, ["xgb-b"])
    kept_models = panel.models
    pick(panel.target_model_select, "xgb-b")
    assert panel.target_model.name == "xgb-b" and panel.segmented_analysis.estimator is panel.target_model
    assert panel.model_select.items == ["xgb-a", "xgb-c"] and panel.model_select.v_models == []
    assert panel.compared_model == [] and panel.models is kept_models
    assert slicings[-1]["compared_models"] == [] and latest(panel).model == "xgb-b"


def test_data_part_change_only_recomputes(store, slicings):
    panel = shown_panel(store)
    analysis, target = panel.segmented_analysis, panel.target_model
    pick(panel.data_select, "train")
    assert panel.segmented_analysis is analysis and panel.target_model is target
    assert slicings[-1]["dataset"] == "train" and panel.data_grid.selected_idx == 0


def test_dataset_changes(store, slicings):
    panel = shown_panel(store)
    picker = panel.model_select
    panel.param_dict["diagnose"]["metric"]["output"] = "MAE"

    pick(panel.dataset_select, store["classification"])
    metric = panel.param_dict["diagnose"]["metric"]
    assert (metric["info"], metric["default"], metric["output"]) == (CLASSIFICATION_METRICS, "ACC", "ACC")
    assert panel.ds.name == store["classification"]
    assert panel.target_model_select.v_model == "cls-a" and panel.target_model_select.items == ["cls-a", "cls-b"]
    assert panel.model_select is picker and picker.label == "Select Comparison Models"
    assert picker.items == ["cls-a", "cls-b"] and picker.v_models == ["cls-b"]
    assert [m.name for m in panel.compared_model] == ["cls-b"] and panel.target_model.name == "cls-a"
    assert slicings[-1]["performance_metric"] == "ACC" and latest(panel).key == "compare_slicing_accuracy"
    assert panel.segmented_analysis.dataset is panel.ds

    # a data set without registered models: the base's warning, no lookup error; the old
    # target and slicing object stay
    analysis, count = panel.segmented_analysis, len(slicings)
    pick(panel.dataset_select, store["bare"])
    assert panel.target_model_select.v_model is None and panel.target_model_select.items == []
    assert picker.items == [] and picker.v_models == []
    assert warning_texts(body(panel)) == ["Please select a model."]
    assert panel.segmented_analysis is analysis and len(slicings) == count
    panel._apply()  # Apply shows the warning again and computes nothing
    assert len(slicings) == count

    pick(panel.dataset_select, store["regression"])
    assert panel.target_model.name == "xgb-a" and [m.name for m in panel.compared_model] == ["xgb-b", "xgb-c"]
    assert body(panel) == panel.switch_dict["diagnose"]["output_area"] and len(tab_row(panel)) == 2
    assert panel.param_dict["diagnose"]["metric"]["output"] == "MSE"


def test_comparison_handler_checks_before_replacing(store, slicings):
    panel = shown_panel(store)
    analysis, target, count = panel.segmented_analysis, panel.target_model, len(slicings)
    panel.target_model_select.v_model = None  # no target to load
    pick(panel.model_select, ["xgb-b"])
    assert warning_texts(body(panel)) == ["Please select a model."]
    assert panel.segmented_analysis is analysis and panel.target_model is target
    assert panel.compared_model == [] and len(slicings) == count


def test_a_project_without_models(store, screen):
    exp = make_project("weak-none", dataset=store["bare"])
    panel = WeaknessSlicingPanel(exp)
    assert panel.target_model_select.v_model is None and panel.target_model_select.items == []
    assert panel.model_select.items == [] and panel.compared_model == []
    assert not hasattr(panel, "target_model") and not hasattr(panel, "segmented_analysis")
    panel.show_panel()
    assert warning_texts(tab_row(panel)) == ["Please select a model."]
    assert body(panel) == panel.switch_dict["diagnose"]["output_area"]
    panel._apply()
    assert warning_texts(tab_row(panel)) == ["Please select a model."]
    assert latest(panel) is None
    # the launcher opens the same panel
    assert isinstance(exp.test_weakness(), v.Row)


# ---------------------------------------------------------------------------------------
# Registration and escaping
# ---------------------------------------------------------------------------------------


def test_register_stores_the_chart_of_the_clicked_segment(store, register_buttons):
    panel = shown_panel(store)
    panel.data_grid.vue_click_row(2)
    shown = latest(panel)
    register_as(register_buttons[-1], "weak-row-2")
    record = registered_test(panel.experiment, "weak-row-2")
    assert (record["key"], record["model"], record["data"]) == ("diagnose_slicing_accuracy", "xgb-a", panel.ds.name)
    assert record["options"]["title"] == shown.options["title"]
    assert marked_segments(record["options"]) == [panel.segmented_analysis.result.table.iloc[2]["Segment"]]
    assert record["table"] is not None
    assert latest(panel) is shown  # registering changes nothing shown


def test_markup_in_segment_labels_stays_text(store):
    panel = shown_panel(store, "classification")
    table = panel.segmented_analysis.result.table
    label = table.index[table["Segment"] == HOSTILE][0]
    if table.index.get_loc(label) < 10:  # the table's cells are drawn as text by the browser
        assert HOSTILE in panel.data_grid.desserts[table.index.get_loc(label)]
    result = panel.segmented_analysis.plot_marginal(feature="group", segment_id=int(label), figsize=(800, 600))
    assert marked_segments(result.options) == [HOSTILE]
    html = qxcharts.render.utils.chart_html(result.options, include_library=False)
    assert HOSTILE not in html and "<img" not in html
    assert HOSTILE in str(chart_of(html)["option"])
