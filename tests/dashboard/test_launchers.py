"""The thirteen panel launchers of ``Experiment`` and the lazy panel package
``quorix.dashboard.panels`` with its placeholders."""

from __future__ import annotations

import importlib
import os
import subprocess
import sys
import textwrap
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
    """A panel that is built returns its widget; one that is not raises its clear error."""
    cls = getattr(experiment_module, class_name)
    assert cls is getattr(panels, class_name)
    if panels.is_placeholder(cls):
        with pytest.raises(NotImplementedError, match="^%s is not built yet: its module "
                                                      "quorix.dashboard.panels.%s does not exist.$"
                                                      % (class_name, module)):
            getattr(project, launcher)()
    else:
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
    module = "quorix.dashboard.panels." + panels.PANEL_MODULES[name]
    exists = importlib.util.find_spec(module) is not None
    assert panels.is_placeholder(cls) is (not exists)
    if not exists:
        assert cls.__name__ == name and getattr(panels, name) is cls
        with pytest.raises(NotImplementedError, match=name):
            cls(experiment=None, data_select_disable=False)
    else:
        assert cls.__module__ == module


def test_unknown_name():
    with pytest.raises(AttributeError):
        panels.NoSuchPanel  # noqa: B018


@pytest.fixture
def extra_panel_dir(tmp_path, monkeypatch):
    """A folder added to the package's search path, with a cleanup of what it defined."""
    folder = tmp_path / "panels"
    folder.mkdir()
    monkeypatch.setattr(panels, "__path__", list(panels.__path__) + [str(folder)])
    added = []
    yield folder, added
    for name, module in added:
        sys.modules.pop(module, None)
        panels.__dict__.pop(name, None)
    importlib.invalidate_caches()


def _placeholder_names():
    return [name for name, short in panels.PANEL_MODULES.items()
            if importlib.util.find_spec("quorix.dashboard.panels." + short) is None]


def test_adding_the_module_resolves_the_real_class(extra_panel_dir):
    folder, added = extra_panel_dir
    missing = _placeholder_names()
    if not missing:
        pytest.skip("every panel module exists")
    name = missing[0]
    short = panels.PANEL_MODULES[name]
    assert panels.is_placeholder(getattr(panels, name))
    (folder / (short + ".py")).write_text(textwrap.dedent("""
        class %s:
            def __init__(self, experiment, data_select_disable=False, param_dict=None):
                self.experiment = experiment
            def show_panel(self):
                return "real"
    """ % name))
    importlib.invalidate_caches()
    added.append((name, "quorix.dashboard.panels." + short))
    cls = getattr(panels, name)
    assert not panels.is_placeholder(cls) and cls(experiment=None).show_panel() == "real"


def test_import_error_inside_an_existing_panel_module_propagates(extra_panel_dir):
    folder, added = extra_panel_dir
    missing = _placeholder_names()
    if not missing:
        pytest.skip("every panel module exists")
    name = missing[-1]
    short = panels.PANEL_MODULES[name]
    (folder / (short + ".py")).write_text("import quorix_no_such_dependency_xyz\n")
    importlib.invalidate_caches()
    added.append((name, "quorix.dashboard.panels." + short))
    with pytest.raises(ModuleNotFoundError) as info:
        getattr(panels, name)
    assert info.value.name == "quorix_no_such_dependency_xyz"


def test_experiment_imports_on_its_own(tmp_path):
    """Done-when: the experiment module imports in a fresh interpreter (no cycle)."""
    env = dict(os.environ, MLFLOW_HOME=str(tmp_path / "store"), PYTHONPATH=os.path.join(ROOT, "src"))
    code = ("import quorix.dashboard.experiment as e, quorix.dashboard.panels as p; "
            "print(sorted(n for n in p.PANEL_MODULES if not p.is_placeholder(getattr(p, n))))")
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=240)
    assert out.returncode == 0, out.stderr[-3000:]


def test_a_panel_module_may_import_the_experiment_module(tmp_path):
    """A panel module that imports ``Experiment`` at its top loads without a cycle, and the
    launcher's global is then the real class."""
    missing = [(c, m) for _, c, m, _ in LAUNCHERS
               if importlib.util.find_spec("quorix.dashboard.panels." + m) is None]
    if not missing:
        pytest.skip("every panel module exists")
    class_name, module = missing[0]
    folder = tmp_path / "extra"
    folder.mkdir()
    (folder / (module + ".py")).write_text(textwrap.dedent("""
        from quorix.dashboard.experiment import Experiment

        class %s:
            def __init__(self, experiment, data_select_disable=False, param_dict=None):
                assert isinstance(experiment, Experiment)
            def show_panel(self):
                return "real"
    """ % class_name))
    code = textwrap.dedent("""
        import quorix.dashboard.panels as p
        p.__path__.append(%r)
        import quorix.dashboard.experiment as e
        assert not p.is_placeholder(e.%s), e.%s
        print("ok")
    """ % (str(folder), class_name, class_name))
    env = dict(os.environ, MLFLOW_HOME=str(tmp_path / "store"), PYTHONPATH=os.path.join(ROOT, "src"))
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=240)
    assert out.returncode == 0 and out.stdout.strip() == "ok", out.stderr[-3000:]
