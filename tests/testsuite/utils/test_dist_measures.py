"""Distribution distances and the feature-by-feature comparison of two samples."""

import inspect
import warnings

import numpy as np
import pytest
from scipy import stats
from sklearn.preprocessing import StandardScaler

import qxcharts
from quorix.testsuite.utils import dist_measures as dm
from quorix.utils.constants import CATEGORICAL, NUMERICAL


# ----------------------------------------------------------------------- ecdf, energy

def test_ecdf_values_and_shares():
    values, shares = dm.ecdf(np.array([3, 1, 3, 2]))
    assert values.tolist() == [1, 2, 3] and shares.tolist() == [0.25, 0.5, 1.0]
    values, shares = dm.ecdf(np.array([[3.0, 1.0], [3.0, 2.0]]))  # flattened
    assert values.tolist() == [1.0, 2.0, 3.0] and shares.tolist() == [0.25, 0.5, 1.0]
    with pytest.raises(IndexError, match="^a has no values"):  # a ValueError too
        dm.ecdf(np.array([]))


def test_energy_dist():
    rng = np.random.default_rng(0)
    x = rng.normal(size=(30, 3))
    assert dm.energy_dist(x, x) == pytest.approx(0.0, abs=1e-12)
    assert dm.energy_dist(np.array([[0.0, 0.0]]), np.array([[3.0, 4.0]])) == pytest.approx(10.0)
    with pytest.raises(ValueError, match="2-dimensional"):
        dm.energy_dist(np.arange(3.0), np.arange(3.0))
    with pytest.raises(ValueError, match="Incompatible dimension"):
        dm.energy_dist(np.ones((2, 3)), np.ones((2, 4)))
    with pytest.raises(ValueError, match="non-empty"):
        dm.energy_dist(np.ones((0, 3)), np.ones((2, 3)))


# ----------------------------------------------------------------------- PSI

@pytest.mark.parametrize(
    "expected, actual, buckettype, want",
    [
        (np.arange(10), np.zeros(10), "uniform", 8.2831),
        (np.array([0, 1]), np.array([5, 5]), "uniform", 8.5155),
        # unknown method: the edges are 0, 10, ..., 100, so 150 is not counted
        (np.array([5.0, 150.0]), np.array([5.0, 5.0]), "other", 0.3466),
        (np.array([5.0, 150.0]), np.array([5.0, 5.0]), "uniform", 0.3466 + 4.2577),
        # constant expected sample: every edge is the constant
        (np.full(4, 2.0), np.array([2.0, 2.0, 3.0, 1.0]), "uniform", 0.3466),
    ],
)
def test_psi_hand_computed(expected, actual, buckettype, want):
    assert dm._calculate_psi(expected, actual, buckettype) == pytest.approx(want, abs=1e-4)


def test_psi_identical_samples_and_empty_actual():
    x = np.random.default_rng(1).normal(size=200)
    for method in ("uniform", "quantile"):
        assert dm._calculate_psi(x, x, method) == 0.0
        assert np.isnan(dm._calculate_psi(x, np.array([]), method))


def test_psi_two_dimensional():
    rng = np.random.default_rng(2)
    e, a = rng.normal(size=(50, 3)), rng.normal(0.5, 1, size=(40, 3))
    per_col = dm._calculate_psi(e, a)
    assert per_col.shape == (3,)
    assert per_col.tolist() == [dm._calculate_psi(e[:, j], a[:, j]) for j in range(3)]
    rows = dm._calculate_psi(e.T, a.T, "quantile", 5, 1)
    assert rows.tolist() == [dm._calculate_psi(e[:, j], a[:, j], "quantile", 5) for j in range(3)]
    one = dm._calculate_psi(e[:, :1], a[:, :1])
    assert np.ndim(one) == 0 and one == per_col[0]
    # a single variable laid out as a row is still measured over its values
    assert dm._calculate_psi(e[:, :1].T, a[:, :1].T, axis=1) == per_col[0]
    with pytest.raises(IndexError):
        dm._calculate_psi(e, a[:, :2])
    with pytest.raises(ValueError, match="axis"):
        dm._calculate_psi(e, a, axis=2)


# ----------------------------------------------------------------------- dispatcher

METRICS = ["PSI", "WD1", "KS"]


@pytest.mark.parametrize("metric", METRICS)
def test_missing_values_are_removed(metric):
    with_nan = dm._calculate_distance_metric(np.array([1.0, np.nan, 2.0]), np.array([1.5, 3.0, np.nan]),
                                             distance_metric=metric)
    clean = dm._calculate_distance_metric(np.array([1.0, 2.0]), np.array([1.5, 3.0]),
                                          distance_metric=metric)
    assert with_nan == clean
    # None in an object sample is missing too; objects are measured on their codes
    mixed = dm._calculate_distance_metric(np.array([1.0, np.nan, 2.0]), np.array([1.5, 3.0, None]),
                                          distance_metric=metric)
    assert mixed == dm._calculate_distance_metric(np.array([0.0, 2.0]), np.array([1.0, 3.0]),
                                                  distance_metric=metric)


def test_results_against_scipy():
    rng = np.random.default_rng(3)
    x, y = rng.normal(size=300), rng.normal(0.2, 1.3, size=200)
    score, p = dm._calculate_distance_metric(x, y, distance_metric="KS")
    ref = stats.ks_2samp(x, y)
    assert (score, p) == (ref.statistic, ref.pvalue)
    scaler = StandardScaler().fit(np.hstack([x, y]).reshape(-1, 1))
    wd = stats.wasserstein_distance(scaler.transform(x.reshape(-1, 1)).ravel(),
                                    scaler.transform(y.reshape(-1, 1)).ravel())
    assert dm._calculate_distance_metric(x, y, "WD1")[0] == pytest.approx(wd, rel=1e-12)
    assert dm._calculate_distance_metric(x, y)[0] == dm._calculate_psi(x, y)
    assert dm._calculate_distance_metric(x, y, "PSI", "quantile", 7)[0] == dm._calculate_psi(x, y, "quantile", 7)


@pytest.mark.parametrize("n1, n2", [(8, 8), (30, 45), (700, 1100), (10000, 50), (12000, 9000)])
def test_ks_p_value_equals_ks_2samp(n1, n2):
    rng = np.random.default_rng(n1 + n2)
    x, y = rng.normal(size=n1), rng.normal(0.05, 1, size=n2)
    ref = stats.ks_2samp(x, y)
    assert dm._calculate_distance_metric(x, y, distance_metric="KS") == (ref.statistic, ref.pvalue)


@pytest.mark.parametrize("n1, n2, shift", [(300, 200, 0.2), (12000, 9000, 0.01), (12000, 9000, 0.08),
                                           (40000, 30000, 0.035), (40000, 30000, 0.3)])
def test_a_p_value_shown_at_four_decimals_reads_as_the_exact_one(n1, n2, shift):
    """The same statistic, and the p-value's text at four decimals that of ks_2samp's p-value;
    the p-value itself where it shows as more than zero."""
    rng = np.random.default_rng(n1 + n2)
    x, y = rng.normal(size=n1), rng.normal(shift, 1, size=n2)
    exact = dm._calculate_distance_metric(x, y, distance_metric="KS")
    shown = dm.ks_shown(x, y, 4)
    assert shown[0] == exact[0] and format(shown[1], "0.4f") == format(exact[1], "0.4f")
    if format(exact[1], "0.4f") != "0.0000" or exact[1] > 1e-7:
        assert shown[1] == exact[1]


def test_texts_are_measured_on_ordinal_codes():
    score, p = dm._calculate_distance_metric(np.array(["a", "b"]), np.array(["b", "c"]), distance_metric="KS")
    ref = stats.ks_2samp([0.0, 1.0], [1.0, 2.0])
    assert (score, p) == (ref.statistic, ref.pvalue)
    assert dm._calculate_distance_metric(np.array([True, False]), np.array([True, True]))[0] == \
        dm._calculate_psi(np.array([1.0, 0.0]), np.array([1.0, 1.0]))


def test_wd1_invariances():
    rng = np.random.default_rng(4)
    x, y = rng.normal(size=100), rng.normal(1, 2, size=80)
    base = dm._calculate_distance_metric(x, y, "WD1")[0]
    assert dm._calculate_distance_metric(x * 3 + 10, y * 3 + 10, "WD1")[0] == pytest.approx(base, rel=1e-12)
    assert dm._calculate_distance_metric(np.full(5, 2.0), np.full(3, 2.0), "WD1") == (0.0, None)


def test_p_value_only_for_ks():
    x, y = np.array([1.0, 2.0, 3.0]), np.array([2.0, 5.0])
    assert dm._calculate_distance_metric(x, y, "PSI")[1] is None
    assert dm._calculate_distance_metric(x, y, "WD1")[1] is None
    assert isinstance(dm._calculate_distance_metric(x, y, "KS")[1], float)


def test_empty_samples():
    x = np.array([1.0, 2.0])
    with pytest.warns(RuntimeWarning):
        score, p = dm._calculate_distance_metric(x, np.array([np.nan]), "KS")
    assert np.isnan(score) and np.isnan(p)
    with pytest.raises(ValueError, match="Distribution can't be empty."):
        dm._calculate_distance_metric(x, np.array([]), "WD1")
    assert np.isnan(dm._calculate_distance_metric(x, np.array([]), "PSI")[0])
    with pytest.raises(ValueError):
        dm._calculate_distance_metric(np.array([np.nan]), x, "PSI")


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda: dm._calculate_distance_metric([1.0], [2.0], "psi"), ValueError,
         "Distance metric `psi` is not supported."),
        (lambda: dm._calculate_distance_metric([1.0], [2.0], "energy"), ValueError,
         "Distance metric `energy` is not supported."),
        (lambda: dm._calculate_distance_metric([1.0], [2.0], psi_bins=True), TypeError,
         "Argument 'psi_bins' has incorrect type (expected int, got bool)"),
        (lambda: dm._calculate_distance_metric([1.0], [2.0], distance_metric=None), TypeError,
         "Argument 'distance_metric' has incorrect type (expected str, got NoneType)"),
        (lambda: dm._calculate_psi([1.0], [2.0], buckets=np.int64(3)), TypeError,
         "Argument 'buckets' has incorrect type (expected int, got numpy.int64)"),
        (lambda: dm._calculate_psi([1.0], [2.0], axis=None), TypeError,
         "Argument 'axis' has incorrect type (expected int, got NoneType)"),
        (lambda: dm._calculate_psi([1.0], [2.0], 1, 10, 0), TypeError,
         "Argument 'buckettype' has incorrect type (expected str, got int)"),
        (lambda: dm._calculate_psi(1, 2, "uniform", 10, 0, 5), TypeError,
         "_calculate_psi() takes at most 5 positional arguments (6 given)"),
        (lambda: dm._calculate_distance_metric([1.0]), TypeError,
         "_calculate_distance_metric() takes at least 2 positional arguments (1 given)"),
        (lambda: dm.ecdf([1.0], [2.0]), TypeError, "ecdf() takes exactly 1 positional argument (2 given)"),
        (lambda: dm._calculate_distance_metric([1.0], [2.0], psi_bins=0), ValueError,
         "psi_bins must be a number of buckets from 1 to 1000000, got 0."),
        (lambda: dm.energy_dist([1.0]), TypeError, "energy_dist() takes exactly 2 positional arguments (1 given)"),
    ],
)
def test_argument_errors(call, error, message):
    with pytest.raises(error) as info:
        call()
    assert str(info.value) == message


@pytest.mark.parametrize(
    "metric, bins, error",
    [("PSI", 2 ** 40, ValueError), ("PSI", 10 ** 30, ValueError), ("PSI", -3, ValueError),
     ("PSI", dm.MAX_BUCKETS, None), ("KS", 2 ** 70, None), ("WD1", -2 ** 70, None)],
)
def test_bucket_counts_no_array_can_hold(metric, bins, error):
    # PSI refuses a count no bucket array can hold before any work, naming the argument;
    # the other metrics never read the count
    x = np.arange(10.0)
    if error is None:
        assert dm._calculate_distance_metric(x, x, metric, "uniform", bins)[0] == 0.0
        return
    message = "psi_bins must be a number of buckets from 1 to %d, got %d." % (dm.MAX_BUCKETS, bins)
    with pytest.raises(error) as info:
        dm._calculate_distance_metric(x, x, metric, "uniform", bins)
    assert str(info.value) == message
    with pytest.raises(error) as info:
        dm.get_data_distance(np.ones((3, 2)), np.ones((3, 2)), psi_bins=bins)
    assert str(info.value) == message
    with pytest.raises(error) as info:
        dm._calculate_psi(x, x, buckets=bins)
    assert str(info.value) == message.replace("psi_bins", "buckets")


EMPTY_EXPECTED = "has no values%s: the PSI takes its bucket edges from %s, which needs at least one value."


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: dm.ecdf(np.array([])),
         "a has no values: an empirical distribution function needs at least one value."),
        (lambda: dm.ecdf(np.zeros((0, 3))),
         "a has no values: an empirical distribution function needs at least one value."),
        (lambda: dm._calculate_psi(np.array([]), np.arange(5.0)),
         "expected " + EMPTY_EXPECTED % ("", "the expected sample")),
        (lambda: dm._calculate_psi(np.zeros((0, 3)), np.ones((4, 3))),
         "expected " + EMPTY_EXPECTED % ("", "the expected sample")),
        (lambda: dm._calculate_psi(np.zeros((3, 0)), np.ones((3, 4)), axis=1),
         "expected " + EMPTY_EXPECTED % ("", "the expected sample")),
        (lambda: dm._calculate_distance_metric(np.array([]), np.arange(5.0)),
         "X " + EMPTY_EXPECTED % (" other than missing ones", "X, the expected sample")),
        (lambda: dm._calculate_distance_metric(np.array([np.nan, None], dtype=object), np.arange(5.0)),
         "X " + EMPTY_EXPECTED % (" other than missing ones", "X, the expected sample")),
    ],
)
def test_a_sample_without_values_is_refused_where_a_measure_needs_one(call, message):
    # the Part's IndexError (ecdf) and NumPy's ValueError (an empty reduction) as one
    # refusal that names the sample, before any work
    with pytest.raises(dm.EmptySampleError) as info:
        call()
    assert isinstance(info.value, ValueError) and isinstance(info.value, IndexError)
    assert str(info.value) == message


def test_signatures_and_help_texts():
    assert list(inspect.signature(dm._calculate_distance_metric).parameters) == \
        ["X", "Y", "distance_metric", "psi_method", "psi_bins"]
    assert dm._calculate_psi.__doc__.startswith("Calculate the PSI (population stability index) across all variables")
    assert dm.energy_dist.__doc__.startswith("Calculate the energy distance between two samples.")
    doc = dm._calculate_distance_metric.__doc__
    assert doc.startswith("Calculate distance metric of two sample dataset")
    assert "The distance metric for comparing the worst samples and the remaining samples." in doc
    assert dm.ecdf.__doc__ is None


# ----------------------------------------------------------------------- get_data_distance

@pytest.fixture
def spy(monkeypatch):
    """Records the builder calls of the comparison charts."""
    calls = []
    for name in ("barplot", "kdeplot"):
        original = getattr(qxcharts, name)

        def wrapped(*args, _original=original, _name=name, **kwargs):
            calls.append((_name, kwargs))
            return _original(*args, **kwargs)

        monkeypatch.setattr(qxcharts, name, wrapped)
    return calls


def _scores(monkeypatch, values):
    monkeypatch.setattr(dm, "_feature_scores", lambda *a: np.array(values, dtype=float))


def test_ranking_and_summary(monkeypatch, spy):
    _scores(monkeypatch, [0.2, 0.5, 0.1])
    X = np.random.default_rng(0).normal(size=(20, 3))
    scores, options = dm.get_data_distance(X, X, feature_names=["a", "b", "c"])
    assert list(scores) == ["b", "a", "c"]
    name, summary = spy[0]
    assert name == "barplot" and summary["orient"] == "horizontal"
    assert list(summary["x"]) == ["c", "a", "b"] and list(summary["y"]) == [0.1, 0.2, 0.5]
    assert list(options) == ["summary", "density"] and list(options["density"]) == ["a", "b", "c"]
    assert options["summary"]["title"]["text"] == "PSI"
    assert options["summary"]["yAxis"][0]["axisLine"] == {"show": False}
    assert options["density"]["b"]["title"]["text"] == "Density Comparison (PSI = 0.5000)"
    assert "chart_id" in options["summary"] and "chart_id" in options["density"]["a"]


@pytest.mark.parametrize("top_n, shown", [(30, ["b", "a", "c"]), (0, []), (2, ["b", "a"]), (-1, ["b", "a"])])
def test_top_n_slices_the_ranking(monkeypatch, spy, top_n, shown):
    _scores(monkeypatch, [0.2, 0.5, 0.1])
    X = np.zeros((4, 3))
    _, options = dm.get_data_distance(X, X, feature_names=["a", "b", "c"], top_n=top_n)
    assert list(spy[0][1]["x"]) == shown[::-1]
    assert list(options["density"]) == ["a", "b", "c"]


def test_nan_score_ranks_last(monkeypatch, spy):
    _scores(monkeypatch, [0.2, np.nan, 0.1])
    scores, options = dm.get_data_distance(np.zeros((4, 3)), np.zeros((4, 3)), feature_names=["a", "b", "c"])
    assert list(scores) == ["a", "c", "b"]
    assert list(spy[0][1]["x"])[0] == "b"
    assert options["density"]["b"]["title"]["text"] == "Density Comparison (PSI = nan)"


@pytest.mark.parametrize("metric", METRICS)
def test_scores_equal_the_dispatcher(metric):
    rng = np.random.default_rng(5)
    X, Y = rng.normal(size=(300, 4)), rng.normal(0.2, 1.1, size=(200, 4))
    X[::7, 1] = np.nan
    Y[:, 2] = np.round(Y[:, 2])
    scores, _ = dm.get_data_distance(X, Y, distance_metric=metric, psi_method="quantile", psi_bins=8)
    for j in range(4):
        want = dm._calculate_distance_metric(X[:, j], Y[:, j], metric, "quantile", 8)[0]
        assert scores["X%d" % j] == want
    assert list(scores.values()) == sorted(scores.values(), reverse=True)
    # objects go column by column through the dispatcher and give the same scores
    obj, _ = dm.get_data_distance(X.astype(object), Y.astype(object), distance_metric=metric,
                                  feature_types=[NUMERICAL] * 4)
    for j in range(4):
        assert obj["X%d" % j] == dm._calculate_distance_metric(
            X[:, j].astype(object), Y[:, j].astype(object), metric)[0]


def test_default_names_and_types(spy):
    rng = np.random.default_rng(6)
    scores, options = dm.get_data_distance(rng.normal(size=(30, 3)), rng.normal(size=(20, 3)))
    assert sorted(scores) == ["X0", "X1", "X2"]
    assert [n for n, _ in spy[1:]] == ["kdeplot"] * 3
    spy.clear()
    dm.get_data_distance(rng.integers(0, 3, (30, 2)), rng.integers(0, 3, (20, 2)))
    assert [n for n, _ in spy[1:]] == ["kdeplot"] * 2
    for data in (np.array([[1, "a"], [2, "b"]], dtype=object), np.array([["1", "2"]]), np.array([[True, False]])):
        spy.clear()
        dm.get_data_distance(data, data)
        assert [n for n, _ in spy[1:]] == ["barplot"] * 2


def test_chart_arguments(spy):
    X = np.array([["a", 1.0], ["b", 2.0], ["a", 3.0]], dtype=object)
    Y = np.array([["c", 1.5], ["a", 2.5]], dtype=object)
    dm.get_data_distance(X, Y, x_name="train", y_name="test", feature_types=[CATEGORICAL, NUMERICAL])
    _, bars = spy[1]
    assert list(bars["x"]) == ["a", "b", "c", "a", "b", "c"]
    assert np.allclose(bars["y"], [2 / 3, 1 / 3, 0, 0.5, 0, 0.5])
    assert list(bars["label"]) == ["train"] * 3 + ["test"] * 3
    assert bars["label_order"] == ["train", "test"] and bars["orient"] == "vertical"
    _, kde = spy[2]
    assert kde["x"].dtype == np.float64 and kde["x"].tolist() == [1.0, 2.0, 3.0, 1.5, 2.5]
    assert list(kde["label"]) == ["train"] * 3 + ["test"] * 2
    assert kde["common_norm"] is False and kde["fill_area"] is True


@pytest.mark.parametrize("x_name, y_name", [(None, "b"), (np.nan, "b"), ("s", "s"), (1, 1.0), (1, 2)])
def test_any_sample_names_label_the_density_rows(spy, x_name, y_name):
    X, Y = np.arange(6.0).reshape(3, 2), np.ones((2, 2))
    _, options = dm.get_data_distance(X, Y, x_name, y_name)
    labels = list(spy[1][1]["label"])
    assert labels[:3] == [x_name] * 3 or all(v is x_name for v in labels[:3])
    assert labels[3:] == [y_name] * 2
    assert list(options["density"]) == ["X0", "X1"]


def test_density_chart_settings():
    X = np.array([["a"], ["b"]], dtype=object)
    _, options = dm.get_data_distance(X, X, feature_types=[CATEGORICAL], distance_metric="KS")
    chart = options["density"]["X0"]
    assert chart["yAxis"][0]["name"] == "Percentage" and chart["yAxis"][0]["axisLine"] == {"show": False}
    assert chart["xAxis"][0]["name"] == "X0"
    assert chart["legend"]["show"] is True and chart["tooltip"]["precision"] == 4
    assert chart["title"]["text"] == "Density Comparison (KS = 0.0000)"


@pytest.mark.parametrize("metric", METRICS)
@pytest.mark.parametrize(
    "X, Y, message",
    [
        (np.arange(6.0).reshape(3, 2), np.ones((0, 2)), "^Y has no rows"),
        (np.ones((0, 2)), np.arange(6.0).reshape(3, 2), "^X has no rows"),
        (np.array([[1.0, np.nan], [2.0, np.nan]]), np.ones((2, 2)), "^Feature 'X1' has only missing values in X.$"),
        (np.ones((2, 2)), np.array([[np.nan, 1.0], [np.nan, 2.0]]), "^Feature 'X0' has only missing values in Y.$"),
        (np.array([[None], [None]], dtype=object), np.array([["a"], ["b"]], dtype=object),
         "^Feature 'X0' has only missing values in X.$"),
    ],
)
def test_samples_without_values_are_refused_clearly(metric, X, Y, message):
    with pytest.raises(ValueError, match=message):
        dm.get_data_distance(X, Y, distance_metric=metric)


def test_the_distances_of_an_empty_sample_stay_defined():
    full, empty = np.arange(6.0).reshape(3, 2), np.ones((0, 2))
    assert np.isnan(dm._calculate_psi(full, empty)).all()


def test_fewer_names_than_columns_and_short_types():
    rng = np.random.default_rng(7)
    X, Y = rng.normal(size=(10, 3)), rng.normal(size=(10, 3))
    scores, options = dm.get_data_distance(X, Y, feature_names=["a", "b"])
    assert sorted(scores) == ["a", "b"] and list(options["density"]) == ["a", "b"]
    with pytest.raises(IndexError):
        dm.get_data_distance(X, Y, feature_names=["a", "b", "c", "d"])
    with pytest.raises(IndexError):
        dm.get_data_distance(X, Y, feature_types=[NUMERICAL])


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        (dict(X=np.ones((3, 3)), Y=np.ones((3, 4)), distance_metric="energy"), ValueError,
         "Two samples must have same dimensions."),
        (dict(distance_metric="psi"), ValueError, "Distance metric `psi` is not supported."),
        (dict(distance_metric="energy"), ValueError, "Distance metric `energy` is not supported."),
        (dict(distance_metric=None), TypeError,
         "Argument 'distance_metric' has incorrect type (expected str, got NoneType)"),
        (dict(top_n=True), TypeError, "Argument 'top_n' has incorrect type (expected int, got bool)"),
        (dict(top_n=np.int64(3)), TypeError, "Argument 'top_n' has incorrect type (expected int, got numpy.int64)"),
        (dict(psi_method=None), TypeError,
         "Argument 'psi_method' has incorrect type (expected str, got NoneType)"),
        (dict(bad=1), TypeError, "get_data_distance() got an unexpected keyword argument 'bad'"),
    ],
)
def test_get_data_distance_errors(kwargs, error, message):
    args = dict(X=np.ones((3, 2)), Y=np.ones((3, 2)))
    args.update(kwargs)
    with pytest.raises(error) as info:
        dm.get_data_distance(**args)
    assert str(info.value) == message


def test_get_data_distance_positional_limit():
    with pytest.raises(TypeError, match=r"get_data_distance\(\) takes at most 10 positional arguments \(11 given\)"):
        dm.get_data_distance(*([None] * 11))


@pytest.mark.parametrize("layout", ["rows", "columns", "integers"])
def test_density_charts_are_those_of_the_numpy_road(monkeypatch, layout):
    import json

    import qxcharts.kde

    rng = np.random.default_rng(8)
    X, Y = rng.normal(size=(3000, 11)), rng.normal(0.3, 1.2, size=(2000, 11))
    X[:, 1] = np.round(X[:, 1])
    X[::7, 2] = np.nan
    Y[:, 3] = 5.0
    X[:, 4], X[:3, 4] = np.inf, 1.0
    if layout == "columns":
        X, Y = np.asfortranarray(X), np.asfortranarray(Y)
    elif layout == "integers":
        X, Y = np.round(X[:, [0, 1, 3]] * 3).astype(int), np.round(Y[:, [0, 1, 3]] * 3).astype(int)

    def charts():
        with np.errstate(all="ignore"):
            options = dm.get_data_distance(X, Y, feature_types=None)[1]["density"]
        return json.dumps({k: {key: v for key, v in c.items() if key != "chart_id"} for k, c in options.items()})

    fast = charts()
    monkeypatch.setattr(qxcharts.kde, "group_densities", lambda *a, **k: None)
    assert charts() == fast


def test_density_charts_from_both_samples_at_once_are_those_of_the_pooled_road(monkeypatch):
    import qxcharts.kde

    rng = np.random.default_rng(10)
    X, Y = rng.normal(size=(4000, 6)), rng.normal(0.3, 1.2, size=(2500, 6))
    X[:, 1] = np.round(X[:, 1])
    X[::7, 2] = np.nan
    Y[:, 3] = 5.0  # a column the shared road leaves to the pooled one
    X[:, 4] = np.exp(2 * X[:, 4])
    types = [NUMERICAL] * 5 + [CATEGORICAL]
    X[:, 5], Y[:, 5] = np.round(X[:, 5]), np.round(Y[:, 5])

    def charts():
        options = dm.get_data_distance(X, Y, "train", "test", feature_types=types)[1]["density"]
        return {k: {key: v for key, v in c.items() if key != "chart_id"} for k, c in options.items()}

    fast = charts()
    monkeypatch.setattr(dm, "_sample_curves", lambda *a: {})
    monkeypatch.setattr(qxcharts.kde, "group_densities", lambda *a, **k: None)  # the NumPy road
    slow = charts()
    assert list(fast) == list(slow)
    for name in fast:
        a, b = fast[name].pop("series"), slow[name].pop("series")
        assert fast[name] == slow[name]
        assert [s["name"] for s in a] == [s["name"] for s in b]
        for sa, sb in zip(a, b):
            if sa["type"] != "line":  # the bars of the categorical column
                assert sa == sb
                continue
            got, want = np.array(sa.pop("data")), np.array(sb.pop("data"))
            assert sa == sb and got.shape == want.shape
            np.testing.assert_allclose(got, want, rtol=1e-12, atol=1e-12 * np.abs(want).max())


def test_an_infinite_cell_that_makes_a_distance_nan_is_named():
    rng = np.random.default_rng(0)
    X, Y = rng.normal(size=(50, 2)), rng.normal(size=(40, 2))
    X[3, 1], X[4, 1] = np.inf, np.nan
    with pytest.warns(dm.NonFiniteCellsWarning, match=r"^PSI is NaN for 'b': Sample-X has 'b' \(1 missing, 1 "
                                                       r"infinite\)\.$"):
        scores, _ = dm.get_data_distance(X, Y, feature_names=["a", "b"])
    assert np.isnan(scores["b"]) and np.isfinite(scores["a"])
    with pytest.raises(ValueError, match=r"^WD1 needs finite values: Sample-X has 'b' \(1 infinite\)\.$"):
        dm.get_data_distance(X, Y, feature_names=["a", "b"], distance_metric="WD1")
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        dm.get_data_distance(X[:, :1], Y[:, :1], feature_names=["a"])  # finite scores: nothing said
