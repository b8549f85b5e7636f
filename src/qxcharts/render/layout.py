"""Where the parts of a chart go, so that none is drawn under or over another.

Applied to every option tree before it is drawn (in a page, a widget or an image file):

- The header: the toolbox icons keep a strip of their own at the top right; the main title
  is drawn on the line below that strip and the legend on the line below the title, so a
  title of any length at any chart width never runs under the icons.  A sub-chart title
  that repeats the main title is not drawn twice; sub-chart titles of the top row go below
  the main title.  Grids (and the 3-D box) begin below the header.
- Axis names stand clear of the tick labels (``nameGap`` grows with the longest label
  known from the axis data or limits) and inside the drawing: the grid keeps a margin
  for the name beside the labels.
- Category axes keep their labels at the edge of the grid (not on a zero line inside
  it); labels of bars that would overlap are hidden, and a category axis with far more
  categories than its length shows legibly gets a scroll window over the categories
  (the end with the last categories, which sorted charts put the largest at, shown first).
- A value axis too short for the usual five intervals (a short chart whose turned
  category names take much of its height) gets as many as its tick labels stand apart in.
- The 3-D box is framed with a camera distance that keeps it whole in its area.

Sizes are estimated from the chart's height (known in pixels) and, when given, its figure
width; a chart that fills its output (a width of "100%") is laid out for any width.
"""

from __future__ import annotations

import math
import numbers

__all__ = ["arrange", "TOOLBOX_STRIP", "TITLE_LINE", "LEGEND_LINE", "LABEL_PITCH"]

#: height of the toolbox strip at the top (icons of 15 px and their padding)
TOOLBOX_STRIP = 26
#: height of the main title's line (15-px text with its padding)
TITLE_LINE = 28
#: height of the legend's line
LEGEND_LINE = 26
#: room a category label needs along its axis to be read (12-px text)
LABEL_PITCH = 15
# below this many pixels per category only every third label or fewer could be shown
_DENSE_PITCH = 7
# the average width of a character of 12-px axis text, and its line height
_CHAR = 6.8
_LINE = 14
# room of an axis name (its line) beside the tick labels
_NAME_ROOM = _LINE + 8
_GAP = 10
# room of one tick label of a vertical value axis (its line and a gap), and the gap
# between the tick labels of a horizontal one
_TICK_PITCH = _LINE + 10
_TICK_GAP = 12
# the intervals a value axis is drawn with unless it is too short for them
_SPLITS = 5
# the width of a chart in a half-width card of a narrow notebook
_NARROW = 500
# the longest a turned label runs (longer names end in an ellipsis)
_TURNED_WIDTH = 110
# the room between two category names side by side
_LABEL_GAP = 8
_ZERO = (0, "0", "0%", None)


def _as_list(value):
    if value is None:
        return []
    return value if isinstance(value, list) else [value]


def _real(v):
    return isinstance(v, numbers.Real) and not isinstance(v, bool) and math.isfinite(v)


def _pixels(value, whole):
    """A margin in pixels (a number, or a percentage of ``whole`` when that is known)."""
    if _real(value):
        return float(value)
    if isinstance(value, str):
        text = value.strip()
        try:
            if text.endswith("%"):
                return None if whole is None else float(text[:-1]) * whole / 100
            return float(text[:-2] if text.endswith("px") else text)
        except ValueError:
            return None
    return None


def _size(meta):
    height = _pixels(meta.get("height"), None) or 450.0
    fig = meta.get("figsize") if isinstance(meta.get("figsize"), dict) else {}
    width = fig.get("width")
    width = float(width) if _real(width) and width > 0 else None
    return width, height


# ---------------------------------------------------------------------- header
def _title_entries(option):
    titles = option.get("title")
    if isinstance(titles, dict):
        return [titles]
    return [t for t in _as_list(titles) if isinstance(t, dict)]


def _header(option, subtitles):
    """Place toolbox, titles and legend; returns the height of the header in pixels.

    ``subtitles`` are the titles of sub-charts, drawn at their charts' tops."""
    toolbox = option.get("toolbox")
    shown = isinstance(toolbox, dict) and toolbox.get("show", True) is not False
    strip = TOOLBOX_STRIP if shown else 0
    if shown:
        toolbox.setdefault("top", 0)
        toolbox.setdefault("itemSize", 15)
        toolbox.setdefault("padding", [4, 5, 0, 5])  # nothing of the toolbox below its strip
    main = option.get("title")
    main = main if isinstance(main, dict) and main.get("text") not in (None, "") else None
    height = strip
    if main is not None:
        if main.get("top") in _ZERO:
            main["top"] = strip
        height += TITLE_LINE
        # a sub-chart title that repeats the main title is drawn once
        subtitles = [t for t in subtitles if t.get("text") != main.get("text")]
    first_row = [t for t in subtitles if _is_first_row(t)]
    for t in first_row:
        t["top"] = height
    if first_row:
        height += TITLE_LINE - 6
    if subtitles:
        option["title"] = ([main] if main is not None else []) + subtitles
    legend = option.get("legend")
    if isinstance(legend, dict) and legend.get("show") and "top" not in legend and not (
            legend.get("orient") == "vertical"):
        legend["top"] = height
        height += LEGEND_LINE
    return height


def _is_first_row(title):
    top = title.get("top")
    return top in _ZERO or (isinstance(top, str) and top.strip() in ("0%", "0.0%"))


# -------------------------------------------------------------------- axes
def _text_width(n_chars):
    return n_chars * _CHAR


def _tick_chars(lo, hi):
    """Characters of the widest tick label of a value axis from ``lo`` to ``hi`` (ticks of
    about a fifth of the span, written with thousands separators)."""
    span = hi - lo
    step = span / 5 if span > 0 else (abs(hi) or 1.0)
    decimals = max(0, -int(math.floor(math.log10(step)))) if step > 0 else 0
    mag = max(abs(lo), abs(hi))
    if mag >= 1e9 or 0 < mag < 1e-4:
        return 8 + (lo < 0)
    return len("{:,.{}f}".format(mag, min(decimals, 6))) + (lo < 0)


# long series are read at this many evenly spaced points for their extent
_EXTENT_POINTS = 2000


def _series_extent(option, kind, index, column):
    """(min, max) of the values the series on axis ``index`` of ``kind`` put on it, or None."""
    key = kind + "Index"
    lo, hi = math.inf, -math.inf
    for s in _as_list(option.get("series")):
        if not isinstance(s, dict) or int(s.get(key, 0) or 0) != index:
            continue
        data = s.get("data")
        if hasattr(data, "ndim"):  # an array of points, kept as it is for the page
            import numpy as np

            arr = np.asarray(data, dtype=float)
            arr = arr[:, column] if arr.ndim == 2 and arr.shape[1] > column else arr.ravel()
            arr = arr[np.isfinite(arr)]
            if arr.size:
                lo, hi = min(lo, float(arr.min())), max(hi, float(arr.max()))
            continue
        if not isinstance(data, list):
            continue
        stride = max(1, len(data) // _EXTENT_POINTS)
        for item in data[::stride]:
            v = item.get("value") if isinstance(item, dict) else item
            if isinstance(v, (list, tuple)) and s.get("type") == "boxplot":
                v = [e for e in v if _real(e)]
                if v:
                    lo, hi = min(lo, min(v)), max(hi, max(v))
                continue
            if isinstance(v, (list, tuple)):
                v = v[column] if len(v) > column else None
            elif column and s.get("type") not in ("bar", "line"):
                v = None
            if _real(v):
                lo, hi = min(lo, v), max(hi, v)
    return (lo, hi) if lo <= hi else None


def _label_extent(axis, vertical, extent=None):
    """Estimated room of an axis's tick labels across the axis, or None when unknown;
    ``extent`` is the (min, max) of the values drawn along a value axis."""
    label = axis.get("axisLabel") if isinstance(axis.get("axisLabel"), dict) else {}
    if label.get("show") is False or axis.get("show") is False:
        return 0.0
    data = axis.get("data")
    if axis.get("type") == "category" and isinstance(data, list) and data:
        n_chars = max(len(str(d.get("value", "")) if isinstance(d, dict) else str(d)) for d in data)
    elif axis.get("type", "value") in ("value", "log"):
        lo, hi = extent if extent is not None else (0.0, 1.0)
        lo = float(axis["min"]) if _real(axis.get("min")) else lo
        hi = float(axis["max"]) if _real(axis.get("max")) else hi
        n_chars = _tick_chars(min(lo, hi), max(lo, hi)) if extent is not None or lo != 0 or hi != 1 else 4
    else:
        return None
    width = _text_width(n_chars)
    if _real(label.get("width")) and label.get("overflow") in ("truncate", "break"):
        width = min(width, float(label["width"]))
    rotate = label.get("rotate")
    angle = math.radians(float(rotate)) if _real(rotate) else 0.0
    if vertical:  # labels beside a vertical axis: their width, or their height when turned
        return abs(width * math.cos(angle)) + abs(_LINE * math.sin(angle))
    return abs(width * math.sin(angle)) + abs(_LINE * math.cos(angle))


def _axis_names(option, grids, width, height):
    """Name gaps clear of the labels, and grid margins that hold the names."""
    for kind, vertical in (("xAxis", False), ("yAxis", True)):
        for index, ax in enumerate(_as_list(option.get(kind))):
            if not isinstance(ax, dict) or not ax.get("name") or ax.get("show", True) is False:
                continue
            if ax.get("nameLocation", "end") not in ("middle", "center"):
                continue
            values = None
            if vertical and ax.get("type", "value") in ("value", "log"):
                values = _series_extent(option, kind, index, 1)
                if values is not None and not ax.get("scale"):  # the axis then reaches 0
                    values = (min(values[0], 0.0), max(values[1], 0.0))
            extent = _label_extent(ax, vertical, values)
            gap = ax.get("nameGap")
            if extent is not None and _real(gap):
                gap = ax["nameGap"] = max(gap, int(round(extent + _GAP)))
            if not _real(gap):
                continue
            i = int(ax.get("gridIndex", 0) or 0)
            if not 0 <= i < len(grids) or not isinstance(grids[i], dict):
                continue
            g = grids[i]
            side = _side(ax, vertical)
            contained = g.get("containLabel") is True
            # containLabel keeps the labels inside; the name needs its line beyond them
            need = (max(gap - (extent or 0.0), 0.0) if contained else gap) + _NAME_ROOM
            whole = width if vertical else height
            have = _pixels(g.get(side), whole)
            if have is None:
                if whole is None and isinstance(g.get(side), str):
                    continue  # a share of a width we do not know: left as given
                have = 0.0
            if have < need:
                g[side] = int(math.ceil(need))


def _side(ax, vertical):
    if vertical:
        return "right" if ax.get("position") == "right" else "left"
    return "top" if ax.get("position") == "top" else "bottom"


def _grid_length(grid, whole, vertical, across=None):
    """The pixel length of a grid along one direction, or None; ``across`` is the estimated
    room of the other axis's labels, which a grid that contains its labels loses."""
    if whole is None or not isinstance(grid, dict):
        return None
    a, b = ("top", "bottom") if vertical else ("left", "right")
    lo, hi = _pixels(grid.get(a, 60), whole), _pixels(grid.get(b, 60), whole)
    if lo is None or hi is None:
        return None
    length = whole - lo - hi
    if grid.get("containLabel"):
        length -= max(across or 0.0, _LINE) + _LINE  # the other axis's labels, and half a label at each end
    return max(length, 0.0)


def _other_labels(option, kind, grid_index):
    """The room the labels of the other axes of a grid take across them."""
    other, vertical = ("yAxis", True) if kind == "xAxis" else ("xAxis", False)
    rooms = [_label_extent(ax, vertical) or 0.0 for ax in _as_list(option.get(other))
             if isinstance(ax, dict) and int(ax.get("gridIndex", 0) or 0) == grid_index]
    return max(rooms, default=0.0)


def _category_axes(option, grids, width, height):
    """Labels at the grid's edge, overlapping bar labels hidden, a scroll window over the
    categories of an axis too dense to label."""
    zooms = [z for z in _as_list(option.get("dataZoom")) if isinstance(z, dict)]
    for kind, vertical in (("xAxis", False), ("yAxis", True)):
        axes = option.get(kind)
        for index, ax in enumerate(_as_list(axes)):
            if not isinstance(ax, dict) or ax.get("type") != "category":
                continue
            line = ax.get("axisLine")
            if not isinstance(line, dict):
                line = ax["axisLine"] = {}
            line.setdefault("onZero", False)
            data = ax.get("data")
            n = len(data) if isinstance(data, list) else 0
            gi = int(ax.get("gridIndex", 0) or 0)
            grid = grids[gi] if 0 <= gi < len(grids) else None
            label = ax.get("axisLabel")
            if not isinstance(label, dict):
                label = ax["axisLabel"] = {}
            if not vertical and n and label.get("rotate") is None:
                # names longer than their share of the axis (of a half-width card when the
                # width is not known), with a gap between them, are turned, so that they fit
                # side by side
                room = _grid_length(grid, width or _NARROW, False, _other_labels(option, kind, gi))
                needed = (_label_extent(ax, True) or 0) + _LABEL_GAP
                if room and room < n * needed:
                    # at 45 degrees a label takes 1.4 lines along the axis, upright one
                    label["rotate"] = 45 if room >= n * 1.45 * _LINE else 90
                    needed = 1.45 * _LINE if label["rotate"] == 45 else _LINE
                    if label.get("width") is None:  # long names would take the chart's height
                        label.update(width=_TURNED_WIDTH, overflow="truncate")
                    if room < n * _LINE:  # even upright not every name fits: every k-th
                        label.setdefault("interval", int(math.ceil(_LINE * n / room)) - 1)
                if width and room and room >= n * needed:
                    # every name has its room in the known width: none is left out (the
                    # renderer's own test leaves out every other name of a closely filled axis)
                    label.setdefault("interval", 0)
            length = _grid_length(grid, height if vertical else width, vertical,
                                  _other_labels(option, kind, gi))
            if not n or length is None or n * LABEL_PITCH <= length:
                continue
            if vertical and n * _DENSE_PITCH <= length:
                # every k-th label: as many as can be read, evenly spread
                label.setdefault("interval", int(math.ceil(LABEL_PITCH * n / length)) - 1)
                continue
            if n * _DENSE_PITCH <= length:
                continue
            key = kind + "Index"
            if any(key in z for z in zooms) or ax.get("show") is False:
                continue
            shown = max(int(length // LABEL_PITCH), 1)
            first, last = (n - shown, n - 1) if vertical else (0, shown - 1)
            zoom = {"type": "slider", key: index, "startValue": first, "endValue": last,
                    "zoomLock": True, "brushSelect": False, "showDetail": False, "filterMode": "none"}
            if vertical:
                zoom.update(width=14, right=6)
                margin = "right"
            else:
                zoom.update(height=14, bottom=6)
                margin = "bottom"
            zooms.append(zoom)
            room = _pixels(grid.get(margin), height if not vertical else width)
            if room is None or room < 30:
                grid[margin] = 30 if vertical else max(30, int(room or 0) + 24)
    if zooms:
        option["dataZoom"] = zooms


def _value_ticks(option, grids, width, height):
    """Fewer intervals on a value axis too short for five: its tick labels never overprint."""
    for kind, vertical in (("xAxis", False), ("yAxis", True)):
        for index, ax in enumerate(_as_list(option.get(kind))):
            if not isinstance(ax, dict) or ax.get("type", "value") not in ("value", "log"):
                continue
            if ax.get("show") is False or any(k in ax for k in ("splitNumber", "interval")):
                continue
            label = ax.get("axisLabel") if isinstance(ax.get("axisLabel"), dict) else {}
            if label.get("show") is False:
                continue
            gi = int(ax.get("gridIndex", 0) or 0)
            grid = grids[gi] if 0 <= gi < len(grids) else None
            length = _grid_length(grid, height if vertical else width, vertical, _other_labels(option, kind, gi))
            if length is None:
                continue
            if vertical:
                pitch = _TICK_PITCH
            else:
                extent = _series_extent(option, kind, index, 0)
                lo, hi = extent if extent is not None else (0.0, 1.0)
                pitch = _text_width(_tick_chars(min(lo, 0.0), max(hi, 0.0))) + _TICK_GAP
            splits = int(length // pitch)
            if splits < _SPLITS:
                ax["splitNumber"] = max(splits, 1)


def _colour_scale(option, grids, width):
    """A colour scale standing at the right keeps the grids clear of it."""
    vm = option.get("visualMap")
    for m in _as_list(vm):
        if not isinstance(m, dict) or m.get("show") is False or m.get("orient") == "horizontal":
            continue
        if m.get("left") != "right" and m.get("right") is None:
            continue
        for g in grids:
            if isinstance(g, dict):
                have = _pixels(g.get("right", 60), width)
                if have is not None and have < 70:
                    g["right"] = 70


def _bar_labels(option):
    for s in _as_list(option.get("series")):
        if isinstance(s, dict) and s.get("type") == "bar":
            layout = s.get("labelLayout")
            if layout is None:
                s["labelLayout"] = {"hideOverlap": True}


# ---------------------------------------------------------------------- 3-D
def _box(option, header):
    grid = option.get("grid3D")
    if not isinstance(grid, dict):
        return
    top = _pixels(grid.get("top"), None)
    if top is None or top < header:
        grid["top"] = header
    grid.setdefault("bottom", 10)
    view = grid.get("viewControl")
    if not isinstance(view, dict):
        view = grid["viewControl"] = {}
    box = max((float(grid[k]) for k in ("boxWidth", "boxHeight", "boxDepth") if _real(grid.get(k))),
              default=100.0)
    # the camera far enough for the box's corners and axis names to stay in the area, and
    # aimed below the box's centre: seen from above, its front corner reaches lowest
    view.setdefault("distance", round(2.5 * box))
    height = float(grid["boxHeight"]) if _real(grid.get("boxHeight")) else 100.0
    view.setdefault("center", [0, -round(0.2 * height), 0])


# -------------------------------------------------------------------- entry
def _grid_tops(option, grids, header, height):
    """Grids begin below the header, and below a sub-chart title drawn at their top."""
    sub_tops = [_pixels(t.get("top"), height) for t in _title_entries(option)[1:]]
    sub_tops = [t for t in sub_tops if t is not None and t >= header]
    for g in grids:
        if not isinstance(g, dict):
            continue
        top = 0.0 if g.get("top") in _ZERO else _pixels(g.get("top"), height)
        if top is None:
            continue
        if top < header + 8:
            g["top"] = header + 8
        elif any(abs(top - t) <= 1 for t in sub_tops):
            g["top"] = int(round(top + TITLE_LINE - 4))
        for side in ("bottom", "left", "right"):
            if g.get(side) in (0, "0", "0%"):
                g[side] = 12 if side == "bottom" else 8
    # a grid that begins where the one above it ends: the labels at their shared edge
    # would cover each other, so the lower one begins a label's line further down
    for upper in grids:
        for lower in grids:
            if upper is lower or not isinstance(upper, dict) or not isinstance(lower, dict):
                continue
            end = _pixels(upper.get("bottom", 60), height)
            start = _pixels(lower.get("top", 60), height)
            if end is not None and start is not None and abs((height - end) - start) <= 2:
                lower["top"] = int(round(start + _LINE))


def arrange(option, meta, subtitles=()):
    """Lay out a plain option tree in place (see the module's text); ``subtitles`` are the
    titles of sub-charts, put into the tree's titles here."""
    width, height = _size(meta)
    header = _header(option, [t for t in subtitles if isinstance(t, dict)])
    grids = _as_list(option.get("grid"))
    _grid_tops(option, grids, header, height)
    _category_axes(option, grids, width, height)  # may turn labels: before the names
    _axis_names(option, grids, width, height)
    _value_ticks(option, grids, width, height)
    _colour_scale(option, grids, width)
    _bar_labels(option)
    _box(option, header)
    return option
