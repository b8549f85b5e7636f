"""Several charts on one page, drawn by a real headless Chromium with the network off."""

import json
import re

import numpy as np
import pytest

import qxcharts
# (the demo's test imports BROWSER, PROBE, REPORT and run_in_browser from here as well)
from tests.browser_pages import BROWSER, LAST_DOM, NO_BROWSER, PROBE, REPORT, run_in_browser  # noqa: F401

pytestmark = pytest.mark.skipif(BROWSER is None, reason=NO_BROWSER)


def _run_page(tmp_path, parts):
    return run_in_browser(tmp_path, "<!DOCTYPE html><html><head><meta charset='utf-8'>" + PROBE +
                          "</head><body>" + "".join(parts) + REPORT + "</body></html>")


def test_several_charts_draw_offline_on_one_page(tmp_path):
    rng = np.random.default_rng(0)
    hostile = "</script><script>window.__injected=1</script>"
    charts = [
        qxcharts.barplot(["a", "b", hostile], [1, 2, 3]).set_title(hostile),
        qxcharts.lineplot([1, 2, 3], [1, np.nan, 3], label="l").set_tooltip(precision=3),
        qxcharts.heatmap(np.arange(6.0).reshape(2, 3)),
        qxcharts.kdeplot(rng.normal(size=400), label=["p", "q"] * 200).set_legend(),
        qxcharts.SubPlots([qxcharts.boxplot(["u", "v"] * 10, rng.normal(size=20)),
                           qxcharts.histplot(rng.normal(size=50))]),
        qxcharts.barstemplot(x=["f1", "f2"], y=[0.5, -0.2], value=[1, 2], stem_value=[1, 2]),
        qxcharts.treeplot([{"name": "root", "id": "0", "children": [{"name": "c", "id": "1"}]}]),
    ]
    parts = [qxcharts.qxcharts_plot(c.render(), return_html=True, silent=True) for c in charts]
    # a placeholder area, and a later chart drawn into it through its link id
    parts.append(qxcharts.qxcharts_plot(qxcharts.Figure(chart_id="area-1", figsize=(6, 3)),
                                        return_html=True, silent=True))
    linked = qxcharts.scatterplot([1, 2, 3], [3, 1, 2]).render()
    linked["link_id"] = "area-1"
    parts.append(qxcharts.qxcharts_plot(linked, return_html=True, silent=True))
    report = _run_page(tmp_path, parts)

    assert report["errors"] == []
    assert report["sets"] == 1  # the library ran once although every chart carries it
    assert report["injected"] is False
    assert report["popup"] == {"series": 1, "closed": True}
    by_area = report["charts"]
    assert len(by_area) == len(parts)
    expected = [["bar"], ["line"], ["heatmap"], ["line", "line"], ["boxplot", "scatter", "bar"],
                ["bar", "line", "line"], ["tree"]]
    for area, types in zip(by_area, expected):
        assert area["error"] is None
        assert area["types"] == types
        assert area["ink"] > 500, area  # pixels were painted
    placeholder, own_area = by_area[-2], by_area[-1]
    assert placeholder["id"] == "area-1" and placeholder["types"] == ["scatter"]
    assert placeholder["ink"] > 100 and own_area["visible"] is False


def test_three_d_scatter_draws_with_webgl(tmp_path):
    rng = np.random.default_rng(1)
    chart = qxcharts.scatter3Dplot(*rng.normal(size=(3, 40)), samples_color=rng.normal(size=40))
    report = _run_page(tmp_path, [qxcharts.qxcharts_plot(chart, return_html=True, silent=True)])
    (area,) = report["charts"]
    assert report["errors"] == [] and area["error"] is None
    assert area["types"] == ["scatter3D"]


@pytest.mark.parametrize("page_has_library", [False, True], ids=["asks-the-kernel", "uses-the-page"])
def test_widget_component_loads_the_library_draws_and_forwards_clicks(tmp_path, page_has_library):
    # The widget's own component code runs on a stand-in for the Vue instance.  On a page
    # without the library it asks the kernel for it once (the stand-in answers as the
    # kernel does); on a page whose HTML output brought it, it asks nothing.  Either way
    # it draws and passes clicks on.
    from qxcharts.render import widget

    chart = qxcharts.barplot(["a", "b"], [1, 2])
    chart.set_event(func=lambda js, info: "", link_id="L")
    w = widget.QxChartWidget(chart.render())
    assert w.library == w.runtime == w.library_gl == ""  # no library in the widget's state
    answer = widget.QxChartWidget()
    answer.vue_need_library({"names": ["echarts", "runtime"]})
    script = re.search(r"<script>\s*export default (.*?);\s*</script>", w.template, re.S)
    state = json.dumps({"options_json": w.options_json, "library": "", "library_gl": "", "runtime": "",
                        "boot": w.boot, "versions": w.versions, "wait": w.wait})
    kernel = json.dumps({"library": answer.library, "runtime": answer.runtime})
    state, kernel = state.replace("</", "<\\/"), kernel.replace("</", "<\\/")
    before = qxcharts.qxcharts_plot(qxcharts.lineplot([1, 2], [3, 4]), return_html=True, silent=True) \
        if page_has_library else ""
    page = (before + "<div id='area' class='qx-chart' data-qx-chart-id='%s' style='width:600px;"
            "height:400px'></div><script>var component = %s;\nvar vm = %s, kernel = %s;"
            "vm.$refs = {area: document.getElementById('area')}; vm.sent = []; vm.asked = [];"
            "vm.click = function (d) { vm.sent.push(d); };"
            "vm.need_library = function (d) { vm.asked.push(d.names);"
            "  setTimeout(function () { vm.library = kernel.library; vm.runtime = kernel.runtime;"
            "    component.watch.library.call(vm); component.watch.runtime.call(vm); }, 50); };"
            "for (var k in component.methods) vm[k] = component.methods[k].bind(vm);"
            "component.mounted.call(vm);"
            "setTimeout(function () {"
            "  var inst = window.echarts.getInstanceByDom(vm.$refs.area);"
            "  inst.trigger('click', {name: 'b', value: 2, seriesName: '', dataIndex: 1});"
            "  var m = document.createElement('pre'); m.id = 'qx-sent';"
            "  m.textContent = JSON.stringify({sent: vm.sent, asked: vm.asked});"
            "  document.body.appendChild(m); }, 800);</script>"
            % (w.chart_id, script.group(1), state, kernel))
    report = _run_page(tmp_path, [page])
    area = report["charts"][-1]
    assert report["errors"] == [] and report["sets"] == 1
    assert area["types"] == ["bar"] and area["ink"] > 500
    sent = re.search(r'<pre id="qx-sent">(.*?)</pre>', LAST_DOM[0], re.S).group(1)
    got = json.loads(sent.replace("&quot;", '"'))
    assert got["asked"] == ([] if page_has_library else [["echarts", "runtime"]])
    sent = got["sent"]
    assert sent == [{"event_id": chart.event["event_id"], "link_id": "L",
                     "input": {"selected": "b", "value": 2, "seriesName": "", "name": "b",
                               "dataIndex": 1}}]
