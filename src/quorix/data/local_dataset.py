"""The data set: a table with column roles and types, named splits and extra data sets.

A :class:`LocalDataSet` keeps its data as a pandas table (``data``, the working table, and
``raw_data``, the table as loaded), its column metadata as a
:class:`~quorix.data.meta_catalog.DataMetaInfo` (``meta_catalog``) and its splits as row
*positions* of the working table.  Every test, data tool and panel reads it through
``get_X_y_data`` (numeric feature matrix, response, weights), ``get_data`` (all columns as
stored) and the name and type lists.

Splits: "main" is the whole table (its active rows), "train" and "test" are the rows of a
split set by :meth:`LocalDataSet.set_random_split` or by positions, and every extra data
set added with :meth:`LocalDataSet.set_raw_extra_data` is a split of its own name.
"""

from __future__ import annotations

import copy
import os
from collections import OrderedDict
from typing import Optional

import numpy as np
import pandas as pd

from quorix import _native
from quorix.data.meta_catalog import DataMetaInfo
from quorix.data.utils.checks import held_read, type_census
from quorix.data.utils.loading import load_builtin_data
import qxcharts
from quorix.data.utils import statistics
from quorix.utils.calls import compiled, incorrect_type
from quorix.utils.constants import (
    CATEGORICAL,
    CLASSIFICATION,
    DATE,
    MIXED,
    NUMERICAL,
    QUORIX_DATASET_TAG,
    REGRESSION,
)

__all__ = ["LocalDataSet"]

_BASE_SPLITS = ("main", "train", "test")

# Protected columns of the built-in sets, and whether they stay model inputs.
_BUILTIN_PROTECTED = {
    "SimuCredit": (["Gender", "Race"], False),
    "TaiwanCredit": (["SEX", "AGE"], True),
}

# Preprocessing steps, in the order they are applied.
_STEPS = ("imputation", "binning", "encoding", "scaling")
_STEP_METHODS = {
    "imputation": ("mean", "median", "most frequent", "constant"),
    "binning": ("uniform", "quantile"),
    "encoding": ("ordinal", "onehot"),
    "scaling": ("standardize", "minmax"),
}

_NUMERICAL_SUMMARY_COLUMNS = ["missing", "inf", "unique", "mean", "std", "min", "25%", "median", "75%", "max"]
_CATEGORICAL_SUMMARY_COLUMNS = [
    "missing",
    "categories",
    "unique",
    "top1",
    "top1-counts",
    "top2",
    "top2-counts",
    "top3",
    "top3-counts",
]


def _gatherable(dtype):
    """Whether the native gather reads a column of this dtype as it is: NumPy booleans,
    integers, float32 and float64."""
    return isinstance(dtype, np.dtype) and (dtype.kind in "biu" or dtype in (np.float32, np.float64))


def _float_gatherable(frame, names):
    """The columns ``names`` of ``frame`` when the native gather reads them all as they are
    and they come out as float64 together (distinct names, numbers but no booleans); else
    None."""
    if not names or len(set(names)) != len(names):
        return None
    columns = [frame[name] for name in names]
    if all(_gatherable(c.dtype) and c.dtype.kind != "b" for c in columns) \
            and np.result_type(*[c.dtype for c in columns]) == np.float64:
        return columns
    return None


def _class_codes(column, rows, categories):
    """The class code (position in ``categories``, NaN for a value outside them) of the
    column's values at ``rows``, as float64, found by a binary search in the sorted
    categories; None where the column or the categories are not plain NumPy numbers that
    the column's own dtype holds exactly (a dictionary lookup per value then)."""
    if not categories or not _gatherable(column.dtype) or column.dtype.kind == "b":
        return None
    if not all(isinstance(c, (int, float, np.integer, np.floating)) and not isinstance(c, bool) for c in categories):
        return None
    given = np.asarray(categories)
    if given.dtype.kind not in "iuf":
        return None
    cats = given.astype(column.dtype)
    if not np.array_equal(cats, given) or np.any(cats[1:] <= cats[:-1]):
        return None
    # np.where(cats[min(searchsorted(cats, v), len - 1)] == v, position, nan) of the rows'
    # values, read in place on the native pool
    return _native.class_codes(column.to_numpy(copy=False), np.ascontiguousarray(rows, dtype=np.int64), cats)


def _result(key, data, inputs, value, table, options=None):
    from quorix.utils.results import ValidationResult

    return ValidationResult(key=key, data=data, model=None, inputs=inputs, value=value, table=table, options=options)


class _Tool:
    """A data-set operation that runs a data tool on the data set.

    The operation shows the signature and docstring of the tool's ``run`` (``help`` and
    ``inspect.signature`` of ``ds.eda_1d`` describe ``UNI1D.run``).  The tool's module is
    imported when the operation is first looked up, not when this module loads.
    """

    def __init__(self, module, cls):
        self.module, self.cls = module, cls
        self.name = None
        self._function = None

    def __set_name__(self, owner, name):
        self.name = name
        self.owner = owner.__name__

    def _build(self):
        import importlib
        import inspect

        tool_class = getattr(importlib.import_module(self.module), self.cls)
        run = tool_class.run
        module, cls = self.module, self.cls

        def operation(self, *args, **kwargs):
            return self._run_tool(module, cls, kwargs, args)

        signature = inspect.signature(run)
        operation.__signature__ = signature
        operation.__doc__ = run.__doc__ or tool_class.__doc__
        operation.__name__ = self.name
        operation.__qualname__ = "%s.%s" % (self.owner, self.name)
        operation.__module__ = __name__
        operation.__annotations__ = dict(getattr(run, "__annotations__", {}))
        return operation

    def __get__(self, obj, owner=None):
        if self._function is None:
            self._function = self._build()
        if obj is None:
            return self._function
        return self._function.__get__(obj, owner)


# distinct values the native core collects for a column's categories (more: pandas)
_FEW_CATEGORIES = 64


def _sort_values(values):
    """Distinct values in ascending order; values of mixed kinds are ordered by kind, then value."""
    values = list(values)
    try:
        return sorted(values)
    except TypeError:
        return sorted(values, key=lambda v: (type(v).__name__, str(v)))


def _positions(value, n, label):
    """Check an array of row positions: integers within [0, n), each at most once."""
    if value is None:
        raise ValueError("%s must be an array of row positions, not None." % label)
    arr = np.asarray(value)
    if arr.ndim != 1:
        raise ValueError("%s must be a one-dimensional array of row positions." % label)
    if arr.size == 0:
        return np.zeros(0, dtype=np.int64)
    if arr.dtype.kind == "b":
        raise ValueError("%s must hold row positions, not a boolean mask." % label)
    if arr.dtype.kind not in "iu":
        if arr.dtype.kind == "f" and np.all(np.isfinite(arr)) and np.all(arr == np.round(arr)):
            arr = arr.astype(np.int64)
        else:
            raise ValueError("%s must hold integer row positions." % label)
    arr = arr.astype(np.int64)
    if arr.min() < 0 or arr.max() >= n:
        raise ValueError("%s holds positions outside the data (valid: 0 to %d)." % (label, n - 1))
    # ascending positions (the usual splits) repeat none; others are counted
    if not np.all(arr[1:] > arr[:-1]) and np.unique(arr).size != arr.size:
        raise ValueError("%s holds repeated row positions." % label)
    return arr


def _refuse_empty_target(column, name, where=""):
    if column.isna().all():
        raise ValueError("The target %r%s has no values: every cell is missing." % (name, where))


class _OneColumn:
    """One column presented as a data set, for fitting a preprocessing step on it."""

    def __init__(self, name, values):
        self.name = None
        self.all_feature_names = [name]
        self.all_feature_types = [NUMERICAL]
        self._values = np.asarray(values).reshape(-1, 1)

    def get_data(self, dataset="main"):
        return self._values


class LocalDataSet:
    """A tabular data set with column roles and types, named splits and extra data sets.

    Parameters
    ----------
    name : str, optional
        The data set's name (set by :meth:`load` for a built-in set).
    """

    @compiled
    def __init__(self, name: str = None):
        self.raw_data = None
        self.data = None
        self.meta_catalog = None
        self._name = name
        self._reset_state()

    def _reset_state(self):
        """No split, every row active, no extra data, no protected columns, no preprocessing."""
        self._train_idx = None
        self._test_idx = None
        self._shared_rows = None  # positions set both as training and as test rows
        self._active_samples = None
        self._extra = OrderedDict()
        self._protected = []
        self._steps = {step: OrderedDict() for step in _STEPS}
        self._before_preprocess = None
        self._protected_before = []
        self._derived = None
        self._ops = None

    # ----------------------------------------------------------------------------------
    # Loading
    # ----------------------------------------------------------------------------------

    @compiled
    def load(self, name: str):
        """Load a built-in data set ("BikeSharing", "TaiwanCredit", "SimuCredit", "CaliforniaHousing").

        The set gets a reproducible split: 20 % of the rows for "test", drawn with seed 0.
        """
        df = load_builtin_data(name)
        self._set_table(df.reset_index(drop=True), name)
        protected, active = _BUILTIN_PROTECTED.get(name, ([], True))
        if protected:
            self.set_protected_features(list(protected))
            if not active:
                self.set_active_features([f for f in self.feature_names if f not in protected])
        self.set_random_split(test_ratio=0.2, random_state=0)
        self._update_tags()
        return self

    @compiled
    def load_dataframe(self, data, name: str = None):
        """Use a data frame as the data set; column types are inferred and the last column is the target."""
        self._set_table(self._check_frame(data).reset_index(drop=True), name if name is not None else self._name)
        return self

    def _set_raw_data(self, data, copy=True):
        """As :meth:`load_dataframe`, keeping the frame's row labels.  ``copy`` False: the
        frame becomes the data set's own (a frame its caller made for it), not copied first."""
        self._set_table(self._check_frame(data, copy), self._name)
        return self

    @staticmethod
    def _check_frame(data, copy=True):
        if not isinstance(data, pd.DataFrame):
            raise TypeError("data must be a pandas DataFrame, got %s." % type(data).__name__)
        if data.shape[1] == 0:
            raise ValueError("The data frame has no columns.")
        if data.shape[0] == 0:
            raise ValueError("The data frame has no rows.")
        frame = data.copy() if copy else data
        frame.columns = [c if isinstance(c, str) else str(c) for c in frame.columns]
        if len(set(frame.columns)) != frame.shape[1]:
            seen, repeated = set(), []
            for c in frame.columns:
                if c in seen:
                    repeated.append(c)
                seen.add(c)
            raise ValueError("Column names must be unique; repeated: %s." % sorted(set(repeated)))
        return frame

    def _set_table(self, frame, name):
        names = list(frame.columns)
        if len(names) < 2:
            raise ValueError("The data set has no features: besides its target %r (the last column) it needs at "
                             "least one column." % names[-1])
        _refuse_empty_target(frame[names[-1]], names[-1], " (the last column)")
        checked, missing = type_census(frame)
        types = [kind for kind, _ in checked]
        # A two-valued response is a class label: typed categorical, the task is classification.
        if checked[-1][1] == 2:  # its distinct values, missing ones not counted
            types[-1] = CATEGORICAL
        meta = DataMetaInfo(name=name, feature_names=names, feature_types=types, tags={})
        self.raw_data = frame
        # The working table starts as the raw one; with copy-on-write a shallow copy holds
        # apart from it all the same (a change to either copies what it changes).
        self.data = frame.copy(deep=False)
        self.meta_catalog = meta
        self._name = name
        self._reset_state()
        self._update_tags(unique={c: count for c, (_, count) in zip(names, checked)},
                          missing=dict(zip(names, missing)))

    def _categories(self, name):
        """The sorted distinct values of a column of the main table: the code of a value is its position."""
        return list(held_read(self.data, name, "categories", lambda: self._read_categories(name)))

    def _read_categories(self, name):
        column = self.data[name]
        if column.dtype in (np.float64, np.int64):
            # a column of few values (a class label) read once on the native pool; the same
            # values as pandas' (None: more than a few)
            values = np.asarray(column.to_numpy(copy=False))
            found = _native.distinct_values(values, _FEW_CATEGORIES) if values.flags.aligned else None
            if found is not None:
                return _sort_values(found.view(values.dtype))  # (the column's own scalar type)
        return _sort_values(column.dropna().unique())

    def _require_data(self):
        if self.data is None:
            raise ValueError("The data set is empty: load data first.")

    # ----------------------------------------------------------------------------------
    # Properties
    # ----------------------------------------------------------------------------------

    @property
    def name(self):
        return self._name

    @compiled
    def set_name(self, name: str):
        self._name = name
        if self.meta_catalog is not None:
            self.meta_catalog.set_name(name)

    @property
    def task_type(self):
        return None if self.meta_catalog is None else self.meta_catalog.task_type

    def _meta_list(self, attr):
        return [] if self.meta_catalog is None else getattr(self.meta_catalog, attr)

    @property
    def feature_names(self):
        return self._meta_list("feature_names")

    @property
    def feature_types(self):
        return self._meta_list("feature_types")

    @property
    def all_feature_names(self):
        return self._meta_list("all_feature_names")

    @property
    def all_feature_types(self):
        return self._meta_list("all_feature_types")

    @property
    def n_features(self):
        return len(self.feature_names)

    @property
    def target_feature_name(self):
        return None if self.meta_catalog is None else self.meta_catalog.target_feature_name

    @property
    def target_feature_index(self):
        if self.meta_catalog is None or not self.meta_catalog.has_target():
            return None
        return self.all_feature_names.index(self.meta_catalog.target_feature_name)

    @property
    def target_feature_type(self):
        if self.meta_catalog is None or not self.meta_catalog.has_target():
            return None
        return self.meta_catalog.target_feature_type

    @property
    def sample_weight_name(self):
        return None if self.meta_catalog is None else self.meta_catalog.sample_weight_name

    @property
    def prediction_name(self):
        return None if self.meta_catalog is None else self.meta_catalog.prediction_name

    @property
    def prediction_proba_name(self):
        return None if self.meta_catalog is None else self.meta_catalog.prediction_proba_name

    @property
    def protected_feature_names(self):
        return list(self._protected)

    @property
    def protected_data(self):
        self._require_data()
        return self.data[self._protected].reset_index(drop=True)

    @property
    def shape(self):
        return None if self.data is None else self.data.shape

    @property
    def is_splitted(self):
        return self._train_idx is not None and self._test_idx is not None

    @property
    def train_idx(self):
        return None if self._train_idx is None else self._train_idx.copy()

    @property
    def test_idx(self):
        return None if self._test_idx is None else self._test_idx.copy()

    @property
    def active_samples(self):
        return None if self._active_samples is None else self._active_samples.copy()

    @property
    def x(self):
        return self.get_X_y_data(dataset="main")[0]

    @property
    def y(self):
        return self.get_X_y_data(dataset="main")[1]

    @property
    def train_x(self):
        return self.get_X_y_data(dataset="train")[0]

    @property
    def train_y(self):
        return self.get_X_y_data(dataset="train")[1]

    @property
    def test_x(self):
        return self.get_X_y_data(dataset="test")[0]

    @property
    def test_y(self):
        return self.get_X_y_data(dataset="test")[1]

    # ----------------------------------------------------------------------------------
    # Splits
    # ----------------------------------------------------------------------------------

    def get_data_list(self):
        """Names of the splits: "main", then "train" and "test" when split, then the extra data sets."""
        if self.data is None:
            return []
        names = ["main"]
        if self.is_splitted:
            names += ["train", "test"]
        return names + list(self._extra)

    def _split(self, dataset, active_sample=True):
        """The frame and row positions of a split."""
        self._require_data()
        if dataset in self._extra:
            frame = self._extra[dataset]
            return frame, np.arange(frame.shape[0]), False
        if dataset == "main":
            rows = np.arange(self.data.shape[0]) if self._active_samples is None else self._active_samples
            if not active_sample:
                rows = np.arange(self.data.shape[0])
            return self.data, rows, True
        if dataset in ("train", "test") and self.is_splitted:
            if self._shared_rows is not None:
                shared = self._shared_rows
                raise ValueError(
                    "The training and test splits share %d rows (positions %s%s): a row is either for training or "
                    "for testing. Set train_idx and test_idx to disjoint rows."
                    % (shared.size, ", ".join(str(int(i)) for i in shared[:5]), ", ..." if shared.size > 5 else ""))
            rows = self._train_idx if dataset == "train" else self._test_idx
            if active_sample and self._active_samples is not None:
                rows = rows[np.isin(rows, self._active_samples)]
            return self.data, rows, True
        raise ValueError("Unknown dataset name: %s." % dataset)

    def _split_rows(self, dataset):
        """The number of rows of a split (what ``get_X_y_data(dataset)`` would give), without
        reading a cell."""
        return int(len(self._split(dataset)[1]))

    @compiled
    def set_train_idx(self, train_idx):
        """Set the training split as row positions of the working table."""
        self._require_data()
        self._train_idx = _positions(train_idx, self.data.shape[0], "train_idx")
        self.meta_catalog.set_train_idx(self._train_idx)
        self._note_shared_rows()

    @compiled
    def set_test_idx(self, test_idx):
        """Set the test split as row positions of the working table."""
        self._require_data()
        self._test_idx = _positions(test_idx, self.data.shape[0], "test_idx")
        self.meta_catalog.set_test_idx(self._test_idx)
        self._note_shared_rows()

    def _note_shared_rows(self):
        """Keep the rows set both for training and for testing; the splits are refused
        when read while there are any (setting one split after the other passes through
        an overlap when the earlier split of the other kind is still set)."""
        shared = None
        if self.is_splitted:
            train, test = self._train_idx, self._test_idx
            # np.intersect1d(train, test) (ascending), by a mark per row instead of sorting
            # both; splits of separate ranges share nothing
            if train.size and test.size and not (train.max() < test.min() or test.max() < train.min()):
                mark = np.zeros(max(int(train.max()), int(test.max())) + 1, dtype=bool)
                mark[train] = True
                found = np.sort(test[mark[test]])
                shared = found if found.size else None
        self._shared_rows = shared

    @compiled(checks="set_random_split")
    def set_random_split(self, test_ratio: float = 0.2, random_state: int = 0):
        """Split the active rows at random: a share ``test_ratio`` goes to "test", the rest to "train"."""
        self._require_data()
        rows = np.arange(self.data.shape[0]) if self._active_samples is None else self._active_samples
        n = rows.size
        if n < 2:
            raise ValueError("At least two active rows are needed to split the data set.")
        n_test = int(round(n * test_ratio))
        n_test = min(max(n_test, 1), n - 1)
        order = np.random.default_rng(random_state).permutation(n)
        self._test_idx = np.sort(rows[order[:n_test]])
        self._train_idx = np.sort(rows[order[n_test:]])
        self._shared_rows = None
        self.meta_catalog.set_train_idx(self._train_idx)
        self.meta_catalog.set_test_idx(self._test_idx)

    @compiled
    def set_active_samples(self, sample_idx=None):
        """Keep only these rows of "main" active (None: every row of the table).

        ``sample_idx`` holds positions within "main" as it is read now, so a subsample of
        an already restricted set narrows it further.
        """
        self._require_data()
        if sample_idx is None:
            self._active_samples = None
            self.meta_catalog.set_inactive_sample_idx(None)
            self.meta_catalog.set_inactive_sample_idx_train(None)
            self.meta_catalog.set_inactive_sample_idx_test(None)
            return
        current = self._split("main")[1]
        active = np.sort(current[_positions(sample_idx, current.size, "sample_idx")])
        if active.size == 0:
            raise ValueError("sample_idx must keep at least one row active.")
        self._active_samples = active
        inactive = np.setdiff1d(np.arange(self.data.shape[0]), active)
        self.meta_catalog.set_inactive_sample_idx(inactive)
        if self.is_splitted:
            self.meta_catalog.set_inactive_sample_idx_train(self._train_idx[~np.isin(self._train_idx, active)])
            self.meta_catalog.set_inactive_sample_idx_test(self._test_idx[~np.isin(self._test_idx, active)])

    @compiled
    def set_raw_extra_data(self, name: str, data):
        """Add (or replace) an extra data set with the same columns; it becomes the split ``name``."""
        self._require_data()
        if name in _BASE_SPLITS or name.strip() == "":
            raise ValueError("An extra data set cannot be named %r." % name)
        frame = self._check_frame(data)
        # After preprocessing, extra data come in the original layout and are transformed alike.
        reference = self.data if self._before_preprocess is None else self._before_preprocess[1]
        columns = list(reference.columns)
        missing = [c for c in columns if c not in frame.columns]
        if missing:
            raise ValueError("The extra data set lacks the columns %s." % missing)
        frame = frame[columns].reset_index(drop=True)
        for col in frame.columns:
            if pd.api.types.is_numeric_dtype(reference[col].dtype) and not pd.api.types.is_numeric_dtype(frame[col]):
                try:
                    frame[col] = pd.to_numeric(frame[col])
                except (TypeError, ValueError):
                    raise ValueError("Column %r of the extra data set must hold numbers." % col) from None
        if self._before_preprocess is None:
            self._extra[name] = frame
        else:
            self._before_preprocess[2][name] = frame
            self._extra[name] = self._transform(frame)

    @compiled
    def delete_extra_data(self, name: str):
        if name not in self._extra:
            raise ValueError("Unknown dataset name: %s." % name)
        del self._extra[name]
        if self._before_preprocess is not None:
            self._before_preprocess[2].pop(name, None)

    # ----------------------------------------------------------------------------------
    # Roles, types and activity
    # ----------------------------------------------------------------------------------

    @compiled
    def set_target(self, name: Optional[str]):
        """Make a column the response; its type decides the task type."""
        self._require_data()
        if name is not None and name in self.data.columns:
            _refuse_empty_target(self.data[name], name)
        self._keeping_features("set_target", lambda: self.meta_catalog.set_target_feature(name))
        self._update_tags()

    @compiled
    def set_task_type(self, task_type: str):
        self._require_data()
        if task_type not in (REGRESSION, CLASSIFICATION):
            raise ValueError("task_type must be %r or %r, got %r." % (REGRESSION, CLASSIFICATION, task_type))
        self.meta_catalog.set_task_type(task_type)
        self._update_tags()

    @compiled
    def set_sample_weight(self, name: Optional[str]):
        """Use a column as the sample weights (None: no weights); it must hold finite numbers >= 0."""
        self._require_data()
        if name is not None:
            self.meta_catalog._validate_feature_name_(name)
            values = pd.to_numeric(self.data[name], errors="coerce").to_numpy(dtype=np.float64)
            if not np.all(np.isfinite(values)) or np.any(values < 0):
                raise ValueError("The sample weights in %r must be finite numbers that are not negative." % name)
        self._keeping_features("set_sample_weight", lambda: self.meta_catalog.set_sample_weight(name))
        self._update_tags()

    @compiled
    def set_prediction(self, name: Optional[str]):
        self._require_data()
        self._keeping_features("set_prediction", lambda: self.meta_catalog.set_prediction(name))

    @compiled
    def set_prediction_proba(self, name: Optional[str]):
        self._require_data()
        self._keeping_features("set_prediction_proba", lambda: self.meta_catalog.set_prediction_proba(name))

    def _keeping_features(self, setter, change):
        """Run ``change`` of the column roles, unless it leaves no feature: then the roles
        stay as they were and the call is refused."""
        before = copy.deepcopy(self.meta_catalog)
        change()
        if not self.meta_catalog.feature_names:
            self.meta_catalog = before
            raise ValueError("%s would leave the data set without features: at least one column must stay a "
                             "model input." % setter)

    def _check_names(self, names):
        known = set(self.all_feature_names)
        for n in names:
            if type(n) is not str:
                raise incorrect_type("features", "str", n)
            if n not in known:
                raise ValueError("Invalid feature name")

    @compiled
    def set_active_features(self, features: list):
        """Make exactly these columns active; the others are no model inputs."""
        self._require_data()
        self._check_names(features)
        self._keeping_features("set_active_features", lambda: self.meta_catalog.set_active_features(features))
        self._update_tags()

    @compiled
    def set_inactive_features(self, features: list):
        """Make these columns inactive and every other column active."""
        self._require_data()
        self._check_names(features)
        self._keeping_features("set_inactive_features", lambda: self.meta_catalog.set_inactive_features(features))
        self._update_tags()

    @compiled
    def set_protected_features(self, features: list):
        """Name the protected columns (read by fairness tests through ``get_protected_data``)."""
        self._require_data()
        self._check_names(features)
        self._protected = list(dict.fromkeys(features))

    @compiled
    def set_feature_type(self, feature: str, feature_type: str):
        """Change a column's type; the column is re-coded for ``get_X_y_data`` and ``summary``."""
        self._require_data()
        self.meta_catalog._validate_feature_name_(feature)
        if feature_type not in (NUMERICAL, CATEGORICAL, MIXED):
            raise ValueError("Invalid feature type, must be numerical or categorical")
        column = self.data[feature]
        converted = None
        if feature_type == NUMERICAL and not pd.api.types.is_numeric_dtype(column.dtype):
            try:
                converted = pd.to_numeric(column)
            except (TypeError, ValueError):
                raise ValueError("Feature %r holds values that are not numbers; it cannot be numerical." % feature) from None
        self.meta_catalog.set_feature_type(feature, feature_type)
        if converted is not None:
            self.data[feature] = converted
        self._update_tags()

    # ----------------------------------------------------------------------------------
    # Reading
    # ----------------------------------------------------------------------------------

    def _float_column(self, frame, name, is_main=True):
        """A column of the frame as float64 values: text categories as codes, numbers as they are."""
        column = frame[name]
        if isinstance(column.dtype, pd.CategoricalDtype) and pd.api.types.is_numeric_dtype(column.cat.categories.dtype):
            # A pandas categorical of numbers: the numbers themselves, like any numeric category.
            column = column.astype(np.float64)
        if pd.api.types.is_bool_dtype(column.dtype) or pd.api.types.is_numeric_dtype(column.dtype):
            return column.to_numpy(dtype=np.float64, na_value=np.nan)
        if self.meta_catalog.get_feature(name).is_categorical():
            codes = {v: float(i) for i, v in enumerate(self._categories(name))}
            return column.map(codes).to_numpy(dtype=np.float64, na_value=np.nan)
        return pd.to_numeric(column, errors="coerce").to_numpy(dtype=np.float64, na_value=np.nan)

    def _column_values(self, frame, name, is_main=True):
        """The values ``_float_column`` gives, as the column's own NumPy numbers or booleans
        where it holds such (no conversion of the whole column), else ``_float_column``."""
        column = frame[name]
        if _gatherable(column.dtype):
            return column.to_numpy(copy=False)
        return self._float_column(frame, name, is_main)

    def _response(self, frame, rows, is_main):
        target = self.target_feature_name
        if target is None:
            return None
        if self.task_type == CLASSIFICATION:
            categories = self._categories(target)
            values = _class_codes(frame[target], rows, categories)
            if values is None:
                labels = {v: float(i) for i, v in enumerate(categories)}
                values = frame[target].take(rows).map(labels).to_numpy(dtype=np.float64, na_value=np.nan)
        else:
            column = frame[target]
            if not pd.api.types.is_numeric_dtype(column.dtype):
                raise ValueError("The response %r must hold numbers for a regression task." % target)
            values = self._float_column(frame, target, is_main)[rows]
        return values.reshape(-1, 1)

    @compiled
    def get_X_y_data(self, dataset: str = "main"):
        """Feature matrix, response and sample weights of a split.

        Returns
        -------
        X : ndarray of shape (n, n_features), float64
            The active features in ``feature_names`` order; text categories as their code
            (position in the sorted categories), numeric categories as they are.
        y : ndarray of shape (n, 1), float64, or None
            The response; for classification the class code (sorted labels, the second one is 1).
        w : ndarray of shape (n,), float64, or None
            The sample weights.
        """
        return self._X_y_at(*self._split(dataset))

    def _sample_X_y(self, dataset, draw):
        """``get_X_y_data(dataset)`` at the positions ``draw(n)`` (n: the split's rows), and
        those positions, reading only the drawn rows: the same numbers as taking them from
        the whole split's arrays."""
        frame, rows, is_main = self._split(dataset)
        positions = np.asarray(draw(len(rows)))
        return self._X_y_at(frame, np.asarray(rows)[positions], is_main) + (positions,)

    def _X_y_at(self, frame, rows, is_main):
        names = self.feature_names
        # The rows of every column gathered into the row-major matrix in one native pass;
        # numbers are converted there, not column by column over the whole table.
        sources = [self._column_values(frame, name, is_main) for name in names]
        X = _native.gather_columns(sources, np.ascontiguousarray(rows, dtype=np.int64))
        y = self._response(frame, rows, is_main)
        weight = self.sample_weight_name
        w = None if weight is None else self._float_column(frame, weight, is_main)[rows].copy()
        return X, y, w

    @compiled
    def get_data(self, dataset: str = "main", active_sample=True, active_feature=False):
        """All columns (``all_feature_names`` order) of a split's rows, as stored.

        Numeric dtype when every column is numeric, otherwise an object array with the
        stored values (text categories as text).  ``active_feature`` keeps only the active
        features; ``active_sample`` False also returns the inactive rows.
        """
        frame, rows, _ = self._split(dataset, active_sample=bool(active_sample))
        names = self.feature_names if active_feature else self.all_feature_names
        columns = _float_gatherable(frame, names)
        if columns:
            # numbers that come out as float64: the rows gathered in one native pass
            return _native.gather_columns([c.to_numpy(copy=False) for c in columns],
                                          np.ascontiguousarray(rows, dtype=np.int64))
        return frame[names].take(rows).to_numpy()

    def _data_columns_in_X(self, dataset, names):
        """Whether the columns ``names`` of ``get_data(dataset)`` (every column, the active
        rows) are the same numbers as those columns of ``get_X_y_data(dataset)[0]``: each an
        active feature, and ``get_data`` gathering the same stored numbers as float64."""
        active = set(self.feature_names)
        if not all(name in active for name in names):
            return False
        frame = self._split(dataset)[0]
        return _float_gatherable(frame, self.all_feature_names) is not None

    @compiled
    def get_protected_data(self, dataset: str = "main"):
        """The protected columns of a split's rows, in ``protected_feature_names`` order."""
        frame, rows, _ = self._split(dataset)
        return frame[self._protected].take(rows).to_numpy()

    @compiled
    def summary(self, dataset: str = "main"):
        """Summary statistics of a split: an overview and one row per numerical and categorical column.

        Returns a result with the key "data_summary" whose ``table`` holds "summary" (one row:
        size, columns per type, duplicated rows, missing and infinite cells), "numerical"
        and "categorical" (one row per column, indexed by name), and "mixed" when some
        column has the mixed type.
        """
        frame, rows, _ = self._split(dataset)
        names = self.all_feature_names
        types = self.all_feature_types
        sub = frame.iloc[rows][names].reset_index(drop=True)
        overview = statistics.analyze_overview(sub, types)
        numerical, categorical, mixed, dates = [], [], [], []
        for name, ftype in zip(names, types):
            values = sub[name].to_numpy()
            if ftype == NUMERICAL:
                numerical.append(statistics.analyze_numerical(name, values))
            elif ftype == CATEGORICAL:
                try:
                    categorical.append(statistics.analyze_categorical(name, values))
                except TypeError:
                    # Categories of several kinds (numbers and texts) cannot be ordered: use their texts.
                    texts = np.array([v if pd.isna(v) else str(v) for v in values], dtype=object)
                    categorical.append(statistics.analyze_categorical(name, texts))
            elif ftype == MIXED:
                mixed.append(statistics.analyze_mixed(name, values))
            elif ftype == DATE:
                dates.append(statistics.analyze_date(name, values))
        table = {
            "summary": pd.DataFrame([overview]),
            "numerical": self._records_frame(numerical, _NUMERICAL_SUMMARY_COLUMNS),
            "categorical": self._records_frame(categorical, self._categorical_columns(categorical)),
        }
        if mixed:
            table["mixed"] = self._records_frame(mixed, _NUMERICAL_SUMMARY_COLUMNS + ["categories"])
        if dates:
            table["date"] = self._records_frame(dates, ["missing", "unique", "min", "max", "range_days"])
        value = {"overview": overview, "numerical": numerical, "categorical": categorical, "mixed": mixed, "date": dates}
        return _result("data_summary", self._name, {"dataset": dataset}, value, table)

    @staticmethod
    def _categorical_columns(records):
        if not records:
            return list(_CATEGORICAL_SUMMARY_COLUMNS)
        n_top = max(min(r["unique"], 3) for r in records)
        return _CATEGORICAL_SUMMARY_COLUMNS[: 3 + 2 * n_top]

    @staticmethod
    def _records_frame(records, columns):
        index = pd.Index([r["name"] for r in records], name="name", dtype=object)
        data = {}
        for col in columns:
            values = [r.get(col) for r in records]
            if any(col not in r for r in records) or any(isinstance(v, np.ndarray) for v in values):
                # Absent entries (a column with fewer than three categories) stay None, so
                # the present ones keep their own type.
                data[col] = pd.Series(values, index=index, dtype=object)
            else:
                data[col] = pd.Series(values, index=index)
        return pd.DataFrame(data, columns=columns, index=index)

    @compiled
    def eda_correlation(self, dataset: str = "main", method: str = "pearson"):
        """Pairwise association of all columns, as a matrix and a heat-map chart.

        Numerical pairs use ``method``; categorical pairs Theil's U; mixed pairs the
        correlation ratio.  Cell (i, j) is the association of column i with column j.
        """
        from quorix.data.utils.correlation import calculate_corr

        frame, rows, _ = self._split(dataset)
        names = self.all_feature_names
        types = self.all_feature_types
        sub = frame.iloc[rows][names]
        # One array per column: numbers stay numeric, so each pair is cheap to convert.
        columns = [sub[n].to_numpy() for n in names]
        k = len(names)
        matrix = np.eye(k)
        for i in range(k):
            for j in range(i + 1, k):
                pair_data = np.empty((len(rows), 2), dtype=object)
                if columns[i].dtype.kind in "iufb" and columns[j].dtype.kind in "iufb":
                    pair_data = np.column_stack([columns[i], columns[j]]).astype(np.float64)
                else:
                    pair_data[:, 0], pair_data[:, 1] = columns[i], columns[j]
                pair = calculate_corr(
                    data=pair_data,
                    features=(names[i], names[j]),
                    feature_names=[names[i], names[j]],
                    feature_types=[types[i], types[j]],
                    method=method,
                )
                matrix[i, j] = pair.iloc[0, 1]
                matrix[j, i] = pair.iloc[1, 0]
        table = pd.DataFrame(matrix, index=names, columns=names)
        chart = qxcharts.heatmap(matrix, col_names=names, row_names=names)
        chart.set_title("Correlation (%s)" % method)
        chart.set_visualmap(map_min=-1, map_max=1)
        options = chart.render()
        return _result(
            "data_eda_correlation",
            self._name,
            {"dataset": dataset, "method": method},
            {"matrix": matrix},
            table,
            options,
        )

    # ----------------------------------------------------------------------------------
    # Preprocessing
    # ----------------------------------------------------------------------------------

    def _step_features(self, features, kinds, step):
        """The columns a step applies to: the named ones, or every active feature of the kinds."""
        self._require_data()
        meta = self.meta_catalog
        if self._before_preprocess is not None:
            # The steps run on the table as it was before preprocessing (one-hot columns do
            # not exist there, a binned column is still numerical): check against that table.
            meta = DataMetaInfo(**self._base_meta_dict(self._before_preprocess[0]))
        types = dict(zip(meta.all_feature_names, meta.all_feature_types))
        if features is None:
            return [n for n in meta.feature_names if types[n] in kinds]
        if isinstance(features, str):
            features = [features]
        if not isinstance(features, (list, tuple)):
            raise incorrect_type("features", "list", features)
        roles = {meta.target_feature_name, meta.sample_weight_name, meta.prediction_name, meta.prediction_proba_name}
        out = []
        for n in features:
            if type(n) is not str:
                raise incorrect_type("features", "str", n)
            if n not in types:
                raise ValueError("Invalid feature name")
            if n in roles:
                raise ValueError("%s cannot be applied to %r: the column holds a role (target, weights or predictions)."
                                 % (step.capitalize(), n))
            if types[n] not in kinds:
                raise ValueError("%s applies to %s features; %r is %s." % (step.capitalize(), " or ".join(kinds), n,
                                                                           types[n]))
            out.append(n)
        return list(dict.fromkeys(out))

    def _record_step(self, step, method, features, **settings):
        if method not in _STEP_METHODS[step]:
            raise ValueError("Unsupported %s method: %s; use one of %s." % (step, method, list(_STEP_METHODS[step])))
        for name in features:
            self._steps[step][name] = dict(method=method, **settings)

    @compiled(untested=("features",))
    def impute_missing(self, features=None, method: str = "mean", fill_value=None):
        """Record an imputation of missing values ("mean", "median", "most frequent" or "constant").

        "mean" and "median" apply to numerical features; "most frequent" and "constant" to
        any.  The step runs at the next :meth:`preprocess`.
        """
        kinds = (NUMERICAL,) if method in ("mean", "median") else (NUMERICAL, CATEGORICAL)
        names = self._step_features(features, kinds, "imputation")
        if method == "constant" and fill_value is None:
            raise ValueError("Imputation with a constant needs a fill_value.")
        self._record_step("imputation", method, names, fill_value=fill_value)

    @compiled(untested=("features",), checks="bin_numerical")
    def bin_numerical(self, features=None, method: str = "uniform", bins: int = 10):
        """Record a binning of numerical features into ``bins`` bins ("uniform" or "quantile" edges)."""
        names = self._step_features(features, (NUMERICAL,), "binning")
        self._record_step("binning", method, names, bins=bins)

    @compiled(untested=("features",))
    def encode_categorical(self, features=None, method: str = "ordinal"):
        """Record an encoding of categorical features ("ordinal" codes or "onehot" columns)."""
        names = self._step_features(features, (CATEGORICAL,), "encoding")
        self._record_step("encoding", method, names)

    @compiled(untested=("features", "minmax_range"), checks="scale_numerical")
    def scale_numerical(self, features=None, method: str = "standardize", minmax_range=None):
        """Record a scaling of numerical features ("standardize", or "minmax" to ``minmax_range``, default (0, 1))."""
        names = self._step_features(features, (NUMERICAL,), "scaling")
        low, high = (0, 1) if minmax_range is None else minmax_range
        self._record_step("scaling", method, names, minmax_range=(low, high))

    def preprocess(self):
        """Apply the recorded steps to the table as it was before preprocessing.

        The steps run in the order imputation, binning, encoding, scaling.  Their
        statistics (fill values, bin edges, categories, scales) are taken from all rows of
        the main table and applied unchanged to every extra data set.  Roles, activity,
        splits and active rows are kept; one-hot encoding replaces a column by one 0/1
        column per category, named "<column>_<category>".
        """
        self._require_data()
        if self._before_preprocess is None:
            self._before_preprocess = (
                self.meta_catalog.to_dict(),
                self.data.copy(),
                OrderedDict((k, v.copy()) for k, v in self._extra.items()),
            )
            self._protected_before = list(self._protected)
        meta_dict, base, base_extra = self._before_preprocess
        meta_dict = self._base_meta_dict(meta_dict)
        types = dict(zip(meta_dict["feature_names"], meta_dict["feature_types"]))
        roles = set()
        for entry in meta_dict["features"].values():
            if entry["target"] or entry["sample_weight"] or entry["prediction"] or entry["prediction_proba"]:
                roles.add(entry["name"])
        steps = {step: OrderedDict((n, v) for n, v in self._steps[step].items() if n not in roles) for step in _STEPS}

        frame = base.copy()
        ops = []
        new_columns = OrderedDict((n, [n]) for n in frame.columns)
        for name, settings in steps["imputation"].items():
            ops.append(("impute", name, self._fit_impute(frame[name], settings)))
            frame = self._apply_op(frame, ops[-1])
        for name, settings in steps["binning"].items():
            ops.append(("bin", name, self._fit_bins(frame[name], settings)))
            frame = self._apply_op(frame, ops[-1])
            types[name] = CATEGORICAL
        for name, settings in steps["encoding"].items():
            cats = _sort_values(frame[name].dropna().unique())
            if settings["method"] == "ordinal":
                ops.append(("ordinal", name, cats))
            else:
                labels, taken = [], set(frame.columns)
                for cat in cats:
                    label = "%s_%s" % (name, cat)
                    while label in taken or label in labels:
                        label += "_"
                    labels.append(label)
                    types[label] = CATEGORICAL
                new_columns[name] = labels
                ops.append(("onehot", name, (cats, labels)))
            frame = self._apply_op(frame, ops[-1])
        for name, settings in steps["scaling"].items():
            if types[name] == NUMERICAL:  # a column binned above is categorical now
                ops.append(("scale", name, self._fit_scale(frame[name], settings)))
                frame = self._apply_op(frame, ops[-1])
        order = [c for cols in new_columns.values() for c in cols]
        self._ops = (ops, order)
        self.data = frame[order]
        self._extra = OrderedDict((k, self._transform(v)) for k, v in base_extra.items())
        self.meta_catalog = self._rebuild_meta(meta_dict, order, [types[c] for c in order], new_columns)
        self._derived = (new_columns, set(steps["binning"]) | set(steps["encoding"]))
        self._update_tags()

    def _transform(self, frame):
        """Apply the fitted preprocessing to a table laid out like the original one."""
        ops, order = self._ops
        frame = frame.copy()
        for op in ops:
            frame = self._apply_op(frame, op)
        return frame[order].reset_index(drop=True)

    @staticmethod
    def _apply_op(frame, op):
        kind, name, params = op
        column = frame[name]
        if kind == "impute":
            if params is None:
                return frame
            if pd.api.types.is_integer_dtype(column.dtype) and float(params) != int(params):
                column = column.astype(np.float64)
            if pd.api.types.is_float_dtype(column.dtype):
                column = column.mask(np.isinf(column.to_numpy(dtype=np.float64, na_value=np.nan)))
            frame[name] = column.fillna(params)
        elif kind == "bin":
            values = pd.to_numeric(column, errors="coerce").to_numpy(dtype=np.float64)
            if params is None:
                codes = np.full(values.size, np.nan)
            else:
                codes = np.searchsorted(params, values, side="right").astype(np.float64)
                codes[~np.isfinite(values)] = np.nan
            frame[name] = codes
        elif kind == "ordinal":
            frame[name] = column.map({v: float(i) for i, v in enumerate(params)}).astype(np.float64)
        elif kind == "onehot":
            cats, labels = params
            missing = column.isna().to_numpy()
            for cat, label in zip(cats, labels):
                values = (column == cat).to_numpy(dtype=np.float64)
                values[missing] = np.nan
                frame[label] = values
        elif kind == "scale":
            a, b = params
            frame[name] = pd.to_numeric(column, errors="coerce").astype(np.float64) * a + b
        return frame

    @staticmethod
    def _fit_step(step_cls, values, name, field, **run):
        """Fit a preprocessing step on one column (``values``) and return its fitted object."""
        step = step_cls(_OneColumn(name, values))
        step.run(features=[name], **run)
        return step.config[name][field]

    @staticmethod
    def _fit_impute(column, settings):
        """The fill value; infinite cells of a numeric column count as missing."""
        from quorix.data.preprocessing.imputataion import DataImputation

        method = settings["method"]
        if pd.api.types.is_float_dtype(column.dtype):
            column = column.mask(np.isinf(column.to_numpy(dtype=np.float64, na_value=np.nan)))
        if method != "constant" and column.dropna().empty:
            return None
        strategy = "most_frequent" if method == "most frequent" else method
        imputer = LocalDataSet._fit_step(
            DataImputation, column.to_numpy(), column.name, "imputer",
            method=strategy, fill_value=settings["fill_value"], add_indicators=False,
        )
        value = imputer.imputation_values_[column.name]
        if method == "constant" and pd.api.types.is_numeric_dtype(column.dtype):
            try:
                value = float(value)
            except (TypeError, ValueError):
                raise ValueError("fill_value %r is not a number, but %r is numeric." % (value, column.name)) from None
        return value

    @staticmethod
    def _fit_bins(column, settings):
        """Inner bin edges: a value's bin is the number of inner edges at or below it."""
        values = pd.to_numeric(column, errors="coerce").to_numpy(dtype=np.float64)
        finite = values[np.isfinite(values)]
        if finite.size == 0:
            return None
        from quorix.data.preprocessing.binning import NumericalBinning

        edges = LocalDataSet._fit_step(
            NumericalBinning, finite, column.name, "bins", method=settings["method"], bins=settings["bins"]
        )
        return np.asarray(edges, dtype=np.float64)[1:-1]

    @staticmethod
    def _fit_scale(column, settings):
        """(a, b) of the affine map v -> a * v + b, fitted on the finite values (missing and
        infinite cells take no part; an infinite cell stays infinite)."""
        from quorix.data.preprocessing.scaling import NumericalScaling

        values = pd.to_numeric(column, errors="coerce").to_numpy(dtype=np.float64, na_value=np.nan)
        values = np.where(np.isfinite(values), values, np.nan)
        if np.isnan(values).all():
            return 1.0, 0.0
        if settings["method"] == "standardize":
            scaler = LocalDataSet._fit_step(NumericalScaling, values, column.name, "scaler", method="standardize")
            return 1.0 / scaler.scale_[0], -scaler.mean_[0] / scaler.scale_[0]
        scaler = LocalDataSet._fit_step(
            NumericalScaling, values, column.name, "scaler", method="minmax", minmax_range=settings["minmax_range"]
        )
        return scaler.scale_[0], scaler.min_[0]

    def reset_preprocess(self):
        """Drop the recorded steps and their effect, and make every row active again.

        After a :meth:`preprocess` the split comes back as it was before it (a split or a
        subsample made since is undone), so the data set is again the one the steps
        started from.
        """
        self._require_data()
        if self._before_preprocess is not None:
            meta_dict, base, base_extra = self._before_preprocess
            self.data = base.copy()
            self._extra = OrderedDict((k, v.copy()) for k, v in base_extra.items())
            self.meta_catalog = DataMetaInfo(**self._base_meta_dict(meta_dict))
            self._protected = [n for n in self._protected_before if n in self.data.columns]
            train, test = self.meta_catalog.raw_train_idx, self.meta_catalog.raw_test_idx
            if train is not None and test is not None:
                self._train_idx = np.asarray(train, dtype=np.int64)
                self._test_idx = np.asarray(test, dtype=np.int64)
            else:
                self._train_idx = self._test_idx = None
            self._note_shared_rows()
        self._before_preprocess = None
        self._derived = None
        self._ops = None
        self._steps = {step: OrderedDict() for step in _STEPS}
        self.set_active_samples(None)
        if self.is_splitted:
            self.meta_catalog.set_train_idx(self._train_idx)
            self.meta_catalog.set_test_idx(self._test_idx)
        self._update_tags()

    def _base_meta_dict(self, meta_dict):
        """The metadata of the table before preprocessing, with the roles, activity and
        types set since then carried back onto the original columns."""
        derived = self._derived
        if derived is None:
            return meta_dict
        new_columns, transformed = derived
        current = self.meta_catalog
        base = DataMetaInfo(**meta_dict)
        for name, feature in base.features.items():
            if name not in transformed and name in current.features:
                base.set_feature_type(name, current.features[name].type)
        active = [
            n for n in base.features
            if any(d in current.features and current.features[d].is_active() for d in new_columns.get(n, [n]))
        ]
        # A role given since to a derived column (a one-hot column) has no place in the
        # original table: that role keeps its original column, unless another role took it.
        roles = {
            "sample_weight": ("sample_weight_name", "set_sample_weight"),
            "prediction": ("prediction_name", "set_prediction"),
            "prediction_proba": ("prediction_proba_name", "set_prediction_proba"),
            "target": ("target_feature_name", "set_target_feature"),
        }
        carried = {r: getattr(current, attr) for r, (attr, _) in roles.items()}
        kept = {r: getattr(base, attr) for r, (attr, _) in roles.items() if carried[r] not in (None, *base.features)}
        for role, name in kept.items():
            carried[role] = None if name in carried.values() else name
        for _, setter in roles.values():
            getattr(base, setter)(None)
        for role, (_, setter) in roles.items():
            getattr(base, setter)(carried[role])
        if current.task_type is not None and "target" not in kept:
            base.set_task_type(current.task_type)
        base.set_active_features(active)
        return base.to_dict()

    def _rebuild_meta(self, meta_dict, names, types, new_columns):
        old = DataMetaInfo(**meta_dict)
        meta = DataMetaInfo(
            name=old.name,
            description=old.description,
            feature_names=list(names),
            feature_types=list(types),
            tags=old.tags,
            train_idx=old.raw_train_idx,
            test_idx=old.raw_test_idx,
            inactive_sample_idx=old.inactive_sample_idx,
            inactive_sample_idx_train=old.inactive_sample_idx_train,
            inactive_sample_idx_test=old.inactive_sample_idx_test,
            version=old.version,
        )
        meta.set_target_feature(None)
        meta.set_sample_weight(old.sample_weight_name)
        meta.set_prediction(old.prediction_name)
        meta.set_prediction_proba(old.prediction_proba_name)
        meta.set_target_feature(old.target_feature_name)
        if old.task_type is not None:
            meta.set_task_type(old.task_type)
        active = [c for n, f in old.features.items() if f.is_active() for c in new_columns.get(n, [n])]
        meta.set_active_features(active)
        self._protected = [c for n in self._protected_before for c in new_columns.get(n, [n])]
        return meta

    def _update_tags(self, unique=None, missing=None):
        """Keep the preprocessing summary in the metadata tags (read by the registry panel).

        ``unique`` and ``missing``: the distinct and the missing values of columns of the
        main table by name, where the caller has just counted them.
        """
        unique = unique or {}
        missing = missing or {}
        if self.meta_catalog is None:
            return
        tags = self.meta_catalog.tags
        if tags is None:
            tags = {}
            self.meta_catalog.set_tags(tags)
        features = []
        for name, ftype in zip(self.all_feature_names, self.all_feature_types):
            column = self.data[name]
            entry = {"name": name, "type": ftype}
            for step in _STEPS:
                settings = self._steps[step].get(name)
                if step == "scaling" and name in self._steps["binning"]:
                    settings = None  # a binned column is categorical: preprocess does not scale it
                entry[step] = None if settings is None else settings["method"]
            entry["missing"] = int(missing[name]) if name in missing else int(column.isna().sum())
            entry["unique"] = int(unique[name]) if name in unique else int(column.nunique())
            features.append(entry)
        tags["preprocessing"] = {
            "global_settings": {
                "active": self.feature_names,
                "sample_weight": self.sample_weight_name,
                "target_feature": self.target_feature_name,
            },
            "features": features,
        }

    # ----------------------------------------------------------------------------------
    # Registry in the tracking store
    # ----------------------------------------------------------------------------------

    @staticmethod
    def _registry():
        """The tracking client and the id of the data-set registry experiment (created when missing)."""
        from quorix.utils.store import ensure_experiment, open_client

        client = open_client()
        return client, ensure_experiment(client, QUORIX_DATASET_TAG)

    @staticmethod
    def _registered_runs(client, experiment_id, name=None):
        """The complete entries (of one name), oldest first."""
        from quorix.utils.store import complete_runs

        return complete_runs(client, experiment_id, name)

    @staticmethod
    def _check_register_name(name):
        # blanks only name nothing: refused as the empty name is
        bad = name.strip() == "" or name in (".", "..") or any(
            sep and sep in name for sep in ("/", "\\", ",", os.sep, os.altsep, "\x00")
        )
        if bad:
            raise ValueError(
                "name must be one plain file name (not empty or blank, no path separators or ',', not '.' or '..'), "
                "got %r." % name
            )

    # The registry's name check, for callers that validate a name before they register.
    check_register_name = _check_register_name

    @staticmethod
    def _check_tag_keys(tags, where="tags"):
        """Tags are stored as JSON: every key, at every level, must be a str."""
        if isinstance(tags, dict):
            for key, value in tags.items():
                if type(key) is not str:
                    raise TypeError(
                        "Keys of %s must be str, got %r (%s)." % (where, key, type(key).__name__)
                    )
                LocalDataSet._check_tag_keys(value, "%s[%r]" % (where, key))
        elif isinstance(tags, (list, tuple)):
            for i, value in enumerate(tags):
                LocalDataSet._check_tag_keys(value, "%s[%d]" % (where, i))

    def _state(self):
        def as_list(v):
            return None if v is None else np.asarray(v).tolist()

        return {
            "name": self._name,
            "train_idx": as_list(self._train_idx),
            "test_idx": as_list(self._test_idx),
            "active_samples": as_list(self._active_samples),
            "protected": list(self._protected),
            "extra": list(self._extra),
            "steps": {step: list(items.items()) for step, items in self._steps.items()},
        }

    def _write_entry(self, folder, meta):
        """Every file of a registry entry, into ``folder``."""
        import json

        from quorix.utils.helper import NumpyEncoder
        from quorix.utils.tables import write_table

        def table(frame, stem):
            write_table(frame, os.path.join(folder, stem + ".parquet"))

        table(self.data, "data")
        table(self.raw_data, "raw_data")
        for i, frame in enumerate(self._extra.values()):
            table(frame, "extra_%d" % i)
        if self._before_preprocess is not None:
            table(self._before_preprocess[1], "base_data")
            for i, frame in enumerate(self._before_preprocess[2].values()):
                table(frame, "base_extra_%d" % i)
        state = self._state()
        state["base_meta"] = None if self._before_preprocess is None else self._before_preprocess[0]
        state["protected_before"] = list(self._protected_before)
        state["derived"] = None
        if self._derived is not None:
            state["derived"] = [dict(self._derived[0]), sorted(self._derived[1])]
        for stem, record in (("meta", meta), ("state", state)):
            with open(os.path.join(folder, stem + ".json"), "w") as f:
                json.dump(record, f, cls=NumpyEncoder)

    @compiled(untested=("override",))
    def register(self, name: str, tags: dict = None, override=False):
        """Store the data set as it is now in the tracking store's data-set registry.

        The entry appears complete or not at all: its files are written first and the
        entry is marked complete last; with ``override`` the previous entry stays until
        the new one is complete.  Tables keep every dtype and value.  The entry's tags
        are "splitted" ("True" or "False") and "data_splits", the literal text of the
        mapping from part name to size: "main", "train" and "test" (split sets only),
        then each extra data set.

        Parameters
        ----------
        name : str
            The registered name: one plain file name without ",".
        tags : dict, optional
            Merged into the metadata tags; keys must be str at every level.
        override : bool, default False
            Replace an entry of the same name; without it such a name is refused.
        """
        from quorix.utils.store import delete_record, name_lock, write_record

        self._require_data()
        self._check_register_name(name)
        self._check_tag_keys(tags)
        client, experiment_id = self._registry()
        with name_lock(experiment_id, name):
            existing = self._registered_runs(client, experiment_id, name)
            if existing and not override:
                raise ValueError("Dataset %s already exists, please set override=True." % name)
            # The data set's own summary first, then the caller's tags on top: a caller that
            # hands its own "preprocessing" record (the processing panel) keeps it as given.
            self._update_tags()
            merged = copy.deepcopy(self.meta_catalog.tags)
            if tags:
                merged.update(copy.deepcopy(tags))
            meta = self.meta_catalog.to_dict()
            meta["tags"] = merged
            # Part name -> size: "main", "train" and "test" first, then every extra data set.
            splits = {"main": int(self.get_X_y_data("main")[0].shape[0])}
            if self.is_splitted:
                splits["train"] = int(self._split("train")[1].size)
                splits["test"] = int(self._split("test")[1].size)
            for extra in self._extra:
                splits[extra] = int(self._split(extra)[1].size)
            run_tags = {"splitted": str(self.is_splitted), "data_splits": str(splits)}
            with write_record(client, experiment_id, name, tags=run_tags) as record:
                self._write_entry(record.folder, meta)
            for old in existing:
                delete_record(client, old)
        if tags:
            self.meta_catalog.tags.update(copy.deepcopy(tags))
        self.set_name(name)

    @compiled(none_ok=("name",))
    def list_registered_data(self, name: str = None):
        """The registered data sets: one row each, with "Name", "Updated Time" and "Tags"."""
        from quorix.utils.helper import convert_timestamp_to_datetime
        from quorix.utils.store import latest_by_name, public_tags

        client, experiment_id = self._registry()
        latest = latest_by_name(self._registered_runs(client, experiment_id, name))
        rows = [
            {
                "Name": run_name,
                "Updated Time": convert_timestamp_to_datetime(run.info.start_time),
                "Tags": public_tags(run),
            }
            for run_name, run in latest.items()
        ]
        return pd.DataFrame(rows, columns=["Name", "Updated Time", "Tags"])

    @staticmethod
    def _read_entry(client, run):
        """(meta, state, data, raw, extras, base, base_extra) of a registry entry."""
        import json
        import tempfile

        from quorix.utils.store import artifact_folder
        from quorix.utils.tables import read_table

        with tempfile.TemporaryDirectory() as tmp:
            local = artifact_folder(run)
            if local is None or not os.path.isdir(local):
                local = client.download_artifacts(run.info.run_id, "", tmp)

            def table(stem):
                return read_table(os.path.join(local, stem + ".parquet"))

            with open(os.path.join(local, "meta.json")) as f:
                meta = DataMetaInfo(**json.load(f))
            with open(os.path.join(local, "state.json")) as f:
                state = json.load(f)
            data, raw = table("data"), table("raw_data")
            extras = [table("extra_%d" % i) for i in range(len(state["extra"]))]
            base = base_extra = None
            if state.get("base_meta"):
                base = table("base_data")
                base_extra = OrderedDict((n, table("base_extra_%d" % i)) for i, n in enumerate(state["extra"]))
        return meta, state, data, raw, extras, base, base_extra

    def load_registered_data(self, name):
        """Fill the data set from the registry entry ``name``."""
        if type(name) is not str or name == "":
            raise ValueError("Dataset %s is not registered." % (name,))
        client, experiment_id = self._registry()
        for attempt in range(3):
            runs = self._registered_runs(client, experiment_id, name)
            if not runs:
                raise ValueError("Dataset %s is not registered." % name)
            try:
                meta, state, data, raw, extras, base, base_extra = self._read_entry(client, runs[-1])
                break
            except FileNotFoundError:
                if attempt == 2:
                    raise
                # Replaced by another process meanwhile: read the entry that replaced it.

        def as_array(v):
            return None if v is None else np.asarray(v, dtype=np.int64)

        self.raw_data = raw
        self.data = data
        self.meta_catalog = meta
        self._name = name
        self._train_idx = as_array(state["train_idx"])
        self._test_idx = as_array(state["test_idx"])
        self._note_shared_rows()
        self._active_samples = as_array(state["active_samples"])
        self._extra = OrderedDict(zip(state["extra"], extras))
        self._protected = list(state["protected"])
        self._steps = {step: OrderedDict((n, v) for n, v in state["steps"].get(step, [])) for step in _STEPS}
        for settings in self._steps["scaling"].values():
            if "minmax_range" in settings:
                settings["minmax_range"] = tuple(settings["minmax_range"])
        self._before_preprocess = None if base is None else (state["base_meta"], base, base_extra)
        self._protected_before = list(state.get("protected_before", []))
        derived = state.get("derived")
        self._derived = None if derived is None else (OrderedDict(derived[0]), set(derived[1]))
        self._ops = None
        meta.set_name(name)
        if base is not None:
            # Fit the steps again (same statistics) so that later extra data are transformed alike.
            protected = self._protected
            stored_tags = meta.tags
            self.preprocess()
            self._protected = protected
            # The entry's tags come back as they were registered, not as a fresh summary.
            if stored_tags is not None:
                self.meta_catalog.set_tags(stored_tags)
        return self

    @compiled
    def delete_registered_data(self, name: str):
        """Remove the registry entry ``name`` and its stored files."""
        from quorix.utils.store import delete_record, name_lock

        client, experiment_id = self._registry()
        with name_lock(experiment_id, name):
            runs = self._registered_runs(client, experiment_id, name)
            if not runs:
                raise ValueError("Dataset %s is not registered." % name)
            for run in runs:
                delete_record(client, run)

    # ----------------------------------------------------------------------------------
    # Data tools built on the data set
    # ----------------------------------------------------------------------------------

    def _run_tool(self, module, cls, kwargs, args=()):
        import importlib

        tool = getattr(importlib.import_module(module), cls)(self)
        return tool.run(*args, **kwargs)

    def drift_check_test(
        self,
        dataset1="train",
        dataset2="test",
        sample_idx1=None,
        sample_idx2=None,
        name1=None,
        name2=None,
        distance_metric="PSI",
        psi_method="uniform",
        psi_bins=10,
    ):
        """Train-test drift of every feature (the drift test's result)."""
        return self._run_tool(
            "quorix.data.data_tests.drift_check",
            "DataDriftTest",
            dict(
                dataset1=dataset1,
                dataset2=dataset2,
                sample_idx1=sample_idx1,
                sample_idx2=sample_idx2,
                name1=name1,
                name2=name2,
                distance_metric=distance_metric,
                psi_method=psi_method,
                psi_bins=psi_bins,
            ),
        )

    subsample_random = _Tool("quorix.data.subsampling.random", "SubsampleRandom")
    feature_select_rcit = _Tool("quorix.data.feature_selection.rcit", "FeatureSelectRCIT")
    feature_select_xgbpfi = _Tool("quorix.data.feature_selection.xgbpfi", "FeatureSelectXGBPFI")
    feature_select_corr = _Tool("quorix.data.feature_selection.correlation", "FeatureSelectCORR")
    detect_outlier_cblof = _Tool("quorix.data.outlier_detection.cblof", "ODCBLOF")
    detect_outlier_pca = _Tool("quorix.data.outlier_detection.pca", "ODPCA")
    detect_outlier_isolation_forest = _Tool("quorix.data.outlier_detection.isolation_forest", "ODIsolationForest")
    eda_1d = _Tool("quorix.data.exploration.uni1d", "UNI1D")
    eda_2d = _Tool("quorix.data.exploration.bi2d", "BI2D")
    eda_3d = _Tool("quorix.data.exploration.tri3d", "TRI3D")
    eda_pca = _Tool("quorix.data.exploration.pca_explore", "EDAPCA")
    eda_umap = _Tool("quorix.data.exploration.umap_explore", "EDAUMAP")

    def __repr__(self):
        if self.data is None:
            return "LocalDataSet(empty)"
        return "LocalDataSet(name=%r, shape=%r, task_type=%r, splits=%r)" % (
            self._name,
            self.data.shape,
            self.task_type,
            self.get_data_list(),
        )
