import os

import mlflow
import mlflow.store.model_registry.file_store
import mlflow.store.tracking.file_store
import mlflow.tracking._tracking_service.utils
import pytest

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


def test_relative_home_gives_an_absolute_address(env, monkeypatch):
    monkeypatch.chdir(env)
    monkeypatch.setenv("MLFLOW_HOME", "rel/home")
    assert get_mlflow_home() == "rel/home"
    # the artifacts land in the folder named, not in /rel/home under the filesystem root
    assert artifact_paths() == ["file://" + str(env) + "/rel/home/mlruns"] * 5
    assert get_mlflow_config()[1] == "sqlite:///" + str(env) + "/rel/home/quorix.db"


@pytest.mark.parametrize("odd", ["a#b", "a?b", "a%20b", "a b", "a%b", "ü;=&+@:"])
def test_addresses_name_the_folder_whatever_its_characters(env, monkeypatch, odd):
    from mlflow.utils.file_utils import local_file_uri_to_path
    from sqlalchemy.engine import make_url

    home = str(env / odd / "h")
    monkeypatch.setenv("MLFLOW_HOME", home)
    _, tracking, artifacts = get_mlflow_config()
    assert artifacts == home + "/mlruns"
    assert make_url(tracking).database == home + "/quorix.db"
    assert local_file_uri_to_path(artifact_paths()[0]) == home + "/mlruns"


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


EMPTY_HOME = ("[Errno 2] MLFLOW_HOME is an empty text, which names no folder: give the folder of the tracking "
              "store, or unset MLFLOW_HOME for the default ~/quorix_mlflow")


@pytest.mark.parametrize("call, message", [
    (get_mlflow_home, EMPTY_HOME),
    (get_mlflow_config, EMPTY_HOME),
    (clear_mlflow_home, EMPTY_HOME),
    (lambda: set_mlflow_home(""), EMPTY_HOME.replace("MLFLOW_HOME is", "mlflow_home is").replace(
        "unset MLFLOW_HOME", "None")),
])
def test_empty_home_fails_in_folder_creation_naming_the_setting(env, monkeypatch, call, message):
    # an empty setting names no folder: the folder creation's error, saying which setting
    # is empty and how to get the default (no folder is made anywhere)
    monkeypatch.setenv("MLFLOW_HOME", "")
    monkeypatch.chdir(env)
    saved = artifact_paths()
    with pytest.raises(FileNotFoundError) as info:
        call()
    assert str(info.value) == message
    assert artifact_paths() == saved and sorted(os.listdir(env)) == ["user"]


STORE_ITEMS = ["quorix.db", "quorix.db-journal", "quorix.db-wal", "quorix.db-shm", "mlruns/1/r/artifacts/a.json"]
USER_ITEMS = ["thesis.tex", "mlruns.txt", "quorix.db.bak", "project/mlruns/keep.txt", "data/x.csv"]


@pytest.mark.parametrize("where", ["folder", "user_home", "current_folder"])
def test_clear_removes_only_what_the_store_owns(env, monkeypatch, where):
    home = {"folder": env / "projects", "user_home": env / "user", "current_folder": env / "cwd"}[where]
    home.mkdir(exist_ok=True)
    for item in STORE_ITEMS + USER_ITEMS:
        (home / item).parent.mkdir(parents=True, exist_ok=True)
        (home / item).write_text("x")
    if where == "current_folder":
        monkeypatch.chdir(home)
    monkeypatch.setenv("MLFLOW_HOME", {"folder": str(home), "user_home": "~", "current_folder": "."}[where])
    clear_mlflow_home()
    assert home.is_dir()
    assert not any((home / item.split("/")[0]).exists() for item in STORE_ITEMS)
    assert all((home / item).read_text() == "x" for item in USER_ITEMS)


def test_clear_leaves_links_targets_alone(env, monkeypatch):
    outside = env / "elsewhere"
    (outside / "run").mkdir(parents=True)
    (outside / "run" / "keep.txt").write_text("x")
    home = env / "store"
    home.mkdir()
    (home / "mlruns").symlink_to(outside)
    monkeypatch.setenv("MLFLOW_HOME", str(home))
    clear_mlflow_home()
    assert not (home / "mlruns").exists() and (outside / "run" / "keep.txt").read_text() == "x"


def test_clearing_where_no_store_is_creates_nothing(env, monkeypatch):
    monkeypatch.setenv("MLFLOW_HOME", str(env / "never"))
    clear_mlflow_home()
    assert not (env / "never").exists()
    # A folder without a store (say the file-system root) gets no lock file either.
    (env / "plain").mkdir()
    (env / "plain" / "notes.txt").write_text("x")
    monkeypatch.setenv("MLFLOW_HOME", str(env / "plain"))
    clear_mlflow_home()
    assert sorted(p.name for p in (env / "plain").iterdir()) == ["notes.txt"]


def test_a_relative_home_is_fixed_when_it_is_set(env, monkeypatch):
    import pandas as pd

    from quorix.data.local_dataset import LocalDataSet

    (env / "work").mkdir()
    monkeypatch.chdir(env / "work")
    set_mlflow_home("rel")
    assert os.environ["MLFLOW_HOME"] == str(env / "work" / "rel")
    LocalDataSet().load_dataframe(pd.DataFrame({"x": [1.0, 2.0], "y": [0, 1]})).register("x")
    monkeypatch.chdir(env)
    assert get_mlflow_home() == str(env / "work" / "rel")
    assert LocalDataSet().load_registered_data("x").data["x"].tolist() == [1.0, 2.0]


def test_a_store_cleared_in_the_process_works_again(env, monkeypatch):
    import pandas as pd

    from quorix.data.local_dataset import LocalDataSet

    monkeypatch.setenv("MLFLOW_HOME", str(env / "store"))
    ds = LocalDataSet().load_dataframe(pd.DataFrame({"x": [1.0, 2.0, 3.0], "y": [0, 1, 0]}))
    ds.register("before")
    clear_mlflow_home()
    assert ds.list_registered_data().empty
    ds.register("after")
    assert ds.list_registered_data()["Name"].tolist() == ["after"]


def test_a_store_in_a_folder_with_odd_characters_keeps_its_files_there(env, monkeypatch):
    import pandas as pd

    from quorix.data.local_dataset import LocalDataSet

    home = env / "st#o?r%20e x"
    monkeypatch.setenv("MLFLOW_HOME", str(home))
    ds = LocalDataSet().load_dataframe(pd.DataFrame({"x": [1.0, 2.0, 3.0], "y": [0, 1, 0]}))
    ds.register("a")
    assert LocalDataSet().load_registered_data("a").data.equals(ds.data)
    assert (home / "quorix.db").is_file() and list(home.glob("mlruns/*/*/artifacts/data.parquet"))
    assert sorted(p.name for p in env.iterdir()) == ["st#o?r%20e x", "user"]
