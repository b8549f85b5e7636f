"""Overlay figures and sub-plot grids."""

from __future__ import annotations


import numpy as np

from .chart import Chart
from .options import OptionNode, node_copy

__all__ = ["Figure", "SubPlots"]


class Figure(Chart):
    """An overlay of charts, or an empty placeholder area.

    ``Figure()`` then ``add(chart)`` merges each chart's series into one chart (the first
    added chart fixes the axes).  ``Figure(chart_id=L, figsize=(w, h))`` with no series
    shows an empty area under the chart id ``L``; a later chart whose options carry
    ``"link_id": L`` (or the text a click callback returns for ``L``) is drawn into it.
    ``figsize`` is in hundreds of pixels; the width may be a text such as "99%".
    """

    def __init__(self, chart_id=None, figsize=None):
        super().__init__()
        self._axes_fixed = False
        if chart_id is not None:
            self.chart_id = str(chart_id)
        if figsize is not None:
            self.set_figsize(figsize)

    def add(self, other, yaxis_idx=0):
        if not isinstance(other, Chart):
            raise TypeError("add expects a chart object, got %s" % type(other).__name__)
        if not self._axes_fixed and yaxis_idx == 0:
            self.xAxis = [node_copy(other.xAxis[0])] if other.xAxis else []
            self.yAxis = [node_copy(other.yAxis[0])] if other.yAxis else []
            if other.visualMap is not None and self.visualMap is None:
                self.visualMap = node_copy(other.visualMap)
            self._axes_fixed = True
            self.series.extend(node_copy(s) for s in other.series)
        else:
            super().add(other, yaxis_idx=yaxis_idx)
        names = [s.get("name") for s in self.series if s.get("name") not in (None, "")]
        if names:
            self.legend["data"] = list(dict.fromkeys(names))
        return self


def _pct(v):
    v = round(float(v), 4)
    return "%s%%" % (int(v) if v == int(v) else v)


class SubPlots(Chart):
    """Charts side by side or stacked in one drawing area.

    ``subplots_grid`` = [w, h] grid units; each position ``[[x0, x1], [y0, y1]]`` gives a
    chart's horizontal range and its vertical range counted from the top.  Without
    positions the charts are stacked from top to bottom.  ``sharey="row"`` gives the
    charts of one row the same y range.
    """

    def __init__(self, charts, subplots_grid=(10, 10), subplots_position=None, sharey=None):
        super().__init__()
        self._subtitles = []
        charts = list(charts)
        if not charts:
            raise ValueError("SubPlots needs at least one chart")
        for c in charts:
            if not isinstance(c, Chart) or c.coordinate != "cartesian":
                raise TypeError("SubPlots combines 2-D chart objects")
        gw, gh = (float(v) for v in list(subplots_grid)[:2])
        if gw <= 0 or gh <= 0:
            raise ValueError("subplots_grid must hold two positive numbers")
        if subplots_position is None:
            k = len(charts)
            subplots_position = [[[0, gw], [i * gh / k, (i + 1) * gh / k]] for i in range(k)]
        positions = [[[float(a) for a in p[0]], [float(a) for a in p[1]]]
                     for p in subplots_position]
        if len(positions) != len(charts):
            raise ValueError("subplots_position must give one position per chart (%d != %d)"
                             % (len(positions), len(charts)))
        if sharey not in (None, "row"):
            raise ValueError("sharey must be None or 'row', got %r" % (sharey,))
        self.grid = []
        self.xAxis = []
        self.yAxis = []
        self.series = []
        legend_names = []
        for i, (chart, ((x0, x1), (y0, y1))) in enumerate(zip(charts, positions)):
            self.grid.append(OptionNode(
                left=_pct(100 * x0 / gw), right=_pct(100 * (1 - x1 / gw)),
                top=_pct(100 * y0 / gh), bottom=_pct(100 * (1 - y1 / gh)),
                containLabel=True))
            xoff, yoff = len(self.xAxis), len(self.yAxis)
            for ax in chart.xAxis:
                node = node_copy(ax)
                node["gridIndex"] = i
                self.xAxis.append(node)
            for ax in chart.yAxis:
                node = node_copy(ax)
                node["gridIndex"] = i
                self.yAxis.append(node)
            for s in chart.series:
                node = node_copy(s)
                node["xAxisIndex"] = xoff + int(node.get("xAxisIndex", 0))
                node["yAxisIndex"] = yoff + int(node.get("yAxisIndex", 0))
                self.series.append(node)
                if node.get("name") not in (None, ""):
                    legend_names.append(node["name"])
            if chart.visualMap is not None and self.visualMap is None:
                vm = node_copy(chart.visualMap)
                vm["seriesIndex"] = [len(self.series) - len(chart.series) + j
                                     for j in range(len(chart.series))]
                self.visualMap = vm
            if chart.title is not None:
                self._subtitles.append(OptionNode(
                    text=chart.title.get("text"), textStyle=OptionNode(fontSize=12),
                    left=_pct(100 * (x0 + x1) / 2 / gw), top=_pct(100 * y0 / gh),
                    textAlign="center"))
        if legend_names:
            self.legend["data"] = list(dict.fromkeys(legend_names))
        if sharey == "row":
            self._share_rows(charts, positions)

    def _share_rows(self, charts, positions):
        rows = {}
        yoff = 0
        for chart, pos in zip(charts, positions):
            key = (pos[1][0], pos[1][1])
            rows.setdefault(key, []).append((yoff, chart))
            yoff += len(chart.yAxis)
        for members in rows.values():
            if len(members) < 2:
                continue
            values = []
            for _, chart in members:
                for s in chart.series:
                    values.extend(_series_y(s, chart))
            arr = np.asarray([v for v in values if v is not None], dtype=float)
            arr = arr[np.isfinite(arr)]
            if arr.size == 0:
                continue
            lo, hi = float(arr.min()), float(arr.max())
            pad = 0.05 * (hi - lo) if hi > lo else max(abs(hi), 1.0) * 0.05
            for off, chart in members:
                ax = self.yAxis[off]
                if ax.get("type", "value") == "value":
                    ax.setdefault("min", lo - pad if lo < 0 or ax.get("scale") else min(0.0, lo))
                    ax.setdefault("max", hi + pad)
            for off, _ in members[1:]:
                ax = self.yAxis[off]
                label = ax.get("axisLabel")
                if not isinstance(label, dict):
                    label = ax["axisLabel"] = OptionNode()
                label["show"] = False

    def _tree(self):
        out = super()._tree()
        if self._subtitles:
            # "title" stays the main title's dict; the panels' own titles are drawn too
            out["subtitles"] = [dict(t) for t in self._subtitles]
        return out


def _series_y(series, chart):
    vertical_values = not (chart.yAxis and chart.yAxis[0].get("type") == "category")
    data = series.get("data", [])
    if isinstance(data, np.ndarray):  # points as rows of numbers
        return data[:, 1].tolist() if data.ndim == 2 and data.shape[1] >= 2 and vertical_values else []
    out = []
    for item in data:
        v = item.get("value") if isinstance(item, dict) else item
        if isinstance(v, (list, tuple)):
            if len(v) >= 2 and vertical_values:
                v = v[1]
            else:
                continue
        if isinstance(v, (int, float)) and not isinstance(v, bool):
            out.append(v)
    return out
