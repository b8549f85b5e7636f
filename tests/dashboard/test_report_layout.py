"""The report panel: its widget tree in Python, and the same panel rendered in JupyterLab."""

import datetime
import re
import sys
import uuid

import numpy as np
import pandas as pd
import pytest

import ipyvuetify as v
import ipywidgets
from quorix.dashboard import report_layout
from quorix.dashboard.custom_widgets.table import QuorixSimpleTable
from quorix.dashboard.report_layout import ReportTemplate
from quorix.dashboard.utils.report import automatic_name
from quorix.testsuite.validation_suite import LocalTestSuite
from quorix.utils.results import ValidationResult
from tests.dashboard.fake_suite import HOSTILE, FakeSuite, charts, record
from tests.slowness import timeout_ms


def walk(widget):
    yield widget
    for child in getattr(widget, "children", None) or []:
        if isinstance(child, ipywidgets.Widget):
            yield from walk(child)


def of_type(panel, cls):
    return [w for w in walk(panel) if isinstance(w, cls)]


def texts(panel, tag):
    return [w.children[0] for w in of_type(panel, v.Html) if w.tag == tag]


@pytest.fixture
def drawn(monkeypatch):
    """The chart options handed to the drawer, in order (nothing is displayed)."""
    calls = []
    monkeypatch.setattr(report_layout.qxcharts, "qxcharts_plot", calls.append)
    return calls


def area(panel):
    """The report area: the sections' widgets in order."""
    return panel.children[0].children[0].children[0].children[2].children


def test_panel_frame_and_defaults(drawn):
    rt = ReportTemplate(FakeSuite("S"))
    assert (rt.panel_height, rt.overflow_y, rt.whole_panel, rt.flex_width) == (800, "scroll", None, "99%")
    panel = rt.show_panel([])
    assert rt.whole_panel is panel and isinstance(panel, v.Card)
    assert panel.style_ == "padding: 0px 20px;margin: 2px;max-height:815px"
    holder = panel.children[0]
    assert holder.style_ == "overflow-y: scroll; padding-left:2px" and holder.class_ == "m-0 p-0"
    assert holder.children[0].style_ == "padding-top:0px; padding-bottom:0px; max-height:804px"
    assert texts(panel, "h2") == ["testsuite-generated Report: S"]
    assert area(panel) == []


@pytest.mark.parametrize("args, message", [
    ((None, True), "Argument 'panel_height' has incorrect type (expected int, got bool)"),
    ((None, 800.0), "Argument 'panel_height' has incorrect type (expected int, got float)"),
    ((None, 800, None), "Argument 'overflow_y' has incorrect type (expected str, got NoneType)"),
])
def test_constructor_refuses_wrong_types(args, message):
    with pytest.raises(TypeError) as err:
        ReportTemplate(*args)
    assert str(err.value) == message


def test_inside_colab_a_hidden_span_is_shown_and_charts_are_500_wide(monkeypatch, drawn):
    shown = []
    monkeypatch.setitem(sys.modules, "google.colab", object())
    monkeypatch.setattr("IPython.display.display", shown.append)
    rt = ReportTemplate(FakeSuite("S", {"t": record(options=charts()["bar"])}))
    assert rt.flex_width == 500 and len(shown) == 1
    assert shown[0].tag == "span" and shown[0].style_ == "display: none"
    rt.show_panel(["t"])
    assert drawn[0]["figsize"] == {"height": 400, "width": 500}


@pytest.mark.parametrize("name, shown", [
    ("alpha-beta-7", "alpha-beta-7"), ("a-b-c-d", "a-b-c-d"), ("alpha-beta", "alpha-beta"), ("alpha", "alpha"),
    ("xgb-local-shap", "xgb-local-shap"),
    # the time a panel appends to a result's key, for a name the user did not type
    ("explain_global-20250102030405", "explain_global"),
    ("explain_global-20251302030405", "explain_global-20251302030405"),  # no such time
    ("my-run-20250102030405", "my-run-20250102030405"), ("explain_global-2025", "explain_global-2025")])
def test_display_names(name, shown, drawn):
    panel = ReportTemplate(FakeSuite("S", {name: record()})).show_panel([name])
    assert texts(panel, "h3") == [shown]


def test_the_panel_and_the_exported_page_show_results_alike(tmp_path, drawn):
    """Titles, their order (as registered) and the data set's name are the same in the
    notebook's report and on the exported page."""
    suite = LocalTestSuite(name="titles-" + uuid.uuid4().hex[:8])
    typed = ["xgb-local-shap", "alpha-beta-7", "plain"]
    made_up = automatic_name("explain_global", datetime.datetime(2025, 1, 2, 3, 4, 5))
    for name in typed + [made_up]:
        suite.register(name, ValidationResult(key="explain_global", data="fair_affairs_md_" + suite.name, model="m",
                                              inputs={}))
    panel = suite.display_test_results(testsuite_name=suite.name)
    page = tmp_path / "report.html"
    suite.export_report(str(page))
    text = page.read_text(encoding="utf-8")
    titles = re.findall(r"<h2>(.*?)</h2>", text)
    assert texts(panel, "h3") == titles == typed + ["explain_global"]
    shown = [row.children[1].children[0] for row in area(panel) if isinstance(row, v.Row) and len(row.children) == 2
             and row.children[0].children == ["Data:"]]
    assert shown == ["fair_affairs_md"] * 4 and re.findall(r"<dt>Data:</dt><dd>(.*?)</dd>", text) == shown


@pytest.mark.parametrize("data, shown", [
    ("credit_md_S", "credit_md"), ("credit_md_S_md_S", "credit_md_md"), ("credit_md_T", "credit_md_T"),
    (None, "None"), (["a", "b"], "['a', 'b']")])
def test_identity_rows(data, shown, drawn):
    suite = FakeSuite("S", {"t": record(data=data, model=["m1", "m2"], inputs={"dataset": "test"})})
    sections = area(ReportTemplate(suite).show_panel(["t"]))
    rows = [[col.children[0] for col in row.children] for row in sections[1:4]]
    assert rows == [["Data:", shown], ["Model:", "['m1', 'm2']"], ["Inputs:", "{'dataset': 'test'}"]]
    cols = sections[1].children
    assert (cols[0].cols, cols[1].cols) == (1, 11)


def test_a_missing_result_quotes_the_full_name_and_keeps_the_last_panel(drawn):
    suite = FakeSuite("S", {"ok": record()})
    rt = ReportTemplate(suite)
    first = rt.show_panel(["ok"])
    with pytest.raises(ValueError, match="^No registered testsuite gone-a-b$"):
        rt.show_panel(["ok", {"name": "gone-a-b", "display_table": True, "display_plot": True, "run_id": "r9"}])
    assert rt.whole_panel is first
    assert suite.calls[-1] == ("gone-a-b", "r9")
    with pytest.raises(KeyError):
        rt.show_panel([{"name": "ok", "display_table": True}])


def test_tables_round_numbers_and_show_row_labels(drawn):
    frame = pd.DataFrame({"MSE": [0.1234567, np.nan], "name": ["financial", None], "n": [1, 2]})
    multi = pd.DataFrame({("train", "MSE"): [1.0], ("test", "MSE"): [2.0]})
    own_index = pd.DataFrame({"index": [5, 6], "a": [1.5, 2.5]})
    suite = FakeSuite("S", {"plain": record(table=frame), "multi": record(table=multi),
                            "own": record(table=own_index)})
    panel = ReportTemplate(suite).show_panel(["plain", "multi", "own"])
    tables = of_type(panel, QuorixSimpleTable)
    assert [(t.headers, t.desserts) for t in tables] == [
        (["index", "MSE", "name", "n"], [[0, 0.123457, "financial", 1], [1, None, None, 2]]),
        (["index", ("train", "MSE"), ("test", "MSE")], [[0, 1.0, 2.0]]),
        (["index", "a"], [[5, 1.5], [6, 2.5]]),
    ]
    assert all(t.dense and t.style_ == "width:100%;" for t in tables)


def test_flags_and_empty_results(drawn):
    suite = FakeSuite("S", {"full": record(table=pd.DataFrame({"a": [1]}), options=charts()["bar"]),
                            "empty": record()})
    sections = area(ReportTemplate(suite).show_panel([
        {"name": "full", "display_table": False, "display_plot": False}, "empty"]))
    # per result: title, three identity rows, (no table), an empty chart row, the divider
    assert len(sections) == 12 and drawn == []
    for chart_row in (sections[4], sections[10]):
        assert isinstance(chart_row, v.Row) and chart_row.children == []
    assert isinstance(sections[5], v.Divider) and sections[5].class_ == "my-4"


def test_several_tables_and_nested_chart_groups_are_all_shown(drawn):
    many = charts()
    suite = FakeSuite("S", {"t": record(
        table={"main": pd.DataFrame({"a": [1.0]}), "pairs": pd.DataFrame({"b": [2.0]})},
        options={"bar": many["bar"], "group": {"heat": many["heat"], "inner": {"density": many["density"]}}})})
    panel = ReportTemplate(suite).show_panel(["t"])
    assert [t.headers for t in of_type(panel, QuorixSimpleTable)] == [["index", "a"], ["index", "b"]]
    assert "main" in texts(panel, "div") and "pairs" in texts(panel, "div")
    assert [o["series"][0]["type"] for o in drawn] == ["bar", "heatmap", "line"]
    cols = [c for c in of_type(panel, v.Col) if c.class_ == "d-flex py-0"]
    assert len(cols) == 3 and all((c.cols, c.sm) == ("12", "6") for c in cols)
    assert all(isinstance(c.children[0].children[0], ipywidgets.Output) for c in cols)


def test_chart_sizes_and_colour_scale_heights(drawn):
    import qxcharts

    many = charts()
    sliced = qxcharts.SubPlots([qxcharts.heatmap(np.arange(4.0).reshape(2, 2)),
                                qxcharts.barplot(["a"], [1])]).render()
    cube = qxcharts.scatter3Dplot(*np.random.default_rng(1).normal(size=(3, 10)),
                                  samples_color=np.arange(10.0)).render()
    titled = qxcharts.heatmap(np.arange(4.0).reshape(2, 2)).set_title("t").render()
    hidden = dict(many["heat"], visualMap=dict(many["heat"]["visualMap"], show=False))
    suite = FakeSuite("S", {"t": record(options={"bar": many["bar"], "heat": many["heat"], "titled": titled,
                                                 "sliced": sliced, "cube": cube, "hidden": hidden})})
    ReportTemplate(suite).show_panel(["t"])
    assert all(o["figsize"] == {"height": 400, "width": "99%"} and o["style"] == {"overflow": "hidden"}
               for o in drawn)
    bar, heat, titled, sliced, cube, hidden = drawn
    assert bar["visualMap"] is None and "itemHeight" not in hidden["visualMap"]
    # 400 minus the grid's top (60) and the 20% bottom; minus 30 more with a title
    assert heat["visualMap"]["itemHeight"] == 260 and titled["visualMap"]["itemHeight"] == 230
    # a composite's grid is a list: its first panel's top is used
    assert sliced["grid"][0]["top"] == "0%" and sliced["visualMap"]["itemHeight"] == 320
    assert cube["visualMap"]["itemHeight"] == 320 - cube["grid3D"]["top"] - 30


LAB_CELL = """
from quorix.dashboard.report_layout import ReportTemplate
from quorix.dashboard.utils.report import automatic_name
from quorix.testsuite.validation_suite import LocalTestSuite
from quorix.utils.results import ValidationResult
from tests.dashboard.fake_suite import HOSTILE, demo_suite
ReportTemplate(demo_suite()).show_panel(
    ["acc-" + HOSTILE + "-1", {"name": "effects", "display_table": True, "display_plot": True},
     {"name": "broken", "display_table": False, "display_plot": True}])
"""


def test_report_panel_renders_in_jupyterlab(lab_notebook):
    page = lab_notebook.run(LAB_CELL)
    page.wait_for_selector(".v-card .v-table", timeout=timeout_ms(60))
    page.wait_for_function("() => document.querySelectorAll('.qx-chart[data-qx-drawn]').length >= 4",
                           timeout=timeout_ms(60))
    card = page.locator(".v-card").first
    assert card.locator("h2").inner_text() == "testsuite-generated Report: S"
    assert card.locator("h3").all_inner_texts() == ["acc-" + HOSTILE + "-1", "effects", "broken"]
    assert "Data:" in card.inner_text() and "credit_md\n" in card.inner_text() + "\n"
    # three tables: the first result's, and the two of the second; numbers rounded, NaN empty
    tables = card.locator(".v-table")
    assert tables.count() == 3
    rows = [r.split("\t") for r in tables.first.inner_text().splitlines()]
    assert rows == [["index", "MSE", "feature"], ["0", "0.123457", HOSTILE], ["1", "", "financial"]]
    assert page.evaluate("() => window.__injected") is None  # names stay text
    areas = lab_notebook.chart_areas()
    # bar; heat and density from the nested group; the good chart of the broken result
    assert [a["types"] for a in areas] == [["bar"], ["heatmap"], ["line"], ["bar"]]
    assert all(a["error"] is None and a["ink"] > 500 for a in areas), areas
    # the chart without a colour-scale entry shows its error in its own area
    assert "KeyError" in card.locator(".jp-OutputArea-output").last.inner_text()


REAL_SUITE_CELL = """
import numpy as np, pandas as pd, qxcharts
from quorix.testsuite.validation_suite import LocalTestSuite
from quorix.utils.results import ValidationResult
ts = LocalTestSuite(name="lab-suite")
for name in ("first", "second"):
    ts.register(name, ValidationResult(
        key="k", data="credit", model="xgb", inputs={"dataset": "test"}, value={},
        table=pd.DataFrame({"AUC": [0.75, np.nan]}),
        options=qxcharts.barplot(["a", "b"], [1.0, 2.0]).set_title(name).render()))
ts.display_test_results(testsuite_name="lab-suite")
"""


def test_registered_results_of_a_real_suite_display_in_jupyterlab(lab_notebook):
    # the whole road: register in the kernel's store, read back, shown as widgets
    page = lab_notebook.run(REAL_SUITE_CELL)
    page.wait_for_function("() => document.querySelectorAll('.qx-chart[data-qx-drawn]').length >= 2",
                           timeout=timeout_ms(60))
    card = page.locator(".v-card").first
    assert card.locator("h2").inner_text() == "testsuite-generated Report: lab-suite"
    assert sorted(card.locator("h3").all_inner_texts()) == ["first", "second"]
    rows = [r.split("\t") for r in card.locator(".v-table").first.inner_text().splitlines()]
    assert rows == [["index", "AUC"], ["0", "0.75"], ["1", ""]]
    areas = lab_notebook.chart_areas()
    assert len(areas) == 2 and all(a["error"] is None and a["ink"] > 500 for a in areas), areas
