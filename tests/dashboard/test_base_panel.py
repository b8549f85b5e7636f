"""The panel base and its components, kernel side, on a two-tab dummy panel.

Browser messages are imitated the way the widget library delivers them: a value the user
changes arrives through ``set_state``, a call of the mark-up through ``_handle_event``.
"""

import copy
import datetime
import re
import types

import ipyvuetify as v
import pytest

from quorix.dashboard.custom_widgets import QuorixMultiSelect, QuorixNumberField
from quorix.dashboard.panels import component
from quorix.dashboard.panels.base import BasePanel
from quorix.dashboard.panels.component import (
    ParamMultiSelect,
    custom_snackbar,
    custom_widgets_container,
    get_param_tune_widget,
    get_param_widget,
    register_btn_popup,
    type_change_radio,
)
from quorix.data.local_dataset import LocalDataSet
from quorix.utils.results import ValidationResult
from tests.dashboard.project_store import make_project, register_small_models


class StandIn:
    """What the panel base reads of an experiment, without a tracking store."""

    name = "stand-in"

    def __init__(self, raw="", md="{}", ds=None):
        self.tags = {"raw_dataset": raw, "md_datasets": md, "models": "{}"}
        self.ds = ds if ds is not None else LocalDataSet()
        self.mz = None
        self.registered = []

    def get_mlflow_experiment(self):
        return types.SimpleNamespace(tags=self.tags)

    def register_testsuite(self, name, test_result):
        self.registered.append((name, test_result))


def loaded_ds(name="toy"):
    import pandas as pd

    frame = pd.DataFrame({"a": [1.0, 2, 3, 4, 5, 6], "g": list("xyxyxy"), "y": [0, 1, 0, 1, 1, 0]})
    ds = LocalDataSet().load_dataframe(frame, name=name)
    ds.set_feature_type("g", "categorical")
    return ds


class Dummy(BasePanel):
    """Two tabs; each panel function fills its tab once, as the panels' own do."""

    def __init__(self, experiment, **kwargs):
        super().__init__(experiment=experiment, **kwargs)
        self.calls = []
        if self.param_dict is None:
            self.param_dict = {
                "one": {
                    "method": {"default": "Random", "type": str, "info": ["Random", "None"], "label": "Sampling",
                               "control": {"size": ["Random"]}},
                    "size": {"default": "0.5", "type": float, "info": {"step": 0.1, "min": 0, "max": 1}},
                    "depth": {"default": "3", "type": int, "info": ["1", "3", "5"], "disabled": True},
                    "flag": {"default": "True", "type": bool, "info": [True, False]},
                    "features": {"default": ["a"], "type": list, "info": ["a", "g"]},
                    "note": {"default": "None", "type": str, "info": [], "hide": True},
                },
                "two": {},
            }
            self.sort_out_param()
        self.switch_dict = {
            "one": {"display_name": "First", "panel_func": self._one, "update_func": self._update_one,
                    "icon": "mdi-grid", "output_area": [], "latest_result": None},
            "two": {"display_name": "Second", "panel_func": self._two, "update_func": None,
                    "output_area": [], "latest_result": None},
        }

    def _fill(self, key):
        self.calls.append(key)
        entry = self.switch_dict[key]
        if not entry["output_area"]:
            entry["output_area"] = [v.Html(tag="div", children=["%s body %d" % (key, len(self.calls))])]

    def _one(self):
        self._fill("one")

    def _two(self):
        self._fill("two")

    def _update_one(self):
        self.calls.append("update one")

    def show_panel(self, **navigator):
        custom = custom_widgets_container([v.Btn(children=["custom"])])
        nav = self.navigator(title="Dummy", custom_widgets=[custom], **navigator)
        self.panel_template(nav)
        return self.whole_panel


def body(panel):
    return [w.children[0] for w in panel.whole_panel.children[1].children[0].children]


def browser_sets(widget, trait, value):
    widget.set_state({trait: value})


# ---------------------------------------------------------------------------------------
# Construction, conversion, layout and tabs
# ---------------------------------------------------------------------------------------


@pytest.mark.parametrize("bad", [[], "spec", 3, ("a",)])
def test_param_dict_must_be_a_dict_or_none(bad):
    with pytest.raises(TypeError, match="param_dict"):
        BasePanel(experiment=StandIn(), param_dict=bad)


def test_construction_keeps_what_the_panels_read():
    spec = {"t": {}}
    exp = StandIn()
    panel = BasePanel(experiment=exp, data_select_disable=True, param_dict=spec, panel_height=300)
    assert panel.param_dict is spec and panel.experiment is exp
    assert panel.ds is not exp.ds and panel.ds.data is None  # a data set of its own, empty as the project's
    assert (panel.switch_dict, panel.model, panel.models, panel.model_list, panel.related_models) == ({}, None, [], [], {})
    assert (panel.fixed_height, panel.param_loc, panel.data_select_disable, panel.overflow_y) == (300, 3, True, "scroll")
    assert BasePanel(experiment=exp).fixed_height == 600
    assert isinstance(panel.circular_progress, v.ProgressCircular) and panel.circular_progress.indeterminate
    assert panel.selected_item.children == [] and panel.selected_item.v_model == 0  # exists before any layout


@pytest.mark.parametrize("raw, md, names", [
    ("", "{}", []),
    ("raw", "{},raw_md_p,other_md_p", ["raw", "raw_md_p", "other_md_p"]),
    ("", "{},,x", ["x"]),
    ("raw", "raw,raw_md_p,raw_md_p", ["raw", "raw_md_p"]),
])
def test_dataset_list_from_the_project_tags(raw, md, names):
    ds = loaded_ds(names[0]) if names else None
    panel = BasePanel(experiment=StandIn(raw=raw, md=md, ds=ds))
    assert panel.dataset_list == names


@pytest.mark.parametrize("value, kind, expected", [
    ("None", str, None), (None, int, None), ("3", int, 3), ("+3", int, 3), (4.0, int, 4), ("", int, None),
    ("0.25", float, 0.25), (" 2 ", float, 2.0), ("True", bool, True), ("true", bool, True), ("1", bool, True),
    ("False", bool, False), (False, bool, False), (["a"], list, ["a"]), (("a", "b"), list, ["a", "b"]),
    ("x", list, []), ("", str, ""), ("Random", str, "Random"), (5, str, "5"),
])
def test_render_param(value, kind, expected):
    result = BasePanel(experiment=StandIn()).render_param(value, kind)
    assert result == expected and type(result) is type(expected)


def test_render_param_refuses_nonsense():
    panel = BasePanel(experiment=StandIn())
    # a whole-number row takes the numbers that name whole numbers ("3.0" and "1e3" do,
    # "2.5" and "1e-1" do not), and neither kind takes Python's extras
    for value, kind in [("2.5", int), ("1e-1", int), ("abc", float), ("1_000", int), ("inf", float)]:
        with pytest.raises(ValueError):
            panel.render_param(value, kind)
    assert [panel.render_param(value, int) for value in ("3.0", "1e3", "+3")] == [3, 1000, 3]


def test_sort_out_param_completes_missing_entries_only():
    spec = {"t": {"a": {"default": "2", "type": int}, "b": {"default": "x", "type": str, "info": ["x"],
                                                              "label": "B", "output": "kept"}}}
    BasePanel(experiment=StandIn(), param_dict=spec).sort_out_param()
    assert spec["t"]["a"] == {"default": "2", "type": int, "output": 2, "label": "a", "info": []}
    assert spec["t"]["b"]["output"] == "kept" and spec["t"]["b"]["label"] == "B"


def test_layout_paths_and_first_display():
    panel = Dummy(StandIn())
    panel.refresh_setting_widgets("one")
    whole = panel.show_panel(tab_area=True)
    nav = whole.children[0]
    assert len(whole.children) == 2 and nav is panel._navigator
    assert nav.children[0].children == ["Dummy"] and nav.children[2] is panel.selected_item
    assert nav.children[-1].children[0].children[0].children == ["custom"]
    assert nav.children[-2].children == []  # the message container
    rows = nav.children[panel.param_loc].children
    assert len(rows) == 6 and all(hasattr(r, "show") and hasattr(r, "hide") for r in rows)
    assert [t.children for t in panel.selected_item.children] == [["First"], ["Second"]]
    assert panel.selected_item.children[1].prepend_icon == "mdi-application"  # a tab without an icon
    assert panel.calls == [] and body(panel) == []  # building runs no tab
    whole._repr_mimebundle_()  # the first display shows the first tab
    assert panel.calls == ["one"] and body(panel) == ["one body 1"]
    whole._repr_mimebundle_()
    assert panel.calls == ["one"]


def test_first_display_leaves_a_shown_tab_or_error_widgets_alone():
    panel = Dummy(StandIn())
    whole = panel.show_panel()
    whole.children[1].children[0].children = panel.get_loading_error()
    whole._repr_mimebundle_()
    assert panel.calls == [] and "Please select a registered dataset." in str(whole.children[1].children[0].children)


def test_switching_keeps_built_tabs_and_initialize_rebuilds():
    panel = Dummy(StandIn())
    panel.show_panel(tab_area=True)
    panel.initialize_panel()
    assert body(panel) == ["one body 1"] and panel.selected_item.v_model == 0
    browser_sets(panel.selected_item, "v_model", 1)  # a click on the second tab
    assert body(panel) == ["two body 2"] and panel.selected_item.v_model == 1
    panel.switch_tab_general({})  # the selector's data for position 0
    panel.switch_tab_general("two")
    assert body(panel) == ["two body 2"] and panel.calls == ["one", "two", "one", "two"]
    built = panel.switch_dict["one"]["output_area"]
    panel.initialize_panel()  # the current tab is "two"; every output area is emptied
    assert panel.switch_dict["one"]["output_area"] == [] and built != []
    assert body(panel) == ["two body 5"]
    panel.initialize_panel(initial_tab_idx=0)
    assert body(panel) == ["one body 6"]
    with pytest.raises(ValueError):
        panel.switch_tab_general(5)


def test_selector_change_handler_is_replaceable():
    panel = Dummy(StandIn())
    panel.show_panel(tab_area=True)
    seen = []
    panel.selected_item.on_event("change", lambda widget, event, data: seen.append((widget, event, data)))
    browser_sets(panel.selected_item, "v_model", 1)
    assert seen == [(panel.selected_item, "change", 1)] and panel.calls == []
    panel.selected_item.v_model = 0  # Python's own assignment is no change event
    assert len(seen) == 1


def test_tab_area_hidden_unless_asked():
    panel = Dummy(StandIn())
    panel.show_panel()
    assert "d-none" in panel.selected_item.class_
    panel.show_panel(tab_area=True)
    assert "d-none" not in panel.selected_item.class_


# ---------------------------------------------------------------------------------------
# Setting widgets
# ---------------------------------------------------------------------------------------


def test_setting_widgets_by_row_kind_and_their_outputs():
    panel = Dummy(StandIn())
    panel.show_panel()
    widgets_ = panel._setting_widgets["one"]
    spec = panel.param_dict["one"]
    assert [type(w).__name__ for w in widgets_.values()] == [
        "Select", "QuorixNumberField", "Select", "Switch", "ParamMultiSelect", "TextField"]
    assert widgets_["method"].label == "Sampling" and widgets_["size"].label == "size"
    assert widgets_["depth"].disabled and "d-none" in widgets_["note"].class_
    assert [spec[k]["output"] for k in spec] == ["Random", 0.5, 3, True, ["a"], None]
    browser_sets(widgets_["size"], "v_model", "0.7")
    browser_sets(widgets_["depth"], "v_model", "5")
    browser_sets(widgets_["flag"], "v_model", False)
    browser_sets(widgets_["features"], "v_models", ["a", "g"])
    assert [spec[k]["output"] for k in ("size", "depth", "flag", "features")] == [0.7, 5, False, ["a", "g"]]
    assert widgets_["features"].v_model == ["a", "g"]  # list rows give their value in v_model too
    browser_sets(widgets_["size"], "v_model", "-")  # half typed: the last value stays
    assert spec["size"]["output"] == 0.7
    # "control": the size row is shown only while the method is "Random"
    assert "d-none" not in widgets_["size"].class_
    browser_sets(widgets_["method"], "v_model", "None")
    assert spec["method"]["output"] is None and "d-none" in widgets_["size"].class_
    browser_sets(widgets_["method"], "v_model", "Random")
    assert "d-none" not in widgets_["size"].class_


def test_rebuilt_settings_keep_choices_unless_the_parameter_table_changed():
    panel = Dummy(StandIn())
    panel.show_panel()
    spec = panel.param_dict["one"]
    browser_sets(panel._setting_widgets["one"]["size"], "v_model", "0.9")
    browser_sets(panel._setting_widgets["one"]["depth"], "v_model", "5")
    panel.refresh_setting_widgets("one")
    rebuilt = panel._setting_widgets["one"]
    assert (rebuilt["size"].v_model, rebuilt["depth"].v_model, spec["size"]["output"]) == ("0.9", "5", 0.9)
    assert panel.whole_panel.children[0].children[panel.param_loc].children[1] is rebuilt["size"]
    spec["depth"]["default"], spec["depth"]["info"] = "2", ["2", "4"]  # a panel changed the row
    spec["size"]["disabled"] = True
    panel.refresh_setting_widgets("one")
    rebuilt = panel._setting_widgets["one"]
    assert (rebuilt["depth"].v_model, spec["depth"]["output"]) == ("2", 2)
    assert rebuilt["size"].v_model == "0.9" and rebuilt["size"].disabled
    del spec["note"]  # rows come and go with the parameter table
    assert len(panel.refresh_setting_widgets("one")) == 5


def test_apply_runs_the_shown_tab_update():
    panel = Dummy(StandIn())
    panel.show_panel(tab_area=True)
    panel.initialize_panel()
    apply_row = panel.whole_panel.children[0].children[4]
    assert "d-none" not in apply_row.class_
    panel._apply_btn.fire_event("click")
    assert panel.calls[-1] == "update one"
    panel.switch_tab_general(1)  # no parameters and no update: no apply button
    assert "d-none" in apply_row.class_


def test_a_clicks_warnings_show_in_the_panel_or_are_silenced(monkeypatch):
    """The system's own warnings become warning alerts of the click, each text once; other
    libraries' warnings and deprecation notes reach neither the panel nor the cell's output."""
    import os
    import warnings

    import quorix.dashboard.panels.base as ours

    own = os.path.abspath(ours.__file__)
    other = os.path.join(os.sep, "site-packages", "sklearn", "utils", "validation.py")
    note = "The main effects of m leave out 0.07% of the variance of its raw output."

    def update(failing=False):
        warnings.warn_explicit(note, UserWarning, own, 10)
        warnings.warn_explicit(note, UserWarning, own, 20)  # the same text from elsewhere: shown once
        warnings.warn_explicit("X does not have valid feature names", UserWarning, other, 30)
        warnings.warn_explicit("invalid value encountered in divide", RuntimeWarning, other, 40)
        warnings.warn_explicit("the keyword is deprecated", DeprecationWarning, own, 50)
        if failing:
            raise ValueError("no such column")

    panel = Dummy(StandIn())
    panel.show_panel(tab_area=True)
    panel.initialize_panel()
    monkeypatch.setitem(panel.switch_dict["one"], "update_func", update)
    with warnings.catch_warnings(record=True) as escaped:
        warnings.simplefilter("always")
        panel._apply_btn.fire_event("click")
        shown = [(a.type, a.children[0], a.closable) for a in panel._messages.children]
        assert shown == [("warning", note, True)]
        # the next click takes them away; a failing one shows its failure first
        monkeypatch.setitem(panel.switch_dict["one"], "update_func", lambda: update(failing=True))
        panel._apply_btn.fire_event("click")
        assert [(a.type, a.children[0]) for a in panel._messages.children] == [
            ("error", "no such column"), ("warning", note)]
        monkeypatch.setitem(panel.switch_dict["one"], "update_func", lambda: None)
        panel._apply_btn.fire_event("click")
        assert panel._messages.children == []
    assert escaped == []
    # a warning the process made an error fails the click
    monkeypatch.setitem(panel.switch_dict["one"], "update_func", update)
    with warnings.catch_warnings():
        warnings.filterwarnings("error", message="The main effects")
        panel._apply_btn.fire_event("click")
    assert [(a.type, a.children[0]) for a in panel._messages.children] == [("error", note)]


def test_model_parameter_table_is_never_written_by_the_platform():
    from quorix.dashboard.panels.config import MODEL_PARAM_DICT

    before = copy.deepcopy(MODEL_PARAM_DICT)
    name = next(iter(MODEL_PARAM_DICT))
    spec = {"model": copy.deepcopy(MODEL_PARAM_DICT[name])}
    panel = BasePanel(experiment=StandIn(), param_dict=spec)
    panel.sort_out_param()
    panel.refresh_setting_widgets("model")
    for row in MODEL_PARAM_DICT[name].values():
        get_param_widget(label=row.get("label", "x"), default=row["default"], type=row["type"], info=row["info"])
    assert MODEL_PARAM_DICT == before and "output" in next(iter(spec["model"].values()))


# ---------------------------------------------------------------------------------------
# Loading errors and registration
# ---------------------------------------------------------------------------------------


@pytest.mark.parametrize("loaded, protected, kwargs, texts", [
    (False, [], {}, ["Please select a registered dataset."]),
    (False, [], {"model_selected": []}, ["Please select a registered dataset."]),
    (True, [], {}, []),
    (True, [], {"model_selected": []}, ["Please select a model."]),
    (True, [], {"model_selected": [None]}, ["Please select a model."]),
    (True, [], {"model_selected": "m1"}, []),
    (True, [], {"model_selected": ["m1"], "require_protected": True}, ["The dataset has no protected features."]),
    (True, ["g"], {"model_selected": ["m1"], "require_protected": True}, []),
])
def test_loading_errors(loaded, protected, kwargs, texts):
    ds = loaded_ds() if loaded else LocalDataSet()
    if protected:
        ds.set_protected_features(protected)
    errors = BasePanel(experiment=StandIn(raw="toy" if loaded else "", ds=ds)).get_loading_error(**kwargs)
    assert [e.children[0] for e in errors] == texts
    assert all(isinstance(e, v.Alert) and e.type == "warning" for e in errors)


def test_no_protected_features_says_where_to_mark_them():
    (alert,) = BasePanel(experiment=StandIn(raw="toy", ds=loaded_ds())).get_loading_error(require_protected=True)
    message, way_out = alert.children
    assert message == "The dataset has no protected features."
    assert way_out.children == ['Mark them with "Set Protected Features" in the data processing panel '
                                "(exp.data_process()) and process the data set again."]


def result(key="diagnose_accuracy_table"):
    return ValidationResult(key=key, data="toy", model="m", inputs={}, value={}, table=None, options=None)


def confirm(popup, name):
    popup.register_button.fire_event("click")
    assert popup.dialog.v_model is True
    popup.name_field.v_model = name
    popup.confirm_button.fire_event("click")
    assert popup.dialog.v_model is False


def test_register_dialog_hands_the_typed_name_to_the_base():
    exp = StandIn()
    panel = Dummy(exp)
    panel.show_panel()
    panel.initialize_panel()
    popup = register_btn_popup(experiment=exp.name, register_func=panel.register_test_general)
    assert "Register to stand-in" in repr(popup.dialog)
    confirm(popup, "first")  # nothing computed yet
    messages = panel.whole_panel.children[0].children[-2].children
    assert messages[-1].children == ["Nothing to register."] and messages[-1].v_model is True
    panel.switch_dict["one"]["latest_result"] = first = result()
    confirm(popup, "  my test ")
    confirm(popup, "")
    assert [name for name, _ in exp.registered][0] == "my test"
    assert re.fullmatch(r"diagnose_accuracy_table-\d{14}", exp.registered[1][0])
    stamp = datetime.datetime.strptime(exp.registered[1][0].rsplit("-", 1)[1], "%Y%m%d%H%M%S")
    assert abs((datetime.datetime.now() - stamp).total_seconds()) < 120
    assert exp.registered[0][1] is first and messages[-1].children == ["Registered " + exp.registered[1][0] + "."]


def test_register_dialog_accepts_any_callable():
    exp = StandIn()
    panel = Dummy(exp)
    panel.switch_dict["one"]["latest_result"] = result()

    def register_test():  # a panel's own closure that calls the base
        panel.register_test_general()

    confirm(register_btn_popup(experiment="p", register_func=register_test), "from closure")
    names = []
    confirm(register_btn_popup(experiment="p", register_func=names.append), "one argument")
    confirm(register_btn_popup(experiment="p", register_func=lambda name=None: names.append(name)), "default")
    assert exp.registered[0][0] == "from closure" and names == ["one argument", None]
    assert component.pending_register_name() is None

    def broken():
        raise OSError("store down")

    with pytest.raises(OSError):
        confirm(register_btn_popup(experiment="p", register_func=broken), "x")


# ---------------------------------------------------------------------------------------
# Component functions
# ---------------------------------------------------------------------------------------


@pytest.mark.parametrize("kind, info, widget_type, value", [
    (list, ["a", "b"], ParamMultiSelect, ["a"]),
    (bool, [True, False], v.Switch, True),
    (str, ["x", "None"], v.Select, "x"),
    (int, [1, 3, 5], v.Select, 3),
    (int, {"step": 1, "min": 0, "max": 9}, QuorixNumberField, "3"),
    (float, [], v.TextField, "0.5"),
])
def test_param_widget_kinds(kind, info, widget_type, value):
    default = {list: ["a"], bool: "True", str: "x", int: "3", float: "0.5"}[kind]
    w = get_param_widget(label="L", default=default, type=kind, info=info, hide_details=True, class_="my-2")
    assert isinstance(w, widget_type) and w.v_model == value and w.class_ == "my-2"
    w.hide()
    assert "d-none" in w.class_
    w.show()
    assert "d-none" not in w.class_


def test_param_tune_widgets():
    scale, low, high, grid = get_param_tune_widget(param_value=3, param_type=int,
                                                   param_widget_info={"step": 1, "min": 1, "max": 9})
    assert (scale.v_model, low.v_model, high.v_model, grid.v_model) == ("Linear", "1", "9", "5")
    assert scale.items == ["Linear", "Logarithmic", "Exponential"]
    grid.v_model = ""
    assert len(get_param_tune_widget(param_value=0.1, param_type=float, param_widget_info={})) == 4
    cats = get_param_tune_widget(param_value="gini", param_type=str, param_widget_info=["gini", "entropy"])
    assert isinstance(cats, QuorixMultiSelect) and cats.v_model == ["gini"] and cats.items == ["gini", "entropy"]
    cats.v_model = ["entropy"]
    assert cats.v_models == ["entropy"]


def test_snackbar_container_and_type_switch():
    bar = custom_snackbar("Data Registered", color="error", absolute=True, left=False)
    assert (bar.v_model, bar.children, bar.timeout, bar.color) == (False, ["Data Registered"], 3000, "error")
    bar.v_model = True
    bar.v_slots[0]["children"][0].fire_event("click")
    assert bar.v_model is False
    box = custom_widgets_container([v.Btn()])
    box.children = [v.Btn(), v.Btn()]
    ds = loaded_ds()
    changes = []
    switch = type_change_radio(ds=ds, type_change_func=lambda w, e, d: changes.append((w.name, e, d)))
    assert list(switch.radios) == ["a", "g", "y"]
    radio = switch.radios["g"]
    assert radio.v_model == "categorical" and radio.name == "g"
    browser_sets(radio, "v_model", "numerical")
    assert changes == [("g", "change", "numerical")]


def test_change_widgets_fire_on_browser_changes_only():
    select = component.Select(items=["a", "b"], v_model="a")
    seen = []
    select.on_event("change", lambda *a: seen.append(a))
    select.on_event("change", lambda w, e, d: seen.append((e, d)))  # replaces
    select.v_model = "b"
    browser_sets(select, "v_model", "a")
    browser_sets(select, "items", ["a"])
    assert seen == [("change", "a")]
    clicks = []
    select.on_event("click", lambda *a: clicks.append(a))
    select._handle_event(None, {"event": "click", "data": {}}, [])
    assert len(clicks) == 1 and select._events == ["click"]


# ---------------------------------------------------------------------------------------
# Data sets and models of a project in the tracking store
# ---------------------------------------------------------------------------------------


def test_pickers_on_a_project(demo_store, small_datasets):
    exp = make_project("bp", dataset=small_datasets["classification"])
    exp.link_dataset(small_datasets["regression"], md=True)
    panel = BasePanel(experiment=exp)
    assert panel.dataset_list == [small_datasets["classification"], small_datasets["regression"]]
    # a copy of its own of the project's raw data set: what another panel does to its own never reaches it
    assert panel.ds is not exp.ds and panel.ds.name == exp.ds.name and panel.ds.data.equals(exp.ds.data)
    picker = panel.get_dataset_select(splitted=True)
    assert picker is panel.dataset_select and picker.items == panel.dataset_list and picker.v_model == panel.dataset_list[0]
    assert panel.get_registered_data_name(small_datasets["regression"]) == small_datasets["regression"]
    assert panel.get_registered_data_name("not-a-set") is None and panel.get_registered_data_name(None) is None
    panel.load_experiment_data(name=small_datasets["regression"])
    assert panel.ds.name == small_datasets["regression"] and panel.ds is not exp.ds
    parts = panel.get_data_select()
    assert (parts.items, parts.v_model) == (["main", "train", "test"], "test")
    parts = panel.get_data_select(default="holdout", exclude=["main"])
    assert (parts.items, parts.v_model) == (["train", "test"], "train")
    seen = []
    picker.on_event("change", lambda w, e, d: seen.append(d))
    browser_sets(picker, "v_model", small_datasets["regression"])
    assert seen == [small_datasets["regression"]]
    assert panel.get_loading_error() == []


def test_only_split_sets_are_offered(demo_store):
    from tests.dashboard.project_store import small_frame

    ds = LocalDataSet().load_dataframe(small_frame("Regression", rows=40), name="no-split")
    ds.register("no-split")
    exp = make_project("bp", dataset="no-split")
    panel = BasePanel(experiment=exp)
    picker = panel.get_dataset_select(splitted=True)
    assert picker.items == [] and picker.v_model is None
    assert [e.children[0] for e in panel.get_loading_error()] == ["Please select a registered dataset."]
    assert panel.get_dataset_select(splitted=False).items == ["no-split"]


def test_model_pickers(demo_store, small_datasets):
    name = small_datasets["regression"]
    exp = make_project("bp", dataset=name)
    register_small_models(exp, name, ["xgb-a", "xgb-b"])
    register_small_models(exp, name, ["xgb-a"])  # a second version of xgb-a
    panel = BasePanel(experiment=exp)
    multi = panel.get_model_select(relate_data=name)
    assert isinstance(multi, QuorixMultiSelect) and multi is panel.model_select
    # in the order of their last registration
    assert (panel.model_list, panel.related_models) == (["xgb-b", "xgb-a"], {"xgb-a": 2, "xgb-b": 1})
    assert (multi.items, multi.v_models, panel.models) == (["xgb-b", "xgb-a"], [], [])
    single = panel.get_model_select(relate_data=name, multiple_select=False)
    assert single.v_model == "xgb-a" and panel.model.name == "xgb-a-2"  # the one registered last
    panel.get_model_select(relate_data=small_datasets["classification"], multiple_select=False)
    assert (panel.model_list, panel.model, panel.model_select.v_model) == ([], None, None)
    panel.get_model_select(relate_data=None)
    assert panel.model_list == [] and panel.related_models == {}
