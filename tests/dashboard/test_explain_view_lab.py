"""The explainability panel in a real JupyterLab: both Global charts draw, a click on a
bar of the importance chart redraws the effect chart for that feature, Register stores
the clicked feature's effect with the importance chart, and the Local tab draws its two
charts."""

SETUP = """
from tests.dashboard.project_store import make_project, one_thread, register_small_dataset, register_small_models

name = register_small_dataset("Regression", name="lab-explain")
exp = make_project("lab-explain", dataset=name)
register_small_models(exp, name, ["lab-xgb"])
limits = one_thread()
limits.__enter__()
"""

SHOW = """
widget = exp.test_explainability()
panel = widget._panel
widget
"""

# The chart drawn in the area of a chart id: its title and its category labels, if drawn.
DRAWN = """(chartId) => {
  const el = document.querySelector('.qx-chart[data-qx-chart-id="' + chartId + '"]');
  const inst = el && window.echarts && window.echarts.getInstanceByDom(el);
  if (!inst) return null;
  const option = inst.getOption();
  return {title: option.title && option.title.length ? option.title[0].text : null,
          series: option.series.length};
}"""

# The titles of every chart drawn on the page.
TITLES = """() => Array.from(document.querySelectorAll('.qx-chart')).map(el => {
  const inst = window.echarts && window.echarts.getInstanceByDom(el);
  const title = inst && inst.getOption().title;
  return title && title.length ? title[0].text : null;
})"""

# The page pixel of the middle of a bar of a horizontal bar chart.
BAR_POINT = """([chartId, index]) => {
  const el = document.querySelector('.qx-chart[data-qx-chart-id="' + chartId + '"]');
  const inst = el && window.echarts && window.echarts.getInstanceByDom(el);
  if (!inst) return null;
  const option = inst.getOption();
  const item = option.series[0].data[index];
  const value = (item && typeof item === 'object') ? item.value : item;
  const point = inst.convertToPixel({seriesIndex: 0}, [value / 2, option.yAxis[0].data[index]]);
  const box = el.getBoundingClientRect();
  return [box.left + point[0], box.top + point[1]];
}"""

RESULT = "panel.switch_dict['global']['latest_result']"


def wait_page(page, script, arg, check, timeout=60):
    import time

    deadline = time.time() + timeout
    while True:
        got = page.evaluate(script, arg)
        if check(got):
            return got
        assert time.time() < deadline, "the page gives %r" % (got,)
        time.sleep(0.25)


def test_click_a_bar_then_register(lab_notebook):
    nb = lab_notebook
    page = nb.run(SETUP, SHOW, timeout=180)
    nb.wait_value(RESULT + " is not None", True, timeout=60)
    importance_id = nb.value(RESULT + ".options['result1']['chart_id']")
    link_id = nb.value(RESULT + ".options['result1']['event']['link_id']")
    features = nb.value(RESULT + ".options['result1']['series'][0]['x_value']")

    # both charts draw: the importance chart and, in the linked area, the top feature's effect
    wait_page(page, DRAWN, importance_id, lambda got: got is not None and got["series"] == 1)
    wait_page(page, DRAWN, link_id, lambda got: got is not None and got["title"].startswith(features[-1] + " "))

    index = len(features) - 2  # the second most important feature: a bar of some length
    clicked = features[index]
    page.locator('.qx-chart[data-qx-chart-id="%s"]' % importance_id).scroll_into_view_if_needed()
    x, y = wait_page(page, BAR_POINT, [importance_id, index], lambda got: got is not None)
    page.mouse.click(x, y)
    nb.wait_value("__import__('qxcharts.render.local_server.utils').render.local_server.utils"
                  ".get_resource(panel.event_id).get('selected')", clicked)
    wait_page(page, DRAWN, link_id, lambda got: got is not None and got["title"].startswith(clicked + " "))

    page.locator(".qx-register-btn").click()
    page.locator(".qx-register-name input").fill("lab-explain-global")
    page.locator(".qx-register-confirm").click()
    nb.wait_text("Registered lab-explain-global.")
    tests = nb.value("list(exp.fs.list_registered_tests()['Name'])")
    assert tests == ["lab-explain-global"]
    record = ("(lambda t: exp.fs.load_registered_test(name='lab-explain-global', "
              "run_id=t[t['Name'] == 'lab-explain-global']['Id'].iloc[0]))(exp.fs.list_registered_tests())")
    assert nb.value(record + "['inputs']") == {"dataset": "test", "feature": clicked}
    assert nb.value(record + "['options']['result2']['title']['text']").startswith(clicked + " ")

    # the Local tab draws the sample's two charts
    nb.click_tab("Local")
    nb.wait_value("panel.switch_dict['local']['latest_result'] is not None", True)
    titles = nb.value("[panel.switch_dict['local']['latest_result'].options[k]['title']['text'] "
                      "for k in ('result1', 'result2')]")
    wait_page(page, TITLES, None, lambda drawn: set(titles) <= set(drawn))

    # every chart area of the page shows a drawn chart, none an error
    def all_drawn(areas):
        return len(areas) >= 2 and all(a["error"] is None and a["drawn"] not in (None, "0") and a["ink"] > 0
                                       for a in areas)

    wait_page(page, "() => 0", None, lambda _: all_drawn(nb.chart_areas()))
