import json
import re

import numpy as np
import pytest

import qxcharts
from qxcharts.plot.utils import auto_round_num, get_itemheight
from qxcharts.render import widget
from qxcharts.render.prepare import prepare, script_json

SPEC = re.compile(r'<script type="application/json" id="qx-data-([0-9a-f]+)">(.*?)</script>', re.S)


def specs(html):
    return [(uid, json.loads(body)) for uid, body in SPEC.findall(html)]


def test_html_escapes_user_text_and_writes_nan_as_null():
    hostile = "</script><b>&\u2028\u2029"
    chart = qxcharts.barplot([hostile, "b"], [1.0, float("nan")]).set_title(hostile)
    chart.chart_id = 'id"><script>alert(1)</script>'
    html = qxcharts.qxcharts_plot(chart.render(), return_html=True, silent=True)
    body = html.split("<script>(function(){var q=window.__qxLoad")[0]  # before the library
    assert "</script><b>" not in body and "<b>" not in body
    assert "\u2028" not in body and "\u2029" not in body
    assert "<script>alert(1)" not in body and "&quot;&gt;&lt;script&gt;" in body
    ((_, spec),) = specs(html)
    assert spec["option"]["title"]["text"] == hostile
    assert spec["option"]["xAxis"][0]["data"][0] == hostile
    assert spec["option"]["series"][0]["data"][1]["value"] is None
    assert script_json({"a": "<&>"}) == '{"a":"\\u003c\\u0026\\u003e"}'


def test_library_keys_are_stripped_and_drawing_meta_kept():
    chart = qxcharts.barplot(["a", "b"], [1, 2]).set_title("T").set_tooltip(precision=3)
    chart.set_event(func=lambda js, info: None, link_id="L")
    chart.set_figsize((4, 3))
    chart.style.overflow = "hidden"
    tree = chart.render()
    tree["toolbox"]["popup"] = False
    tree["yAxis"][0]["nameGap"] = "auto"
    option, meta = prepare(tree)
    for key in ("chart_id", "figsize", "auto_size", "style", "event", "text"):
        assert key not in option
    assert "x_value" not in option["series"][0] and "precision" not in option["tooltip"]
    assert "popup" not in option["toolbox"] and "nameGap" not in option["yAxis"][0]
    assert "visualMap" not in option  # None is not drawn
    assert meta["precision"] == 3 and meta["popup"] is False and meta["overflow"] == "hidden"
    assert meta["height"] == "300px" and meta["width"] == "100%"
    assert meta["event"]["link_id"] == "L"
    tree["auto_size"] = False
    assert prepare(tree)[1]["width"] == "400px"
    # a text that is no CSS length never reaches the page
    tree["figsize"] = {"width": "1px;background:url(x)", "height": 300}
    assert prepare(tree)[1]["width"] == "600px"


def test_trimmed_category_axis_draws_only_the_remaining_bars():
    tree = qxcharts.barplot(["a", "b", "c"], [1, 2, 3], orient="horizontal").render()
    tree["yAxis"][0]["data"] = tree["yAxis"][0]["data"][-2:]
    option, _ = prepare(tree)
    assert [d["value"] for d in option["series"][0]["data"]] == [2.0, 3.0]
    assert len(tree["series"][0]["data"]) == 3  # the caller's dict is unchanged


def test_formatter_functions_only_from_their_fixed_key():
    tree = qxcharts.barplot(["[0.0, 1.0)", "[1.0, 2.0]"], [1, 2]).render()
    tree["xAxis"][0]["axisLabel"]["formatter_func"] = {"arguments": ["value"],
                                                       "body": "return value.length;"}
    tree["xAxis"][0]["axisLabel"]["formatter"] = "function(){alert(1)}"
    option, meta = prepare(tree)
    assert meta["formatters"] == [{"axis": "xAxis", "index": 0, "arguments": ["value"],
                                   "body": "return value.length;"}]
    assert "formatter_func" not in option["xAxis"][0]["axisLabel"]
    tree["xAxis"][0]["axisLabel"]["formatter_func"] = {"arguments": ["a); alert(1); (b"],
                                                       "body": ""}
    assert prepare(tree)[1]["formatters"] == []
    html = qxcharts.qxcharts_plot(tree, return_html=True, silent=True)
    assert "function(){alert(1)}" in html  # only as JSON text data, never as code
    assert 'formatter":"function' in html


# panels write the argument names as one text ("value,index"), others as a list
@pytest.mark.parametrize("arguments, names", [
    ("value,index", ["value", "index"]),
    ("value, index", ["value", "index"]),
    (["value", "index"], ["value", "index"]),
    ("value", ["value"]),
])
def test_formatter_argument_names_as_text_or_list(arguments, names):
    tree = qxcharts.barplot(["[0.5, 1.5)", "[1.5, 2.5]"], [1, 2]).render()
    body = "return value.split(',')[0].slice(1);"
    tree["xAxis"][0]["axisLabel"]["formatter_func"] = {"arguments": arguments, "body": body}
    _, meta = prepare(tree)
    assert meta["formatters"] == [{"axis": "xAxis", "index": 0, "arguments": names,
                                   "body": body}]


def test_many_charts_get_unique_ids_and_guarded_library():
    chart = qxcharts.lineplot([1, 2], [3, 4])
    a = qxcharts.qxcharts_plot(chart.render(), return_html=True, silent=True)
    b = qxcharts.qxcharts_plot(chart, return_html=True, silent=True)
    (ua, _), (ub, _) = specs(a) + specs(b)
    assert ua != ub
    for html in (a, b):
        # each text carries the packed library, loaded only where the page lacks it
        assert html.count('window.__qxBoot.provide("echarts"') == 1
        assert "if (w.__qxBoot && w.__qxBoot.v === 1) return;" in html
        assert "http" not in html.split('window.__qxBoot.provide("echarts"')[0]
        assert 400_000 < len(html) < 600_000
    assert 'provide("gl"' not in a
    gl = qxcharts.qxcharts_plot(qxcharts.scatter3Dplot([1], [2], [3]), return_html=True,
                                silent=True)
    assert 'provide("gl"' in gl


def test_return_html_false_displays_and_returns_none(monkeypatch):
    shown = []
    monkeypatch.setattr("IPython.display.display", lambda obj: shown.append(obj))
    assert qxcharts.qxcharts_plot(qxcharts.barplot(["a"], [1]).render()) is None
    assert len(shown) == 1 and "qx-data-" in shown[0].data
    assert qxcharts.qxcharts_plot({"chart_id": "x", "series": []}, return_html=True,
                                  silent=False).startswith("<div")
    assert len(shown) == 2 and shown[1].data.startswith("<div")
    assert qxcharts.qxcharts_plot({"chart_id": "x", "series": []}) is None
    assert isinstance(shown[2], widget.QxChartWidget)  # an empty placeholder area
    assert qxcharts.qxcharts_plot(qxcharts.barplot(["a"], [1]).render(), return_html=True,
                                  silent=True).startswith("<div")
    assert len(shown) == 3
    with pytest.raises(TypeError):
        qxcharts.qxcharts_plot([1, 2], return_html=True)


def test_click_path_through_the_widget(monkeypatch):
    monkeypatch.setattr("IPython.display.display", lambda obj: None)
    calls = []
    data = {"func": lambda js, py: calls.append((js, py)) or "<b>not a chart</b>"}
    qxcharts.add_share_data(id="e1", data=data)
    assert qxcharts.get_resource("e1") == {} and qxcharts.get_resource(object()) == {}
    placeholder = widget.QxChartWidget(qxcharts.Figure(chart_id="L1", figsize=(6, 4)).render())
    tree = qxcharts.barplot(["x1", "x2"], [1, 2]).render()
    tree["event"] = {"type_": "click", "event_id": "e1", "link_id": "L1", "task": "singleselect"}
    clicked = widget.QxChartWidget(tree)
    clicked.vue_click({"event_id": "e1", "link_id": "L1",
                       "input": {"selected": "x1", "value": 1, "seriesName": ""}})
    assert calls and calls[0][0]["selected"] == "x1" and calls[0][1] is data
    assert qxcharts.get_resource("e1")["selected"] == "x1"
    state = qxcharts.get_resource("e1")
    state["selected"] = "changed"
    assert qxcharts.get_resource("e1")["selected"] == "x1"
    assert placeholder.message == "<b>not a chart</b>" and placeholder.options_json == ""
    # a callback that returns a chart's HTML draws that chart in the placeholder
    chart_html = qxcharts.qxcharts_plot(qxcharts.lineplot([1, 2], [2, 3]), return_html=True,
                                        silent=True)
    qxcharts.add_share_data(id="e1", data={"func": lambda js, py: chart_html})
    clicked.vue_click({"event_id": "e1", "link_id": "L1", "input": {"selected": "x2"}})
    assert json.loads(placeholder.options_json)["option"]["series"][0]["type"] == "line"
    assert placeholder.message == ""
    # a failing callback is shown, not raised
    qxcharts.add_share_data(id="e1", data={"func": lambda js, py: 1 / 0})
    clicked.vue_click({"event_id": "e1", "link_id": "L1", "input": {"selected": "x2"}})
    assert placeholder.is_error and "ZeroDivisionError" in placeholder.message
    # a malformed message from the page is an empty click, not an error in the comm
    clicked.vue_click({"event_id": "e1", "link_id": "L1", "input": ["not", "a", "map"]})
    assert qxcharts.get_resource("e1") == {}


def test_set_event_callback_gets_additional_info_and_link_draws_into_placeholder(monkeypatch):
    shown = []
    monkeypatch.setattr("IPython.display.display", lambda obj: shown.append(obj))
    info = {"feature": "x"}
    got = []
    chart = qxcharts.barplot(["a", "b"], [1, 2])
    chart.set_event(func=lambda js, extra: got.append(extra) or "", link_id="L2",
                    additional_info=info)
    qxcharts.Figure(chart_id="L2", figsize=("99%", 4)).show()
    (placeholder,) = shown
    qxcharts.qxcharts_plot(chart.render())
    ev = chart.render()["event"]
    shown[1].vue_click({"event_id": ev["event_id"], "link_id": "L2", "input": {"selected": "a"}})
    assert got == [info] and got[0] is info
    linked = qxcharts.lineplot([1, 2], [1, 2]).render()
    linked["link_id"] = "L2"
    qxcharts.qxcharts_plot(linked)
    assert len(shown) == 2  # drawn into the placeholder, no new output
    assert json.loads(placeholder.options_json)["option"]["series"][0]["type"] == "line"


@pytest.mark.parametrize("values, digits", [
    ([0, 1], 2), ([0, 100], 0), ([0.0, 0.01], 4), ([1, 1], 2), ([np.nan, 0, 1e-9], 6), ([np.nan, 1, 1e-9], 3),
    ([], 2), ([5, np.inf], 2), ([0, 1e6], 0),
])
def test_auto_round_num(values, digits):
    assert auto_round_num(values) == digits


@pytest.mark.parametrize("args, height", [
    (("10%",), 280), ((40, "20%", 500), 360), (("50px", 50, 400, True), 270),
    (("90%", "20%"), 20), (("10%", "20%", 400, False), 280),
])
def test_get_itemheight(args, height):
    assert get_itemheight(*args) == height


def _plain_payload(options):
    """The drawing data written by the standard encoder from the fully converted tree."""
    option, meta = prepare(options)
    return json.loads(json.dumps({"option": option, "meta": meta}, ensure_ascii=False, allow_nan=False))


def _payload_cases():
    rng = np.random.default_rng(0)
    x, y = rng.normal(size=3000), rng.normal(size=3000)
    x[5], y[7] = np.nan, np.inf
    return {
        "scatter of an array": lambda: qxcharts.scatterplot(x, y),
        "scatter groups with hostile names": lambda: qxcharts.scatterplot(x, y, label=np.where(x > 0, "a<b>&", "c\u2028")),
        "scatter 3-D coloured": lambda: qxcharts.scatter3Dplot(x, y, x, samples_color=y),
        "bars with NaN": lambda: qxcharts.barplot(["a", "b"], [1.0, np.nan]),
        "density": lambda: qxcharts.kdeplot(x),
        "figure of scatter and line": lambda: qxcharts.Figure().add(qxcharts.scatterplot(x[:300], y[:300]))
        .add(qxcharts.lineplot(x[:10], y[:10])),
        "keys that are not texts": lambda: {"chart_id": "c", "series": [{"type": "line", "data": [[1, 2]]}],
                                            "extra": {1: "one", 2.5: "x", None: 0}},
        "integer beyond 64 bits": lambda: {"chart_id": "c", "series": [{"data": [2 ** 70, 1]}]},
    }


@pytest.mark.parametrize("case", sorted(_payload_cases()))
def test_fast_json_writes_what_the_standard_encoder_writes(case):
    options = _payload_cases()[case]()
    ((_, got),) = specs(qxcharts.qxcharts_plot(options, return_html=True, silent=True))
    want = _plain_payload(options)
    for tree in (got, want):
        tree["meta"].pop("chart_id", None)
    assert got == want


def test_scatter_keeps_its_points_as_an_array_and_renders_lists():
    chart = qxcharts.scatterplot([1.0, 2.0, np.nan], [3.0, 4.0, 5.0])
    assert isinstance(chart.series[0]["data"], np.ndarray)
    data = chart.render()["series"][0]["data"]
    assert type(data) is list and type(data[0]) is list and data[:2] == [[1.0, 3.0], [2.0, 4.0]]
    fig = qxcharts.Figure().add(chart)
    assert fig.render()["series"][0]["data"][1] == [2.0, 4.0]
    # a shared row of panels still reads the points' y values for its limits
    grid = qxcharts.SubPlots([chart, qxcharts.scatterplot([0.0], [10.0])], subplots_grid=[10, 10],
                             subplots_position=[[[1, 5], [0, 9]], [[6, 10], [0, 9]]], sharey="row").render()
    assert grid["yAxis"][0]["min"] < 3.0 and grid["yAxis"][0]["max"] > 10.0
