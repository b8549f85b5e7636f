"""A notebook page's reload, timed, for the reload browser tests and the reload bench
(``test_reload_lab.py``, ``bench/bench_reload.py``).

- ``WIDGET_CELLS``: per cell that shows widgets, scrolled into view one after the other:
  how many widget outputs the saved notebook has there, and how many of them show a widget,
  still wait ("Loading widget...") or failed ("Error displaying widget").
- ``settled(cells)``: no widget output still waits; ``whole(cells)``: every one shows its
  widget.
- ``SAVED``: the notebook is saved.  ``KERNEL_STATE``: the kernel's connection status and
  status as the page sees them; ``connected(state)``: connected and idle (a wait on them
  fails with them).
- ``timed_reload(page, timeout=240)``: reload the page and time it, in seconds from the
  reload: ``connected`` (the kernel connected and idle), then, the widget cells scrolled
  into view in turn, each as soon as the one before shows its panel (the notebook draws the
  cells in view), ``first`` and ``last`` (the first and the last cell showing its drawn
  panel, or failed); and ``cells``, the scrolled ``WIDGET_CELLS`` once settled.  ``timeout``
  is in seconds of an idle machine, stretched by ``tests.slowness``: each of the three
  waits (the kernel, the cells in turn, the cells settled) ends within it.
- ``holder_misses(errors)``: of a page's console errors, those of the restore's holder
  that found its layout too late (see the function), and the others.
"""

import time

from tests.dashboard.lab_pages import wait_page
from tests.slowness import timeout_ms

WIDGET_CELLS = """async () => {
  const nb = window.jupyterapp.shell.currentWidget.content;
  const mime = 'application/vnd.jupyter.widget-view+json';
  const out = [];
  for (let i = 0; i < nb.widgets.length; i++) {
    const cell = nb.widgets[i];
    const outputs = cell.model.outputs ? cell.model.outputs.toJSON() : [];
    const expected = outputs.filter(o => o.data && o.data[mime]).length;
    if (!expected) continue;
    await nb.scrollToItem(i, 'start');
    let shown = 0, waiting = 0, failed = 0;
    for (const node of cell.node.querySelectorAll('.jp-OutputArea-output')) {
      // text, error and HTML outputs carry their type; a widget's output does not
      if (node.dataset.mimeType && node.dataset.mimeType !== mime) continue;
      const text = node.innerText || '';
      if (text.includes('Error displaying widget')) failed++;
      else if (text.trim().startsWith('Loading widget')) waiting++;
      else if (node.querySelector('*')) shown++;
    }
    out.push({cell: i, expected, shown, waiting, failed});
  }
  return out;
}"""

# What one widget output shows: "drawn" (its widget's view has content), "view" (the view
# is there, not drawn yet), "waiting" ("Loading widget..."), "failed", or null.  The text
# of a drawn panel is not read (it is long, and the page is slow).
OUTPUT_STATE = """(node) => {
  const view = node.firstElementChild;
  if (!view) {
    const text = (node.textContent || '').trim();
    return text.includes('Error displaying widget') ? 'failed' : text.startsWith('Loading widget') ? 'waiting' : null;
  }
  return view.firstElementChild ? 'drawn' : 'view';
}"""

# Each widget cell scrolled into view in turn (the notebook draws the cells in view), as
# soon as the one before shows its panels: per cell, the page's clock (ms) when every widget
# output of the cell shows its drawn panel or failed, and the counts then.  All the cells
# together wait at most ``limit`` ms (a cell still short then has a null ``at``).
DRAWN_IN_TURN = """async (limit) => {
  const nb = window.jupyterapp.shell.currentWidget.content;
  const mime = 'application/vnd.jupyter.widget-view+json';
  const state = %s;
  const count = (cell) => {
    let drawn = 0, failed = 0;
    for (const node of cell.node.querySelectorAll('.jp-OutputArea-output')) {
      if (node.parentElement.closest('.jp-OutputArea-output')) continue;
      if (node.dataset.mimeType && node.dataset.mimeType !== mime) continue;
      const s = state(node);
      if (s === 'drawn') drawn++; else if (s === 'failed') failed++;
    }
    return {drawn, failed};
  };
  const out = [], end = Date.now() + limit;
  for (let i = 0; i < nb.widgets.length; i++) {
    const cell = nb.widgets[i], outputs = cell.model.outputs;
    let expected = 0;
    for (let k = 0; outputs && k < outputs.length; k++) if (outputs.get(k).data[mime]) expected++;
    if (!expected) continue;
    await nb.scrollToItem(i, 'start');
    let got = count(cell);
    while (got.drawn + got.failed < expected && Date.now() < end) {
      await new Promise(done => setTimeout(done, 50));
      got = count(cell);
    }
    out.push({cell: i, expected, drawn: got.drawn, failed: got.failed,
              at: got.drawn + got.failed >= expected ? Date.now() : null});
  }
  return out;
}""" % OUTPUT_STATE

SAVED = "() => !window.jupyterapp.shell.currentWidget.context.model.dirty"

# The notebook's kernel as the page sees it: [connection status, status], or what is missing.
KERNEL_STATE = """() => { const app = window.jupyterapp, w = app && app.shell.currentWidget;
  if (!w) return app ? 'no notebook open' : 'no JupyterLab';
  const session = w.sessionContext && w.sessionContext.session;
  if (!session || !session.kernel) return 'no kernel';
  return [session.kernel.connectionStatus, session.kernel.status]; }"""


def connected(state):
    return state == ["connected", "idle"]


def settled(cells):
    """Every widget output has shown its widget or failed: none is still loading."""
    return bool(cells) and all(c["waiting"] == 0 and c["shown"] + c["failed"] >= c["expected"] for c in cells)


def whole(cells):
    return bool(cells) and all(c["failed"] == 0 and c["shown"] >= c["expected"] for c in cells)


def timed_reload(page, timeout=240):
    """Reload ``page`` and time it (see the module text)."""
    start = time.time()  # the page's clock is this machine's too
    page.reload()
    wait_page(page, KERNEL_STATE, None, connected, timeout=timeout)
    times = {"connected": time.time() - start}
    turns = page.evaluate(DRAWN_IN_TURN, timeout_ms(timeout))
    late = [turn for turn in turns if turn["at"] is None]
    assert turns and not late, "%.0f s after the reload, cells that show no drawn panel: %r" % (
        time.time() - start, late)
    times["first"] = min(turn["at"] for turn in turns) / 1000 - start
    times["last"] = max(turn["at"] for turn in turns) / 1000 - start
    times["cells"] = wait_page(page, WIDGET_CELLS, None, settled, timeout=timeout)
    return times


def holder_misses(errors):
    """``(misses, others)`` of a page's console errors.

    The restore's holder (``quorix.dashboard._restore``) looks for its layout, the mark that
    comes in the message after the kernel's answer, the way the widget manager looks for
    every model a model refers to: for two seconds of the page's time.  A page kept busy
    drawing panels for longer (a CPU throttled 6x) can read that message too late; the
    manager then logs "widget model not found" from ``_make_model`` for the holder, a
    widget no cell shows, and the restore ends as it would have.  A miss of an output's
    own look comes from the renderer (its stack has no ``_make_model``) and stays among
    the others, besides showing "Error displaying widget" in its cell.
    """
    misses = [e for e in errors if e.startswith("Error: widget model not found") and "_make_model" in e]
    return misses, [e for e in errors if e not in misses]
