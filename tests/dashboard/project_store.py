"""Kernel-side fixtures and helpers of the dashboard tests: tracking stores, small data sets
and small models.

Registering the four demonstration data sets is slow, so it happens once per test session
in a template store; every test module that asks for ``demo_store`` gets its own copy of
that store (the artifact addresses inside the copied database are moved to the copy, so a
module never reads or writes the template).  ``conftest.py`` of this folder imports the
fixtures, so any test under ``tests/dashboard`` can use them:

    def test_something(demo_store, small_datasets):
        exp = Experiment("p")                            # finds the demo sets: registers none
        exp.data_load(small_datasets["regression"])
        zoo = register_small_models(exp, small_datasets["regression"], ["xgb-a", "xgb-b"])

Names:

- ``demo_store`` (module scope): path of a fresh store holding exactly the four
  demonstration sets; ``MLFLOW_HOME`` points at it for the whole module.
- ``demo_store_template`` (session scope): the template's path (read it, never write).
- ``small_datasets`` (module scope, on ``demo_store``): {"regression": name,
  "classification": name} of two registered ~300-row split data sets.
- ``register_small_dataset(task, name=None, rows=300, seed=0)``: registers one such data
  set in the current store and returns its registered name.
- ``small_frame(task, rows=300, seed=0)``: the data frame behind it.
- ``register_small_models(experiment, dataset_name, names=("xgb-a",), register=True, kind="xgb")``:
  trains small XGBoost models (5 trees, depth 2, ``n_jobs=1``; ``kind`` "tree": depth-3
  decision trees, "moe": mixtures of three experts) on the registered data set
  in a zoo that records into the experiment "<data set>:<project>" (as the panels' zoos
  do) and, with ``register``, registers each through ``experiment.register_model`` (so the
  project's "models" tag lists them).  Returns the zoo.
- ``make_project(prefix="p", dataset=None, multiple=False, models_of=None)``: an
  ``Experiment`` of a fresh unique name in the current store, bound to the registered
  ``dataset`` when given, and accepting several data sets with ``multiple``; with
  ``models_of`` (a project), it also gets those of the project's registered models that
  stand on its data set (``adopt_models``).
- ``adopt_models(experiment, owner, dataset_name=None)``: registers for ``experiment``,
  without training, the models ``owner`` registered on ``dataset_name`` (every data set
  of the owner when None), as loaded back (a project lists only the models registered in
  it).  Returns their names.
- ``lab_project(task, name, models=())``: for a browser test's notebook kernel: registers
  ``register_small_dataset(task, name=name)``, makes ``make_project(name, dataset=name)``,
  registers ``models`` for it (``register_small_models``) and then holds ``one_thread()``
  for the rest of the kernel; returns the project.
- ``project_tags(experiment)``: the project tags as the store has them now.
- ``use_store(home)``: context manager pointing ``MLFLOW_HOME`` at ``home`` inside the block.
- ``copy_store(source, target)``: a self-contained copy of a store folder.
- ``one_thread()``: context manager limiting the numeric libraries to one thread.
- ``one_thread_panels`` (fixture): inside the test, the XGBoost models the panels build
  use one thread (the widgets offer no thread setting) and the numeric libraries too.
- ``fairness_frame(task, rows=300, seed=0)`` and ``register_fairness_dataset(task, name)``:
  a table of fourteen features with three protected columns (a text "gender", integer
  "age" with ties at its minimum and maximum, a one-valued "region"), registered split.
- ``messy_frame(rows=300, seed=0)`` and ``register_messy_dataset(name="messy", rows=300, seed=0)``:
  a regression table with missing cells in numerical and categorical columns: "x1"
  (numbers, every 7th missing), "x2" (numbers), "flag" (0/1 integers, typed categorical),
  "city" (three texts, every 11th missing), "grade" (four texts), "w" (weights in [0.5, 1.5))
  and the response "y" last; registered split (20 % test, seed 0).
- ``own_csv(rows=120, seed=0)``: the bytes of a CSV file as users bring one: column names
  with spaces ("credit limit", "home owner", "years employed", "region", "months on
  book": more columns than the feature table shows on a page), labelled categories, every
  9th "years employed" cell missing, the labelled target "default" ("yes"/"no") last.
"""

from __future__ import annotations

import contextlib
import os
import shutil
import sqlite3
from pathlib import Path

import numpy as np
import pandas as pd
import pytest

REGRESSION = "Regression"
CLASSIFICATION = "Classification"

__all__ = [
    "demo_store",
    "demo_store_template",
    "small_datasets",
    "register_small_dataset",
    "register_small_models",
    "small_frame",
    "use_store",
    "copy_store",
    "one_thread",
    "one_thread_panels",
    "project_tags",
    "make_project",
    "adopt_models",
    "lab_project",
    "fairness_frame",
    "register_fairness_dataset",
    "messy_frame",
    "register_messy_dataset",
    "own_csv",
]


# ---------------------------------------------------------------------------------------
# Stores
# ---------------------------------------------------------------------------------------


def _dispose(home):
    """Close this process's pooled connections to the store in ``home``."""
    from quorix.utils.mlflow import _tracking_address
    from quorix.utils.store import forget_client_state

    forget_client_state(_tracking_address(home))


@contextlib.contextmanager
def use_store(home):
    """Point ``MLFLOW_HOME`` at ``home`` inside the block; the previous value comes back after."""
    home = str(home)
    old = os.environ.get("MLFLOW_HOME")
    os.environ["MLFLOW_HOME"] = home
    try:
        yield home
    finally:
        _dispose(home)
        if old is None:
            os.environ.pop("MLFLOW_HOME", None)
        else:
            os.environ["MLFLOW_HOME"] = old
        # Every object of the package sets MLflow's process-wide address again when it is
        # built; reset it here too so that nothing lingers on the old store.
        import mlflow

        from quorix.utils.mlflow import get_mlflow_config

        mlflow.set_tracking_uri(get_mlflow_config()[1])


def copy_store(source, target):
    """Copy the store folder ``source`` to ``target`` and move every artifact address that
    the copied database holds from the source's artifact folder to the copy's."""
    source, target = Path(source).resolve(), Path(target).resolve()
    shutil.copytree(source, target, ignore=shutil.ignore_patterns("*.lock", ".quorix"))
    old_dir, new_dir = str(source / "mlruns"), str(target / "mlruns")
    pairs = [(Path(old_dir).as_uri(), Path(new_dir).as_uri()), (old_dir, new_dir)]
    db = sqlite3.connect(str(target / "quorix.db"))
    try:
        columns = [("experiments", "artifact_location"), ("runs", "artifact_uri"),
                   ("model_versions", "source"), ("model_versions", "storage_location")]
        for table, column in columns:
            for old, new in pairs:
                try:
                    db.execute("UPDATE %s SET %s = replace(%s, ?, ?)" % (table, column, column), (old, new))
                except sqlite3.OperationalError:  # a column this MLflow version does not have
                    pass
        db.commit()
    finally:
        db.close()
    return str(target)


def _register_demo_sets():
    from quorix.dashboard.experiment import _BUILTIN_DATASETS
    from quorix.data.local_dataset import LocalDataSet

    for register_name, builtin_name in _BUILTIN_DATASETS:
        LocalDataSet().load(builtin_name).register(name=register_name)


@pytest.fixture(scope="session")
def demo_store_template(tmp_path_factory):
    """A store holding the four demonstration data sets, built once per session."""
    home = tmp_path_factory.mktemp("demo-store-template") / "store"
    with use_store(home):
        _register_demo_sets()
    _dispose(str(home))
    return str(home)


@pytest.fixture(scope="module")
def demo_store(demo_store_template, tmp_path_factory):
    """A fresh copy of the demonstration store for this module; ``MLFLOW_HOME`` points at it."""
    home = copy_store(demo_store_template, tmp_path_factory.mktemp("demo-store") / "store")
    with use_store(home):
        yield home


def make_project(prefix="p", dataset=None, multiple=False, models_of=None):
    """A new project of a unique name, optionally bound to a registered data set (and
    given the models another project registered on it)."""
    import uuid

    from quorix.dashboard.experiment import Experiment

    exp = Experiment("%s-%s" % (prefix, uuid.uuid4().hex[:8]))
    if dataset is not None:
        exp.data_load(dataset)
    if multiple:
        exp.support_multiple_datasets()
    if models_of is not None and dataset is not None:
        adopt_models(exp, models_of, dataset)
    return exp


def adopt_models(experiment, owner, dataset_name=None):
    """Register for ``experiment`` the models ``owner`` registered (on ``dataset_name``
    only, when given), as loaded back, without training them again."""
    from quorix.data.local_dataset import LocalDataSet
    from quorix.models.model_catalog import LocalModelZoo

    names, zoos = [], {}
    for record in owner.registered_models(dataset=dataset_name):
        data = record["Dataset"]
        if data not in zoos:
            zoos[data] = LocalModelZoo(LocalDataSet().load_registered_data(data),
                                       experiment_name=data + ":" + experiment.name)
        zoo = zoos[data]
        model = zoo.load_registered_model(record["Name"], version=record["Version"])
        model.name = record["Name"]
        zoo.add_model(model, name=record["Name"])
        experiment.register_model(record["Name"], modelzoo=zoo)
        names.append(record["Name"])
    return names


def project_tags(experiment):
    """The project tags as the store has them now (a plain dictionary)."""
    return dict(experiment.get_mlflow_experiment().tags)


# ---------------------------------------------------------------------------------------
# Small data sets and models
# ---------------------------------------------------------------------------------------


def small_frame(task=REGRESSION, rows=300, seed=0):
    """A small table: four numerical features, a two-valued categorical "group" and the
    response last ("y": a number for regression, 0/1 for classification)."""
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(rows, 4))
    group = np.where(rng.random(rows) < 0.4, "A", "B")
    signal = 1.5 * x[:, 0] - x[:, 1] + 0.5 * x[:, 2] * x[:, 3] + 0.3 * (group == "A")
    frame = pd.DataFrame({"x1": x[:, 0], "x2": x[:, 1], "x3": x[:, 2], "x4": x[:, 3], "group": group})
    return _with_response(frame, task, signal, rng)


def _with_response(frame, task, signal, rng):
    """``frame`` with the response "y" of ``signal`` last: a noisy number for regression,
    0/1 for classification."""
    rows = len(signal)
    if task == REGRESSION:
        frame["y"] = signal + 0.2 * rng.normal(size=rows)
    elif task == CLASSIFICATION:
        frame["y"] = (signal + 0.5 * rng.normal(size=rows) > 0).astype(int)
    else:
        raise ValueError("task must be %r or %r, got %r." % (REGRESSION, CLASSIFICATION, task))
    return frame


def register_small_dataset(task=REGRESSION, name=None, rows=300, seed=0):
    """Register a small split data set of ``task`` in the current store; returns its name."""
    from quorix.data.local_dataset import LocalDataSet

    if name is None:
        name = "small-%s" % ("reg" if task == REGRESSION else "cls")
    ds = LocalDataSet().load_dataframe(small_frame(task, rows, seed), name=name)
    ds.set_feature_type("group", "categorical")
    ds.set_protected_features(["group"])
    ds.set_random_split(test_ratio=0.2, random_state=0)
    ds.register(name=name)
    return name


@pytest.fixture(scope="module")
def small_datasets(demo_store):
    """Two registered small split data sets of the module's store, by task."""
    return {
        "regression": register_small_dataset(REGRESSION),
        "classification": register_small_dataset(CLASSIFICATION),
    }


@contextlib.contextmanager
def one_thread():
    """The numeric libraries (OpenMP, BLAS, PyTorch, the native core and the library's own
    helper models) on one thread inside the block."""
    from threadpoolctl import threadpool_limits

    from quorix import _native

    saved_env = os.environ.get("QUORIX_NUM_THREADS")
    os.environ["QUORIX_NUM_THREADS"] = "1"
    native_threads = _native.max_threads()
    _native.set_max_threads(1)
    torch_threads = None
    try:
        import torch

        torch_threads = torch.get_num_threads()
        torch.set_num_threads(1)
    except ImportError:  # pragma: no cover - PyTorch is optional
        torch = None
    try:
        with threadpool_limits(limits=1):
            yield
    finally:
        if torch is not None:
            torch.set_num_threads(torch_threads)
        _native.set_max_threads(native_threads)
        if saved_env is None:
            os.environ.pop("QUORIX_NUM_THREADS", None)
        else:
            os.environ["QUORIX_NUM_THREADS"] = saved_env


@pytest.fixture
def one_thread_panels(monkeypatch):
    """The XGBoost models the panels build on one thread, the numeric libraries too."""
    import functools

    from quorix.dashboard.panels import config
    from quorix.models import QxXGBClassifier, QxXGBRegressor

    for name, cls in (("QxXGBRegressor", QxXGBRegressor), ("QxXGBClassifier", QxXGBClassifier)):
        monkeypatch.setitem(config.MODEL_DICT, name, functools.partial(cls, n_jobs=1))
    with one_thread():
        yield


def _small_model(kind, regression, i, name, n_estimators):
    import quorix.models as models

    task = "Regressor" if regression else "Classifier"
    if kind == "xgb":
        return getattr(models, "QxXGB" + task)(n_estimators=n_estimators, max_depth=2 + i % 2, n_jobs=1, name=name)
    if kind == "tree":
        return getattr(models, "QxDecisionTree" + task)(max_depth=3, name=name)
    if kind == "moe":
        return getattr(models, "QxMoE" + task)(n_clusters=3, name=name)
    raise ValueError("kind must be 'xgb', 'tree' or 'moe', got %r." % (kind,))


def register_small_models(experiment, dataset_name, names=("xgb-a",), register=True, n_estimators=5, kind="xgb"):
    """Train small models on a registered data set and register them for the project.

    ``kind`` "xgb": XGBoost models (``n_estimators`` trees, model ``i`` of ``names`` of
    depth ``2 + i % 2`` so that the models differ, ``n_jobs=1``); "tree": decision trees of
    depth 3; "moe": mixtures of three experts.  The zoo records into the tracking-store
    experiment "<data set>:<project name>", as the panels' zoos do.  Returns the zoo (its
    models are trained).
    """
    from quorix.data.local_dataset import LocalDataSet
    from quorix.models.model_catalog import LocalModelZoo

    ds = LocalDataSet().load_registered_data(dataset_name)
    zoo = LocalModelZoo(ds, experiment_name=ds.name + ":" + experiment.name)
    with one_thread():
        for i, name in enumerate(names):
            zoo.add_model(_small_model(kind, ds.task_type == REGRESSION, i, name, n_estimators), name=name)
            zoo.train(name)
    if register:
        for name in names:
            experiment.register_model(name, modelzoo=zoo)
    return zoo


_KERNEL_LIMITS = []


def lab_project(task, name, models=()):
    """The project of a browser test's notebook kernel: a small data set of ``task``
    registered as ``name``, a project bound to it and, with ``models``, small XGBoost
    models of those names registered for it.  The numeric libraries then stay on one
    thread for the rest of the kernel's life."""
    dataset = register_small_dataset(task, name=name)
    exp = make_project(name, dataset=dataset)
    if models:
        register_small_models(exp, dataset, list(models))
    limits = one_thread()
    limits.__enter__()
    _KERNEL_LIMITS.append(limits)  # held: a collected context would give the threads back
    return exp


def fairness_frame(task=CLASSIFICATION, rows=300, seed=0):
    """Fourteen features: x1..x11, a text "gender", integer "age" (18 to 70, with ties at
    both ends) and a one-valued "region"; the response "y" last."""
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(rows, 11))
    gender = np.where(rng.random(rows) < 0.45, "F", "M")
    age = rng.integers(19, 70, size=rows)
    age[: rows // 8], age[rows // 8: rows // 4] = 18, 70
    age = rng.permutation(age)
    frame = pd.DataFrame(x, columns=["x%d" % (i + 1) for i in range(11)])
    frame["gender"], frame["age"], frame["region"] = gender, age, "north"
    signal = x[:, 0] - x[:, 1] + 0.5 * x[:, 2] + 0.6 * (gender == "M") + 0.03 * (age - 45)
    return _with_response(frame, task, signal, rng)


def register_fairness_dataset(task=CLASSIFICATION, name="fair-cls", rows=300, seed=0):
    """Register ``fairness_frame`` split, with "gender", "age" and "region" protected."""
    from quorix.data.local_dataset import LocalDataSet

    ds = LocalDataSet().load_dataframe(fairness_frame(task, rows, seed), name=name)
    ds.set_protected_features(["gender", "age", "region"])
    ds.set_random_split(test_ratio=0.2, random_state=0)
    ds.register(name=name)
    return name


def messy_frame(rows=300, seed=0):
    """A regression table with missing numerical and categorical cells (see the module's notes)."""
    rng = np.random.default_rng(seed)
    x1, x2 = rng.normal(size=rows), rng.normal(size=rows)
    frame = pd.DataFrame({
        "x1": x1,
        "x2": x2,
        "flag": (x2 > 0).astype(int),
        "city": rng.choice(["Paris", "New York", "Oslo"], size=rows).astype(object),
        "grade": rng.choice(["a", "b", "c", "d"], size=rows),
        "w": 0.5 + rng.random(rows),
    })
    frame["y"] = 2 * x1 - x2 + (frame["grade"] == "a") + 0.1 * rng.normal(size=rows)
    frame.loc[::7, "x1"] = np.nan
    frame.loc[::11, "city"] = None
    return frame


def register_messy_dataset(name="messy", rows=300, seed=0):
    """Register ``messy_frame`` split (20 % test, seed 0); returns the name."""
    from quorix.data.local_dataset import LocalDataSet

    ds = LocalDataSet().load_dataframe(messy_frame(rows, seed), name=name)
    ds.set_random_split(test_ratio=0.2, random_state=0)
    ds.register(name=name)
    return name


def own_csv(rows=120, seed=0):
    """A CSV file's bytes as users bring one (see the module's notes)."""
    rng = np.random.default_rng(seed)
    limit = rng.integers(10, 90, rows) * 1000
    owner = rng.choice(["yes", "no"], rows)
    years = rng.integers(0, 30, rows).astype(object)
    years[::9] = ""  # missing cells
    region = rng.choice(["north", "south", "east"], rows)
    months = rng.integers(1, 120, rows)
    risk = (limit < 40000).astype(int) + (owner == "no") + rng.random(rows)
    default = np.where(risk > 1.2, "yes", "no")
    lines = ["credit limit,home owner,years employed,region,months on book,default"]
    lines += ["%d,%s,%s,%s,%d,%s" % row for row in zip(limit, owner, years, region, months, default)]
    return ("\n".join(lines) + "\n").encode()
