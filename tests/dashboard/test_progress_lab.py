"""Progress from the first second, in a real JupyterLab: a cell's residual groups show their
tqdm bar within about two seconds and it moves until the result comes; the UMAP tab's first
embedding on a machine (numba's cache empty) shows its bar at once, names numba's compiling
with its seconds, and Kernel ▸ Interrupt stops it within seconds, showing "Interrupted"."""

import os
import re

from tests.dashboard.lab_pages import wait_page
from tests.dashboard.test_exploration_lab import AREAS, BARS, MULTIVARIATE, drawn

SHOTS = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))),
                     "build", "screenshots")

SUITE = """
import quorix
from quorix import DataSet
from quorix.models import QxXGBRegressor

ds = DataSet("bike")
ds.load("BikeSharing")
X, y, w = ds.get_X_y_data("train")
model = QxXGBRegressor(max_depth=3, nthread=1).fit(X, y.ravel())
ts = quorix.TestSuite(ds, model, name="bike-progress")
"""

GROUPS = """
print("started", flush=True)
groups = ts.diagnose_residual_groups(sample_size=5000, rf_n_estimators=600)
print("done", groups.table.shape)
"""

# The last cell's output: its text (streams), and the texts of the tqdm bars it shows.
LAST_CELL = """() => {
  const cells = window.jupyterapp.shell.currentWidget.content.widgets;
  const area = cells[cells.length - 1].node.querySelector('.jp-OutputArea');
  if (!area) { return {text: '', bars: [], errors: 0}; }
  const bars = Array.from(area.querySelectorAll('.widget-hprogress'))
      .filter(el => el.getBoundingClientRect().width > 0)
      .map(el => el.parentElement.innerText.replace(/\\s+/g, ' ').trim());
  return {text: area.innerText, bars: bars, errors: area.querySelectorAll('.jp-RenderedText[data-mime-type="application/vnd.jupyter.stderr"]').length};
}"""

# The error output of the last cell (its traceback's lines without colours), or null.
LAST_ERROR = """() => {
  const cells = window.jupyterapp.shell.currentWidget.content.widgets;
  const error = cells[cells.length - 1].model.outputs.toJSON().find(o => o.output_type === 'error');
  return error ? {ename: error.ename, traceback: error.traceback.join('\\n').replace(/\\x1b\\[[0-9;]*m/g, '').split('\\n')}
               : null;
}"""

PERCENT = re.compile(r"Residual groups: +(\d+)%")


def test_the_residual_groups_bar_shows_in_its_first_seconds_and_moves(lab_notebook):
    nb = lab_notebook
    page = nb.run(SUITE, timeout=180)
    nb.start_cell(GROUPS)
    wait_page(page, LAST_CELL, None, lambda out: "started" in out["text"], timeout=30)
    first = wait_page(page, LAST_CELL, None, lambda out: out["bars"], timeout=2)["bars"][0]
    shares = [int(PERCENT.search(first).group(1))]
    # seen before the forest is done (how far it got in its first seconds depends on the machine)
    assert shares[0] < 100 and "random forest" in first, first
    # it moves (a batch of trees at a time) until the result comes, then goes away; on a fast
    # machine the result may come before the next look
    out = wait_page(page, LAST_CELL, None, lambda out: "done" in out["text"] or (
        out["bars"] and int(PERCENT.search(out["bars"][0]).group(1)) > shares[0]), timeout=30)
    if out["bars"]:
        shares.append(int(PERCENT.search(out["bars"][0]).group(1)))
    os.makedirs(SHOTS, exist_ok=True)
    page.screenshot(path=os.path.join(SHOTS, "residual-groups-bar.png"))
    out = wait_page(page, LAST_CELL, None, lambda out: "done" in out["text"], timeout=180)
    assert out["bars"] == [] and out["errors"] == 0 and "done (10, 3)" in out["text"], out
    assert shares == sorted(shares)

    # Kernel ▸ Interrupt while the bar moves: a bare KeyboardInterrupt of the call under the
    # cell, the bar kept where it stopped
    nb.start_cell(GROUPS)
    wait_page(page, LAST_CELL, None, lambda out: "started" in out["text"] and out["bars"], timeout=30)
    nb.interrupt()
    error = wait_page(page, LAST_ERROR, None, lambda error: error is not None, timeout=10)
    frames = [line for line in error["traceback"] if re.match(r"(Cell In\[|File )", line)]
    assert error["ename"] == "KeyboardInterrupt" and len(frames) == 2 and "calls.py" in frames[1], error
    out = page.evaluate(LAST_CELL)
    assert "done (" not in out["text"] and len(out["bars"]) == 1 and "Exception ignored" not in out["text"], out


COLD_NUMBA = """
import os, sys, tempfile

assert "numba" not in sys.modules
os.environ["NUMBA_CACHE_DIR"] = tempfile.mkdtemp(prefix="qx-cold-numba-")  # a machine's first embedding
from tests.dashboard.project_store import lab_project

exp = lab_project("Regression", "lab-umap-first")
"""

# The guard's alerts of the n-th panel, and what its UMAP area shows besides bars.
ALERTS = """(n) => {
  const panel = document.querySelectorAll('.qx-panel')[n];
  return Array.from(panel.querySelectorAll('.v-alert')).map(el => el.innerText.trim());
}"""

CELL_TEXTS = """() => Array.from(window.jupyterapp.shell.currentWidget.content.widgets)
    .map(c => c.node.querySelector('.jp-OutputArea') ? c.node.querySelector('.jp-OutputArea').innerText : '')"""


def test_the_first_umap_shows_numba_compiling_and_stops_on_the_interrupt(lab_notebook):
    nb = lab_notebook
    page = nb.run(COLD_NUMBA, MULTIVARIATE, timeout=180)
    wait_page(page, AREAS, 0, drawn([("heatmap",)]))
    nb.click_tab("UMAP")
    nb.wait_value("mv.umap_sign", 1)
    page.locator(".qx-panel").nth(0).locator(".qx-apply").click()
    wait_page(page, BARS, 0, lambda texts: texts and "UMAP embedding" in texts[0], timeout=2)
    # numba's compiling, a step of its own whose functions and seconds move
    compiling = re.compile(r"compiling numba's code \((\d+) functions?, (\d+) s\)")
    first = wait_page(page, BARS, 0, lambda texts: texts and compiling.search(texts[0]), timeout=30)[0]
    assert "loading UMAP: compiling" in first, first
    later = wait_page(page, BARS, 0, lambda texts: texts and compiling.search(texts[0])
                      and compiling.search(texts[0]).groups() != compiling.search(first).groups(), timeout=10)[0]
    os.makedirs(SHOTS, exist_ok=True)
    page.screenshot(path=os.path.join(SHOTS, "umap-first-compiling.png"))
    nb.interrupt()  # (the kernel answers nothing else while it embeds)
    alerts = wait_page(page, ALERTS, 0, lambda alerts: any("Interrupted" in a for a in alerts), timeout=10)
    assert nb.value("mv.umap_result is None and mv.umap_obj.__dict__.get('original_data') is None") is True, later
    assert nb.value("os.environ['NUMBA_CACHE_DIR'] == sys.modules['numba'].core.config.CACHE_DIR") is True
    assert page.evaluate(BARS, 0) == [] and all("Error" not in a for a in alerts), alerts
    texts = page.evaluate(CELL_TEXTS)
    assert not any("Traceback" in t or "Exception ignored" in t or "KeyboardInterrupt" in t for t in texts), texts
    page.locator(".qx-panel .v-alert", has_text="Interrupted").scroll_into_view_if_needed()  # (the settings column scrolls)
    page.screenshot(path=os.path.join(SHOTS, "umap-first-interrupted.png"))
