import numpy as np
import pandas as pd
import pytest
from sklearn.base import clone
from sklearn.exceptions import NotFittedError

from quorix.data.preprocessing.imputataion import DataImputation, IndicatorImputer

NAN = np.nan


# --- the imputer ----------------------------------------------------------------------


@pytest.mark.parametrize(
    "values, params, fill, indicators",
    [
        ([1, NAN, 3], {}, 2.0, ["income_missing_nan"]),
        ([1.0, 2.0, 3.0], {}, 2.0, []),
        ([1, 2, 10, NAN, 4], {"strategy": "median"}, 3.0, ["income_missing_nan"]),
        ([3, 1, 3, 1, NAN], {"strategy": "most_frequent"}, 1.0, ["income_missing_nan"]),  # ties: the smallest
        (["b", "a", "b", "a"], {"strategy": "most_frequent"}, "a", []),
        ([NAN, NAN], {"strategy": "mean"}, NAN, ["income_missing_nan"]),
        ([-1, 2, 4], {"missing_values": -1}, 3.0, ["income_missing_-1"]),
        (["1.5", "2"], {}, 1.75, []),  # texts that read as numbers are numeric
        ([5, 999, 7], {"special_values": [999, 7]}, 5.0, ["income_special_999", "income_special_7"]),
        ([1, NAN, 4], {"strategy": "constant", "fill_value": -9}, -9, ["income_missing_nan"]),
    ],
)
def test_fill_values_and_indicator_names(values, params, fill, indicators):
    imputer = IndicatorImputer(**params).fit(pd.DataFrame({"income": values}))
    got = imputer.imputation_values_["income"]
    assert got == fill or (np.isnan(fill) and np.isnan(got))
    assert imputer.indicator_columns_.get("income", []) == indicators
    assert list(imputer.get_feature_names_out()) == ["income"] + indicators


def test_transform_fills_and_marks():
    X = pd.DataFrame({"income": [1, NAN, 3]})
    before = X.copy()
    out = IndicatorImputer().fit(X).transform(X)
    assert out["income"].tolist() == [1.0, 2.0, 3.0] and out["income_missing_nan"].tolist() == [0.0, 1.0, 0.0]
    assert (out.dtypes == np.float64).all() and X.equals(before)
    empty = IndicatorImputer().fit(pd.DataFrame({"v": [NAN, NAN]})).transform(pd.DataFrame({"v": [NAN, NAN]}))
    assert empty["v"].isna().all() and empty["v_missing_nan"].tolist() == [1.0, 1.0]


@pytest.mark.parametrize(
    "values, params, name, marks",
    [
        # A placeholder other than NaN is marked as well as real gaps.
        ([-1, 2, NAN, 4], {"missing_values": -1}, "x_missing_-1", [1, 0, 1, 0]),
        # A special value on numbers is compared by value.
        ([5.0, 999.0, 7.0, 999.0], {"special_values": [999]}, "x_special_999", [0, 1, 0, 1]),
        # The kind of an indicator comes from the fit, not from the words in its name.
        ([7, NAN, 3, 7], {"special_values": [7]}, "x_special_7", [1, 0, 0, 1]),
        # Texts compare as texts.
        (["999", "a", "999", "a"], {"strategy": "most_frequent", "special_values": ["999"]}, "x_special_999",
         [1, 0, 1, 0]),
    ],
)
@pytest.mark.parametrize("label", ["x", "missing_count"])
def test_indicators_follow_what_the_fit_recorded(values, params, name, marks, label):
    X = pd.DataFrame({label: values})
    name = name.replace("x_", label + "_", 1)
    imputer = IndicatorImputer(**params).fit(X)
    out = imputer.transform(X)
    assert out[name].astype(int).tolist() == marks
    assert not out[label].isin(params.get("special_values", []) + [params.get("missing_values")]).any()
    assert out[label].notna().all()


def test_text_columns_keep_their_types():
    X = pd.DataFrame({"code": ["x", "999", None, "x"]})
    out = IndicatorImputer(strategy="most_frequent", special_values=["999"]).fit(X).transform(X)
    assert out["code"].tolist() == ["x", "x", "x", "x"]
    assert out["code_missing_nan"].dtype.kind == "i" and out["code_special_999"].dtype == bool


def test_without_indicators_and_by_given_labels():
    X = pd.DataFrame({"a": [1.0, NAN], "b": [NAN, 2.0]})
    plain = IndicatorImputer(add_indicators=False).fit(X)
    assert list(plain.transform(X).columns) == ["a", "b"] and list(plain.get_feature_names_out()) == ["a", "b"]
    assert plain.indicator_columns_ == {"a": ["a_missing_nan"], "b": ["b_missing_nan"]}
    full = IndicatorImputer().fit(X)
    assert list(full.get_feature_names_out(["b", "a"])) == ["b", "a", "b_missing_nan", "a_missing_nan"]
    arr = IndicatorImputer().fit(np.array([[1.0, NAN], [3.0, 4.0]]))
    assert list(arr.get_feature_names_out()) == ["0", "1", "1_missing_nan"]
    assert arr.transform(np.array([[NAN, NAN]])).iloc[0].tolist() == [2.0, 4.0, 1.0]
    assert clone(IndicatorImputer(special_values=[1])).get_params()["special_values"] == [1]


@pytest.mark.parametrize(
    "values, params, error, message",
    [
        ([1, NAN], {"strategy": "constant"}, ValueError, "`fill_value` must be specified when `strategy='constant'`."),
        (["a", "b"], {}, TypeError, "Imputation strategy 'mean' is not supported for non-numeric data types."),
        (["a", "b"], {"strategy": "median"}, TypeError,
         "Imputation strategy 'median' is not supported for non-numeric data types."),
        ([1, 2], {"strategy": "Mean"}, ValueError, "'Mean'"),  # unknown strategies are refused at fit
        ([NAN, NAN], {"strategy": "most_frequent"}, IndexError, ""),
        ([1, 2], {"special_values": 999}, TypeError, ""),
    ],
)
def test_fit_refusals_leave_nothing_fitted(values, params, error, message):
    imputer = IndicatorImputer(**params)
    with pytest.raises(error) as info:
        imputer.fit(pd.DataFrame({"v": values, "w": values}))
    assert message in str(info.value)
    assert not hasattr(imputer, "imputation_values_") and not hasattr(imputer, "indicator_columns_")
    with pytest.raises(NotFittedError):
        imputer.transform(pd.DataFrame({"v": values}))


def test_failed_refit_keeps_the_previous_fit():
    imputer = IndicatorImputer().fit(pd.DataFrame({"v": [1.0, 3.0]}))
    with pytest.raises(TypeError):
        imputer.fit(pd.DataFrame({"v": [2.0, 2.0], "t": ["a", "b"]}))
    assert imputer.imputation_values_ == {"v": 2.0} and imputer.feature_names_ == ["v"]


# --- the step -------------------------------------------------------------------------


def test_default_run_configures_every_column(people):
    step = DataImputation(people)
    result = step.run()
    assert result.key == "data_preprocess_imputing" and result.data == "people" and result.value is step.config
    assert list(step.config) == ["age", "city", "income", "grade", "y"]
    strategies = {name: rec["imputer"].strategy for name, rec in step.config.items()}
    assert strategies == {"age": "mean", "city": "most_frequent", "income": "mean", "grade": "most_frequent",
                          "y": "mean"}
    assert step.config["grade"]["imputer"].imputation_values_["grade"] == 2.0  # codes convert to numbers
    assert step.config["city"]["fidx"] == 1 and step.fitted_
    inputs = result.inputs
    assert list(inputs) == ["add_indicators", "dataset", "features", "fill_value", "method", "missing_values",
                            "special_values"]
    assert np.isnan(inputs.pop("missing_values"))
    assert inputs == {"add_indicators": True, "dataset": "main", "features": None, "fill_value": None,
                      "method": "mean", "special_values": None}
    assert step.all_feature_names_out_ == ["age", "age_missing_nan", "city", "city_missing_nan", "income",
                                           "income_missing_nan", "grade", "y"]


@pytest.mark.parametrize(
    "method, fill_value, strategy",
    [("median", None, "most_frequent"), ("constant", "z", "constant"), ("most_frequent", None, "most_frequent")],
)
def test_categorical_strategies(people, method, fill_value, strategy):
    step = DataImputation(people)
    step.run(features="city", method=method, fill_value=fill_value)
    assert list(step.config) == ["city"] and step.config["city"]["imputer"].strategy == strategy


def test_special_values_take_their_place_in_the_layout(people):
    step = DataImputation(people)
    step.run(features=["city", "income", "age", "nope"], special_values=[999.0])
    assert list(step.config) == ["age", "city", "income"]
    assert step.all_feature_names_out_ == ["age", "age_missing_nan", "city", "city_missing_nan", "income",
                                           "income_missing_nan", "income_special_999.0", "grade", "y"]
    raw = pd.DataFrame(people.get_data(), columns=people.all_feature_names)
    before = raw.copy()
    out = step.transform(raw)
    assert list(out) == ["age", "city", "income"] and raw.equals(before)
    income = out["income"]
    assert list(income.columns) == ["income", "income_missing_nan", "income_special_999.0"]
    assert income["income_special_999.0"].tolist() == [0, 0, 1, 0, 0, 0, 0, 0]
    assert income["income"].iloc[2] == income["income"].iloc[4] == pytest.approx(np.mean([10.5, 20.5, 40.5, 60.5,
                                                                                          70.5, 80.5]))
    # A frame lacking a configured column: the imputer sees it as missing everywhere.
    lacking = step.transform(raw.drop(columns="age"))
    assert lacking["age"]["age_missing_nan"].tolist() == [1.0] * 8
    # An array must be in the output layout.
    wide = np.zeros((2, len(step.all_feature_names_out_)))
    assert step.transform(wide)["income"].shape == (2, 3)
    with pytest.raises(ValueError):
        step.transform(people.get_data())


def test_run_refusals(people):
    step = DataImputation(people)
    with pytest.raises(ValueError, match="`fill_value` must be specified"):
        step.run(method="constant")
    assert not step.fitted_  # the failed run leaves the step unfitted ...
    with pytest.raises(NotFittedError):
        step.transform(pd.DataFrame(people.get_data(), columns=people.all_feature_names))
    empty = step.run(features=[], method="constant")  # ... and nothing to fit is no error
    assert empty.value == {} and step.all_feature_names_out_ == step.all_feature_names_in_ and step.fitted_
    with pytest.raises(TypeError) as info:
        DataImputation(people).run(dataset=None)
    assert str(info.value) == "Argument 'dataset' has incorrect type (expected str, got NoneType)"
    plain = DataImputation(people)
    plain.run(add_indicators=False)
    assert plain.all_feature_names_out_ == plain.all_feature_names_in_
    assert DataImputation(people).inverse_transform(None) == {}


def test_text_in_a_numerical_column_is_refused_for_the_mean(people):
    df = pd.DataFrame(people.get_data(), columns=people.all_feature_names)
    df["label"] = ["p", "q"] * 4
    from quorix.data.local_dataset import LocalDataSet

    ds = LocalDataSet().load_dataframe(df[["label", "y"]])
    ds.meta_catalog.set_feature_type("label", "numerical")
    with pytest.raises(TypeError, match="^Imputation strategy 'mean' is not supported for non-numeric data types.$"):
        DataImputation(ds).run(features="label")
