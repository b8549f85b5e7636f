"""Drawing option trees as self-contained, offline HTML."""

from __future__ import annotations

import base64
import functools
import gzip
import html
import uuid

from .assets import echarts_gl_source, echarts_source, runtime_source
from .prepare import prepare, script_json

__all__ = ["qxcharts_plot", "chart_html", "library_html"]

_runtime_source = runtime_source  # the drawing script (it lives with the other scripts)


@functools.lru_cache(maxsize=None)
def _packed(name):
    """A library script gzip-compressed and base64-encoded (less than half the text)."""
    source = echarts_source() if name == "echarts" else echarts_gl_source()
    return base64.b64encode(gzip.compress(source.encode("utf-8"), 9, mtime=0)).decode("ascii")


# Loads the packed libraries at most once per page: window.__qxLoad holds one promise per
# library.  The scripts run with AMD/CommonJS loaders hidden (classic Notebook's RequireJS)
# so that they define their globals; a library the page has defined already is not loaded.
_LOADER = (
    "<script>(function(){var q=window.__qxLoad=window.__qxLoad||{};"
    "function run(b64){var raw=atob(b64),bytes=new Uint8Array(raw.length);"
    "for(var i=0;i<raw.length;i++)bytes[i]=raw.charCodeAt(i);"
    "var s=new Blob([bytes]).stream().pipeThrough(new DecompressionStream(\"gzip\"));"
    "return new Response(s).text().then(function(src){"
    "(new Function(\"define\",\"module\",\"exports\",src)).call(window);});}"
    "if(!q.echarts)q.echarts=typeof window.echarts!==\"undefined\"?Promise.resolve():run(\"%s\");"
    "%s})();</script>"
)
_GL_LOADER = ("if(!q.gl)q.gl=q.echarts.then(function(){return window.__qx_gl?null:"
              "(window.__qx_gl=1,run(\"%s\"));});")


def library_html(gl=False):
    """The script elements that load ECharts (and ECharts-GL) once per page."""
    gl_part = _GL_LOADER % _packed("gl") if gl else ""
    return (_LOADER % (_packed("echarts"), gl_part)) + "<script>%s</script>" % _runtime_source()


def chart_html(options, include_library=True):
    """HTML of one chart: its area, its option tree as a JSON block, and the drawing call."""
    option, meta = prepare(options, keep_arrays=True)
    uid = uuid.uuid4().hex
    chart_id = meta.get("chart_id")
    meta["chart_id"] = None if chart_id is None else str(chart_id)
    if meta.get("link_id") is not None:
        meta["link_id"] = str(meta["link_id"])
    ev = meta.get("event")
    if ev is not None:
        meta["event"] = {"event_id": str(ev.get("event_id")),
                         "link_id": None if ev.get("link_id") is None else str(ev["link_id"])}
    payload = script_json({"option": option, "meta": meta})
    attrs = ' data-qx-chart-id="%s"' % html.escape(meta["chart_id"] or "", quote=True)
    body = (
        '<div class="qx-chart-wrap" id="qx-wrap-%(uid)s" style="width:%(width)s;'
        'overflow:%(overflow)s;position:relative">'
        '<div class="qx-chart" id="qx-%(uid)s"%(attrs)s style="width:100%%;height:%(height)s">'
        "</div></div>"
        '<script type="application/json" id="qx-data-%(uid)s">%(payload)s</script>'
    ) % {"uid": uid, "width": html.escape(meta["width"]), "height": html.escape(meta["height"]),
         "overflow": meta["overflow"], "attrs": attrs, "payload": payload}
    lib = library_html(gl=meta["gl"]) if include_library else ""
    call = ("<script>window.__qxcharts&&window.__qxcharts.whenLoaded(%s,%s);</script>"
            % (script_json(uid), "true" if meta["gl"] else "false"))
    return body + lib + call


def _display_html(text):
    from IPython.display import HTML, display

    display(HTML(text))


def qxcharts_plot(options, return_html=False, silent=False):
    """Draw a chart option tree (or chart object) offline.

    With ``return_html`` the chart's self-contained HTML is returned (and also shown
    unless ``silent``); otherwise the chart is shown in the current output and None is
    returned.  A chart with click events is shown as a notebook widget, so that its
    clicks reach the kernel.
    """
    text = chart_html(options)
    if return_html:
        if not silent:
            _display_html(text)
        return text
    _show(options, text)
    return None


def _show(options, text):
    from . import widget

    if widget.available():
        widget.display_chart(options, text)
    else:
        _display_html(text)
