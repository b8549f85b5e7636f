import copy
import warnings

import numpy as np
import pandas as pd
import pytest
from sklearn.metrics import precision_score, recall_score

from quorix import _native
from quorix.testsuite.utils import fairness_tools as ft
from quorix.testsuite.utils.fairness_tools import (
    calculate_air,
    calculate_metric,
    calculate_precision_ratio,
    calculate_recall_ratio,
    calculate_smd,
    create_grouping_variable,
    parse_group_config,
)

BOUNDS = "group_config is not properly specified regarding lower and upper bounds of features."
METRICS = ["AIR", "SMD", "PR", "RR"]


# ----------------------------------------------------------------------------------------
# Group configuration
# ----------------------------------------------------------------------------------------


class StubDataSet:
    """The two members of a data set that the fairness tests read for their groups."""

    protected_feature_names = ["Gender", "Age", "w_pro", "w_ref"]

    def __init__(self):
        self._splits = {
            "train": [["F", 18.0, 0.3, 0.7], ["M", 30.0, 0.5, 0.5], ["F", 60.0, 1.0, 0.0]],
            "test": [["M", 10.0, 0.2, 0.8], ["F", 25.0, 0.0, 1.0], ["M", 45.0, 0.9, 0.1]],
        }

    def get_protected_data(self, dataset="main"):
        return np.array(self._splits[dataset], dtype=object)


def frame(**columns):
    return pd.DataFrame(columns)


class TestCreateGroupingVariable:
    @pytest.mark.parametrize(
        "values, config, weights, label",
        [
            ([1, 2, 2, 3], 2, [0, 1, 1, 0], "f: 2"),
            ([True, False, True], True, [1, 0, 1], "f: True"),
            (["Female", "Male", None], "Female", [1, 0, 0], "f: Female"),
            ([1.5, 2.0, np.nan], 1.5, [1, 0, 0], "f: 1.5"),
            ([1, 2, 3], "1", [0, 0, 0], "f: 1"),  # no conversion between text and number
            ([1.0, np.nan], 7, [0, 0], "f: 7"),
        ],
    )
    def test_categories(self, values, config, weights, label):
        got_label, got = create_grouping_variable(frame(f=values), config, "f")
        assert got_label == label
        assert got.dtype == np.float64
        np.testing.assert_array_equal(got, weights)

    @pytest.mark.parametrize(
        "config, weights, label",
        [
            ({"lower": 18, "upper": 40}, [0, 1, 0, 0], "Age: (18.0000, 40.0000)"),
            ({"lower": 18, "upper": 40, "lower_inclusive": True}, [1, 1, 0, 0], "Age: [18.0000, 40.0000)"),
            ({"lower": 18, "upper": 40, "upper_inclusive": 1}, [0, 1, 1, 0], "Age: (18.0000, 40.0000]"),
            ({"lower": 18, "lower_inclusive": False}, [0, 1, 1, 1], "Age: (18.0000, 60.0000)"),
            ({"upper": 30}, [1, 1, 0, 0], "Age: (18.0000, 30.0000)"),
            ({"upper": 5}, [0, 0, 0, 0], "Age: (18.0000, 5.0000)"),
        ],
    )
    def test_bounds(self, config, weights, label):
        data = frame(Age=[18.0, 25.0, 40.0, 60.0])
        before = copy.deepcopy(config)
        got_label, got = create_grouping_variable(data, config, "Age")
        assert got_label == label
        np.testing.assert_array_equal(got, weights)
        assert config == before  # filled bounds never reach the caller's record

    def test_nan_rows_belong_to_no_group(self):
        data = frame(Age=[np.nan, 20.0, 50.0])
        _, got = create_grouping_variable(data, {"upper": 100}, "Age")
        np.testing.assert_array_equal(got, [0, 1, 1])

    @pytest.mark.parametrize(
        "config, error, message",
        [
            ({"lower_inclusive": True}, ValueError, BOUNDS),
            (["a", "b"], ValueError, BOUNDS),
            (np.int64(2), TypeError, None),
            ({"lower": "low", "upper": 3}, TypeError, None),
        ],
    )
    def test_refusals(self, config, error, message):
        with pytest.raises(error) as err:
            create_grouping_variable(frame(f=[1, 2]), config, "f")
        if message:
            assert str(err.value) == message


class TestParseGroupConfig:
    def test_layout_order_and_modes(self):
        data = np.array([[1.0, 18.0, 0.3, 0.7], [2.0, 50.0, 0.6, 0.4], [2.0, 70.0, 0.0, 1.0]])
        names = ["g", "age", "p", "r"]
        config = {
            "Weights": {"by_weights": True, "protected": "p", "reference": "r", "feature": "nope"},
            "Cat": {"feature": "g", "protected": 1.0, "reference": 2.0, "by_weights": False},
            "Age": {"feature": "age", "protected": {"upper": 50}, "reference": {"lower": 40, "lower_inclusive": 1}},
        }
        out = parse_group_config(data=data, feature_names=names, group_config=config)
        assert list(out) == ["Weights", "Cat", "Age"]
        for entry in out.values():
            assert list(entry) == ["by_weights", "protected", "reference"]
            assert all(isinstance(entry[k], np.ndarray) and entry[k].ndim == 1 for k in ("protected", "reference"))
        assert out["Weights"]["by_weights"] is True
        np.testing.assert_array_equal(out["Weights"]["protected"], [0.3, 0.6, 0.0])
        np.testing.assert_array_equal(out["Weights"]["reference"], [0.7, 0.4, 1.0])
        assert out["Cat"]["by_weights"] is False
        np.testing.assert_array_equal(out["Cat"]["protected"], [1, 0, 0])
        assert out["Age"]["by_weights"] is None
        np.testing.assert_array_equal(out["Age"]["protected"], [1, 0, 0])
        np.testing.assert_array_equal(out["Age"]["reference"], [0, 1, 1])
        assert out["Age"]["protected"].dtype == np.float64
        # weights taken from a float table (read-only column views) score directly
        for name in METRICS:
            assert calculate_metric(
                metric=name, y=np.array([1, 0, 1]), prediction=np.array([1, 1, 0]),
                protected=out["Weights"]["protected"], reference=out["Weights"]["reference"],
            ) == pytest.approx(metric(name, y=np.array([1, 0, 1]), pred=np.array([1, 1, 0]),
                                      pro=np.array([0.3, 0.6, 0.0]), ref=np.array([0.7, 0.4, 1.0])))
        assert parse_group_config(data, names, {}) == {}
        # a frame is named by position like an array
        renamed = parse_group_config(pd.DataFrame(data, columns=list("wxyz")), names, config)
        for group, entry in out.items():
            np.testing.assert_array_equal(renamed[group]["protected"], entry["protected"])

    def test_each_split_uses_its_own_extremes_and_config_is_unchanged(self):
        ds = StubDataSet()
        config = {
            "Young": {"feature": "Age", "protected": {"upper": 20}, "reference": {"lower": 40}},
            "Gender": {"feature": "Gender", "protected": "F", "reference": "M"},
            "Soft": {"by_weights": 1, "protected": "w_pro", "reference": "w_ref"},
        }
        before = copy.deepcopy(config)
        train = parse_group_config(
            data=ds.get_protected_data("train"), feature_names=ds.protected_feature_names, group_config=config
        )
        test = parse_group_config(
            data=ds.get_protected_data("test"), feature_names=ds.protected_feature_names, group_config=config
        )
        assert config == before
        # train minimum 18 and maximum 60 belong; so do test minimum 10 and maximum 45
        np.testing.assert_array_equal(train["Young"]["protected"], [1, 0, 0])
        np.testing.assert_array_equal(train["Young"]["reference"], [0, 0, 1])
        np.testing.assert_array_equal(test["Young"]["protected"], [1, 0, 0])
        np.testing.assert_array_equal(test["Young"]["reference"], [0, 0, 1])
        np.testing.assert_array_equal(test["Gender"]["protected"], [0, 1, 0])
        np.testing.assert_array_equal(test["Gender"]["reference"], [1, 0, 1])
        np.testing.assert_array_equal(test["Soft"]["protected"].astype(float), [0.2, 0.0, 0.9])
        # parsed weights of an object table still score like float weights
        y = np.array([1, 0, 1])
        pred = np.array([1, 1, 0])
        for metric in METRICS:
            got = calculate_metric(
                metric=metric, y=y, prediction=pred,
                protected=test["Soft"]["protected"], reference=test["Soft"]["reference"],
            )
            want = calculate_metric(
                metric=metric, y=y, prediction=pred,
                protected=np.array([0.2, 0.0, 0.9]), reference=np.array([0.8, 1.0, 0.1]),
            )
            assert got == pytest.approx(want, rel=1e-12, nan_ok=True)

    @pytest.mark.parametrize(
        "config, error, message",
        [
            ({"G": {"feature": "a", "reference": 1}}, KeyError, "^group_config\\['G'\\] has no 'protected' entry.$"),
            ({"G": {"feature": "a", "protected": 1}}, KeyError, "^group_config\\['G'\\] has no 'reference' entry.$"),
            ({"G": {"protected": 1, "reference": 2}}, KeyError, "^group_config\\['G'\\] has no 'feature' entry"),
            ({"G": {"feature": "zz", "protected": 1, "reference": 2}}, KeyError,
             "^group_config\\['G'\\]: feature 'zz' is not among feature_names \\['a'\\].$"),
            ({"G": {"by_weights": True, "protected": "zz", "reference": "a"}}, KeyError,
             "^group_config\\['G'\\]: protected 'zz' is not among feature_names"),
            ({"G": {"feature": "a", "protected": {"upper_inclusive": True}, "reference": 2}}, ValueError,
             "lower and upper bounds"),
            (None, AttributeError, None),
            (None, TypeError, "^group_config must be a dictionary from group name to group definition "
                              "\\(with \"feature\", \"protected\" and \"reference\"\\), got NoneType.$"),
            ({"G": 5}, TypeError, "^group_config\\['G'\\] must be a dictionary with \"feature\", \"protected\" "
                                  "and \"reference\" \\(or \"by_weights\"\\), got int.$"),
            ({"G": {"feature": "a", "protected": {"lower": 2, "upper": 1}, "reference": 1}}, ValueError,
             "^group_config\\['G'\\]: the protected bounds \\(lower 2, upper 1\\) hold no value; lower must be "
             "below upper \\(or equal to it with \"lower_inclusive\" and \"upper_inclusive\" both true\\).$"),
            ({"G": {"feature": "a", "protected": 1, "reference": {"lower": 1.5, "upper": 1.5,
                                                                   "lower_inclusive": True}}}, ValueError,
             "^group_config\\['G'\\]: the reference bounds \\(lower 1.5, upper 1.5\\) hold no value"),
        ],
    )
    def test_refusals(self, config, error, message):
        with pytest.raises(error, match=message):
            parse_group_config(np.array([[1.0], [2.0]]), ["a"], config)

    def test_bounds_that_hold_one_value_or_come_from_the_data_stay_accepted(self):
        # equal bounds with both ends inclusive hold that value; a filled bound beyond the
        # given one leaves an empty group, which the tests refuse on their split (no rows)
        data = np.array([[1.0], [2.0], [3.0]])
        one = {"lower": 2, "upper": 2, "lower_inclusive": True, "upper_inclusive": True}
        parsed = parse_group_config(data, ["a"], {"G": {"feature": "a", "protected": one,
                                                       "reference": {"upper": 0.5}}})
        assert parsed["G"]["protected"].tolist() == [0.0, 1.0, 0.0]
        assert parsed["G"]["reference"].tolist() == [0.0, 0.0, 0.0]


# ----------------------------------------------------------------------------------------
# Metrics
# ----------------------------------------------------------------------------------------

PRED = np.array([1, 0, 1, 1, 0, 0])
Y = np.array([1, 0, 0, 1, 1, 0])
PRO = np.array([1, 1, 1, 0, 0, 0], dtype=float)
REF = np.array([0, 0, 0, 1, 1, 1], dtype=float)
SMD = (2 / 3 - 1 / 3) / np.std(PRED, ddof=1) * 100


def metric(name, fav=1, y=Y, pred=PRED, pro=PRO, ref=REF):
    return calculate_metric(metric=name, y=y, prediction=pred, protected=pro, reference=ref, favorable_label=fav)


class TestMetrics:
    @pytest.mark.parametrize(
        "name, fav, expected",
        [
            ("AIR", 1, 2.0), ("SMD", 1, SMD), ("PR", 1, 0.5), ("RR", 1, 2.0),
            ("AIR", 0, 0.5), ("SMD", 0, -SMD), ("PR", 0, 2.0), ("RR", 0, 0.5),
        ],
    )
    def test_worked_example(self, name, fav, expected):
        assert metric(name, fav) == pytest.approx(expected, rel=1e-12)
        assert SMD == pytest.approx(60.858, abs=1e-3)

    def test_smd_label_zero_is_exact_negation_and_direct_calls_agree(self):
        assert metric("SMD", 0) == -metric("SMD", 1)
        assert calculate_air(PRED, PRO, REF) == metric("AIR")
        assert calculate_smd(PRED, PRO, REF, 0) == metric("SMD", 0)
        assert calculate_precision_ratio(Y, PRED, PRO, REF) == metric("PR")
        assert calculate_recall_ratio(Y, PRED, PRO, REF, 0) == metric("RR", 0)

    @pytest.mark.parametrize("name", METRICS)
    @pytest.mark.parametrize("fav", [2, -1])
    def test_a_favorable_label_that_is_no_label_is_refused(self, name, fav):
        with pytest.raises(ValueError, match="^favorable_label must be 0 or 1"):
            metric(name, fav)
        func = {"AIR": calculate_air, "SMD": calculate_smd}.get(name)
        if func is not None:
            with pytest.raises(ValueError, match="^favorable_label must be 0 or 1"):
                func(PRED, PRO, REF, fav)

    @pytest.mark.parametrize("name", METRICS)
    def test_lists_score_like_arrays(self, name):
        assert metric(name, 0, y=list(Y), pred=list(PRED), pro=tuple(PRO), ref=list(REF)) == pytest.approx(
            metric(name, 0), rel=1e-12
        )

    @pytest.mark.parametrize("name", METRICS)
    @pytest.mark.parametrize(
        "field, value, message",
        [
            ("pro", PRO[:5], "protected=5"),
            ("pred", PRED[:4], "prediction=4"),
            ("ref", np.append(REF, 1.0), "reference=7"),
            ("pro", 1.0, "^protected must be an array with one entry per sample"),
        ],
    )
    def test_inputs_of_different_lengths_are_refused(self, name, field, value, message):
        with pytest.raises(ValueError, match=message):
            metric(name, **{field: value})

    def test_labels_of_another_length_are_refused(self):
        for name in ("PR", "RR"):
            with pytest.raises(ValueError, match="y=5"):
                metric(name, y=Y[:5])

    @pytest.mark.parametrize("bad, got", [(True, "bool"), (np.int64(1), "numpy.int64"), (1.0, "float"), (None, "NoneType")])
    @pytest.mark.parametrize("func", [calculate_air, calculate_smd, calculate_metric])
    def test_favorable_label_type(self, func, bad, got):
        args = ("AIR", Y, PRED, PRO, REF) if func is calculate_metric else (PRED, PRO, REF)
        with pytest.raises(TypeError) as err:
            func(*args, favorable_label=bad)
        assert str(err.value) == "Argument 'favorable_label' has incorrect type (expected int, got %s)" % got

    @pytest.mark.parametrize("name", METRICS)
    @pytest.mark.parametrize(
        "pro, ref",
        [
            (np.zeros(6), REF),
            (PRO, np.zeros(6)),
            (np.array([1, np.nan, 1, 0, 0, 0]), REF),
            (PRO, np.array([0, 0, 0, 1, np.nan, 1])),
            (-PRO, REF),
        ],
    )
    def test_empty_or_undefined_groups_give_nan(self, name, pro, ref):
        assert np.isnan(metric(name, pro=pro, ref=ref))

    @pytest.mark.parametrize(
        "name, pred, y, expected",
        [
            ("AIR", [1, 0, 1, 0, 0, 0], Y, np.nan),  # reference never favourable
            ("AIR", [0, 0, 0, 1, 0, 0], Y, 0.0),  # protected never favourable
            ("PR", [1, 0, 1, 0, 0, 0], Y, np.nan),  # reference precision scored 0
            ("PR", [0, 0, 0, 1, 0, 0], Y, 0.0),
            ("RR", PRED, [1, 0, 0, 0, 0, 0], np.nan),  # no favourable truth in the reference
        ],
    )
    def test_zero_rates(self, name, pred, y, expected):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            got = metric(name, pred=np.array(pred), y=np.array(y))
        assert got == pytest.approx(expected, nan_ok=True)

    def test_smd_edge_cases(self):
        assert np.isnan(metric("SMD", pred=np.full(6, 0.3)))
        assert np.isnan(metric("SMD", pred=np.array([1.0]), pro=np.ones(1), ref=np.ones(1)))
        assert metric("SMD", pred=np.array([0.1, 0.2, 0.3, 0.7, 0.8, 0.9])) < 0

    @pytest.mark.parametrize("as_list", [False, True])
    def test_smd_of_constant_predictions_is_nan_whatever_the_rounding(self, as_list):
        # 0.37 in every row: the running means round, so the spread comes out near 1e-17
        # and the group means differ in their last bit.
        pred = np.full(7, 0.37)
        pro = np.array([1.0, 0, 0, 1, 1, 0, 1])
        args = [list(v) if as_list else v for v in (pred, pro, 1 - pro)]
        assert np.isnan(calculate_smd(*args))
        assert np.isnan(calculate_metric("SMD", None, *args))
        groups = {"g": {"protected": pro, "reference": 1 - pro}, "h": {"protected": 1 - pro, "reference": pro}}
        assert all(np.isnan(v) for v in ft.calculate_metrics("SMD", None, pred, groups).values())
        codes = pro.astype(np.int64)
        by_codes = ft.calculate_metrics_by_codes("SMD", None, pred, codes, {"g": ([1], [0])})
        assert np.isnan(by_codes["g"])

    def test_membership_weights_and_overlap(self):
        assert metric("AIR", pro=np.array([0.5, 0.5, 0, 0, 0, 0])) == pytest.approx(0.5 / (1 / 3))
        both = np.ones(6)
        assert metric("AIR", pro=both, ref=both) == pytest.approx(1.0)

    def test_empty_segment_and_y_none(self):
        empty = np.array([])
        for name in METRICS:
            assert np.isnan(metric(name, y=empty, pred=empty, pro=empty, ref=empty))
        assert metric("AIR", y=None) == 2.0
        assert metric("SMD", y=None) == pytest.approx(SMD)

    def test_inputs_are_not_modified(self):
        arrays = [a.copy() for a in (Y, PRED, PRO, REF)]
        for name in METRICS:
            for fav in (0, 1):
                metric(name, fav, *arrays)
        for a, b in zip(arrays, (Y, PRED, PRO, REF)):
            np.testing.assert_array_equal(a, b)

    @pytest.mark.parametrize("name", METRICS)
    @pytest.mark.parametrize("fav", [1, 0])
    def test_read_only_inputs(self, name, fav):
        # pandas hands out read-only views of its columns; frozen arrays are common too
        frozen = []
        for a in (Y, PRED, PRO, REF):
            a = a.copy()
            a.flags.writeable = False
            frozen.append(a)
        series = [pd.Series(a) for a in (Y, PRED, PRO, REF)]
        want = metric(name, fav)
        assert metric(name, fav, *frozen) == pytest.approx(want, rel=1e-12)
        assert metric(name, fav, *series) == pytest.approx(want, rel=1e-12)

    def test_unknown_metric(self):
        for name in ("air", None, "ACC"):
            with pytest.raises(ValueError, match="Unsupported fairness metric"):
                metric(name)

    def test_errors_of_the_libraries_pass_through(self):
        with pytest.raises(ValueError):  # labels not coded 0/1
            metric("PR", y=np.array([0, 1, 2, 0, 1, 2]))
        assert np.isnan(metric("AIR", pred=np.array([1, 0, np.nan, 1, 0, 0.0])))


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(7)
    n = 300_000  # several chunks of the kernels
    y = (rng.uniform(size=n) < 0.4).astype(np.int64)
    label = (rng.uniform(size=n) < 0.5).astype(np.int64)
    score = rng.normal(size=n)
    pro = rng.uniform(size=n) * (rng.uniform(size=n) < 0.3)
    ref = (rng.uniform(size=n) < 0.6).astype(float)
    return y, label, score, pro, ref


class TestAgainstReference:
    """The kernel path against plain NumPy / scikit-learn on data spanning many chunks."""

    @pytest.mark.parametrize("fav", [1, 0])
    def test_all_metrics(self, data, fav, monkeypatch):
        for name in ("_air_reference", "_smd_reference", "_score_ratio_reference"):
            monkeypatch.setattr(ft, name, None)  # the kernels alone must score these inputs
        y, label, score, pro, ref = data
        yy, ll, ss = (1 - y, 1 - label, -score) if fav == 0 else (y, label, score)
        ll_air = 1 - label if fav == 0 else label
        want_air = np.average(ll_air, weights=pro) / np.average(ll_air, weights=ref)
        want_smd = (np.average(ss, weights=pro) - np.average(ss, weights=ref)) / ss.std(ddof=1) * 100
        want_pr = precision_score(yy, ll, sample_weight=pro) / precision_score(yy, ll, sample_weight=ref)
        want_rr = recall_score(yy, ll, sample_weight=pro) / recall_score(yy, ll, sample_weight=ref)
        kw = dict(protected=pro, reference=ref, favorable_label=fav)
        assert calculate_metric("AIR", y, label, **kw) == pytest.approx(want_air, rel=1e-10)
        assert calculate_metric("SMD", y, score, **kw) == pytest.approx(want_smd, rel=1e-10)
        assert calculate_metric("PR", y, label, **kw) == pytest.approx(want_pr, rel=1e-10)
        assert calculate_metric("RR", y, label, **kw) == pytest.approx(want_rr, rel=1e-10)

    def test_fallback_matches_kernel(self, data):
        y, label, score, pro, ref = (a[:5000] for a in data)
        assert ft._air_reference(label, pro, ref, 1) == pytest.approx(calculate_air(label, pro, ref), rel=1e-12)
        assert ft._smd_reference(score, pro, ref, 0) == pytest.approx(calculate_smd(score, pro, ref, 0), rel=1e-12)
        assert ft._score_ratio_reference(precision_score, y, label, pro, ref, 0) == pytest.approx(
            calculate_precision_ratio(y, label, pro, ref, 0), rel=1e-12
        )


def _many_groups(n=30_000, seed=11):
    rng = np.random.default_rng(seed)
    codes = rng.integers(-1, 6, n)
    y = (rng.random(n) < 0.4).astype(np.int64)
    label = (rng.random(n) < 0.5).astype(np.int64)
    score = rng.normal(size=n)
    pairs = {"g%d" % k: ([k], [0, 5]) for k in range(1, 5)}
    pairs["absent"] = ([42], [0])
    pairs["no reference"] = ([1], [])
    return codes, y, label, score, pairs


@pytest.mark.parametrize("metric", ["AIR", "SMD", "PR", "RR"])
@pytest.mark.parametrize("favorable_label", [1, 0])
def test_many_groups_at_once_equal_one_call_per_group(metric, favorable_label):
    codes, y, label, score, pairs = _many_groups()
    pred = score if metric == "SMD" else label
    parsed = {g: {"by_weights": None, "protected": np.isin(codes, p).astype(float),
                  "reference": np.isin(codes, r).astype(float)} for g, (p, r) in pairs.items()}
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        want = {g: ft.calculate_metric(metric, y, pred, v["protected"], v["reference"], favorable_label)
                for g, v in parsed.items()}
        by_weights = ft.calculate_metrics(metric, y, pred, parsed, favorable_label)
        by_codes = ft.calculate_metrics_by_codes(metric, y, pred, codes, pairs, favorable_label)
    assert list(by_weights) == list(by_codes) == list(want)
    for g in want:
        same = np.isnan(want[g]) and np.isnan(by_weights[g]) or by_weights[g] == want[g]
        assert same, (g, by_weights[g], want[g])  # the same kernel per vector: the same bits
        # summed by code: the same up to the order of summation (only SMD's scores are not whole)
        assert by_codes[g] == pytest.approx(want[g], rel=1e-12, nan_ok=True)


def _outcome(fn):
    """The values, or the error, of a call: both roads must agree on either."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        try:
            return "values", fn()
        except Exception as exc:  # the error today's road raises
            return type(exc), str(exc)


def _agree(got, want):
    if want[0] == "values":
        assert got[0] == "values" and got[1] == pytest.approx(want[1], nan_ok=True)
    else:
        assert got == want


def _same_values(got, want):
    assert list(got) == list(want)
    for g in want:
        assert got[g] == want[g] or (np.isnan(got[g]) and np.isnan(want[g])), (g, got[g], want[g])


@pytest.mark.parametrize("road", ["codes", "memberships", "soft memberships"])
@pytest.mark.parametrize("favorable_label", [1, 0])
@pytest.mark.parametrize("case", ["one prediction", "by metric", "soft AIR", "labels not 0/1", "AIR alone",
                                  "missing score"])
def test_several_metrics_equal_one_call_each(road, favorable_label, case):
    # several metrics in one call: the values of one call per metric, bit for bit (by codes
    # AIR, PR and RR from one counting pass where the predictions are the same 0/1 array, and
    # SMD's sums from the same pass; by memberships every metric from one pass over the
    # vectors)
    codes, y, label, score, pairs = _many_groups()
    if road == "codes":
        def call(metric, pred):
            return ft.calculate_metrics_by_codes(metric, y, pred, codes, pairs, favorable_label)
    else:
        soft = road == "soft memberships"
        weight = np.random.default_rng(3).random(len(codes)) if soft else 1.0
        parsed = {g: {"protected": np.isin(codes, p) * weight, "reference": np.isin(codes, r) * weight}
                  for g, (p, r) in pairs.items()}

        def call(metric, pred):
            return ft.calculate_metrics(metric, y, pred, parsed, favorable_label)
    metrics = ["PR", "SMD", "AIR", "RR"]
    prediction = {"AIR": label, "SMD": score, "PR": label, "RR": label}
    if case == "one prediction":
        prediction = label
    elif case == "soft AIR":
        prediction["AIR"] = score
    elif case == "labels not 0/1":
        y = y.copy()
        y[7] = 3
    elif case == "AIR alone":
        metrics = ["AIR", "SMD"]
    elif case == "missing score":
        prediction["SMD"] = score.copy()
        prediction["SMD"][5] = np.nan
    of = prediction if isinstance(prediction, dict) else dict.fromkeys(metrics, prediction)
    got = _outcome(lambda: call(metrics, prediction))
    want = [_outcome(lambda m=m: call(m, of[m])) for m in metrics]
    errors = [w for w in want if w[0] != "values"]
    if errors:  # the error of the first metric that has one
        assert got == errors[0]
    else:
        assert list(got[1]) == metrics
        for m, w in zip(metrics, want):
            _same_values(got[1][m], w[1])
    with pytest.raises(ValueError, match="Unsupported fairness metric"):
        call(["AIR", "F1"], label)


@pytest.mark.parametrize("change", ["nan prediction", "labels not 0/1", "lists"])
@pytest.mark.parametrize("metric", ["AIR", "PR"])
def test_many_groups_outside_the_kernels_case_go_group_by_group(change, metric):
    codes, y, label, score, pairs = _many_groups(2_000, seed=12)
    pred = label.astype(float)
    if change == "nan prediction":
        pred[3] = np.nan
    elif change == "labels not 0/1":
        pred[3] = 2.0
    parsed = {g: {"protected": np.isin(codes, p).astype(float), "reference": np.isin(codes, r).astype(float)}
              for g, (p, r) in pairs.items()}
    if change == "lists":
        parsed = {g: {k: list(v) for k, v in entry.items()} for g, entry in parsed.items()}
    want = _outcome(lambda: {g: ft.calculate_metric(metric, y, pred, v["protected"], v["reference"])
                             for g, v in parsed.items()})
    _agree(_outcome(lambda: ft.calculate_metrics(metric, y, pred, parsed)), want)
    if change != "lists":
        _agree(_outcome(lambda: ft.calculate_metrics_by_codes(metric, y, pred, codes, pairs)), want)


def test_many_groups_refusals():
    codes, y, label, _, pairs = _many_groups(100)
    with pytest.raises(ValueError, match="Unsupported fairness metric"):
        ft.calculate_metrics("F1", y, label, {})
    with pytest.raises(ValueError, match="one integer group code per row"):
        ft.calculate_metrics_by_codes("AIR", y, label, codes[:-1], pairs)
    assert ft.calculate_metrics("AIR", y, label, {}) == {}


@pytest.mark.parametrize("metric", ["AIR", "SMD", "PR", "RR", ("AIR", "PR", "SMD")])
@pytest.mark.parametrize("spread", [2 ** 40, 2 ** 62 // 200])
def test_group_codes_far_apart_count_as_the_same_codes_close_together(metric, spread):
    # codes such as 2**40 are codes like any other: counted by the distinct codes the sets
    # hold, never by a table as long as the largest code (which was std::bad_alloc)
    codes, y, label, score, pairs = _many_groups(500, seed=4)
    pred = score if metric == "SMD" else label

    def far(c):
        return [int(k) * spread if int(k) >= 0 else int(k) for k in c]

    far_codes = np.where(codes >= 0, codes * spread, codes)
    far_pairs = {g: (far(p), far(r)) for g, (p, r) in pairs.items()}
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        near = ft.calculate_metrics_by_codes(metric, y, pred, codes, pairs)
        got = ft.calculate_metrics_by_codes(metric, y, pred, far_codes, far_pairs)
    if isinstance(metric, tuple):
        for m in metric:
            _same_values(got[m], near[m])
    else:
        _same_values(got, near)


@pytest.mark.parametrize("pairs, message", [
    ({"g": ([0], [2e40])}, "groups['g']: the reference code 2e+40 is not a 64-bit integer group code."),
    ({"g": ([1], [0]), "h": ([2 ** 63], [0])},
     "groups['h']: the protected code %d is not a 64-bit integer group code." % 2 ** 63),
])
def test_a_group_code_no_row_code_can_equal_is_refused_naming_the_group(pairs, message):
    codes, y, label, _, _ = _many_groups(100)
    with pytest.raises(ValueError) as info:
        ft.calculate_metrics_by_codes("AIR", y, label, codes, pairs)
    assert str(info.value) == message


def _summed_code_by_code(metric, y, pred, codes, pairs):
    """The per-group sums of calculate_metrics_by_codes summed in Python, code by code in
    ascending order: the arithmetic its results must keep, bit for bit."""
    counts = _native.code_counts(np.asarray(codes, dtype=np.int64), int(codes.max()) + 1,
                                 np.asarray(pred, dtype=np.float64), None, False)
    rows, sums = counts["rows"].tolist(), counts["sum"].tolist()
    std = np.sqrt(_native.weighted_sums(np.asarray(pred, dtype=np.float64), [], True)["m2"] / (len(pred) - 1))
    out = {}
    for g, sides in pairs.items():
        means = []
        for side in sides:
            c = sorted({int(k) for k in side if int(k) >= 0})
            w, s = sum(rows[k] for k in c), sum(sums[k] for k in c)
            means.append(s / w if w > 0 else np.nan)
        out[g] = means[0] / means[1] if metric == "AIR" else (means[0] - means[1]) / std * 100
    return out


@pytest.mark.parametrize("metric", ["AIR", "SMD"])
def test_many_groups_with_long_code_sets_keep_the_order_of_their_sums(metric):
    rng = np.random.default_rng(21)
    codes = rng.integers(-1, 300, 50_000)
    score = rng.normal(size=50_000) + 0.01 * codes
    pairs = {"g%d" % g: (list(range(g, 300, 7)), [0, 299, 5, 5, -1]) for g in range(1, 40)}
    pairs["long"] = (list(range(1, 300)), list(range(0, 300, 2)))
    pairs["one"] = ([3], [4])
    pairs["empty"] = ([], [1])
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        got = ft.calculate_metrics_by_codes(metric, None, score, codes, pairs)
    want = _summed_code_by_code(metric, None, score, codes, pairs)
    assert list(got) == list(want)
    for g in want:
        assert got[g] == want[g] or (np.isnan(got[g]) and np.isnan(want[g])), g
