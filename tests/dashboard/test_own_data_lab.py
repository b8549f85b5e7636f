"""A user's own table through the dashboard in a real JupyterLab: a CSV uploaded through the
registry hub's dialog, processed in the data processing panel (target, protected feature,
train-test split), a model trained and registered on it in the training panel and tested
in the test panel, with Python's side checked after each step; the panels of models
opened before the processing run, which take the run's set (and the test panel the model
registered then) and compute as fresh panels do; and a second run under the same name,
which replaces the set only once "Override" is ticked, after the dialog said what goes
with it, and leaves the open panels, the registry hub and the report agreeing."""

import os
import uuid

from tests.dashboard.conftest import REPO
from tests.dashboard.lab_pages import CUT_TEXTS
from tests.dashboard.project_store import own_csv
from tests.slowness import timeout_ms

SHOTS = os.path.join(REPO, "build", "screenshots")

SETUP_CELL = """
from tests.dashboard.panel_helpers import few_trees, fresh_results, xgboost_scores
import ipywidgets as widgets
from quorix.dashboard.experiment import Experiment
from quorix.data.local_dataset import LocalDataSet
from tests.dashboard.project_store import one_thread

_limits = one_thread()
_limits.__enter__()
exp = Experiment(%(project)r)
road = widgets.VBox([]).add_class("qx-road")
panels = {}


def show(*launchers, below=False):
    \"\"\"Open the panels of these launchers of the project below the hub, in place of the last
    ones (with ``below``, under them); returns how many panels the road shows.\"\"\"
    shown = [getattr(exp, launcher)() for launcher in launchers]
    panels.update((launcher, widget._panel) for launcher, widget in zip(launchers, shown))
    road.children = (tuple(road.children) if below else ()) + tuple(shown)
    return len(road.children)


def registered(name):
    ds = LocalDataSet()
    ds.load_registered_data(name)
    return ds

"""

HUB_CELL = """
from quorix.dashboard.panels import RegistryPanel
RegistryPanel().show_panel()
"""

ROAD_CELL = "road"


def upload(nb, page, name):
    """The registry hub's upload of the CSV as ``name``: the file names the data set, "Register"
    stores it and closes the dialog."""
    page.locator(".qx-upload-data").click()
    dialog = page.locator(".qx-upload-dialog")
    dialog.wait_for(timeout=timeout_ms(60))
    dialog.locator("input[type=file]").set_input_files(
        files=[{"name": name + ".csv", "mimeType": "text/csv", "buffer": own_csv()}])
    page.wait_for_function(
        "(name) => { const f = document.querySelector('.qx-upload-dialog .qx-data-name input');"
        " return !!f && f.value === name; }", arg=name, timeout=timeout_ms(30))
    dialog.locator(".qx-register-data").click()
    page.get_by_text("Data Registered").wait_for(timeout=timeout_ms(60))
    dialog.wait_for(state="hidden")


def open_road(nb, data_prefix, project_prefix):
    """The hub and the road of a new project, with the CSV uploaded under a new name:
    (page, data-set name, project name, the processed set's name)."""
    tag = uuid.uuid4().hex[:6]
    name, project = data_prefix + " " + tag, project_prefix + "-" + tag
    page = nb.run(SETUP_CELL % {"project": project}, HUB_CELL, ROAD_CELL, timeout=240)
    upload(nb, page, name)
    return page, name, project, name + "_md_" + project


def process_every_column(nb, page, road):
    """In the processing panel on the road: every column ticked (the target stays the last
    one), then "PROCESS AND REGISTER" and "RUN" with the default split."""
    table = road.locator(".qx-feature-table")
    table.wait_for(timeout=timeout_ms(60))
    table.locator("thead input[type=checkbox]").check()
    every = ["credit limit", "default", "home owner", "months on book", "region", "years employed"]
    nb.wait_value("sorted(row['name'] for row in panels['data_process'].dp.selected)", every)
    road.locator(".qx-process").click()
    process = page.locator(".qx-process-dialog")
    process.wait_for()
    process.locator(".qx-run").click()
    road.get_by_text("Processing done.").wait_for(timeout=timeout_ms(120))


def test_own_csv_uploaded_processed_trained_and_tested(lab_notebook):
    nb = lab_notebook
    # 1. the registry hub: the file names the data set, "Register" stores it and closes the dialog
    page, name, project, processed = open_road(nb, "own data", "own")
    assert nb.value("(lambda ds: (ds.shape, ds.get_data_list(), int(ds.data['years employed'].isna().sum())))"
                    "(registered(%r))" % name) == ((120, 6), ["main"], 14)

    # 2. the processing panel offers the uploaded set: target, protected feature, split, register
    assert nb.value("exp.data_load(%r) or show('data_process')" % name) == 1
    road = page.locator(".qx-road")
    table = road.locator(".qx-feature-table")
    table.wait_for(timeout=timeout_ms(60))
    prep = "panels['data_process']"
    assert nb.value(prep + ".dataset_select.items") == [name]
    assert [row.split("\t")[1] for row in table.locator("tbody tr").all_inner_texts()] == [
        "credit limit", "home owner", "years employed", "region", "months on book"]  # the first page
    nb.pick(road.locator(".qx-target"), "default")
    nb.wait_value("(%s.dp.target_feature, %s.dp.task_type)" % (prep, prep), ("default", "Classification"))
    nb.pick(road.locator(".qx-protected"), "home owner")
    nb.wait_value(prep + ".dp.protected_features", ["home owner"])
    page.mouse.click(5, 5)  # closes the picker's menu
    table.locator("thead input[type=checkbox]").check()  # every row, not only the page shown
    every = ["credit limit", "default", "home owner", "months on book", "region", "years employed"]
    nb.wait_value("sorted(row['name'] for row in %s.dp.selected)" % prep, every)
    nb.wait_value("sorted(set(%s.active_features))" % prep, every)
    road.locator(".qx-process").click()
    process = page.locator(".qx-process-dialog")
    process.wait_for()
    field = process.locator(".qx-register-name")
    assert field.locator("input").is_enabled() and field.locator("input").input_value() == name + "_md"
    # measured in one go: the opening animation scales both alike
    (left, right), (field_left, field_right) = process.evaluate(
        "el => [el, el.querySelector('.qx-register-name')].map(e => { const r = e.getBoundingClientRect();"
        " return [r.left, r.right]; })")
    assert left <= field_left and field_right <= right, "the name field is wider than its dialog"
    assert process.locator(".qx-split input").is_checked()  # split at 0.2 by default
    process.get_by_text("Registered as " + processed).wait_for()
    process.locator(".qx-run").click()
    road.get_by_text("Processing done.").wait_for(timeout=timeout_ms(120))
    assert nb.value("(lambda ds: (ds.is_splitted, ds.target_feature_name, ds.task_type, ds.protected_feature_names,"
                    " len(ds.train_idx), len(ds.test_idx)))(registered(%r))" % processed) == (
        True, "default", "Classification", ["home owner"], 96, 24)

    # 3. the training panel trains on the processed set and registers the model
    assert nb.value("show('model_train')") == 1
    zoo = "panels['model_train']"
    road.get_by_role("button", name="Train", exact=True).wait_for(timeout=timeout_ms(60))
    assert nb.value(zoo + ".dataset_select.items") == [processed]
    road.get_by_role("button", name="Train", exact=True).click()
    trained = road.locator(".v-card", has_text="Trained Model Leaderboard")
    trained.locator("tbody tr", has_text="XGBoost").wait_for(timeout=timeout_ms(120))
    trained.locator("tbody tr", has_text="XGBoost").locator(".mdi-file-edit-outline").click()
    page.get_by_text("Model Registered").wait_for(timeout=timeout_ms(60))
    assert nb.value("[(r['Name'], r['Tags']['dataset']) for r in exp.mz.list_registered_models('XGBoost')"
                    ".to_dict('records')]") == [("XGBoost", processed)]

    # 4. the test panel tests that model on the processed set: scores and the residual chart
    assert nb.value("show('model_test')") == 1
    tester = "panels['model_test']"
    nb.wait_text("LogLoss", timeout=120)
    assert nb.value("(%s.dataset_select.v_model, %s.target_model.name)" % (tester, tester)) == (
        processed, "XGBoost")
    nb.wait_value(tester + ".switch_dict['performance']['latest_result'] is not None", True, timeout=60)
    residual = tester + ".param_dict['performance']['residual_feature']"
    assert nb.value("(%s['default'], %s['info'][-1])" % (residual, residual)) == ("credit limit", "default")
    # the labelled target on the residual chart's axis, when picked there
    nb.value("%s.__setitem__('output', 'default') or %s._update_performance()" % (residual, tester))
    assert nb.value(tester + ".switch_dict['performance']['latest_result'].options['xAxis'][0]['data']") == [
        "no", "yes"]
    charts = road.locator(".qx-chart")
    page.wait_for_function("() => Array.from(document.querySelectorAll('.qx-road .qx-chart'))"
                           ".some(el => el.getAttribute('data-qx-drawn'))", timeout=timeout_ms(60))
    assert all(area["error"] is None for area in nb.chart_areas())
    assert charts.count() >= 1


def test_panels_opened_before_the_run_take_its_set(lab_notebook):
    """The README's own-table road with the panels of models opened right after ``data_load``:
    empty pickers, then the processing run's set, and TRAIN and APPLY as in fresh panels."""
    nb = lab_notebook
    nb.viewport = {"width": 1280, "height": 1800}
    page, name, project, processed = open_road(nb, "own early", "early")

    assert nb.value("exp.data_load(%r) or show('model_train', 'model_test', 'data_process')" % name) == 3
    road = page.locator(".qx-road")
    zoo, tester = road.locator(".qx-panel").nth(0), road.locator(".qx-panel").nth(1)
    tester.get_by_text("No data set of the project has a train-test split yet").wait_for(timeout=timeout_ms(60))
    for panel in ("model_train", "model_test"):
        assert nb.value("(panels[%r].dataset_select.items, panels[%r].dataset_select.disabled)" % (panel, panel)) == (
            [], True)

    process_every_column(nb, page, road)

    # both earlier panels show the run's set, and say so; the test panel's tabs no longer wait for it
    taken = processed + " is selected: the project's first data set with a train-test split."
    for panel in (zoo, tester):
        panel.get_by_text(taken).wait_for(timeout=timeout_ms(60))
        assert processed in panel.locator(".qx-dataset-select").inner_text()
    # the note names the set in full at 1280 px (a name of no blanks breaks where it must)
    assert [text for text in page.evaluate(CUT_TEXTS) if "is selected" in text] == []
    os.makedirs(SHOTS, exist_ok=True)
    tester.locator(".qx-dataset-taken").screenshot(path=os.path.join(SHOTS, "dataset-taken-1280.png"))
    assert not road.get_by_text("No data set of the project has a train-test split yet").count()
    for key in ("model_train", "model_test"):
        assert nb.value("(panels[%r].dataset_select.v_model, panels[%r].ds.name, panels[%r].ds.is_splitted)"
                        % (key, key, key)) == (processed, processed, True)
    assert nb.value("panels['model_test'].data_select.v_model") == "test"

    # TRAIN in the training panel opened before the run; its model registered for the project
    nb.value("few_trees(panels['model_train'])")
    zoo.get_by_role("button", name="Train", exact=True).click()
    trained = zoo.locator(".v-card", has_text="Trained Model Leaderboard")
    trained.locator("tbody tr", has_text="XGBoost").wait_for(timeout=timeout_ms(120))
    assert not zoo.get_by_text("Unknown dataset name").count()
    early = nb.value("xgboost_scores(panels['model_train'])")
    trained.locator("tbody tr", has_text="XGBoost").locator(".mdi-file-edit-outline").click()
    page.get_by_text("Model Registered", exact=True).wait_for(timeout=timeout_ms(60))

    # the test panel opened before the run shows the model by itself and says so, then APPLY
    tester.get_by_text("XGBoost is selected: the project's model registered last.").wait_for(
        timeout=timeout_ms(120))
    assert "XGBoost" in tester.locator(".v-select", has_text="Select Model").inner_text()
    assert nb.value("panels['model_test'].target_model_select.items") == ["XGBoost"]
    tester.get_by_text("LogLoss").first.wait_for(timeout=timeout_ms(120))
    assert not tester.get_by_text("Please select a model.").count()
    nb.value("panels['model_test'].performance_table.__setattr__('desserts', [])")
    tester.locator(".qx-apply").click()
    nb.wait_value("len(panels['model_test'].performance_table.desserts) > 0", True, timeout=120)
    applied = nb.value("panels['model_test'].performance_table.desserts")

    fresh_scores, fresh_table = nb.value("fresh_results(exp)", timeout=240)
    assert early == fresh_scores and applied == fresh_table
    assert nb.value("panels['model_test'].target_model.name") == "XGBoost"


def test_a_second_run_under_the_same_name(lab_notebook):
    """PROCESS AND REGISTER again under the set's name: the dialog says what replacing takes
    with it and RUN waits for "Override" (another name keeps everything); replaced, the set's
    models and results leave the project, and the open panels, the registry hub and the
    report agree; the next model registered is taken by the test panel."""
    nb = lab_notebook
    page, name, project, processed = open_road(nb, "own again", "again")
    assert nb.value("exp.data_load(%r) or show('data_process')" % name) == 1
    road = page.locator(".qx-road")
    process_every_column(nb, page, road)
    nb.value("__import__('tests.dashboard.project_store', fromlist=['x']).register_small_models(exp, %r, ['m1', 'm2'])"
             " and __import__('tests.dashboard.test_registry_view', fromlist=['x']).add_result(exp, 'on-set', %r)"
             % (processed, processed), timeout=240)
    assert nb.value("show('model_test', 'test_weakness', 'model_leaderboard', below=True)") == 4
    prep, tester, weakness, board = (road.locator(".qx-panel").nth(i) for i in range(4))
    board.locator("tbody tr", has_text="m1").wait_for(timeout=timeout_ms(120))
    tester.get_by_text("LogLoss").first.wait_for(timeout=timeout_ms(120))
    hub = page.locator(".qx-panel").first
    nb.click_tab("Experiment")
    hub.locator("tbody tr", has_text=project).locator(".qx-view-model").click()
    hub.locator("tbody tr", has_text=processed).nth(1).wait_for(timeout=timeout_ms(60))
    assert hub.locator("tbody tr", has_text=processed).count() == 2  # one row per model

    # the name is taken: the dialog says what replacing does, RUN waits for "Override"
    note = (processed + ' is registered already. Running replaces it and deletes what the project made on it: '
            '2 models (m1, m2) and 1 registered test result. Tick "Override" to replace it, or type another name.')
    prep.locator(".qx-process").click()
    dialog = page.locator(".qx-process-dialog")
    dialog.get_by_text(note).wait_for(timeout=timeout_ms(60))
    assert dialog.locator(".qx-run").is_disabled() and dialog.locator(".qx-override").is_visible()
    # another name is free: RUN registers it beside the set and takes nothing away
    field = dialog.locator(".qx-register-name input")
    field.fill("other")
    dialog.locator(".qx-name-taken").wait_for(state="hidden", timeout=timeout_ms(30))
    dialog.locator(".qx-run").click()
    prep.get_by_text("Processing done.").wait_for(timeout=timeout_ms(120))
    assert nb.value("[r['Name'] for r in exp.registered_models()], list(exp.list_testsuite()['Name'])") == (
        ["m1", "m2"], ["on-set"])
    assert hub.locator("tbody tr", has_text=processed).count() == 2

    # back on the set's name, "Override" ticked: RUN replaces it
    prep.locator(".qx-process").click()
    dialog.wait_for()
    field.fill(name + "_md")
    dialog.get_by_text(note).wait_for(timeout=timeout_ms(30))
    assert dialog.locator(".qx-run").is_disabled()
    dialog.locator(".qx-override input").check()
    nb.wait_value("panels['data_process'].dp.other_setting_widget.override", True)
    dialog.locator(".qx-run").click()
    prep.get_by_text("Processing done. " + processed + " was replaced; the project's 2 models and 1 registered "
                     "test result made on it were deleted.").wait_for(timeout=timeout_ms(120))

    # the project, the open panels, the hub and the report agree: no model, no result on the set
    assert nb.value("([r['Name'] for r in exp.registered_models()], list(exp.list_testsuite()['Name']),"
                    " list(LocalDataSet().list_registered_data()['Name']).count(%r))" % processed) == ([], [], 1)
    for panel, key in ((tester, "model_test"), (weakness, "test_weakness")):
        panel.get_by_text("Please select a model.").first.wait_for(timeout=timeout_ms(60))
        assert nb.value("(panels[%r].target_model_select.items, panels[%r].target_model_select.v_model)"
                        % (key, key)) == ([], None)
    board.get_by_text("No data available").wait_for(timeout=timeout_ms(60))
    hub.get_by_text("No data available").wait_for(timeout=timeout_ms(60))
    assert hub.locator("tbody tr", has_text=processed).count() == 0

    # the next model registered on the new set: the test panel takes it and says so, the hub lists it
    nb.value("__import__('tests.dashboard.project_store', fromlist=['x']).register_small_models(exp, %r, ['m3'])"
             " and None" % processed, timeout=240)
    tester.get_by_text("m3 is selected: the project's model registered last.").wait_for(timeout=timeout_ms(120))
    tester.get_by_text("LogLoss").first.wait_for(timeout=timeout_ms(120))
    hub.locator("tbody tr", has_text=processed).filter(has_text="m3").wait_for(timeout=timeout_ms(60))
    board.locator("tbody tr", has_text="m3").wait_for(timeout=timeout_ms(60))
