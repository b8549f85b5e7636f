"""The thirteen panel launchers of ``Experiment`` and the lazy panel package
``quorix.dashboard.panels``."""

from __future__ import annotations

import os
import subprocess
import sys
import uuid

import pytest

import quorix.dashboard.panels as panels
from quorix.dashboard import experiment as experiment_module
from quorix.dashboard.experiment import Experiment

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

# launcher, panel class, panel module, reads the project flag
LAUNCHERS = [
    ("data_summary", "DataSummaryPanel", "summary_view", False),
    ("data_process", "DataProcessingPanel", "prep_view", True),
    ("bi_2d", "BI2DPanel", "bi2d_panel", False),
    ("tri_3d", "Scatter3DPanel", "cloud3d_view", False),
    ("eda_multivariate", "EDAMultivariatePanel", "multivar_view", False),
    ("model_compare", "ModelComparePanel", "comparison_view", True),
    ("model_train", "ModelZooPanel", "zoo_view", True),
    ("model_tune", "ModelTunePanel", "tuning_view", True),
    ("model_leaderboard", "ModelLeaderboardPanel", "leaderboard_view", True),
    ("model_test", "ModelTestPanel", "testing_view", True),
    ("test_explainability", "ExplainabilityPanel", "explain_view", True),
    ("test_weakness", "WeaknessSlicingPanel", "weak_spots_panel", True),
    ("test_fairness", "FairnessPanel", "fairness_view", True),
]


@pytest.fixture(autouse=True)
def _store(demo_store):
    return demo_store


@pytest.fixture
def project():
    return Experiment("launch-" + uuid.uuid4().hex[:8])


@pytest.fixture
def recorders(monkeypatch):
    """Recording panel classes patched into the experiment module's globals."""
    built = []

    def make(class_name):
        class Recorder:
            def __init__(self, experiment, data_select_disable=False, param_dict=None, **extra):
                self.args = dict(experiment=experiment, data_select_disable=data_select_disable,
                                 param_dict=param_dict, **extra)
                built.append((class_name, self))

            def show_panel(self):
                self.widget = object()
                return self.widget

        Recorder.__name__ = class_name
        return Recorder

    for _, class_name, _, _ in LAUNCHERS:
        monkeypatch.setattr(experiment_module, class_name, make(class_name))
    return built


def flags(project, built):
    out = {}
    for launcher, class_name, _, _ in LAUNCHERS:
        widget = getattr(project, launcher)()
        name, panel = built[-1]
        assert name == class_name and widget is panel.widget
        assert panel.args["experiment"] is project and panel.args["param_dict"] is None
        assert set(panel.args) == {"experiment", "data_select_disable", "param_dict"}
        out[launcher] = panel.args["data_select_disable"]
    return out


def test_flags_of_a_single_dataset_project(project, recorders):
    assert project.get_mlflow_experiment().tags["single_dataset"] == "True"
    got = flags(project, recorders)
    assert got == {launcher: reads for launcher, _, _, reads in LAUNCHERS}
    assert all(type(v) is bool for v in got.values())


@pytest.mark.parametrize("value", ["False", "true", "", "TRUE", " True", None])
def test_flags_are_false_unless_exactly_true(project, recorders, value):
    if value is None:
        project.mlflow_client.delete_experiment_tag(project.experiment_id, "single_dataset")
    else:
        project.mlflow_client.set_experiment_tag(project.experiment_id, "single_dataset", value)
    assert set(flags(project, recorders).values()) == {False}


def test_flags_follow_support_multiple_datasets_and_clear(project, recorders):
    project.support_multiple_datasets()
    assert set(flags(project, recorders).values()) == {False}
    project.clear()
    assert flags(project, recorders)["model_train"] is True


def test_each_call_builds_a_new_panel(project, recorders):
    first, second = project.model_train(), project.model_train()
    assert first is not second and len(recorders) == 2


@pytest.mark.parametrize("launcher", [row[0] for row in LAUNCHERS])
def test_launchers_take_no_argument(project, recorders, launcher):
    with pytest.raises(TypeError, match="^%s\\(\\) takes exactly 1 positional argument \\(2 given\\)$" % launcher):
        getattr(project, launcher)(True)
    assert recorders == []


@pytest.mark.parametrize("launcher, class_name", [(row[0], row[1]) for row in LAUNCHERS])
def test_launcher_docstrings(launcher, class_name):
    doc = getattr(Experiment, launcher).__doc__
    assert doc and "\n" not in doc.strip() and doc.strip().startswith("Open the ")


def test_launcher_errors_propagate(project, monkeypatch):
    class Failing:
        def __init__(self, experiment, data_select_disable=False, param_dict=None):
            raise RuntimeError("panel failed")

    monkeypatch.setattr(experiment_module, "FairnessPanel", Failing)
    with pytest.raises(RuntimeError, match="panel failed"):
        project.test_fairness()


@pytest.mark.parametrize("launcher, class_name, module", [row[:3] for row in LAUNCHERS])
def test_unpatched_launchers(project, launcher, class_name, module):
    """Every launcher builds its panel and returns its widget."""
    cls = getattr(experiment_module, class_name)
    assert cls is getattr(panels, class_name)
    assert getattr(project, launcher)() is not None


# ---------------------------------------------------------------------------------------
# The panel package
# ---------------------------------------------------------------------------------------


def test_panel_module_map():
    assert panels.PANEL_MODULES["RegistryPanel"] == "registry_view"
    assert panels.PANEL_MODULES["BasePanel"] == "base"
    for _, class_name, module, _ in LAUNCHERS:
        assert panels.PANEL_MODULES[class_name] == module
    assert len(panels.PANEL_MODULES) == 15
    assert set(panels.PANEL_MODULES) <= set(panels.__all__) and set(panels.PANEL_MODULES) <= set(dir(panels))


@pytest.mark.parametrize("name", sorted(panels.PANEL_MODULES))
def test_every_name_resolves(name):
    cls = getattr(panels, name)
    assert cls.__name__ == name and cls.__module__ == "quorix.dashboard.panels." + panels.PANEL_MODULES[name]


def test_unknown_name():
    with pytest.raises(AttributeError):
        panels.NoSuchPanel  # noqa: B018


def test_experiment_imports_on_its_own(tmp_path):
    """Done-when: the experiment module imports in a fresh interpreter (no cycle)."""
    env = dict(os.environ, MLFLOW_HOME=str(tmp_path / "store"), PYTHONPATH=os.path.join(ROOT, "src"))
    code = ("import quorix.dashboard.experiment as e, quorix.dashboard.panels as p; "
            "print(sorted(getattr(p, n).__name__ for n in p.PANEL_MODULES))")
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=240)
    assert out.returncode == 0, out.stderr[-3000:]
