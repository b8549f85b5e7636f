"""Home folder and addresses of the local MLflow tracking store.

The store lives in one folder: the SQLite tracking database "quorix.db" and the artifact
folder "mlruns".  The folder is ``$MLFLOW_HOME``, or "~/quorix_mlflow" when the variable
is unset.  Every lookup of the home also points MLflow's default artifact location at the
home's artifact folder, so runs created anywhere in the process land in the same store.
"""

from __future__ import annotations

import os
import shutil
from os import environ, makedirs
from os.path import expanduser, join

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
    prefix = "file://" if artifact_path.startswith("/") else "file:///"
    return prefix + artifact_path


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
        The folder to use; None selects the default "~/quorix_mlflow".
    """
    if mlflow_home is None:
        mlflow_home = _default_home()
    environ["MLFLOW_HOME"] = expanduser(mlflow_home)
    makedirs(environ["MLFLOW_HOME"], exist_ok=True)


@compiled
def get_mlflow_config():
    """Return the store's addresses.

    Returns
    -------
    tuple of str
        The home folder, the tracking address ("sqlite:///" + home + "/quorix.db") and
        the artifact folder (home + "/mlruns").
    """
    home = get_mlflow_home()
    return home, "sqlite:///" + home + "/" + _DB_FILE, home + "/" + _ARTIFACT_DIR


def _refuse_to_clear(home):
    """Why ``home`` must not be deleted, or None when it may be."""
    real = os.path.realpath(home)
    if os.path.dirname(real) == real:
        return "the filesystem root"
    if real == os.path.realpath(expanduser("~")):
        return "the user's home folder"
    entries = os.listdir(real)
    if entries and _DB_FILE not in entries and _ARTIFACT_DIR not in entries:
        return f"a non-empty folder that holds neither {_DB_FILE!r} nor {_ARTIFACT_DIR!r}"
    return None


@compiled
def clear_mlflow_home():
    """Delete the tracking-store home folder with everything in it.

    The folder is refused, and nothing deleted, when it is the filesystem root, the
    user's home folder, or a non-empty folder that holds no store ("quorix.db" or
    "mlruns").
    """
    home = get_mlflow_home()
    reason = _refuse_to_clear(home)
    if reason is not None:
        raise ValueError(
            f"Refusing to clear MLFLOW_HOME {home!r}: it is {reason}, not a tracking store."
        )
    shutil.rmtree(home)
