"""Constants, helpers and exceptions that every module relies on."""

import inspect
import json

import numpy as np
import pandas as pd
import pytest

from quorix import exceptions
from quorix.utils import constants as C
from quorix.utils.helper import add_docs, convert_timestamp_to_datetime, hash_list_dict, NumpyEncoder, safe_execute


def test_constants():
    assert (C.REGRESSION, C.CLASSIFICATION) == ("Regression", "Classification")
    assert (C.NUMERICAL, C.CATEGORICAL) == ("numerical", "categorical")
    assert C.REGRESSION_METRICS[0] == C.REGRESSION_METRIC_DEFAULT == "MSE"
    assert C.CLASSIFICATION_METRIC_DEFAULT == "AUC" and C.CLASSIFICATION_METRICS[0] == "ACC"
    assert {"MSE", "MAE"} <= set(C.REGRESSION_METRICS) and {"ACC", "AUC"} <= set(C.CLASSIFICATION_METRICS)
    assert len({C.QUORIX_TEST_TAG, C.QUORIX_MODEL_TAG, C.QUORIX_DATASET_TAG}) == 3
    assert C.EFFECT_NAME[1:] == ("main_effect", "interaction")


@pytest.mark.parametrize(
    "name", ["EmptyDataset", "EmptyModel", "ComparisonNotEnable", "InvalidArgument", "ModelNotSupported",
             "CorruptedBuiltInDataset"])
def test_exceptions_carry_their_message_and_are_not_value_errors(name):
    cls = getattr(exceptions, name)
    err = cls("Invalid data shape.")
    assert str(err) == "Invalid data shape."
    assert isinstance(err, exceptions.QuorixException) and not isinstance(err, ValueError)


def test_safe_execute_returns_default_on_error_only():
    @safe_execute(np.nan)
    def div(y, prediction, sample_weight=None):
        return y / prediction

    assert div(1, 2) == 0.5 and div(y=1, prediction=4) == 0.25
    assert np.isnan(div(1, 0))
    assert div.__name__ == "div"

    @safe_execute(0)
    def interrupted():
        raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        interrupted()


def test_add_docs_keeps_the_function():
    def op(self, grid_resolution: int = 10):
        pass

    out = add_docs("Doc text.")(op)
    assert out is op and op.__doc__ == "Doc text."
    assert inspect.signature(op).parameters["grid_resolution"].default == 10
    assert add_docs(None)(op).__doc__ is None


def test_hash_list_dict():
    t = (1, 2)
    assert hash_list_dict(None) is None and hash_list_dict(t) is t
    assert hash_list_dict("a") == "a" and hash_list_dict(0.1) == 0.1
    assert hash_list_dict([1, [2]]) == (1, [2])
    cfg = {"g": {"lower": None}}
    out = hash_list_dict(cfg)
    assert out == cfg and out is not cfg and out["g"] is not cfg["g"]


def test_numpy_encoder_round_trip():
    record = {
        "a": np.int64(3), "b": np.array([1.5, 2.0]), "c": np.bool_(True), "d": np.float32(0.25),
        "e": pd.Timestamp("2024-01-02"), "f": {1}, "g": pd.Series([1, 2]),
        "h": pd.DataFrame({"x": [1]}), "i": object(), "j": float("nan"),
    }
    out = json.loads(json.dumps(record, cls=NumpyEncoder))
    assert out["a"] == 3 and out["b"] == [1.5, 2.0] and out["c"] is True and out["d"] == 0.25
    assert out["e"].startswith("2024-01-02") and out["f"] == [1] and out["g"] == [1, 2]
    assert out["h"] == {"index": [0], "columns": ["x"], "data": [[1]]}
    assert out["i"] == "<object>" and np.isnan(out["j"])


def test_convert_timestamp():
    import datetime

    ms = 1_700_000_000_000
    assert convert_timestamp_to_datetime(ms) == datetime.datetime.fromtimestamp(ms / 1000).strftime(
        "%Y-%m-%d %H:%M:%S")
    assert convert_timestamp_to_datetime(None) == ""
