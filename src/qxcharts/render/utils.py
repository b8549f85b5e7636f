"""Drawing option trees as offline HTML: self-contained, or sharing one library per page."""

from __future__ import annotations

import html
import uuid

from .assets import _boot_source, _packed, library_versions
from .prepare import prepare, script_json

__all__ = ["qxcharts_plot", "chart_html", "library_html", "boot_html", "provide_html", "chart_parts"]

def _lib_names(gl):
    return ("echarts", "runtime", "gl") if gl else ("echarts", "runtime")


def boot_html():
    """The page loader alone: charts after it wait for a library some output brings."""
    return "<script>%s</script>" % _boot_source()


def provide_html(names):
    """The page loader and the packed libraries ``names`` ("echarts" brings the runtime too)."""
    wanted = []
    for name in names:
        wanted.extend(("echarts", "runtime") if name == "echarts" else (name,))
    versions = library_versions()
    calls = "".join("window.__qxBoot.provide(%s,%s,%s);"
                    % (script_json(n), script_json(versions[n]), script_json(_packed(n)))
                    for n in dict.fromkeys(wanted))
    return "<script>%s\n%s</script>" % (_boot_source(), calls)


def library_html(gl=False):
    """The script elements that load ECharts (and ECharts-GL) once per page."""
    return provide_html(("echarts", "gl") if gl else ("echarts",))


def chart_parts(options):
    """(area and option block, drawing call, uses 3-D) of one chart, without any library."""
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
    gl = bool(meta["gl"])
    versions = library_versions()
    call = ("<script>window.__qxBoot&&window.__qxBoot.draw(%s,%s,%s,document.currentScript);</script>"
            % (script_json(uid), "true" if gl else "false",
               script_json({n: versions[n] for n in _lib_names(gl)})))
    return body, call, gl


def chart_html(options, include_library=True):
    """HTML of one chart: its area, its option tree as a JSON block, and the drawing call.

    With ``include_library`` the text is self-contained (it brings the libraries it needs);
    without, it draws once another part of the page brings them (``library_html``).
    """
    body, call, gl = chart_parts(options)
    head = library_html(gl=gl) if include_library else boot_html()
    return body + head + call


def _display_html(options):
    """Show one chart as HTML in the current output, in the form the page needs."""
    from IPython.display import HTML, display

    from .notebook import notebook_html

    display(HTML(notebook_html([options])))


def qxcharts_plot(options, return_html=False, silent=False):
    """Draw a chart option tree (or chart object) offline.

    With ``return_html`` the chart's self-contained HTML is returned (and also shown
    unless ``silent``); otherwise the chart is shown in the current output and None is
    returned.  A chart with click events is shown as a notebook widget, so that its
    clicks reach the kernel.  In a notebook, a shown chart carries the chart library only
    when no earlier output of the page does (see :mod:`qxcharts.render.notebook`).
    """
    if return_html:
        text = chart_html(options)
        if not silent:
            _display_html(options)
        return text
    prepare(options)  # a tree that cannot be drawn fails here, before anything is shown
    _show(options)
    return None


def _show(options):
    from . import widget

    if widget.available():
        widget.display_chart(options)
    else:
        _display_html(options)
