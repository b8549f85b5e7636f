"""The notebook widget that draws a chart and carries its clicks to the kernel.

``QxChartWidget`` (an ipyvue template) draws the option tree held in ``options_json``
with the same page loader and runtime as the HTML outputs: with the library an output of
the page brought, one the browser kept, or else one the kernel sends on the widget's
request.  A click on a chart with an event is sent to the
kernel (``vue_click``), where :mod:`qxcharts.render.events` runs the callback; its text
is written into the placeholder widgets registered under the link id.
"""

from __future__ import annotations

import json
import re

from . import events
from .prepare import prepare

__all__ = ["available", "display_chart", "QxChartWidget", "extract_spec"]

_SPEC_BLOCK = re.compile(r'<script type="application/json" id="qx-data-[0-9a-f]+">(.*?)</script>',
                         re.S)

_TEMPLATE = r"""
<template>
  <div class="qx-widget" :style="{width: width, overflow: overflow}">
    <div ref="area" class="qx-chart" :data-qx-chart-id="chart_id"
         :style="{width: '100%', height: height, display: message ? 'none' : 'block'}"></div>
    <pre v-if="message" :style="{color: is_error ? '#b00020' : 'inherit', whiteSpace: 'pre-wrap'}">{{ message }}</pre>
  </div>
</template>
<script>
export default {
  mounted() { this.draw(); },
  watch: {
    options_json() { this.draw(); },
    library() { this.offer(); },
    library_gl() { this.offer(); },
    runtime() { this.offer(); }
  },
  methods: {
    loader() {
      if (!window.__qxBoot || window.__qxBoot.v !== 1) (new Function(this.boot)).call(window);
      return window.__qxBoot;
    },
    offer() {
      var B = this.loader(), v = this.versions || {};
      if (this.library) B.provide("echarts", v.echarts, this.library);
      if (this.runtime) B.provide("runtime", v.runtime, this.runtime);
      if (this.library_gl) B.provide("gl", v.gl, this.library_gl);
    },
    draw() {
      if (!this.options_json) return;
      var self = this;
      try {
        this.offer();
        var B = this.loader(), spec = JSON.parse(this.options_json);
        var names = spec.meta && spec.meta.gl ? ["echarts", "runtime", "gl"] : ["echarts", "runtime"];
        var json = this.options_json;
        B.need(names, this.versions).then(function () {
          if (self.options_json !== json) return;  // a newer tree draws itself
          window.__qxcharts.renderSpec(self.$refs.area, JSON.parse(json), function (ev, input) {
            self.click({event_id: ev.event_id, link_id: ev.link_id, input: input});
          });
        }).catch(function (err) { self.failed(err); });
        // neither the page nor this browser's store has them: the kernel sends them
        setTimeout(function () {
          var wanted = B.missing(names).filter(function (n) { return !B.slot(n).asked; });
          wanted.forEach(function (n) { B.slot(n).asked = true; });
          if (wanted.length) self.need_library({names: wanted});
        }, this.wait);
      } catch (err) { this.failed(err); }
    },
    failed(err) {
      this.$refs.area.setAttribute("data-qx-error", String(err && err.message || err));
      console.error("qxcharts:", err);
    }
  }
};
</script>
"""

try:  # the widget layer is optional at import time
    import ipyvue
    import traitlets

    class QxChartWidget(ipyvue.VueTemplate):
        """A chart area that draws option trees and forwards clicks to the kernel.

        The chart library is not part of the widget: the page's loader draws with the
        library an output of the page brought, or one kept in the browser; when neither
        exists, the widget asks the kernel, which sends it once (``library``, ``runtime``
        and ``library_gl`` hold the packed scripts after that).
        """

        template = traitlets.Unicode(_TEMPLATE).tag(sync=True)
        options_json = traitlets.Unicode("").tag(sync=True)
        chart_id = traitlets.Unicode("").tag(sync=True)
        html = traitlets.Unicode("").tag(sync=True)
        message = traitlets.Unicode("").tag(sync=True)
        is_error = traitlets.Bool(False).tag(sync=True)
        width = traitlets.Unicode("100%").tag(sync=True)
        height = traitlets.Unicode("450px").tag(sync=True)
        overflow = traitlets.Unicode("visible").tag(sync=True)
        boot = traitlets.Unicode("").tag(sync=True)
        versions = traitlets.Dict().tag(sync=True)
        wait = traitlets.Int(200).tag(sync=True)
        library = traitlets.Unicode("").tag(sync=True)
        library_gl = traitlets.Unicode("").tag(sync=True)
        runtime = traitlets.Unicode("").tag(sync=True)

        def __init__(self, options=None, **kwargs):
            from .assets import _boot_source, library_versions

            super().__init__(boot=_boot_source(), versions=library_versions(), **kwargs)
            if options is not None:
                self.set_options(options)

        def vue_need_library(self, data):
            """The page lacks libraries: send them (packed, as the HTML outputs carry them)."""
            from .assets import _packed

            names = (data or {}).get("names") or []
            if "echarts" in names:
                self.library = _packed("echarts")
            if "runtime" in names:
                self.runtime = _packed("runtime")
            if "gl" in names:
                self.library_gl = _packed("gl")

        def set_options(self, options):
            """Draw a chart option tree (or chart object, or an {option, meta} description)."""
            if isinstance(options, dict) and set(options) == {"option", "meta"}:
                spec = options
            else:
                option, meta = prepare(options)
                spec = {"option": option, "meta": meta}
            meta = spec["meta"]
            self.width = str(meta.get("width") or "100%")
            self.height = str(meta.get("height") or "450px")
            self.overflow = str(meta.get("overflow") or "visible")
            cid = meta.get("chart_id")
            if cid is not None and not self.chart_id:
                self.chart_id = str(cid)
                events.link_targets(self.chart_id).add(self)
            self.message = ""
            self.is_error = False
            self.options_json = json.dumps(spec, allow_nan=False)

        def show_content(self, text, is_error=False):
            """Show a callback's text: a chart's HTML is drawn as that chart, other text as a message."""
            self.html = text or ""
            spec = extract_spec(text or "")
            if spec is not None and not is_error:
                self.set_options(spec)
            else:
                self.options_json = ""
                self.message = text or ""
                self.is_error = bool(is_error)

        def vue_click(self, data):
            data = data or {}
            events.handle_click(data.get("event_id"), data.get("input") or {},
                                link_id=data.get("link_id"))

    _AVAILABLE = True
except ImportError:  # pragma: no cover - ipyvue is a dependency
    QxChartWidget = None
    _AVAILABLE = False


def extract_spec(text):
    """The {option, meta} description embedded in chart HTML, or None."""
    m = _SPEC_BLOCK.search(text)
    if not m:
        return None
    try:
        spec = json.loads(m.group(1))
    except ValueError:
        return None
    return spec if isinstance(spec, dict) and "option" in spec and "meta" in spec else None


def available():
    return _AVAILABLE


def display_chart(options):
    """Show a chart through a widget (events, placeholders) or as HTML in the page's form."""
    from IPython.display import HTML, display

    from .notebook import notebook_html

    # the chart's own tree answers the questions below without converting its data
    tree = options._tree() if hasattr(options, "_tree") else options
    link_id = tree.get("link_id") if isinstance(tree, dict) else None
    if link_id is not None:
        targets = list(events.link_targets(link_id))
        if targets:
            plain = options.render() if hasattr(options, "render") else options
            for w in targets:
                w.set_options(plain)
            return
    series = tree.get("series") if isinstance(tree, dict) else None
    wants_widget = isinstance(tree, dict) and (tree.get("event") is not None
                                               or series is None or len(series) == 0)
    if wants_widget and _AVAILABLE:
        tree = options.render() if hasattr(options, "render") else options
        w = QxChartWidget(tree)
        if not w.chart_id and tree.get("chart_id") is not None:
            w.chart_id = str(tree["chart_id"])
            events.link_targets(w.chart_id).add(w)
        display(w)
        return
    display(HTML(notebook_html([options])))
