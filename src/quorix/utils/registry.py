"""Registered models of the package in the local tracking store.

The package marks the registered models it stores with the tag "artifact_type" equal to
``QUORIX_MODEL_TAG``; every model version carries the name of its training data set in
the version tag "dataset".  A version registered for a dashboard project also carries the
project's name in the version tag "project" (``PROJECT_TAG``); for a version stored before
that tag was written, the project is read from the name of the experiment its model file
was stored in, "<data set>:<project>" as the dashboard's model zoos name theirs.  The
functions here list and delete such models.  Names are compared in Python, never pasted
into an MLflow search filter, so any text a user typed can only be compared.
"""

from __future__ import annotations

import os

import pandas as pd

from quorix.utils.constants import QUORIX_MODEL_TAG

__all__ = [
    "check_store_name",
    "list_registered_tests_",
    "list_registered_models_",
    "delete_registered_model_",
    "remove_empty_models",
    "model_versions_",
    "PROJECT_TAG",
]

# The version tag naming the dashboard project that registered a model version.
PROJECT_TAG = "project"

_PAGE = 1000
_PATH_CHARACTERS = ("/", "\\", "\x00")
_REFUSED_CHARACTERS = _PATH_CHARACTERS + (",", ":")


def check_store_name(value, argument, path_only=False, stored=False):
    """Refuse a name that could become a path or break a store name.

    A name under which something is stored must be one plain file name: not empty, not
    blanks only, not "." or "..", and without "/", "\\", the platform's separators, NUL,
    "," or ":".  With ``path_only`` only what makes a path is refused ("," and ":" pass).
    With ``stored`` the name looks up what is stored already: a name of blanks, refused
    for anything new, still finds what was stored under it before.

    Raises
    ------
    ValueError
        Naming ``argument``; a name of blanks gets the message of the empty name.
    """
    refused = _PATH_CHARACTERS if path_only else _REFUSED_CHARACTERS
    blank = not stored and value.strip() == ""
    bad = blank or value in ("", ".", "..") or any(sep and sep in value for sep in refused + (os.sep, os.altsep))
    if bad:
        if path_only:
            raise ValueError(
                "%s must be a plain name (not empty or blank, '.' or '..', and without '/', '\\' or NUL), got %r."
                % (argument, value)
            )
        raise ValueError(
            "%s must be a plain name (not empty or blank, '.' or '..', and without '/', '\\', ',', ':' "
            "or NUL), got %r." % (argument, value)
        )
    return value


def _all_pages(search, **kwargs):
    items, token = [], None
    while True:
        page = search(max_results=_PAGE, page_token=token, **kwargs)
        items.extend(page)
        token = page.token
        if not token:
            return items


def _package_models(mlflow_client):
    """The package's registered models, by name, in the store's order."""
    models = _all_pages(mlflow_client.search_registered_models)
    return {m.name: m for m in models if m.tags.get("artifact_type") == QUORIX_MODEL_TAG}


def _versions_by_name(mlflow_client, names):
    """Model versions of the given registered models, in ascending version order."""
    versions = {name: [] for name in names}
    for mv in _all_pages(mlflow_client.search_model_versions):
        if mv.name in versions:
            versions[mv.name].append(mv)
    for name in versions:
        versions[name].sort(key=lambda mv: int(mv.version))
    return versions


def _format(rows, columns, format, flat):
    if flat:
        tag_keys = []
        for row in rows:
            for key in row["Tags"]:
                if "tag." + key not in tag_keys:
                    tag_keys.append("tag." + key)
        for row in rows:
            for key in tag_keys:
                row[key] = row["Tags"].get(key[len("tag."):])
        columns = columns + tag_keys
    if format == "list":
        return rows
    if format == "frame":
        return pd.DataFrame(rows, columns=columns)
    raise ValueError("Unsupported format: %s." % (format,))


_TEST_COLUMNS = ["Experiment Id", "Id", "Name", "Start Time", "Tags"]


def list_registered_tests_(mlflow_client, name=None, experiment_id=None):
    """The registered test results of a test suite's experiment.

    Parameters
    ----------
    mlflow_client : MlflowClient
        The client of the store.
    name : str, default=None
        Keep the results registered under this name (compared exactly).
    experiment_id : str
        The suite's experiment.

    Returns
    -------
    pandas.DataFrame
        One row per registered result, oldest first, with the columns "Experiment Id",
        "Id" (the run id), "Name" (the registered name), "Start Time" and "Tags" (the
        run's own tags as a mapping).  No result: the same columns and no row.
    """
    from quorix.utils.helper import convert_timestamp_to_datetime
    from quorix.utils.store import public_tags, record_runs

    runs = record_runs(mlflow_client, experiment_id, name=name, order_by=["attributes.start_time ASC"])
    rows = [
        {
            "Experiment Id": run.info.experiment_id,
            "Id": run.info.run_id,
            "Name": run.info.run_name,
            "Start Time": convert_timestamp_to_datetime(run.info.start_time),
            "Tags": public_tags(run),
        }
        for run in runs
    ]
    return pd.DataFrame(rows, columns=_TEST_COLUMNS)


def list_registered_models_(mlflow_client, name=None, experiment_id=None, format="frame", flat=False):
    """The package's registered models.

    Parameters
    ----------
    mlflow_client : MlflowClient
        The client of the store.
    name : str, default=None
        None: one row per registered model, with its latest version; a name: one row per
        version of that model, in ascending version order (no row for an unknown name).
    experiment_id : str, default=None
        Accepted for the callers' sake; models are not filtered by experiment, because a
        model is often listed by a zoo of another experiment than the one that stored it.
    format : str, default="frame"
        "frame" for a data frame, "list" for a list of row dictionaries.
    flat : bool, default=False
        Add one column "tag.<key>" per version tag.

    Returns
    -------
    pandas.DataFrame or list of dict
        Without a name the columns "Name", "Version", "Tags" and "Description"; with a
        name "Name", "Version", "Tags" and "Run Id".  "Version" is an integer and "Tags"
        the mapping of the version's tags.
    """
    if format not in ("frame", "list"):
        raise ValueError("Unsupported format: %s." % (format,))
    models = _package_models(mlflow_client)
    if name is None:
        versions = _versions_by_name(mlflow_client, list(models))
        rows = []
        for model_name, model in models.items():
            if not versions[model_name]:
                continue
            latest = versions[model_name][-1]
            rows.append({"Name": model_name, "Version": int(latest.version), "Tags": dict(latest.tags),
                         "Description": latest.description})
        return _format(rows, ["Name", "Version", "Tags", "Description"], format, flat)
    rows = []
    if name in models:
        for mv in _versions_by_name(mlflow_client, [name])[name]:
            rows.append({"Name": name, "Version": int(mv.version), "Tags": dict(mv.tags), "Run Id": mv.run_id})
    return _format(rows, ["Name", "Version", "Tags", "Run Id"], format, flat)


class _Projects:
    """The project of model versions (see the module's text), with the experiment lookups
    of one listing remembered."""

    def __init__(self, mlflow_client):
        self._client = mlflow_client
        self._names = {}

    def _experiment_name(self, mv):
        pieces = str(mv.source or "").split("/")
        experiment_id = None
        if pieces and pieces[0].isascii() and pieces[0].isdigit():
            experiment_id = pieces[0]
        elif mv.run_id:
            try:
                experiment_id = self._client.get_run(mv.run_id).info.experiment_id
            except Exception:  # a run deleted since: the project is not known
                return None
        if experiment_id is None:
            return None
        if experiment_id not in self._names:
            try:
                self._names[experiment_id] = self._client.get_experiment(experiment_id).name
            except Exception:
                self._names[experiment_id] = None
        return self._names[experiment_id]

    def __call__(self, mv):
        """The project that registered ``mv``, or None when no record says."""
        tags = mv.tags or {}
        if PROJECT_TAG in tags:
            return tags[PROJECT_TAG]
        dataset = tags.get("dataset")
        name = self._experiment_name(mv) if dataset is not None else None
        if name is not None and name.startswith(dataset + ":") and len(name) > len(dataset) + 1:
            return name[len(dataset) + 1:]
        return None


def model_versions_(mlflow_client, names=None):
    """The versions of the package's registered models, with the project of each.

    Parameters
    ----------
    mlflow_client : MlflowClient
        The client of the store.
    names : list of str, default=None
        Only these registered models (all of them when None).

    Returns
    -------
    dict
        Registered name -> its versions, oldest first, each a mapping: "Name", "Version"
        (an integer), "Tags" (the version's tags), "Dataset" (its tag "dataset", or None),
        "Project" (the project that registered it, or None when no record says) and
        "Created" (the registration time, milliseconds since the epoch).  Models in the
        store's order; a model without any version is left out.
    """
    models = _package_models(mlflow_client)
    wanted = list(models) if names is None else [name for name in names if name in models]
    project = _Projects(mlflow_client)
    result = {}
    for name, versions in _versions_by_name(mlflow_client, wanted).items():
        rows = [{"Name": name, "Version": int(mv.version), "Tags": dict(mv.tags), "Dataset": mv.tags.get("dataset"),
                 "Project": project(mv), "Created": mv.creation_timestamp} for mv in versions]
        if rows:
            result[name] = rows
    return result


def delete_registered_model_(mlflow_client, name, dataset, experiment_id=None, project=None):
    """Delete the versions of registered model ``name`` trained on ``dataset``.

    Every version whose tag "dataset" equals ``dataset`` is deleted (with ``project``,
    only those that project registered, and those whose project no record names), then
    the registered model itself when no version is left.  An unknown name is no error.
    Only the package's own registered models are touched.
    """
    from quorix.utils.store import name_lock

    remove_empty_models(mlflow_client)
    with name_lock("registered-model", name):
        if name not in _package_models(mlflow_client):
            return None
        owner = _Projects(mlflow_client)
        for mv in _versions_by_name(mlflow_client, [name])[name]:
            if mv.tags.get("dataset") != dataset:
                continue
            if project is None or owner(mv) in (project, None):
                mlflow_client.delete_model_version(name, mv.version)
        if not _versions_by_name(mlflow_client, [name])[name]:
            mlflow_client.delete_registered_model(name)
    return None


def remove_empty_models(mlflow_client):
    """Remove the package's registered models that hold no version.

    A writer killed between creating a registered model and its first version leaves
    such a model behind; it is never listed or loaded, and removed here.  A model whose
    writer is still at work (it holds the model's name lock) is left alone.
    """
    from mlflow.exceptions import MlflowException

    from quorix.utils.store import StoreBusyError, name_lock

    models = _package_models(mlflow_client)
    for name, versions in _versions_by_name(mlflow_client, list(models)).items():
        if versions:
            continue
        try:
            with name_lock("registered-model", name, timeout=0):
                if name in _package_models(mlflow_client) and not _versions_by_name(mlflow_client, [name])[name]:
                    mlflow_client.delete_registered_model(name)
        except (StoreBusyError, MlflowException):
            continue
