"""The dashboard's entry object: one project in the local tracking store.

An :class:`Experiment` is one named experiment of the tracking store whose experiment tags
hold the project's state ("raw_dataset", "md_datasets", "models", "single_dataset"), with
the three working objects the panels use: a data set ``ds``, a model zoo ``mz`` and a test
suite ``fs``.  Every operation reads the tags from the store when it needs them and writes
changes back at once; nothing is cached in the object, so two objects on one project see
each other's changes.  The panel launchers open each dashboard panel on the project; each
panel works on its own copy of its data set, and the operations that change the project's
data sets or models tell the panels open on it (so that their pickers offer the change).

List tags ("md_datasets", "models") are texts of items joined by ",".  The tag writer keeps
the items in insertion order (existing items as stored, then the new one unless present),
and every reader of "the first entry" skips the placeholders "{}" and "" that a new or a
cleared project leaves among the items.

Every change of the tags reads them and writes them back under the project's lock in the
store (:meth:`Experiment._change_tags`), so that writers in several processes never undo
each other's changes: an entry added is never lost, an entry removed never comes back.  A
model's registration or deletion and its "models" entry change together under the lock of
the model's name that the registry takes, so the entry is listed exactly when a version of
the model is registered on its data set.
"""

from __future__ import annotations

import warnings
from typing import Optional, Union  # noqa: F401  (annotation texts)

import mlflow
import numpy as np
import pandas as pd
from mlflow.exceptions import MlflowException
from mlflow.tracking import MlflowClient  # noqa: F401  (the clients come from the store layer)

from quorix.dashboard.utils.project_events import project_changed
from quorix.data.local_dataset import LocalDataSet
from quorix.models.model_catalog import LocalModelZoo
from quorix.testsuite.validation_suite import LocalTestSuite
from quorix.utils import store
from quorix.utils.calls import compiled, incorrect_type
from quorix.utils.constants import QUORIX_DATASET_TAG
from quorix.utils.helper import convert_timestamp_to_datetime
from quorix.utils.mlflow import get_mlflow_config
from quorix.utils.registry import PROJECT_TAG, check_store_name, delete_registered_model_, model_versions_
from quorix.utils.results import ValidationResult  # noqa: F401  (annotation texts)

try:  # the store's limit of a run tag's value
    from mlflow.utils.validation import MAX_TAG_VAL_LENGTH as _RUN_TAG_LIMIT
except ImportError:  # pragma: no cover - other MLflow layouts
    _RUN_TAG_LIMIT = 5000

try:  # the store's limit of an experiment's name
    from mlflow.utils.validation import MAX_EXPERIMENT_NAME_LENGTH as _NAME_LIMIT
except ImportError:  # pragma: no cover - other MLflow layouts
    _NAME_LIMIT = 500

__all__ = ["Experiment", "project_models"]

# Registered name -> built-in name given to the loader, in the order of registration.
_BUILTIN_DATASETS = (
    ("Demo-BikeShare", "BikeSharing"),
    ("Demo-CalHouse", "CaliforniaHousing"),
    ("Demo-SimuCredit", "SimuCredit"),
    ("Demo-TwCredit", "TaiwanCredit"),
)

# Items of a list tag that record nothing: the creation value and the empty item.
_PLACEHOLDERS = ("{}", "")

# The tags of a cleared project, in the order they are written.
_CLEARED_TAGS = (("md_datasets", ""), ("raw_dataset", ""), ("models", ""), ("single_dataset", "True"))

# The registry's lock of a registered model's name (with the name as second key part).
_MODEL_LOCK = "registered-model"


def _items(value):
    """The items of a list tag, in stored order, each once."""
    return list(dict.fromkeys(value.split(",")))


def _first_entry(value):
    """The first item of a list tag that is neither "{}" nor empty ("" when none is)."""
    for item in value.split(","):
        if item not in _PLACEHOLDERS:
            return item
    return ""


def _plain(value):
    """``value`` with NumPy scalars and arrays turned into plain Python values, so that its
    text form is a Python literal (plain values are returned unchanged)."""
    if isinstance(value, np.ndarray):
        return _plain(value.tolist())
    if isinstance(value, np.generic):
        return value.item()
    if isinstance(value, dict):
        return {_plain(k): _plain(v) for k, v in value.items()}
    if isinstance(value, list):
        return [_plain(v) for v in value]
    if isinstance(value, tuple):
        return tuple(_plain(v) for v in value)
    if isinstance(value, (set, frozenset)):
        return type(value)(_plain(v) for v in value)
    return value


def _tag_text(value):
    """The run-tag text of a result attribute: its plain text form, cut to the store's limit."""
    text = str(_plain(value))
    if len(text) > _RUN_TAG_LIMIT:
        text = text[:_RUN_TAG_LIMIT]
    return text


def _refuse_comma(value, argument):
    if "," in value:
        raise ValueError(
            "%s must not contain ',': the project's list tags separate their entries by ',', got %r."
            % (argument, value)
        )


def _check_project_name(value):
    """A project name the tracking store takes: not blank, within the store's length limit."""
    if not value.strip():
        raise ValueError("name must hold a visible character: a project is opened by its name, got %r." % value)
    if len(value) > _NAME_LIMIT:
        raise ValueError("name must be at most %d characters long, got %d characters." % (_NAME_LIMIT, len(value)))
    return value


def project_models(mlflow_client, project, models_tag, dataset=None):
    """The registered models of a project: one record per entry "<data set>:<model>" of
    its "models" tag (``models_tag``, the tag's text), in the tag's order.

    A model name is one name in the whole registry, so several projects may register
    versions of it on one data set: an entry's versions are those of its data set that
    this project registered (and those whose project no record names, registered before
    projects were recorded).  An entry with no such version left is not listed.

    Parameters
    ----------
    mlflow_client : MlflowClient
    project : str
        The project's name.
    models_tag : str
        The text of the project's "models" tag.
    dataset : str, default=None
        Only the entries of this data set.

    Returns
    -------
    list of dict
        "Name" (the model), "Dataset", "Versions" (the project's versions, ascending),
        "Version" (the last of them) and "Created" (its registration time in milliseconds).
    """
    entries = []
    for item in _items(models_tag or ""):
        if item in _PLACEHOLDERS or ":" not in item:
            continue
        data_name, model_name = item.rsplit(":", 1)
        if dataset is None or data_name == dataset:
            entries.append((data_name, model_name))
    if not entries:
        return []
    versions = model_versions_(mlflow_client, names=list(dict.fromkeys(name for _, name in entries)))
    records = []
    for data_name, model_name in entries:
        own = [row for row in versions.get(model_name, [])
               if row["Dataset"] == data_name and row["Project"] in (project, None)]
        if own:
            records.append({"Name": model_name, "Dataset": data_name, "Versions": [row["Version"] for row in own],
                            "Version": own[-1]["Version"], "Created": own[-1]["Created"]})
    return records


def _is_registered(name):
    """Whether the data-set registry holds a data set of exactly this name."""
    return name in list(LocalDataSet().list_registered_data()["Name"])


def _refuse_unregistered(name):
    if not _is_registered(name):
        raise ValueError("No registered dataset " + name)


def _check_dataset_name(value, argument):
    """A name under which a data set is registered: one plain file name without ","."""
    if type(value) is not str:
        raise incorrect_type(argument, "str", value)
    check_store_name(value, argument, path_only=True)
    _refuse_comma(value, argument)
    return value


class Experiment:
    """A dashboard project: a data set, a model zoo and a test suite, with the project's
    state in the tags of one experiment of the local tracking store.

    Parameters
    ----------
    name : str, default="Experiment"
        The project's name. If the name is defined before, the previous experiment is
        loaded (with its data set and records); a new name creates a new experiment.

    Examples
    --------
    >>> exp = Experiment("credit-project")
    >>> exp.data_load("Demo-TwCredit")
    >>> exp.model_train()        # opens the model zoo panel
    """

    @compiled
    def __init__(self, name: str = "Experiment"):
        """Open the project ``name``.

        If the name is defined before, the previous experiment is loaded; a new name
        creates a new experiment.  The name of a deleted experiment restores it, emptied.
        A project whose raw data set is no longer registered opens without it, with a
        warning naming the data set.

        Parameters
        ----------
        name : str, default="Experiment"
            The name of the experiment: at least one visible character and at most the
            tracking store's 500 characters (ValueError otherwise, before the store is
            touched).
        """
        _check_project_name(name)
        self.name = name
        self.clear_tag = False
        self._init_mlflow_settings()
        self.ds = LocalDataSet()
        self.mz = LocalModelZoo(dataset=LocalDataSet())
        self.fs = LocalTestSuite(name=self.name)
        if self.clear_tag:
            self.clear()
        tags = self.get_mlflow_experiment().tags
        raw = tags.get("raw_dataset", "")
        if raw not in _PLACEHOLDERS:
            if _is_registered(raw):
                self.ds.load_registered_data(raw)
                self.md_data_name = self.ds.name + "_md_" + self.name
            else:
                # A data set deleted since it was bound: the project still opens, so that
                # its user can bind another one or reset it.
                warnings.warn(
                    "Dataset %s is not registered: the project %s opens without its raw data set. Bind "
                    "another one with data_load(..., override=True) or reset the project with clear()."
                    % (raw, self.name),
                    UserWarning,
                    stacklevel=3,  # the caller of the checking wrapper
                )
        self.register_name = None
        self._change_tags(lambda now: {} if "single_dataset" in now else {"single_dataset": "True"})
        self._register_bulitin_dataset()

    # ----------------------------------------------------------------------------------
    # Project state
    # ----------------------------------------------------------------------------------

    @compiled
    def get_dataset(self, processed=False):
        """Return the project's data set, loaded again from the data-set registry.

        Parameters
        ----------
        processed : bool, default=False
            If True, the project's processed data set (the first entry of "md_datasets");
            otherwise its raw data set.

        Returns
        -------
        LocalDataSet
            A new data set object; ``ds`` is not changed.
        """
        tags = self.get_mlflow_experiment().tags
        dataset = LocalDataSet()
        if processed:
            dataset.load_registered_data(_first_entry(tags["md_datasets"]))
        else:
            dataset.load_registered_data(tags["raw_dataset"])
        return dataset

    @compiled
    def get_models(self):
        """Return a model zoo holding the project's registered models.

        The zoo's data set is a freshly loaded copy of the project's processed data set
        (the first entry of "md_datasets"); its models are the project's models on that
        data set (the entries of its "models" tag, see :func:`project_models`), each the
        first version the project registered there, loaded under its registered name.

        Returns
        -------
        LocalModelZoo
        """
        tags = self.get_mlflow_experiment().tags
        processed = _first_entry(tags["md_datasets"])
        dataset = LocalDataSet()
        dataset.load_registered_data(processed)
        zoo = LocalModelZoo(dataset=dataset, experiment_name=str(dataset.name) + ":" + self.name)
        for record in project_models(self.mlflow_client, self.name, tags.get("models", ""), dataset=str(processed)):
            model = zoo.load_registered_model(record["Name"], version=record["Versions"][0])
            zoo.add_model(model, name=record["Name"])
        return zoo

    @compiled
    def registered_models(self, dataset: str = None):
        """Return the project's registered models: one record per entry of its "models"
        tag, in the tag's order (see :func:`project_models`).

        Parameters
        ----------
        dataset : str, default=None
            Only the models registered on this data set.
        """
        tags = self.get_mlflow_experiment().tags
        return project_models(self.mlflow_client, self.name, tags.get("models", ""), dataset=dataset)

    @compiled
    def get_dataset_info(self):
        """Return the feature names, the task type and the target of the raw data set.

        Returns
        -------
        dict
            "all_feature_names", "task_type", "feature_names" and "target_name"; for an
            empty data set two empty names, "Classification", no features and an empty
            target name.
        """
        if self.ds.data is not None:
            return {
                "all_feature_names": self.ds.all_feature_names,
                "task_type": self.ds.task_type,
                "feature_names": self.ds.feature_names,
                "target_name": self.ds.target_feature_name,
            }
        return {"all_feature_names": ["", ""], "task_type": "Classification", "feature_names": [], "target_name": ""}

    @compiled
    def support_multiple_datasets(self):
        """Make this experiment support the selection of several data sets."""
        self._change_tags(lambda now: {"single_dataset": "False"})

    @compiled
    def _init_mlflow_settings(self):
        _, tracking_uri, _ = get_mlflow_config()
        mlflow.set_tracking_uri(tracking_uri)
        # The store layer creates or migrates a new store's schema under its lock.
        self.mlflow_client = store.open_client()
        try:
            with store.store_lock():
                self.experiment_id = mlflow.create_experiment(
                    self.name, tags={"md_datasets": "{}", "raw_dataset": "", "models": "{}"}
                )
        except MlflowException as refused:
            record = mlflow.get_experiment_by_name(self.name)
            if record is None:
                raise refused
            self.experiment_id = dict(record)["experiment_id"]
            try:
                self.mlflow_client.restore_experiment(self.experiment_id)
                self.clear_tag = True
            except MlflowException:
                mlflow.set_experiment(self.name)

    @compiled
    def get_mlflow_experiment(self):
        """Return the project's experiment record as the tracking store has it now."""
        return self.mlflow_client.get_experiment(self.experiment_id)

    @compiled
    def list_experiments(self):
        """Return the store's project experiments.

        Experiments tagged "register_purpose" (those of test suites and model zoos) and the
        data-set registry are left out.

        Returns
        -------
        pandas.DataFrame
            One row per experiment, in the store's order: "id", "name", "creation_time",
            "last_update_time" and "tags".
        """
        rows, token = [], None
        while True:
            page = self.mlflow_client.search_experiments(page_token=token) if token else \
                self.mlflow_client.search_experiments()
            for record in page:
                creation_time = convert_timestamp_to_datetime(record.creation_time)
                last_update_time = convert_timestamp_to_datetime(record.last_update_time)
                if "register_purpose" in record.tags:
                    continue
                if record.name == QUORIX_DATASET_TAG:
                    continue
                rows.append(
                    {
                        "id": record.experiment_id,
                        "name": record.name,
                        "creation_time": creation_time,
                        "last_update_time": last_update_time,
                        "tags": str(record.tags),
                    }
                )
            token = getattr(page, "token", None)
            if not token:
                break
        return pd.DataFrame(rows)

    def _tags_lock(self):
        """Context manager: the project's lock, held by every change of its tags (in any
        process); reentrant within a thread."""
        return store.name_lock("project-tags", self.experiment_id)

    def _change_tags(self, change):
        """Change the project's tags in one step: under :meth:`_tags_lock`, ``change`` gets
        the tags as the store has them now and returns the tags to write ({name: value},
        written in its order)."""
        with self._tags_lock():
            for tag, value in change(self.get_mlflow_experiment().tags).items():
                self.mlflow_client.set_experiment_tag(self.experiment_id, tag, value)

    @compiled
    def _set_experiment_tag_(self, resources: str, name: str):
        def added(tags):
            if resources == "raw_dataset" or resources not in tags:
                return {resources: name}
            items = _items(tags[resources])
            if name not in items:
                items.append(name)
            return {resources: ",".join(items)}

        self._change_tags(added)

    # ----------------------------------------------------------------------------------
    # Test results
    # ----------------------------------------------------------------------------------

    @compiled
    def delete_testsuite(self, name: str, run_id: str):
        """Delete test result of experiment

        Parameters
        ----------
        name : str
            The test result name to delete.
        run_id : str
            The run id to delete.
        """
        self.fs.delete_registed_test(name=name, run_id=run_id)

    # ----------------------------------------------------------------------------------
    # Data sets
    # ----------------------------------------------------------------------------------

    @compiled
    def link_dataset(self, name: str, md=False):
        """Record a data set in the project tags.

        Parameters
        ----------
        name : str
            The registered name of the data set.
        md : bool, default=False
            If True, add it to the processed data sets ("md_datasets"); otherwise make it
            the raw data set ("raw_dataset"; ``ds`` is not reloaded).

        Raises
        ------
        ValueError
            "No registered dataset <name>" for a name the data-set registry does not hold;
            no tag has been written then.
        """
        if md:
            _refuse_comma(name, "name")
        # a name the registry does not hold would leave a project that cannot be opened
        _refuse_unregistered(name)
        if md:
            self._set_experiment_tag_("md_datasets", name)
        else:
            self._set_experiment_tag_("raw_dataset", name)
        project_changed(self.name)

    @compiled
    def unlink_dataset(self, name: str, md=False):
        """Remove a data set from the project.

        Parameters
        ----------
        name : str
            The registered name of the data set.
        md : bool, default=False
            If True, remove the processed data set ``name`` (an exact entry of
            "md_datasets") and the "models" entries registered on it; the other entries
            stay.  Otherwise, when ``name`` is the raw data set, reset the whole project
            (as :meth:`clear`).
        """
        if not md:
            with self._tags_lock():
                tags = self.get_mlflow_experiment().tags
                if "raw_dataset" in tags and tags["raw_dataset"] == name:
                    self.clear()
            return None

        def removed(tags):
            if "md_datasets" not in tags:
                return {}
            entries = tags["md_datasets"].split(",")
            if name not in entries:
                return {}
            changed = {"md_datasets": ",".join(entry for entry in entries if entry != name)}
            if "models" in tags:
                changed["models"] = ",".join(
                    entry for entry in tags["models"].split(",")
                    if not (":" in entry and entry.rsplit(":", 1)[0] == name))
            return changed

        self._change_tags(removed)
        project_changed(self.name)
        return None

    # ----------------------------------------------------------------------------------
    # Models
    # ----------------------------------------------------------------------------------

    @compiled
    def delete_model(self, name: str, dataset: str):
        """Remove a registered model of the project.

        Parameters
        ----------
        name : str
            The model name.
        dataset : str
            The name of the data set the model was registered on.
        """
        self._delete_model(name, dataset)
        project_changed(self.name)

    def _delete_model(self, name, dataset):
        """``delete_model`` without telling the open panels."""
        def removed(tags):
            if "models" not in tags:
                return {}
            entries = _items(tags["models"])
            entry = dataset + ":" + name
            if entry in entries:
                entries.remove(entry)
            return {"models": ",".join(entries)}

        with store.name_lock(_MODEL_LOCK, name):
            self._change_tags(removed)
            # Versions other projects registered under the same name stay theirs.
            delete_registered_model_(
                mlflow_client=self.mz.mlflow_client, name=name, dataset=dataset, experiment_id=self.mz.experiment_id,
                project=self.name,
            )

    @compiled
    def records_on(self, dataset: str):
        """What the project made on the data set ``dataset``: its models registered on it
        and its test results registered on it.

        Parameters
        ----------
        dataset : str
            The registered name of the data set.

        Returns
        -------
        dict
            "models": the model names, in the order registered; "results": one mapping
            per registered test result whose data set is ``dataset`` ("Name" and "Id",
            the run id), oldest first.
        """
        models = [record["Name"] for record in sorted(self.registered_models(dataset=dataset),
                                                      key=lambda record: record["Created"] or 0)]
        table = self.fs.list_registered_tests()
        results = [{"Name": row["Name"], "Id": row["Id"]} for row in table.to_dict("records")
                   if (row["Tags"] if isinstance(row["Tags"], dict) else {}).get("dataset") == dataset]
        return {"models": models, "results": results}

    @compiled
    def remove_records_on(self, dataset: str):
        """Delete what the project made on the data set ``dataset`` (see :meth:`records_on`):
        its models registered on it (as :meth:`delete_model` does: the project's versions on
        it, and their "models" entries) and its test results registered on it.  The data
        set itself and what other projects made on it stay.

        Returns
        -------
        dict
            What was deleted, as :meth:`records_on` lists it.
        """
        records = self.records_on(dataset)
        for name in records["models"]:
            self._delete_model(name, dataset)
        for result in records["results"]:
            self.fs.delete_registed_test(name=result["Name"], run_id=result["Id"])
        if records["models"] or records["results"]:
            project_changed(self.name)
        return records

    @compiled
    def register_model(self, name: str, modelzoo: LocalModelZoo = None):
        """Register a model of a model zoo and record it in the project.

        Parameters
        ----------
        name : str
            The name of the model in the zoo; it becomes its registered name.
        modelzoo : LocalModelZoo, default=None
            The zoo holding the model; by default the project's own zoo ``mz``.  The model
            is recorded under the name of the zoo's data set; a zoo on an unnamed data set
            (as ``mz``) records it under the project's data set that the model panels list
            models for (the first one with a train-test split).  The new version carries
            the project's name in its tag "project": the project's model listings take
            their versions of a registered name from those it registered itself.
        """
        _refuse_comma(name, "name")
        check_store_name(name, "name")
        zoo = self.mz if modelzoo is None else modelzoo
        if zoo.dataset.name is None:
            # A zoo on an unnamed data set (the project's own zoo stands on an empty one)
            # registers on the project's data set: a stand-in zoo named after it shares
            # the zoo's models and its tracking-store experiment.
            zoo = LocalModelZoo(dataset=LocalDataSet(name=self._models_dataset(name)), models=zoo.models,
                                experiment_name=zoo.experiment_name)
        with store.name_lock(_MODEL_LOCK, name):
            zoo.register(name, tags={PROJECT_TAG: self.name})
            self._set_experiment_tag_("models", str(zoo.dataset.name) + ":" + name)
        project_changed(self.name)

    def _models_dataset(self, model_name):
        """The data set the model panels list the project's models for: the first of the
        project's data sets (the raw one, then the processed ones) registered with a
        train-test split, else the first of them."""
        tags = self.get_mlflow_experiment().tags
        names = list(dict.fromkeys(
            item for item in [tags.get("raw_dataset", "")] + tags.get("md_datasets", "").split(",")
            if item not in _PLACEHOLDERS))
        if not names:
            raise ValueError("The project has no data set to register model %s on: bind one with data_load() "
                             "first." % model_name)
        registry = LocalDataSet().list_registered_data()
        split = {row["Name"] for row in registry.to_dict("records")
                 if (row.get("Tags") or {}).get("splitted") == "True"}
        return next((item for item in names if item in split), names[0])

    @compiled
    def register_testsuite(self, name: str, test_result: ValidationResult):
        """Log testsuite to experiment

        Parameters
        ----------
        name : str
            The test result name to log.
        test_result : ValidationResult
            The test result to log.
        """
        if test_result is None:
            raise incorrect_type("test_result", "ValidationResult", test_result)
        tags = {}
        tags["dataset"] = _tag_text(test_result.data)
        tags["model"] = _tag_text(test_result.model)
        tags["inputs"] = _tag_text(test_result.inputs)
        self.fs.register(name=name, test_result=test_result, tags=tags)

    @compiled
    def list_testsuite(self):
        """List registered testsuite"""
        table = self.fs.list_registered_tests()
        return table.iloc[:, 1:]

    @compiled
    def export_report(self, path: str = "report.html"):
        """Export report to html

        Parameters
        ----------
        path : str, default="report.html"
            The export path.

        Returns
        -------
        str
            The absolute path of the written file, also printed in one line.
        """
        return self.fs.export_report(path=path)

    @compiled
    def report(self, testsuites: list = None):
        """Generate report of experiment

        Parameters
        ----------
        testsuites : list, default=None
            The results to display (registered names or component dictionaries). If None,
            display all of them.
        """
        return self.fs.display_test_results(testsuite_name=self.name, test_list=testsuites)

    @compiled
    def clear(self):
        """Remove all records of this experiment, including all registered testsuites."""
        self.ds = LocalDataSet()
        self._change_tags(lambda now: dict(_CLEARED_TAGS))
        table = self.fs.list_registered_tests()
        for i in range(table.shape[0]):
            self.fs.delete_registed_test(name=table["Name"].iloc[i], run_id=table["Id"].iloc[i])
        project_changed(self.name)

    @compiled
    def _register_bulitin_dataset(self):
        dataset = LocalDataSet()
        for register_name, builtin_name in _BUILTIN_DATASETS:
            # Constructions in several processes take turns per name, so a set is
            # registered once.
            with store.name_lock("builtin-dataset", register_name):
                names = list(dataset.list_registered_data()["Name"])
                if register_name not in names:
                    dataset.load(builtin_name)
                    dataset.register(name=register_name)

    @compiled(untested=("dataset",))
    def data_load(self, dataset: Union[LocalDataSet, str], register_name: Optional[str] = None, override=False):
        """Set the project's raw data set.

        Parameters
        ----------
        dataset : LocalDataSet or str
            A data set object, which is registered, or the name of a registered data set.
        register_name : str, default=None
            The name to register a data set object under; by default its own name.
            Ignored for a registered name.
        override : bool, default=False
            Replace a raw data set that is already bound (the project is reset first).

        Raises
        ------
        ValueError
            "run exp.clear() or set override to True first" when a raw data set is bound
            and ``override`` is false; "No registered dataset <name>" for an unknown
            name; "Register name is exist, please change another one" for a register
            name that is taken.  Nothing has changed then.
        """
        # The project's lock is held from the look at its bound set to the binding, so
        # that two loads (in any processes) never both find the project empty and both
        # bind, and no other change of the tags lands between an override's clear and
        # its new binding.
        with self._tags_lock():
            if not override:
                tags = self.get_mlflow_experiment().tags
                if "single_dataset" in tags and tags.get("raw_dataset", "") not in _PLACEHOLDERS:
                    raise ValueError("run exp.clear() or set override to True first")
            # Everything is validated before the project is touched.
            by_name = isinstance(dataset, str)
            if by_name:
                _refuse_unregistered(dataset)
            else:
                if not (hasattr(dataset, "register") and hasattr(dataset, "data")):
                    raise incorrect_type("dataset", "LocalDataSet or str", dataset)
                chosen = register_name if register_name is not None else dataset.name
                _check_dataset_name(chosen, "register_name" if register_name is not None else "dataset.name")
                if getattr(dataset, "data", None) is None:
                    raise ValueError("The data set is empty: load data first.")
                if _is_registered(chosen):
                    raise ValueError("Register name is exist, please change another one")
            if override:
                tags = self.get_mlflow_experiment().tags
                multiple = tags.get("single_dataset") == "False"
                self.clear()
                if multiple:
                    self.support_multiple_datasets()
            if by_name:
                self.ds.load_registered_data(dataset)
                self._set_experiment_tag_("raw_dataset", self.ds.name)
                self.md_data_name = self.ds.name + "_md_" + self.name
            else:
                self.ds = dataset
                self.register_name = chosen
                self.ds.register(name=self.register_name)
                self._set_experiment_tag_("raw_dataset", self.register_name)
                self.md_data_name = self.register_name + "_md_" + self.name
        project_changed(self.name)
        return None

    # ----------------------------------------------------------------------------------
    # Panel launchers
    # ----------------------------------------------------------------------------------

    def _single_dataset(self):
        """The project flag: whether "single_dataset" is exactly "True"."""
        if "single_dataset" in self.get_mlflow_experiment().tags:
            return self.get_mlflow_experiment().tags["single_dataset"] == "True"
        return False

    def _open_panel(self, panel_class, follow_flag=True):
        """Build ``panel_class`` on this project and return its shown widget.

        With ``follow_flag`` the data-set picker is disabled when the project is flagged as
        a single-data-set one; without it the picker stays enabled and the flag is not read.
        """
        data_select_disable = self._single_dataset() if follow_flag else False
        return panel_class(experiment=self, data_select_disable=data_select_disable).show_panel()

    @compiled
    def data_summary(self):
        """Open the data summary panel."""
        return self._open_panel(DataSummaryPanel, follow_flag=False)

    @compiled
    def data_process(self):
        """Open the data processing panel."""
        return self._open_panel(DataProcessingPanel)

    @compiled
    def bi_2d(self):
        """Open the two-variable exploration panel."""
        return self._open_panel(BI2DPanel, follow_flag=False)

    @compiled
    def tri_3d(self):
        """Open the three-dimensional scatter panel."""
        return self._open_panel(Scatter3DPanel, follow_flag=False)

    @compiled
    def eda_multivariate(self):
        """Open the multivariate exploration panel."""
        return self._open_panel(EDAMultivariatePanel, follow_flag=False)

    @compiled
    def model_compare(self):
        """Open the model comparison panel."""
        return self._open_panel(ModelComparePanel)

    @compiled
    def model_train(self):
        """Open the model zoo panel."""
        return self._open_panel(ModelZooPanel)

    @compiled
    def model_tune(self):
        """Open the model tuning panel."""
        return self._open_panel(ModelTunePanel)

    @compiled
    def model_leaderboard(self):
        """Open the model leaderboard panel."""
        return self._open_panel(ModelLeaderboardPanel)

    @compiled
    def model_test(self):
        """Open the model test panel."""
        return self._open_panel(ModelTestPanel)

    @compiled
    def test_explainability(self):
        """Open the explainability panel."""
        return self._open_panel(ExplainabilityPanel)

    @compiled
    def test_weakness(self):
        """Open the weakness slicing panel."""
        return self._open_panel(WeaknessSlicingPanel)

    @compiled
    def test_fairness(self):
        """Open the fairness panel."""
        return self._open_panel(FairnessPanel)


# The thirteen panel classes the launchers build, bound once at the module's import.  They
# are imported last, when ``Experiment`` exists, so that a panel module may import it from
# here without a cycle; the launchers look the names up in these globals when they run.
from quorix.dashboard.panels import (
    BI2DPanel,
    DataProcessingPanel,
    DataSummaryPanel,
    EDAMultivariatePanel,
    ExplainabilityPanel,
    FairnessPanel,
    ModelComparePanel,
    ModelLeaderboardPanel,
    ModelTestPanel,
    ModelTunePanel,
    ModelZooPanel,
    Scatter3DPanel,
    WeaknessSlicingPanel,
)  # noqa: E402
