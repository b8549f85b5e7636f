"""Which notebook output carries the chart library: decided in the kernel, per display.

A stand-in for the notebook kernel's shell gives the request being answered (its type, its
cell, the cells deleted since the last run) and runs the pre-cell hooks as IPython does.
"""

import IPython
import pytest

import qxcharts
from qxcharts.render import notebook
from qxcharts.render.notebook import ChartsHTML, notebook_html

ECHARTS, GL = 'provide("echarts"', 'provide("gl"'


class Shell:
    def __init__(self):
        self.kernel = object()
        self.parent = {}
        self.hooks = []
        self.events = self

    def register(self, event, func):
        assert event == "pre_run_cell"
        self.hooks.append(func)

    def get_parent(self):
        return self.parent

    def run(self, cell=None, kind="execute_request", deleted=(), msg_id="m1"):
        """A new request: a cell run (pre-cell hooks fire) or another message."""
        self.parent = {"header": {"msg_type": kind, "msg_id": msg_id},
                       "metadata": {"cellId": cell, "deletedCells": list(deleted)} if cell else {}}
        if kind == "execute_request":
            for hook in self.hooks:
                hook(None)
        return self


@pytest.fixture
def shell(monkeypatch):
    fake = Shell()
    monkeypatch.setattr(IPython, "get_ipython", lambda: fake)
    monkeypatch.setattr(notebook, "_hooked", [])
    notebook.reset()
    yield fake
    notebook.reset()


def shows(chart=None):
    """What one chart shown now carries: the libraries' names."""
    text = notebook_html([chart or qxcharts.barplot(["a"], [1])])
    assert "qx-data-" in text and "__qxBoot.draw(" in text  # the loader is always there
    return [name for name, marker in (("echarts", ECHARTS), ("gl", GL)) if marker in text]


def test_outside_a_notebook_kernel_every_chart_carries_the_library(monkeypatch):
    monkeypatch.setattr(IPython, "get_ipython", lambda: None)
    assert shows() == shows() == ["echarts"]


def test_on_colab_every_chart_carries_the_library(shell, monkeypatch):
    monkeypatch.setitem(__import__("sys").modules, "google.colab", object())
    shell.run("A")
    assert shows() == shows() == ["echarts"]


@pytest.mark.parametrize("steps", [
    # the first chart of a cell carries it; the cell is the carrier from then on
    [("A", "cell", ["echarts"]), ("A", "same", []), ("B", "cell", []), ("C", "cell", [])],
    # the carrier cell runs again: its old output is gone, its new first chart carries it
    [("A", "cell", ["echarts"]), ("B", "cell", []), ("A", "cell", ["echarts"]), ("B", "cell", [])],
    # the carrier cell runs again without a chart: the next chart of any cell carries it
    [("A", "cell", ["echarts"]), ("A", "run", None), ("B", "cell", ["echarts"]), ("C", "cell", [])],
    # the carrier cell was deleted: the front end says so with the next run
    [("A", "cell", ["echarts"]), ("B", "cell-deleting-A", ["echarts"]), ("C", "cell", [])],
    # widget callbacks and consoles keep no output in the notebook: they carry it unless a
    # cell does, and never become the carrier
    [("-", "comm", ["echarts"]), ("-", "comm", ["echarts"]), ("A", "cell", ["echarts"]),
     ("-", "comm", []), ("-", "console", [])],
], ids=["first-cell", "carrier-rerun", "carrier-rerun-without-chart", "carrier-deleted", "transient"])
def test_the_carrier_follows_the_cells(shell, steps):
    for cell, what, expected in steps:
        if what == "cell":
            shell.run(cell)
        elif what == "cell-deleting-A":
            shell.run(cell, deleted=["A"])
        elif what == "run":
            shell.run(cell)
            continue
        elif what == "comm":
            shell.run(kind="comm_msg")
        elif what == "console":
            shell.run(kind="execute_request")  # no cell id: a console or another front end
        assert shows() == expected, (cell, what)


def test_a_chart_captured_by_an_output_widget_is_not_the_carrier(shell):
    import ipywidgets

    out = ipywidgets.Output()
    shell.run("A", msg_id="run-A")
    out.msg_id = "run-A"  # what ``with out:`` sets while it captures
    assert shows() == ["echarts"]
    out.msg_id = ""
    shell.run("B", msg_id="run-B")
    assert shows() == ["echarts"]  # B's own output is the first kept one
    shell.run("C", msg_id="run-C")
    out.msg_id = "run-C"
    assert shows() == []  # captured, but the page has B's copy
    out.close()


def test_a_three_d_chart_carries_what_the_page_lacks(shell):
    cube = qxcharts.scatter3Dplot([1, 2], [2, 1], [1, 1])
    shell.run("A")
    assert shows() == ["echarts"]
    shell.run("B")
    assert shows(cube) == ["gl"]
    assert shows(cube) == []
    shell.run("B")  # B again: the 3-D library must come again, ECharts is still in A
    assert shows(cube) == ["gl"]


def test_a_result_decides_when_it_is_shown_and_keeps_its_self_contained_text(shell):
    from quorix.utils.results import ValidationResult

    result = ValidationResult("k", options={"a": qxcharts.barplot(["a"], [1]).render(),
                                            "b": qxcharts.lineplot([1, 2], [2, 1]).render()})
    shell.run("A")
    kept = result.plot()  # made in A, never shown there
    assert isinstance(kept, ChartsHTML) and isinstance(kept, IPython.display.HTML)
    assert kept.data.count(ECHARTS) == 2  # one self-contained text per chart, as drawn
    shell.run("B")
    first, again = kept._repr_html_(), kept._repr_html_()
    assert first.count(ECHARTS) == 1 and first.count("__qxBoot.draw(") == 2
    assert ECHARTS not in again
    assert len(again) < 20_000 < len(first)
