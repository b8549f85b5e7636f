"""The notebook report panel of a test suite's registered results.

``ReportTemplate(ts).show_panel([...])`` reads every requested result back through the
suite's ``load_registered_test`` and returns one card: a title line, then per result its
display name, data set, model and inputs, its tables (``QuorixSimpleTable``) and its
charts (``qxcharts``, one output area per chart), sections separated by dividers.
"""

from __future__ import annotations

import sys

import ipyvuetify as v
import ipywidgets
import pandas as pd

import qxcharts
import qxcharts.plot.utils
from quorix.dashboard.custom_widgets.table import QuorixSimpleTable
from quorix.dashboard.utils.report import shown_data, shown_name
from quorix.utils.calls import compiled

__all__ = ["ReportTemplate"]

_IDENTITY_STYLE = "padding:0px; font-size:13px; font-family: Consolas,monospace;"


def _charts(options):
    """(name, option) of every chart of an option tree, depth first, in insertion order.

    A dictionary marked by "chart_id" is one chart; any other dictionary is a group whose
    values are charts or further groups; None entries hold nothing.
    """
    if not isinstance(options, dict):
        return
    if "chart_id" in options:
        yield "tmp", options
        return
    for key, value in options.items():
        if isinstance(value, dict) and "chart_id" not in value:
            yield from _charts(value)
        elif value is not None:
            yield key, value


def _frame_rows(table):
    """Headers and rows of one data frame as the report shows them."""
    numeric = table.select_dtypes(include="number").columns
    if len(numeric):
        table[numeric] = table[numeric].round(6)
    frame = table.reset_index()
    headers = list(frame.columns)
    values = frame.astype(object).where(frame.notna(), None).values.tolist()
    if headers and headers[0] == "level_0":
        headers = headers[1:]
        values = [row[1:] for row in values]
    elif headers and headers[0] == ("index", ""):
        headers[0] = "index"
    return headers, values


class ReportTemplate:
    """Report panel of the registered test results of one test suite.

    Parameters
    ----------
    ts : LocalTestSuite
        The suite whose registered results are shown (its ``name`` and
        ``load_registered_test`` are used).
    panel_height : int, default 800
        Height budget of the report body in pixels.
    overflow_y : str, default "scroll"
        CSS overflow-y of the scrolled report body.
    """

    @compiled
    def __init__(self, ts, panel_height: int = 800, overflow_y: str = "scroll"):
        self.ts = ts
        self.panel_height = panel_height
        self.overflow_y = overflow_y
        self.whole_panel = None
        if "google.colab" in sys.modules:
            import ipyvue
            from IPython.display import display

            display(ipyvue.Html(tag="span", style_="display: none"))
            self.flex_width = 500
        else:
            self.flex_width = "99%"

    def _read(self, component):
        if isinstance(component, dict):
            name = component["name"]
            display_table = component["display_table"]
            display_plot = component["display_plot"]
            run_id = component.get("run_id")
            result = self.ts.load_registered_test(name, run_id=run_id)
        else:
            name, display_table, display_plot = component, True, True
            result = self.ts.load_registered_test(component)
        if result is None:
            raise ValueError("No registered testsuite " + str(name))
        return name, result, display_table, display_plot

    def _identity_rows(self, result):
        data = shown_data(result["data"], self.ts.name)
        rows = []
        for label, value in (("Data:", data), ("Model:", result["model"]),
                             ("Inputs:", result["inputs"])):
            # the last line keeps no negative margin below it, which let the next row
            # (a table) cover its lowest pixels: the underscores of the inputs' names
            rows.append(v.Row(class_="mb-0" if label == "Inputs:" else None, children=[
                v.Col(cols=1, style_=_IDENTITY_STYLE, children=[label]),
                v.Col(cols=11, style_=_IDENTITY_STYLE, children=[str(value)]),
            ]))
        return rows

    def _table_rows(self, table):
        if isinstance(table, pd.DataFrame):
            named = [(None, table)]
        elif isinstance(table, dict):
            named = list(table.items())
        else:
            raise TypeError("a result table must be a data frame or a dict of data frames, got %s"
                            % type(table).__name__)
        rows = []
        for key, frame in named:
            if not isinstance(frame, pd.DataFrame):
                raise TypeError("the result table %r is not a data frame (got %s)"
                                % (key, type(frame).__name__))
            headers, desserts = _frame_rows(frame)
            if key is not None:
                rows.append(v.Row(class_="mt-2 mb-0", children=[
                    v.Html(tag="div", class_="text-subtitle-2", children=[str(key)])]))
            widget = QuorixSimpleTable(headers=headers, desserts=desserts, dense=True,
                                       style_="width:100%;")
            rows.append(v.Row(align="center", class_="my-2", children=[widget]))
        return rows

    def _chart_column(self, option):
        out = ipywidgets.Output()
        with out:
            option["figsize"] = {"height": 400, "width": self.flex_width}
            visual_map = option["visualMap"]
            if visual_map is not None and visual_map["show"]:
                if "grid3D" in option:
                    top, with_title = option["grid3D"]["top"], True
                else:
                    grid = option["grid"]
                    grid = grid[0] if isinstance(grid, list) else grid
                    top, with_title = grid["top"], "text" in option
                visual_map["itemHeight"] = qxcharts.plot.utils.get_itemheight(
                    top=top, bottom="20%", height=400, with_title=with_title)
            option["style"] = {"overflow": "hidden"}
            qxcharts.qxcharts_plot(option)
        return v.Col(class_="d-flex py-0", cols="12", sm="6", children=[
            v.Html(tag="div", style_="width:100%", children=[out])])

    def show_panel(self, component_list):
        """Build the report of the listed registered results and return its card.

        Parameters
        ----------
        component_list : iterable
            Registered names, or dicts with "name", "display_table", "display_plot" and
            optionally "run_id".
        """
        area = v.Html(tag="div", children=[])
        body = v.Container(children=[
            v.Row(children=[v.Html(tag="h2", style_="margin-bottom: 10px;",
                                   children=["testsuite-generated Report: " + str(self.ts.name)])]),
            v.Row(children=[v.Divider(class_="my-4")]),
            area,
        ])
        sections = []
        for component in component_list:
            name, result, display_table, display_plot = self._read(component)
            sections.append(v.Row(children=[v.Html(tag="h3", children=[shown_name(name)])]))
            sections.extend(self._identity_rows(result))
            if display_table and result["table"] is not None:
                sections.extend(self._table_rows(result["table"]))
            columns = []
            if display_plot and result["options"] is not None:
                columns = [self._chart_column(option) for _, option in _charts(result["options"])]
            sections.append(v.Row(align="center", class_="my-2", children=columns))
            sections.append(v.Divider(class_="my-4"))
        area.children = sections
        panel = v.Card(
            style_="padding: 0px 20px;margin: 2px;max-height:%dpx" % (self.panel_height + 15),
            children=[v.Html(
                tag="div", class_="m-0 p-0",
                style_="overflow-y: %s; padding-left:2px" % self.overflow_y,
                children=[v.Container(
                    style_="padding-top:0px; padding-bottom:0px; max-height:%dpx"
                           % (self.panel_height + 4),
                    children=[body])])])
        self.whole_panel = panel
        return panel
