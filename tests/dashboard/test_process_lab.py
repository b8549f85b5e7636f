"""The data processing widgets in a real JupyterLab: menus, dialog and callbacks."""

import json
import re

from tests.slowness import timeout_ms

SETTINGS_CELL = """
import ipywidgets as widgets
from quorix.dashboard.custom_widgets.process import (
    BinningWidget, EncodingWidget, ImputationWidget, ScalingWidget)

said = widgets.Label("nothing yet").add_class("qx-said")
state = widgets.Label("").add_class("qx-state")
def record(kind, settings):
    said.value = "%s %r" % (kind, dict(settings))
feats = [{"name": "a", "type": "numerical", "unique": 3}, {"name": "c", "type": "categorical"}]
b = BinningWidget(features=feats, disabled=False)
s = ScalingWidget(features=feats, disabled=False)
e = EncodingWidget(features=[], disabled=False)
i = ImputationWidget(features=feats, disabled=False)
for w in (b, s, e, i):
    w.parent_set_func = record
def show_state(change=None):
    state.value = "min=%d max=%d imputation_open=%s" % (s.scale_min, s.scale_max, i.show)
s.observe(show_state, ["scale_min", "scale_max"])
i.observe(show_state, ["show"])
show_state()
widgets.VBox([widgets.HBox([b, s, e, i]), said, state])
"""


def wait_text(page, selector, text):
    page.wait_for_function("([sel, text]) => { const el = document.querySelector(sel);"
                           " return !!el && el.innerText.trim() === text; }",
                           arg=[selector, text], timeout=timeout_ms(15))


def pick(page, field, item):
    """Choose an entry of a Vuetify select."""
    field.click()
    page.locator(".v-overlay__content .v-list-item", has_text=item).first.click()


def open_menu(page, word):
    page.locator(".qx-settings-activator", has_text=word).locator(".v-icon").click()
    card = page.locator(".qx-settings-card")
    card.wait_for()
    return card


def test_settings_menus_in_jupyterlab(lab_notebook):
    page = lab_notebook.run(SETTINGS_CELL)
    page.wait_for_selector(".qx-settings-activator", timeout=timeout_ms(60))
    icons = page.locator(".qx-settings-activator .v-icon")
    assert page.locator(".qx-settings-activator").all_inner_texts() == [
        "Binning ", "Scaling ", "Encoding ", "Imputation "]  # the word, a blank, the icon
    classes = icons.evaluate_all("els => els.map(e => e.className)")
    assert ["mdi-chart-histogram" in classes[0], "mdi-tune-vertical" in classes[1],
            "mdi-clipboard-list-outline" in classes[2], "mdi-basket-fill" in classes[3]] == [True] * 4
    # no features: a grey icon that cannot be clicked; otherwise blue
    assert "v-icon--disabled" in classes[2] and "text-blue" not in classes[2]
    assert all("text-blue" in c and "v-icon--disabled" not in c for c in classes[:2] + classes[3:])
    glyphs = icons.evaluate_all("els => els.map(e => getComputedStyle(e, '::before').content)")
    assert all(g not in ("none", "normal", '""') for g in glyphs)

    # a click outside closes a menu
    open_menu(page, "Binning")
    page.mouse.click(1300, 1700)
    page.locator(".qx-settings-card").wait_for(state="detached")

    # binning: Quantile with 5 bins on every numerical feature
    card = open_menu(page, "Binning")
    assert card.locator(".v-card-title").inner_text() == "Binning Settings"
    pick(page, card.locator(".qx-method"), "Quantile")
    # the field shows the refusal "Set" would give (the kernel reads the text as typed)
    not_whole = card.get_by_text('Bins: "abc" is not a whole number; allowed is a number of bins from 2 to 1000.')
    card.locator(".qx-bins input").fill("abc")
    not_whole.wait_for()
    card.locator(".qx-bins input").fill("5")
    not_whole.wait_for(state="detached")
    one_bin = card.get_by_text("Bins must be a number of bins from 2 to 1000, got 1.")
    card.locator(".qx-bins input").fill("1")  # a single bin: the binning step takes 2 or more
    one_bin.wait_for()
    card.locator(".qx-bins input").fill("5")
    one_bin.wait_for(state="detached")
    # no scope yet: "Set" is greyed and the menu says why
    hint = card.locator(".qx-set-hint")
    assert card.locator(".qx-set").is_disabled()
    assert hint.inner_text() == 'Tick an "Apply to all" box or choose features to enable Set.'
    card.locator(".qx-scope input").check()
    hint.wait_for(state="detached")
    set_button = card.locator(".qx-set")
    page.wait_for_function("() => !document.querySelector('.qx-settings-card .qx-set').disabled")
    set_button.click()
    wait_text(page, ".qx-said", "binning {'a': 'Quantile: 5'}")
    card.wait_for(state="detached")

    # scaling: a bound that is not a whole number changes nothing and shows a hint
    card = open_menu(page, "Scaling")
    pick(page, card.locator(".qx-method"), "Minmax")
    card.locator(".qx-min input").fill("1.5")
    card.get_by_text("Enter a whole number").wait_for()
    assert set_button.is_disabled()
    # a whole number in any notation, by the kernel's rule of typed numbers
    card.locator(".qx-min input").fill("2e0")
    wait_text(page, ".qx-state", "min=2 max=1 imputation_open=False")
    card.locator(".qx-min input").fill("1.0000000000000001")
    card.get_by_text("Enter a whole number").wait_for()
    card.locator(".qx-min input").fill("3.0")
    wait_text(page, ".qx-state", "min=3 max=1 imputation_open=False")
    card.locator(".qx-scope input").first.check()
    card.locator(".qx-set").click()
    wait_text(page, ".qx-said", "scaling {'a': 'Minmax: [3, 1]', 'c': 'Minmax: [3, 1]'}")
    card.wait_for(state="detached")

    # imputation: the icon only opens its menu, a second click keeps it open
    card = open_menu(page, "Imputation")
    wait_text(page, ".qx-state", "min=3 max=1 imputation_open=True")
    page.locator(".qx-settings-activator", has_text="Imputation").locator(".v-icon").click()
    page.wait_for_timeout(timeout_ms(0.5))
    assert card.is_visible()
    wait_text(page, ".qx-state", "min=3 max=1 imputation_open=True")
    assert card.locator(".qx-scope").all_inner_texts() == ["Apply to all numerical features"]  # "Mean"
    pick(page, card.locator(".qx-method"), "Constant")
    assert card.locator(".qx-scope").all_inner_texts() == [
        "Apply to all features", "Apply to all numerical features", "Apply to all categorical features"]
    # names typed into the feature box, or picked from it
    card.locator(".qx-feature-box input").fill("x y")
    page.keyboard.press("Enter")
    card.locator(".qx-feature-box").click()
    page.locator(".v-overlay__content .v-list-item").filter(has_text=re.compile("^c$")).click()
    assert card.locator(".qx-set").is_disabled()  # no value typed yet
    card.locator(".qx-const input").fill("New York")
    page.wait_for_function("() => !document.querySelector('.qx-settings-card .qx-set').disabled")
    card.locator(".qx-set").click()
    wait_text(page, ".qx-said", "imputation {'x y': 'Constant: New York', 'c': 'Constant: New York'}")
    card.wait_for(state="detached")


PANEL_CELL = """
import json
import ipywidgets as widgets
from quorix.dashboard.custom_widgets.process import (
    BinningWidget, DataProcessWidget, EncodingWidget, ImputationWidget, ScalingWidget, SplitAndSampleWidget)

said = widgets.Label("nothing yet").add_class("qx-said")
task = widgets.Label("").add_class("qx-task-settings")
HEADERS = [{"text": "Feature", "value": "name", "align": "start"}, {"text": "Type", "value": "type"},
           {"text": "Unique", "value": "unique"}, {"text": "Missing", "value": "missing"}]
HEADERS += [{"text": t.title(), "value": t, "sortable": False}
            for t in ("imputation", "binning", "encoding", "scaling")]
def row(name, type_):
    return {"name": name, "missing": 1, "unique": 4, "type": type_, "imputation": "-", "binning": "-",
            "encoding": "-", "scaling": "-"}
rows = [row("a", "numerical"), row("c", "categorical"), row("<b>y</b>", "numerical")]
iw, bw, ew, sw = (cls(features=[], disabled=False)
                  for cls in (ImputationWidget, BinningWidget, EncodingWidget, ScalingWidget))
ss = SplitAndSampleWidget()
dp = DataProcessWidget(headers=HEADERS, rows=rows, impute_widget=iw, binning_widget=bw, encoding_widget=ew,
                       scaling_widget=sw, other_setting_widget=ss, target_features=[])
dp.used_rows = rows
dp.target_features = [r["name"] for r in rows]
dp.target_feature, dp.task_type, dp.sample_weights = "<b>y</b>", "Regression", ["a", "c"]
ss.register_name = "demo_md"

# what the panel does with the callbacks, in short
def select(picked):
    for w in (iw, sw):
        w.features = picked
    bw.features = [r for r in picked if r["type"] == "numerical"]
    ew.features = [r for r in picked if r["type"] == "categorical"]
    ss.disabled = not picked
    said.value = "selected %s" % [r["name"] for r in picked]
def set_preprocess(kind, settings):
    dp.used_rows = [dict(r, **{kind: settings.get(r["name"], r[kind])}) for r in dp.used_rows]
    said.value = "%s %r" % (kind, dict(settings))
def split(settings):
    said.value = "split %s" % json.dumps(settings)
    dp.status, dp.msg = "success", "stored"
dp.handle_select_feature_func = select
dp.handle_change_feature_type = lambda r, t: setattr(said, "value", "type %s %s" % (r["name"], t))
dp.update_table_func = lambda: setattr(said, "value", "update")
dp.observe(lambda change: setattr(task, "value", json.dumps(dp.settings)), ["settings"])
for w in (iw, bw, ew, sw):
    w.parent_set_func = set_preprocess
ss.parent_process_func = lambda: setattr(said, "value", "process")
ss.parent_split_func = split
widgets.VBox([dp, said, task, DataProcessWidget()])
"""


def test_data_process_widget_in_jupyterlab(lab_notebook):
    page = lab_notebook.run(PANEL_CELL)
    table = page.locator(".qx-feature-table")
    table.wait_for(timeout=timeout_ms(60))
    page.wait_for_function("() => document.querySelectorAll('.qx-feature-table thead .qx-settings-activator')"
                           ".length === 4 && !!document.querySelector('.qx-process')", timeout=timeout_ms(30))
    # the settings widgets stand in the headers of their columns; cells are text
    heads = [t.strip() for t in table.locator("thead th").all_inner_texts()]
    assert heads == ["", "Feature", "Type", "Unique", "Missing", "Imputation", "Binning", "Encoding", "Scaling"]
    body = [r.split("\t") for r in table.locator("tbody tr").all_inner_texts()]
    assert [r[1:5] for r in body] == [["a", "numerical", "4", "1"], ["c", "categorical", "4", "1"],
                                      ["<b>y</b>", "numerical", "4", "1"]]
    assert page.locator(".qx-start").inner_text() == (
        "Plese select dataset to get started. Or cannot find any valid features in the selected datasets.")
    assert page.locator(".qx-status").count() == 0
    process = page.locator(".qx-process")
    assert process.text_content().strip() == "Process and register" and process.is_disabled()
    assert "<b>y</b>" in page.locator(".qx-target").inner_text()

    # target and task type: the task-settings record follows both pickers
    pick(page, page.locator(".qx-target"), "a")
    wait_text(page, ".qx-task-settings", json.dumps(
        {"target_feature": "a", "task_type": "Regression", "sample_weight": None}))
    pick(page, page.locator(".qx-task-type"), "Classification")
    wait_text(page, ".qx-task-settings", json.dumps(
        {"target_feature": "a", "task_type": "Classification", "sample_weight": None}))

    # ticking rows reaches the owner, which hands them to the settings widgets
    table.locator("tbody tr").nth(0).locator("input[type=checkbox]").check()
    wait_text(page, ".qx-said", "selected ['a']")
    table.locator("tbody tr").nth(1).locator("input[type=checkbox]").check()
    wait_text(page, ".qx-said", "selected ['a', 'c']")
    card = open_menu(page, "Binning")
    card.locator(".qx-scope input").check()
    card.locator(".qx-set").click()
    wait_text(page, ".qx-said", "binning {'a': 'Uniform: 10'}")
    page.wait_for_function("() => document.querySelector('.qx-feature-table tbody tr').innerText"
                           ".includes('Uniform: 10')")

    # the type menu of a row
    table.locator(".qx-type").nth(1).click()
    page.locator(".v-overlay__content .v-list-item", has_text="numerical").click()
    wait_text(page, ".qx-said", "type c numerical")

    # the dialog: "Process and register" opens it, Escape closes it, "Run" hands the run settings over
    dialog = page.locator(".qx-process-dialog")
    process.click()
    dialog.wait_for()
    page.keyboard.press("Escape")
    dialog.wait_for(state="hidden")
    process.click()
    wait_text(page, ".qx-said", "process")
    dialog.wait_for()
    assert dialog.locator(".v-card-title").inner_text() == "Process and Register"
    assert [h.strip() for h in dialog.locator("h3").all_inner_texts()] == [
        "Subsampling", "Train-Test Split", "Register"]
    assert dialog.locator(".qx-register-name input").input_value() == "demo_md"
    dialog.locator(".qx-sample input").check()
    dialog.locator(".qx-run").click()
    wait_text(page, ".qx-said", "split " + json.dumps({
        "split": {"ratio": "0.2", "random_state": "0"},
        "sample": {"method": "Random", "ratio": "0.2", "random_state": "0"},
        "register": {"name": "demo_md"}}))
    dialog.wait_for(state="detached")
    wait_text(page, ".qx-status", "Processing done. stored")
