"""Chart objects: an option tree held as editable nodes, rendered to a plain dict."""

from __future__ import annotations

import copy
import numbers
import uuid

import numpy as np

from .options import OptionNode, as_node, node_copy, to_plain

__all__ = ["Chart", "DEFAULT_TOOLBOX_FEATURES", "new_chart_id"]

DEFAULT_TOOLBOX_FEATURES = ("saveAsImage",)
_TOOLBOX_FEATURES = {
    "saveAsImage": {"title": "Save"},
    "dataZoom": {},
    "restore": {},
    "dataView": {"readOnly": True},
    "magicType": {"type": ["line", "bar"]},
    "brush": {},
}


def new_chart_id():
    return uuid.uuid4().hex


def _axis(kind="value", **extra):
    node = OptionNode(type=kind)
    if kind == "category":
        node["axisLabel"] = OptionNode()
    node.update(extra)
    return node


def _toolbox(features=DEFAULT_TOOLBOX_FEATURES):
    feats = OptionNode()
    for name in features:
        feats[name] = OptionNode(copy.deepcopy(_TOOLBOX_FEATURES.get(name, {})))
    return OptionNode(show=True, popup=True, right="2%", feature=feats)


def _number(value, name):
    if isinstance(value, np.generic):
        value = value.item()
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        raise TypeError("%s must be a real number, got %s" % (name, type(value).__name__))
    return float(value) if not isinstance(value, numbers.Integral) else int(value)


class Chart:
    """One chart: series, axes, grid and the decorations, edited in place.

    Every setter changes the chart and returns it, so calls can be chained.  ``render``
    returns a new plain dictionary each time; edits of that dictionary never reach the
    chart, while edits of the chart's nodes made before ``render`` do.
    """

    #: "cartesian" (x/y axes), "cartesian3d" (grid3D with three axes) or "none" (tree)
    coordinate = "cartesian"

    def __init__(self, coordinate="cartesian"):
        self.coordinate = coordinate
        self.chart_id = new_chart_id()
        self.series = []
        if coordinate == "cartesian":
            self.xAxis = [_axis("value")]
            self.yAxis = [_axis("value")]
            self.grid = OptionNode(top=60, left="8%", right="8%", bottom=60, containLabel=True)
        elif coordinate == "cartesian3d":
            self.xAxis = []
            self.yAxis = []
            self.grid = OptionNode(top=40, boxWidth=100, boxHeight=100, boxDepth=100,
                                   viewControl=OptionNode(projection="perspective"))
            self.xAxis3D = _axis("value")
            self.yAxis3D = _axis("value")
            self.zAxis3D = _axis("value")
        else:
            self.xAxis = []
            self.yAxis = []
            self.grid = None
        self.style = OptionNode(overflow="visible")
        self.title = None
        self.tooltip = OptionNode(show=True, trigger="item")
        self.legend = OptionNode(show=False, type="plain", data=[])
        self.toolbox = _toolbox()
        self.visualMap = None
        self.figsize = None
        self.event = None
        self.auto_size = True
        self.link_id = None
        #: further top-level option entries (e.g. "dataZoom"), rendered as given
        self.extra = OptionNode()
        # numeric positions of category axes (histograms): value -> category index
        self._category_edges = None

    # ------------------------------------------------------------------ axes
    def _axis_for(self, which):
        if self.coordinate == "cartesian3d":
            return getattr(self, which + "Axis3D")
        axes = getattr(self, which + "Axis")
        if not axes:
            axes.append(_axis("value"))
        return axes[0]

    def _set_axis(self, which, axis_name=None, axis_type=None, lim=None, show=None,
                  axis_label_rotate=None, data=None, name_location=None, name_gap=None):
        ax = self._axis_for(which)
        if axis_name is not None:
            ax["name"] = str(axis_name)
            ax.setdefault("nameLocation", "middle")
            ax.setdefault("nameGap", 30 if which == "x" else 45)
        if axis_type is not None:
            if axis_type not in ("category", "value", "log", "time"):
                raise ValueError("axis_type must be 'category', 'value', 'log' or 'time', got %r"
                                 % (axis_type,))
            ax["type"] = axis_type
            if axis_type == "category":
                ax.setdefault("axisLabel", OptionNode())
        if lim is not None:
            lim = list(lim)
            if len(lim) != 2:
                raise ValueError("lim must be a pair (min, max)")
            lo, hi = lim
            if lo is not None:
                ax["min"] = _number(lo, "lim[0]")
            if hi is not None:
                ax["max"] = _number(hi, "lim[1]")
        if show is not None:
            ax["show"] = bool(show)
        if axis_label_rotate is not None:
            label = ax.get("axisLabel")
            if not isinstance(label, dict):
                label = ax["axisLabel"] = OptionNode()
            label["rotate"] = _number(axis_label_rotate, "axis_label_rotate")
        if data is not None:
            ax["data"] = [str(v) for v in np.asarray(data, dtype=object).ravel()]
            ax["type"] = "category"
            ax.setdefault("axisLabel", OptionNode())
        if name_location is not None:
            if name_location not in ("start", "middle", "center", "end"):
                raise ValueError("name_location must be 'start', 'middle', 'center' or 'end'")
            ax["nameLocation"] = name_location
        if name_gap is not None:
            ax["nameGap"] = name_gap if name_gap == "auto" else _number(name_gap, "name_gap")
        return self

    def set_xaxis(self, axis_name=None, axis_type=None, lim=None, show=None,
                  axis_label_rotate=None, data=None, name_location=None, name_gap=None):
        """Name, type, limits, visibility, label rotation and categories of the x axis."""
        return self._set_axis("x", axis_name, axis_type, lim, show, axis_label_rotate, data,
                              name_location, name_gap)

    def set_yaxis(self, axis_name=None, axis_type=None, lim=None, show=None,
                  axis_label_rotate=None, data=None, name_location=None, name_gap=None):
        """The same settings on the y axis."""
        return self._set_axis("y", axis_name, axis_type, lim, show, axis_label_rotate, data,
                              name_location, name_gap)

    def set_zaxis(self, axis_name=None, lim=None):
        """Name and limits of the z axis of a 3-D chart."""
        if self.coordinate != "cartesian3d":
            raise ValueError("set_zaxis needs a 3-D chart")
        return self._set_axis("z", axis_name=axis_name, lim=lim)

    # ----------------------------------------------------------- decorations
    def set_title(self, text, fontsize=None):
        """A centred title; ``fontsize`` defaults to 15."""
        size = 15 if fontsize is None else _number(fontsize, "fontsize")
        self.title = OptionNode(text=str(text), left="center",
                                textStyle=OptionNode(fontSize=size))
        return self

    def set_tooltip(self, precision=None, show=None):
        """Item tooltips, numbers shown with ``precision`` decimals."""
        if precision is not None:
            precision = int(_number(precision, "precision"))
            if precision < 0:
                raise ValueError("precision must be non-negative")
        self.tooltip = OptionNode(show=show is not False, trigger="item", precision=precision)
        return self

    def set_legend(self, title=None):
        """Show the legend, optionally with a title."""
        data = self.legend.get("data") if isinstance(self.legend, dict) else None
        if not data:
            names = [s.get("name") for s in self.series if s.get("name") not in (None, "")]
            data = list(dict.fromkeys(names))
        self.legend = OptionNode(show=True, type="plain",
                                 title=None if title is None else str(title), data=list(data))
        return self

    def set_visualmap(self, calculable=True, title=None, map_min=None, map_max=None,
                      precision=None):
        """A continuous colour scale; unset bounds keep those the builder found."""
        old = self.visualMap if isinstance(self.visualMap, dict) else OptionNode()
        node = OptionNode(old)
        node.update(show=True, type="continuous", calculable=bool(calculable),
                    text=[None if title is None else str(title)])
        if map_min is not None:
            node["min"] = _number(map_min, "map_min")
        if map_max is not None:
            node["max"] = _number(map_max, "map_max")
        node.setdefault("min", 0)
        node.setdefault("max", 1)
        if precision is not None:
            node["precision"] = int(_number(precision, "precision"))
        else:
            node.setdefault("precision", None)
        if "left" not in node:  # a builder's own placement (the heat map's) is kept
            node.setdefault("right", 5)
        node.setdefault("top", "center")
        self.visualMap = node
        return self

    def set_toolbox(self, tool_list=("saveAsImage",)):
        """Keep only the listed toolbox tools."""
        if isinstance(tool_list, str):
            tool_list = [tool_list]
        popup = self.toolbox.get("popup", True) if isinstance(self.toolbox, dict) else True
        self.toolbox = _toolbox(list(tool_list))
        self.toolbox["popup"] = popup
        return self

    def set_grid(self, left=None, contain_label=None, **kw):
        """Grid margins (``left``, ``containLabel`` and any other grid key)."""
        targets = self.grid if isinstance(self.grid, list) else [self.grid]
        for g in targets:
            if g is None:
                continue
            if left is not None:
                g["left"] = left
            if contain_label is not None:
                g["containLabel"] = bool(contain_label)
            g.update(kw)
        return self

    def set_figsize(self, figsize):
        """Figure size (width, height) in inches; the width may be a text such as "99%"."""
        w, h = list(figsize)[:2]
        self.figsize = OptionNode(width=w if isinstance(w, str) else w * 100,
                                  height=h if isinstance(h, str) else h * 100)
        return self

    def set_event(self, type_="click", event_id=None, func=None, link_id=None,
                  additional_info=None):
        """Call ``func(js_input, additional_info)`` on a click; its text goes to ``link_id``."""
        from .render import events

        if type_ != "click":
            raise ValueError("only 'click' events are supported, got %r" % (type_,))
        event_id = events.register(event_id, func, additional_info)
        self.event = OptionNode(type_=type_, event_id=event_id, link_id=link_id,
                                task="singleselect")
        return self

    # ------------------------------------------------------ reference lines
    def _mark_line(self, entry):
        if not self.series:
            self.series.append(OptionNode(type="line", name="", data=[], symbol="none"))
        s = self.series[0]
        ml = s.get("markLine")
        if not isinstance(ml, dict):
            ml = s["markLine"] = OptionNode(symbol="none", silent=True, animation=False,
                                            label=OptionNode(show=False), data=[])
        ml.setdefault("data", []).append(entry)

    def _category_position(self, value, axis):
        edges = self._category_edges
        if edges is not None and axis.get("type") == "category":
            lo, hi = edges[0], edges[-1]
            n = len(edges) - 1
            if hi > lo:
                return (float(value) - lo) / (hi - lo) * n - 0.5
        return value

    def _reference_line(self, which, value, line_type, color):
        value = _number(value, which)
        axes = getattr(self, which + "Axis")
        axis = axes[0] if axes else {}
        self._mark_line(OptionNode({which + "Axis": self._category_position(value, axis)},
                                   name=str(value),
                                   lineStyle=OptionNode(type=line_type, color=color, width=2)))
        return self

    def add_hline(self, y, line_type="dashed", color="red"):
        """A horizontal reference line at ``y`` (a mark line of the first series)."""
        return self._reference_line("y", y, line_type, color)

    def add_vline(self, x, line_type="dashed", color="red"):
        """A vertical reference line at ``x`` (a mark line of the first series)."""
        return self._reference_line("x", x, line_type, color)

    # ---------------------------------------------------------- composition
    def add(self, other, yaxis_idx=0):
        """Append the series of ``other``; ``yaxis_idx`` 1 puts them on a second y axis."""
        if not isinstance(other, Chart):
            raise TypeError("add expects a chart object, got %s" % type(other).__name__)
        if yaxis_idx not in (0, 1):
            raise ValueError("yaxis_idx must be 0 or 1")
        added = [node_copy(s) for s in other.series]
        if yaxis_idx == 1:
            if len(self.yAxis) < 2:
                src = other.yAxis[0] if other.yAxis else _axis("value")
                ax = node_copy(src)
                ax["position"] = "right"
                ax.setdefault("splitLine", OptionNode(show=False))
                ax["nameLocation"] = ax.get("nameLocation", "middle")
                self.yAxis.append(ax)
            for s in added:
                s["yAxisIndex"] = 1
        self.series.extend(added)
        names = [s.get("name") for s in self.series if s.get("name") not in (None, "")]
        if names and isinstance(self.legend, dict):
            self.legend["data"] = list(dict.fromkeys(names))
        return self

    # ------------------------------------------------------------ rendering
    def render(self):
        """A new plain option dictionary (JSON-able data only)."""
        return to_plain(self._tree())

    def _tree(self):
        """The option tree made of the chart's own nodes (data series may be arrays); the
        drawing code reads it without converting every point."""
        out = {"chart_id": self.chart_id, "series": self.series}
        if self.coordinate == "cartesian3d":
            out["xAxis"] = []
            out["yAxis"] = []
            out["grid3D"] = self.grid
            out["xAxis3D"] = self.xAxis3D
            out["yAxis3D"] = self.yAxis3D
            out["zAxis3D"] = self.zAxis3D
        else:
            out["xAxis"] = self.xAxis
            out["yAxis"] = self.yAxis
            if self.grid is not None:
                out["grid"] = self.grid
        out["tooltip"] = self.tooltip
        out["legend"] = self.legend
        out["toolbox"] = self.toolbox
        out["visualMap"] = self.visualMap
        out["style"] = self.style
        out["auto_size"] = self.auto_size
        if self.title is not None:
            out["title"] = self.title
            out["text"] = self.title.get("text") if isinstance(self.title, dict) else None
        if self.figsize is not None:
            out["figsize"] = self.figsize
        if self.event is not None:
            out["event"] = self.event
        if self.link_id is not None:
            out["link_id"] = self.link_id
        for k, v in self.extra.items():
            out.setdefault(k, v)
        return out

    def show(self):
        """Draw the chart in the current output."""
        from .render.utils import qxcharts_plot

        return qxcharts_plot(self)

    def _repr_html_(self):
        from .render.notebook import notebook_html

        return notebook_html([self])

    def __repr__(self):
        kinds = ", ".join(str(s.get("type")) for s in self.series)
        return "<%s %s [%s]>" % (type(self).__name__, self.chart_id[:8], kinds)

