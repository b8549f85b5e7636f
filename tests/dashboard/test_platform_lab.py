"""The panel platform and the widget kit driven in a real JupyterLab (two notebooks).

The first notebook uploads a CSV file through the file input and shows a two-tab panel on
the panel base; the second drives the input widgets, the registry widget, the panel
container and the data tables.  Every check reads Python's side back from the kernel.
"""

from tests.slowness import timeout_ms

PANEL_SETUP = """
import io
import ipywidgets as widgets
import pandas as pd
from quorix.dashboard.custom_widgets import QuorixFileInput
from quorix.dashboard.experiment import Experiment
from quorix.dashboard.panels.base import BasePanel
from quorix.dashboard.panels.component import custom_widgets_container, register_btn_popup
from quorix.data.local_dataset import LocalDataSet
from quorix.utils.results import ValidationResult

said = widgets.Label("nothing yet")

# (a) upload: the handler reads the picked file whole and registers it
upload = QuorixFileInput(placeholder="Select a csv file", style_="width: 100%", loading=False,
                         hide_details=True, class_="qx-upload")
uploaded = []
def register_csv(widget, event, data):
    if not data:
        return
    text = widget.get_files()[0]["file_obj"].read().decode("utf-8")
    ds = LocalDataSet().load_dataframe(pd.read_csv(io.StringIO(text)))
    ds.register(data[0]["name"][:-4], override=True)
    uploaded.append((data[0]["name"], widget.total_progress))
    widget.clear()
upload.on_event("change", register_csv)

# (b) a panel with two tabs on a project with two split data sets
exp = Experiment("lab-platform")
exp.data_load("Demo-SimuCredit", override=True)
exp.link_dataset("Demo-BikeShare", md=True)

class TwoTabs(BasePanel):
    def __init__(self, experiment):
        super().__init__(experiment=experiment)
        self.get_dataset_select(splitted=True)
        self.picked = []
        self.param_dict = {"one": {"size": {"default": "0.5", "type": float,
                                            "info": {"step": 0.1, "min": 0, "max": 1}, "label": "Size"}},
                           "two": {}}
        self.sort_out_param()
        self.switch_dict = {
            "one": {"display_name": "First", "panel_func": self._one, "update_func": self._update_one,
                    "icon": "mdi-grid", "output_area": [], "latest_result": None},
            "two": {"display_name": "Second", "panel_func": self._two, "update_func": None,
                    "icon": "mdi-test-tube", "output_area": [], "latest_result": None},
        }

    def _one(self):
        if not self.switch_dict["one"]["output_area"]:
            self.switch_dict["one"]["output_area"] = [widgets.Label("first tab body")]

    def _update_one(self):
        size = self.param_dict["one"]["size"]["output"]
        self.switch_dict["one"]["latest_result"] = ValidationResult(
            key="diagnose_lab", data=self.ds.name, model="none", inputs={"size": size}, value={}, table=None,
            options=None)
        said.value = "updated with %r" % size

    def _two(self):
        said.value = "second tab built"
        if not self.switch_dict["two"]["output_area"]:
            self.switch_dict["two"]["output_area"] = [widgets.Label("second tab body")]

    def show_panel(self):
        register = register_btn_popup(experiment=self.experiment.name, register_func=self.register_test_general)
        nav = self.navigator(title="Two Tabs", select_list=[self.dataset_select], tab_area=True,
                             custom_widgets=[custom_widgets_container([register])])
        self.panel_template(nav)

        def switch_btn(widget, event, data):
            self.switch_tab_general(data)

        def connect_dataset(widget, event, data):
            name = self.get_registered_data_name(data)
            self.load_experiment_data(name=name)
            self.picked.append((data, self.ds.name))
            self.initialize_panel()

        self.selected_item.on_event("change", switch_btn)
        self.dataset_select.on_event("change", connect_dataset)
        return self.whole_panel

panel = TwoTabs(exp)
"""


def test_upload_and_a_two_tab_panel(lab_notebook, tmp_path):
    csv = tmp_path / "lab-three.csv"
    csv.write_text("x1,x2,y\n1,2,0\n3,4,1\n5,6,0\n")
    page = lab_notebook.run(PANEL_SETUP, "display(said)\nupload", "panel.show_panel()")
    nb = lab_notebook

    # (a) the CSV travels in pieces through the widget's messages and is registered
    page.locator(".qx-upload input[type=file]").set_input_files(str(csv))
    assert nb.wait_value("uploaded", lambda got: got != [], timeout=60) == [("lab-three.csv", 100)]
    assert nb.value("'lab-three' in list(LocalDataSet().list_registered_data()['Name'])") is True
    assert nb.value("LocalDataSet().load_registered_data('lab-three').data.shape") == (3, 3)
    assert nb.wait_value("(upload.file_info, upload.version)", ([], 2))  # cleared in the browser too

    # (b) the first display showed the first tab; the second tab's panel function runs on its click
    nb.wait_text("first tab body")
    assert nb.value("said.value") == "nothing yet"
    nb.click_tab("Second")
    nb.wait_text("second tab built")
    nb.wait_text("second tab body")
    assert nb.value("panel._current_tab") == "two"
    nb.click_tab("First")
    nb.wait_text("first tab body")

    # picking the other data set reaches the handler, which rebuilds the panel on it
    nb.pick(".qx-dataset-select", "Demo-BikeShare")
    assert nb.wait_value("panel.picked", [("Demo-BikeShare", "Demo-BikeShare")])
    assert nb.value("panel.switch_dict['two']['output_area']") == []  # emptied by initialize_panel

    # settings: a typed value reaches "output", Apply runs the tab's update, Register stores it
    size = page.locator(".qx-param-column input").first
    size.fill("0.3")
    size.press("Enter")
    assert nb.wait_value("panel.param_dict['one']['size']['output']", 0.3)
    page.locator(".qx-apply").click()
    nb.wait_text("updated with 0.3")
    page.locator(".qx-register-btn").click()
    page.locator(".qx-register-name input").fill("lab-result")
    page.locator(".qx-register-confirm").click()
    nb.wait_text("Registered lab-result.")
    assert nb.value("list(exp.list_testsuite()['Name'])") == ["lab-result"]


WIDGETS_SETUP = """
import ipywidgets as widgets
from quorix.dashboard.custom_widgets import (
    PanelContainerWidget, QuorixChipSelect, QuorixMultiSelect, QuorixNumberField, QuorixRangeSlider,
    QuorixRegisterDataTable, QuorixSelectDatasetTable, RegistryWidget)

got = {}
def keep(name):
    def handler(widget, event, data):
        got[name] = (event, type(data).__name__, data)
    return handler

number = QuorixNumberField(label="Number", v_model="3", class_="qx-number")
number.on_event("change", keep("number"))
slider = QuorixRangeSlider(label="Range", v_model=[0.2, 0.6], class_="qx-range")
slider.on_event("change", keep("slider"))
chips = QuorixChipSelect(label="Chips", items=["a", "b", "c"], v_model=["a", "b"], class_="qx-chips")
chips.on_event("change", keep("chips"))
multi = QuorixMultiSelect(label="Multi", items=["alpha-long-name", "b"], v_models=[], class_="qx-multi")
multi.on_event("change", keep("multi"))

# (d) registry rows: the second row is protected from deletion
registry = RegistryWidget(title="Registry", headers=[
    {"text": "Name", "value": "name", "align": "start", "sortable": False},
    {"text": "Detail", "value": "view_detail"}, {"text": "Delete", "value": "delete"}])
registry.items = [{"name": "<b>exp-1</b>", "dataset": "d1"}, {"name": "Demo-x", "disable_delete": True}]
registry.breadcrumbs = [{"text": "All", "disabled": False, "href": "all"},
                        {"text": "exp-1", "disabled": True, "href": "exp-1"}]
registry.handle_delete_item = lambda row: got.__setitem__("deleted", row)
registry.handle_view_detail_item = lambda row: got.__setitem__("detail", row)
registry.handle_go_back = lambda text: got.__setitem__("back", text)

# (e) the panel container's menu
frame = PanelContainerWidget(title="Frame", navigator_height="260px", datasets=["d1", "d2"],
                             menus=[{"icon": "mdi-grid", "text": "Summary"}, {"icon": "mdi-test-tube", "text": "Tests"}],
                             right_widget=widgets.Label("right-hand area"))
frame.handle_switch_tab = lambda index: got.__setitem__("tab", index)
frame.handle_select_dataset_func = lambda name: got.__setitem__("frame data", name)

# data tables: a tick and a register click hand their rows over
datasets = QuorixSelectDatasetTable(headers=[{"text": "Name", "value": "name"}, {"text": "Delete", "value": "delete"}],
                                    items=[{"name": "d1"}, {"name": "d2"}], selected=[{"name": "d1"}], class_="qx-sets")
datasets.handle_select_dataset_func = lambda ds: got.__setitem__("ticked", ds)
datasets.handle_delete_item = lambda row: got.__setitem__("set deleted", row)
results = QuorixRegisterDataTable(headers=[{"text": "AUC", "value": "AUC"}, {"text": "Register", "value": "register"}],
                                  items=[{"index": 0, "AUC": 1}, {"index": 1, "AUC": 3}, {"index": 2, "AUC": 2}],
                                  sort_metric="AUC", sort_asc=True, class_="qx-results")
results.on_click(lambda row: got.__setitem__("register", row))
widgets.VBox([number, slider, chips, multi, registry, frame, datasets, results])
"""


def test_widget_kit_in_the_browser(lab_notebook):
    page = lab_notebook.run(WIDGETS_SETUP)
    nb = lab_notebook
    page.wait_for_selector(".qx-results tbody tr", timeout=timeout_ms(60))

    # (c) each input's change reaches its callback with the value's own type
    field = page.locator(".qx-number input")
    field.fill("7")
    field.press("Enter")
    assert nb.wait_value("got.get('number')", ("change", "str", "7"))
    thumb = page.locator(".qx-range .v-slider-thumb").nth(1)
    box = thumb.bounding_box()
    page.mouse.move(box["x"] + box["width"] / 2, box["y"] + box["height"] / 2)
    page.mouse.down()
    page.mouse.move(box["x"] + 150, box["y"] + box["height"] / 2, steps=5)
    page.mouse.up()
    event, kind, value = nb.wait_value("got.get('slider')", lambda got: got is not None)
    assert (event, kind, len(value), value[0]) == ("change", "list", 2, 0.2) and value[1] > 0.6
    assert nb.value("slider.v_model") == value
    page.locator(".qx-chips .v-chip__close").first.click()  # closing a chip takes its value out
    assert nb.wait_value("got.get('chips')", ("change", "list", ["b"]))
    assert nb.value("chips.v_model") == ["b"]
    nb.pick(".qx-multi", "alpha-long-name")
    assert nb.wait_value("got.get('multi')", ("change", "list", ["alpha-long-name"]))
    page.keyboard.press("Escape")
    assert page.locator(".qx-multi").inner_text().count("alpha-lo...") == 1  # cut to eight characters

    # (d) a "delete" cell hands Python its row; a row with "disable_delete" offers no button
    reg = page.locator(".qx-registry")
    assert reg.locator("tbody tr").count() == 2 and reg.locator(".qx-delete").count() == 1
    assert reg.locator("tbody tr").first.inner_text().startswith("<b>exp-1</b>")  # cells are text
    reg.locator(".qx-delete").click()
    assert nb.wait_value("got.get('deleted')", {"name": "<b>exp-1</b>", "dataset": "d1"})
    reg.locator("tbody tr").nth(1).locator(".qx-view-detail").click()
    assert nb.wait_value("got.get('detail')", {"name": "Demo-x", "disable_delete": True})
    reg.locator("a", has_text="All").click()
    assert nb.wait_value("got.get('back')", "All")

    # (e) a menu click calls handle_switch_tab with the entry's position
    page.get_by_text("Tests", exact=True).click()
    assert nb.wait_value("got.get('tab')", 1)
    nb.pick(".v-navigation-drawer .v-select", "d2")
    assert nb.wait_value("got.get('frame data')", "d2")
    nb.wait_text("right-hand area")

    # data tables: the row order follows the kernel's sort; a tick and a click hand rows over
    assert [r.split("\t")[0] for r in page.locator(".qx-results tbody tr").all_inner_texts()] == ["3", "2", "1"]
    page.locator(".qx-results tbody tr").first.locator(".v-icon").click()
    assert nb.wait_value("got.get('register')", {"index": 1, "AUC": 3})
    page.locator(".qx-sets tbody tr").nth(1).locator("input[type=checkbox]").click()
    assert nb.wait_value("got.get('ticked')", {"item": {"name": "d2"}, "value": True})

