"""Local explanations of one prediction: LIME and SHAP."""

import logging

import numpy as np
import pandas as pd
import pytest

from quorix.testsuite.explain.lime import LIMEExplainer
from quorix.testsuite.explain.shap import SHAPExplainer, positive_class_values

from .conftest import dataset, regressor


def check_stem_chart(result, key):
    """The chart lists the features by ascending absolute contribution, with the stems on
    the feature names; the explainability view can title it and move its grid."""
    options = result.options
    contributions = result.value[key]
    order = np.argsort(np.abs(contributions))
    names = list(result.value["Name"][order])
    assert options["yAxis"][0]["data"] == names
    bars = options["series"][0]
    assert bars["type"] == "bar" and [d["value"] for d in bars["data"]] == pytest.approx(list(contributions[order]))
    for stem in options["series"][1:]:
        assert stem["type"] == "line" and stem["data"][0][1] == stem["data"][1][1] == stem["name"] in names
    assert "title" not in options
    options.update(title={"text": "LIME"}, figsize={"width": 400, "height": 400})
    options["grid"]["left"] = "5%"


def test_lime_regression(reg_ds, reg_model):
    result = LIMEExplainer(reg_ds, reg_model).run()
    assert result.key == "explain_lime"
    assert result.inputs == {"centered": True, "dataset": "test", "random_state": 0, "sample_index": 0}
    assert list(result.value) == ["Name", "Value", "Contribution", "Coefficient"]
    assert list(result.table.columns) == ["Name", "Value", "Contribution", "Coefficient"]
    X = reg_ds.get_X_y_data(dataset="test")[0]
    np.testing.assert_array_equal(result.value["Value"], X[0])
    coef = result.value["Coefficient"]
    assert coef[0] == pytest.approx(2.0, abs=0.05) and coef[1] == pytest.approx(-1.0, abs=0.05)
    np.testing.assert_allclose(result.value["Contribution"][:2], coef[:2] * (X[0, :2] - X[:, :2].mean(axis=0)))
    share = np.mean(X[:, 2] == X[0, 2])
    assert result.value["Contribution"][2] == pytest.approx(coef[2] * (1 - share))
    again = LIMEExplainer(reg_ds, reg_model).run()
    np.testing.assert_array_equal(again.value["Coefficient"], coef)
    check_stem_chart(result, "Contribution")


def test_lime_uncentred_and_a_category_every_row_shares(mixed_frame):
    frame = mixed_frame.assign(k=7.0, m=np.linspace(1, 2, len(mixed_frame)))
    ds = dataset(frame)
    ds.set_feature_type("k", "categorical")
    ds.set_feature_type("m", "mixed")
    model = regressor(lambda X: 2 * X[:, 0] + X[:, 3] + 3 * X[:, 4])
    X = ds.get_X_y_data(dataset="test")[0]
    centred = LIMEExplainer(ds, model).run(sample_index=-1)
    names = list(ds.feature_names)
    k, m = names.index("k"), names.index("m")
    assert centred.value["Contribution"][k] == 0.0
    # A type neither numerical nor categorical is centred on its mean like a numerical one.
    assert centred.value["Contribution"][m] == pytest.approx(centred.value["Coefficient"][m] * (X[-1, m] - X[:, m].mean()))
    plain = LIMEExplainer(ds, model).run(sample_index=-1, centered="")
    np.testing.assert_allclose(plain.value["Contribution"][:2], plain.value["Coefficient"][:2] * X[-1, :2])
    assert plain.value["Contribution"][k] == plain.value["Coefficient"][k]


def test_lime_classification_explains_class_one(cls_ds, cls_model):
    result = LIMEExplainer(cls_ds, cls_model).run(sample_index=3)
    assert result.value["Coefficient"].shape == (3,)
    assert result.value["Coefficient"][0] > 0 > result.value["Coefficient"][1]


def test_shap_with_one_baseline_row_is_exact():
    frame = pd.DataFrame({"x0": [0.0, 5.0, 1.0], "x1": [0.0, 5.0, 2.0], "y": [0.5, 25.3, 8.1]})
    ds = dataset(frame, n_test=1)
    state = np.random.get_state()[1].copy()
    result = SHAPExplainer(ds, regressor(lambda X: 2 * X[:, 0] + 3 * X[:, 1])).run(baseline_sample_index=0)
    np.testing.assert_allclose(result.value["Effect"], [2.0, 6.0], atol=1e-12)
    assert np.array_equal(np.random.get_state()[1], state)
    assert result.key == "explain_shap" and list(result.value) == ["Name", "Value", "Effect"]
    assert list(result.inputs) == ["baseline_dataset", "baseline_sample_index", "baseline_sample_size", "dataset",
                                   "random_state", "sample_index"]


def test_shap_sampled_background(reg_ds, reg_model):
    result = SHAPExplainer(reg_ds, reg_model).run(sample_index=-1, baseline_sample_size=10, random_state=2)
    X = reg_ds.get_X_y_data(dataset="test")[0]
    np.testing.assert_array_equal(result.value["Value"], X[-1])
    check_stem_chart(result, "Effect")
    again = SHAPExplainer(reg_ds, reg_model).run(sample_index=-1, baseline_sample_size=10, random_state=2)
    np.testing.assert_array_equal(again.value["Effect"], result.value["Effect"])
    assert logging.getLogger("shap").level == logging.WARNING


def test_shap_classification_gives_class_one_values(cls_ds, cls_model):
    result = SHAPExplainer(cls_ds, cls_model).run(baseline_sample_index=0)
    X_test = cls_ds.get_X_y_data(dataset="test")[0]
    X_base = cls_ds.get_X_y_data(dataset="train")[0]
    p = cls_model.predict_proba(np.vstack([X_test[:1], X_base[:1]]))[:, 1]
    assert result.value["Effect"].shape == (3,)
    assert result.value["Effect"].sum() == pytest.approx(p[0] - p[1])  # the SHAP values add up


@pytest.mark.parametrize("layout", ["list", "features x classes", "classes x features", "one row"])
@pytest.mark.parametrize("n_features", [2, 3])
def test_positive_class_values_from_any_layout(layout, n_features):
    class1 = np.arange(1.0, n_features + 1)
    pair = np.stack([-class1, class1])  # classes x features
    values = {"list": [pair[0], pair[1]], "features x classes": pair.T, "classes x features": pair,
              "one row": pair.T[None]}[layout]
    if layout == "classes x features" and n_features == 2:
        values = pair.T  # a 2 x 2 array is read as features x classes
    np.testing.assert_array_equal(positive_class_values(values, n_features), class1)


@pytest.mark.parametrize("explainer, kwargs, match", [
    (SHAPExplainer, dict(sample_index=True), "expected int, got bool"),
    (SHAPExplainer, dict(sample_index=np.int64(0)), "expected int, got numpy.int64"),
    (SHAPExplainer, dict(dataset=None), "expected str, got NoneType"),
    (LIMEExplainer, dict(random_state=1.0), "expected int, got float"),
])
def test_type_refusals(reg_ds, reg_model, explainer, kwargs, match):
    with pytest.raises(TypeError, match=match):
        explainer(reg_ds, reg_model).run(**kwargs)
    assert reg_model.calls == 0


@pytest.mark.parametrize("explainer", [LIMEExplainer, SHAPExplainer])
def test_sample_index_past_the_end(reg_ds, reg_model, explainer):
    # refused as the suite refuses it, before the model is asked
    with pytest.raises(ValueError, match=r"^sample_index must be the index of a row of the 'test' split, which has 30 "
                                         r"rows \(0 to 29, or -30 to -1 from its end\), got 30\.$"):
        explainer(reg_ds, reg_model).run(sample_index=30)
