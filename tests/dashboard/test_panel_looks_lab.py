"""What the panels show a user of their own table, measured on the page in a real JupyterLab:
the upload dialog's field label and close icon, the robustness tab's distance chart (tick
labels that stand apart), the fairness panel's categories of a column with missing cells
and its titled disparity chart, a model's left-out variance said in the panel rather than
printed under the cell, the exported page listing and naming the results as the
notebook's report does, and the report's accuracy chart naming every metric at 1280 px.  Screenshots go to build/screenshots/ for a person to look at."""

import os
import re
import uuid

from tests.dashboard.lab_pages import OVERPRINTS, wait_page
from tests.slowness import timeout_ms

SHOTS = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))),
                     "build", "screenshots")

SETUP_CELL = """
import io
import pandas as pd
from quorix.data.local_dataset import LocalDataSet
from quorix.testsuite.validation_suite import LocalTestSuite
from tests.dashboard.project_store import make_project, one_thread, own_csv, register_small_models

_limits = one_thread()
_limits.__enter__()
frame = pd.read_csv(io.BytesIO(own_csv()))
frame.loc[::7, "region"] = None  # missing cells in a protected column, the first row's too
ds = LocalDataSet().load_dataframe(frame, name=%(name)r)
ds.set_target("default")
ds.set_task_type("Classification")
ds.set_protected_features(["region", "home owner"])
ds.set_random_split(test_ratio=0.2, random_state=0)
ds.register(name=%(name)r)
exp = make_project("looks", dataset=%(name)r)
register_small_models(exp, %(name)r, ["shallow", "deeper"], n_estimators=10)
panels = {}


def opened(launcher):
    widget = getattr(exp, launcher)()
    panels[launcher] = widget._panel
    return widget


def register_results():
    \"\"\"Three results on the project's processed set, registered one after the other; the page exported.\"\"\"
    LocalDataSet().load_registered_data(%(name)r).register(name=exp.md_data_name)
    suite = LocalTestSuite(LocalDataSet().load_registered_data(exp.md_data_name),
                           model=panels["model_test"].target_model)
    for name in ("first-look", "second-look", "third-look"):
        exp.register_testsuite(name, suite.diagnose_accuracy_table())
    return exp.export_report("looks-report.html")


def report_view():
    \"\"\"(titles, data-set names) of the notebook's report, top to bottom.\"\"\"
    from quorix.dashboard.panels.component import iter_widgets

    widgets = list(iter_widgets(exp.report()))
    titles = [w.children[0] for w in widgets if getattr(w, "tag", None) == "h3"]
    data = [w.children[1].children[0] for w in widgets if type(w).__name__ == "Row" and len(w.children) == 2
            and getattr(w.children[0], "children", None) == ["Data:"]]
    return titles, data
"""

HUB_CELL = """
from quorix.dashboard.panels import RegistryPanel
RegistryPanel().show_panel()
"""

# upright texts of a drawn chart: [text, left, top, width, height] in the chart's pixels
CHART_TEXTS = """el => {
  const inst = window.echarts.getInstanceByDom(el);
  const out = [];
  inst.getZr().storage.getDisplayList(true).forEach(e => {
    if (e.type !== 'tspan' || !String(e.style.text || '').trim()) return;
    for (let p = e; p; p = p.parent) if (p.ignore || p.invisible) return;
    const m = e.getComputedTransform() || [1, 0, 0, 1, 0, 0];
    if (Math.abs(m[1]) > 1e-6 || Math.abs(m[2]) > 1e-6) return;  // turned texts
    const r = e.getBoundingRect().clone(); r.applyTransform(m);
    out.push([String(e.style.text), r.x, r.y, r.width, Math.max(r.height, 12)]);
  });
  return out;
}"""


def shot(locator, name):
    os.makedirs(SHOTS, exist_ok=True)
    locator.screenshot(path=os.path.join(SHOTS, name), animations="disabled")


def drawn_chart(page, area, title_start):
    """The chart area inside ``area`` whose drawn title begins with ``title_start``."""
    chart = area.locator(".qx-chart[data-qx-drawn]")
    page.wait_for_function(
        """([root, start]) => Array.from(root.querySelectorAll('.qx-chart[data-qx-drawn]')).some(el => {
               const inst = window.echarts.getInstanceByDom(el);
               const t = inst && inst.getOption().title;
               return t && t.length && String(t[0].text).startsWith(start); })""",
        arg=[area.element_handle(), title_start], timeout=timeout_ms(120))
    for i in range(chart.count()):
        title = chart.nth(i).evaluate("el => (window.echarts.getInstanceByDom(el).getOption().title[0] || {}).text")
        if str(title).startswith(title_start):
            return chart.nth(i)
    raise AssertionError("no chart titled %r" % title_start)


def crowded_ticks(texts):
    """Pairs of numeric tick labels one above the other whose lines share a pixel row."""
    numbers = [t for t in texts if re.fullmatch(r"-?[\d.,]+", t[0])]
    pairs = []
    for i, a in enumerate(numbers):
        for b in numbers[i + 1:]:
            across = min(a[1] + a[3], b[1] + b[3]) - max(a[1], b[1])
            along = min(a[2] + a[4], b[2] + b[4]) - max(a[2], b[2])
            if across > 0 and along > 0 and abs(a[2] - b[2]) > 1:
                pairs.append((a[0], b[0]))
    return pairs


def test_what_the_panels_show_on_own_data(lab_notebook):
    nb = lab_notebook
    name = "looks " + uuid.uuid4().hex[:6]
    page = nb.run(SETUP_CELL % {"name": name}, HUB_CELL, "opened('model_test')", "opened('test_fairness')",
                  "opened('test_explainability')", timeout=300)

    # the upload dialog: its file field is labelled, its close button shows its icon
    page.locator(".qx-upload-data").click()
    dialog = page.locator(".qx-upload-dialog")
    dialog.wait_for(timeout=timeout_ms(60))
    shot(dialog, "upload-dialog.png")
    label = dialog.locator(".qx-csv-file label:visible")
    assert label.count() >= 1 and label.first.inner_text().strip() == "CSV File"
    close = dialog.locator(".qx-upload-close")
    icon = close.locator(".v-icon")
    assert icon.count() == 1 and icon.is_visible()
    glyph = icon.evaluate("el => { const s = getComputedStyle(el, '::before'); const r = el.getBoundingClientRect();"
                          " return {content: s.content, width: r.width, height: r.height}; }")
    assert glyph["content"] not in ("", "none", "normal") and glyph["width"] >= 12 and glyph["height"] >= 12, glyph
    assert page.evaluate("() => document.fonts.check('24px \"Material Design Icons\"')")
    page.keyboard.press("Escape")
    dialog.wait_for(state="hidden")

    panels = page.locator(".qx-panel")  # the registry hub first
    tester, fairness, explain = panels.nth(1), panels.nth(2), panels.nth(3)

    # a model's left-out variance: said in the explainability panel, never printed under its cell
    explain.locator(".qx-click-warning", has_text="leave out").first.wait_for(timeout=timeout_ms(120))
    streams = page.evaluate("""() => window.jupyterapp.shell.currentWidget.content.widgets.flatMap(
        c => c.model.outputs.toJSON().filter(o => o.output_type === 'stream').map(o => o.name + ': ' + o.text))""")
    assert not [s for s in streams if "leave out" in s or "Warning" in s], streams

    # the robustness tab's distance chart: its tick labels stand apart
    tester.locator(".qx-tab-selector .v-tab", has_text="Robustness").click()
    psi = drawn_chart(page, tester, "PSI")
    texts = psi.evaluate(CHART_TEXTS)
    assert [t for t in texts if t[0] == "PSI (Worst vs. Base)"]
    assert crowded_ticks(texts) == [], texts
    assert len([t for t in texts if re.fullmatch(r"-?[\d.,]+", t[0])]) >= 2
    shot(psi, "robustness-psi.png")

    # the fairness settings: a column with missing cells offers its categories only
    fairness.locator(".v-select", has_text="Feature").first.wait_for(timeout=timeout_ms(60))
    nb.pick(fairness.locator(".v-select", has_text="Feature").first, "region")
    nb.wait_value("panels['test_fairness'].tmp_type", "categorical")
    fairness.locator(".v-select", has_text="Protected Category").first.click()
    entries = page.locator(".v-overlay__content .v-list-item")
    entries.first.wait_for(timeout=timeout_ms(30))
    offered = [t.strip() for t in entries.all_inner_texts()]
    shot(page.locator(".v-overlay__content").last, "fairness-categories.png")
    assert sorted(offered) == ["east", "north", "south"], offered
    entries.filter(has=page.get_by_text("north", exact=True)).first.click()  # picked: the menu closes
    entries.first.wait_for(state="detached", timeout=timeout_ms(30))
    fairness.locator(".qx-fairness-add").click()
    nb.value("panels['test_fairness'].model_select.vue_change_func(['deeper'])")  # one model picked
    fairness.locator(".qx-fairness-lines", has_text="region").wait_for(timeout=timeout_ms(30))
    fairness.locator(".qx-tab-selector .v-tab", has_text="Disparity Metrics").click()
    disparity = drawn_chart(page, fairness, "AIR by Group")
    shot(disparity, "fairness-disparity.png")

    # the exported page lists and names the results as the notebook's report does
    path = nb.value("register_results()", timeout=180)
    assert path.endswith("looks-report.html")
    shown, data = nb.value("report_view()")
    report = nb.context.new_page()
    report.goto("%s/files/looks-report.html?token=%s" % (nb.server.base, nb.server.token))
    report.locator("section.qx-test h2").first.wait_for(timeout=timeout_ms(60))
    assert [t.strip() for t in report.locator("section.qx-test h2").all_inner_texts()] == shown == [
        "first-look", "second-look", "third-look"]
    page_data = [t.strip() for t in report.locator("dl.qx-identity dt:text-is('Data:') + dd").all_inner_texts()]
    assert page_data == data == [name + "_md"] * 3, (page_data, data)
    shot(report.locator("main"), "exported-report.png")
    report.close()


REPORT_SETUP = """
from quorix.testsuite.validation_suite import LocalTestSuite
from tests.dashboard.project_store import lab_project

exp = lab_project("Classification", "lab-report-looks", models=["lab-gbm"])
suite = LocalTestSuite(exp.ds, model=exp.mz.load_registered_model("lab-gbm"))
exp.register_testsuite("accuracy-look", suite.diagnose_accuracy_table())
report = exp.report()
"""


def test_the_reports_accuracy_chart_names_every_metric(lab_notebook):
    nb = lab_notebook
    nb.viewport = {"width": 1280, "height": 1100}
    page = nb.run(REPORT_SETUP, "report", timeout=240)
    area = page.locator(".jp-CodeCell").last.locator(".qx-chart[data-qx-drawn]")
    area.first.wait_for(timeout=timeout_ms(120))
    chart_id = area.first.get_attribute("data-qx-chart-id")
    drawn = wait_page(page, OVERPRINTS, chart_id, lambda got: got is not None and got["finished"])
    area.first.scroll_into_view_if_needed()
    os.makedirs(SHOTS, exist_ok=True)
    area.first.screenshot(path=os.path.join(SHOTS, "report-accuracy-1280.png"))
    # the chart stands beside its table, in half the report's width: each bar group named
    assert drawn["width"] < 500 and {"ACC", "AUC", "F1", "LogLoss", "Brier"} <= set(drawn["texts"]), drawn
    assert drawn["overprints"] == [], drawn
