"""The model zoo: a named collection of models on one data set, with training, a
leaderboard and a registry of models in the local tracking store."""

from __future__ import annotations

import os
import pickle
import tempfile
import time
import uuid
import warnings
from typing import Dict, Union

import mlflow
import numpy as np
import pandas as pd
from mlflow.exceptions import MlflowException
from sklearn.base import BaseEstimator  # noqa: F401  (annotation of __validate_model)
from tqdm import tqdm

from quorix.data.utils.checks import check_binary_target
from quorix.exceptions import ModelNotSupported
from quorix.models.base import ModelBase
from quorix.testsuite.utils.metric_tools import get_scorer_funcs
from quorix.utils.calls import compiled, incorrect_type, type_name
from quorix.utils.constants import (
    CLASSIFICATION,
    CLASSIFICATION_METRICS,
    QUORIX_MODEL_TAG,
    REGRESSION,
    REGRESSION_METRICS,
)
from quorix.utils.mlflow import get_mlflow_config
from quorix.utils.registry import (
    check_store_name,
    delete_registered_model_,
    list_registered_models_,
    remove_empty_models,
)
from quorix.utils.store import name_lock, open_client, write_record

__all__ = ["LocalModelZoo"]

_TIME_FORMAT = "%Y-%m-%d %H:%M:%S"


def _check_tags(tags):
    # Tags go to the tracking store, which takes text only; refuse anything else before a
    # single record is written.
    for key, value in tags.items():
        if type(key) is not str or type(value) is not str:
            raise TypeError(
                "tags must map strings to strings, got %r: %r (%s)" % (key, value, type(value).__name__)
            )


class LocalModelZoo:
    """A class for managing multiple models, their training, and evaluation.

    The model zoo

    - adds and manages several models under their names;
    - trains them on the "train" split of its data set;
    - tracks their performance metrics on the "train" and "test" splits;
    - registers them in the local tracking store (MLflow), and lists, loads and deletes
      registered models;
    - compares them through a leaderboard.

    Building a zoo points MLflow's tracking address, for the whole process, at the local
    store, and opens the zoo's own experiment there.

    Parameters
    ----------
    dataset : LocalDataSet
        The dataset object to be used for model training and evaluation.
    models : dict, default=None
        Dictionary of models to initialize with. If None, starts with empty dict.
    name : str, default=None
        Name for the model zoo. If None, a UUID-based name will be generated.
    random_state : int, default=0
        Kept for callers; the zoo itself draws no random numbers.
    experiment_name : str, default=None
        Name for the MLflow experiment. If None, will use name parameter or generate
        UUID-based name.
    """

    @compiled
    def __init__(self, dataset, models: Dict = None, name: str = None, random_state: int = 0,
                 experiment_name: str = None):
        self.__dataset = dataset
        self.__models = models if models is not None else {}
        self.random_state = random_state
        if experiment_name is None:
            experiment_name = name if name is not None else "modelzoo-" + str(uuid.uuid4())[:8]
        self.experiment_name = experiment_name
        self._init_mlflow()
        self.run_logs = {}

    def __validate_model(self, model: Union[str, ModelBase, BaseEstimator]):
        if isinstance(model, ModelBase):
            return
        task_type = self.dataset.task_type
        if task_type == REGRESSION:
            hint = "quorix_sklearn_regressor or quorix_arbitrary_regressor"
        elif task_type == CLASSIFICATION:
            hint = "quorix_sklearn_classifier or quorix_arbitrary_classifier"
        else:
            raise ModelNotSupported(
                "Model not supported. Make sure to wrap your model using one of the wrappers of "
                "quorix.models.wrappers.api (the data set's task type %r has no wrapper)." % (task_type,)
            )
        raise ModelNotSupported(
            "Model not supported. Make sure to wrap your model using quorix.models.wrappers.api.%s" % hint
        )

    @property
    def dataset(self):
        """Return the dataset object."""
        return self.__dataset

    @property
    def models(self):
        """Return the model dictionary."""
        return self.__models

    @compiled
    def add_model(self, model, name: str = None, replace: bool = False):
        """Add a new model together with its name to models dictionary.

        Parameters
        ----------
        model : ModelBase
            The model object.
        name : str, default=None
            The name of model.
        replace : bool, default=False
            Whether to replace old model when new model with same name
        """
        if name is None:
            name = model.name
            if name is not None and type(name) is not str:
                raise TypeError("Expected %s, got %.200s" % ("unicode", type_name(name)))
        if not replace and name in self.models:
            raise NameError("Model name " + str(name) + " exists, please provide a new name.")
        self.__validate_model(model)
        self.models[name] = model

    @compiled
    def list_model_names(self):
        """Return the list of model names."""
        return list(self.models)

    @compiled
    def get_model(self, name: str):
        """Return a model object.

        Parameters
        ----------
        name : str
            The name of model to be extracted.
        """
        if name in self.models:
            return self.models[name]
        raise ValueError("Model " + name + " not found")

    @compiled
    def train(self, name: str):
        """Train a model object.

        Parameters
        ----------
        name : str
            The name of model to be trained.
        """
        check_binary_target(self.dataset)
        task_type = self.dataset.task_type
        if task_type == REGRESSION:
            metric_list = REGRESSION_METRICS
        elif task_type == CLASSIFICATION:
            metric_list = CLASSIFICATION_METRICS
        else:
            raise ValueError(
                "Cannot train on a data set of task type %r: it must be %r or %r."
                % (task_type, REGRESSION, CLASSIFICATION)
            )
        record = {}
        model = self.get_model(name)
        train_x, train_y, train_sample_weight = self.dataset.get_X_y_data(dataset="train")
        test_x, test_y, test_sample_weight = self.dataset.get_X_y_data(dataset="test")
        for split, y in (("train", train_y), ("test", test_y)):
            n_missing = int(np.count_nonzero(pd.isna(np.asarray(y))))
            if n_missing:
                raise ValueError(
                    "Cannot train model %s: the target %r has %d missing value%s in the %r split; "
                    "remove or impute those rows first."
                    % (name, self.dataset.target_feature_name, n_missing, "" if n_missing == 1 else "s", split)
                )
        start_time = time.time()
        model.fit(train_x, train_y, sample_weight=train_sample_weight)
        end_time = time.time()
        record["start_time"] = time.strftime(_TIME_FORMAT, time.localtime(int(start_time)))
        record["end_time"] = time.strftime(_TIME_FORMAT, time.localtime(int(end_time)))
        record["Duration"] = end_time - start_time
        estimator = self.get_model(name)
        for score_name in metric_list:
            score_sign, scoring_func, predict_func = get_scorer_funcs(estimator, score_name)
            record["train %s" % score_name] = scoring_func(
                y=train_y, prediction=predict_func(train_x), sample_weight=train_sample_weight)
            record["test %s" % score_name] = scoring_func(
                y=test_y, prediction=predict_func(test_x), sample_weight=test_sample_weight)
        self.run_logs[name] = record

    @compiled
    def train_all(self, silent=False):
        """Train all models.

        Parameters
        ----------
        silent : bool, default=False
            If False, will show the progress bar during model training.
        """
        pairs = list(self.models.items())
        if not silent:
            pairs = tqdm(pairs, leave=True)
        for name, _ in pairs:
            self.train(name)

    @compiled
    def leaderboard(self, order_by: str = None, ascending=False):
        """Show the leaderboard of all models.

        Parameters
        ----------
        order_by : str, default=None
            The leaderboard will be ordered by this metric.
            If None, will show the results by the order of model training.
        ascending : bool, default=False
            The ordering parameter used when order_by is not None.

        Returns
        -------
        pandas.DataFrame
            One row per trained model: "start_time", "end_time", "Duration", then "train
            <metric>" and "test <metric>" for every metric of the task.
        """
        df = pd.DataFrame(self.run_logs).T.infer_objects()
        if order_by is not None and order_by not in df.columns:
            raise ValueError(
                "order_by must be one of the leaderboard's columns %s, got %r." % (list(df.columns), order_by)
            )
        if order_by is not None:
            df = df.sort_values(order_by, ascending=ascending)
        return df

    def _init_mlflow(self):
        _, tracking_uri, _ = get_mlflow_config()
        mlflow.set_tracking_uri(tracking_uri)
        # The store's start-up (schema creation or migration) runs under its lock.
        self.mlflow_client = open_client()
        self.mlflow_tag = QUORIX_MODEL_TAG
        try:
            # The dashboard leaves experiments tagged "register_purpose" out of its list.
            self.experiment_id = mlflow.create_experiment(self.experiment_name, tags={"register_purpose": "True"})
        except MlflowException:
            mlflow.set_experiment(self.experiment_name)
            self.experiment_id = mlflow.get_experiment_by_name(self.experiment_name).experiment_id

    @compiled
    def _register_model(self, name, model, register_name: str = None, description: str = None,
                        tags: Dict = None, experiment_id: str = None, run_id: str = None):
        if register_name is None:
            register_name = name
            if type(register_name) is not str:
                raise incorrect_type("register_name", "str", register_name)
        check_store_name(register_name, "register_name")
        # The caller's dictionary is left as it was given.
        tags = {} if tags is None else dict(tags)
        tags["dataset"] = self.dataset.name
        _check_tags(tags)
        client = self.mlflow_client
        # Registered models that a killed writer left without a version go first.
        remove_empty_models(client)
        file_name = register_name + ".pkl"
        if run_id is None:
            # The run becomes visible only once the model file is in it.
            with write_record(client, self.experiment_id, None) as record:
                model.save(record.path(file_name))
            run_id = record.run_id
        else:
            with tempfile.TemporaryDirectory() as folder:
                path = folder + "/" + file_name
                model.save(path)
                client.log_artifact(run_id, path)
        registered_tags = {"artifact_type": self.mlflow_tag}
        if experiment_id is not None:
            registered_tags["experiment_id"] = experiment_id
        model_uri = experiment_id + "/" + run_id if experiment_id is not None else "runs:/" + run_id
        # Writers of one registered name take turns, so that concurrent registrations
        # each get their own version.
        with name_lock("registered-model", register_name):
            try:
                client.create_registered_model(register_name, tags=registered_tags)
            except MlflowException:
                pass
            client.create_model_version(register_name, model_uri, run_id, description=description, tags=tags)

    @compiled
    def register(self, name: str, register_name: str = None, description: str = None, tags: Dict = None,
                 run_id: str = None):
        """Register a model into MLFlow.

        The model is stored with its own ``save`` (a pickle file) as a new version of the
        registered model ``register_name``; the version is tagged with the data set's name.

        Parameters
        ----------
        name : str
            The current name of the model to be registered.
        register_name : str, default=None
            The register name of the model in MLFlow.
            If None, will be the same as name.
            It must be a plain name: not empty, "." or "..", and without "/", "\\", ",",
            ":" or NUL.
        description : str, default=None
            The description of this model.
        tags : dict, default=None
            The tags.
        run_id : str, default=None
            The run id in MLFLow.
        """
        model = self.get_model(name)
        self._register_model(name=name, model=model, register_name=register_name, description=description,
                             tags=tags, experiment_id=self.experiment_id, run_id=run_id)

    @compiled
    def load_registered_model(self, name: str, version: int = None):
        """Load a registered model.

        Loading unpickles the stored model file, which runs code from the tracking store:
        load only from a store whose writers you trust.  Only files inside the store's
        artifact folder are read.

        Parameters
        ----------
        name : str
            The registered name of the model.
        version : int, default=None
            The version to load; None loads the latest one.

        Returns
        -------
        model
            The stored model, named "<name>-<version>".
        """
        check_store_name(name, "name", stored=True)
        _, _, mlflow_folder = get_mlflow_config()
        client = self.mlflow_client
        missing = "Cannot find registered model " + name + "."
        if version is None:
            for attempt in range(3):
                try:
                    with warnings.catch_warnings():
                        # MLflow marks the lookup of latest versions as deprecated; it is
                        # still the one that takes a registered name as it is.
                        warnings.simplefilter("ignore", FutureWarning)
                        latest = client.get_latest_versions(name=name)
                except MlflowException:
                    raise ValueError(missing) from None
                if not latest:
                    # A registered model without any version (its writer was killed
                    # before the first one, or every version was deleted) is no model.
                    raise ValueError(missing)
                record = max(latest, key=lambda mv: int(mv.version))
                try:
                    uri = client.get_model_version_download_uri(name, record.version)
                    break
                except MlflowException:
                    # Deleted by another process meanwhile: look again.
                    if attempt == 2:
                        raise ValueError(missing) from None
            version = record.version
            if type(version) is not int:
                raise incorrect_type("version", "int", version)
        else:
            try:
                with warnings.catch_warnings():
                    warnings.simplefilter("ignore", FutureWarning)
                    client.get_latest_versions(name=name)
            except MlflowException:
                raise ValueError(missing) from None
            try:
                uri = client.get_model_version_download_uri(name, version)
            except MlflowException:
                raise ValueError("Cannot find version %d of registered model %s." % (version, name)) from None
        pieces = uri.split("/")
        prefix, run_id = pieces[0], pieces[1]
        if prefix == "runs:":
            experiment_folder = str(self.experiment_id)
        elif prefix.isascii() and prefix.isdigit():
            experiment_folder = prefix
        else:
            raise ValueError(
                "Version %s of registered model %s has a source that names no experiment of the "
                "store: %r." % (version, name, uri)
            )
        file_path = os.path.join(mlflow_folder, experiment_folder, run_id, "artifacts", name + ".pkl")
        root = os.path.realpath(mlflow_folder)
        real = os.path.realpath(file_path)
        if os.path.commonpath([root, real]) != root:
            raise ValueError(
                "Version %s of registered model %s points outside the store's artifact folder: %r."
                % (version, name, uri)
            )
        with open(real, "rb") as f:
            model = pickle.load(f)
        model.name = name + "-" + str(version)
        return model

    @compiled
    def list_registered_models(self, name: str = None, format: str = "frame", flat=False):
        """Return the list all registered models.

        Parameters
        ----------
        name : str, default=None
            The name of model used for filtering.
        format : str, default="frame"
            The format of displayed model list.
        flat : bool, default=False
            Whether to flatting the results.
        """
        return list_registered_models_(mlflow_client=self.mlflow_client, name=name,
                                       experiment_id=self.experiment_id, format=format, flat=flat)

    @compiled
    def delete_registered_model(self, name: str, dataset: str):
        """Delete registered model.

        Parameters
        ----------
        name : str
            The model name to delete
        dataset : str
            The dataset name to trained model
        """
        delete_registered_model_(mlflow_client=self.mlflow_client, name=name, dataset=dataset,
                                 experiment_id=self.experiment_id)
