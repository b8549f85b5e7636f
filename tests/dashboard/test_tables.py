"""Table widgets: traits, hiding, click forwarding, and clicks in a real JupyterLab."""

import pytest
import traitlets

from quorix.dashboard.custom_widgets import table
from quorix.dashboard.custom_widgets.table import (
    QuorixDatasetTable,
    QuorixRegisteredDataTable,
    QuorixRegisteredTable,
    QuorixRegisterDataTable,
    QuorixRegisterTable,
    QuorixRowSelectableTable,
    QuorixSelectDatasetTable,
    QuorixSimpleTable,
)
from tests.slowness import timeout_ms

CLASSES = [QuorixSimpleTable, QuorixRowSelectableTable, QuorixRegisterTable, QuorixRegisteredTable]
DATA_CLASSES = [QuorixSelectDatasetTable, QuorixDatasetTable, QuorixRegisterDataTable, QuorixRegisteredDataTable]


def event(widget, name, data):
    """Deliver a browser call the way the widget library does."""
    widget._handle_event(None, {"event": name, "data": data}, [])


@pytest.mark.parametrize("cls", CLASSES)
def test_traits_follow_keywords_and_refuse_wrong_values(cls):
    t = cls(headers=["a"], desserts=[[1, "x"]], style_="width:100%;", not_a_trait=3)
    assert (t.headers, t.desserts, t.style_, t.class_, t.v_model, t.selected) == (
        ["a"], [[1, "x"]], "width:100%;", "", [], [])
    assert t.template == t._template() and "<template>" in t.template
    with pytest.raises(traitlets.TraitError):
        t.desserts = None
    assert t.desserts == [[1, "x"]]


@pytest.mark.parametrize("cls, handler, data", [
    (QuorixRowSelectableTable, "click_row", 2),
    (QuorixRegisterTable, "click_btn", ["xgb", 0.9]),
    (QuorixRegisteredTable, "click_btn", ["xgb-1", 0.9]),
])
def test_clicks_reach_the_last_registered_callback(cls, handler, data):
    t = cls(desserts=[["xgb", 0.9]] * 3)
    event(t, handler, data)  # ignored before on_click
    first, second = [], []
    t.on_click(first.append)
    t.on_click(lambda d: second.append(d) or "dropped")
    event(t, handler, data)
    assert first == [] and second == [data]
    assert cls().events == [handler]  # another table of the class still ignores clicks


@pytest.mark.parametrize("start, after_hide, after_show", [
    ("", " d-none", ""),
    (" d-none", " d-none", ""),
    ("a d-none b d-none c", "a d-none b d-none c", "a b c"),
    ("d-none", "d-none d-none", "d-none"),
    ("x d-nonesuch", "x d-nonesuch", "xsuch"),  # the test is on the text, not on class names
    ("px-2", "px-2 d-none", "px-2"),
])
@pytest.mark.parametrize("cls", [QuorixRegisterTable, QuorixRegisteredTable])
def test_hide_and_show_edit_the_class_text(cls, start, after_hide, after_show):
    t = cls(class_=start)
    t.hide()
    assert t.class_ == after_hide
    t.hide()
    assert t.class_ == after_hide
    t.show()
    assert t.class_ == after_show


def test_the_module_defines_only_its_tables():
    public = [n for n, obj in vars(table).items() if not n.startswith("_") and callable(obj)
              and getattr(obj, "__module__", None) == table.__name__]
    assert sorted(public) == sorted(c.__name__ for c in CLASSES + DATA_CLASSES)
    assert all(c.__bases__ == (table.v.VuetifyTemplate,) for c in CLASSES + DATA_CLASSES)


@pytest.mark.parametrize("cls", DATA_CLASSES)
def test_data_tables_start_empty(cls):
    t = cls(style_="width: 100%", headers=[])
    assert (t.items, t.headers, t.item, t.title, t.class_, t.style_) == (None, [], None, "Datasets", "", "width: 100%")
    assert all(trait.metadata.get("sync") for trait in cls.class_own_traits().values())
    if cls in (QuorixRegisterDataTable, QuorixRegisteredDataTable):
        assert (t.sort_metric, t.sort_asc, t.disable_btn) == ("", True, False)
    if cls is QuorixRegisteredDataTable:
        assert (t.open_edit_dialog, t.item_to_edit) == (False, {})
    if cls is QuorixSelectDatasetTable:
        assert t.selected == []
    assert ':items-per-page="5"' in t.template and "v-html" not in t.template
    t.items = [{"name": "a"}]
    t.items = None


@pytest.mark.parametrize("cls, calls", [
    (QuorixSelectDatasetTable, [("select_dataset", "handle_select_dataset_func"), ("delete_item", "handle_delete_item")]),
    (QuorixDatasetTable, [("delete_item", "handle_delete_item")]),
])
def test_data_set_tables_call_their_handler_attributes(cls, calls):
    for call, attribute in calls:
        t = cls()
        with pytest.raises(TypeError):  # no handler assigned yet
            event(t, call, {"name": "a"})
        got = []
        setattr(t, attribute, lambda row: got.append(row) or "dropped")
        event(t, call, {"item": {"name": "a"}, "value": True})
        assert getattr(t, "vue_" + call)() is None
        assert got == [{"item": {"name": "a"}, "value": True}, None]
        assert cls().__class__.__dict__[attribute] is None  # the class value stays


@pytest.mark.parametrize("cls", [QuorixRegisterDataTable, QuorixRegisteredDataTable])
def test_model_tables_forward_clicks_to_the_last_callback(cls):
    t, other = cls(), cls()
    row = {"index": 1, "Model": "xgb", "AUC": 0.9}
    event(t, "click_btn", row)  # ignored before on_click
    first, second = [], []
    t.on_click(first.append)
    t.on_click(lambda d: second.append(d) or "dropped")
    event(t, "click_btn", row)
    event(other, "click_btn", row)
    assert first == [] and second == [row]
    assert 'disable_btn' in t.template and "click_btn(item)" in t.template


LAB_CELL = """
import ipywidgets as widgets
from quorix.dashboard.custom_widgets.table import (
    QuorixRegisteredTable, QuorixRegisterTable, QuorixRowSelectableTable, QuorixSimpleTable)
from quorix.dashboard.panels.css import apply_css

apply_css()
said = widgets.Label("nothing yet")
simple = QuorixSimpleTable(headers=["h1", "h2"], desserts=[[1, 2, 3], ["<b>x</b>"]], dense=True,
                           class_="qx-simple")
rows = QuorixRowSelectableTable(headers=["name"], desserts=[["a"], ["b"], ["c"]], class_="qx-rows")
def picked(i):
    rows.selected_idx = i
    said.value = "row %d" % i
rows.on_click(picked)
params = {"xgb": {"headers": ["Parameter", "Value"], "desserts": [["max_depth", 3]]},
          "lgbm": {"headers": ["Parameter", "Value"], "desserts": [["num_leaves", 7]]}}
register = QuorixRegisterTable(headers=["Model", "AUC"], desserts=[["xgb", 0.9], ["lgbm", 0.8]],
                               item_to_edit=params, class_="qx-register")
register.on_click(lambda item: setattr(said, "value", "register " + item[0]))
registered = QuorixRegisteredTable(headers=["Model"], desserts=[["xgb"]], item_to_edit=params,
                                   class_="qx-registered")
registered.on_click(lambda item: setattr(said, "value", "delete %s" % item))
locked = QuorixRegisterTable(headers=["Model"], desserts=[["xgb"]], item_to_edit=params,
                             disable_click=True, class_="qx-locked")
locked.on_click(lambda item: setattr(said, "value", "locked clicked"))
widgets.VBox([simple, rows, register, registered, locked, said])
"""


def test_tables_render_in_jupyterlab_and_clicks_reach_python(lab_notebook):
    page = lab_notebook.run(LAB_CELL)
    page.wait_for_selector(".qx-registered tbody tr", timeout=timeout_ms(60))
    said = page.locator(".widget-label").last

    simple = page.locator(".qx-simple")
    assert "v-table--density-compact" in simple.get_attribute("class")
    assert simple.inner_text().splitlines() == ["h1\th2", "1\t2\t3", "<b>x</b>"]  # cells are text

    rows = page.locator(".qx-rows tbody tr")
    assert rows.nth(0).get_attribute("class") == "selected"
    rows.nth(2).click()
    page.wait_for_function("() => document.querySelectorAll('.qx-rows tbody tr')[2].className === 'selected'")
    assert said.inner_text() == "row 2"
    colour = "el => getComputedStyle(el).backgroundColor"
    assert rows.nth(2).evaluate(colour) == "rgb(187, 187, 187)"
    assert rows.nth(0).get_attribute("class") == "" and rows.nth(0).evaluate(colour) != "rgb(187, 187, 187)"

    register = page.locator(".qx-register")
    assert register.locator("thead th").all_inner_texts() == ["Model", "AUC", "Parameters", "Register"]
    register.locator("tbody tr").nth(1).locator("button").last.click()
    page.wait_for_function("() => document.body.innerText.includes('register lgbm')")
    # the parameters dialog of a row shows that row's model
    register.locator("tbody tr").nth(1).locator("button").first.click()
    dialog = page.locator(".v-overlay__content .v-card")
    dialog.wait_for()
    assert "Model Parameters:" in dialog.inner_text() and "num_leaves\t7" in dialog.inner_text()
    # Escape closes the dialog once it holds the focus, as it does for a user who reads it
    # first; a loaded machine may give it the focus late
    page.wait_for_function("() => !!(document.activeElement && document.activeElement.closest('.v-overlay__content'))")
    for attempt in range(4):
        page.keyboard.press("Escape")
        try:
            dialog.wait_for(state="detached", timeout=timeout_ms(15))
            break
        except Exception:
            if attempt == 3:
                raise

    registered = page.locator(".qx-registered")
    assert registered.locator("thead th").all_inner_texts()[-1] == "Delete"
    registered.locator("tbody tr").first.locator("button").last.click()
    page.wait_for_function("() => document.body.innerText.includes(\"delete ['xgb']\")")
    locked = page.locator(".qx-locked tbody tr button")
    assert locked.last.is_disabled() and not locked.first.is_disabled()

    # icons come from the font the lab serves: every action button shows a glyph
    glyphs = page.evaluate("() => Array.from(document.querySelectorAll('.qx-register .v-icon, "
                           ".qx-registered .v-icon')).map(i => getComputedStyle(i, '::before').content)")
    assert glyphs and all(g not in ("none", "normal", "\"\"") for g in glyphs)
