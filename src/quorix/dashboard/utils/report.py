"""The offline HTML report of a test suite's registered results.

``create_html_reprt`` turns the report entries that ``LocalTestSuite.export_report``
collects into one self-contained HTML page: the chart library is inlined once in the
head, every chart is drawn by the same renderer as ``qxcharts_plot`` and nothing is
fetched from the network.  The page reads like the notebook's report of the same suite
(``Experiment.report``): its results in the order they were registered, each titled by
the same name and naming its data set the same way (a project's processed set
"<raw>_md_<project>" as "<raw>_md").  Texts from the entries are HTML-escaped and every JSON block
inside a script is escaped for script context, so names, feature names and inputs can
never become markup or code.
"""

from __future__ import annotations

import datetime
import html
import json
import math

from qxcharts.render.prepare import uses_gl
from qxcharts.render.utils import chart_html, library_html

__all__ = ["create_html_reprt", "automatic_name", "shown_name", "shown_data"]

ENTRY_KEYS = ("name", "data", "model", "inputs", "tables", "plots")

# The time a panel appends to the key of a result registered without a typed name.
_TIME_FORMAT = "%Y%m%d%H%M%S"
_TIME_DIGITS = 14


def automatic_name(key, when):
    """The name under which a panel registers a result whose user typed none: the
    result's ``key``, "-" and the time ``when`` (a datetime) as YYYYmmddHHMMSS."""
    return "%s-%s" % (key, when.strftime(_TIME_FORMAT))


def shown_name(name):
    """The title of the result registered as ``name``.

    A name the user typed is shown as typed, hyphens and all.  Only the time that a panel
    appends to a result's key when the user typed no name (:func:`automatic_name`: an
    identifier, "-" and a valid YYYYmmddHHMMSS time) is left out.
    """
    name = str(name)
    head, dash, stamp = name.rpartition("-")
    if dash and head.isidentifier() and len(stamp) == _TIME_DIGITS and stamp.isdigit():
        try:
            datetime.datetime.strptime(stamp, _TIME_FORMAT)
        except ValueError:
            return name
        return head
    return name


_STYLE = """
body{font-family:-apple-system,"Segoe UI",Roboto,Helvetica,Arial,sans-serif;margin:0;color:#222;background:#fafafa}
header{padding:18px 28px;background:#263238;color:#fff}
header h1{margin:0;font-size:22px;font-weight:500}
main{padding:8px 28px 40px}
section.qx-test{background:#fff;border:1px solid #e0e0e0;border-radius:4px;margin:18px 0;padding:12px 20px}
section.qx-test h2{font-size:18px;margin:4px 0 10px;font-weight:500}
dl.qx-identity{display:grid;grid-template-columns:max-content 1fr;gap:2px 14px;margin:0 0 10px;
 font:13px Consolas,Menlo,monospace}
dl.qx-identity dt{font-weight:bold}
dl.qx-identity dd{margin:0;white-space:pre-wrap;word-break:break-word}
div.qx-table{overflow:auto;max-height:480px;margin:10px 0}
table.qx-table{border-collapse:collapse;font-size:13px}
table.qx-table th,table.qx-table td{border-bottom:1px solid #e0e0e0;padding:4px 10px;text-align:left}
table.qx-table thead th{background:#f5f5f5;position:sticky;top:0}
table.qx-table tbody th{font-weight:normal;color:#555}
div.qx-charts{display:flex;flex-wrap:wrap;margin:0 -6px}
div.qx-chart-cell{flex:1 1 calc(50% - 12px);min-width:320px;margin:6px;box-sizing:border-box}
p.qx-empty{color:#777;font-size:13px}
"""


def _load(text, what, position):
    """The value of one JSON text of an entry (bare NaN and Infinity tokens accepted)."""
    if not isinstance(text, str):
        raise TypeError("report entry %d: %r must be a JSON text, got %s"
                        % (position, what, type(text).__name__))
    try:
        return json.loads(text)
    except ValueError as err:
        raise ValueError("report entry %d: %r is not valid JSON (%s)" % (position, what, err)) from None


def _shown(value):
    """How a loaded identity value reads on the page (texts without their quotes)."""
    if isinstance(value, str):
        return value
    if isinstance(value, list) and all(isinstance(v, str) for v in value):
        return ", ".join(value)
    return json.dumps(value, ensure_ascii=False)


def _cell(value):
    """Text of one table cell: missing values empty, numbers as they are stored."""
    if value is None:
        return ""
    if isinstance(value, bool):
        return str(value)
    if isinstance(value, float):
        if math.isnan(value):
            return ""
        if math.isinf(value):
            return "inf" if value > 0 else "-inf"
        return repr(value)
    if isinstance(value, (int, str)):
        return str(value)
    return json.dumps(value, ensure_ascii=False)


def _header_rows(columns):
    """Header rows of a table: one row, or one per level of multi-level labels."""
    levels = {len(c) for c in columns if isinstance(c, list)}
    if columns and len(levels) == 1 and all(isinstance(c, list) for c in columns) and levels != {0}:
        depth = levels.pop()
        rows = []
        for level in range(depth):
            row, i = [], 0
            while i < len(columns):
                j = i + 1
                # adjacent labels that agree on this level and every level above share a cell
                while j < len(columns) and columns[j][:level + 1] == columns[i][:level + 1] \
                        and level < depth - 1:
                    j += 1
                row.append((_cell(columns[i][level]), j - i))
                i = j
            rows.append(row)
        return rows
    return [[(_cell(c), 1) for c in columns]]


def _table_html(table, position):
    if not isinstance(table, dict) or not {"columns", "data"} <= set(table):
        raise ValueError("report entry %d: a table must be an object with 'columns' and 'data'"
                         % position)
    columns = list(table.get("columns") or [])
    data = list(table.get("data") or [])
    index = table.get("index")
    index = list(index) if isinstance(index, list) else [None] * len(data)
    heads = _header_rows(columns)
    out = ['<div class="qx-table"><table class="qx-table"><thead>']
    for level, row in enumerate(heads):
        out.append("<tr>")
        if level == 0:
            out.append('<th rowspan="%d"></th>' % len(heads))
        for text, span in row:
            attr = ' colspan="%d"' % span if span > 1 else ""
            out.append("<th%s>%s</th>" % (attr, html.escape(text)))
        out.append("</tr>")
    out.append("</thead><tbody>")
    for label, row in zip(index + [None] * (len(data) - len(index)), data):
        cells = row if isinstance(row, list) else [row]
        out.append("<tr><th>%s</th>%s</tr>" % (
            html.escape(_cell(label)),
            "".join("<td>%s</td>" % html.escape(_cell(c)) for c in cells)))
    out.append("</tbody></table></div>")
    return "".join(out)


def shown_data(data, suite_name):
    """How a result's data-set name reads in a report of the suite ``suite_name``: a processed
    set of that project ("<raw>_md_<project>") as "<raw>_md"; other values unchanged."""
    if isinstance(data, str) and suite_name is not None:
        return data.replace("_md_" + str(suite_name), "_md")
    return data


def _section(entry, position, charts_out, suite_name=None):
    if not isinstance(entry, dict):
        raise TypeError("report entry %d must be a dict, got %s" % (position, type(entry).__name__))
    missing = [k for k in ENTRY_KEYS if k not in entry]
    if missing:
        raise ValueError("report entry %d lacks %s" % (position, ", ".join(repr(k) for k in missing)))
    data = _load(entry["data"], "data", position)
    model = _load(entry["model"], "model", position)
    inputs = _load(entry["inputs"], "inputs", position)
    tables = _load(entry["tables"], "tables", position)
    plots = _load(entry["plots"], "plots", position)
    if not isinstance(tables, list) or not isinstance(plots, list):
        raise ValueError("report entry %d: 'tables' and 'plots' must be JSON lists" % position)
    for chart in plots:
        if not isinstance(chart, dict):
            raise ValueError("report entry %d: every chart must be an option object, got %s"
                             % (position, type(chart).__name__))
    name = str(entry["name"])
    title = shown_name(name)
    pretty = json.dumps(inputs, indent=2, ensure_ascii=False) if isinstance(inputs, (dict, list)) \
        else _shown(inputs)
    out = ['<section class="qx-test">', "<h2>%s</h2>" % html.escape(title),
           '<dl class="qx-identity">']
    for label, value in (("Name", name), ("Data", _shown(shown_data(data, suite_name))), ("Model", _shown(model)),
                         ("Inputs", pretty)):
        out.append("<dt>%s:</dt><dd>%s</dd>" % (label, html.escape(value)))
    out.append("</dl>")
    for table in tables:
        out.append(_table_html(table, position))
    if plots:
        out.append('<div class="qx-charts">')
        for chart in plots:
            charts_out.append(chart)
            out.append('<div class="qx-chart-cell">%s</div>' % chart_html(chart, include_library=False))
        out.append("</div>")
    if not tables and not plots:
        out.append('<p class="qx-empty">No table or chart was recorded for this test.</p>')
    out.append("</section>")
    return "".join(out)


def create_html_reprt(name, entries):
    """One self-contained offline HTML page of a suite's registered results.

    Parameters
    ----------
    name : str
        The suite's name, shown in the title.
    entries : list of dict
        One dict per registered test, the last registered first (as the suite's export
        collects them); the page shows them the other way round, in the order they were
        registered, as the notebook's report does.  Each holds the
        texts "name", "data", "model", "inputs" (JSON texts), "tables" (JSON text of a
        list of split-oriented tables: "index", "columns", "data") and "plots" (JSON
        text of a list of rendered chart option dicts).  A section's title is
        :func:`shown_name` of its name.

    Returns
    -------
    str
        The HTML5 page.
    """
    if not isinstance(entries, (list, tuple)):
        raise TypeError("entries must be a list of report entries, got %s" % type(entries).__name__)
    title = html.escape("testsuite-generated Report: %s" % ("" if name is None else name))
    charts = []
    sections = [_section(entry, i, charts, name) for i, entry in enumerate(entries)]
    sections.reverse()
    library = library_html(gl=any(uses_gl(c) for c in charts)) if charts else ""
    body = "".join(sections) if sections else '<p class="qx-empty">No registered test.</p>'
    return ("<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
            "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
            "<title>%s</title><style>%s</style>%s</head>"
            "<body><header><h1>%s</h1></header><main>%s</main></body></html>\n"
            % (title, _STYLE, library, title, body))
