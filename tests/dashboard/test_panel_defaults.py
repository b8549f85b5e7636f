"""What a panel fills in by itself is something it accepts, and makes sense: every default
passes the panel's own checks, the model names it proposes train and register, and the
target is no feature in the model-test panel."""

from __future__ import annotations

import pytest

from quorix.dashboard.panels import config
from quorix.dashboard.panels.base import BasePanel
from tests.dashboard.project_store import (
    CLASSIFICATION,
    REGRESSION,
    make_project,
    one_thread,
    register_small_dataset,
    register_small_models,
)

pytestmark = pytest.mark.usefixtures("demo_store", "one_thread_panels")

LAUNCHERS = ("data_summary", "data_process", "bi_2d", "tri_3d", "eda_multivariate", "model_compare", "model_train",
             "model_tune", "model_leaderboard", "model_test", "test_explainability", "test_weakness", "test_fairness")


@pytest.fixture(scope="module")
def projects(demo_store):
    """A project per task on a small split set, with two registered models."""
    made = {}
    for task in (REGRESSION, CLASSIFICATION):
        name = register_small_dataset(task, name="defaults-" + task.lower())
        made[task] = make_project("defaults", dataset=name)
        with one_thread():
            register_small_models(made[task], name, ["first-" + task.lower(), "second-" + task.lower()])
    return made


def pick(select, value):
    select.v_model = value
    select.fire_event("change", value)


def default_problems(panel):
    """Why defaults of the panel's setting rows would be refused: numbers its own check
    refuses, choices that are not among the row's choices."""
    problems = []
    for tab, rows in (panel.param_dict or {}).items():
        for key, row in rows.items():
            choices = BasePanel._choices(row)
            if panel._is_number_row(row):
                problem = BasePanel.number_problem(row, row["default"])
                if problem is not None:
                    problems.append((tab, key, problem))
            elif choices:
                default = row["default"]
                given = default if row["type"] is list else [default]
                if any(item not in choices and str(item) not in map(str, choices) for item in given or []):
                    problems.append((tab, key, "%r is not among %r" % (default, choices)))
        if rows and tab in panel._setting_widgets:
            problems += [(tab, None, problem) for problem in panel.number_problems(tab)]
    return problems


@pytest.mark.parametrize("task", [REGRESSION, CLASSIFICATION])
@pytest.mark.parametrize("launcher", LAUNCHERS)
def test_every_setting_default_passes_the_panels_own_checks(projects, launcher, task):
    panel = getattr(projects[task], launcher)()._panel
    for tab in (panel.param_dict or {}):
        panel.refresh_setting_widgets(tab)
    assert default_problems(panel) == []


def model_types():
    return list(config.MODEL_NAME_GENERAL.values())


@pytest.mark.parametrize("display", model_types())
def test_the_training_panels_defaults_are_accepted(projects, display):
    panel = projects[REGRESSION].model_train()._panel
    pick(panel.model_type_select, display)
    assert panel._model_name_problem(panel.name_wid.v_model) is None
    assert panel._number_problems() == []


@pytest.mark.parametrize("display", model_types())
def test_the_tuning_panels_default_name_is_accepted(projects, display):
    panel = projects[REGRESSION].model_tune()._panel
    pick(panel.model_type_select, display)
    name = panel._tune_tab.new_model_name.v_model
    assert name.endswith("-Tuned") and panel._model_name_problem(name) is None


def alerts(panel):
    return [w for w in panel.whole_panel.children[0].children[-2].children if type(w).__name__ == "Alert"]


def test_a_decision_tree_trains_under_its_default_name_and_a_refusal_goes_at_the_next_train(projects):
    panel = projects[CLASSIFICATION].model_train()._panel
    pick(panel.model_type_select, "Decision Tree")
    panel.name_wid.v_model = "two words"
    panel.train_btn.fire_event("click", {})
    assert [a.children[0] for a in alerts(panel)] == ["There can not be space in model name"]
    pick(panel.model_type_select, "Decision Tree")  # the proposed name again
    panel.train_btn.fire_event("click", {})
    assert alerts(panel) == [] and list(panel.model_zoo.models) == ["Decision_Tree"]
    panel.train_btn.fire_event("click", {})  # trained again: no alert comes back
    assert alerts(panel) == [] and list(panel.model_zoo.models) == ["Decision_Tree", "Decision_Tree_v2"]


# ---------------------------------------------------------------------------------------
# The target is no feature of the model-test panel
# ---------------------------------------------------------------------------------------


@pytest.mark.parametrize("task", [REGRESSION, CLASSIFICATION])
def test_the_model_test_panel_never_takes_the_target_for_a_feature(projects, task):
    panel = projects[task].model_test()._panel
    target, features = panel.ds.target_feature_name, list(panel.ds.feature_names)
    residual = panel.param_dict["performance"]["residual_feature"]
    assert residual["default"] == features[0] and residual["info"] == features + [target]
    assert target not in panel.param_dict["robustness"]["perturb_features"]["info"]
    for key in ("reliability", "robustness", "resilience"):
        panel.switch_tab_general(key)
        view = getattr(panel, key + "_dist_shift")
        assert view is not None, key
        ranked = panel.switch_dict[key]["latest_result"].options["distance"]["xAxis"][0]["data"]
        assert target not in ranked and set(ranked) <= set(features), key
