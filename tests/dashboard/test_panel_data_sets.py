"""Panels of one project compute on the data set their picker shows: a processing run, a
feature's type changed in another panel or a model registered elsewhere changes what the
open panels offer, never what they compute on."""

from __future__ import annotations

import pytest

from tests.dashboard.project_store import (
    CLASSIFICATION,
    make_project,
    register_small_dataset,
    register_small_models,
)
from tests.dashboard.test_prep_view import run, select

pytestmark = pytest.mark.usefixtures("demo_store", "one_thread_panels")

FEATURES = ["x1", "x2", "x3", "x4", "group"]


@pytest.fixture
def project():
    """A single-data-set project on a split set (as the demonstration sets are), with two
    registered models; returns (project, raw name, processed name)."""
    import uuid

    raw = register_small_dataset(CLASSIFICATION, name="shown-" + uuid.uuid4().hex[:6])
    exp = make_project("shown", dataset=raw)
    register_small_models(exp, raw, ["first", "second"])
    return exp, raw, raw + "_md_" + exp.name


def process_two_features(exp):
    """A processing run keeping x1 and x2: registers the processed set (split) and links it."""
    prep = exp.data_process()._panel
    select(prep, "x1", "x2")
    run(prep)
    assert prep.dp.status == "success"
    return prep


def train(panel, name):
    widgets = dict(zip(panel.model_param_dict[panel.model_obj], panel.initial_params))
    widgets["n_estimators"].v_model = "5"
    panel.name_wid.v_model = name
    panel.train_btn.fire_event("click", {})
    row = next(row for row in panel.table_out.desserts if row[0] == name)
    return row[3:]  # train AUC, test AUC, train ACC, test ACC


def pick(select_widget, value):
    select_widget.v_model = value
    select_widget.fire_event("change", value)


def test_panels_opened_before_a_run_compute_on_the_set_they_show(project):
    exp, raw, processed = project
    zoo, tester, summary = exp.model_train()._panel, exp.model_test()._panel, exp.data_summary()._panel
    tester.switch_tab_general(0)
    prep = process_two_features(exp)

    # the run is offered, nothing switched: the pickers show the raw set, the panels compute on it
    for panel in (zoo, tester):
        assert panel.dataset_select.items == [raw, processed] and panel.dataset_select.v_model == raw
        assert panel.dataset_select.disabled is False
        assert panel.ds.name == raw and list(panel.ds.feature_names) == FEATURES
    assert prep.ds.name == raw and list(prep.ds.feature_names) == FEATURES  # the run processed a copy

    # TRAIN and APPLY in the earlier panels give what fresh panels give on the set shown
    fresh_zoo, fresh_tester = exp.model_train()._panel, exp.model_test()._panel
    assert train(zoo, "early") == train(fresh_zoo, "early")
    assert zoo.model_zoo.get_model("early").n_features_in_ == len(FEATURES)
    tester._apply()
    fresh_tester.switch_tab_general(0)
    assert tester.target_model.name == fresh_tester.target_model.name == "second"
    assert tester.performance_table.desserts == fresh_tester.performance_table.desserts
    # another model: its own numbers, no feature mismatch
    pick(tester.target_model_select, "first")
    pick(fresh_tester.target_model_select, "first")
    assert tester.switch_dict["performance"]["latest_result"] is not None
    assert tester.performance_table.desserts == fresh_tester.performance_table.desserts
    assert tester._body.children == tester.switch_dict["performance"]["output_area"]

    # a feature's type changed in the summary panel reaches no other panel
    summary.ds.set_feature_type("x1", "categorical")
    assert zoo.ds.feature_types[0] == tester.ds.feature_types[0] == exp.ds.feature_types[0] == "numerical"

    # a model registered in the training panel is offered by the open test panel, which stays on its own
    zoo.experiment.register_model(name="early", modelzoo=zoo.model_zoo)
    assert tester.target_model_select.items == ["first", "second", "early"]
    assert tester.target_model_select.v_model == "first" and tester.target_model.name == "first"


def test_a_panels_set_shares_the_projects_memory_until_one_side_writes(project):
    import numpy as np

    exp, _, _ = project
    panels = [exp.model_train()._panel, exp.data_summary()._panel]
    column = exp.ds.data["x1"]
    for panel in panels:
        assert panel.ds is not exp.ds and panel.ds.data is not exp.ds.data
        assert np.shares_memory(panel.ds.data["x1"].to_numpy(), column.to_numpy())
    before = column.to_numpy().copy()
    panels[0].ds.data.loc[:, "x1"] = -1.0
    panels[1].ds.raw_data.loc[:, "x1"] = -2.0
    assert np.array_equal(exp.ds.data["x1"].to_numpy(), before)
    assert np.array_equal(panels[1].ds.data["x1"].to_numpy(), before)
    assert (panels[0].ds.data["x1"] == -1.0).all()


def test_fresh_panels_after_a_run_offer_the_processed_set(project):
    exp, raw, processed = project
    process_two_features(exp)
    for launcher in ("model_train", "model_test", "model_leaderboard", "model_compare", "test_explainability",
                     "test_weakness", "test_fairness", "model_tune"):
        panel = getattr(exp, launcher)()._panel
        picker = panel.dataset_select
        assert (picker.items, picker.v_model, picker.disabled) == ([raw, processed], raw, False), launcher
        pick(picker, processed)
        assert panel.ds.name == processed and list(panel.ds.feature_names) == ["x1", "x2"], launcher
    # a project of one data set has nothing to pick
    single = make_project("single", dataset=raw)
    assert single.model_train()._panel.dataset_select.disabled is True


def test_a_test_panel_never_shows_a_models_numbers_under_another(project, monkeypatch):
    """A tab that fails for the new model shows nothing of the previous one, nor registers it."""
    from quorix.testsuite.validation_suite import LocalTestSuite

    exp, _, _ = project
    tester = exp.model_test()._panel
    tester.switch_tab_general(0)
    assert tester._body.children and tester.switch_dict["performance"]["latest_result"] is not None

    def failing(self, *args, **kwargs):
        raise ValueError("Feature shape mismatch")

    monkeypatch.setattr(LocalTestSuite, "diagnose_accuracy_table", failing)
    pick(tester.target_model_select, "first")
    assert tester.target_model.name == "first" and tester._body.children == []
    assert tester.switch_dict["performance"]["latest_result"] is None
    assert [alert.children[0] for alert in tester._messages.children if type(alert).__name__ == "Alert"] == [
        "Feature shape mismatch"]


@pytest.fixture
def own_table():
    """A CSV registered as the registry hub's upload registers it: one "main" part, no target, no split."""
    import io
    import uuid

    import pandas as pd

    from quorix.data.local_dataset import LocalDataSet
    from tests.dashboard.project_store import own_csv

    name = "own table " + uuid.uuid4().hex[:6]
    LocalDataSet().load_dataframe(pd.read_csv(io.BytesIO(own_csv()))).register(name=name)
    return name


def process_own_table(exp, register_name):
    """The README's processing run on the uploaded table: every column a feature but the target
    "default", the default split; returns the processed set's registered name."""
    from tests.dashboard.test_prep_view import OWN_COLUMNS, open_panel

    prep = open_panel(exp)
    select(prep, *OWN_COLUMNS[:-1])
    run(prep, register_name=register_name)
    assert prep.dp.status == "success", prep.dp.msg
    return register_name + "_" + exp.name


def notes(panel):
    return [alert.children[0] for alert in panel._messages.children if "qx-dataset-taken" in (alert.class_ or "")]


def test_panels_opened_before_the_first_split_set_take_it(own_table):
    """On the own-table road the panels of models open with nothing to offer; the processing
    run's set is then selected in them, and they compute as fresh panels do."""
    exp = make_project("own", dataset=own_table)
    zoo, tester, board = exp.model_train()._panel, exp.model_test()._panel, exp.model_leaderboard()._panel
    for panel in (zoo, tester, board):
        assert (panel.dataset_select.items, panel.dataset_select.v_model, panel.dataset_select.disabled) == (
            [], None, True)
    assert tester.data_select.items == ["main"]
    processed = process_own_table(exp, "own")

    fresh_zoo, fresh_tester = exp.model_train()._panel, exp.model_test()._panel
    for panel in (zoo, tester, board):
        picker = panel.dataset_select
        # as in a fresh panel of a single-data-set project: shown, nothing else to pick
        assert (picker.items, picker.v_model, picker.disabled) == ([processed], processed, True)
        assert panel.ds.name == processed and panel.get_loading_error() == []
        assert notes(panel) == [processed + " is selected: the project's first data set with a train-test split."]
    assert (tester.data_select.items, tester.data_select.v_model) == (
        fresh_tester.data_select.items, fresh_tester.data_select.v_model) == (["main", "train", "test"], "test")

    # TRAIN in the panel opened before the run gives what a fresh panel gives
    assert train(zoo, "early") == train(fresh_zoo, "early")
    zoo.experiment.register_model(name="early", modelzoo=zoo.model_zoo)
    # the model is offered to the earlier test panel; picked there, APPLY gives a fresh panel's numbers
    assert tester.target_model_select.items == ["early"]
    pick(tester.target_model_select, "early")
    tester._apply()
    fresh_tester = exp.model_test()._panel
    fresh_tester.switch_tab_general(0)
    assert tester.target_model.name == fresh_tester.target_model.name == "early"
    assert tester.performance_table.desserts and tester.performance_table.desserts == (
        fresh_tester.performance_table.desserts)

    # a panel showing a set keeps it: a second run's set is offered, nothing switches
    second = process_own_table(exp, "own2")
    assert tester.dataset_select.v_model == processed and second in tester.dataset_select.items
    assert tester.ds.name == processed and len(notes(tester)) == 1


def test_panels_opened_on_an_empty_project_take_its_first_data_set(own_table):
    exp = make_project("empty")
    summary, zoo = exp.data_summary()._panel, exp.model_train()._panel
    assert summary.dataset_select.v_model is None and summary.get_loading_error() != []
    exp.data_load(own_table)
    assert (summary.dataset_select.v_model, summary.ds.name) == (own_table, own_table)
    assert notes(summary) == [own_table + " is selected: the project's data set."]
    assert summary._body.children == summary.switch_dict[list(summary.switch_dict)[0]]["output_area"]
    # the panels of models wait for a split set
    assert zoo.dataset_select.v_model is None and notes(zoo) == []


def test_a_models_left_out_variance_shows_in_the_panel_not_in_the_cell(project):
    """The explainability panel's effects of a model whose trees test three features: the share
    they leave out is said in the panel, not printed under the cell."""
    import warnings

    exp, _, _ = project
    with warnings.catch_warnings(record=True) as escaped:
        warnings.simplefilter("always")
        panel = exp.test_explainability()._panel
    notes = [alert.children[0] for alert in panel._messages.children if alert.type == "warning"]
    assert len(notes) == 1 and "leave out" in notes[0] and "of the variance" in notes[0], notes
    assert [str(w.message) for w in escaped if "leave out" in str(w.message)] == []


# The test and comparison panels: the model picker each shows first, and the models it computes with.
MODEL_PANELS = {
    "model_test": ("target_model_select", lambda panel: [panel.target_model.name]),
    "test_explainability": ("model_select", lambda panel: [panel.model.name]),
    "test_weakness": ("target_model_select", lambda panel: [panel.target_model.name]),
    "model_compare": ("model_select", lambda panel: [model.name for model in panel.models]),
    "test_fairness": ("model_select", lambda panel: [model.name for model in panel.models]),
}


def texts(widget):
    """Every text shown inside ``widget``."""
    found = []
    for child in getattr(widget, "children", None) or []:
        found += [child] if isinstance(child, str) else texts(child)
    return found


def model_notes(panel):
    return [alert.children[0] for alert in panel._messages.children if "qx-model-taken" in (alert.class_ or "")]


def shown_models(panel, launcher):
    """(the models offered by the panel's first model picker, those it shows chosen)."""
    picker = getattr(panel, MODEL_PANELS[launcher][0])
    chosen = picker.v_model
    return list(picker.items), [chosen] if isinstance(chosen, str) else list(chosen or [])


def open_model_panels(exp, dataset=None):
    panels = {launcher: getattr(exp, launcher)()._panel for launcher in MODEL_PANELS}
    for panel in panels.values():
        panel._first_display()
        if dataset is not None and panel.dataset_select.v_model != dataset:
            pick(panel.dataset_select, dataset)
    return panels


def test_model_pickers_opened_before_the_first_registration_take_it():
    """A panel opened before the project had a model takes the one registered, says so and
    computes as a fresh panel does; a choice made stays when more models come."""
    import uuid

    raw = register_small_dataset(CLASSIFICATION, name="bare-" + uuid.uuid4().hex[:6])
    exp = make_project("bare", dataset=raw)
    panels = open_model_panels(exp)
    for launcher, panel in panels.items():
        assert shown_models(panel, launcher) == ([], []) and model_notes(panel) == [], launcher
    assert "Please select a model." in texts(panels["model_test"]._body)

    register_small_models(exp, raw, ["first"])
    for launcher, panel in panels.items():
        assert shown_models(panel, launcher) == (["first"], ["first"]), launcher
        assert MODEL_PANELS[launcher][1](panel) == ["first"], launcher
        assert model_notes(panel) == ["first is selected: the project's model registered last."], launcher
        assert "Please select a model." not in texts(panel._body), launcher
    tester, fresh = panels["model_test"], exp.model_test()._panel
    fresh.switch_tab_general(0)
    assert tester.performance_table.desserts and tester.performance_table.desserts == fresh.performance_table.desserts

    # a picker showing a model keeps it: the next one is offered, not taken
    pick(panels["test_explainability"].model_select, "first")
    register_small_models(exp, raw, ["second"])
    for launcher, panel in panels.items():
        chosen = shown_models(panel, launcher)[1]
        assert chosen == ["first"] and MODEL_PANELS[launcher][1](panel) == ["first"], launcher
        assert len(model_notes(panel)) == 1, launcher
    assert shown_models(tester, "model_test")[0] == ["first", "second"]
    assert panels["test_weakness"].model_select.items == ["second"]  # the comparison models leave the target out

    # the model shown is deleted: a picker of one model takes the one registered last, one of several empties
    exp.delete_model("first", raw)
    for launcher, panel in panels.items():
        single = launcher in ("model_test", "test_explainability", "test_weakness")
        assert shown_models(panel, launcher) == (["second"], ["second"] if single else []), launcher
        if single:
            assert MODEL_PANELS[launcher][1](panel) == ["second"], launcher
            assert model_notes(panel) == ["second is selected: the project's model registered last."], launcher
        else:
            assert "Please select a model." in texts(panel._body) + texts(panel._messages), launcher


def test_open_panels_list_the_projects_models_after_a_run_replaced_their_set(project):
    """A second run under the processed set's name (with "Override") takes the set's models out
    of the project: every open panel and the registry hub list the project's models as they
    are then, and take the next one registered."""
    from quorix.dashboard.panels import RegistryPanel
    from tests.dashboard.test_prep_view import event

    exp, raw, processed = project
    prep = process_two_features(exp)
    register_small_models(exp, processed, ["p1", "p2"])
    panels = open_model_panels(exp, dataset=processed)
    compare = panels["model_compare"]
    compare.model_select.v_models = ["p1", "p2"]
    compare.model_select.vue_change_func(["p1", "p2"])  # the user's choice of both
    boards = [exp.model_leaderboard()._panel, exp.model_train()._panel]
    for board in boards:
        pick(board.dataset_select, processed)
        board.switch_tab_general(0)
    hub = RegistryPanel()
    hub.show_panel()
    hub._view_model_(next(row for row in hub.exps if row["name"] == exp.name))

    def listed():
        """What each open panel lists as the project's models on the processed set."""
        found = {launcher: shown_models(panel, launcher)[0] for launcher, panel in panels.items()}
        found.update(leaderboard=sorted(row["Model"] for row in boards[0].leaderboard_out.items),
                     zoo=sorted(row[0] for row in boards[1].leaderboard_out.desserts),
                     hub=[row["Name"] for row in hub.exp_registry_widget.items if row["Dataset"] == processed])
        return found

    assert listed() == dict({launcher: ["p1", "p2"] for launcher in MODEL_PANELS}, leaderboard=["p1", "p2"],
                            zoo=["p1", "p2"], hub=["p1", "p2"])
    assert MODEL_PANELS["model_compare"][1](compare) == ["p1", "p2"]

    split_widget = prep.dp.other_setting_widget
    event(split_widget, "process", {})
    split_widget.override = True
    event(split_widget, "split_func", {})
    assert prep.dp.status == "success" and exp.records_on(processed)["models"] == []
    assert listed() == dict({launcher: [] for launcher in MODEL_PANELS}, leaderboard=[], zoo=[], hub=[])
    for launcher, panel in panels.items():
        assert shown_models(panel, launcher)[1] == [], launcher
    for launcher in ("model_test", "test_explainability", "test_weakness", "model_compare"):
        assert "Please select a model." in texts(panels[launcher]._body), launcher
    assert [row["Name"] for row in hub.exp_registry_widget.items] == ["first", "second"]  # the raw set's stay

    register_small_models(exp, processed, ["p3"])
    assert listed() == dict({launcher: ["p3"] for launcher in MODEL_PANELS}, leaderboard=["p3"], zoo=["p3"],
                            hub=["p3"])
    for launcher, panel in panels.items():
        assert MODEL_PANELS[launcher][1](panel) == ["p3"], launcher
