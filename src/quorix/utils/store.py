"""The tracking store as every part of the package reads and writes it.

The data-set registry, the test suite and the model zoo keep their records in the local
MLflow store of :mod:`quorix.utils.mlflow`.  They all go through this module, which makes
three promises that MLflow alone does not keep:

* **Safe start-up.**  :func:`open_client` returns a ready ``MlflowClient``.  The first
  open of a store in a process creates or migrates its SQLite schema (tracking and model
  registry tables) while holding an inter-process lock, so processes that open a new
  store at the same moment never race MLflow's migrations.  Every connection to the
  store's database waits up to ``BUSY_TIMEOUT`` seconds for another writer instead of
  failing at once.
* **Records appear complete or not at all.**  :func:`write_record` stages a record's
  files in a private folder, then creates the run, logs the files and marks the run
  FINISHED last.  :func:`complete_runs` lists only FINISHED runs, so a reader never sees
  a half-written record.  A writer that is killed leaves a staging folder and perhaps an
  unfinished run; :func:`clean_incomplete` (run by every :func:`write_record`) removes
  them once no live process holds the writer's lock.  :func:`delete_record` removes a
  run from the listings before its files; a delete cut short by a kill is finished by
  the next :func:`clean_incomplete`.
* **Serialised writers.**  :func:`store_lock` is the store-wide lock;
  :func:`name_lock` an inter-process lock for any key (for example an experiment and a
  record name), held while a writer checks, writes and replaces the records of a name.

Typical writer::

    client = open_client()
    experiment_id = ensure_experiment(client, "my-experiment")
    with name_lock(experiment_id, name):
        old = complete_runs(client, experiment_id, name)
        with write_record(client, experiment_id, name, tags={"kind": "x"}) as record:
            write_table(frame, record.path("data.parquet"))
        for run in old:
            delete_record(client, run)

Run tags whose key starts with "quorix." are this module's bookkeeping;
:func:`public_tags` leaves them (and MLflow's own "mlflow." tags) out.
"""

from __future__ import annotations

import hashlib
import logging
import os
import re
import shutil
import threading
import uuid
from collections import OrderedDict
from contextlib import contextmanager
from os.path import join

from filelock import FileLock, Timeout

from quorix.utils._home import _DB_FILE, LOCK_FILE, get_mlflow_config, get_mlflow_home

__all__ = [
    "open_client",
    "ensure_experiment",
    "write_record",
    "Record",
    "complete_runs",
    "record_runs",
    "is_run_id",
    "latest_by_name",
    "delete_record",
    "clean_incomplete",
    "public_tags",
    "artifact_folder",
    "store_lock",
    "name_lock",
    "StoreBusyError",
    "BUSY_TIMEOUT",
    "LOCK_TIMEOUT",
]

BUSY_TIMEOUT = 60.0  # seconds a database connection waits for another writer
LOCK_TIMEOUT = 600.0  # seconds a process waits for a lock of the store

# The writer's token on every run that write_record creates.
WRITER_TAG = "quorix.writer"
_PRIVATE_TAG_PREFIXES = ("mlflow.", "quorix.")
_INTERNAL_DIR = ".quorix"  # inside the artifact folder, beside the experiments' folders
_DELETING = "deleting"  # notes of deletes under way, inside the internal folder
_STAGED = re.compile(r"^([0-9]+)\.([0-9a-f]{32})(\.lock)?$")


class StoreBusyError(TimeoutError):
    """A lock of the tracking store stayed held by another process for too long."""


# ---------------------------------------------------------------------------------------
# Locks
# ---------------------------------------------------------------------------------------

_locks = {}
_locks_guard = threading.Lock()


def _lock(path):
    """One lock object per lock file in this process: reentrant within a thread, exclusive
    between threads and between processes."""
    with _locks_guard:
        lock = _locks.get(path)
        if lock is None:
            lock = _locks[path] = FileLock(path)
        return lock


@contextmanager
def _holding(path, what, timeout):
    lock = _lock(path)
    try:
        lock.acquire(timeout=timeout)
    except Timeout:
        raise StoreBusyError(
            "The tracking store's %s stayed locked by another process for %g s (lock file %s)."
            % (what, timeout, path)
        ) from None
    try:
        yield
    finally:
        lock.release()


def store_lock(timeout=LOCK_TIMEOUT):
    """Context manager: the store-wide lock of the configured home ("quorix.db.lock")."""
    home = get_mlflow_home()
    return _holding(join(home, LOCK_FILE), "start-up lock", timeout)


def _internal_dir(*parts):
    _, _, artifacts = get_mlflow_config()
    path = join(artifacts, _INTERNAL_DIR, *parts)
    os.makedirs(path, exist_ok=True)
    return path


def name_lock(*key, timeout=LOCK_TIMEOUT):
    """Context manager: an inter-process lock for ``key`` (any values, compared as text)."""
    digest = hashlib.sha256("\x00".join(str(k) for k in key).encode("utf-8")).hexdigest()[:40]
    return _holding(join(_internal_dir("locks"), digest + ".lock"), "lock of %r" % (key,), timeout)


# ---------------------------------------------------------------------------------------
# Start-up
# ---------------------------------------------------------------------------------------

_ready = set()
_ready_guard = threading.Lock()
_listener_installed = []
# Database files being created right now: their schema is built without waiting for the
# disk after every step (the file is flushed once when it is complete).
_creating = set()


def _install_connect_listener():
    """Let every SQLite connection to a store database wait for other writers."""
    if _listener_installed:
        return
    from sqlalchemy import event
    from sqlalchemy.engine import Engine

    def _store_connection(dialect, conn_rec, cargs, cparams):
        if dialect.name != "sqlite" or not cargs or not os.path.basename(str(cargs[0])).startswith(_DB_FILE):
            return None
        cparams.setdefault("timeout", BUSY_TIMEOUT)
        if str(cargs[0]) not in _creating:
            return None
        connection = dialect.connect(*cargs, **cparams)
        connection.execute("PRAGMA synchronous = OFF")
        return connection

    event.listen(Engine, "do_connect", _store_connection)
    _listener_installed.append(True)


def _engines(uri):
    """MLflow's cached SQLAlchemy engines of the store at ``uri``."""
    try:
        from mlflow.store.model_registry.sqlalchemy_store import SqlAlchemyStore as RegistryStore
        from mlflow.store.tracking.sqlalchemy_store import SqlAlchemyStore as TrackingStore
    except ImportError:  # pragma: no cover - other MLflow layouts
        return []
    engines = (getattr(cls, "_engine_map", {}).get(uri) for cls in (TrackingStore, RegistryStore))
    return [e for e in engines if e is not None]


# MLflow reports creating and migrating its tables at INFO level on stderr, which a
# notebook shows under the cell as if something went wrong; warnings still come through.
_SCHEMA_LOGGERS = ("mlflow.store.db.utils", "alembic")


@contextmanager
def _quiet_schema_logs():
    loggers = [logging.getLogger(name) for name in _SCHEMA_LOGGERS]
    levels = [lg.level for lg in loggers]
    for lg in loggers:
        if lg.getEffectiveLevel() < logging.WARNING:
            lg.setLevel(logging.WARNING)
    try:
        yield
    finally:
        for lg, level in zip(loggers, levels):
            lg.setLevel(level)


def _initialise(uri, db_path):
    """Create or migrate the schema of the store (the caller holds the store lock)."""
    with _quiet_schema_logs():
        return _initialise_schema(uri, db_path)


def _initialise_schema(uri, db_path):
    from mlflow.tracking import MlflowClient

    new = not os.path.exists(db_path) or os.path.getsize(db_path) == 0
    if new:
        _creating.add(db_path)
    try:
        # Building the client opens the tracking store; the registry store opens at its
        # first use.  Both run MLflow's schema migrations.
        client = MlflowClient(tracking_uri=uri, registry_uri=uri)
        client.search_experiments(max_results=1)
        client.search_registered_models(max_results=1)
    finally:
        if new:
            _creating.discard(db_path)
            for engine in _engines(uri):
                engine.dispose()  # later connections wait for the disk again
            if os.path.exists(db_path):
                with open(db_path, "rb+") as f:
                    os.fsync(f.fileno())
    return client


def open_client():
    """A ``MlflowClient`` for the configured store, its schema ready.

    The first call for a store in this process creates or migrates the tracking and
    model-registry tables while holding :func:`store_lock`; later calls only build the
    client.  Tracking and registry address are the same SQLite database.
    """
    from mlflow.tracking import MlflowClient

    _install_connect_listener()
    home, uri, _ = get_mlflow_config()
    if uri not in _ready:
        with _ready_guard, store_lock():
            if uri not in _ready:
                client = _initialise(uri, join(os.path.abspath(home), _DB_FILE))
                _ready.add(uri)
                return client
    return MlflowClient(tracking_uri=uri, registry_uri=uri)


def forget_client_state(uri):
    """Drop what this process keeps of the store at ``uri`` (after its files were deleted):
    pooled connections are closed and the next :func:`open_client` starts it afresh."""
    _ready.discard(uri)
    for engine in _engines(uri):
        engine.dispose()
    try:
        from mlflow.tracking._model_registry import utils as registry_utils
        from mlflow.tracking._tracking_service import utils as tracking_utils
    except ImportError:  # pragma: no cover - other MLflow layouts
        return
    for module, name in ((tracking_utils, "_tracking_store_registry"), (registry_utils, "_model_registry_store_registry")):
        registry = getattr(module, name, None)
        cached = getattr(type(registry), "_get_store_with_resolved_uri", None)
        if cached is not None and hasattr(cached, "cache_clear"):
            cached.cache_clear()


def ensure_experiment(client, name, tags=None):
    """The id of the active experiment ``name``: created with ``tags`` when missing,
    restored when deleted.  Creation runs under :func:`store_lock`, so concurrent first
    uses create the experiment once."""
    experiment = client.get_experiment_by_name(name)
    if experiment is not None and experiment.lifecycle_stage == "active":
        return experiment.experiment_id
    with store_lock():
        experiment = client.get_experiment_by_name(name)
        if experiment is None:
            return client.create_experiment(name, tags=tags)
        if experiment.lifecycle_stage != "active":
            client.restore_experiment(experiment.experiment_id)
        return experiment.experiment_id


# ---------------------------------------------------------------------------------------
# Records
# ---------------------------------------------------------------------------------------


class Record:
    """A record being written: put its files into ``folder``; after the ``with`` block
    ``run`` is the finished run (None until then)."""

    def __init__(self, folder):
        self.folder = folder
        self.run = None

    @property
    def run_id(self):
        return None if self.run is None else self.run.info.run_id

    def path(self, *parts):
        """The path of a file inside the record's folder."""
        return join(self.folder, *parts)


@contextmanager
def write_record(client, experiment_id, run_name, tags=None):
    """Context manager that writes one record (a run with artifacts) atomically.

    Yields a :class:`Record`; the caller writes the record's files into ``record.folder``.
    When the block ends normally, the run is created with ``run_name`` and ``tags``, the
    files are logged as its artifacts and the run is marked FINISHED, in that order.  When
    the block raises (an interrupt included), nothing reaches the store.  A failure while
    logging removes the new run again; whatever an interrupt or a kill leaves behind is
    removed by the next :func:`clean_incomplete`.
    """
    clean_incomplete(client)
    experiment_id = str(experiment_id)
    token = uuid.uuid4().hex
    staging = _internal_dir("staging")
    folder = join(staging, "%s.%s" % (experiment_id, token))
    lock_path = folder + ".lock"
    lock = FileLock(lock_path)
    # Created and locked under the store lock, so a cleaner never sees it unlocked.
    with store_lock():
        lock.acquire()
    committing = done = False
    try:
        os.makedirs(folder)
        record = Record(folder)
        yield record
        committing = True
        run_tags = dict(tags or {})
        run_tags[WRITER_TAG] = token
        run = client.create_run(experiment_id, run_name=run_name, tags=run_tags)
        with os.scandir(folder) as entries:
            has_files = any(entries)
        if has_files:
            client.log_artifacts(run.info.run_id, folder)
        client.set_terminated(run.info.run_id, "FINISHED")
        record.run = client.get_run(run.info.run_id)
        done = True
    finally:
        shutil.rmtree(folder, ignore_errors=True)
        if done or not committing:
            # Nothing of this writer can be unfinished in the store: drop its lock file.
            _unlink(lock_path)
        lock.release()
        if committing and not done:
            try:
                clean_incomplete(client)
            except Exception:  # the next writer cleans up
                pass


def clean_incomplete(client):
    """Remove what killed or interrupted writers left: their unfinished runs (with the
    artifacts logged so far) and their staging folders.  Writers that are still alive
    hold their lock and are left alone."""
    from mlflow.entities import ViewType

    _, _, artifacts = get_mlflow_config()
    staging = join(artifacts, _INTERNAL_DIR, "staging")
    if not os.path.isdir(staging) and not os.path.isdir(join(artifacts, _INTERNAL_DIR, _DELETING)):
        return
    with store_lock():
        _finish_deletes(client)
        if not os.path.isdir(staging):
            return
        for entry in sorted(os.listdir(staging)):
            match = _STAGED.match(entry)
            if match is None or not match.group(3):
                continue
            lock_path = join(staging, entry)
            probe = FileLock(lock_path)
            try:
                probe.acquire(timeout=0)
            except Timeout:
                continue  # its writer is alive
            try:
                experiment_id, token = match.group(1), match.group(2)
                runs = client.search_runs(
                    [experiment_id],
                    filter_string="tags.`%s` = '%s'" % (WRITER_TAG, token),
                    run_view_type=ViewType.ACTIVE_ONLY,
                )
                for run in runs:
                    if run.info.status != "FINISHED":
                        delete_record(client, run)
                shutil.rmtree(join(staging, "%s.%s" % (experiment_id, token)), ignore_errors=True)
                _unlink(lock_path)
            finally:
                probe.release()
        # Staging folders whose lock file is gone belong to nobody.
        for entry in os.listdir(staging):
            match = _STAGED.match(entry)
            if match is not None and not match.group(3) and not os.path.exists(join(staging, entry + ".lock")):
                shutil.rmtree(join(staging, entry), ignore_errors=True)


def _unlink(path):
    try:
        os.unlink(path)
    except FileNotFoundError:
        pass


def _search_all_runs(client, experiment_id, order_by=None):
    """Every not deleted run of an experiment, all result pages (``order_by`` None: MLflow's order)."""
    kwargs = {} if order_by is None else {"order_by": order_by}
    runs, token = [], None
    while True:
        page = client.search_runs([str(experiment_id)], max_results=1000, page_token=token, **kwargs)
        runs.extend(page)
        token = page.token
        if not token:
            break
    return runs


def complete_runs(client, experiment_id, name=None):
    """The FINISHED, not deleted runs of an experiment, oldest first (all result pages).

    ``name`` keeps the runs of that run name only; names are compared here, exactly,
    never pasted into a search filter.
    """
    runs = _search_all_runs(client, experiment_id, order_by=["attributes.start_time ASC"])
    runs = [r for r in runs if r.info.status == "FINISHED"]
    if name is not None:
        runs = [r for r in runs if r.info.run_name == name]
    runs.sort(key=lambda r: (r.info.start_time or 0, r.info.end_time or 0))
    return runs


_RUN_ID = re.compile(r"^[0-9a-f]{32}$")


def is_run_id(value):
    """Whether ``value`` has the form of a run id of the store (32 lowercase hex digits)."""
    return isinstance(value, str) and _RUN_ID.match(value) is not None


def record_runs(client, experiment_id, name=None, run_id=None, order_by=None):
    """The not deleted runs of an experiment that hold readable records (all result pages).

    Runs written by :func:`write_record` count once they are FINISHED; runs that this
    module did not create (a caller's own run that received a record) count as they are.
    The runs come in the order of the search (``order_by`` as MLflow takes it; None is
    MLflow's own order, the newest first).  ``name`` keeps the runs of that run name and
    ``run_id`` the run of that id; both are compared here, exactly, never pasted into a
    search filter, and a ``run_id`` that is not of the form of a run id matches nothing.
    """
    if run_id is not None and not is_run_id(run_id):
        return []
    runs = _search_all_runs(client, experiment_id, order_by=order_by)
    runs = [r for r in runs if WRITER_TAG not in r.data.tags or r.info.status == "FINISHED"]
    if name is not None:
        runs = [r for r in runs if r.info.run_name == name]
    if run_id is not None:
        runs = [r for r in runs if r.info.run_id == run_id]
    return runs


def latest_by_name(runs):
    """Run name -> its latest run, in the order the names first appear in ``runs``."""
    latest = OrderedDict()
    for run in runs:
        latest[run.info.run_name] = run
    return latest


def public_tags(run):
    """A run's tags without MLflow's and this module's own bookkeeping."""
    return {k: v for k, v in run.data.tags.items() if not k.startswith(_PRIVATE_TAG_PREFIXES)}


def artifact_folder(run):
    """The local folder of a run's artifacts, or None for artifacts that are not local."""
    from mlflow.utils.file_utils import local_file_uri_to_path

    uri = run.info.artifact_uri
    if not uri or not (uri.startswith("file:") or uri.startswith("/")):
        return None
    try:
        return local_file_uri_to_path(uri)
    except Exception:
        return None


def _record_folder(run):
    """The folder of a run's files when it lies inside the store's artifacts (else None)."""
    folder = artifact_folder(run)
    if folder is None:
        return None
    if os.path.basename(folder) == "artifacts":
        folder = os.path.dirname(folder)
    _, _, artifacts = get_mlflow_config()
    root = os.path.realpath(artifacts)
    real = os.path.realpath(folder)
    inside = os.path.commonpath([root, real]) == root and real != root
    if inside and os.path.basename(real) == run.info.run_id:
        return real
    return None


def delete_record(client, run):
    """Delete a run, then its artifact folder (only a folder inside the store's artifacts).

    The run leaves every listing first and its files go after, so a reader sees the
    record whole or not at all.  The delete is noted in the store before it starts and
    the note is removed once the files are gone: a delete that a kill interrupts is
    finished by the next :func:`clean_incomplete`.
    """
    with store_lock():
        note = join(_internal_dir(_DELETING), run.info.run_id)
        with open(note, "w"):
            pass
        if run.info.lifecycle_stage != "deleted":
            client.delete_run(run.info.run_id)
        folder = _record_folder(run)
        if folder is not None and os.path.isdir(folder):
            shutil.rmtree(folder, ignore_errors=True)
        _unlink(note)


def _finish_deletes(client):
    """Finish the deletes that killed processes left noted (the caller holds the store lock)."""
    from mlflow.exceptions import MlflowException

    _, _, artifacts = get_mlflow_config()
    folder = join(artifacts, _INTERNAL_DIR, _DELETING)
    if not os.path.isdir(folder):
        return
    for entry in sorted(os.listdir(folder)):
        if not is_run_id(entry):
            continue
        try:
            run = client.get_run(entry)
        except MlflowException:
            run = None
        if run is not None:
            delete_record(client, run)
        _unlink(join(folder, entry))
