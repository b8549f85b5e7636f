"""The model test panel in a real JupyterLab: a bar click on the reliability tab's distance
chart draws that feature's density chart in the linked area, and Register stores it."""

import ast
import time

SETUP = """
from tests.dashboard.project_store import make_project, one_thread, register_small_dataset, register_small_models
from quorix.dashboard.experiment import Experiment

name = register_small_dataset("Classification", name="lab-test-panel")
exp = make_project("lab-test-panel", dataset=name)
register_small_models(exp, name, ["lab-gbm"])
limits = one_thread()
limits.__enter__()
"""

SHOW = """
widget = exp.model_test()
panel = widget._panel
widget
"""

# The pixel of a bar's middle inside a drawn chart area.
BAR_POINT = """([chartId, index]) => {
  const el = document.querySelector('.qx-chart[data-qx-chart-id="' + chartId + '"]');
  const inst = el && window.echarts && window.echarts.getInstanceByDom(el);
  if (!inst) return null;
  const option = inst.getOption();
  const item = option.series[0].data[index];
  const value = (item && typeof item === 'object') ? item.value : item;
  const point = inst.convertToPixel({seriesIndex: 0}, [option.xAxis[0].data[index], value / 2]);
  const box = el.getBoundingClientRect();
  return [box.left + point[0], box.top + point[1]];
}"""

# The x-axis name of the chart drawn in the area with that chart id, if any.
DRAWN_AXIS = """(chartId) => {
  const el = document.querySelector('.qx-chart[data-qx-chart-id="' + chartId + '"]');
  const inst = el && window.echarts && window.echarts.getInstanceByDom(el);
  if (!inst) return null;
  const option = inst.getOption();
  return option.xAxis && option.xAxis.length ? option.xAxis[0].name : null;
}"""


def kernel_value(page, expression):
    """A Python expression evaluated in the notebook's kernel (silently), read back."""
    reply = page.evaluate(
        """async (expr) => {
               const kernel = window.jupyterapp.shell.currentWidget.sessionContext.session.kernel;
               const future = kernel.requestExecute({code: "", silent: true, store_history: false,
                                                     user_expressions: {value: expr}});
               const result = (await future.done).content.user_expressions.value;
               return result.status === "ok" ? {text: result.data["text/plain"]}
                                              : {error: result.ename + ": " + result.evalue};
           }""", expression)
    assert "error" not in reply, "%s failed in the kernel: %s" % (expression, reply.get("error"))
    try:
        return ast.literal_eval(reply["text"])
    except (ValueError, SyntaxError):
        return reply["text"]


def wait_kernel(page, expression, check, timeout=60):
    deadline = time.time() + timeout
    while True:
        got = kernel_value(page, expression)
        if check(got):
            return got
        assert time.time() < deadline, "%s is %r" % (expression, got)
        time.sleep(0.25)


def wait_page(page, script, arg, check, timeout=60):
    deadline = time.time() + timeout
    while True:
        got = page.evaluate(script, arg)
        if check(got):
            return got
        assert time.time() < deadline, "the page gives %r" % (got,)
        time.sleep(0.25)


def test_click_a_bar_then_register(lab_notebook):
    page = lab_notebook.run(SETUP, SHOW, timeout=180)
    page.wait_for_selector(".qx-tab-selector .v-tab", timeout=60000)
    page.wait_for_function("() => document.body.innerText.includes('LogLoss')", timeout=60000)  # accuracy table

    page.locator(".qx-tab-selector .v-tab", has_text="Reliability").first.click()
    wait_kernel(page, "panel.switch_dict['reliability']['latest_result'] is not None", bool)
    distance_id = kernel_value(page, "panel.switch_dict['reliability']['latest_result'].options['distance']"
                                     "['chart_id']")
    link_id = kernel_value(page, "panel.switch_dict['reliability']['latest_result'].options['distance']"
                                 "['event']['link_id']")
    features = kernel_value(page, "panel.switch_dict['reliability']['latest_result'].options['distance']"
                                  "['xAxis'][0]['data']")
    # the linked area first shows the density chart of the first bar's feature
    wait_page(page, DRAWN_AXIS, link_id, lambda got: got == features[0])

    area = page.locator('.qx-chart[data-qx-chart-id="%s"]' % distance_id)
    area.scroll_into_view_if_needed()
    x, y = wait_page(page, BAR_POINT, [distance_id, 1], lambda got: got is not None)
    page.mouse.click(x, y)

    clicked = features[1]
    wait_kernel(page, "__import__('qxcharts.render.local_server.utils').render.local_server.utils"
                      ".get_resource(panel.reliability_event_id).get('selected')", lambda got: got == clicked)
    wait_page(page, DRAWN_AXIS, link_id, lambda got: got == clicked)

    page.locator(".qx-register-btn").click()
    page.locator(".qx-register-name input").fill("lab-reliability")
    page.locator(".qx-register-confirm").click()
    page.wait_for_function("() => document.body.innerText.includes('Registered lab-reliability.')", timeout=60000)
    stored = kernel_value(page, "(lambda t: exp.fs.load_registered_test(name='lab-reliability', "
                                "run_id=t[t['Name'] == 'lab-reliability']['Id'].iloc[0]))"
                                "(exp.fs.list_registered_tests())['inputs']['feature']")
    assert stored == clicked
