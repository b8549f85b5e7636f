"""Bad input through the suite's operations: a clear error naming the argument, before the
model is called where the value alone shows it is bad; and what the suite must accept."""

import functools
import importlib
import inspect
import types

import numpy as np
import pandas as pd
import pytest
from threadpoolctl import threadpool_limits

from quorix.data.local_dataset import LocalDataSet
from quorix.models import QxClassifier
from quorix.utils.constraints import MAX_BINS
from quorix.testsuite._operations import CATALOGUE
from quorix.testsuite.validation_suite import LocalTestSuite

GROUPS = {"Sex": {"feature": "sex", "protected": 1, "reference": 0}}
ABSENT = {"Sex": {"feature": "sex", "protected": 7, "reference": 0}}
N = 300


def frame(n=N, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, 3))
    data = pd.DataFrame({"x1": X[:, 0], "x2": X[:, 1], "x3": X[:, 2], "sex": rng.integers(0, 2, n)})
    data["y"] = (X[:, 0] - X[:, 1] + 0.3 * rng.normal(size=n) > 0).astype(int)
    return data


def dataset(data, test=None):
    ds = LocalDataSet().load_dataframe(data, name="toy")
    ds.set_task_type("Classification")
    if test is None:
        ds.set_random_split(test_ratio=0.3, random_state=0)
    else:
        ds.set_train_idx(np.setdiff1d(np.arange(len(data)), test))
        ds.set_test_idx(np.asarray(test))
    ds.set_protected_features(["sex"])
    return ds


class Counted:
    """A classifier on x1 - x2 that counts its calls."""

    def __init__(self, shift=0.0):
        self.calls, self.shift = 0, shift

    def __call__(self, X):
        self.calls += 1
        X = np.asarray(X, dtype=float)
        p = 1 / (1 + np.exp(-(X[:, 0] - X[:, 1] + self.shift)))
        return np.column_stack([1 - p, p])


@pytest.fixture(scope="module")
def suite():
    first, second = Counted(), Counted(0.5)
    m1, m2 = QxClassifier(first, name="m1"), QxClassifier(second, name="m2")
    ts = LocalTestSuite(dataset=dataset(frame()), model=m1, models=[m1, m2], name="bad-input")
    ts.counters = (first, second)
    return ts


# The model kind whose interpretation host offers each interpret operation (a model
# without the view is refused with ModelNotSupported before any argument is looked at).
VIEW_OF = dict(
    **dict.fromkeys(["get_main_effects", "get_interactions", "interpret_effects", "interpret_ei",
                     "interpret_ei_pointwise", "interpret_fi", "interpret_fi_pointwise"], "fanova"),
    **dict.fromkeys(["interpret_coef", "interpret_linear_fi_pointwise"], "linear"),
    **dict.fromkeys(["interpret_lin_summary", "interpret_llm_pc", "interpret_lin_profile", "interpret_llm_violin"],
                    "relu"),
    **dict.fromkeys(["interpret_global_tree", "interpret_local_tree"], "tree"),
    **dict.fromkeys(["interpret_local_moe_weights", "interpret_effects_moe_average",
                     "interpret_moe_cluster_analysis"], "moe"),
)


def counted(model):
    """A counter of the calls of ``model``'s predictions (the model's own methods, wrapped)."""
    counter = types.SimpleNamespace(calls=0)
    for name in ("predict", "predict_proba"):
        method = getattr(model, name, None)
        if method is None:
            continue

        def wrapper(*args, _method=method, **kwargs):
            counter.calls += 1
            return _method(*args, **kwargs)

        setattr(model, name, functools.update_wrapper(wrapper, method))
    return counter


def _view_model(kind):
    import quorix.models as m

    if kind == "fanova":
        return m.QxXGBClassifier(n_estimators=5, max_depth=2, nthread=1, name="xgb")
    if kind == "linear":
        return m.QxLogisticRegression(name="glm")
    if kind == "relu":
        return m.QxReLUDNNClassifier(hidden_layer_sizes=(8,), n_epochs=5, verbose=False, name="relu")
    if kind == "tree":
        return m.QxDecisionTreeClassifier(max_depth=2, name="tree")
    return m.QxMoEClassifier(n_clusters=2, name="moe")


@pytest.fixture(scope="module")
def viewers(suite):
    """A suite per model kind on the bad-input data set, its hosts built, its predictions counted."""
    import torch

    ds = suite.get_dataset()
    X, y, _ = ds.get_X_y_data("train")
    out = {}
    torch.set_num_threads(1)
    with threadpool_limits(limits=1):
        for kind in sorted(set(VIEW_OF.values())):
            model = _view_model(kind).fit(X, y.ravel())
            ts = LocalTestSuite(dataset=ds, model=model, name="bad-input-" + kind)
            interpreter = ts._LocalTestSuite__interpreter
            for op in [o for o, k in VIEW_OF.items() if k == kind]:
                interpreter._gate(op)  # builds the host: what the tests count starts after
            ts.counters = (counted(model),)
            out[kind] = ts
    return out


def suite_for(op, suite, viewers):
    """The suite an operation runs on: one whose model offers the view for interpret operations."""
    return viewers[VIEW_OF[op]] if op in VIEW_OF else suite



SAMPLE_SIZE_OPS = ["explain_pfi", "explain_hstatistic", "explain_pdp", "explain_ale", "diagnose_residual_analysis",
                   "diagnose_residual_groups", "compare_residual_groups"]
SAMPLE_INDEX_OPS = ["explain_lime", "explain_shap", "interpret_ei_pointwise", "interpret_fi_pointwise",
                    "interpret_linear_fi_pointwise", "interpret_local_tree", "interpret_local_moe_weights"]
FAIRNESS_OPS = ["diagnose_fairness", "diagnose_fairness_slices", "diagnose_debias_threshold",
                "diagnose_debias_binning", "compare_fairness", "compare_fairness_slices"]
NOISE_OPS = ["diagnose_robustness", "compare_robustness", "diagnose_robustness_slices", "compare_robustness_slices"]
SLICING_OPS = ["diagnose_slicing_accuracy", "diagnose_overfit_slices", "diagnose_reliability_slices",
               "diagnose_robustness_slices", "diagnose_fairness_slices", "compare_slicing_accuracy",
               "compare_overfit_slices", "compare_reliability_slices", "compare_robustness_slices",
               "compare_fairness_slices"]
ALPHA_OPS = ["diagnose_reliability", "compare_reliability", "diagnose_reliability_slices",
             "compare_reliability_slices", "diagnose_residual_groups", "compare_residual_groups"]
THRESHOLD_OPS = SLICING_OPS + ["diagnose_fairness", "compare_fairness"]
BINS_OPS = SLICING_OPS + ["diagnose_debias_binning"]


def required(name):
    """Arguments for the parameters without default."""
    op = next(o for o in CATALOGUE if o.name == name)
    given = {}
    for pname, _, default in op.params:
        if default is inspect.Parameter.empty:
            given[pname] = GROUPS if pname == "group_config" else "x1"
    if (name in SLICING_OPS or name == "diagnose_residual_analysis") and "features" not in given:
        given["features"] = "x1"  # a slicing's feature; the residual plot's column
    return given


def cases():
    table = []

    def add(family, ops, argument, values, error, mode=None):
        for name in ops:
            for value in values:
                table.append(pytest.param(name, dict(mode or {}, **{argument: value}), error, argument,
                                          id="%s-%s-%s=%r" % (family, name, argument, value)))

    add("size", SAMPLE_SIZE_OPS, "sample_size", [0, -5], ValueError)
    add("size", ["interpret_effects_moe_average"], "sample_size", [0], ValueError)
    add("size", ["explain_shap"], "baseline_sample_size", [0], ValueError)
    add("index", SAMPLE_INDEX_OPS, "sample_index", [10 ** 6, -10 ** 6], ValueError)
    add("index", ["explain_shap"], "baseline_sample_index", [10 ** 6], ValueError)
    add("groups", FAIRNESS_OPS, "group_config", ["SEX", None, {"Sex": 5}], TypeError)
    add("groups", FAIRNESS_OPS, "group_config", [ABSENT], ValueError)
    add("noise", NOISE_OPS, "noise_levels", [-1, float("nan"), float("inf")], ValueError)
    add("noise", ["diagnose_robustness", "compare_robustness"], "noise_levels", [(), (0.1, -0.2)], ValueError)
    add("noise", ["diagnose_robustness", "compare_robustness"], "noise_levels", [("x",)], TypeError)
    perturbing = {"response_type": "abs_residual_perturb"}
    add("noise", ["diagnose_residual_groups", "compare_residual_groups"], "noise_level", [-1, float("nan")],
        ValueError, perturbing)
    add("noise", NOISE_OPS, "perturb_method", ["nope"], ValueError)
    add("noise", ["diagnose_residual_groups"], "perturb_method", ["nope"], ValueError, perturbing)
    add("threshold", THRESHOLD_OPS, "threshold", ["0.1"], TypeError)
    add("threshold", THRESHOLD_OPS, "threshold", [float("nan")], ValueError)
    add("alpha", ALPHA_OPS[:4], "alpha", [0.0, 1.0, 1.5, -0.1, float("nan")], ValueError)
    add("alpha", ALPHA_OPS[4:], "alpha", [0.0, 1.5], ValueError, {"response_type": "pi_width"})
    add("bins", BINS_OPS, "bins", [10 ** 6, {"x1": MAX_BINS + 1}], ValueError)
    add("features", SLICING_OPS, "features", ["y"], ValueError)
    add("features", ["diagnose_slicing_accuracy", "diagnose_overfit_slices"], "features", [("x1", "y")], ValueError)
    add("features", ["explain_hstatistic"], "features", ["nope", "x1"], TypeError)
    add("features", ["diagnose_debias_binning"], "binning_features", ["nope", ("x1", "nope")], ValueError)
    add("label", ["diagnose_debias_threshold", "diagnose_debias_binning", "diagnose_fairness"], "favorable_label",
        [5, -1], ValueError)
    return table


@pytest.mark.parametrize("name, bad, error, argument", cases())
def test_bad_values_are_refused_naming_the_argument_before_the_model_runs(suite, viewers, name, bad, error, argument):
    suite = suite_for(name, suite, viewers)
    for counter in suite.counters:
        counter.calls = 0
    kwargs = dict(required(name), **bad)
    with pytest.raises(error) as info:
        getattr(suite, name)(**kwargs)
    assert argument in str(info.value), str(info.value)
    assert all(counter.calls == 0 for counter in suite.counters)


def test_a_refused_value_gets_the_accepted_range_in_its_message(suite):
    cases = [
        ("explain_pfi", {"sample_size": 0}, "sample_size must be a positive number of rows (1 or more), got 0."),
        ("explain_lime", {"sample_index": 90},
         "sample_index must be the index of a row of the 'test' split, which has 90 rows (0 to 89, or -90 to -1 "
         "from its end), got 90."),
        ("diagnose_reliability", {"alpha": 1.0}, "alpha must be a number strictly between 0 and 1, got 1.0."),
        ("diagnose_slicing_accuracy", {"features": "x1", "bins": 10 ** 6},
         "bins must be at most %d bins, got 1000000." % MAX_BINS),
        ("diagnose_fairness", {"group_config": ABSENT},
         "group_config['Sex']: the protected group (7) has no rows in the 'test' split."),
        ("diagnose_debias_threshold", {"group_config": GROUPS, "favorable_label": 5},
         "favorable_label must be 0 or 1 (the label that is favourable), got 5."),
        ("diagnose_robustness", {"perturb_method": "nope"}, 'perturb_method must be "normal" or "quantile", got \'nope\'.'),
    ]
    for name, kwargs, message in cases:
        with pytest.raises((ValueError, TypeError)) as info:
            getattr(suite, name)(**kwargs)
        assert str(info.value) == message


@pytest.mark.parametrize("name, kwargs", [
    ("diagnose_slicing_accuracy", dict(features="x1", method="uniform", n_estimators=1, bins=MAX_BINS)),
    ("diagnose_reliability", dict(max_depth=1, alpha=0.2, width_threshold=0)),
    ("diagnose_robustness", dict(noise_levels=(0.0, 0.1), n_repeats=1, threshold=0)),
    ("diagnose_fairness", dict(group_config=GROUPS, threshold=-0.8)),
    ("explain_lime", dict(sample_index=-1)),
    ("diagnose_residual_analysis", dict(features="y")),  # residuals against the response
    ("diagnose_residual_groups", dict(response_type="abs_residual", n_clusters=1, sample_size=60,
                                      rf_n_estimators=1, rf_max_depth=1, random_state=2 ** 32 - 1)),
])
def test_values_the_tests_take_stay_accepted(suite, name, kwargs):
    with threadpool_limits(limits=1):
        assert getattr(suite, name)(**kwargs).key


@pytest.mark.parametrize("name", ["diagnose_fairness", "compare_fairness"])
def test_a_one_row_test_split_in_fairness(name):
    m1, m2 = QxClassifier(Counted(), name="m1"), QxClassifier(Counted(0.5), name="m2")
    ts = LocalTestSuite(dataset=dataset(frame(), test=[0]), model=m1, models=[m1, m2], name="one-row")
    with pytest.raises(ValueError, match=r"^group_config\['Sex'\]: the (protected|reference) group .* has no rows "
                                         r"in the 'test' split\.$"):
        getattr(ts, name)(group_config=GROUPS)


def _nan_model(X):
    return np.full((len(X), 2), np.nan)


@pytest.mark.parametrize("name, kwargs", [
    ("diagnose_accuracy_table", {}),
    ("diagnose_slicing_accuracy", dict(features="x1")),
    ("diagnose_fairness", dict(group_config=GROUPS)),
    ("diagnose_robustness", dict(n_repeats=1)),
    ("diagnose_reliability", {}),
    ("explain_pdp", dict(features="x1")),
    ("explain_pfi", dict(n_repeats=1)),  # scores labels, which hide the NaN probabilities
    ("compare_accuracy_table", {}),
    ("compare_fairness", dict(group_config=GROUPS)),
])
def test_a_model_that_predicts_nan_is_named(name, kwargs):
    good = QxClassifier(Counted(), name="good")
    nan = QxClassifier(_nan_model, name="nanny")
    ts = LocalTestSuite(dataset=dataset(frame()), model=nan, models=[good, nan], name="nan-model")
    with threadpool_limits(limits=1), pytest.raises(ValueError) as info:
        getattr(ts, name)(**kwargs)
    message = str(info.value)
    assert message.startswith("Model nanny returned non-finite predictions (NaN or infinite) for ")
    assert "'test'" in message or "'train'" in message
    assert "predict" not in vars(nan) and "predict_proba" not in vars(nan)  # the guard is gone again
    # The metric functions themselves still score NaN as NaN.
    from quorix.testsuite.utils.metric_tools import get_scorer_funcs

    _, scorer, _ = get_scorer_funcs(good, "AUC")
    assert np.isnan(scorer(y=np.array([0, 1]), prediction=np.array([np.nan, 0.5]), sample_weight=None))


# ---------------------------------------------------------------------------------------
# None where the test class takes None
# ---------------------------------------------------------------------------------------


def _target(op):
    module, _, qualified = op.docs.partition(":")
    cls, _, attr = qualified.partition(".")
    return getattr(getattr(importlib.import_module(module), cls), attr)


@pytest.mark.parametrize("op", CATALOGUE, ids=[o.name for o in CATALOGUE])
def test_the_suite_takes_none_wherever_its_test_class_does(op):
    target = getattr(_target(op), "__quorix_args__", None)
    spec = getattr(LocalTestSuite, op.name).__quorix_args__
    for name, param in spec.params.items():
        if target is not None and name in target.params and target.params[name].none_ok:
            assert param.kind == "any" or param.none_ok, "%s(%s=None) is refused" % (op.name, name)


@pytest.mark.parametrize("name, kwargs", [
    ("explain_pfi", dict(sample_size=None, n_repeats=1)),
    ("explain_hstatistic", dict(sample_size=None, features=("x1", "x2"), grid_resolution=3)),
    ("explain_pdp", dict(sample_size=None, features="x1", grid_resolution=3)),
    ("explain_ale", dict(sample_size=None, features="x1", grid_resolution=3)),
])
def test_sample_size_none_uses_every_row(suite, name, kwargs):
    with threadpool_limits(limits=1):
        result = getattr(suite, name)(**kwargs)
    assert result.inputs["sample_size"] is None


# ---------------------------------------------------------------------------------------
# Bad cells and unwrapped models
# ---------------------------------------------------------------------------------------


def _lime_models():
    from sklearn.ensemble import HistGradientBoostingClassifier

    from quorix.models import QxSKLearnClassifier, QxXGBClassifier

    return {
        "function": QxClassifier(lambda X: Counted()(np.nan_to_num(np.asarray(X, dtype=float))), name="f"),
        "xgb": QxXGBClassifier(n_estimators=5, max_depth=2, nthread=1, name="xgb"),
        "sklearn": QxSKLearnClassifier(HistGradientBoostingClassifier(max_iter=5), name="hgb"),
    }


@pytest.mark.parametrize("kind", ["function", "xgb", "sklearn"])
def test_lime_on_a_row_with_missing_values(kind):
    data = frame()
    data.loc[2, ["x2", "x3"]] = np.nan  # the third row of the test split
    ds = dataset(data, test=np.arange(90))
    model = _lime_models()[kind]
    if kind != "function":
        X, y, _ = ds.get_X_y_data("train")
        with threadpool_limits(limits=1):
            model.fit(X, y)
    ts = LocalTestSuite(dataset=ds, model=model, name="lime-nan")
    with threadpool_limits(limits=1):
        with pytest.raises(ValueError, match=r"^LIME cannot explain row 2 \(sample_index\) of the 'test' split: "
                                             r"it has missing values in 'x2', 'x3'\.$"):
            ts.explain_lime(sample_index=2)
        assert ts.explain_lime(sample_index=0).key == "explain_lime"
        assert ts.explain_shap(sample_index=2, baseline_sample_size=20).key == "explain_shap"


def _cells_suite():
    from quorix.models import QxXGBClassifier

    data = frame()
    data.loc[[0, 5, 7, 100], "x2"] = np.nan
    ds = dataset(data, test=np.arange(90))
    model = QxXGBClassifier(n_estimators=5, max_depth=2, nthread=1, name="xgb")
    X, y, _ = ds.get_X_y_data("train")
    with threadpool_limits(limits=1):
        model.fit(X, y)
    return LocalTestSuite(dataset=ds, model=model, name="cells")


@pytest.mark.parametrize("name, kwargs, named", [
    ("explain_pdp", dict(features="x2", grid_resolution=5), "the 'test' split has 'x2' (3 missing)"),
    ("explain_shap", dict(sample_index=0, baseline_sample_size=20),
     "the 'test' split has 'x2' (3 missing); the 'train' split has 'x2' (1 missing)"),
    ("interpret_fi_pointwise", dict(sample_index=0), "the 'test' split has 'x2' (3 missing)"),
])
def test_a_result_made_nan_by_missing_cells_names_the_features(name, kwargs, named):
    from quorix.testsuite.utils.cells import NonFiniteCellsWarning

    ts = _cells_suite()
    with threadpool_limits(limits=1), pytest.warns(NonFiniteCellsWarning) as record:
        getattr(ts, name)(**kwargs)
    (message,) = [str(w.message) for w in record if w.category is NonFiniteCellsWarning]
    assert message == "%s: the result holds NaN or infinite values; %s, which the test reads as they are." % (
        name, named)


def test_a_finite_result_reads_no_cells(suite, monkeypatch):
    import warnings

    from quorix.testsuite.utils import cells

    monkeypatch.setattr(cells, "non_finite_cells", lambda *a: pytest.fail("cells read for a finite result"))
    with threadpool_limits(limits=1), warnings.catch_warnings():
        warnings.simplefilter("error", cells.NonFiniteCellsWarning)
        suite.explain_pdp(features="x1", grid_resolution=3, sample_size=50)


@pytest.mark.parametrize("make, wrapper", [
    ("sklearn.ensemble:GradientBoostingClassifier", "QxSKLearnClassifier"),
    ("sklearn.linear_model:LinearRegression", "QxSKLearnRegressor"),
])
def test_an_unwrapped_estimator_is_refused_with_the_wrapper_to_use(make, wrapper):
    module, _, cls = make.partition(":")
    estimator = getattr(importlib.import_module(module), cls)()
    ds = dataset(frame())
    with pytest.raises(TypeError, match=r"is a scikit-learn estimator; wrap it .*quorix\.models\.%s" % wrapper):
        LocalTestSuite(dataset=ds, model=estimator, name="unwrapped")
    with pytest.raises(TypeError, match=wrapper):
        LocalTestSuite(dataset=ds, models=[QxClassifier(Counted(), name="ok"), estimator], name="unwrapped")
    ts = LocalTestSuite(dataset=ds, name="unwrapped")
    with pytest.raises(TypeError, match=wrapper):
        ts.set_model(estimator)


REVERSED = {"Sex": {"feature": "sex", "protected": {"lower": 1.5, "upper": 0.5}, "reference": 0}}
EMPTY_BOUNDS = {"Sex": {"feature": "sex", "protected": 1, "reference": {"lower": 0, "upper": 0}}}
FAIRNESS_CLASSES = [
    ("diagnose_fairness", "quorix.testsuite.diagnose.fairness", "FairnessTest", {}),
    ("diagnose_fairness_slices", "quorix.testsuite.diagnose.fairness_slices", "SlicingFairness",
     {"features": "x1"}),
    ("diagnose_debias_threshold", "quorix.testsuite.diagnose.debias_threshold", "MitigateUnFairThresholding", {}),
    ("diagnose_debias_binning", "quorix.testsuite.diagnose.debias_binning", "MitigateUnFairBinning", {}),
]


@pytest.mark.parametrize("config, error", [(None, TypeError), ({"Sex": 5}, TypeError), (ABSENT, ValueError),
                                           (REVERSED, ValueError), (EMPTY_BOUNDS, ValueError)],
                         ids=["none", "not-a-definition", "absent-category", "reversed-bounds", "empty-bounds"])
@pytest.mark.parametrize("name, module, cls, extra", FAIRNESS_CLASSES, ids=[c[0] for c in FAIRNESS_CLASSES])
def test_a_fairness_class_refuses_bad_groups_as_the_suite_does(suite, name, module, cls, extra, config, error):
    # called directly, each test class parses the groups before the model runs and gives
    # the suite's refusal: never a deep AttributeError, never a result of empty groups
    with pytest.raises(error) as on_suite:
        getattr(suite, name)(group_config=config, **extra)
    for counter in suite.counters:
        counter.calls = 0
    test = getattr(importlib.import_module(module), cls)(suite.get_dataset(), suite.get_model())
    with pytest.raises(error) as on_class:
        test.run(group_config=config, **extra)
    assert str(on_class.value) == str(on_suite.value)
    assert "group_config" in str(on_class.value)
    assert all(counter.calls == 0 for counter in suite.counters)
