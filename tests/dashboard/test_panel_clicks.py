"""Clicks that fail, kernel-side: every number row of every panel refused with an alert
before its tab runs, and one failing action of each panel shown in that panel, which stays
usable."""

import ipyvuetify as v
import pytest

import quorix.dashboard.panels as panels
from quorix.dashboard.custom_widgets.table import QuorixRegisterTable
from quorix.dashboard.panels.base import INTERRUPTED, BasePanel
from quorix.dashboard.panels.component import guard_handlers, iter_widgets
from tests.dashboard.panel_helpers import open_panel, register_as
from tests.dashboard.project_store import make_project, register_small_models

# Texts that are no number by the dashboard's one rule of typed numbers, refused by every
# number row whatever its rule (which numbers a row takes is the table of test_number_fields).
BAD_TEXTS = ("", "nan", "inf", "1e309", "abc", "1_000")


@pytest.fixture(scope="module")
def projects(small_datasets):
    """A project with one small registered model per task."""
    made = {}
    for task, dataset in small_datasets.items():
        exp = make_project("clicks-" + task[:3], dataset=dataset)
        register_small_models(exp, dataset, ["xgb-a"])
        made[task] = exp
    return made


def panel_classes():
    return [getattr(panels, name) for name in panels.PANEL_MODULES if name != "BasePanel"]


def alert_text(panel):
    """The text of the alert the panel shows for the last click: in its message container,
    or in place of the shown tab's output when the tab names an "alert_area"."""
    alert = panel._failure_alert
    area = (panel.switch_dict.get(panel._current_key()) or {}).get("alert_area")
    shown = list(panel._messages.children) + [w for col in (area.children if area else []) for w in col.children]
    assert alert is not None and alert in shown
    return alert.children[0]


def typed_rows(panel, tab_key):
    """The number rows of a tab that the user can type into now: (key, row, field)."""
    fields = panel._setting_widgets.get(tab_key, {})
    for key, row in panel.param_dict[tab_key].items():
        field = fields.get(key)
        if panel._is_number_row(row) and field is not None and not field.disabled \
                and "d-none" not in (field.class_ or "").split():
            yield key, row, field


def bad_texts(row):
    """The texts no number row may take: the fixed ones, and a fraction for a whole-number row."""
    return list(BAD_TEXTS) + (["2.5"] if row.get("type") is int else [])


def typed_in(text, shown):
    """True when the alert ``shown`` quotes the text as typed (an empty one "needs a value")."""
    return ('"%s"' % text in shown) if text.strip() else ": a value is needed" in shown


def test_every_number_row_is_checked_before_its_tab_runs(projects):
    checked = set()
    for task, cls in ((task, cls) for task in projects for cls in panel_classes()):
        panel = open_panel(cls, projects[task])
        keys = list(panel.switch_dict)
        for tab_key, rows in (panel.param_dict or {}).items():
            if tab_key not in keys or not any(panel._is_number_row(row) for row in rows.values()):
                continue
            if panel.switch_dict[tab_key].get("disabled"):
                continue
            panel.selected_item.fire_event("change", keys.index(tab_key))
            for key, row, field in list(typed_rows(panel, tab_key)):
                kept, output = panel.switch_dict[tab_key].get("latest_result"), row.get("output")
                label = row.get("label", key)
                for text in bad_texts(row):
                    field.v_model = text
                    panel._apply_btn.fire_event("click", {})  # escapes nothing
                    shown = alert_text(panel)
                    assert label in shown and typed_in(text, shown), (cls.__name__, tab_key, key, text, shown)
                    assert panel.switch_dict[tab_key].get("latest_result") is kept
                    assert row.get("output") == output  # the last valid value stays
                    assert not panel._apply_btn.loading
                field.v_model = "" if output is None else str(output)
                checked.add((cls.__name__, key))
    assert {"DataSummaryPanel", "ModelTestPanel", "ModelComparePanel", "EDAMultivariatePanel", "BI2DPanel",
            "Scatter3DPanel", "WeaknessSlicingPanel", "FairnessPanel"} <= {name for name, _ in checked}


def test_every_model_parameter_number_is_checked_before_training(projects):
    for exp in projects.values():
        panel = open_panel(panels.ModelZooPanel, exp)
        for display in list(panel.model_type_select.items):
            panel.model_type_select.fire_event("change", display)
            for position, (key, row) in enumerate(panel.model_param_dict[panel.model_obj].items()):
                if not panel._is_number_row(row):
                    continue
                field, label = panel.initial_params[position], row.get("label", key)
                default = field.v_model
                for text in bad_texts(row):
                    if text == "" and row["default"] is None:
                        continue  # no number: the library chooses
                    field.v_model = text
                    panel.train_btn.fire_event("click", {})
                    shown = alert_text(panel)
                    assert label in shown and typed_in(text, shown), (display, key, text, shown)
                    assert panel.model_zoo.list_model_names() == [] and "d-none" in panel.trained_card.class_.split()
                field.v_model = default


@pytest.mark.parametrize("name, tab, key, texts", [
    # a proportion that draws no row of the 300 (the exploration tools take at least one)
    ("BI2DPanel", "bi2d", "sample_size", ["0", "0.001"]),
    ("Scatter3DPanel", "tri3d", "sample_size", ["0", "0.003"]),
    ("EDAMultivariatePanel", "pca", "sample_size", ["0"]),
    ("EDAMultivariatePanel", "umap", "sample_size", ["0.0"]),
    # a coverage of 0 or 1 leaves the suite's alpha at 1 or 0
    ("ModelTestPanel", "reliability", "alpha", ["0", "1"]),
    ("ModelComparePanel", "reliability", "alpha", ["1", "0"]),
    # no bins
    ("WeaknessSlicingPanel", "diagnose", "n_bins", ["0"]),
    # a row the chosen split does not have (the field's own range goes to 10000)
    ("ExplainabilityPanel", "local", "sample_idx", ["9999", "10000"]),
    ("DataSummaryPanel", "numerical", "bins", ["0"]),
])
def test_a_number_the_fed_parameter_refuses_is_refused_before_its_tab_runs(projects, name, tab, key, texts):
    """The field's own range takes these texts; the constraint of the library parameter the
    field feeds refuses them before anything runs: in its own words naming the field, or in
    the field's terms where the field's number is converted first (a coverage, a proportion)."""
    panel = open_panel(getattr(panels, name), projects["regression"])
    panel.selected_item.fire_event("change", list(panel.switch_dict).index(tab))
    row, field = panel.param_dict[tab][key], panel._setting_widgets[tab][key]
    kept, output = panel.switch_dict[tab].get("latest_result"), row["output"]
    converted = panel._fed(tab, key)[2] is not None
    for text in texts:
        field.v_model = text
        panel._apply_btn.fire_event("click", {})
        shown = alert_text(panel)
        if converted:
            assert shown.startswith('%s: "%s" is not allowed; allowed is ' % (row["label"], text))
        else:
            assert shown.startswith("%s must be " % row["label"]) and shown.endswith(", got %s." % text), shown
        assert panel.switch_dict[tab].get("latest_result") is kept and row["output"] == output
    field.v_model = str(output)
    panel._apply_btn.fire_event("click", {})  # the last valid value runs
    assert panel._failure_alert is None


ALLOWED = "; allowed is a number from 0 to 1."


@pytest.mark.parametrize("text, reason", [
    ("", "Sampling Proportion: a value is needed" + ALLOWED),
    ("  ", "Sampling Proportion: a value is needed" + ALLOWED),
    ("1e309", 'Sampling Proportion: "1e309" is not a finite number' + ALLOWED),
    ("inf", 'Sampling Proportion: "inf" is not a number' + ALLOWED),
    ("-5", "Sampling Proportion must be a number from 0 to 1, got -5.0."),
    ("1e11", "Sampling Proportion must be a number from 0 to 1, got 100000000000.0."),
    ("0.5", None), (" .5 ", None), ("5e-1", None),
])
def test_number_problem_names_the_field_and_the_text_as_typed(text, reason):
    row = {"default": "0.01", "type": float, "info": {"step": 0.01, "min": 0, "max": 1},
           "label": "Sampling Proportion"}
    assert BasePanel.number_problem(row, text) == reason


@pytest.mark.parametrize("row, text, reason", [
    ({"default": "0", "type": int, "info": {"step": 1, "min": 0, "max": 10}}, "2.5",
     'R: "2.5" is not a whole number; allowed is a whole number from 0 to 10.'),
    # a whole number in any notation: "3.0" and "1e1" name whole numbers, "1e-1" none (a row
    # that feeds the library reads the same; see test_number_fields)
    ({"default": "0", "type": int, "info": {"step": 1, "min": 0, "max": 10}}, "3.0", None),
    ({"default": "0", "type": int, "info": {"step": 1, "min": 0, "max": 10}}, "1e1", None),
    ({"default": "0", "type": int, "info": {"step": 1, "min": 0, "max": 10}}, "1e-1",
     'R: "1e-1" is not a whole number; allowed is a whole number from 0 to 10.'),
    ({"default": "0", "type": int, "info": {"step": 1, "min": 0, "max": 10}}, "+3", None),
    ({"default": None, "type": float, "info": {"step": 0.1, "min": 0, "max": 1}}, "", None),
    ({"default": "1", "type": float, "info": []}, "inf", 'R: "inf" is not a number.'),
    ({"default": "1", "type": int, "info": []}, "12345678901", None),
])
def test_number_problem_rules(row, text, reason):
    assert BasePanel.number_problem(dict(row, label="R"), text) == reason


def test_a_half_typed_number_keeps_the_last_valid_value(projects):
    panel = open_panel(panels.DataSummaryPanel, projects["regression"])
    panel.selected_item.fire_event("change", list(panel.switch_dict).index("numerical"))
    row, field = panel.param_dict["numerical"]["bins"], panel._setting_widgets["numerical"]["bins"]
    field.v_model = "2"
    assert row["output"] == 2
    for text in ("", "-", "1e", "101", "2.5"):
        field.v_model = text
        assert row["output"] == 2
    panel._apply_btn.fire_event("click", {})
    assert alert_text(panel) == '%s: "2.5" is not a whole number; allowed is a whole number from 1 to 100.' % (
        row["label"])
    # the field's own range ends at 100 (the chart would take up to 1000 bins), and starts
    # where the chart's does, at 1 (the field says 0): the narrower decides
    field.v_model = "5e1"
    assert row["output"] == 50
    for text in ("500", "0"):
        field.v_model = text
        panel._apply_btn.fire_event("click", {})
        assert alert_text(panel) == "%s must be a whole number from 1 to 100, got %s." % (row["label"], text)
        assert row["output"] == 50


# ---------------------------------------------------------------------------------------
# A failing action of each panel
# ---------------------------------------------------------------------------------------


def failing_calls(panel):
    """The library calls the shown tab's run makes that a test can make fail: (owner, name)."""
    name = type(panel).__name__
    if name == "DataSummaryPanel":
        return [(type(panel.eda_obj), "run")]
    if name in ("BI2DPanel", "Scatter3DPanel"):
        return [(type(panel.eda_api), "run")]
    if name == "EDAMultivariatePanel":
        return [(type(panel.ds), "eda_correlation")]
    if name == "ExplainabilityPanel":
        return [(type(panel.explainability_obj.ts), "interpret_fi")]
    models = [getattr(panel, "target_model", None) or getattr(panel, "model", None)] + list(panel.models or [])
    owners = {type(model) for model in models if model is not None}
    return [(owner, method) for owner in owners for method in ("predict", "predict_proba")]


APPLY_PANELS = ["DataSummaryPanel", "BI2DPanel", "Scatter3DPanel", "EDAMultivariatePanel", "ModelTestPanel",
                "ModelComparePanel", "ExplainabilityPanel", "WeaknessSlicingPanel", "FairnessPanel"]


@pytest.mark.parametrize("name", APPLY_PANELS)
@pytest.mark.parametrize("error, shown, kind", [
    (RuntimeError("the model raises"), "the model raises", "error"),
    (KeyboardInterrupt(), INTERRUPTED, "warning"),
])
def test_a_failing_apply_shows_in_the_panel(projects, monkeypatch, name, error, shown, kind):
    panel = open_panel(getattr(panels, name), projects["classification"])
    if isinstance(panel, (panels.FairnessPanel, panels.DataSummaryPanel)):  # a tab whose Apply runs the library
        panel.selected_item.fire_event("change", 1)
    kept = panel.switch_dict[panel._current_key()].get("latest_result")

    def broken(*args, **kwargs):
        raise error

    for owner, method in failing_calls(panel):  # the library call itself fails
        monkeypatch.setattr(owner, method, broken)
    panel._apply_btn.fire_event("click", {})
    assert alert_text(panel) == shown and panel._failure_alert.type == kind and panel._failure_alert.closable
    assert not panel._apply_btn.loading
    assert panel.switch_dict[panel._current_key()].get("latest_result") is kept
    monkeypatch.undo()
    # the next click answers anew: a working one takes the alert away
    panel.selected_item.fire_event("change", 0)
    assert panel._failure_alert is None


def test_a_model_that_raises_shows_in_the_test_panel(projects, monkeypatch):
    panel = open_panel(panels.ModelTestPanel, projects["classification"])
    kept = panel.switch_dict[panel._current_key()]["latest_result"]
    assert kept is not None

    def broken(*args, **kwargs):
        raise RuntimeError("predict failed: the model is broken")

    monkeypatch.setattr(type(panel.target_model), "predict_proba", broken)
    monkeypatch.setattr(type(panel.target_model), "predict", broken)
    panel._apply_btn.fire_event("click", {})
    assert "predict failed" in alert_text(panel)
    assert panel.switch_dict[panel._current_key()]["latest_result"] is kept


@pytest.mark.parametrize("name", ["ModelTestPanel", "ModelComparePanel", "ExplainabilityPanel",
                                  "WeaknessSlicingPanel", "FairnessPanel"])
def test_a_refused_register_name_shows_in_the_panel(projects, name):
    exp = projects["classification"]
    panel = open_panel(getattr(panels, name), exp)
    for position, entry in enumerate(panel.switch_dict.values()):  # a tab with a result to register
        panel.selected_item.fire_event("change", position)
        if entry.get("latest_result") is not None:
            break
    before = len(exp.list_testsuite())
    register_as(panel.whole_panel.children[0].children[-1].children[0].children[0], "a/b")
    assert alert_text(panel).startswith("name must be a plain name") and "'a/b'" in alert_text(panel)
    assert len(exp.list_testsuite()) == before


def test_a_failing_training_shows_and_leaves_the_zoo_panel_usable(projects, monkeypatch):
    panel = open_panel(panels.ModelZooPanel, projects["regression"])
    zoo_class, registered = type(panel.model_zoo), panel.experiment.get_mlflow_experiment().tags.get("models")
    for error, shown in ((RuntimeError("fit exploded"), "fit exploded"), (KeyboardInterrupt(), INTERRUPTED)):
        def train(self, name, _error=error):
            raise _error

        monkeypatch.setattr(zoo_class, "train", train)
        panel.train_btn.fire_event("click", {})
        assert alert_text(panel) == shown
        assert "d-none" in panel.model_train_progress.class_.split()
        assert panel.name_wid.v_model not in panel.model_zoo.list_model_names()  # nothing untrained stays
        assert panel.experiment.get_mlflow_experiment().tags.get("models") == registered


def test_a_failing_deletion_shows_in_the_leaderboard_panel(projects, monkeypatch):
    panel = open_panel(panels.ModelLeaderboardPanel, projects["regression"])
    rows = list(panel.leaderboard_out.items)

    def refuse(self, name):
        raise RuntimeError("the store is locked: %s stays" % name)

    monkeypatch.setattr(type(panel), "_delete_registered_model", refuse)
    panel.leaderboard_out._handle_event(None, {"event": "click_btn", "data": {"Model": "xgb-a"}}, [])
    assert alert_text(panel) == "the store is locked: xgb-a stays"
    assert panel.leaderboard_out.items == rows


def test_failures_of_pickers_and_template_clicks_show_and_restore_the_buttons(projects):
    panel = open_panel(panels.DataSummaryPanel, projects["regression"])
    button = v.Btn(children=["Run"])
    progress = v.ProgressLinear(indeterminate=True, class_="d-none")

    def run(widget, event, data):
        button.loading, button.disabled = True, True
        progress.show()
        raise ValueError("no such column")

    def picked(widget, event, data):
        raise KeyError("gone")

    button.on_event("click", run)
    panel._body.children = list(panel._body.children) + [button, progress]
    panel.dataset_select.on_event("change", picked)
    panel._arm()
    button.fire_event("click", {})
    assert alert_text(panel) == "no such column"
    assert not button.loading and not button.disabled and "d-none" in progress.class_.split()
    panel.dataset_select.fire_event("change", "x")
    assert alert_text(panel) == "'gone'"
    assert len([w for w in panel._messages.children if w is panel._failure_alert]) == 1


def test_guard_handlers_reaches_slots_and_template_methods():
    seen = []

    def guard(handler):
        def guarded(*args):
            seen.append(args[-1])
            return handler(*args)
        return guarded

    in_slot = v.Btn(children=["in a slot"])
    table = QuorixRegisterTable()
    root = v.Html(tag="div", children=[v.Menu(v_slots=[{"name": "activator", "children": [in_slot]}]), table])
    in_slot.on_event("click", lambda widget, event, data: None)
    table.on_click(lambda row: None)
    walked = guard_handlers(root, guard)
    assert in_slot in walked and table in walked and walked == list(iter_widgets(root))
    guard_handlers(root, guard)  # a second arming leaves guarded handlers as they are
    in_slot.fire_event("click", "slot click")
    table._handle_event(None, {"event": "click_btn", "data": ["row click"]}, [])
    assert seen == ["slot click", ["row click"]]
