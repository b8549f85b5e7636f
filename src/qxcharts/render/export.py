"""Writing charts to image files.

The preferred path needs no browser: ECharts renders the chart to SVG on the server
side inside an embedded V8 engine (the ``mini-racer`` package), and ``resvg-py``
rasterises the SVG to PNG (Pillow turns that into JPEG).  When those packages are
missing, an installed headless Chromium takes a screenshot instead.  Otherwise the
error names what to install.
"""

from __future__ import annotations

import atexit
import concurrent.futures
import io
import json
import os
import queue
import shutil
import subprocess
import tempfile
import threading
import uuid

from .assets import echarts_source, tree_fitting_source
from .prepare import prepare

__all__ = ["qxcharts_save", "render_svg", "ExportError", "find_browser", "FORMATS"]

FORMATS = ("png", "jpg", "jpeg", "svg", "pdf", "html")
DEFAULT_WIDTH = 600
DEFAULT_HEIGHT = 450
SSR_TIMEOUT = 60.0  # seconds for one server-side rendering
_SANS = ("DejaVu Sans", "Liberation Sans", "Noto Sans", "Arial", "Helvetica")


class ExportError(RuntimeError):
    pass


_SSR_SCRIPT = r"""
(function (spec) {
  var option = spec.option, meta = spec.meta;
  (meta.formatters || []).forEach(function (f) {
    var axes = option[f.axis];
    var ax = f.index === null ? axes : (axes || [])[f.index];
    if (!ax) return;
    ax.axisLabel = ax.axisLabel || {};
    ax.axisLabel.formatter = Function.apply(null, f.arguments.concat([f.body]));
  });
  var chart = null;
  __qxTrees.prepare(option, function () { return chart; });
  chart = echarts.init(null, null, {renderer: "svg", ssr: true, width: spec.width, height: spec.height});
  try {
    chart.setOption(option);
    __qxTrees.fit(chart, option, 1.25);  // the rasteriser's fonts run wider than the engine measures
    return chart.renderToSVGString();
  } finally {
    chart.dispose();
  }
})
"""

_engine = None
_engine_lock = threading.Lock()


class _EngineThread:
    """One daemon thread on which the engine is made, used and closed.

    Called from a thread that runs an asyncio loop (a notebook cell does), the engine
    would take that loop as its own and then refuse to apply a time limit on it; and
    V8 wants its isolate disposed of on the thread that made it.  A daemon thread (not
    an executor, whose workers are joined before exit hooks run) is still there when
    the exit hook closes the engine.
    """

    def __init__(self):
        self._jobs = queue.SimpleQueue()
        self._thread = None
        self._start_lock = threading.Lock()

    def _serve(self):
        while True:
            future, fn, args, kwargs = self._jobs.get()
            if future.set_running_or_notify_cancel():
                try:
                    future.set_result(fn(*args, **kwargs))
                except BaseException as exc:  # handed to the caller
                    future.set_exception(exc)

    def submit(self, fn, *args, **kwargs):
        with self._start_lock:
            if self._thread is None or not self._thread.is_alive():
                self._thread = threading.Thread(target=self._serve, name="qxcharts-ssr",
                                                daemon=True)
                self._thread.start()
        future = concurrent.futures.Future()
        self._jobs.put((future, fn, args, kwargs))
        return future


_engine_thread = _EngineThread()


def _close_engine():
    """Dispose of the JavaScript engine while the interpreter is still whole.

    Left to the garbage collector at interpreter teardown, the engine's clean-up can
    wait forever on its own worker thread, and the process never exits.
    """
    global _engine
    with _engine_lock:
        engine, _engine = _engine, None
    if engine is not None:
        try:
            _engine_thread.submit(engine.close).result(timeout=30)
        except Exception:
            pass


def _ssr_engine():
    global _engine
    with _engine_lock:
        if _engine is None:
            from py_mini_racer import MiniRacer

            ctx = MiniRacer()
            ctx.eval("var self = globalThis;")
            ctx.eval(echarts_source())
            ctx.eval(tree_fitting_source())
            _engine = ctx
            atexit.register(_close_engine)
        return _engine


def _pixels(value, default):
    if isinstance(value, bool) or not isinstance(value, (int, float)) or not value > 0:
        return default
    return int(round(value))


def _image_spec(options):
    option, meta = prepare(options)
    if meta.get("gl"):
        raise ExportError("3-D charts need WebGL and cannot be rendered on the server side")
    option.pop("toolbox", None)
    option["animation"] = False
    option.setdefault("backgroundColor", "#ffffff")
    raw = options.render() if hasattr(options, "render") else options
    figsize = raw.get("figsize") if isinstance(raw.get("figsize"), dict) else {}
    width = _pixels(figsize.get("width"), DEFAULT_WIDTH)
    height = _pixels(figsize.get("height"), DEFAULT_HEIGHT)
    return {"option": option, "meta": meta, "width": width, "height": height}


def render_svg(options):
    """The chart as an SVG document text (server-side rendering, no browser)."""
    spec = _image_spec(options)
    try:
        engine = _engine_thread.submit(_ssr_engine).result()
    except ImportError:
        raise ExportError("server-side rendering needs the package 'mini-racer' "
                          "(pip install mini-racer)") from None
    code = "%s(%s)" % (_SSR_SCRIPT, json.dumps(spec, allow_nan=False))
    import py_mini_racer

    with _engine_lock:
        try:
            svg = _engine_thread.submit(engine.eval, code, timeout_sec=SSR_TIMEOUT).result()
        except py_mini_racer.JSTimeoutException:
            raise ExportError("rendering the chart took longer than %g s" % SSR_TIMEOUT) from None
        except py_mini_racer.JSEvalException as exc:
            raise ExportError("ECharts could not render the chart: %s"
                              % str(exc).strip().splitlines()[0][:500]) from None
    if not isinstance(svg, str) or not svg.startswith("<svg"):
        raise ExportError("ECharts returned no SVG document")
    return svg


def _font_family():
    try:
        out = subprocess.run(["fc-list", ":", "family"], capture_output=True, text=True,
                             timeout=10).stdout
    except (OSError, subprocess.SubprocessError):
        return None
    names = set()
    for line in out.splitlines():
        names.update(n.strip() for n in line.split(","))
    for name in _SANS:
        if name in names:
            return name
    return None


_FONT = []


def _png_from_svg(svg):
    import resvg_py

    if not _FONT:
        _FONT.append(_font_family())
    kw = {}
    if _FONT[0]:
        kw = {"sans_serif_family": _FONT[0], "font_family": _FONT[0]}
    return bytes(resvg_py.svg_to_bytes(svg_string=svg, background="#ffffff", **kw))


def _to_jpeg(png):
    from PIL import Image

    with Image.open(io.BytesIO(png)) as img:
        buf = io.BytesIO()
        img.convert("RGB").save(buf, format="JPEG", quality=92)
        return buf.getvalue()


def _pdf_from_svg(svg):
    import cairosvg

    return cairosvg.svg2pdf(bytestring=svg.encode("utf-8"))


def find_browser():
    """Path of an installed Chromium-family browser, or None."""
    for name in ("chromium", "chromium-browser", "google-chrome", "google-chrome-stable",
                 "chrome", "headless_shell"):
        path = shutil.which(name)
        if path:
            return path
    return None


def _page(options, width, height):
    from .utils import chart_html

    return ("<!DOCTYPE html><html><head><meta charset=\"utf-8\"><style>html,body{margin:0;"
            "background:#fff}</style></head><body><div style=\"width:%dpx\">%s</div></body></html>"
            % (width, chart_html(_fixed_size(options, width, height))))


def _fixed_size(options, width, height):
    tree = options.render() if hasattr(options, "render") else dict(options)
    tree = dict(tree)
    tree["figsize"] = {"width": width, "height": height}
    tree["auto_size"] = False
    toolbox = tree.get("toolbox")
    if isinstance(toolbox, dict):
        tree["toolbox"] = dict(toolbox, show=False)
    tree["animation"] = False
    return tree


def _browser_export(options, fmt, target):
    browser = find_browser()
    if browser is None:
        raise ExportError(
            "Cannot write a %s image: install the packages 'mini-racer' and 'resvg-py' "
            "(pip install mini-racer resvg-py Pillow) or a headless Chromium "
            "(apt-get install chromium)" % fmt)
    raw = options.render() if hasattr(options, "render") else options
    figsize = raw.get("figsize") if isinstance(raw.get("figsize"), dict) else {}
    width = _pixels(figsize.get("width"), DEFAULT_WIDTH)
    height = _pixels(figsize.get("height"), DEFAULT_HEIGHT)
    with tempfile.TemporaryDirectory(prefix="qxcharts-") as tmp:
        page = os.path.join(tmp, "chart.html")
        with open(page, "w", encoding="utf-8") as fh:
            fh.write(_page(options, width, height))
        out = os.path.join(tmp, "out.pdf" if fmt == "pdf" else "out.png")
        cmd = [browser, "--headless", "--no-sandbox", "--disable-gpu", "--enable-unsafe-swiftshader",
               "--hide-scrollbars",
               "--no-first-run", "--user-data-dir=" + os.path.join(tmp, "profile"),
               "--virtual-time-budget=3000", "--window-size=%d,%d" % (width, height)]
        cmd.append("--print-to-pdf=" + out if fmt == "pdf" else "--screenshot=" + out)
        cmd.append("file://" + page)
        try:
            subprocess.run(cmd, capture_output=True, timeout=120, check=False)
        except (OSError, subprocess.SubprocessError) as exc:
            raise ExportError("headless browser failed: %s" % exc) from None
        if not os.path.isfile(out) or os.path.getsize(out) == 0:
            raise ExportError("headless browser wrote no image")
        with open(out, "rb") as fh:
            data = fh.read()
    if fmt in ("jpg", "jpeg"):
        data = _to_jpeg(data)
    _write(target, data)


def _write(target, data):
    """Write ``data`` (text as UTF-8, or bytes) to ``target`` whole or not at all: into a
    file of its own beside it, renamed over ``target`` once written; on any failure the
    partial file is removed and ``target`` is left as it was."""
    folder, name = os.path.split(target)
    while True:
        tmp = os.path.join(folder, ".%s.%s.part" % (name, uuid.uuid4().hex[:12]))
        try:
            # the mode of a plain open(): 0o666 under the process's umask
            fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_EXCL | getattr(os, "O_BINARY", 0), 0o666)
            break
        except FileExistsError:
            continue
    try:
        with os.fdopen(fd, "wb") as fh:
            fh.write(data.encode("utf-8") if isinstance(data, str) else data)
        os.replace(tmp, target)
    except BaseException:
        try:
            os.unlink(tmp)
        except OSError:
            pass
        raise


def qxcharts_save(options, file_name="chart", format="png"):  # noqa: A002 - public name
    """Write the chart to ``file_name + "." + format``; missing parent folders are created.

    Formats: "png", "jpg"/"jpeg", "svg", "pdf" and "html" (a self-contained page).
    """
    if not isinstance(file_name, str) or not file_name:
        raise TypeError("file_name must be a non-empty str")
    if not isinstance(format, str):
        raise TypeError("format must be a str")
    fmt = format.lower().lstrip(".")
    if fmt not in FORMATS:
        raise ValueError("unsupported image format %r; use one of %s"
                         % (format, ", ".join(FORMATS)))
    # the extension is the format's name ("png" for ".png" too: never "out..png")
    target = file_name + "." + format.lstrip(".")
    parent = os.path.dirname(target)
    if parent:
        os.makedirs(parent, exist_ok=True)
    if fmt == "html":
        from .utils import chart_html

        doc = ("<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>chart</title></head>"
               "<body>%s</body></html>" % chart_html(options))
        _write(target, doc)
        return None
    try:
        svg = render_svg(options)
    except ExportError as exc:
        needs_browser = "mini-racer" in str(exc) or "3-D" in str(exc)
        if not needs_browser:
            raise
        if fmt == "svg" or find_browser() is None:
            raise ExportError("%s; for PNG/JPEG/PDF a headless Chromium can be used instead "
                              "(apt-get install chromium)" % exc) from None
        _browser_export(options, fmt, target)
        return None
    if fmt == "svg":
        _write(target, svg)
        return None
    try:
        if fmt == "pdf":
            data = _pdf_from_svg(svg)
        else:
            data = _png_from_svg(svg)
            if fmt in ("jpg", "jpeg"):
                data = _to_jpeg(data)
    except ImportError:
        if find_browser() is None:
            need = "cairosvg" if fmt == "pdf" else "resvg-py and Pillow"
            raise ExportError("Cannot write a %s image: install %s (pip install %s) or a "
                              "headless Chromium (apt-get install chromium)"
                              % (fmt, need, need.replace(" and ", " "))) from None
        _browser_export(options, fmt, target)
        return None
    _write(target, data)
    return None
