import os

import mlflow
import mlflow.store.model_registry.file_store
import mlflow.store.tracking.file_store
import mlflow.tracking._tracking_service.utils
import pytest

from quorix.utils import mlflow as qxmlflow
from quorix.utils.mlflow import clear_mlflow_home, get_mlflow_config, get_mlflow_home, set_mlflow_home

ARTIFACT_MODULES = [
    mlflow.store.tracking,
    mlflow.store.model_registry,
    mlflow.store.tracking.file_store,
    mlflow.store.model_registry.file_store,
    mlflow.tracking._tracking_service.utils,
]


def artifact_paths():
    return [m.DEFAULT_LOCAL_FILE_AND_ARTIFACT_PATH for m in ARTIFACT_MODULES]


@pytest.fixture
def env(monkeypatch, tmp_path):
    """A private HOME and MLFLOW_HOME for each test; the MLflow attributes are restored afterwards."""
    saved = artifact_paths()
    monkeypatch.setenv("HOME", str(tmp_path / "user"))
    (tmp_path / "user").mkdir()
    monkeypatch.delenv("MLFLOW_HOME", raising=False)
    yield tmp_path
    for mod, value in zip(ARTIFACT_MODULES, saved):
        mod.DEFAULT_LOCAL_FILE_AND_ARTIFACT_PATH = value


def test_default_home_is_created_under_user_home(env):
    home = get_mlflow_home()
    assert home == str(env / "user") + "/quorix_mlflow"
    assert os.path.isdir(home)


def test_config_addresses_and_artifact_attributes(env, monkeypatch):
    h = str(env / "data" / "h")
    monkeypatch.setenv("MLFLOW_HOME", h)
    assert get_mlflow_config() == (h, "sqlite:///" + h + "/quorix.db", h + "/mlruns")
    assert h.startswith("/") and get_mlflow_config()[1].startswith("sqlite:////")
    assert artifact_paths() == ["file://" + h + "/mlruns"] * 5


def test_tilde_is_expanded(env, monkeypatch):
    monkeypatch.setenv("MLFLOW_HOME", "~/store")
    assert get_mlflow_home() == str(env / "user") + "/store"


def test_relative_home_gives_triple_slash_address(env, monkeypatch):
    monkeypatch.chdir(env)
    monkeypatch.setenv("MLFLOW_HOME", "rel/home")
    assert get_mlflow_home() == "rel/home"
    assert artifact_paths() == ["file:///rel/home/mlruns"] * 5


def test_set_home_defers_attributes_to_next_lookup(env):
    get_mlflow_home()
    before = artifact_paths()
    set_mlflow_home(str(env / "other"))
    assert os.environ["MLFLOW_HOME"] == str(env / "other") and os.path.isdir(env / "other")
    assert artifact_paths() == before
    get_mlflow_home()
    assert artifact_paths() == ["file://" + str(env / "other") + "/mlruns"] * 5


def test_set_home_without_argument_uses_default(env):
    assert set_mlflow_home() is None
    assert os.environ["MLFLOW_HOME"] == str(env / "user") + "/quorix_mlflow"
    assert get_mlflow_home() == os.environ["MLFLOW_HOME"]


@pytest.mark.parametrize("bad, tname", [(1, "int"), (b"x", "bytes")])
def test_set_home_refuses_non_text(env, bad, tname):
    with pytest.raises(TypeError, match=rf"Argument 'mlflow_home' has incorrect type \(expected str, got {tname}\)"):
        set_mlflow_home(bad)
    assert "MLFLOW_HOME" not in os.environ


def test_set_home_refuses_path_objects(env):
    with pytest.raises(TypeError, match="expected str, got PosixPath"):
        set_mlflow_home(env / "p")


def test_empty_home_fails_in_folder_creation(env, monkeypatch):
    monkeypatch.setenv("MLFLOW_HOME", "")
    with pytest.raises(FileNotFoundError):
        get_mlflow_home()
    with pytest.raises(FileNotFoundError):
        get_mlflow_config()


def test_clear_deletes_a_store(env, monkeypatch):
    h = env / "store"
    monkeypatch.setenv("MLFLOW_HOME", str(h))
    h.mkdir()
    (h / "quorix.db").write_text("x")
    (h / "mlruns" / "0").mkdir(parents=True)
    clear_mlflow_home()
    assert not h.exists()


def test_clear_on_missing_home_creates_then_deletes(env, monkeypatch):
    monkeypatch.setenv("MLFLOW_HOME", str(env / "never"))
    clear_mlflow_home()
    assert not (env / "never").exists()


@pytest.mark.parametrize("where", ["root", "user_home", "foreign"])
def test_clear_refuses_folders_that_are_not_a_store(env, monkeypatch, where):
    if where == "root":
        target = "/"
        monkeypatch.setattr(qxmlflow.shutil, "rmtree", lambda *a, **k: pytest.fail("rmtree called"))
    elif where == "user_home":
        target = "~"
        (env / "user" / "precious.txt").write_text("keep")
    else:
        target = str(env / "projects")
        (env / "projects").mkdir()
        (env / "projects" / "thesis.tex").write_text("keep")
    monkeypatch.setenv("MLFLOW_HOME", target)
    with pytest.raises(ValueError, match="Refusing to clear MLFLOW_HOME"):
        clear_mlflow_home()
    if where == "user_home":
        assert (env / "user" / "precious.txt").read_text() == "keep"
    if where == "foreign":
        assert (env / "projects" / "thesis.tex").read_text() == "keep"
