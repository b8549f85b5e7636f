"""The data summary panel driven through its handlers, kernel side: construction, the
three summary tables and the tabs' latest results, the tabs and their feature charts, row
clicks, feature-type, split and data-set changes, registration, the blocked state and a
failing chart."""

from __future__ import annotations

import math

import ipywidgets as widgets
import numpy as np
import pandas as pd
import pytest

from quorix.dashboard.custom_widgets import QuorixRowSelectableTable, QuorixSimpleTable
from quorix.dashboard.panels import summary_view
from quorix.dashboard.panels.base import BasePanel
from quorix.dashboard.panels.summary_view import DataSummaryPanel
from quorix.data.exploration.uni1d import UNI1D
from quorix.data.local_dataset import LocalDataSet
from tests.dashboard.panel_helpers import failure_text, record_failures, register_as, registered_test
from tests.dashboard.project_store import make_project

NUMERICAL_HEADERS = ["Feature", "Missing", "Min", "Q1", "Q2", "Mean", "Q3", "Max"]
CATEGORICAL_HEADERS = ["Feature", "Missing", "Unique", "Top1", "Top2", "Top3"]
EMPTY_CATEGORICAL = ["name", "missing", "category", "unique", "new_top1", "top1-counts", "new_top2",
                     "top2-counts", "new_top3", "top3-counts"]


class Screen:
    """What the panel's output areas show, captured as a notebook kernel captures it.

    ``with out:`` makes ``out`` the current area; ``clear_output`` empties it, ``display``
    and ``qxcharts_plot`` add to it, and an error raised inside is shown in the area
    (as ("error", exception)) and absorbed, as the output widget does in a kernel.
    ``runs`` lists the keyword arguments of every ``UNI1D.run`` (the feature under
    "feature").
    """

    def __init__(self):
        self.areas, self.stack, self.runs = {}, [], []

    def of(self, out):
        return self.areas.get(id(out), [])

    def charts(self, out):
        return [item[1] for item in self.of(out) if isinstance(item, tuple) and item[0] == "chart"]

    def errors(self, out):
        return [item[1] for item in self.of(out) if isinstance(item, tuple) and item[0] == "error"]

    def _add(self, item):
        if self.stack:
            self.areas.setdefault(id(self.stack[-1]), []).append(item)

    def clear(self, wait=False):
        if self.stack:
            self.areas[id(self.stack[-1])] = []


@pytest.fixture
def screen(monkeypatch):
    shown = Screen()

    def enter(out):
        shown.stack.append(out)
        return out

    def exit_(out, etype, value, tb):
        shown.stack.pop()
        if etype is not None:
            shown.areas.setdefault(id(out), []).append(("error", value))
            return True
        return None

    real_run = UNI1D.run

    def run(self, feature, **kwargs):
        shown.runs.append(dict(kwargs, feature=feature))
        return real_run(self, feature, **kwargs)

    monkeypatch.setattr(widgets.Output, "__enter__", enter)
    monkeypatch.setattr(widgets.Output, "__exit__", exit_)
    monkeypatch.setattr(summary_view, "clear_output", shown.clear)
    monkeypatch.setattr(summary_view, "display", shown._add)
    monkeypatch.setattr(summary_view.qxcharts, "qxcharts_plot", lambda options: shown._add(("chart", options)))
    monkeypatch.setattr(UNI1D, "run", run)
    return shown


@pytest.fixture(scope="module")
def store(demo_store, small_datasets):
    return small_datasets


def panel_on(data, second=None, **kwargs):
    """A shown panel on a fresh project bound to ``data`` (and offering ``second`` too)."""
    exp = make_project("sum", dataset=data)
    if second is not None:
        exp.link_dataset(second, md=True)
    panel = DataSummaryPanel(exp, **kwargs)
    panel.show_panel()
    return panel


def summary_of(panel):
    return panel.ds.summary(dataset=panel.data_select.v_model).table


def custom_container(panel):
    return panel.whole_panel.children[0].children[-1].children[0]


def body(panel):
    return panel.whole_panel.children[1].children[0].children


def frame_dataset(frame, categorical=(), split=False):
    """An in-memory data set of ``frame`` (last column the target)."""
    ds = LocalDataSet().load_dataframe(frame, name="frame")
    for name in categorical:
        ds.set_feature_type(name, "categorical")
    if split:
        ds.set_random_split(test_ratio=0.2, random_state=0)
    return ds


def use(panel, ds, split="main"):
    """Summarise ``ds`` in the panel (as a data-set change would, without the registry)."""
    panel.ds = ds
    panel.eda_obj = UNI1D(dataset=ds)
    panel.data_select.v_model = split
    panel._refresh_table()


def click(table, row):
    """A click on a table row as the browser sends it."""
    table._handle_event(None, {"event": "click_row", "data": row}, [])


def same(a, b):
    return (isinstance(a, float) and isinstance(b, float) and math.isnan(a) and math.isnan(b)) or a == b


# ---------------------------------------------------------------------------------------
# Construction and showing
# ---------------------------------------------------------------------------------------


def test_construction(store):
    panel = DataSummaryPanel(make_project("sum", dataset=store["regression"]))
    assert DataSummaryPanel.__doc__.startswith("Panel for data summary")
    assert panel.param_dict == {
        "numerical": {
            "plot_type": {"default": "Histogram", "type": str, "info": ["Histogram", "Density"],
                          "label": "Plot Type", "control": {"bins": ["Histogram"]}, "output": "Histogram"},
            "bins": {"default": "10", "type": int, "info": {"step": 1, "min": 0, "max": 100}, "label": "n_bins",
                     "output": 10},
        },
        "categorical": {},
        "overall": {},
    }
    assert list(panel.switch_dict) == ["overall", "numerical", "categorical"]
    assert [(e["display_name"], e["icon"]) for e in panel.switch_dict.values()] == [
        ("Overall", "mdi-grid"), ("Numeric", "mdi-alpha-n-box-outline"), ("Categorical", "mdi-alpha-c-box-outline")]
    assert [e["panel_func"].__name__ for e in panel.switch_dict.values()] == [
        "_overall_panel", "_numerical_panel", "_categorical_panel"]
    areas = [e["output_area"] for e in panel.switch_dict.values()]
    assert areas == [[], [], []] and len({id(a) for a in areas}) == 3
    assert isinstance(panel.table_out, widgets.Output) and isinstance(panel.plot_out, widgets.Output)
    assert panel.table_out is not panel.plot_out
    assert panel.error_list == [] and isinstance(panel.eda_obj, UNI1D) and panel.eda_obj.dataset is panel.ds
    assert panel.data_select.items == ["main", "train", "test"] and panel.data_select.v_model == "test"
    # the table refresh ran: every tab holds a summary result of the chosen split
    assert all(e["latest_result"].key == "data_summary" and e["latest_result"].inputs == {"dataset": "test"}
               for e in panel.switch_dict.values())


@pytest.mark.parametrize("given", [None, {"numerical": {}, "categorical": {}, "overall": {}}])
def test_own_or_callers_parameters(store, monkeypatch, given):
    calls = []
    real = BasePanel.sort_out_param
    monkeypatch.setattr(BasePanel, "sort_out_param", lambda self: calls.append(1) or real(self))
    panel = DataSummaryPanel(make_project("sum", dataset=store["regression"]), param_dict=given)
    if given is None:
        assert calls == [1] and set(panel.param_dict["numerical"]) == {"plot_type", "bins"}
    else:
        assert calls == [] and panel.param_dict is given and given == {"numerical": {}, "categorical": {},
                                                                        "overall": {}}


@pytest.mark.parametrize("given, kind", [(["numerical"], "list"), ("{}", "str")])
def test_parameters_that_are_no_dictionary_are_refused_first(store, monkeypatch, given, kind):
    started = []
    monkeypatch.setattr(BasePanel, "__init__", lambda self, **kw: started.append(kw))
    with pytest.raises(TypeError, match=r"'param_dict'.*expected dict, got %s" % kind):
        DataSummaryPanel(object(), param_dict=given)
    assert started == []


def test_show_panel_layout(store):
    panel = panel_on(store["regression"])
    nav = panel.whole_panel.children[0]
    assert nav.children[0].children == ["Data Summary"]
    assert nav.children[1].children == [panel.dataset_select, panel.data_select]
    assert nav.children[2] is panel.selected_item and "d-none" not in (panel.selected_item.class_ or "")
    register, types = custom_container(panel).children
    # the register dialog names the experiment; the type switch has one switch per column
    assert register.dialog.children[0].children[0].children == ["Register to " + panel.experiment.name]
    assert list(types.radios) == panel.ds.all_feature_names
    assert panel.whole_panel._panel is panel
    assert body(panel) == []  # the first display shows the first tab (nothing before)


def test_the_launcher_opens_the_panel(store):
    exp = make_project("sum", dataset=store["regression"])
    widget = exp.data_summary()
    assert isinstance(widget._panel, DataSummaryPanel) and widget is widget._panel.whole_panel
    assert widget._panel.data_select_disable is False


# ---------------------------------------------------------------------------------------
# Summary tables
# ---------------------------------------------------------------------------------------


def test_tables_show_the_summary(store):
    panel = panel_on(store["regression"])
    table = summary_of(panel)
    assert isinstance(panel.overall_table, QuorixSimpleTable)
    assert panel.overall_table.headers == ["Attribute", "Count"]
    overview = table["summary"].iloc[0]
    assert panel.overall_table.desserts == [[name, overview[name]] for name in table["summary"].columns]
    assert panel.overall_table.desserts[0] == ["samples", 60] and type(panel.overall_table.desserts[0][1]) is int

    numerical = table["numerical"]
    assert isinstance(panel.numerical_table, QuorixRowSelectableTable)
    assert panel.numerical_table.headers == NUMERICAL_HEADERS
    assert panel.numerical_table.desserts == [
        [name, int(row["missing"])] + [round(float(row[c]), 4) for c in ("min", "25%", "median", "mean", "75%", "max")]
        for name, row in numerical.iterrows()]
    assert panel.numerical_table.selected_idx == 0
    assert panel.numerical_table.style_ == "max-height:%spx; overflow-y:auto" % max(panel.flex_height(
        cols=2, rows=2, ratio=0.3), 276)
    assert panel.categorical_table.headers == CATEGORICAL_HEADERS
    row = table["categorical"].loc["group"]
    assert len(panel.categorical_table.desserts) == 1
    shown = panel.categorical_table.desserts[0]
    assert shown[:5] == ["group", 0, 2, "%s: %d" % (row["top1"], row["top1-counts"]),
                         "%s: %d" % (row["top2"], row["top2-counts"])]
    assert math.isnan(shown[5])

    # the frames the charts read: labels 0, 1, ... in table order, unrounded
    pd.testing.assert_frame_equal(panel.numerical_table_pd, numerical.reset_index())
    assert list(panel.categorical_table_pd.columns)[-3:] == ["new_top1", "new_top2", "new_top3"]
    # the latest results: separate copies of the summary with the tab's own table
    results = {k: e["latest_result"] for k, e in panel.switch_dict.items()}
    assert list(results["overall"].table.columns) == ["index", 0]
    assert list(results["overall"].table["index"]) == list(table["summary"].columns)
    pd.testing.assert_frame_equal(results["numerical"].table, numerical.reset_index())
    assert list(results["categorical"].table.columns) == ["name"] + list(table["categorical"].columns)
    assert len({id(r) for r in results.values()}) == 3 and len({id(r.inputs) for r in results.values()}) == 3


def tops_frame():
    """Features of one, two and four categories, a numerical one with missing cells."""
    return pd.DataFrame({
        "one": ["A"] * 20,
        "two": ["A"] * 12 + ["B"] * 8,
        "four": ["a"] * 9 + ["b"] * 6 + ["c"] * 4 + ["d"],
        "m": [0.123456] * 17 + [np.nan] * 3,
        "y": np.arange(20, dtype=float),
    })


NO_CATEGORICAL = pd.DataFrame({"x1": np.linspace(0, 1, 30), "x2": np.linspace(1, 3, 30), "y": np.arange(30.0)})
NO_NUMERICAL = pd.DataFrame({"c1": ["a"] * 14 + ["b"] * 10 + ["c"] * 6, "c2": ["x"] * 18 + ["y"] * 12,
                             "y": [0] * 12 + [1] * 18})
ONE_CATEGORY = pd.DataFrame({"c": ["k"] * 10 + [None] * 2, "x": np.arange(12.0), "y": np.arange(12.0)})

# data set -> the numerical rows (feature, missing, mean), the categorical rows
# (feature, Top1, Top2, Top3) shown; NaN where a feature has no such category
TOPS = [("one", "A: 20", np.nan, np.nan), ("two", "A: 12", "B: 8", np.nan), ("four", "a: 9", "b: 6", "c: 4")]
TABLE_CASES = {
    "no categorical": (NO_CATEGORICAL, [], [("x1", 0, 0.5), ("x2", 0, 2.0), ("y", 0, 14.5)], []),
    "no numerical": (NO_NUMERICAL, ["c1", "c2", "y"], [],
                     [("c1", "a: 14", "b: 10", "c: 6"), ("c2", "x: 18", "y: 12", np.nan),
                      ("y", "1: 18", "0: 12", np.nan)]),
    "one, two and four categories": (tops_frame(), ["one", "two", "four"], [("m", 3, 0.1235), ("y", 0, 9.5)], TOPS),
    "counts held as floats": (tops_frame(), ["one", "two", "four"], [("m", 3, 0.1235), ("y", 0, 9.5)], TOPS),
    "only one category anywhere": (ONE_CATEGORY, ["c"], [("x", 0, 5.5), ("y", 0, 5.5)],
                                   [("c", "k: 10", np.nan, np.nan)]),
}


def with_float_counts(ds):
    """Let ``ds.summary`` hold the category counts as floats (15.0, NaN where there is none)."""
    real = ds.summary

    def summary(dataset="main"):
        result = real(dataset=dataset)
        frame = result.table["categorical"]
        for column in [c for c in frame.columns if c.endswith("-counts")]:
            frame[column] = frame[column].astype(float)
        return result

    ds.summary = summary
    return ds


@pytest.mark.parametrize("case", list(TABLE_CASES))
def test_summary_tables(store, screen, case):
    frame, categorical, numerical_rows, categorical_rows = TABLE_CASES[case]
    panel = panel_on(store["regression"])
    ds = frame_dataset(frame, categorical)
    use(panel, with_float_counts(ds) if case == "counts held as floats" else ds)
    summary = summary_of(panel)
    numerical = [(r[0], r[1], r[5]) for r in panel.numerical_table.desserts]
    assert numerical == numerical_rows and panel.numerical_table.headers == NUMERICAL_HEADERS
    tops = [(r[0], r[3], r[4], r[5]) for r in panel.categorical_table.desserts]
    assert len(tops) == len(categorical_rows) and all(all(same(a, b) for a, b in zip(got, want))
                                                      for got, want in zip(tops, categorical_rows))
    assert panel.categorical_table.headers == CATEGORICAL_HEADERS
    results = {k: e["latest_result"] for k, e in panel.switch_dict.items()}
    if not categorical_rows:
        assert list(panel.categorical_table_pd.columns) == EMPTY_CATEGORICAL and len(panel.categorical_table_pd) == 0
        assert results["categorical"].table is None
    if not numerical_rows:
        assert len(panel.numerical_table_pd) == 0 and results["numerical"].table is None
    if case == "counts held as floats":
        assert summary["categorical"]["top1-counts"].dtype.kind == "f"
    if case == "only one category anywhere":
        assert "top2" not in summary["categorical"].columns

    # a tab whose table has no rows is shown empty, with an empty chart area
    for key in ("numerical", "categorical"):
        before = results[key]
        panel.switch_dict[key]["panel_func"]()
        rows = numerical_rows if key == "numerical" else categorical_rows
        assert screen.of(panel.table_out) == [getattr(panel, key + "_table")]
        assert len(screen.charts(panel.plot_out)) == (1 if rows else 0)
        assert (panel.switch_dict[key]["latest_result"] is before) is (not rows)


# ---------------------------------------------------------------------------------------
# Tabs and feature charts
# ---------------------------------------------------------------------------------------


def test_tabs_charts_and_row_clicks(store, screen):
    panel = panel_on(store["regression"])
    panel._first_display()  # what showing the widget does: the Overall tab
    overall = panel.switch_dict["overall"]["output_area"]
    assert len(overall) == 1 and len(overall[0].children) == 1 and body(panel) == overall
    assert overall[0].children[0].children[0].children == [panel.table_out]
    assert screen.of(panel.table_out) == [panel.overall_table] and screen.of(panel.plot_out) == []

    before = panel.switch_dict["numerical"]["latest_result"]
    panel.selected_item.fire_event("change", 1)
    row = panel.switch_dict["numerical"]["output_area"][0]
    assert body(panel) == [row] and [c.children[0].children[0] for c in row.children] == [panel.table_out,
                                                                                          panel.plot_out]
    assert screen.of(panel.table_out) == [panel.numerical_table]
    # the first row's feature, drawn from the chosen split with the tab's settings
    assert screen.runs == [{"feature": "x1", "plot_type": "histogram", "dataset": "test", "bins": 10}]
    (chart,) = screen.charts(panel.plot_out)
    result = panel.switch_dict["numerical"]["latest_result"]
    assert result.options is chart and result.inputs == {"dataset": "test", "feature": "x1"}
    assert chart["figsize"] == {"width": panel.flex_width(), "height": panel.flex_height(cols=2, rows=2)}
    assert chart["style"]["overflow"] == "hidden"
    # only the chart and the feature changed; the earlier result is untouched
    assert result is not before and before.inputs == {"dataset": "test"} and before.options != chart
    pd.testing.assert_frame_equal(result.table, before.table)

    # a click on the fourth row highlights it and charts its feature
    click(panel.numerical_table, 3)
    assert panel.numerical_table.selected_idx == 3
    assert screen.runs[-1]["feature"] == panel.numerical_table_pd.loc[3, "name"] == "x4"
    assert panel.switch_dict["numerical"]["latest_result"].inputs["feature"] == "x4"
    assert len(screen.charts(panel.plot_out)) == 1
    # showing the tab again keeps its row and charts the picked feature again
    panel.selected_item.fire_event("change", 0)
    assert screen.of(panel.plot_out) == []
    panel.selected_item.fire_event("change", 1)
    assert panel.switch_dict["numerical"]["output_area"][0] is row
    assert screen.runs[-1]["feature"] == "x4"

    # the categorical tab always draws bars: only the feature and the split reach the run
    panel.selected_item.fire_event("change", 2)
    assert screen.runs[-1] == {"feature": "group", "dataset": "test"}
    assert panel.switch_dict["categorical"]["latest_result"].inputs == {"dataset": "test", "feature": "group"}
    assert screen.of(panel.table_out) == [panel.categorical_table]


@pytest.mark.parametrize("plot_type, bins, expected", [
    ("Histogram", 25, {"plot_type": "histogram", "bins": 25}),
    ("Density", 25, {"plot_type": "density"}),
])
def test_numerical_chart_settings(store, screen, plot_type, bins, expected):
    panel = panel_on(store["regression"])
    panel.switch_tab_general(1)
    panel.param_dict["numerical"]["plot_type"]["output"] = plot_type
    panel.param_dict["numerical"]["bins"]["output"] = bins
    panel._apply()  # the "Apply" button
    assert screen.runs[-1] == dict(expected, feature="x1", dataset="test")


def test_another_split(store, screen):
    panel = panel_on(store["regression"])
    panel.switch_tab_general(1)
    click(panel.numerical_table, 2)
    panel.data_select.v_model = "train"
    panel.data_select.fire_event("change", "train")
    # new tables of the train split; the tab is rebuilt and charts the first row again
    assert panel.overall_table.desserts[0] == ["samples", 240]
    assert panel.numerical_table.selected_idx == 0
    assert screen.runs[-1] == {"feature": "x1", "plot_type": "histogram", "dataset": "train", "bins": 10}
    assert panel.switch_dict["numerical"]["latest_result"].inputs == {"dataset": "train", "feature": "x1"}
    assert panel.switch_dict["overall"]["output_area"] == []  # rebuilt when shown next


@pytest.mark.parametrize("tab, redrawn", [(0, "overall"), ({}, "overall"), (1, "numerical"), (2, "categorical")])
def test_switching_a_feature_type(store, screen, tab, redrawn):
    panel = panel_on(store["regression"])
    panel.switch_tab_general(tab)
    panel.selected_item.v_model = tab
    old_tables = (panel.overall_table, panel.numerical_table, panel.categorical_table)
    radio = custom_container(panel).children[1].radios["x2"]
    radio.fire_event("change", "categorical")
    assert panel.ds.all_feature_types[panel.ds.all_feature_names.index("x2")] == "categorical"
    assert not {id(t) for t in old_tables} & {id(panel.overall_table), id(panel.numerical_table),
                                               id(panel.categorical_table)}
    assert [r[0] for r in panel.numerical_table.desserts] == ["x1", "x3", "x4", "y"]
    assert [r[0] for r in panel.categorical_table.desserts] == ["x2", "group"]
    assert screen.of(panel.table_out) == [getattr(panel, redrawn + "_table")]
    if redrawn == "categorical":
        assert screen.runs[-1] == {"feature": "x2", "dataset": "test"}
    elif redrawn == "overall":
        assert screen.of(panel.plot_out) == []
    # and back
    radio.fire_event("change", "numerical")
    assert [r[0] for r in panel.categorical_table.desserts] == ["group"]


def test_choosing_another_data_set(store, screen):
    panel = panel_on(store["regression"], second=store["classification"])
    assert panel.dataset_select.items == [store["regression"], store["classification"]]
    panel.switch_tab_general(2)
    old_row, old_ds = panel.switch_dict["categorical"]["output_area"][0], panel.ds
    old_register, old_types = custom_container(panel).children
    panel.dataset_select.v_model = store["classification"]
    panel.dataset_select.fire_event("change", store["classification"])
    assert panel.ds is not old_ds and panel.ds.name == store["classification"]
    assert panel.data_select.items == ["main", "train", "test"] and panel.data_select.v_model == "main"
    assert panel.eda_obj.dataset is panel.ds
    register, types = custom_container(panel).children
    assert register is not old_register and types is not old_types and list(types.radios) == panel.ds.all_feature_names
    # the tab area is rebuilt on the new tables: the classification target is categorical here
    assert panel.switch_dict["categorical"]["output_area"][0] is not old_row
    assert [r[0] for r in panel.categorical_table.desserts] == ["group", "y"]
    assert screen.runs[-1] == {"feature": "group", "dataset": "main"}
    assert panel.overall_table.desserts[0] == ["samples", 300]
    # a picker value that names no data set of the project keeps the data set
    panel.dataset_select.fire_event("change", "no-such-set")
    assert panel.ds.name == store["classification"] and panel.data_select.v_model == "main"


def test_register_the_shown_tab(store, screen):
    panel = panel_on(store["regression"])
    panel.switch_tab_general(1)
    click(panel.numerical_table, 1)
    register_as(custom_container(panel).children[0], "summary-numeric")
    record = registered_test(panel.experiment, "summary-numeric")
    assert record["key"] == "data_summary" and record["inputs"] == {"dataset": "test", "feature": "x2"}
    assert list(record["table"]["name"]) == ["x1", "x2", "x3", "x4", "y"]
    assert record["options"]["figsize"]["height"] == panel.flex_height(cols=2, rows=2)


# ---------------------------------------------------------------------------------------
# Blocked panel and failing charts
# ---------------------------------------------------------------------------------------


def test_a_panel_without_data_waits_for_one(demo_store, screen):
    panel = DataSummaryPanel(make_project("sum-empty"))
    assert [a.children for a in panel.error_list] == [["Please select a registered dataset."]]
    assert not hasattr(panel, "eda_obj") and not hasattr(panel, "overall_table")
    panel.show_panel()
    assert body(panel) == panel.error_list
    # no table to show: the tab updates return at once, the warnings stay in place of the tabs
    for entry in panel.switch_dict.values():
        assert entry["update_func"]() is None
    for tab in (1, 2, 0):
        panel.selected_item.fire_event("change", tab)
        assert body(panel) == panel.error_list
    panel._apply()
    assert screen.of(panel.table_out) == [] and screen.of(panel.plot_out) == []


def test_a_failing_chart_shows_as_the_panels_alert(store, screen):
    panel = panel_on(store["regression"])
    panel.switch_tab_general(1)
    before = panel.switch_dict["numerical"]["latest_result"]
    panel.param_dict["numerical"]["bins"]["output"] = "25"  # a bin count held as text
    shown = record_failures(panel)
    click(panel.numerical_table, 2)  # a click in the table's output area: the guard still shows it
    (error,) = shown
    assert isinstance(error, TypeError) and "bins" in str(error) and failure_text(panel) == str(error)
    assert screen.errors(panel.plot_out) == [] and screen.charts(panel.plot_out) == []
    assert panel.switch_dict["numerical"]["latest_result"] is before
    # the panel stays usable: tabs switch, and a valid setting draws again
    panel.selected_item.fire_event("change", 2)
    assert body(panel) == panel.switch_dict["categorical"]["output_area"] and screen.charts(panel.plot_out)
    panel.param_dict["numerical"]["bins"]["output"] = 25
    panel.selected_item.fire_event("change", 1)
    assert panel._failure_alert is None and screen.runs[-1]["feature"] == "x3"
    assert panel.switch_dict["numerical"]["latest_result"].inputs["feature"] == "x3"
