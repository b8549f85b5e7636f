"""Page scripts and waits shared by the dashboard's browser tests (see ``conftest.py``).

- ``wait_page(page, script, arg, check, timeout=60)``: evaluate ``script`` (with ``arg``) on
  the page until ``check`` accepts what it gives; returns that, fails with the last value.
  ``timeout`` is in seconds of an idle machine, stretched by ``tests.slowness``.
- ``chart_script(body, params="chartId")``: a page function reading the chart drawn in the
  area of a chart id; ``body`` sees ``el``, ``inst`` and ``option``; null while none is drawn.
- ``bar_point(horizontal)``: ``([chartId, index]) =>`` the page pixel of the middle of a bar.
- ``CHART_TITLES``: the titles of every chart drawn on the page.
- ``AREA_STATE``: what one chart area shows, for ``Array.prototype.map`` over chart areas.
"""

import time

from tests.slowness import timeout_s


def wait_page(page, script, arg, check, timeout=60):
    """Evaluate ``script`` on ``page`` until ``check`` accepts its value; returns the value."""
    deadline = time.time() + timeout_s(timeout)
    while True:
        got = page.evaluate(script, arg)
        if check(got):
            return got
        assert time.time() < deadline, "the page gives %r" % (got,)
        time.sleep(0.25)


def chart_script(body, params="chartId"):
    """A page function of ``params`` (naming ``chartId``) that runs ``body`` on the chart
    drawn in the area of that chart id: ``el`` the area, ``inst`` its ECharts instance,
    ``option`` its option; the function gives null while nothing is drawn there."""
    return """(%s) => {
  const el = document.querySelector('.qx-chart[data-qx-chart-id="' + chartId + '"]');
  const inst = el && window.echarts && window.echarts.getInstanceByDom(el);
  if (!inst) return null;
  const option = inst.getOption();
%s
}""" % (params, body)


def bar_point(horizontal):
    """``([chartId, index]) =>`` the page pixel of the middle of bar ``index`` of the bar
    chart drawn in that area (``horizontal``: the bars lie along the x axis)."""
    point = "[value / 2, option.yAxis[0].data[index]]" if horizontal else "[option.xAxis[0].data[index], value / 2]"
    return chart_script("""  const item = option.series[0].data[index];
  const value = (item && typeof item === 'object') ? item.value : item;
  const point = inst.convertToPixel({seriesIndex: 0}, %s);
  const box = el.getBoundingClientRect();
  return [box.left + point[0], box.top + point[1]];""" % point, params="[chartId, index]")


# The titles of every chart drawn on the page.
CHART_TITLES = """() => Array.from(document.querySelectorAll('.qx-chart')).map(el => {
  const inst = window.echarts && window.echarts.getInstanceByDom(el);
  const title = inst && inst.getOption().title;
  return title && title.length ? title[0].text : null;
})"""

# What one chart area shows: drawn, error, why it waits, painted pixels and series types;
# a WebGL canvas (3-D charts) counts as painted once the chart library drew it.
AREA_STATE = """el => {
  const inst = window.echarts && window.echarts.getInstanceByDom(el);
  const canvas = el.querySelector('canvas');
  let ink = 0;
  const ctx = canvas && canvas.getContext('2d');
  if (ctx) {
    const d = ctx.getImageData(0, 0, canvas.width, canvas.height).data;
    for (let i = 3; i < d.length; i += 4) if (d[i] > 0) ink++;
  } else if (canvas) { ink = 1000; }
  return {drawn: el.getAttribute('data-qx-drawn'), error: el.getAttribute('data-qx-error'),
          waiting: el.getAttribute('data-qx-waiting'), ink: ink,
          types: inst ? inst.getOption().series.map(s => s.type) : null};
}"""
