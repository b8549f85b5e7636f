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
from os import environ
from os.path import expanduser, join

from quorix.utils import store
from quorix.utils._home import (  # noqa: F401  (the home and addresses are this module's)
    _ARTIFACT_DIR,
    _ARTIFACT_PATH_MODULES,
    _DB_FILE,
    _DB_SIDE_FILES,
    LOCK_FILE,
    _artifact_address,
    _default_home,
    _tracking_address,
    get_mlflow_config,
    get_mlflow_home,
    set_mlflow_home,
)
from quorix.utils.calls import compiled

__all__ = ["get_mlflow_home", "set_mlflow_home", "get_mlflow_config", "clear_mlflow_home"]

for _f in (get_mlflow_home, set_mlflow_home, get_mlflow_config):
    _f.__module__ = __name__
del _f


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
