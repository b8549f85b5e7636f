"""Charts in a notebook page: the chart library travels in one output, not in every one.

ECharts packed is about 445 KB; inlined in every chart output, a notebook of a few cells
saves at tens of megabytes.  So a chart shown in a notebook carries the library only when
no output of the page that is kept in the notebook carries it yet, and every chart output
holds the small page loader (``static/boot.js``), which draws the chart once some output of
the page has brought the library, in whatever order the outputs are rendered.

The kernel keeps, per library, the cell whose output carries it (the "carrier"):

* the first chart shown by a cell of the notebook carries the library, and that cell
  becomes the carrier;
* when the carrier cell runs again (its outputs are replaced) or is deleted (the front end
  lists deleted cells with the next run), there is no carrier until a chart is shown again;
* a chart shown where the output is not kept in the notebook file (inside an
  ``ipywidgets.Output``, as the dashboard panels draw, in a widget callback, in a console)
  carries the library unless a cell of the page carries it already, and never becomes the
  carrier;
* a new kernel (a restart) starts without a carrier, so its first chart carries the
  library again; outside a notebook kernel, and on Colab (where every output is a page of
  its own), every chart carries the library.

The page loader also keeps a copy of the libraries in the browser's own store (IndexedDB,
per server origin), so a saved notebook whose carrier output was cleared by hand still
draws in a browser that has shown these charts before; otherwise the chart area asks to run
the cell again.  Nothing is ever fetched from the network.
"""

from __future__ import annotations

import sys

__all__ = ["notebook_html", "ChartsHTML", "page_context", "needs_library", "reset"]

# library ("echarts", "gl") -> id of the cell whose kept output carries it
_carriers = {}
_hooked = []


def reset():
    """Forget every carrier (the next chart shown carries the library)."""
    _carriers.clear()


def _shell():
    ipython = sys.modules.get("IPython")
    if ipython is None:
        return None
    try:
        shell = ipython.get_ipython()
    except Exception:
        return None
    if shell is None or getattr(shell, "kernel", None) is None:
        return None  # a terminal or a script: no page to share a library with
    return shell


def _parent(shell):
    try:
        getter = getattr(shell, "get_parent", None) or shell.kernel.get_parent
        parent = getter()
    except Exception:
        return {}
    return parent if isinstance(parent, dict) else {}


def _captured(msg_id):
    """True when an ``ipywidgets.Output`` captures the outputs of request ``msg_id``."""
    if not msg_id or "ipywidgets" not in sys.modules:
        return False
    try:
        from ipywidgets.widgets.widget import _instances
        from ipywidgets.widgets.widget_output import Output
    except Exception:
        return False
    for widget in list(_instances.values()):
        if isinstance(widget, Output) and getattr(widget, "msg_id", "") == msg_id:
            return True
    return False


def page_context():
    """Where a chart shown now lands.

    ``None``: not in a page that shares a library (no notebook kernel, or Colab);
    ``("cell", id)``: an output of cell ``id`` kept in the notebook;
    ``("transient", None)``: an output the notebook file does not keep.
    """
    shell = _shell()
    if shell is None or "google.colab" in sys.modules:
        return None
    _hook(shell)
    parent = _parent(shell)
    header = parent.get("header") or {}
    metadata = parent.get("metadata") or {}
    cell = metadata.get("cellId") if isinstance(metadata, dict) else None
    if header.get("msg_type") != "execute_request" or not isinstance(cell, str) or not cell:
        return ("transient", None)
    if _captured(header.get("msg_id")):
        return ("transient", None)
    return ("cell", cell)


def _hook(shell):
    if shell in _hooked:
        return
    try:
        shell.events.register("pre_run_cell", _before_cell)
    except Exception:
        return
    _hooked.append(shell)


def _before_cell(info=None):
    """A cell starts: its old outputs go, and so do the deleted cells' outputs."""
    shell = _shell()
    if shell is None:
        return
    metadata = _parent(shell).get("metadata") or {}
    gone = set()
    cell = metadata.get("cellId")
    if isinstance(cell, str):
        gone.add(cell)
    deleted = metadata.get("deletedCells")
    if isinstance(deleted, (list, tuple)):
        gone.update(c for c in deleted if isinstance(c, str))
    for library, carrier in list(_carriers.items()):
        if carrier in gone:
            del _carriers[library]


def needs_library(library, context):
    """Whether an output shown in ``context`` must carry ``library``."""
    if context is None:
        return True
    return _carriers.get(library) is None


def _emitted(libraries, context):
    if context is not None and context[0] == "cell":
        for library in libraries:
            _carriers[library] = context[1]


def notebook_html(charts):
    """The HTML that shows ``charts`` (option trees or chart objects) in the current output.

    The charts' areas come first, then the libraries when this output must carry them
    (else the page loader alone), then the drawing calls.
    """
    from .utils import boot_html, chart_parts, provide_html

    parts = [chart_parts(chart) for chart in charts]
    context = page_context()
    libraries = ["echarts"] + (["gl"] if any(gl for _, _, gl in parts) else [])
    carried = [lib for lib in libraries if needs_library(lib, context)]
    head = provide_html(carried) if carried else boot_html()
    text = "".join(body for body, _, _ in parts) + head + "".join(call for _, call, _ in parts)
    _emitted(carried, context)
    return text


try:
    from IPython.display import HTML as _HTML
except ImportError:  # pragma: no cover - IPython is a dependency
    _HTML = object


class ChartsHTML(_HTML):
    """Charts as HTML: ``data`` is the self-contained text; shown, the page's form.

    The form shown is decided when the object is displayed, so an object kept and shown
    later, or shown twice, carries the library exactly when that output needs it.
    """

    def __init__(self, data, charts):
        self._charts = list(charts)
        super().__init__(data)

    def _repr_html_(self):
        if not self._charts:
            return self.data
        return notebook_html(self._charts)
