"""Panel container, registry widget, the widget package map and the style sheet (kernel side)."""

import re

import ipywidgets as widgets
import pytest

import quorix.dashboard.custom_widgets as kit
from quorix.dashboard.custom_widgets import PanelContainerWidget, RegistryWidget
from quorix.dashboard.panels import css


def event(widget, name, data):
    widget._handle_event(None, {"event": name, "data": data}, [])


def test_container_defaults_and_events():
    frame = PanelContainerWidget()
    assert (frame.title, frame.menus, frame.settings, frame.active_menu, frame.navigator_height) == (
        "Panel", [], [], 0, "600px")
    assert (frame.show_dataset_selection, frame.datasets, frame.selected_dataset, frame.status) == (
        True, [], None, "init")
    assert all(t.metadata.get("sync") for t in PanelContainerWidget.class_own_traits().values())
    event(frame, "click_menu", 2)  # no handler yet: nothing happens
    event(frame, "select_dataset", "d2")
    switched, picked = [], []
    frame.handle_switch_tab, frame.handle_select_dataset_func = switched.append, picked.append
    event(frame, "click_menu", 2)
    event(frame, "select_dataset", "d2")
    assert (switched, picked) == ([2], ["d2"])
    assert PanelContainerWidget.handle_switch_tab is None  # set on the instance only

    def broken(index):
        raise LookupError("owner's error")

    frame.handle_switch_tab = broken
    with pytest.raises(LookupError):
        event(frame, "click_menu", 0)


def test_container_holds_widgets_by_reference():
    right, logo = widgets.Label("right"), widgets.Label("logo")
    frame = PanelContainerWidget(right_widget=right, logo_widget=logo)
    state = frame.get_state()
    assert state["right_widget"] == "IPY_MODEL_" + right.model_id and state["logo_widget"] == "IPY_MODEL_" + logo.model_id
    template = frame.template
    for text in ("Select Dataset", "click_menu(idx)", "select_dataset(selected_dataset)", "mdi-check", ">title<",
                 "21%"):
        assert text in template


@pytest.mark.parametrize("call, callback", [
    ("view_detail_item", "handle_view_detail_item"),
    ("view_processing_item", "handle_view_processing_item"),
    ("view_model_item", "handle_view_model_item"),
    ("view_testsuite_item", "handle_view_testsuite_item"),
    ("delete_item", "handle_delete_item"),
    ("go_back", "handle_go_back"),
])
def test_registry_calls_back_with_the_row(call, callback):
    reg = RegistryWidget()
    row = {"name": "p1", "dataset": "d", "hidden": "x"}
    event(reg, call, row)  # None: nothing happens
    got = []
    setattr(reg, callback, got.append)
    event(reg, call, row)
    assert got == [row]
    assert getattr(RegistryWidget, callback) is None


def test_registry_traits_and_markup():
    reg = RegistryWidget()
    assert (reg.headers, reg.items, reg.breadcrumbs, reg.title) == ([], [], [], "")
    reg.headers = [{"text": "Name", "value": "name", "align": "start", "sortable": False}]
    reg.items = [{"name": "<b>x</b>"}]
    template = reg.template
    assert "v-html" not in template and "href=\"#\"" in template and ':href' not in template
    for flag, column in [("disable_detail", "view_detail"), ("disable_processing", "view_processing"),
                         ("disable_model", "view_model"), ("disable_testsuite", "view_testsuite"),
                         ("disable_delete", "delete")]:
        assert re.search(r"v-slot:item\.%s=.*?v-if=\"!item\.%s\"" % (column, flag), template, re.S)


def test_package_exports_every_widget_lazily():
    names = set(kit.__all__)
    assert names == {
        "QuorixNumberField", "QuorixRangeSlider", "QuorixChipSelect", "QuorixMultiSelect", "QuorixFileInput",
        "QuorixSimpleTable", "QuorixRowSelectableTable", "QuorixRegisterTable", "QuorixRegisteredTable",
        "QuorixRegisterDataTable", "QuorixRegisteredDataTable", "QuorixDatasetTable", "QuorixSelectDatasetTable",
        "PanelContainerWidget", "RegistryWidget", "BinningWidget", "ScalingWidget", "EncodingWidget",
        "ImputationWidget", "SplitAndSampleWidget", "DataProcessWidget"}
    for name in names:
        assert getattr(kit, name).__name__ == name
    with pytest.raises(AttributeError):
        kit.NoSuchWidget


def test_style_sheet_has_its_fifteen_rules_in_order():
    html = css.load_css()
    assert html is not css.load_css() and html.data == css.load_css().data
    rules = re.findall(r"([.\w-]+)\s*\{([^}]*)\}", html.data)
    assert [selector for selector, _ in rules] == [
        ".title", ".hidden", ".height-space", ".width-space", ".v-snack__wrapper", ".input-card", ".textinput",
        ".btn", ".setting-btn", ".select", ".progress", ".vuetify-styles", ".selected", ".card",
        ".v-input--radio-group__input"]
    body = {selector: " ".join(block.split()) for selector, block in rules}
    assert body[".title"] == "height: 10px; padding: 0px"
    assert body[".input-card"] == "margin-bottom: 10px; box-shadow: black; overflow: hidden;"
    assert body[".selected"] == "background-color: #bbb;"
    assert body[".card"].startswith("position: relative; margin: 0.5rem 0.1rem 1rem 0.2rem; background-color: #fff;")
    assert body[".card"].endswith("padding: 24px; color: white; overflow: hidden;")
    assert body[".v-snack__wrapper"] == "min-width: 20% !important"
