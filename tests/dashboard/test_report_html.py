"""The offline HTML report: escaping, tables, the chart library inlined once, and a real browser."""

import html
import json
import math
import re

import numpy as np
import pandas as pd
import pytest

import qxcharts
from quorix.dashboard.utils.report import create_html_reprt
from tests.browser_pages import BROWSER, NO_BROWSER, PROBE, REPORT, run_in_browser

HOSTILE = "</script><script>window.__injected=1</script>"
BENIGN = "x" * len(HOSTILE)


def _plain(value):
    """NaN as None, value by value (never by text substitution)."""
    if isinstance(value, float) and math.isnan(value):
        return None
    if isinstance(value, dict):
        return {k: _plain(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [_plain(v) for v in value]
    return value


def entry(name="acc", data="credit", model="XGB", inputs=None, tables=(), plots=()):
    """A report entry as the suite's export builds it."""
    split = [_plain(t.round(6).to_dict(orient="split")) for t in tables]
    return {"name": name, "data": json.dumps(data), "model": json.dumps(model),
            "inputs": json.dumps({"dataset": "test"} if inputs is None else inputs),
            "tables": json.dumps(split), "plots": json.dumps(_plain(list(plots)))}


def placed(where, text):
    """(suite name, entries) with `text` at one place of the report."""
    frame = pd.DataFrame({"MSE": [0.5]}, index=["0"])
    fields = {
        "suite": {}, "name": {"name": text}, "data": {"data": text}, "model": {"model": [text, "m2"]},
        "inputs": {"inputs": {text: [text]}},
        "column": {"tables": [pd.DataFrame({text: [1.0]})]},
        "cell": {"tables": [pd.DataFrame({"f": [text]})]},
        "row label": {"tables": [pd.DataFrame({"a": [1.0]}, index=[text])]},
        "chart": {"plots": [qxcharts.barplot(["a", text], [1, 2]).set_title(text).render()]},
    }[where]
    fields.setdefault("tables", [frame])
    return (text if where == "suite" else "S"), [entry(**fields)]


@pytest.mark.parametrize("where", ["suite", "name", "data", "model", "inputs", "column", "cell",
                                   "row label", "chart"])
def test_outside_text_never_becomes_markup(where):
    page = create_html_reprt(*placed(where, HOSTILE))
    same_length = create_html_reprt(*placed(where, BENIGN))
    assert HOSTILE not in page
    assert page.count("<script") == same_length.count("<script")
    if where == "chart":
        assert "\\u003c/script\\u003e\\u003cscript\\u003e" in page
    else:
        assert html.escape(HOSTILE) in page


def test_sections_in_registration_order_and_show_identity():
    # the suite hands the entries the last registered first; the page lists them as registered
    page = create_html_reprt("S", [
        entry(name="empty", tables=[], plots=[]),
        entry(name="second", model=["m1", "m2"], inputs={"features": ["a", "b"], "alpha": 0.1}),
        entry(name="first", data="credit_md_S"),
    ])
    assert "<title>testsuite-generated Report: S</title>" in page
    names = re.findall(r"<h2>(.*?)</h2>", page)
    assert names == ["first", "second", "empty"]
    assert "<dd>m1, m2</dd>" in page and "<dd>credit</dd>" in page
    # a processed set of the project is named as the notebook's report names it
    assert "<dd>credit_md</dd>" in page and "credit_md_S" not in page
    assert html.escape(json.dumps({"features": ["a", "b"], "alpha": 0.1}, indent=2)) in page
    empty = page[page.index("<h2>empty</h2>"):]
    assert "No table or chart was recorded" in empty.split("</section>")[0]
    assert "No registered test." in create_html_reprt("S", [])


def test_table_cells_missing_infinite_and_multi_level():
    frame = pd.DataFrame({"financial": [0.1234567, np.nan, np.inf], "Nancy": ["nan", None, "x"]},
                         index=["a", "b", "c"])
    multi = pd.DataFrame([[1.0, 2.0, 3.0]], columns=pd.MultiIndex.from_tuples(
        [("train", "MSE"), ("train", "MAE"), ("test", "MSE")]))
    page = create_html_reprt("S", [entry(tables=[frame, multi])])
    bodies = "".join(re.findall(r"<tbody>(.*?)</tbody>", page))
    body_rows = re.findall(r"<tr><th>(.*?)</th>(.*?)</tr>", bodies)
    cells = [(label, re.findall(r"<td>(.*?)</td>", row)) for label, row in body_rows]
    assert cells[:3] == [("a", ["0.123457", "nan"]), ("b", ["", ""]), ("c", ["inf", "x"])]
    assert "<th>financial</th><th>Nancy</th>" in page  # labels are never rewritten
    # the two levels of the second table: "train" spans its two columns
    assert '<th colspan="2">train</th><th>test</th>' in page
    assert "<th>MSE</th><th>MAE</th><th>MSE</th>" in page
    assert cells[3] == ("0", ["1.0", "2.0", "3.0"])
    # bare non-finite tokens, as the standard JSON writer leaves them
    tokens = dict(entry(), tables='[{"index": [0], "columns": ["x", "y", "z"], "data": [[NaN, -Infinity, null]]}]')
    assert re.findall(r"<td>(.*?)</td>", create_html_reprt("S", [tokens])) == ["", "-inf", ""]


def test_the_chart_library_is_inlined_once():
    rng = np.random.default_rng(0)
    flat = [qxcharts.barplot(["a"], [1]).render(), qxcharts.heatmap(np.eye(2)).render()]
    cube = qxcharts.scatter3Dplot(*rng.normal(size=(3, 10))).render()
    page = create_html_reprt("S", [entry(plots=flat), entry(plots=flat[:1])])
    assert page.count('provide("echarts"') == 1 and page.count('provide("gl"') == 0
    assert page.count('<div class="qx-chart"') == 3
    with_gl = create_html_reprt("S", [entry(plots=flat), entry(plots=[cube])])
    assert with_gl.count('provide("echarts"') == 1 and with_gl.count('provide("gl"') == 1
    # a page without charts carries no library at all
    assert "__qxBoot" not in create_html_reprt("S", [entry()])


@pytest.mark.parametrize("entries, error, message", [
    ("not a list", TypeError, "entries must be a list"),
    (["acc"], TypeError, "report entry 0 must be a dict"),
    ([{"name": "acc"}], ValueError, "report entry 0 lacks 'data', 'model'"),
    ([dict(entry(), tables="[{")], ValueError, "report entry 0: 'tables' is not valid JSON"),
    ([dict(entry(), plots="{}")], ValueError, "'tables' and 'plots' must be JSON lists"),
    ([dict(entry(), plots="[1]")], ValueError, "every chart must be an option object"),
    ([dict(entry(), tables="[[1, 2]]")], ValueError, "a table must be an object with 'columns'"),
    ([dict(entry(), data=None)], TypeError, "'data' must be a JSON text"),
])
def test_bad_entries_are_refused_clearly(entries, error, message):
    with pytest.raises(error, match=re.escape(message)):
        create_html_reprt("S", entries)


@pytest.mark.skipif(BROWSER is None, reason=NO_BROWSER)
def test_the_page_draws_every_chart_offline(tmp_path):
    rng = np.random.default_rng(0)
    first = [qxcharts.barplot(["a", "b", HOSTILE], [1, 2, 3]).set_title(HOSTILE).render(),
             qxcharts.heatmap(np.arange(6.0).reshape(2, 3)).render(),
             qxcharts.kdeplot(rng.normal(size=300)).render()]
    second = [qxcharts.SubPlots([qxcharts.boxplot(["u", "v"] * 10, rng.normal(size=20)),
                                 qxcharts.histplot(rng.normal(size=50))]).render(),
              qxcharts.scatter3Dplot(*rng.normal(size=(3, 30))).render()]
    frame = pd.DataFrame({HOSTILE: [1.0, np.nan]})
    # handed the last registered first, shown as registered
    page = create_html_reprt(HOSTILE, [entry(name="second", plots=second),
                                       entry(name=HOSTILE, tables=[frame], plots=first)])
    page = page.replace("<head>", "<head>" + PROBE, 1).replace("</body>", REPORT + "</body>", 1)
    result = run_in_browser(tmp_path, page)
    assert result["errors"] == [] and result["injected"] is False
    assert result["sets"] == 1
    assert [c["types"] for c in result["charts"]] == [
        ["bar"], ["heatmap"], ["line"], ["boxplot", "scatter", "bar"], ["scatter3D"]]
    assert all(c["error"] is None and c["drawn"] for c in result["charts"])
    assert all(c["ink"] > 500 for c in result["charts"] if c["types"] != ["scatter3D"])
