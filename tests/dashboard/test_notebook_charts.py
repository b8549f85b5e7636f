"""Charts in a real JupyterLab notebook: the chart library is saved once per notebook, and
every chart still draws offline after a kernel restart and when the saved notebook is
reopened, reordered or partly cleared."""

import json

from .conftest import LabNotebook
from .lab_pages import AREA_STATE

from tests.slowness import timeout_ms

SETUP = """
import ipywidgets, qxcharts, quorix
from sklearn.datasets import load_breast_cancer
from quorix.models import QxXGBClassifier
ds = quorix.DataSet("breast-cancer")
ds.load_dataframe(load_breast_cancer(as_frame=True).frame)
ds.set_target("target")
ds.set_random_split(test_ratio=0.2, random_state=0)
X, y, _ = ds.get_X_y_data("train")
model = QxXGBClassifier(max_depth=2, n_estimators=20, n_jobs=1).fit(X, y.ravel())
ts = quorix.TestSuite(ds, model, name="lab-notebook-charts")
"""

CELLS = [
    SETUP,
    'qxcharts.barplot(["a", "b", "c"], [3, 1, 2])',
    "ts.interpret_effects().plot()",  # one chart per main effect and pair: 30 features
    "ts.explain_pfi(n_repeats=2).plot()",
    "ds.eda_correlation().plot()",
    'import qxcharts\nqxcharts.qxcharts_plot(qxcharts.lineplot([1, 2, 3], [3, 1, 2]))',
    "ts.diagnose_robustness(n_repeats=2).plot()",
    "ts.interpret_fi().plot()",
    # a chart inside an Output widget, as the dashboard panels draw
    'out = ipywidgets.Output()\ndisplay(out)\nwith out:\n    qxcharts.qxcharts_plot(qxcharts.barplot(["p"], [1]))',
    'qxcharts.scatter3Dplot([1, 2, 3], [3, 1, 2], [2, 3, 1])',
]

CARRIER = 'window.__qxBoot.provide(\\"echarts\\"'  # as the saved JSON writes it

# what every chart area shows; a WebGL canvas (the 3-D chart) counts as painted once drawn
AREAS = "() => Array.from(document.querySelectorAll('.qx-chart')).map(%s)" % AREA_STATE

AREAS_READY = """(n) => { const all = document.querySelectorAll('.qx-chart');
    return all.length >= n && Array.from(all).every(el => el.getAttribute('data-qx-drawn')
                                                          || el.getAttribute('data-qx-waiting')); }"""


def _save(nb):
    nb.page.evaluate("() => window.jupyterapp.commands.execute('docmanager:save')")
    nb.page.wait_for_function("() => !window.jupyterapp.shell.currentWidget.context.model.dirty",
                              timeout=timeout_ms(60))
    return nb.server.root / (nb.name + ".ipynb")


def _open(nb, path):
    """Open a saved notebook in ``nb``'s browser context without running anything."""
    page = nb.context.new_page()
    page.on("pageerror", lambda err: nb.page_errors.append(str(err)))
    page.on("console", nb._console)
    page.goto("%s/lab/workspaces/%s-%d/tree/%s?reset&token=%s"
              % (nb.server.base, nb.name, len(nb.context.pages), path.name, nb.server.token))
    page.wait_for_function(
        """(path) => { const w = window.jupyterapp && window.jupyterapp.shell.currentWidget;
                       return !!(w && w.context && w.context.path === path && w.context.isReady); }""",
        arg=path.name, timeout=timeout_ms(120))
    return page


def _areas(page, n):
    """Every chart area once at least ``n`` exist and each is drawn or says why it waits."""
    page.wait_for_function(AREAS_READY, arg=n, timeout=timeout_ms(60))
    page.wait_for_timeout(timeout_ms(0.5))
    return page.evaluate(AREAS)


def _clean(nb):
    """Nothing asked from outside, no page or console error (a reopened page's widget view
    whose model lived in an earlier kernel is JupyterLab's own complaint, not a chart's)."""
    assert nb.blocked == [] and nb.page_errors == []
    assert [e for e in nb.console_errors if "widget model not found" not in e] == []


def _drawn(areas):
    return [a for a in areas if a["drawn"] and a["error"] is None and a["ink"] > 100]


def test_a_ten_cell_notebook_saves_the_library_once_and_draws_everywhere(lab_notebook, lab_browser):
    nb = lab_notebook
    page = nb.run(*CELLS, timeout=300)
    areas = _areas(page, 30)
    n_charts = len(areas)
    assert n_charts > 30 and _drawn(areas) == areas, [a for a in areas if a not in _drawn(areas)]
    path = _save(nb)
    size = path.stat().st_size
    text = path.read_text(encoding="utf-8")
    print("ten-cell notebook: %d charts, %.0f KB saved" % (n_charts, size / 1024))
    assert size < 1.5e6
    assert text.count(CARRIER) == 1  # in the first chart cell's output only
    notebook = json.loads(text)
    carrier = [i for i, c in enumerate(notebook["cells"]) if CARRIER in json.dumps(c)]
    assert carrier == [1]

    # reopened in a fresh browser (nothing kept from before): every kept output draws
    server, browser = lab_browser
    fresh = LabNotebook(server, browser, nb.name + "_fresh")
    try:
        again = _open(fresh, path)
        areas = _areas(again, n_charts - 1)
        shown = [a for a in areas if a not in _drawn(areas)]
        # the Output widget's chart lives in the kernel's widget state, not in the file
        assert len(_drawn(areas)) >= n_charts - 1 and not any(a["waiting"] for a in areas), shown
        _clean(fresh)
    finally:
        fresh.context.close()

    # the carrier cell moved to the end: the charts above wait for it, then draw
    # (without the Output widget's cell: a copy opens with a new kernel, which has no such widget)
    cells = [c for c in notebook["cells"] if "widget-view" not in json.dumps(c)]
    moved = _write(nb, "moved", dict(notebook, cells=[cells[0]] + cells[2:] + [cells[1]]))
    # the carrier cell's output cleared: a browser that drew these charts before kept a copy
    cleared = _write(nb, "cleared", dict(notebook, cells=[dict(c, outputs=[]) if i == 1 else c
                                                          for i, c in enumerate(cells)]))
    for name, path_, context_is_fresh, drawn_all in (("moved", moved, True, True),
                                                      ("cleared", cleared, False, True),
                                                      ("cleared_fresh", cleared, True, False)):
        other = LabNotebook(server, browser, nb.name + "_" + name) if context_is_fresh else nb
        try:
            view = _open(other, path_)
            areas = _areas(view, n_charts - 2)
            if drawn_all:
                assert len(_drawn(areas)) >= n_charts - 2, [a for a in areas if a not in _drawn(areas)]
            else:  # nothing anywhere holds the library: the areas say so, without an error
                assert areas and all(a["waiting"] == "library" and a["error"] is None for a in areas), areas
            _clean(other)
        finally:
            if other is not nb:
                other.context.close()
            else:
                view.close()

    # a kernel restart, then one later cell run alone: the new kernel's first chart carries
    # the library again, and draws
    page.bring_to_front()
    page.evaluate("""async () => { const w = window.jupyterapp.shell.currentWidget;
                                   await w.sessionContext.session.kernel.restart(); }""")
    page.wait_for_function("""() => { const k = window.jupyterapp.shell.currentWidget.sessionContext.session.kernel;
                                      return k.status === 'idle'; }""", timeout=timeout_ms(120))
    assert CARRIER in _run_cell(page, 5)
    assert len(_drawn(_areas(page, n_charts))) >= n_charts
    # the carrier cell again: its new output carries the library again; another cell's not
    assert CARRIER in _run_cell(page, 5)
    assert CARRIER not in _run_cell(page, 1)
    # the carrier cell deleted: the next chart carries the library
    page.evaluate("""() => { const w = window.jupyterapp.shell.currentWidget; w.content.activeCellIndex = 5;
                             return window.jupyterapp.commands.execute('notebook:delete-cell'); }""")
    assert CARRIER in _run_cell(page, 1)
    assert len(_drawn(_areas(page, n_charts - 1))) >= n_charts - 1


def _run_cell(page, index):
    """Run one cell through the UI; its outputs as JSON text."""
    count = page.evaluate("(i) => window.jupyterapp.shell.currentWidget.content.widgets[i].model.executionCount",
                          index)
    page.evaluate("""(i) => { const w = window.jupyterapp.shell.currentWidget; w.content.activeCellIndex = i;
                              return window.jupyterapp.commands.execute('notebook:run-cell'); }""", index)
    page.wait_for_function("""([i, n]) => { const w = window.jupyterapp.shell.currentWidget;
                                            return w.content.widgets[i].model.executionCount !== n
                                                   && w.sessionContext.session.kernel.status === 'idle'; }""",
                           arg=[index, count], timeout=timeout_ms(120))
    return json.dumps(page.evaluate(
        "(i) => window.jupyterapp.shell.currentWidget.content.widgets[i].model.outputs.toJSON()", index))


def _write(nb, suffix, notebook):
    """A changed copy of the saved notebook, signed as the server signs the notebooks it trusts."""
    from nbformat import from_dict
    from nbformat.sign import NotebookNotary

    path = nb.server.root / ("%s_%s.ipynb" % (nb.name, suffix))
    node = from_dict(notebook)
    NotebookNotary(data_dir=str(nb.server.root.parent / "data")).sign(node)
    path.write_text(json.dumps(node), encoding="utf-8")
    return path


WIDGET_CELL = """
import qxcharts
qxcharts.Figure(chart_id="area", figsize=(6, 3)).show()
bars = qxcharts.barplot(["a", "b"], [1, 2])
def clicked(js, info):
    return qxcharts.qxcharts_plot(qxcharts.lineplot([1, 2, 3], [3, 1, js["value"]]), return_html=True,
                                  silent=True)
bars.set_event(func=clicked, link_id="area")
bars.show()
"""


def test_click_linked_widgets_draw_without_any_html_output_on_the_page(lab_notebook):
    # The first charts of a new kernel are widgets: no output brings the library, so a
    # widget asks the kernel for it once; a click reaches Python and its chart is drawn
    # into the placeholder.
    page = lab_notebook.run(WIDGET_CELL)
    page.wait_for_function("() => document.querySelectorAll('.qx-chart[data-qx-drawn]').length >= 1",
                           timeout=timeout_ms(60))
    areas = page.evaluate(AREAS)
    assert [a["types"] for a in areas] == [[], ["bar"]] and areas[1]["ink"] > 100, areas
    page.evaluate("""() => { const el = document.querySelectorAll('.qx-chart')[1];
        window.echarts.getInstanceByDom(el).trigger('click',
            {name: 'b', value: 2, seriesName: '', dataIndex: 1}); }""")
    page.wait_for_function("""() => { const el = document.querySelectorAll('.qx-chart')[0];
        const inst = window.echarts.getInstanceByDom(el);
        return inst && inst.getOption().series.map(s => s.type).join() === 'line'; }""", timeout=timeout_ms(60))
    assert page.evaluate("() => window.__qxBoot.libs.echarts.asked") is True
