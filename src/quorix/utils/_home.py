"""The home folder and the addresses of the local MLflow tracking store.

The primitives of :mod:`quorix.utils.mlflow` (which documents them and is where users
find them) that :mod:`quorix.utils.store` builds on, in a module of their own, so that
neither of those two modules needs the other at import.
"""

from __future__ import annotations

import errno
import os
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

__all__ = ["get_mlflow_home", "set_mlflow_home", "get_mlflow_config"]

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


def _make_home(home, setting):
    """Create the home folder; an empty path names no folder, and fails as its creation
    would, saying which setting is empty."""
    if home == "":
        raise FileNotFoundError(
            errno.ENOENT,
            "%s is an empty text, which names no folder: give the folder of the tracking store, or %s for the "
            "default %s" % (setting, "unset MLFLOW_HOME" if setting == "MLFLOW_HOME" else "None", _default_home()),
        )
    makedirs(home, exist_ok=True)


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
    _make_home(home, "MLFLOW_HOME")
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
    _make_home(environ["MLFLOW_HOME"], "mlflow_home")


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
