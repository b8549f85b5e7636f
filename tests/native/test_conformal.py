import numpy as np
import pytest

from quorix import _native

RNG = np.random.default_rng(0)


@pytest.mark.parametrize(
    "values",
    [
        RNG.normal(size=1),
        RNG.normal(size=2),
        RNG.normal(size=101),
        RNG.integers(0, 4, size=50).astype(float),  # ties
        np.array([1.0, np.inf]),  # NumPy's interpolation turns inf - inf into NaN
        np.array([-np.inf, 0.0, 2.0]),
        np.array([0.5, np.nan, 1.0]),
        # large samples are narrowed in parallel before the selection
        RNG.normal(size=70000),
        np.sort(RNG.normal(size=70000)),
        RNG.integers(0, 3, size=100000).astype(float),
    ],
)
def test_quantile_equals_numpy_linear_quantile(values):
    for q in [0.0, 1e-6, 0.1, 0.25, 1 / 3, 0.5, 0.9, 0.999, 1 - 1e-7, 1.0]:
        with np.errstate(invalid="ignore"):
            expected = np.quantile(values, q)
        np.testing.assert_array_equal(_native.conformal_quantile(values, q), expected)


@pytest.mark.parametrize(
    "values, q, error, message",
    [
        (np.ones(3), 1.5, ValueError, "Quantiles must be in the range"),
        (np.ones(3), -0.1, ValueError, "Quantiles must be in the range"),
        (np.ones(3), np.nan, ValueError, "Quantiles must be in the range"),
        (np.ones(0), 0.5, IndexError, "out of bounds"),
    ],
)
def test_quantile_refusals_follow_numpy(values, q, error, message):
    with pytest.raises(error, match=message):
        np.quantile(values, q)
    with pytest.raises(error, match=message):
        _native.conformal_quantile(values, q)


def test_set_labels_index_like_numpy():
    prob = np.array([0.1, 0.9, 0.5])
    codes, width, covered = _native.prediction_sets(prob, 0.2, np.array([0, -1, -2]))
    assert codes.tolist() == [0, 1, 3] and width.tolist() == [1, 1, 0]
    assert covered.tolist() == [True, True, False]  # -1 and -2 count from the end
    assert _native.prediction_sets(prob, 0.2)[2] is None
    with pytest.raises(IndexError, match="index 2 is out of bounds for axis 1 with size 2"):
        _native.prediction_sets(prob, 0.2, np.array([0, 2, 5]))
