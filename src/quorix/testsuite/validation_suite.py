"""The test suite: every test of the package on one data set and one model.

``LocalTestSuite`` holds a data set, a model and a list of models to compare, builds the
four test facades on them and keeps the results a user registers as runs of its own
experiment in the local tracking store (one JSON record per result).  The test
operations themselves are installed on the class by :mod:`quorix.testsuite._operations`.
"""

from __future__ import annotations

import json
import math
import os
import tempfile
import uuid
import warnings
from pathlib import Path
from typing import Any, Dict, List, Optional, Tuple, Union  # noqa: F401  (annotation texts)

import mlflow
import numpy as np
import pandas as pd
from mlflow.exceptions import MlflowException
from mlflow.tracking import MlflowClient  # noqa: F401  (the clients come from the store layer)

from quorix.testsuite.compare.accuracy import CompareAccuracyTable  # noqa: F401
from quorix.testsuite.compare.base import Comparer
from quorix.testsuite.compare.fairness import CompareFairness  # noqa: F401
from quorix.testsuite.compare.reliability import CompareReliability  # noqa: F401
from quorix.testsuite.compare.residual_groups import CompareResidualCluster  # noqa: F401
from quorix.testsuite.compare.resilience import CompareResilience  # noqa: F401
from quorix.testsuite.compare.robustness import CompareRobustness  # noqa: F401
from quorix.testsuite.compare.slicing_accuracy import CompareSlicingAccuracy  # noqa: F401
from quorix.testsuite.compare.fairness_slices import CompareSlicingFairness  # noqa: F401
from quorix.testsuite.compare.overfit_slices import CompareSlicingOverfit  # noqa: F401
from quorix.testsuite.compare.reliability_slices import CompareSlicingReliability  # noqa: F401
from quorix.testsuite.compare.robustness_slices import CompareSlicingRobustness  # noqa: F401
from quorix.testsuite.diagnose.accuracy import AccuracyTable  # noqa: F401
from quorix.testsuite.diagnose.base import Diagnoser
from quorix.testsuite.diagnose.fairness import FairnessTest  # noqa: F401
from quorix.testsuite.diagnose.debias_binning import MitigateUnFairBinning  # noqa: F401
from quorix.testsuite.diagnose.debias_threshold import MitigateUnFairThresholding  # noqa: F401
from quorix.testsuite.diagnose.reliability import ReliabilityTest  # noqa: F401
from quorix.testsuite.diagnose.residual import ResidualAnalysis  # noqa: F401
from quorix.testsuite.diagnose.residual_groups import ResidualClusterTest  # noqa: F401
from quorix.testsuite.diagnose.residual_insight import ResidualInterpret  # noqa: F401
from quorix.testsuite.diagnose.resilience import ResilienceTest  # noqa: F401
from quorix.testsuite.diagnose.robustness import RobustnessTest  # noqa: F401
from quorix.testsuite.diagnose.slicing_accuracy import SlicingAccuracy  # noqa: F401
from quorix.testsuite.diagnose.fairness_slices import SlicingFairness  # noqa: F401
from quorix.testsuite.diagnose.overfit_slices import SlicingOverfit  # noqa: F401
from quorix.testsuite.diagnose.reliability_slices import SlicingReliability  # noqa: F401
from quorix.testsuite.diagnose.robustness_slices import SlicingRobustness  # noqa: F401
from quorix.testsuite.explain.ale import ALEExplainer  # noqa: F401
from quorix.testsuite.explain.base import Explainer
from quorix.testsuite.explain.hstatistic import HStatistics  # noqa: F401
from quorix.testsuite.explain.lime import LIMEExplainer  # noqa: F401
from quorix.testsuite.explain.pdp import PDPExplainer  # noqa: F401
from quorix.testsuite.explain.pfi import PFIExplainer  # noqa: F401
from quorix.testsuite.explain.shap import SHAPExplainer  # noqa: F401
from quorix.testsuite.interpret.tessimar.base import InterpretReLUDNN  # noqa: F401
from quorix.testsuite.interpret.base import Interpreter
from quorix.testsuite.interpret.decision_tree import InterpretDecisionTree  # noqa: F401
from quorix.testsuite.interpret.fanova.base import InterpretFANOVA  # noqa: F401
from quorix.testsuite.interpret.fanova.fi_overall import GlobalFeatureImportance  # noqa: F401
from quorix.testsuite.interpret.fanova.fi_pointwise import LocalFeatureImportance  # noqa: F401
from quorix.testsuite.interpret.fanova.linear_fi_pointwise import LocalLinearFeatureImportance  # noqa: F401
from quorix.testsuite.interpret.linear_model.base import InterpretLinearModel  # noqa: F401
from quorix.testsuite.interpret.moe import InterpretMoeFANOVA  # noqa: F401
from quorix.dashboard.report_layout import ReportTemplate
from quorix.dashboard.utils.report import create_html_reprt
from quorix.data import local_dataset  # noqa: F401  (annotation texts)
from quorix.data.utils.checks import check_binary_target
from quorix.exceptions import ComparisonNotEnable, EmptyDataset, EmptyModel  # noqa: F401
from quorix.models import base  # noqa: F401  (annotation texts)
from quorix.utils.constants import QUORIX_TEST_TAG
from quorix.utils.helper import NumpyEncoder, add_docs, convert_timestamp_to_datetime, hash_list_dict  # noqa: F401
from quorix.utils.mlflow import get_mlflow_config
from quorix.utils.registry import check_store_name, list_registered_tests_
from quorix.utils.results import ValidationResult  # noqa: F401  (annotation texts)
from quorix.utils import store
from quorix.utils.calls import compiled

__all__ = ["LocalTestSuite"]

# Joins the levels of a multi-level column label in a stored table.
_LEVEL_JOIN = "_-_-_"


# ---------------------------------------------------------------------------------------
# Record helpers
# ---------------------------------------------------------------------------------------


def _join_label(label):
    if isinstance(label, tuple):
        return _LEVEL_JOIN.join(part if isinstance(part, str) else str(part) for part in label)
    return label


def _split_label(label):
    if isinstance(label, str) and _LEVEL_JOIN in label:
        return tuple(label.split(_LEVEL_JOIN))
    return label


def _stored_frame(frame):
    """A data frame as the record stores it: columns -> {row label: cell}."""
    return {_join_label(column): cells for column, cells in frame.to_dict().items()}


def _stored_table(table):
    """A result's tables as the record stores them: one frame, a dictionary of frames by
    label, or a list of frames (the results of batch runs); None stays None."""
    if table is None:
        return None
    if isinstance(table, pd.DataFrame):
        return _stored_frame(table)
    if isinstance(table, dict) and all(isinstance(v, pd.DataFrame) for v in table.values()):
        return {key: _stored_frame(value) for key, value in table.items()}
    if isinstance(table, (list, tuple)) and all(isinstance(v, pd.DataFrame) for v in table):
        return [_stored_frame(value) for value in table]
    raise TypeError(
        "The result's table cannot be registered: it must be None, a data frame, a dictionary of "
        "data frames or a list of data frames, got %s." % (_kind_of_table(table),)
    )


def _kind_of_table(table):
    if isinstance(table, dict):
        odd = [k for k, v in table.items() if not isinstance(v, pd.DataFrame)]
        return "a dictionary whose member %r is a %s" % (odd[0], type(table[odd[0]]).__name__)
    if isinstance(table, (list, tuple)):
        odd = [v for v in table if not isinstance(v, pd.DataFrame)]
        return "a %s holding a %s" % (type(table).__name__, type(odd[0]).__name__)
    return "a %s" % (type(table).__name__,)


class _RecordingEncoder(NumpyEncoder):
    """The store's encoder, noting the types it could only write as "<TypeName>" texts."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.as_names = []

    def default(self, o):
        text = super().default(o)
        if isinstance(text, str) and text == "<%s>" % (type(o).__name__,):
            self.as_names.append(type(o).__name__)
        return text


def _encode(value):
    """(JSON text, names of the types written as "<TypeName>" texts) of a value."""
    encoder = _RecordingEncoder()
    return encoder.encode(value), encoder.as_names


def _keys_stored_as_names(record):
    """The record's members (value keys for a dictionary value) that hold objects written
    as "<TypeName>" texts."""
    found = []
    for member, content in record.items():
        if member == "value" and isinstance(content, dict):
            for key, item in content.items():
                if _encode(item)[1]:
                    found.append("value[%r]" % (key,))
        elif _encode(content)[1]:
            found.append(member)
    return found


def _depth(value):
    """Nesting depth of a stored value: 0 for a non-dictionary, 1 + the deepest member."""
    if not isinstance(value, dict):
        return 0
    if not value:
        return 1
    return 1 + max(_depth(v) for v in value.values())


def _frame_of_columns(columns):
    """A data frame of stored columns ({label: {row label: cell}}), rows in stored order."""
    mapping = {_split_label(label): cells for label, cells in columns.items()}
    if not mapping:
        return pd.DataFrame()
    rows = []
    seen = set()
    for cells in mapping.values():
        if isinstance(cells, dict):
            for row in cells:
                if row not in seen:
                    seen.add(row)
                    rows.append(row)
    return pd.DataFrame(mapping, index=rows)


def _rebuilt_table(stored):
    """The tables of a loaded record: one data frame, a dictionary of data frames, or a
    list of data frames."""
    if isinstance(stored, list):
        return [_frame_of_columns(columns) for columns in stored]
    members = [(label, value, _depth(value)) for label, value in stored.items()]
    if any(depth == 2 for _, _, depth in members):
        # A dictionary of tables; a table without columns is stored as an empty object.
        tables = {}
        for label, value, depth in members:
            if depth == 2:
                tables[label] = _frame_of_columns(value)
            elif isinstance(value, dict) and value:
                tables[label] = pd.Series(value).to_frame()
            else:
                tables[label] = pd.DataFrame()
        return tables
    if not stored:
        return {}
    return _frame_of_columns(stored)


def _is_missing(value):
    if value is pd.NA or value is pd.NaT:
        return True
    if isinstance(value, (float, np.floating)):
        return math.isnan(value)
    return False


def _without_nan(value):
    """A copy of a JSON-ready value with every missing number (NaN, NA, NaT) as None.

    Texts are never touched; infinite numbers stay.
    """
    if isinstance(value, dict):
        return {k: _without_nan(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [_without_nan(v) for v in value]
    if isinstance(value, np.ndarray):
        return [_without_nan(v) for v in value.tolist()]
    if _is_missing(value):
        return None
    return value


def _chart_options(value):
    """A chart's options for the report: an automatic axis-name gap becomes 40."""
    if isinstance(value, dict):
        out = {}
        for k, v in value.items():
            out[k] = 40 if (k == "nameGap" and isinstance(v, str) and v == "auto") else _chart_options(v)
        return out
    if isinstance(value, list):
        return [_chart_options(v) for v in value]
    return value


def _charts(options):
    """The chart option dictionaries of an option tree, in tree order (non-dictionaries hold none)."""
    if not isinstance(options, dict):
        return []
    if "chart_id" in options:
        return [options]
    return [chart for value in options.values() for chart in _charts(value)]


def _refuse_unwrapped(model):
    """A bare scikit-learn estimator is no model of the suite: say which wrapper it needs."""
    if model is None or isinstance(model, base.ModelBase):
        return
    try:
        from sklearn.base import BaseEstimator, is_classifier
    except ImportError:  # pragma: no cover - scikit-learn is a dependency
        return
    if isinstance(model, BaseEstimator):
        wrapper = "QxSKLearnClassifier" if is_classifier(model) else "QxSKLearnRegressor"
        raise TypeError(
            "The model %s is a scikit-learn estimator; wrap it for the suite first: "
            "quorix.models.%s(estimator)." % (type(model).__name__, wrapper)
        )


def _json_text(value):
    return json.dumps(value, cls=NumpyEncoder, allow_nan=True)


# ---------------------------------------------------------------------------------------
# The suite
# ---------------------------------------------------------------------------------------


class LocalTestSuite:
    """A comprehensive model evaluation and analysis toolkit that provides methods for explaining, diagnosing, comparing, and interpreting machine learning models.

    It offers:

    - explaining model behaviour with post-hoc techniques such as PFI, SHAP and LIME;
    - diagnosing accuracy, residuals, reliability, robustness, resilience, slicing
      weaknesses and fairness;
    - comparing several models across metrics and tests;
    - interpreting model decisions and feature importance of inherently interpretable
      models;
    - registering and managing test results in MLflow, and exporting them as a report.

    Parameters
    ----------
    dataset : LocalDataSet, optional
        The data set used for evaluation.
    model : ModelBase, optional
        The primary model to test.
    models : list of ModelBase, optional
        The models to compare.
    name : str, default="testsuite"
        Name of the testsuite, used for MLflow experiment tracking.

    Examples
    --------
    >>> ts = LocalTestSuite(dataset=ds, model=model, name="model_evaluation")
    >>> ts.diagnose_accuracy_table()

    >>> ts = LocalTestSuite(dataset=ds, models=[model1, model2])
    >>> ts.compare_accuracy_table()
    """

    @compiled(exact={"models": list}, none_ok=("name",))
    def __init__(
        self,
        dataset: local_dataset.LocalDataSet = None,
        model: base.ModelBase = None,
        models: List[base.ModelBase] = None,
        name: str = "testsuite",
    ):
        self.name = name
        self.__dataset = dataset
        self.__model = model
        self.__models = models
        self._setup()
        if name is None:
            self.experiment_name = "testsuite-" + str(uuid.uuid4())[:8]
        else:
            self.experiment_name = name
        self._init_mlflow()

    @compiled
    def _setup(self):
        for model in [self.__model] + list(self.__models or []):
            _refuse_unwrapped(model)
        if self.__dataset is not None and self.__model is not None:
            self.__explainer = Explainer(self.__dataset, self.__model)
            self.__diagnoser = Diagnoser(self.__dataset, self.__model)
            self.__interpreter = Interpreter(self.__dataset, self.__model)
        if self.__dataset is not None and self.__models is not None:
            self.__comparer = Comparer(self.__dataset, self.__models)

    @compiled
    def _validate(self):
        if self.__dataset is None:
            raise EmptyDataset(
                "Dataset cannot be empty. Set the dataset using set_dataset or load registered dataset using "
                "load_dataset."
            )
        if self.__model is None:
            raise EmptyModel(
                "Model cannot be empty. Set the model using set_model or load registered model using load_model."
            )
        check_binary_target(self.__dataset)

    @compiled
    def get_dataset(self):
        """Return the dataset object."""
        return self.__dataset

    @compiled
    def set_dataset(self, dataset: local_dataset.LocalDataSet):
        """Set dataset for test suite.

        Parameters
        ----------
        dataset : Dataset
            Dataset object
        """
        self.__dataset = dataset
        self._setup()

    @compiled
    def get_model(self):
        """Return the model object."""
        return self.__model

    @compiled
    def set_model(self, model: base.ModelBase):
        """Set model for test suite.

        Parameters
        ----------
        model : ModelBase
            One of the package's built-in models, or an outside model that implements
            ``ModelBase``.
        """
        self.__model = model
        self._setup()

    # ----------------------------------------------------------------------------------
    # Tracking store
    # ----------------------------------------------------------------------------------

    @compiled
    def _init_mlflow(self):
        _, tracking_uri, _ = get_mlflow_config()
        mlflow.set_tracking_uri(tracking_uri)
        # The store layer starts a new store under its lock, so suites of several
        # processes can open one fresh store at the same time.
        self.mlflow_client = store.open_client()
        self.mlflow_tag = QUORIX_TEST_TAG
        try:
            # Experiment tags are text in the store: the purpose flag is stored as "True"
            # (MLflow refuses a boolean value outright).
            with store.store_lock():
                self.experiment_id = mlflow.create_experiment(
                    self.experiment_name, tags={"type": QUORIX_TEST_TAG, "register_purpose": str(True)}
                )
        except MlflowException:
            mlflow.set_experiment(self.experiment_name)
            self.experiment_id = dict(mlflow.get_experiment_by_name(self.experiment_name))["experiment_id"]

    @classmethod
    @compiled(name="list")
    def list(cls):
        """List all the experiments saved in database.

        Returns
        -------
        pd.DataFrame
            A table showing the experiments details in database.
        """
        # Always the configured store, also in a process where nothing set the tracking
        # address yet.
        client = store.open_client()
        rows, token = [], None
        while True:
            page = client.search_experiments(
                filter_string="tags.type = '%s'" % (QUORIX_TEST_TAG,), max_results=1000, page_token=token
            )
            for experiment in page:
                rows.append(
                    {"Name": experiment.name, "Creation Time": convert_timestamp_to_datetime(experiment.creation_time)}
                )
            token = page.token
            if not token:
                break
        return pd.DataFrame(rows, columns=["Name", "Creation Time"])

    # ----------------------------------------------------------------------------------
    # Registered results
    # ----------------------------------------------------------------------------------

    @compiled(exact={"tags": dict})
    def _register_test(
        self,
        name: str,
        test_result: ValidationResult,
        register_name: str = None,
        description: str = None,
        tags: Optional[Dict[str, Any]] = None,
        experiment_id: str = None,
        run_id: str = None,
    ):
        argument = "register_name"
        if register_name is None:
            register_name, argument = name, "name"
        # The register name becomes a file name: one plain path component only.
        check_store_name(register_name, argument, path_only=True)
        if tags is None:
            tags = {}
        record = {
            "key": test_result.key,
            "inputs": test_result.inputs,
            "model": test_result.model,
            "data": test_result.data,
            "value": test_result.value,
            "options": test_result.options,
            "table": _stored_table(test_result.table),
        }
        # Encoded before anything reaches the store: a record that cannot be written
        # leaves no run behind.
        text, as_names = _encode(record)
        if as_names:
            warnings.warn(
                "Result %r holds objects that the store keeps only as their type names (%s): %s."
                % (register_name, ", ".join(sorted(set("<%s>" % n for n in as_names))),
                   ", ".join(_keys_stored_as_names(record))),
                UserWarning,
                stacklevel=3,
            )
        file_name = register_name + ".json"
        if run_id is None:
            with store.write_record(self.mlflow_client, self.experiment_id, register_name, tags=tags) as entry:
                with open(entry.path(file_name), "w") as f:
                    f.write(text)
            return None
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, file_name)
            with open(path, "w") as f:
                f.write(text)
            self.mlflow_client.log_artifact(run_id, path)
        return None

    @compiled(exact={"tags": dict})
    def register(
        self,
        name: str,
        test_result: ValidationResult,
        register_name: str = None,
        description: str = None,
        tags: Optional[Dict[str, Any]] = None,
        run_id: str = None,
    ):
        """Register a test into MLFlow.

        Parameters
        ----------
        name : str
            The name of the test.
        test_result : ValidationResult
            The result to register.
        register_name : str, default=None
            The name to register the result under. If None, will be the same as name.
            It must be one plain name (no path separators, not "." or "..").
        description : str, default=None
            A description of the result.
        tags : dict, default=None
            Tags of the registered run.
        run_id : str, default=None
            An existing run to receive the result; by default a new run is created.
        """
        if tags is None:
            tags = {}
        self._register_test(
            name=name,
            test_result=test_result,
            register_name=register_name,
            description=description,
            tags=tags,
            experiment_id=self.experiment_id,
            run_id=run_id,
        )

    def _registered_runs(self, name, run_id=None):
        """The runs holding records of ``name`` (and ``run_id``), in the store's search order."""
        return store.record_runs(self.mlflow_client, self.experiment_id, name=name, run_id=run_id)

    @compiled
    def delete_registed_test(self, name, run_id: str = None):
        """Delete a registered test.

        Parameters
        ----------
        name : str
            The name of test used for filtering.
        run_id : str, default=None
            run id of the registered test; by default the first run of that name.
        """
        runs = self._registered_runs(str(name), run_id)
        if not runs:
            return None
        # The run leaves the listing first and its files go after: a reader finds the
        # result whole or not at all, and a delete cut short is finished by the next writer.
        store.delete_record(self.mlflow_client, runs[0])
        return None

    @compiled
    def load_registered_test(self, name: str, run_id: str = None):
        """Load config and result of registered tests.

        Parameters
        ----------
        name : str
            The name of test used for filtering.
        run_id : str, default=None
            run id of the registered test.

        Returns
        -------
        dict or None
            The registered record ("key", "inputs", "model", "data", "value", "options",
            "table" and "name"), or None when no such test is registered.
        """
        check_store_name(name, "name", path_only=True, stored=True)
        _, _, artifacts = get_mlflow_config()
        for attempt in range(3):
            runs = self._registered_runs(name, run_id)
            if not runs:
                return None
            run = runs[0]
            folder = store.artifact_folder(run)
            if folder is None:
                folder = Path(artifacts) / str(self.experiment_id) / run.info.run_id / "artifacts"
            try:
                with open(Path(folder) / (name + ".json")) as f:
                    record = json.load(f)
                break
            except FileNotFoundError:
                # Deleted (or replaced) by another process meanwhile: look again, and
                # answer as for a name never registered if it keeps going.  A run that
                # is still listed without its file is reported as it is.
                listed = [r.info.run_id for r in self._registered_runs(name, run_id)]
                if run.info.run_id in listed:
                    raise
                if attempt == 2:
                    return None
        if record["table"] is not None:
            record["table"] = _rebuilt_table(record["table"])
        record["name"] = "%s-%s" % (name, run.info.start_time)
        return record

    @compiled
    def list_registered_tests(self, name: str = None):
        """Return the list all registered tests.

        Parameters
        ----------
        name : str, default=None
            Only the tests registered under this name; by default all of them.

        Returns
        -------
        pd.DataFrame
            One row per registered test, with the columns "Experiment Id", "Id", "Name",
            "Start Time" and "Tags".
        """
        return list_registered_tests_(mlflow_client=self.mlflow_client, name=name, experiment_id=self.experiment_id)

    # ----------------------------------------------------------------------------------
    # Report
    # ----------------------------------------------------------------------------------

    @compiled(untested=("test_list",))
    def display_test_results(self, testsuite_name, test_list: list = None):
        """Show registered tests of a test suite in the report panel.

        Parameters
        ----------
        testsuite_name : str
            The name of the test suite to display.
        test_list : list, default=None
            The tests to show: a list of registered test names, or of records with the
            keys "name", "run_id", "display_table" and "display_plot".  By default every
            registered test of the suite.
        """
        suite = LocalTestSuite(name=testsuite_name)
        template = ReportTemplate(ts=suite)
        if test_list is None:
            test_list = list(pd.unique(suite.list_registered_tests()["Name"]))
        return template.show_panel(component_list=test_list)

    @compiled
    def export_report(self, path: str = "report.html"):
        """Export report to html

        Parameters
        ----------
        path : str, optional
            The file to write, by default "report.html".

        Returns
        -------
        str
            The absolute path of the written file, also printed in one line.
        """
        names = list(pd.unique(self.list_registered_tests()["Name"]))
        entries = []
        for name in reversed(names):
            record = self.load_registered_test(name)
            if record is None:  # deleted by another process since the listing
                continue
            plots = [_chart_options(_without_nan(chart)) for chart in _charts(record["options"])]
            tables = []
            table = record["table"]
            if table is not None:
                if isinstance(table, dict):
                    frames = list(table.values())
                elif isinstance(table, list):
                    frames = table
                else:
                    frames = [table]
                for frame in frames:
                    tables.append(_without_nan(frame.round(6).to_dict(orient="split")))
            entries.append(
                {
                    "name": name,
                    "data": _json_text(record["data"]),
                    "model": _json_text(record["model"]),
                    "inputs": _json_text(_without_nan(record["inputs"])),
                    "tables": _json_text(tables),
                    "plots": _json_text(plots),
                }
            )
        text = create_html_reprt(self.name, entries)
        folder = os.path.dirname(path)
        if folder:
            os.makedirs(folder, exist_ok=True)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
        written = os.path.abspath(path)
        print("Report written to %s" % written)
        return written


from quorix.testsuite._operations import install_operations  # noqa: E402

install_operations(LocalTestSuite)
