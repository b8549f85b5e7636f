"""Panels after a page reload, with the kernel still running: once the notebook is saved,
reloading the page rebuilds every panel from the kernel's widgets (their charts drawn
again), and the rebuilt panel still answers clicks from Python."""

from tests.dashboard.lab_pages import wait_page
from tests.slowness import timeout_ms

SETUP = """
from tests.dashboard.project_store import lab_project

exp = lab_project("Classification", "lab-reload", models=["lab-reload-xgb"])
"""

SUMMARY = """
from quorix.dashboard.panels.css import apply_css

apply_css()
summary = exp.data_summary()
summary
"""

PANELS = ["Data Summary", "EDA Multivariate", "Model Test"]

# Per cell, scrolled into view one after the other (the notebook draws only the cells in
# view): the panel title shown, whether a widget failed to display, and the charts drawn.
CELLS = """async () => {
  const nb = window.jupyterapp.shell.currentWidget.content;
  const out = [];
  for (let i = 0; i < nb.widgets.length; i++) {
    await nb.scrollToItem(i, 'start');
    const node = nb.widgets[i].node;
    const title = node.querySelector('.qx-panel-title');
    out.push({title: title ? title.innerText.trim() : null,
              failed: node.innerText.includes('Error displaying widget'),
              charts: node.querySelectorAll('.qx-chart[data-qx-drawn]').length});
  }
  return out;
}"""

SAVED = "() => !window.jupyterapp.shell.currentWidget.context.model.dirty"

CONNECTED = """() => { const w = window.jupyterapp && window.jupyterapp.shell.currentWidget;
  const kernel = w && w.sessionContext && w.sessionContext.session && w.sessionContext.session.kernel;
  return !!(kernel && kernel.connectionStatus === 'connected' && kernel.status === 'idle'); }"""

# The first cell of the numeric table in the summary panel's tab area.
FIRST_NUMERIC = """() => { const cell = document.querySelector('.qx-panel-body tbody tr td');
  return cell ? cell.innerText.trim() : null; }"""


def _shown(cells):
    return [cell["title"] for cell in cells if cell["title"]] == PANELS and all(c["charts"] for c in cells[2:])


def test_panels_redisplay_after_a_reload_and_answer_clicks(lab_notebook):
    nb = lab_notebook
    page = nb.run(SETUP, SUMMARY, "exp.eda_multivariate()", "exp.model_test()", timeout=240)
    before = wait_page(page, CELLS, None, _shown, timeout=60)

    page.evaluate("() => window.jupyterapp.commands.execute('docmanager:save')")
    page.wait_for_function(SAVED, timeout=timeout_ms(30))
    page.reload()
    page.wait_for_function(CONNECTED, timeout=timeout_ms(60))
    after = wait_page(page, CELLS, None, lambda got: _shown(got) and not any(c["failed"] for c in got), timeout=60)
    assert [(c["title"], c["charts"]) for c in after] == [(c["title"], c["charts"]) for c in before]

    # the rebuilt summary panel is the kernel's own: a tab click is answered from Python
    tab = "summary._panel.selected_item.v_model"
    assert nb.value(tab) == 0
    page.evaluate("() => window.jupyterapp.shell.currentWidget.content.scrollToItem(1, 'start')")
    nb.click_tab("Numeric")
    wait_page(page, FIRST_NUMERIC, None, lambda got: got == "x1", timeout=30)
    assert nb.wait_value(tab, 1) == 1
