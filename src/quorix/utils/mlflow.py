"""Home folder and addresses of the local MLflow tracking store.

The store lives in one folder: the SQLite tracking database "quorix.db" and the artifact
folder "mlruns".  The folder is ``$MLFLOW_HOME``, or "~/quorix_mlflow" when the variable
is unset.  Every lookup of the home also points MLflow's default artifact location at the
home's artifact folder, so runs created anywhere in the process land in the same store.

Both addresses are real URIs of the folder: characters such as "#", "?", "%" or a space
in the home path are quoted, so the store is always the folder that was named.  A client
for the store is opened through :func:`quorix.utils.store.open_client`.
"""

from __future__ import annotations

import os
import shutil
from os import environ, makedirs
from os.path import expanduser, join
from pathlib import Path
from urllib.parse import quote

import mlflow
import mlflow.store.model_registry
import mlflow.store.model_registry.file_store
import mlflow.store.tracking
import mlflow.store.tracking.file_store
import mlflow.tracking._tracking_service.utils

from quorix.utils.calls import compiled

__all__ = ["get_mlflow_home", "set_mlflow_home", "get_mlflow_config", "clear_mlflow_home"]

_DB_FILE = "quorix.db"
_ARTIFACT_DIR = "mlruns"
# SQLite's own files beside the database: the rollback journal and the write-ahead log.
_DB_SIDE_FILES = ("-journal", "-wal", "-shm")
# The inter-process lock of the store (kept by clear_mlflow_home: another process may hold it).
LOCK_FILE = _DB_FILE + ".lock"

# MLflow reads its default artifact location from each of these modules.
_ARTIFACT_PATH_MODULES = (
    mlflow.store.tracking,
    mlflow.store.model_registry,
    mlflow.store.tracking.file_store,
    mlflow.store.model_registry.file_store,
    mlflow.tracking._tracking_service.utils,
)


def _default_home():
    return join("~", "quorix_mlflow")


def _artifact_address(artifact_path):
    """The file URI of a folder: absolute, with every character that URIs reserve quoted."""
    return Path(os.path.abspath(artifact_path)).as_uri()


def _tracking_address(home):
    """The SQLAlchemy address of the store's database (quoted: SQLAlchemy unquotes it)."""
    return "sqlite:///" + quote(os.path.abspath(home) + "/" + _DB_FILE, safe="/")


@compiled
def get_mlflow_home():
    """Return the tracking-store home folder, creating it when missing.

    Returns
    -------
    str
        The home folder's path, with a leading "~" expanded.
    """
    home = environ.get("MLFLOW_HOME")
    if home is None:
        home = _default_home()
    home = expanduser(home)
    makedirs(home, exist_ok=True)
    address = _artifact_address(home + "/" + _ARTIFACT_DIR)
    for module in _ARTIFACT_PATH_MODULES:
        module.DEFAULT_LOCAL_FILE_AND_ARTIFACT_PATH = address
    return home


@compiled
def set_mlflow_home(mlflow_home: str = None):
    """Set the tracking-store home folder (the environment variable ``MLFLOW_HOME``).

    Parameters
    ----------
    mlflow_home : str, default=None
        The folder to use; None selects the default "~/quorix_mlflow".  A relative path
        is taken from the current working folder, once, here.
    """
    if mlflow_home is None:
        mlflow_home = _default_home()
    home = expanduser(mlflow_home)
    # Made absolute now: a later change of the working folder must not move the store.
    # (An empty name stays empty, and fails in the folder creation.)
    environ["MLFLOW_HOME"] = os.path.abspath(home) if home else home
    makedirs(environ["MLFLOW_HOME"], exist_ok=True)


@compiled
def get_mlflow_config():
    """Return the store's addresses.

    Returns
    -------
    tuple of str
        The home folder, the tracking address ("sqlite:///" followed by the quoted absolute
        path of home + "/quorix.db") and the artifact folder (home + "/mlruns").
    """
    home = get_mlflow_home()
    return home, _tracking_address(home), home + "/" + _ARTIFACT_DIR


def _remove(path):
    """Delete a file, a link or a folder tree; a missing one is no error."""
    if os.path.islink(path) or os.path.isfile(path):
        os.unlink(path)
    elif os.path.isdir(path):
        shutil.rmtree(path)


@compiled
def clear_mlflow_home():
    """Delete the tracking store in the home folder: "quorix.db" with SQLite's side files,
    and the artifact folder "mlruns".

    The home folder itself and every other file in it are left alone, so a store kept in
    a folder of the user's own (a project folder, the home folder) takes nothing else
    with it.  Clients of this process that were open on the store start afresh.  A
    home that holds no store is left as it is (a missing one is not created).
    """
    from quorix.utils import store

    home = environ.get("MLFLOW_HOME")
    home = expanduser(_default_home() if home is None else home)
    names = [_DB_FILE] + [_DB_FILE + suffix for suffix in _DB_SIDE_FILES] + [_ARTIFACT_DIR]
    if home and not any(os.path.lexists(join(home, name)) for name in names):
        # No store there: nothing to clear, and nothing (not even the folder) is created.
        store.forget_client_state(_tracking_address(home))
        return
    home = get_mlflow_home()
    with store.store_lock():
        store.forget_client_state(_tracking_address(home))
        for name in names:
            _remove(join(home, name))
