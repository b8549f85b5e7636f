"""Panels after a page reload, with the kernel still running: once the notebook is saved,
reloading the page rebuilds every panel from the kernel's widgets (their charts drawn
again), and the rebuilt panel still answers clicks from Python, as does a second page open
on the notebook meanwhile.  The README's notebook comes back whole after a reload of a slow
page.  (How long such reloads take: bench/bench_reload.py.)"""

from tests.dashboard.lab_pages import wait_page
from tests.dashboard.reload_page import (KERNEL_STATE, SAVED, WIDGET_CELLS, connected, holder_misses, settled,
                                         timed_reload, whole)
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

    # a second page on the same notebook (and kernel), open while the first reloads: it
    # sees each restore's answer go by and keeps working
    other = nb.context.new_page()
    other_errors = []
    other.on("console", lambda msg: other_errors.append(msg.text) if msg.type == "error" else None)
    other.on("pageerror", lambda err: other_errors.append(str(err)))
    other.goto("%s/lab/workspaces/%s-other/tree/%s.ipynb?reset&token=%s"
               % (nb.server.base, nb.name, nb.name, nb.server.token))
    wait_page(other, KERNEL_STATE, None, connected, timeout=60)
    wait_page(other, CELLS, None, _shown, timeout=60)

    page.reload()
    wait_page(page, KERNEL_STATE, None, connected, timeout=60)
    after = wait_page(page, CELLS, None, lambda got: _shown(got) and not any(c["failed"] for c in got), timeout=60)
    misses, nb.console_errors[:] = holder_misses(nb.console_errors)
    assert len(misses) <= 1, misses
    assert [(c["title"], c["charts"]) for c in after] == [(c["title"], c["charts"]) for c in before]

    # the rebuilt summary panel is the kernel's own: a tab click is answered from Python
    tab = "summary._panel.selected_item.v_model"
    assert nb.value(tab) == 0
    page.evaluate("() => window.jupyterapp.shell.currentWidget.content.scrollToItem(1, 'start')")
    nb.click_tab("Numeric")
    wait_page(page, FIRST_NUMERIC, None, lambda got: got == "x1", timeout=30)
    assert nb.wait_value(tab, 1) == 1

    # the other page got the kernel's change and still sends its own clicks
    other.evaluate("() => window.jupyterapp.shell.currentWidget.content.scrollToItem(1, 'start')")
    wait_page(other, FIRST_NUMERIC, None, lambda got: got == "x1", timeout=30)
    other.locator(".qx-tab-selector .v-tab", has_text="Categorical").first.click()
    assert nb.wait_value(tab, 2) == 2
    assert other_errors == []


# The position and execution count of the first cell whose source starts with a text.
CELL_OF = """(start) => { const cells = window.jupyterapp.shell.currentWidget.content.widgets;
  const i = cells.findIndex(c => c.model.sharedModel.getSource().trim().startsWith(start));
  if (i < 0) return null;
  const outputs = cells[i].model.outputs;
  for (let k = 0; k < outputs.length; k++) {
    const view = outputs.get(k).data['application/vnd.jupyter.widget-view+json'];
    if (view) return [i, view.model_id];
  }
  return [i, null]; }"""


# One tab click in each of three panels of the README's notebook: (the cell's source,
# the tab, the tab's position).
CLICKS = [("display(exp.data_summary())", "Numeric", 1), ("display(exp.eda_multivariate())", "PCA", 1),
          ("RegistryPanel().show_panel()", "Experiment", 1)]


# Kept in the kernel: the widgets whose state a page asked for one by one ("request_state"),
# the manager's fallback when the answer to its request for every state comes too late.
ASKED_ONE_BY_ONE = """
def _count_asks():
    kernel = get_ipython().kernel
    handle = kernel.shell_handlers["comm_msg"]
    asked = []

    def counted(stream, ident, msg):
        if ((msg.get("content") or {}).get("data") or {}).get("method") == "request_state":
            asked.append(msg["content"]["comm_id"])
        return handle(stream, ident, msg)

    kernel.shell_handlers["comm_msg"] = counted
    return asked
_asked_one_by_one = _count_asks()
"""


def test_the_readme_notebook_comes_back_whole_after_a_reload_of_a_slow_page(lab_notebook):
    """The README's dashboard blocks, saved and reloaded on a slow page (the browser's CPU
    throttled 6x, as on a busy machine): every widget cell shows its panel again, the page's
    restore takes the kernel's one answer, and the panels still answer clicks from Python."""
    from tests.dashboard.readme_notebook import readme_cells

    nb = lab_notebook
    page = nb.run(*readme_cells(), timeout=900)
    before = wait_page(page, WIDGET_CELLS, None, settled, timeout=120)
    assert whole(before) and len(before) >= 15, before
    page.evaluate("() => window.jupyterapp.commands.execute('docmanager:save')")
    page.wait_for_function(SAVED, timeout=timeout_ms(30))
    assert nb.value("exec(%r) or len(_asked_one_by_one)" % ASKED_ONE_BY_ONE) == 0
    cdp = page.context.new_cdp_session(page)
    cdp.send("Emulation.setCPUThrottlingRate", {"rate": 6})
    after = timed_reload(page, timeout=240)["cells"]
    assert whole(after) and [c["cell"] for c in after] == [c["cell"] for c in before], after
    # the page's restore took the kernel's one answer: it never fell back to asking each widget
    assert nb.value("len(_asked_one_by_one)") == 0
    cdp.send("Emulation.setCPUThrottlingRate", {"rate": 1})
    # at most the holder's one late look, which no cell shows (every cell is whole)
    misses, nb.console_errors[:] = holder_misses(nb.console_errors)
    assert len(misses) <= 1, misses

    # the rebuilt panels are the kernel's own: a tab click in each is answered from Python
    for source, tab, position in CLICKS:
        index, model_id = page.evaluate(CELL_OF, source)
        # the panel whose widget the cell's output shows
        panel = "__import__('ipywidgets').widgets.widget._instances[%r]._panel.selected_item.v_model" % model_id
        assert nb.value(panel) == 0, source
        page.evaluate("(i) => window.jupyterapp.shell.currentWidget.content.scrollToItem(i, 'start')", index)
        cell = page.locator(".jp-Notebook .jp-Cell").nth(index)
        cell.locator(".qx-tab-selector .v-tab", has_text=tab).first.click()
        assert nb.wait_value(panel, position, timeout=60) == position, source
