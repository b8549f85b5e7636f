"""Chart builders: each returns a chart object holding one ready option tree."""

from __future__ import annotations

import math

import numpy as np
import pandas as pd

from .chart import Chart, _axis
from .options import OptionNode
from .plot.utils import auto_round_num
from . import screen
from .screen import MAX_SAMPLES, line_rows

__all__ = [
    "barplot",
    "lineplot",
    "heatmap",
    "boxplot",
    "kdeplot",
    "densityplot",
    "histplot",
    "scatterplot",
    "scatter3Dplot",
    "barstemplot",
    "treeplot",
]

MAX_BINS = 10 ** 6  # more bars than any chart can show
KDE_GRID_SIZE = 256
HEATMAP_COLORS = ["#313695", "#4575b4", "#74add1", "#abd9e9", "#e0f3f8", "#ffffbf",
                  "#fee090", "#fdae61", "#f46d43", "#d73027", "#a50026"]


# ---------------------------------------------------------------- helpers
def _flat(values, name):
    if values is None:
        raise ValueError("%s must not be None" % name)
    if hasattr(values, "to_numpy"):
        values = values.to_numpy()
    arr = np.asarray(values, dtype=object).ravel()
    return arr


def _floats(values, name):
    if hasattr(values, "to_numpy"):
        values = values.to_numpy()
    try:
        arr = np.asarray(values, dtype=float).ravel()
    except (TypeError, ValueError):
        raise ValueError("%s must hold numbers" % name) from None
    return arr


def _text(v):
    """Category labels and series names are texts ("1" for 1, "1.5" for 1.5)."""
    if isinstance(v, np.generic):
        v = v.item()
    return str(v)


def _texts(values):
    return [_text(v) for v in values]


def _num(v):
    """A Python float (NaN kept) for a data value."""
    return float(v)


# series of more points than this keep them as an array of [x, y] rows
_ARRAY_POINTS = 64


def _numeric_array(values):
    """``values`` as a flat float array when they are held in a NumPy (or pandas) array of
    numbers or booleans; None for anything else (lists, texts, objects)."""
    if hasattr(values, "to_numpy") and not isinstance(values, pd.Categorical):
        values = values.to_numpy()
    if isinstance(values, np.ndarray) and values.dtype.kind in "biuf":
        return np.asarray(values, dtype=float).ravel()
    return None


def _flat_labels(label):
    """Labels as ``_flat`` gives them, fixed-width texts kept as they are (``_group_codes``
    reads their runs without a text object per row)."""
    if isinstance(label, np.ndarray) and label.dtype.kind in "US" and label.size >= 1024:
        return label.ravel()
    return _flat(label, "label")


def _is_numeric(arr):
    try:
        np.asarray(arr, dtype=float)
    except (TypeError, ValueError):
        return False
    return all(not isinstance(v, (str, bytes)) for v in arr)


def _check_same_length(a, b, name_a, name_b):
    if len(a) != len(b):
        raise ValueError("%s and %s must have the same length (%d != %d)"
                         % (name_a, name_b, len(a), len(b)))


def _groups(labels, order=None):
    """Distinct labels in ``order`` (given ones first) or first appearance order."""
    seen = list(dict.fromkeys(_texts(labels)))
    if order is None:
        return seen
    order = [_text(v) for v in np.asarray(order, dtype=object).ravel()]
    return [g for g in order if g in seen] + [g for g in seen if g not in order]


def _factorize_texts(arr):
    """(codes, uniques) in order of first appearance, grouping as the labels' texts do.

    Hashing factorises the values; the missing ones (None, NaN), which the hashing would
    merge into one, and unhashable ones (lists) are grouped by their texts instead.
    """
    try:
        codes, uniques = pd.factorize(arr, sort=False)
    except TypeError:  # unhashable values
        return pd.factorize(np.asarray(_texts(arr), dtype=object), sort=False)
    missing = np.flatnonzero(codes < 0)
    if not missing.size:
        return codes, uniques
    mcodes, muniques = pd.factorize(np.asarray(_texts(arr[missing]), dtype=object), sort=False)
    codes = codes.copy()
    codes[missing] = len(uniques) + mcodes
    uniques = list(uniques) + list(muniques)
    _, first = np.unique(codes, return_index=True)
    perm = np.argsort(first, kind="stable")
    rank = np.empty_like(perm)
    rank[perm] = np.arange(len(perm))
    return rank[codes], [uniques[k] for k in perm]


def _text_blocks(labels):
    """Fixed-width text labels (a NumPy "U" or "S" array) that come in long runs of one
    value, as a Categorical of the run heads (no text object per row); None otherwise."""
    if not isinstance(labels, np.ndarray) or labels.dtype.kind not in "US" or labels.size < 1024:
        return None
    flat = labels.ravel()
    starts = np.flatnonzero(flat[1:] != flat[:-1]) + 1
    if starts.size > flat.size // 16:
        return None
    starts = np.concatenate([[0], starts])
    heads, head_codes = np.unique(flat[starts], return_inverse=True)
    lengths = np.diff(np.concatenate([starts, [flat.size]]))
    codes = np.repeat(head_codes.ravel().astype(np.int64), lengths)
    return pd.Categorical.from_codes(codes, np.asarray(heads, dtype=object))


def _group_codes(labels, order=None):
    """(group names, one group index per row) for many rows, names as texts.

    Groups come in ``order`` (given ones first) or in order of first appearance; values
    with the same text form one group.
    """
    blocks = _text_blocks(labels)
    if blocks is not None:
        labels = blocks
    if isinstance(labels, pd.Categorical) and not (labels.codes < 0).any():
        # Already coded: no hashing of texts.  Groups in order of first appearance;
        # unused categories are no groups.
        used = pd.unique(labels.codes)
        position = np.zeros(len(labels.categories), dtype=np.int64)
        position[used] = np.arange(len(used))
        codes = position[labels.codes]
        uniques = np.asarray(labels.categories, dtype=object)[used]
    else:
        codes, uniques = _factorize_texts(np.asarray(labels, dtype=object).ravel())
    texts = _texts(uniques)
    names = _groups(texts, order)
    index = {n: i for i, n in enumerate(names)}
    remap = np.asarray([index[t] for t in texts], dtype=np.int64)
    return names, remap[codes] if len(codes) else np.zeros(0, dtype=np.int64)


def _first_rows(codes, k):
    """{code: its first row} for the codes 0 .. k - 1 that occur, from blocks of growing
    size: the scan stops once every code is found."""
    first, pending = {}, list(range(k))
    start, step = 0, 4096
    while pending and start < len(codes):
        block = codes[start:start + step]
        for c in list(pending):
            hit = block == c
            if hit.any():
                first[c] = start + int(np.argmax(hit))
                pending.remove(c)
        start += step
        step *= 2
    return first


def _group_table(labels, order=None):
    """(names, codes, table): the groups of ``_group_codes`` as a table from the labels' own
    codes (a row's group is table[code]), without a pass that writes every row.

    For a Categorical without missing values and with few categories; other labels get
    (names, group codes, None).
    """
    if not isinstance(labels, pd.Categorical) or len(labels.categories) > 16 or (labels.codes < 0).any():
        names, codes = _group_codes(labels, order)
        return names, codes, None
    codes = labels.codes
    first = _first_rows(codes, len(labels.categories))
    used = sorted(first, key=first.get)  # categories in order of first appearance
    texts = _texts(np.asarray(labels.categories, dtype=object)[used])
    names = _groups(texts, order)
    index = {n: i for i, n in enumerate(names)}
    table = np.full(len(labels.categories), -1, dtype=np.int64)
    for c, t in zip(used, texts):
        table[c] = index[t]
    return names, codes, table


def _legend(chart, names):
    names = [n for n in names if n not in (None, "")]
    chart.legend["data"] = list(dict.fromkeys(names))


def _item(value):
    return OptionNode(value=value, itemStyle=OptionNode())


def _fmt(v, digits):
    return ("%." + str(digits) + "f") % v


# ------------------------------------------------------------------- bars
def barplot(x, y, label=None, label_order=None, orient="vertical", multiple="dodge"):
    """Bars of ``y`` per category ``x``; one series per ``label`` (side by side or stacked)."""
    if orient not in ("vertical", "horizontal"):
        raise ValueError("orient must be 'vertical' or 'horizontal', got %r" % (orient,))
    if multiple not in ("dodge", "stack"):
        raise ValueError("multiple must be 'dodge' or 'stack', got %r" % (multiple,))
    xs = _flat(x, "x")
    ys = _floats(y, "y")
    _check_same_length(xs, ys, "x", "y")
    chart = Chart()
    if label is None:
        cats = _texts(xs)
        chart.series.append(OptionNode(type="bar", name="", x_value=list(cats),
                                       data=[_item(_num(v)) for v in ys]))
    else:
        labels = _flat(label, "label")
        _check_same_length(xs, labels, "x", "label")
        cats = list(dict.fromkeys(_texts(xs)))
        xt, lt = _texts(xs), _texts(labels)
        for g in _groups(labels, label_order):
            values = {}
            for xv, lv, yv in zip(xt, lt, ys):
                if lv == g:
                    values[xv] = _num(yv)
            chart.series.append(OptionNode(
                type="bar", name=g, x_value=list(cats),
                data=[_item(values.get(c)) for c in cats]))
        _legend(chart, [s["name"] for s in chart.series])
    if multiple == "stack":
        for s in chart.series:
            s["stack"] = "total"
    cat_axis = _axis("category", data=list(cats))
    val_axis = _axis("value")
    if orient == "vertical":
        chart.xAxis, chart.yAxis = [cat_axis], [val_axis]
    else:
        chart.xAxis, chart.yAxis = [val_axis], [cat_axis]
    chart.tooltip = OptionNode(show=True, trigger="item")
    return chart


def barstemplot(x, y, value, stem_value=None):
    """Horizontal bars ``y`` per label ``x`` with ``value`` written beside each bar.

    With ``stem_value``, one line series per category follows the bars: two points
    ``[0, k]`` and ``[stem_value[k], k]``, ``k`` the category's position.
    """
    xs = _texts(_flat(x, "x"))
    ys = _floats(y, "y")
    vals = _flat(value, "value")
    _check_same_length(xs, ys, "x", "y")
    _check_same_length(xs, vals, "x", "value")
    chart = Chart()
    items = []
    for yv, vv in zip(ys, vals):
        it = _item(_num(yv))
        vtext = _value_text(vv)
        it["label"] = OptionNode(show=True, position="right" if not yv < 0 else "left",
                                 formatter=vtext.replace("{", "(").replace("}", ")"))
        it["itemStyle"] = OptionNode()
        items.append(it)
    chart.series.append(OptionNode(type="bar", name="", x_value=list(xs), data=items,
                                   barMaxWidth=30))
    if stem_value is not None:
        stems = _floats(stem_value, "stem_value")
        _check_same_length(xs, stems, "x", "stem_value")
        for k, sv in enumerate(stems):
            chart.series.append(OptionNode(
                type="line", name=xs[k], data=[[0.0, k], [_num(sv), k]],
                symbol="circle", symbolSize=6, lineStyle=OptionNode(width=2),
                z=3))
    chart.yAxis = [_axis("category", data=list(xs))]
    # room beyond the longest bars (at both ends) for the texts written beside them
    chart.xAxis = [_axis("value", boundaryGap=["12%", "12%"])]
    chart.legend["data"] = []  # the stems are named by category; they need no legend
    return chart


def _value_text(v):
    if isinstance(v, np.generic):
        v = v.item()
    if isinstance(v, float):
        if math.isnan(v):
            return "NaN"
        return "%.4g" % v
    return str(v)


# ------------------------------------------------------------------ lines
def lineplot(x, y, label=None, step=None, symbol=None):
    """Lines through the points ``(x, y)`` in list order; one series per label."""
    xf = _numeric_array(x)
    xs = xf if xf is not None else _flat(x, "x")
    ys = _floats(y, "y")
    _check_same_length(xs, ys, "x", "y")
    if step is not None and step not in ("start", "middle", "end"):
        raise ValueError("step must be 'start', 'middle' or 'end', got %r" % (step,))
    numeric = xf is not None or _is_numeric(xs)
    chart = Chart()
    if numeric:
        xf = np.asarray(xs, dtype=float)
        xv = None
        chart.xAxis = [_axis("value", scale=True)]
    else:
        xv = _texts(xs)
        chart.xAxis = [_axis("category", data=list(dict.fromkeys(xv)), boundaryGap=False)]
    chart.yAxis = [_axis("value", scale=True)]
    if label is None or isinstance(label, str) or np.ndim(label) == 0 or len(label) == 1:
        if label is None:
            name = ""
        elif isinstance(label, str) or np.ndim(label) == 0:
            name = _text(label)
        else:
            name = _text(list(label)[0])
        groups = [(name, np.arange(len(xs)))]
    else:
        labels = label if isinstance(label, pd.Categorical) else _flat_labels(label)
        _check_same_length(xs, labels, "x", "label")
        names, codes = _group_codes(labels)
        groups = [(g, np.flatnonzero(codes == k)) for k, g in enumerate(names)]
    # the pixel buckets of a reduced line, shared by the lines of the chart
    buckets = max(screen.LINE_BUCKETS // len(groups), 1)
    for name, idx in groups:
        shown = len(idx) <= 200
        if xv is not None:
            data = [[xv[i], _num(ys[i])] for i in idx]
        elif len(idx) > _ARRAY_POINTS:
            # more points than pixels: the rows that draw the same picture
            idx = idx[line_rows(xf[idx], ys[idx], buckets)]
            # many points: an array, which rendering turns into lists in one call
            data = np.column_stack([xf[idx], ys[idx]])
        else:
            data = [[float(a), float(b)] for a, b in zip(xf[idx].tolist(), ys[idx].tolist())]
        s = OptionNode(type="line", name=name, data=data,
                       symbol=symbol or "emptyCircle", showSymbol=shown)
        if step is not None:
            s["step"] = step
        chart.series.append(s)
    if len(groups) > 1 or groups[0][0]:
        _legend(chart, [g for g, _ in groups])
    return chart


# --------------------------------------------------------------- heat map
def heatmap(data, extent=None, col_names=None, row_names=None):
    """A matrix as coloured cells: rows along the x axis, columns along the y axis.

    A matrix of more than ``screen.MAX_HEATMAP_SIDE`` rows or columns is drawn as the means
    of blocks of cells (labelled by their first and last names), its colour scale still
    spanning every cell."""
    full = np.asarray(data, dtype=float)
    if full.ndim != 2:
        raise ValueError("data must be a 2-D matrix, got %d dimension(s)" % full.ndim)
    r, c = full.shape
    m, row_starts, col_starts = screen.heatmap_blocks(full)
    chart = Chart()
    cells = [[i, j, _num(m[i, j])] for i in range(m.shape[0]) for j in range(m.shape[1])]
    chart.series.append(OptionNode(type="heatmap", name="", data=cells,
                                   label=OptionNode(show=False),
                                   emphasis=OptionNode(itemStyle=OptionNode(borderColor="#333",
                                                                            borderWidth=1))))
    if extent is None:
        xl = _texts(np.asarray(row_names, dtype=object).ravel()) if row_names is not None \
            else [str(i) for i in range(r)]
        yl = _texts(np.asarray(col_names, dtype=object).ravel()) if col_names is not None \
            else [str(j) for j in range(c)]
        if len(xl) != r:
            raise ValueError("row_names must have one name per row (%d)" % r)
        if len(yl) != c:
            raise ValueError("col_names must have one name per column (%d)" % c)
        xl, yl = _block_names(xl, row_starts), _block_names(yl, col_starts)
        chart.xAxis = [_axis("category", data=xl, splitArea=OptionNode(show=True))]
        chart.yAxis = [_axis("category", data=yl, splitArea=OptionNode(show=True))]
    else:
        ext = [float(v) for v in np.asarray(extent, dtype=float).ravel()]
        if len(ext) != 4:
            raise ValueError("extent must be [x0, x1, y0, y1]")
        x0, x1, y0, y1 = ext
        r, c = m.shape
        xc = [x0 + (i + 0.5) * (x1 - x0) / r for i in range(r)]
        # column 0 is drawn at the top (image order): it belongs to the upper end y1
        yc = [y1 - (j + 0.5) * (y1 - y0) / c for j in range(c)]
        dx, dy = auto_round_num(xc), auto_round_num(yc)
        chart.xAxis = [_axis("category", data=[_fmt(v, dx) for v in xc])]
        chart.yAxis = [_axis("category", data=[_fmt(v, dy) for v in yc], inverse=True)]
    finite = full[np.isfinite(full)]
    lo = float(finite.min()) if finite.size else 0.0
    hi = float(finite.max()) if finite.size else 1.0
    chart.visualMap = OptionNode(show=True, type="continuous", min=lo, max=hi, calculable=True,
                                 left="right", top="center", precision=auto_round_num(finite),
                                 inRange=OptionNode(color=list(HEATMAP_COLORS)))
    chart.grid["right"] = 90
    return chart


def _block_names(names, starts):
    """One name per block of cells: the cell's own name, or "first - last" of a block."""
    if len(starts) == len(names):
        return names
    ends = list(starts[1:]) + [len(names)]
    return ["%s - %s" % (names[a], names[b - 1]) if b - a > 1 else names[a]
            for a, b in zip(starts.tolist(), ends)]


# -------------------------------------------------------------------- box
def _box_stats(values):
    v = values[np.isfinite(values)]
    if v.size == 0:
        return [None] * 5, []
    q1, med, q3 = (float(q) for q in np.percentile(v, [25, 50, 75]))
    iqr = q3 - q1
    lo_f, hi_f = q1 - 1.5 * iqr, q3 + 1.5 * iqr
    inside = v[(v >= lo_f) & (v <= hi_f)]
    lo = float(inside.min()) if inside.size else q1
    hi = float(inside.max()) if inside.size else q3
    out = [float(o) for o in v[(v < lo_f) | (v > hi_f)]]
    return [lo, q1, med, q3, hi], out


def boxplot(x, y, orient="vertical", outliers=True):
    """One box of the numbers ``y`` per group ``x`` (whiskers at 1.5 IQR); beyond
    ``MAX_SAMPLES`` outliers in all, each box draws a seeded sample of its own that keeps
    its smallest and largest."""
    if orient not in ("vertical", "horizontal"):
        raise ValueError("orient must be 'vertical' or 'horizontal', got %r" % (orient,))
    xs = _flat(x, "x")
    ys = _floats(y, "y")
    _check_same_length(xs, ys, "x", "y")
    cats, codes = _group_codes(xs)
    stats = [_box_stats(ys[codes == k]) for k in range(len(cats))]
    boxes = [box for box, _ in stats]
    total = sum(len(out) for _, out in stats)
    points = []
    for c, (_, out) in zip(cats, stats):
        if total > MAX_SAMPLES:  # more outliers than a screen shows: a share of each box's, its extremes kept
            keep = screen.sample_rows(len(out), [out], max(MAX_SAMPLES * len(out) // total, 2))
            out = [out[i] for i in keep.tolist()]
        for o in out:
            points.append([c, o] if orient == "vertical" else [o, c])
    chart = Chart()
    chart.series.append(OptionNode(type="boxplot", name="", data=boxes))
    if outliers:
        chart.series.append(OptionNode(type="scatter", name="outliers", data=points,
                                       symbolSize=5))
    cat_axis = _axis("category", data=cats, boundaryGap=True)
    val_axis = _axis("value", scale=True)
    if orient == "vertical":
        chart.xAxis, chart.yAxis = [cat_axis], [val_axis]
    else:
        chart.xAxis, chart.yAxis = [val_axis], [cat_axis]
    return chart


# ---------------------------------------------------------------- density
def kdeplot(x, label=None, label_order=None, common_norm=False, fill_area=False, densities=None):
    """Gaussian kernel density curves of ``x``, one per ``label`` group.

    Scott's bandwidth per group, one shared 256-point grid reaching three bandwidths
    beyond the data.  With ``common_norm`` the curves are scaled by the groups' shares
    of the rows, otherwise each integrates to one.

    ``densities`` takes the curves when they are computed already (``qxcharts.kde``'s
    ``group_densities`` for one sample, ``sample_densities`` for many columns at once):
    the (grid, densities per group, finite values per group) of the groups in the order
    the labels give them.  ``x`` is then only measured, not read.
    """
    from .kde import density_grid, group_densities, scott_bandwidth

    xs = _floats(x, "x") if densities is None else x
    table = None
    if label is None:
        names, codes = [""], None
    else:
        labels = label if isinstance(label, pd.Categorical) else _flat(label, "label")
        _check_same_length(xs, labels, "x", "label")
        names, codes, table = _group_table(labels, label_order)
    if densities is not None:
        if len(densities[1]) != len(names):
            raise ValueError("densities has %d curves for %d groups" % (len(densities[1]), len(names)))
        fast = densities
    else:
        # every group's curve from one native call; a grid that is not finite goes the
        # long way below, which reports it
        fast = group_densities(xs, codes, len(names), KDE_GRID_SIZE, table)
    if fast is not None:
        grid, dens, count = fast
        total = int(count.sum())
        curves = []
        for k, name in enumerate(names):
            d = None
            if count[k]:
                d = dens[k] * (int(count[k]) / total) if common_norm and total else dens[k]
            curves.append((name, d))
        if not count.any():
            grid = np.zeros(0)
        return densityplot(grid, curves, fill_area=fill_area, legend=label is not None)
    if table is not None:
        codes = table[codes]
    groups = [(g, codes == k) for k, g in enumerate(names)] if codes is not None else \
        [("", np.ones(xs.shape, dtype=bool))]
    finite = np.isfinite(xs)
    total = int(finite.sum())
    parts = []
    for name, mask in groups:
        v = xs[mask & finite]
        parts.append((name, v, scott_bandwidth(v) if v.size else None))
    spans = [(v.min() - 3 * bw, v.max() + 3 * bw) for _, v, bw in parts if v.size]
    if spans:
        lo = min(s[0] for s in spans)
        hi = max(s[1] for s in spans)
        grid = np.linspace(lo, hi, KDE_GRID_SIZE)
    else:
        grid = np.zeros(0)
    step = (grid[-1] - grid[0]) / (len(grid) - 1) if len(grid) > 1 else 0.0
    curves = []
    for name, v, bw in parts:
        dens = None
        if v.size:
            if v.size < 2 or v.min() == v.max():
                # no spread: a narrow peak, but at least two grid steps wide so it shows
                bw = max(bw, 2.0 * step)
            dens = density_grid(v, grid, bw)
            if common_norm and total:
                dens = dens * (v.size / total)
        curves.append((name, dens))
    return densityplot(grid, curves, fill_area=fill_area, legend=label is not None)


def densityplot(grid, curves, fill_area=False, legend=True):
    """Density curves already evaluated on one shared grid, drawn as ``kdeplot`` draws them.

    ``curves`` lists (name, densities) pairs, densities one per grid point or None for a
    group without values (an empty series); ``legend`` lists the names in the legend.
    """
    grid = np.asarray(grid, dtype=float)
    chart = Chart()
    chart.xAxis = [_axis("value", scale=True)]
    chart.yAxis = [_axis("value")]
    for name, dens in curves:
        # an array of points: rendering gives the lists of numbers in one call
        data = [] if dens is None else np.column_stack([grid, np.asarray(dens, dtype=float)])
        s = OptionNode(type="line", name=name, data=data, smooth=True, symbol="none",
                       showSymbol=False)
        if fill_area:
            s["areaStyle"] = OptionNode(opacity=0.3)
        chart.series.append(s)
    if legend:
        _legend(chart, [name for name, _ in curves])
    return chart


# -------------------------------------------------------------- histogram
def histplot(x, bins=10, show_label=None):
    """Counts of the finite values of ``x`` in ``bins`` equal-width bins."""
    if isinstance(bins, bool) or not isinstance(bins, (int, np.integer)) or bins < 1:
        raise ValueError("bins must be a positive integer, got %r" % (bins,))
    if bins > MAX_BINS:
        raise ValueError("bins must be at most %d (a chart cannot draw more bars), got %d" % (MAX_BINS, bins))
    xs = _floats(x, "x")
    v = xs[np.isfinite(xs)]
    if v.size:
        counts, edges = np.histogram(v, bins=int(bins))
    else:
        counts, edges = np.zeros(int(bins), dtype=int), np.linspace(0.0, 1.0, int(bins) + 1)
    digits = auto_round_num(edges)
    labels = []
    for k in range(len(counts)):
        a, b = _fmt(edges[k], digits), _fmt(edges[k + 1], digits)
        labels.append("[%s, %s%s" % (a, b, "]" if k == len(counts) - 1 else ")"))
    chart = Chart()
    s = OptionNode(type="bar", name="", x_value=list(labels), barCategoryGap="2%",
                   data=[_item(int(c)) for c in counts])
    if show_label:
        s["label"] = OptionNode(show=True, position="top")
    chart.series.append(s)
    chart.xAxis = [_axis("category", data=list(labels))]
    chart.yAxis = [_axis("value")]
    chart._category_edges = [float(e) for e in edges]
    return chart


# ---------------------------------------------------------------- scatter
def _points(index, *columns):
    """Rows ``index`` of float columns as [x, y, ...] points: an array with one row per
    point (``render`` gives the lists of numbers; drawing writes the array as it is)."""
    return np.column_stack([c[index] for c in columns]) if len(index) else []


def _sample_index(n, columns):
    """Every row of a scatter a screen can show, else a seeded sample of MAX_SAMPLES rows
    that keeps the rows of each coordinate's extremes."""
    return screen.sample_rows(n, columns, MAX_SAMPLES)


def _color_map(chart, colors, dimension):
    finite = colors[np.isfinite(colors)]
    lo = float(finite.min()) if finite.size else 0.0
    hi = float(finite.max()) if finite.size else 1.0
    chart.visualMap = OptionNode(show=True, type="continuous", min=lo, max=hi, calculable=True,
                                 dimension=dimension, right=5, top="center",
                                 precision=auto_round_num(finite),
                                 inRange=OptionNode(color=["#3b4cc0", "#dddddd", "#b40426"]))


def _point_series(chart, kind, columns, idx, label, samples_color, **style):
    """Series of the points ``idx``: one per label group, else one coloured by the numbers."""
    colors = None
    if samples_color is not None:
        colors = _floats(samples_color, "samples_color")
        _check_same_length(columns[0], colors, "x", "samples_color")
        if len(idx) < len(colors):  # a sample: its colour scale spans every row's colour
            idx = np.union1d(idx, screen.extreme_rows([colors]))
    if label is not None:
        labels = label if isinstance(label, pd.Categorical) else _flat_labels(label)
        _check_same_length(columns[0], labels, "x", "label")
        labels = labels[idx]
        names, codes = _group_codes(labels if isinstance(labels, pd.Categorical) else _flat_labels(labels))
        for k, g in enumerate(names):
            chart.series.append(OptionNode(type=kind, name=g,
                                           data=_points(idx[codes == k], *columns), **style))
        _legend(chart, names)
        return
    if colors is not None:
        data = _points(idx, *columns, colors)
        _color_map(chart, colors[idx], len(columns))
    else:
        data = _points(idx, *columns)
    chart.series.append(OptionNode(type=kind, name="", data=data, **style))


def scatterplot(x, y, label=None, sampling=False, smoother_order=None, samples_color=None,
                allow_large=True):
    """Points ``(x, y)``: one coloured group per label, or a continuous colour scale.

    More points than a screen shows (``MAX_SAMPLES``) are drawn as a seeded sample that
    keeps the extremes of every coordinate and colour, whatever ``sampling`` says."""
    xs = _floats(x, "x")
    ys = _floats(y, "y")
    _check_same_length(xs, ys, "x", "y")
    idx = _sample_index(len(xs), (xs, ys))
    chart = Chart()
    chart.xAxis = [_axis("value", scale=True)]
    chart.yAxis = [_axis("value", scale=True)]
    _point_series(chart, "scatter", (xs, ys), idx, label, samples_color, symbolSize=7,
                  large=bool(allow_large), largeThreshold=2000)
    if smoother_order is not None:
        order = int(smoother_order)
        ok = np.isfinite(xs) & np.isfinite(ys)
        if ok.sum() > order and order >= 0:
            coef = np.polyfit(xs[ok], ys[ok], order)
            gx = np.linspace(xs[ok].min(), xs[ok].max(), 100)
            gy = np.polyval(coef, gx)
            chart.series.append(OptionNode(
                type="line", name="Smoother", symbol="none", smooth=True,
                lineStyle=OptionNode(width=2, color="red"),
                data=[[float(a), float(b)] for a, b in zip(gx, gy)]))
    return chart


def scatter3Dplot(x, y, z, label=None, samples_color=None, sampling=True):
    """Points ``(x, y, z)`` in a 3-D box (sampled beyond ``MAX_SAMPLES`` as ``scatterplot`` is)."""
    xs, ys, zs = _floats(x, "x"), _floats(y, "y"), _floats(z, "z")
    _check_same_length(xs, ys, "x", "y")
    _check_same_length(xs, zs, "x", "z")
    idx = _sample_index(len(xs), (xs, ys, zs))
    chart = Chart(coordinate="cartesian3d")
    _point_series(chart, "scatter3D", (xs, ys, zs), idx, label, samples_color, symbolSize=4)
    return chart


# ------------------------------------------------------------------- tree
def treeplot(tree_diagram):
    """A top-down tree of nodes ``{"name", "id", "children"?, ...}``.

    A node's name may run over several lines ("\\n"); the lines keep a line height of their
    own (the renderer's estimate of it depends on the fonts at hand).  Where the labels of
    one depth are too wide for the room between their nodes, the page turns them (see the
    runtime's tree fitting); the tooltip names the node under the pointer.
    """
    if isinstance(tree_diagram, dict):
        tree_diagram = [tree_diagram]
    chart = Chart(coordinate="none")
    chart.series.append(OptionNode(
        type="tree", name="", data=list(tree_diagram), initialTreeDepth=-1, orient="TB",
        top="10%", bottom="10%", left="2%", right="2%", symbolSize=8,
        expandAndCollapse=True, roam=True,
        label=OptionNode(position="top", verticalAlign="bottom", align="center", fontSize=11,
                         lineHeight=_TREE_LINE),
        leaves=OptionNode(label=OptionNode(position="bottom", verticalAlign="top", align="center",
                                           fontSize=11, lineHeight=_TREE_LINE))))
    chart.tooltip = OptionNode(show=True, trigger="item")
    return chart


# the line height of tree labels (11-px text): three lines of a turned leaf label take
# less than the room between two leaves of a depth-3 tree in a half-width card
_TREE_LINE = 13
