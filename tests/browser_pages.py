"""Offline pages in the system's headless Chromium, shared by the tests that draw charts.

``run_in_browser`` opens a page with the network off and returns what the ``REPORT``
script found on it: every chart area (drawn, error, painted pixels, series types), the
script errors collected by ``PROBE`` and how often the ECharts global was set.
"""

import json
import re
import subprocess

from qxcharts.render.export import find_browser

from tests.slowness import timeout_s

BROWSER = find_browser()
NO_BROWSER = "no headless Chromium on this machine (apt-get install chromium)"

# Counts the times the ECharts global is defined and collects script errors.
PROBE = """<script>
window.__errors = [];
window.addEventListener("error", function (e) { window.__errors.push(String(e.message)); });
Object.defineProperty(window, "echarts", {configurable: true,
  get: function () { return window.__ec; },
  set: function (v) { window.__sets = (window.__sets || 0) + 1; window.__ec = v; }});
</script>"""

# Writes what every chart area shows into a marker element that --dump-dom prints.
REPORT = """<script>setTimeout(function () {
  var out = [], popup = null;
  try {  // the pop-out button of the first chart opens a larger copy, and closes again
    var first = window.echarts.getInstanceByDom(document.querySelector(".qx-chart"));
    var feature = first.getOption().toolbox[0].feature.myQxPopup;
    if (feature) {
      feature.onclick();
      var back = document.body.lastElementChild, canvas = back.querySelector("canvas");
      popup = {series: window.echarts.getInstanceByDom(canvas.parentNode.parentNode)
                         .getOption().series.length};
      back.querySelector("button").click();
      popup.closed = !document.body.contains(back);
    }
  } catch (err) { popup = String(err); }
  document.querySelectorAll(".qx-chart").forEach(function (el) {
    var inst = window.echarts && window.echarts.getInstanceByDom(el);
    var canvas = el.querySelector("canvas"), ink = 0;
    if (canvas) {
      var ctx = canvas.getContext("2d");
      if (ctx) {
        var d = ctx.getImageData(0, 0, canvas.width, canvas.height).data;
        for (var i = 3; i < d.length; i += 4) if (d[i] > 0) ink++;
      } else { ink = -1; }
    }
    out.push({id: el.getAttribute("data-qx-chart-id"), drawn: el.getAttribute("data-qx-drawn"),
              error: el.getAttribute("data-qx-error"), ink: ink,
              types: inst ? inst.getOption().series.map(function (s) { return s.type; }) : null,
              visible: el.parentNode.style.display !== "none"});
  });
  var m = document.createElement("pre");
  m.id = "qx-result";
  m.textContent = JSON.stringify({charts: out, errors: window.__errors, sets: window.__sets || 0,
                                  injected: !!window.__injected, popup: popup});
  document.body.appendChild(m);
}, 1000);</script>"""


# the DOM of the last page opened, for tests that read more than REPORT writes
LAST_DOM = [""]


def run_in_browser(tmp_path, text):
    """Open a page holding PROBE and REPORT offline; return what REPORT found."""
    page = tmp_path / "page.html"
    page.write_text(text, encoding="utf-8")
    cmd = [BROWSER, "--headless", "--no-sandbox", "--disable-gpu", "--enable-unsafe-swiftshader",
           "--no-first-run",
           "--user-data-dir=" + str(tmp_path / "profile"),
           # the network is off: no proxy answers and no name resolves
           "--proxy-server=127.0.0.1:9", "--host-resolver-rules=MAP * ~NOTFOUND",
           "--virtual-time-budget=5000", "--dump-dom", page.as_uri()]
    proc = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout_s(120))
    LAST_DOM[:] = [proc.stdout]
    found = re.search(r'<pre id="qx-result">(.*?)</pre>', proc.stdout, re.S)
    assert found, "no report from the page: %s" % proc.stderr[-2000:]
    return json.loads(found.group(1).replace("&quot;", '"').replace("&amp;", "&"))
