"""Every result a suite operation returns registers, loads back equal and exports, on
scikit-learn's bundled breast-cancer and diabetes data (batch results included)."""

import json
import warnings

import numpy as np
import pandas as pd
import pytest
from threadpoolctl import threadpool_limits

from quorix.data.local_dataset import LocalDataSet
from quorix.testsuite import validation_suite
from quorix.testsuite.validation_suite import LocalTestSuite
from quorix.utils.helper import NumpyEncoder


def _bundled(loader, task):
    bunch = loader(as_frame=True)
    frame = bunch.frame.rename(columns={"target": "y"})
    frame.columns = [str(c).replace(" ", "_") for c in frame.columns]
    ds = LocalDataSet().load_dataframe(frame, name=loader.__name__[5:])
    ds.set_task_type(task)
    ds.set_random_split(test_ratio=0.3, random_state=0)
    return ds


@pytest.fixture(scope="module", params=["breast_cancer", "diabetes"])
def bundled(request):
    from sklearn import datasets

    from quorix.models import QxXGBClassifier, QxXGBRegressor

    if request.param == "breast_cancer":
        ds = _bundled(datasets.load_breast_cancer, "Classification")
        models = [QxXGBClassifier(n_estimators=6, max_depth=2, nthread=1, name=n) for n in ("xgb1", "xgb2")]
    else:
        ds = _bundled(datasets.load_diabetes, "Regression")
        models = [QxXGBRegressor(n_estimators=6, max_depth=2, nthread=1, name=n) for n in ("xgb1", "xgb2")]
    X, y, _ = ds.get_X_y_data("train")
    with threadpool_limits(limits=1):
        for i, model in enumerate(models):
            model.set_params(max_depth=2 + i)
            model.fit(X, y)
    return ds, models


def _json(value):
    return json.loads(json.dumps(value, cls=NumpyEncoder))


def _equal_tables(loaded, given):
    if given is None:
        assert loaded is None
    elif isinstance(given, pd.DataFrame):
        # The record keeps labels as JSON texts: row labels (and number labels of columns)
        # come back as their text forms.
        def text(label):
            return tuple(str(p) for p in label) if isinstance(label, tuple) else str(label)

        expected = given.copy()
        expected.index = [str(i) for i in expected.index]
        expected.columns = [text(c) for c in expected.columns]
        loaded = loaded.copy()
        loaded.columns = [text(c) for c in loaded.columns]
        if expected.shape[1] == 0:
            assert loaded.shape[1] == 0 or isinstance(loaded, dict)
            return
        pd.testing.assert_frame_equal(loaded.reindex(columns=expected.columns), expected, check_dtype=False,
                                      check_column_type=False, check_index_type=False, check_names=False)
    elif isinstance(given, dict):
        assert list(loaded) == list(given)
        for key in given:
            _equal_tables(loaded[key], given[key])
    else:
        assert isinstance(loaded, list) and len(loaded) == len(given)
        for back, table in zip(loaded, given):
            _equal_tables(back, table)


CALLS = [
    ("explain_pdp", dict(features=None, sample_size=60, grid_resolution=4)),
    ("explain_ale", dict(features=None, sample_size=60, grid_resolution=4)),
    ("interpret_effects", dict(features=None, grid_size=10)),
    ("explain_pdp", dict(features=("mean_radius", "mean_texture"), grid_resolution=4)),
    ("explain_pfi", dict(sample_size=None, n_repeats=1)),
    ("diagnose_accuracy_table", {}),
    ("diagnose_slicing_accuracy", dict(features=None, bins=4)),
    ("diagnose_robustness", dict(n_repeats=1, noise_levels=(0.1, 0.2))),
    ("diagnose_reliability", {}),
    ("compare_accuracy_table", {}),
    ("compare_slicing_accuracy", dict(features="FEATURE", bins=4)),
    ("interpret_fi", {}),
    ("interpret_ei", {}),
    ("interpret_fi_pointwise", dict(sample_index=1)),
    ("explain_lime", dict(sample_index=1)),
    ("explain_hstatistic", dict(features="PAIR", sample_size=40, grid_resolution=3)),
    ("diagnose_residual_analysis", dict(features="FEATURE")),
    ("diagnose_resilience", dict(n_clusters=3)),
    ("diagnose_overfit_slices", dict(features="FEATURE", bins=4)),
    ("compare_robustness", dict(n_repeats=1)),
    ("compare_reliability", {}),
]


def test_results_register_load_back_equal_and_export(bundled, tmp_path, monkeypatch):
    ds, models = bundled
    first = ds.feature_names[0]
    suite = LocalTestSuite(dataset=ds, model=models[0], models=models, name="round-trip-" + ds.name)
    registered = {}
    for i, (name, kwargs) in enumerate(CALLS):
        kwargs = dict(kwargs)
        if kwargs.get("features") in (("mean_radius", "mean_texture"), "PAIR"):
            kwargs["features"] = tuple(ds.feature_names[:2])
        if kwargs.get("features") == "FEATURE":
            kwargs["features"] = first
        with threadpool_limits(limits=1):
            result = getattr(suite, name)(**kwargs)
        with warnings.catch_warnings():
            warnings.simplefilter("error", UserWarning)
            suite.register("r%d" % i, result)
        registered["r%d" % i] = result
    for register_name, result in registered.items():
        record = suite.load_registered_test(register_name)
        assert record["key"] == result.key
        assert record["value"] == _json(result.value) and record["inputs"] == _json(result.inputs)
        _equal_tables(record["table"], result.table)
    assert isinstance(suite.load_registered_test("r0")["table"], list)  # the batch of every feature
    seen = []
    monkeypatch.setattr(validation_suite, "create_html_reprt", lambda name, entries: seen.extend(entries) or "x")
    suite.export_report(str(tmp_path / "report.html"))
    assert sorted(e["name"] for e in seen) == sorted(registered)
    assert all(json.loads(e["tables"]) is not None for e in seen)
