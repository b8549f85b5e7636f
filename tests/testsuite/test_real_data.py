"""The suite on scikit-learn's bundled real data sets (no download), as a new user meets it:
unnamed models keep their own place in comparisons and reports, and a three-class target
is refused with a message that says why."""

import json
import re

import numpy as np
import pytest
from sklearn.datasets import load_breast_cancer, load_diabetes, load_wine

import quorix
from quorix.models import QxLGBMClassifier, QxXGBClassifier, QxXGBRegressor
from quorix.models.model_catalog import LocalModelZoo


def bundled(loader, name):
    ds = quorix.DataSet(name)
    ds.load_dataframe(loader(as_frame=True).frame)
    ds.set_target("target")
    ds.set_random_split(test_ratio=0.2, random_state=0)
    return ds


def test_unnamed_classifiers_on_breast_cancer_keep_their_place_in_comparisons_and_report(tmp_path):
    ds = bundled(load_breast_cancer, "breast-cancer")
    X, y, _ = ds.get_X_y_data("train")
    a = QxXGBClassifier(max_depth=3, n_estimators=30, n_jobs=1).fit(X, y.ravel())
    b = QxLGBMClassifier(n_estimators=30, n_jobs=1, verbose=-1).fit(X, y.ravel())
    ts = quorix.TestSuite(ds, a, models=[a, b], name="breast-cancer-review")
    acc = ts.diagnose_accuracy_table()
    cmp = ts.compare_accuracy_table()
    labels = ["QxXGBClassifier", "QxLGBMClassifier"]
    assert acc.model == labels[0] and cmp.model == labels and list(cmp.value) == labels
    assert cmp.value[labels[0]] == acc.value
    assert cmp.value[labels[1]] != cmp.value[labels[0]]
    assert list(cmp.table.columns.get_level_values(0).unique()) == labels
    assert cmp.options["AUC"]["xAxis"][0]["data"] == labels
    assert a.name is None and b.name is None
    ts.register("accuracy", acc)
    ts.register("comparison", cmp)
    assert ts.load_registered_test("comparison")["model"] == labels
    page = tmp_path / "report.html"
    ts.export_report(str(page))
    text = page.read_text(encoding="utf-8")
    assert "QxLGBMClassifier" in text and "QxXGBClassifier" in text
    assert not re.search(r'"model":\s*"?null', text)


def test_two_unnamed_regressors_of_one_class_on_diabetes_get_a_suffix():
    ds = bundled(load_diabetes, "diabetes")
    X, y, _ = ds.get_X_y_data("train")
    shallow = QxXGBRegressor(max_depth=1, n_estimators=20, n_jobs=1).fit(X, y.ravel())
    deep = QxXGBRegressor(max_depth=4, n_estimators=20, n_jobs=1).fit(X, y.ravel())
    ts = quorix.TestSuite(ds, shallow, models=[shallow, deep], name="diabetes-review")
    labels = ["QxXGBRegressor", "QxXGBRegressor-2"]
    robust = ts.compare_robustness(n_repeats=2)
    assert robust.model == labels and list(robust.value) == labels
    assert [s["name"] for s in robust.options["series"]] == labels
    sliced = ts.compare_slicing_accuracy(features="bmi")
    assert list(sliced.value) == labels
    mse = {label: [r["MSE"] for r in sliced.value[label]] for label in labels}
    assert mse[labels[0]] != mse[labels[1]]
    assert json.dumps(sliced.options).count('"QxXGBRegressor-2"') >= 1


def test_wine_three_classes_are_refused_before_any_model_runs():
    ds = bundled(load_wine, "wine")
    assert ds.task_type == "Classification"  # the data set itself loads
    X, y, _ = ds.get_X_y_data("train")
    assert sorted(np.unique(y)) == [0.0, 1.0, 2.0]
    # a model fitted on a binary cut of the target: the suite must not score it as garbage
    model = QxXGBClassifier(max_depth=2, n_estimators=5, n_jobs=1).fit(X, (y.ravel() > 0).astype(int))
    ts = quorix.TestSuite(ds, model, models=[model], name="wine-review")
    message = r"The target 'target' has 3 classes: only binary classification \(two classes\) is supported\."
    for operation in ("diagnose_accuracy_table", "diagnose_robustness", "diagnose_reliability",
                      "diagnose_slicing_accuracy", "compare_accuracy_table"):
        with pytest.raises(ValueError, match=message):
            getattr(ts, operation)()
    with pytest.raises(ValueError, match=message):
        LocalModelZoo(ds, models={"xgb": QxXGBClassifier(n_jobs=1)}, name="wine-zoo").train("xgb")
    assert ds.summary().table["summary"] is not None
