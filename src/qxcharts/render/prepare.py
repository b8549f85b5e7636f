"""Turning a rendered option dictionary into what ECharts draws.

The chart library's own keys (chart id, sizes, links, events, ...) are taken out into a
separate description, NaN and infinities become null, and the few entries that need a
JavaScript function are recorded by name so that the page builds them from fixed code.
"""

from __future__ import annotations

import json
import math
import re

import orjson

from ..options import plain_structure, to_plain
from .layout import arrange

__all__ = ["prepare", "script_json", "size_css", "uses_gl"]

# keys of the option tree that ECharts never sees
_META_KEYS = ("chart_id", "figsize", "auto_size", "link_id", "style", "event", "text",
              "precision", "subtitles")
_IDENT = re.compile(r"^[A-Za-z_$][A-Za-z0-9_$]*$")
_CSS_SIZE = re.compile(r"^\s*\d+(\.\d+)?\s*(px|%|vw|vh|em|rem)?\s*$")
_OVERFLOW = ("visible", "hidden", "auto", "scroll", "clip")


def _clean(value):
    """NaN and infinities as None, in place in a fresh plain tree (which is returned)."""
    if isinstance(value, (dict, list)):
        for k, v in (value.items() if isinstance(value, dict) else enumerate(value)):
            t = type(v)
            if t is float:
                if not math.isfinite(v):
                    value[k] = None  # replaces an entry; the size does not change
            elif t is dict or t is list:
                _clean(v)
    return value


# characters written as escapes, so that the text is safe in a <script> element and in HTML
_UNSAFE = ((b"&", b"\\u0026"), (b"<", b"\\u003c"), (b">", b"\\u003e"),
           ("\u2028".encode(), b"\\u2028"), ("\u2029".encode(), b"\\u2029"))


def _json_bytes(obj):
    """Compact UTF-8 JSON of a plain tree (NaN and infinities as null; arrays of numbers
    written as arrays), from orjson; the standard encoder for what orjson does not take
    (keys that are not texts, integers beyond 64 bits, lone surrogates)."""
    try:
        return orjson.dumps(obj, option=orjson.OPT_SERIALIZE_NUMPY)
    except (TypeError, orjson.JSONEncodeError):
        clean = _clean(to_plain(obj))
        return json.dumps(clean, ensure_ascii=False, allow_nan=False, separators=(",", ":")).encode(
            "utf-8", "surrogatepass")


def script_json(obj):
    """JSON text that is safe inside a ``<script>`` element and in HTML."""
    data = _json_bytes(obj)
    for raw, escaped in _UNSAFE:
        if raw in data:
            data = data.replace(raw, escaped)
    return data.decode("utf-8", "surrogatepass")


def size_css(value, default):
    """A CSS length from a figure-size entry (a number of pixels or a checked text)."""
    if value is None:
        return default
    if isinstance(value, bool):
        return default
    if isinstance(value, (int, float)):
        if not math.isfinite(value) or value <= 0:
            return default
        return "%gpx" % value
    if isinstance(value, str) and _CSS_SIZE.match(value):
        text = value.strip().replace(" ", "")
        return text if not text[-1].isdigit() else text + "px"
    return default


def _as_list(value):
    if value is None:
        return []
    return value if isinstance(value, list) else [value]


def _category_axis_data(axes, index):
    if 0 <= index < len(axes) and isinstance(axes[index], dict):
        ax = axes[index]
        if ax.get("type") == "category" and isinstance(ax.get("data"), list):
            return ax["data"]
    return None


def _reconcile_bars(option):
    """Draw only the bar items whose label is still on the category axis."""
    xs, ys = _as_list(option.get("xAxis")), _as_list(option.get("yAxis"))
    for s in _as_list(option.get("series")):
        if not isinstance(s, dict):
            continue
        labels = s.pop("x_value", None)
        if s.get("type") != "bar" or not isinstance(labels, list):
            continue
        data = s.get("data")
        if not isinstance(data, list) or len(data) != len(labels):
            continue
        for axes, key in ((ys, "yAxisIndex"), (xs, "xAxisIndex")):
            cats = _category_axis_data(axes, int(s.get(key, 0) or 0))
            if cats is None:
                continue
            if len(cats) < len(labels):
                keep = set(map(str, cats))
                s["data"] = [d for d, lab in zip(data, labels) if str(lab) in keep]
            break


def _axes_functions(option, meta):
    formatters = []
    for kind in ("xAxis", "yAxis", "xAxis3D", "yAxis3D", "zAxis3D"):
        axes = option.get(kind)
        single = isinstance(axes, dict)
        for i, ax in enumerate([axes] if single else _as_list(axes)):
            if not isinstance(ax, dict):
                continue
            if ax.get("nameGap") == "auto":
                del ax["nameGap"]
            label = ax.get("axisLabel")
            if isinstance(label, dict) and "formatter_func" in label:
                spec = label.pop("formatter_func")
                if isinstance(spec, dict):
                    args = spec.get("arguments", [])
                    # one text of comma-separated names ("value,index") or a list of names
                    args = ([a.strip() for a in args.split(",") if a.strip()]
                            if isinstance(args, str) else list(args or []))
                    body = spec.get("body", "")
                    if all(isinstance(a, str) and _IDENT.match(a) for a in args) and \
                            isinstance(body, str):
                        formatters.append({"axis": kind, "index": None if single else i,
                                           "arguments": args, "body": body})
    meta["formatters"] = formatters


def _legend_title(option, text):
    legend = option.get("legend")
    if not text or not isinstance(legend, dict) or not legend.get("show"):
        return
    entry = {"text": text, "left": 10, "top": legend.get("top", 5),
             "textStyle": {"fontSize": 12, "fontWeight": "normal"}}
    main = option.get("title")
    option["title"] = (main if isinstance(main, list) else [main] if isinstance(main, dict)
                       else []) + [entry]


def uses_gl(option):
    """Whether a rendered option tree needs ECharts-GL (a 3-D series or a 3-D grid)."""
    if not isinstance(option, dict):
        return False
    return "grid3D" in option or any(isinstance(s, dict) and str(s.get("type", "")).endswith("3D")
                                     for s in _as_list(option.get("series")))


def prepare(options, keep_arrays=False):
    """Split a rendered chart into (ECharts option, drawing description).

    With ``keep_arrays`` the data stay as they are (arrays of numbers, long lists, NaN):
    for ``script_json``, which writes them out directly.
    """
    if keep_arrays and hasattr(options, "_tree"):
        options = options._tree()
    elif hasattr(options, "render") and callable(options.render):
        options = options.render()
    if not isinstance(options, dict):
        raise TypeError("options must be a chart option dict or a chart object, got %s"
                        % type(options).__name__)
    option = plain_structure(options) if keep_arrays else _clean(to_plain(options))
    meta = {k: option.pop(k) for k in _META_KEYS if k in option}
    meta.setdefault("chart_id", None)
    style = meta.get("style") if isinstance(meta.get("style"), dict) else {}
    overflow = style.get("overflow", "visible")
    meta["overflow"] = overflow if overflow in _OVERFLOW else "visible"
    figsize = meta.get("figsize") if isinstance(meta.get("figsize"), dict) else {}
    auto = meta.get("auto_size", True) is not False
    meta["width"] = "100%" if auto and not isinstance(figsize.get("width"), str) \
        else size_css(figsize.get("width"), "100%")
    meta["height"] = size_css(figsize.get("height"), "450px")
    if meta["height"].endswith("%"):
        meta["height"] = "450px"
    if not auto:
        meta["width"] = size_css(figsize.get("width"), "600px")
    toolbox = option.get("toolbox")
    meta["popup"] = bool(toolbox.pop("popup", True)) if isinstance(toolbox, dict) else False
    tooltip = option.get("tooltip")
    precision = None
    if isinstance(tooltip, dict):
        precision = tooltip.pop("precision", None)
    meta["precision"] = precision if isinstance(precision, int) and 0 <= precision <= 20 else None
    legend = option.get("legend")
    if isinstance(legend, dict):
        title = legend.pop("title", None)
        if title:
            meta["legend_title"] = str(title)
        if legend.get("data") == []:
            del legend["data"]  # ECharts then lists every named series
    vm = option.get("visualMap")
    if vm is None:
        option.pop("visualMap", None)
    elif isinstance(vm, dict):
        if vm.get("precision") is None:
            vm.pop("precision", None)
        if isinstance(vm.get("text"), list):
            vm["text"] = ["" if t is None else str(t) for t in vm["text"]]
            if not any(vm["text"]):
                vm.pop("text")
    subtitles = meta.pop("subtitles", None)
    arrange(option, meta, subtitles if isinstance(subtitles, list) else ())
    _legend_title(option, meta.get("legend_title"))
    _reconcile_bars(option)
    _axes_functions(option, meta)
    ev = meta.get("event")
    meta["event"] = ev if isinstance(ev, dict) and ev.get("event_id") is not None else None
    meta["gl"] = uses_gl(option)
    meta["n_series"] = len(_as_list(option.get("series")))
    return option, meta
