"""Every panel's main view fits a notebook at the window widths notebooks have.

Each case opens one panel in a real JupyterLab window of 1280 or 1920 pixels, brings it to
its main view (models picked, a model trained where the view needs one), waits until it is
drawn and then measures it in the page (``lab_pages.LAYOUT_PROBLEMS``): no card, chart or
table beyond the output area, no chart or table beyond its card, no cut header or tab
label, no chart title under its icons, every scrolling row table showing five rows or all
it has, no heading over a field label, and no open dialog wider than the output area.  A
screenshot of each case is saved under ``build/screenshots/`` for a person to look at.
"""

from __future__ import annotations

import os

import pytest

from tests.dashboard.conftest import REPO
from tests.dashboard.lab_pages import add_tuned_row, fit_problems, wait_page
from tests.slowness import timeout_ms

SHOTS = os.path.join(REPO, "build", "screenshots")

SETUP = """
from tests.dashboard.project_store import lab_project

exp = lab_project(%(task)r, %(name)r, models=%(models)r)
"""

# Fourteen features, three of them protected: long row tables and real fairness groups.
WIDE_SETUP = """
from tests.dashboard.project_store import make_project, one_thread, register_fairness_dataset, register_small_models

register_fairness_dataset("Classification", name=%(name)r)
exp = make_project(%(name)r, dataset=%(name)r)
register_small_models(exp, %(name)r, %(models)r)
limits = one_thread()
limits.__enter__()
"""

REGISTRY = """
from quorix.dashboard.panels import RegistryPanel

RegistryPanel().show_panel()
"""

# What the panel's output shows while it settles: charts drawn, rows and cards counted.
SETTLED = """() => {
  const cells = document.querySelectorAll('.jp-NotebookPanel:not(.lm-mod-hidden) .jp-CodeCell');
  const out = cells[cells.length - 1].querySelector('.jp-OutputArea');
  const charts = Array.from(out.querySelectorAll('.qx-chart')).filter(el => el.offsetParent !== null);
  return {charts: charts.length,
          drawn: charts.filter(el => el.getAttribute('data-qx-drawn') || el.getAttribute('data-qx-error')).length,
          rows: out.querySelectorAll('tbody tr').length, cards: out.querySelectorAll('.v-card').length,
          busy: out.querySelectorAll('.v-progress-circular, .v-progress-linear--active').length,
          width: Math.round(out.getBoundingClientRect().width)};
}"""


def pick_models(*names):
    """A step choosing ``names`` in the panel's model picker and closing its menu."""
    def step(nb, page):
        nb.pick(".qx-model-select", names[0])
        for name in names[1:]:
            page.locator(".v-overlay__content .v-list-item").filter(
                has=page.get_by_text(name, exact=True)).first.click()
        page.keyboard.press("Escape")
        page.locator(".qx-panel-title").click()
        nb.wait_value("[m.name for m in panel.models] if panel.models else "
                      "getattr(panel.model, 'name', None)",
                      lambda got: got == list(names) or got == names[0], timeout=60)
    return step


def train(nb, page):
    page.get_by_role("button", name="Train", exact=True).click()
    board = page.locator(".v-card", has_text="Trained Model Leaderboard")
    board.locator("tbody tr").first.wait_for(timeout=timeout_ms(120))


def tune(nb, page):
    """A two-point grid over max_depth, tuned: the panel's leaderboard and chart show."""
    add_tuned_row(nb, page, "max_depth", (("Min", "2"), ("Max", "3"), ("Grid Size", "2")))
    page.locator(".qx-tune").click()
    page.wait_for_function("() => document.querySelectorAll('.qx-tune-leaderboard tbody tr').length === 2",
                           timeout=timeout_ms(180))


def tab(label):
    def step(nb, page):
        nb.click_tab(label)
    return step


# panel -> (task of its data set, "wide" for the fourteen-feature one, None for no project;
#           models, launcher, steps to its main view)
PANELS = {
    "data_summary": ("wide", (), "exp.data_summary()", [tab("Numeric")]),
    "data_process": ("wide", (), "exp.data_process()", []),
    "bi_2d": ("Regression", (), "exp.bi_2d()", []),
    "tri_3d": ("Regression", (), "exp.tri_3d()", []),
    "eda_multivariate": ("wide", (), "exp.eda_multivariate()", [tab("PCA")]),
    "model_compare": ("Regression", ("cmp-a", "cmp-b"), "exp.model_compare()", [pick_models("cmp-a", "cmp-b")]),
    "model_train": ("Regression", (), "exp.model_train()", [train]),
    "model_tune": ("Regression", (), "exp.model_tune()", [tune]),
    "model_leaderboard": ("Regression", ("lb-model",), "exp.model_leaderboard()", []),
    "model_test": ("Classification", ("lab-gbm",), "exp.model_test()", []),
    "test_explainability": ("Regression", ("lab-xgb",), "exp.test_explainability()", []),
    "test_weakness": ("Regression", ("lab-xgb",), "exp.test_weakness()", []),
    "test_fairness": ("wide", ("lab-gbm",), "exp.test_fairness()", [pick_models("lab-gbm")]),
    "registry": (None, (), None, []),
}


# The buttons that open the dialogs of a panel's main view (the register dialog where a
# panel has one).
DIALOGS = {
    "data_summary": [".qx-register-btn", "button:has-text('Feature Types')"],
    "model_train": [".qx-panel-body tbody .mdi-text-box-search-outline"],
    "model_leaderboard": [".qx-panel-body tbody .mdi-text-box-search-outline"],
    "registry": ["button:has-text('Upload Data')"],
}
OPEN_DIALOG = ".v-overlay--active.v-dialog > .v-overlay__content"


def dialog_problems(page, opener):
    """What does not fit while the dialog that ``opener`` opens is open; closes it again."""
    page.locator(opener).first.click()
    page.locator(OPEN_DIALOG).first.wait_for(timeout=timeout_ms(30))
    page.wait_for_timeout(timeout_ms(0.5))  # the opening transition
    problems = fit_problems(page, dialogs_only=True)
    page.keyboard.press("Escape")
    if page.locator(OPEN_DIALOG).count():
        page.mouse.click(5, page.viewport_size["height"] - 5)  # outside the dialog
    page.locator(OPEN_DIALOG).first.wait_for(state="detached", timeout=timeout_ms(30))
    return problems


def settle(nb, page):
    """Wait until the kernel is idle and the panel's output stays the same for a while."""
    nb.value("None", timeout=120)
    last = {"seen": None, "same": 0}

    def steady(got):
        ready = got["busy"] == 0 and got["drawn"] == got["charts"]
        last["same"] = last["same"] + 1 if ready and got == last["seen"] else 0
        last["seen"] = got
        return last["same"] >= 4

    wait_page(page, SETTLED, None, steady, timeout=60)


@pytest.mark.parametrize("width", [1280, 1920])
@pytest.mark.parametrize("panel", list(PANELS))
def test_panel_fits_the_notebook(lab_notebook, panel, width):
    nb = lab_notebook
    task, models, launcher, steps = PANELS[panel]
    nb.viewport = {"width": width, "height": 1100}
    if task is None:
        page = nb.run(REGISTRY)
    else:
        name = "fit-%s-%d" % (panel.replace("_", "-"), width)
        show = "widget = %s\npanel = widget._panel\nwidget" % launcher
        setup = WIDE_SETUP if task == "wide" else SETUP
        page = nb.run(setup % {"task": task, "name": name, "models": list(models)}, show, timeout=300)
    page.locator(".jp-CodeCell").last.locator(".v-card, .qx-panel").first.wait_for(timeout=timeout_ms(120))
    settle(nb, page)
    for step in steps:
        step(nb, page)
        settle(nb, page)
    page.locator(".jp-CodeCell").last.scroll_into_view_if_needed()
    os.makedirs(SHOTS, exist_ok=True)
    page.screenshot(path=os.path.join(SHOTS, "%s-%d.png" % (panel, width)))
    problems = fit_problems(page)
    openers = DIALOGS.get(panel, [".qx-register-btn"] if page.locator(".qx-register-btn").count() else [])
    for opener in openers:
        problems += dialog_problems(page, opener)
    assert problems == [], "\n".join(problems)
