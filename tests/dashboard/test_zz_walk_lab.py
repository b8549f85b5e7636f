import time, uuid, pytest
from tests.dashboard.test_own_data_lab import SETUP_CELL, HUB_CELL, ROAD_CELL

@pytest.mark.parametrize("csv, target, protected", [("credit labelled.csv", "Flagdefault", "Sex"),
                                                    ("missing.csv", "target", "clinic"),
                                                    ("housing.csv", "MedHouseVal", None)])
def test_walk(lab_notebook, csv, target, protected):
    nb = lab_notebook
    tag = uuid.uuid4().hex[:4]
    stem = csv[:-4]
    project = "walk-" + tag
    page = nb.run(SETUP_CELL % {"project": project}, HUB_CELL, ROAD_CELL, timeout=240)
    page.locator(".qx-upload-data").click()
    dialog = page.locator(".qx-upload-dialog"); dialog.wait_for(timeout=60000)
    t = time.time()
    dialog.locator("input[type=file]").set_input_files("/tmp/road/" + csv)
    page.wait_for_function("(name) => document.querySelector('.qx-upload-dialog .qx-data-name input').value === name", arg=stem, timeout=30000)
    dialog.locator(".qx-override input").check()
    dialog.locator(".qx-register-data").click()
    page.get_by_text("Data Registered").wait_for(timeout=120000)
    print(csv, "upload+register s", round(time.time() - t, 1))
    page.screenshot(path="/tmp/road/w-%s-1.png" % stem)
    nb.value("exp.data_load(%r, override=True) or show('data_process')" % stem)
    road = page.locator(".qx-road")
    road.locator(".qx-feature-table").wait_for(timeout=60000)
    nb.pick(road.locator(".qx-target"), target)
    if protected:
        nb.pick(road.locator(".qx-protected"), protected)
        page.mouse.click(5, 5)
    road.locator(".qx-feature-table thead input[type=checkbox]").check()
    page.wait_for_timeout(500)
    road.screenshot(path="/tmp/road/w-%s-2.png" % stem)
    print("active", nb.value("len(panels['data_process'].active_features)"))
    road.locator(".qx-process").click()
    page.locator(".qx-process-dialog .qx-run").click()
    t = time.time()
    road.get_by_text("Processing done.").wait_for(timeout=180000)
    print("process s", round(time.time() - t, 1))
    nb.value("show('model_train')")
    road.get_by_role("button", name="Train", exact=True).wait_for(timeout=60000)
    t = time.time()
    road.get_by_role("button", name="Train", exact=True).click()
    trained = road.locator(".v-card", has_text="Trained Model Leaderboard")
    trained.locator("tbody tr", has_text="XGBoost").wait_for(timeout=300000)
    print("train s", round(time.time() - t, 1))
    trained.locator("tbody tr", has_text="XGBoost").locator(".mdi-file-edit-outline").click()
    page.get_by_text("Model Registered").wait_for(timeout=60000)
    t = time.time()
    nb.value("show('model_test')")
    road.get_by_text("Residual Plot").wait_for(timeout=300000) if False else page.wait_for_function("() => Array.from(document.querySelectorAll('.qx-road .qx-chart')).some(el => el.getAttribute('data-qx-drawn'))", timeout=300000)
    print("test s", round(time.time() - t, 1))
    road.screenshot(path="/tmp/road/w-%s-3.png" % stem)
    if protected:
        nb.value("show('test_fairness')")
        page.wait_for_timeout(3000)
        road.screenshot(path="/tmp/road/w-%s-4.png" % stem)
        print("fair", nb.value("[a.children[0] for a in panels['test_fairness'].get_loading_error(require_protected=True)]"))
