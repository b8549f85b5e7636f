"""The registry hub in a real JupyterLab: a CSV uploaded through the dialog is registered
(the dialog then closes; Escape and its close button close it too) and deleted, and a
project's registered result is listed and deleted.  Uploads in a row store each its own
file, a dialog reopened after a failure starts clean, and of two views of one file input
only the one picked last is read.  A name of blanks is refused, and a new try takes
the error of the last one away at once."""

import socket
import uuid

from tests.dashboard.project_store import use_store
from tests.slowness import timeout_ms, timeout_s

SETUP_CELL = """
import pandas as pd
from quorix.dashboard.experiment import Experiment
from quorix.utils.results import ValidationResult
from tests.dashboard.project_store import register_small_dataset

raw = register_small_dataset("Regression", name="lab-reg-%(tag)s")
project = Experiment("lab-project-%(tag)s")
project.data_load(raw)
project.register_testsuite("lab-acc-%(tag)s", ValidationResult(
    "diagnose_accuracy_table", data=raw, model="xgb", inputs={"dataset": "test"}, value={},
    table=pd.DataFrame({"MSE": [0.25]})))
"""

PANEL_CELL = """
from quorix.dashboard.panels import RegistryPanel
RegistryPanel().show_panel()
"""

CSV = b"a,b,y\n1.0,u,0.5\n2.0,v,1.5\n3.0,w,2.5\n"


def row_with(table, text):
    return table.locator("tbody tr", has_text=text)


def _pick(page, dialog, name, data):
    """Pick ``data`` as ``name``.csv in the open dialog and wait until the name field shows
    ``name`` and REGISTER is enabled."""
    dialog.locator("input[type=file]").set_input_files(
        files=[{"name": name + ".csv", "mimeType": "text/csv", "buffer": data}])
    page.wait_for_function(
        "(name) => { const f = document.querySelector('.qx-upload-dialog .qx-data-name input');"
        " const b = document.querySelector('.qx-upload-dialog .qx-register-data');"
        " return !!f && f.value === name && !!b && !b.disabled; }", arg=name, timeout=timeout_ms(30))


def stored(home, tag):
    """(registered data-set names, registered result names of the project) in the lab's store."""
    from quorix.data.local_dataset import LocalDataSet
    from quorix.testsuite.validation_suite import LocalTestSuite

    with use_store(home):
        names = list(LocalDataSet().list_registered_data()["Name"])
        results = list(LocalTestSuite(name="lab-project-" + tag).list_registered_tests()["Name"])
    return names, results


def test_registry_hub_uploads_lists_and_deletes_in_jupyterlab(lab_notebook):
    tag = uuid.uuid4().hex[:6]
    upload = "lab-up-" + tag
    home = lab_notebook.server.root.parent / "mlflow"
    page = lab_notebook.run(SETUP_CELL % {"tag": tag}, PANEL_CELL, timeout=240)
    datasets = page.locator(".qx-datasets-tab .qx-registry")
    datasets.wait_for(timeout=timeout_ms(60))
    listed = datasets.locator("tbody").inner_text()
    assert all(demo in listed for demo in ("Demo-BikeShare", "Demo-CalHouse", "Demo-SimuCredit", "Demo-TwCredit"))
    assert row_with(datasets, "Demo-BikeShare").locator(".qx-delete").count() == 0  # demonstration sets stay

    # the dialog: pick a 3-row CSV, the name follows the file, "Register" stores it
    page.locator(".qx-upload-data").click()
    dialog = page.locator(".qx-upload-dialog")
    dialog.wait_for()
    assert dialog.locator(".v-card-title").inner_text() == "Upload Data"
    register = dialog.locator(".qx-register-data")
    assert register.is_disabled()
    _pick(page, dialog, upload, CSV)
    register.click()
    page.get_by_text("Data Registered").wait_for(timeout=timeout_ms(60))
    row_with(datasets, upload).wait_for(timeout=timeout_ms(30))
    names, _ = stored(home, tag)
    assert upload in names
    # the registration closed the dialog; the confirmation closes itself
    dialog.wait_for(state="hidden")
    page.get_by_text("Data Registered").wait_for(state="hidden", timeout=timeout_ms(30))
    # Escape, the close button and a click outside close the dialog too
    for close in (lambda: page.keyboard.press("Escape"), lambda: dialog.locator(".qx-upload-close").click(),
                  lambda: page.mouse.click(5, 5)):
        page.locator(".qx-upload-data").click()
        dialog.wait_for()
        close()
        dialog.wait_for(state="hidden")

    # one click on its "Delete" removes it from the store and the list
    row_with(datasets, upload).locator(".qx-delete").click()
    row_with(datasets, upload).wait_for(state="detached", timeout=timeout_ms(30))
    names, results = stored(home, tag)
    assert upload not in names and results == ["lab-acc-" + tag]

    # the Experiment tab: the project, its registered result, and that result's deletion
    page.locator(".qx-tab", has_text="Experiment").click()
    experiments = page.locator(".qx-registry").filter(has=page.locator("th", has_text="Testsuite"))
    project = row_with(experiments, "lab-project-" + tag)
    project.wait_for(timeout=timeout_ms(30))
    assert "lab-reg-" + tag in project.inner_text()
    project.locator(".qx-view-testsuite").click()
    result = row_with(page.locator(".qx-registry"), "lab-acc-" + tag)
    result.wait_for(timeout=timeout_ms(30))
    assert page.locator(".qx-registry .v-card-title", has_text="Testsuite").count() == 1
    assert "lab-reg-" + tag in result.inner_text() and "test" in result.inner_text()
    result.locator(".qx-delete").click()
    result.wait_for(state="detached", timeout=timeout_ms(30))
    assert stored(home, tag)[1] == []
    # back to the list through the "All" crumb
    page.locator(".qx-registry .v-breadcrumbs-item--link", has_text="All").click()
    project.wait_for(timeout=timeout_ms(30))
    assert project.locator(".qx-view-testsuite").count() == 0


UPLOADS_CELL = """
import io
import pandas as pd
from quorix.data.local_dataset import LocalDataSet
from quorix.dashboard.panels import RegistryPanel


def same_as_file(name, text):
    \"\"\"(shape, columns, whether every value equals the file's) of the data set registered as ``name``.\"\"\"
    ds = LocalDataSet()
    ds.load_registered_data(name)
    frame, expected = ds.raw_data, pd.read_csv(io.StringIO(text))
    return (frame.shape, list(frame.columns),
            frame.shape == expected.shape and bool((frame.reset_index(drop=True) == expected).all().all()))


hub = RegistryPanel()
_ = hub.show_panel()


def errors_stay():
    \"\"\"An error stays until the panel takes it away: what shows is the panel's doing, not a clock's.\"\"\"
    hub._upload_form["error_snackbar"].timeout = -1


def hold_next_read():
    \"\"\"The next upload's read waits until a connection to the returned port lets it go.\"\"\"
    import socket
    from quorix.dashboard.panels import registry_view

    real, gate = registry_view._read_csv, socket.create_server(("127.0.0.1", 0))
    gate.settimeout(120)

    def held(raw):
        registry_view._read_csv = real
        with gate:
            gate.accept()[0].close()
        return real(raw)

    registry_view._read_csv = held
    return gate.getsockname()[1]
"""


def _csv(rows, columns, seed):
    """A CSV file of its own: ``rows`` rows of the named columns, numbers and texts."""
    import numpy as np
    import pandas as pd

    rng = np.random.default_rng(seed)
    frame = pd.DataFrame({name: (rng.integers(0, 1000, rows) if i % 2 == 0
                                 else ["%s-%d" % (name, v) for v in rng.integers(0, 50, rows)])
                          for i, name in enumerate(columns)})
    return frame.to_csv(index=False).encode()


def _upload(page, dialog, name, data):
    """Open the dialog, pick ``data`` as ``name``.csv and click REGISTER."""
    page.locator(".qx-upload-data").click()
    dialog.wait_for()
    _pick(page, dialog, name, data)
    dialog.locator(".qx-register-data").click()


def test_each_upload_of_one_hub_stores_its_own_file(lab_notebook):
    nb = lab_notebook
    tag = uuid.uuid4().hex[:6]
    page = nb.run(UPLOADS_CELL, "hub.whole_panel", timeout=240)
    page.locator(".qx-datasets-tab .qx-registry").wait_for(timeout=timeout_ms(60))
    dialog = page.locator(".qx-upload-dialog")
    files = [("first-" + tag, _csv(40, ["a", "b", "c", "d"], 1)),    # the first file
             ("smaller-" + tag, _csv(12, ["p", "q", "r"], 2)),       # smaller than the first
             ("larger-" + tag, _csv(90, ["u", "v", "w", "x", "y"], 3))]  # larger than the first
    assert len(files[1][1]) < len(files[0][1]) < len(files[2][1])
    for name, data in files:
        _upload(page, dialog, name, data)
        page.locator(".qx-registered", has_text="Data Registered").wait_for(timeout=timeout_ms(60))
        dialog.wait_for(state="hidden")
        text = data.decode()
        rows, columns = text.count("\n") - 1, text.split("\n")[0].split(",")
        assert nb.value("same_as_file(%r, %r)" % (name, text)) == ((rows, len(columns)), columns, True), name
        page.locator(".qx-registered").wait_for(state="hidden", timeout=timeout_ms(30))

    # a failed upload (the name is taken), then the dialog reopened: it starts clean
    nb.value("errors_stay()")
    _upload(page, dialog, files[0][0], _csv(5, ["z", "t"], 4))  # two columns: a set of one is refused first
    page.locator(".qx-register-error", has_text="already exists").wait_for(timeout=timeout_ms(60))
    # tried again under a name of blanks: that error goes as soon as REGISTER is clicked (the
    # file's read is held meanwhile), and the refusal of the blank name shows alone
    port = nb.value("hold_next_read()")
    dialog.locator(".qx-data-name input").fill("   ")
    dialog.locator(".qx-register-data").click()
    page.locator(".qx-register-error").wait_for(state="hidden", timeout=timeout_ms(30))
    socket.create_connection(("127.0.0.1", port), timeout=timeout_s(30)).close()
    refused = "name must be one plain file name (not empty or blank"
    page.locator(".qx-register-error", has_text=refused).wait_for(timeout=timeout_ms(60))
    errors = page.locator(".v-snackbar--active").all_inner_texts()
    assert len(errors) == 1 and errors[0].startswith(refused) and "already exists" not in errors[0], errors
    assert nb.value("sorted(n for n in LocalDataSet().list_registered_data()['Name'] if not n.strip())") == []
    page.keyboard.press("Escape")
    dialog.wait_for(state="hidden")
    page.locator(".qx-upload-data").click()
    dialog.wait_for()
    assert dialog.locator(".qx-data-name input").input_value() == "Dataset"
    assert dialog.locator(".v-chip").count() == 0 and dialog.locator(".qx-register-data").is_disabled()
    assert nb.value("hub._upload_form['file_input_wid'].file_info") == []
    page.keyboard.press("Escape")
    dialog.wait_for(state="hidden")
    # and the next upload stores its own file
    name, data = "after-" + tag, _csv(7, ["k", "l"], 5)
    _upload(page, dialog, name, data)
    page.locator(".qx-registered", has_text="Data Registered").wait_for(timeout=timeout_ms(60))
    assert nb.value("same_as_file(%r, %r)" % (name, data.decode())) == ((7, 2), ["k", "l"], True)


PICKER_CELL = """
from quorix.dashboard.custom_widgets import QuorixFileInput

picker = QuorixFileInput(class_="qx-picker")


def read_picked():
    \"\"\"The picked file's text, or the reader's error.\"\"\"
    try:
        return picker.get_files()[0]["file_obj"].read().decode()
    except Exception as error:
        return "error: " + str(error)


picker
"""


def test_two_views_of_one_file_input_read_the_last_pick_only(lab_notebook):
    from quorix.dashboard.custom_widgets.file_pickers import FILE_GONE

    nb = lab_notebook
    page = nb.run(PICKER_CELL, "picker", timeout=120)
    views = page.locator(".qx-picker input[type=file]")
    page.wait_for_function("() => document.querySelectorAll('.qx-picker input[type=file]').length === 2",
                           timeout=timeout_ms(60))
    for view, name, text in ((0, "one", "a,b\n1,2\n3,4\n"), (1, "two", "c\n5\n"), (0, "three", "d,e,f\n6,7,8\n")):
        views.nth(view).set_input_files(files=[{"name": name + ".csv", "mimeType": "text/csv",
                                                "buffer": text.encode()}])
        nb.wait_value("[f['name'] for f in picker.file_info]", [name + ".csv"])
        assert nb.value("read_picked()") == text, name
        # the other view shows no file: its earlier pick is dropped
        other = page.locator(".qx-picker").nth(1 - view)
        page.wait_for_function("(el) => !el.querySelector('.v-chip')", arg=other.element_handle(),
                               timeout=timeout_ms(30))
    # after a reload no view of the page holds the pick the kernel still knows: the read
    # says so at once instead of waiting for its timeout
    page.evaluate("() => window.jupyterapp.commands.execute('docmanager:save')")
    page.wait_for_function("() => !window.jupyterapp.shell.currentWidget.context.model.dirty",
                           timeout=timeout_ms(30))
    page.reload()
    page.wait_for_function("() => document.querySelectorAll('.qx-picker input[type=file]').length === 2",
                           timeout=timeout_ms(120))
    assert nb.value("read_picked()") == "error: " + FILE_GONE
