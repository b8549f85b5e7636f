"""The four test facades: forwarding to the test classes, keyword bridging, interpretation hosts."""

import importlib

import numpy as np
import pandas as pd
import pytest
from threadpoolctl import threadpool_limits

from quorix import DataSet
from quorix.exceptions import ModelNotSupported
from quorix.testsuite.compare.base import Comparer
from quorix.testsuite.diagnose.base import Diagnoser
from quorix.testsuite.explain.base import Explainer
from quorix.testsuite.interpret.base import Interpreter


def _frame(n=160, extra=None):
    rng = np.random.default_rng(0)
    frame = pd.DataFrame({"a": rng.normal(size=n), "b": rng.normal(size=n), "c": rng.normal(size=n)})
    if extra:
        frame[extra] = rng.normal(size=n)
    frame["y"] = 2 * frame["a"] - frame["b"] + 0.1 * rng.normal(size=n)
    return frame


def _dataset(frame, name="toy"):
    ds = DataSet().load_dataframe(frame, name=name)
    ds.set_random_split(test_ratio=0.3, random_state=0)
    return ds


@pytest.fixture(scope="module")
def ds():
    return _dataset(_frame())


@pytest.fixture(scope="module")
def models(ds):
    from quorix.models import QxDecisionTreeRegressor, QxElasticNet, QxMoERegressor, QxXGBRegressor

    X, y, _ = ds.get_X_y_data("train")
    with threadpool_limits(limits=1):
        return {
            "xgb": QxXGBRegressor(n_estimators=8, max_depth=2, nthread=1, name="xgb").fit(X, y),
            "tree": QxDecisionTreeRegressor(max_depth=2, name="tree").fit(X, y),
            "linear": QxElasticNet(name="linear").fit(X, y),
            "moe": QxMoERegressor(n_clusters=2, name="moe").fit(X, y),
        }


# ---------------------------------------------------------------------------------------
# Real test classes behind each facade
# ---------------------------------------------------------------------------------------


@pytest.mark.parametrize("facade, operation, kwargs, key", [
    (Explainer, "explain_pfi", dict(dataset="test", sample_size=100, n_repeats=2, random_state=0), "explain_pfi"),
    (Diagnoser, "diagnose_accuracy_table", dict(train_dataset="train", test_dataset="test", metric=None),
     "diagnose_accuracy_table"),
    (Diagnoser, "diagnose_robustness", dict(dataset="test", threshold=0.1, metric=None, n_repeats=2,
                                            perturb_features="All Features", perturb_method="normal",
                                            noise_levels=0.1, random_state=0), "diagnose_robustness"),
    (Comparer, "compare_accuracy_table", dict(train_dataset="train", test_dataset="test", metric=None),
     "compare_accuracy_table"),
    (Interpreter, "interpret_ei", dict(dataset="test"), "interpret_ei"),
])
def test_facades_run_the_real_tests(ds, models, facade, operation, kwargs, key):
    model = [models["xgb"], models["tree"]] if facade is Comparer else models["xgb"]
    with threadpool_limits(limits=1):
        res = getattr(facade(ds, model), operation)(**kwargs)
    assert res.key == key
    if operation == "diagnose_robustness":
        assert res.inputs["perturb_features"] is None
    if facade is Comparer:
        assert res.model == ["xgb", "tree"]


# ---------------------------------------------------------------------------------------
# Keyword bridging, with recording stand-ins for the test classes
# ---------------------------------------------------------------------------------------


class Recorder:
    calls = []

    def __init__(self, dataset, model):
        self.built = (dataset, model)

    def run(self, **kwargs):
        Recorder.calls.append((self.built, kwargs))
        return "result"


@pytest.fixture
def record(monkeypatch):
    Recorder.calls = []

    def install(module, cls):
        monkeypatch.setattr(importlib.import_module(module), cls, Recorder)

    return install


D = "quorix.testsuite.diagnose."
C = "quorix.testsuite.compare."


@pytest.mark.parametrize("facade, operation, module, cls, given, forwarded", [
    (Diagnoser, "diagnose_residual_insight", D + "residual_insight", "ResidualInterpret",
     dict(dataset="test", n_estimators=5, max_depth=2, xgb_kwargs={"learning_rate": 0.5, "subsample": 0.8}),
     dict(dataset="test", n_estimators=5, max_depth=2, learning_rate=0.5, subsample=0.8)),
    (Diagnoser, "diagnose_residual_insight", D + "residual_insight", "ResidualInterpret",
     dict(dataset="test", n_estimators=5, max_depth=2, xgb_kwargs={}),
     dict(dataset="test", n_estimators=5, max_depth=2)),
    (Diagnoser, "diagnose_debias_threshold", D + "debias_threshold", "MitigateUnFairThresholding",
     dict(group_config={}, favorable_label=1, dataset="test", metric=None, performance_metric=None, proba_cutoff=None),
     dict(group_config={}, favorable_label=1, dataset="test", metric=None, performance_metric=None)),
    (Diagnoser, "diagnose_debias_threshold", D + "debias_threshold", "MitigateUnFairThresholding",
     dict(group_config={}, dataset="test", proba_cutoff=5), dict(group_config={}, dataset="test", proba_cutoff=5)),
    # "All Features" reaches the test as it is: the test's own boundary gives it its meaning
    (Diagnoser, "diagnose_robustness", D + "robustness", "RobustnessTest",
     dict(dataset="test", perturb_features="All Features"), dict(dataset="test", perturb_features="All Features")),
    (Diagnoser, "diagnose_robustness", D + "robustness", "RobustnessTest",
     dict(dataset="test", perturb_features=("a",)), dict(dataset="test", perturb_features=("a",))),
    (Diagnoser, "diagnose_robustness_slices", D + "robustness_slices", "SlicingRobustness",
     dict(perturb_features="All Features"), dict(perturb_features="All Features")),
    (Comparer, "compare_robustness", C + "robustness", "CompareRobustness",
     dict(perturb_features="All Features", noise_levels=0.1),
     dict(perturb_features="All Features", noise_levels=0.1)),
    (Comparer, "compare_robustness_slices", C + "robustness_slices", "CompareSlicingRobustness",
     dict(features="a", perturb_features="All Features"), dict(features="a", perturb_features="All Features")),
    (Comparer, "compare_fairness", C + "fairness", "CompareFairness",
     dict(group_config={"g": 1}, threshold=None), dict(group_config={"g": 1}, threshold=None)),
])
def test_bridging(ds, record, facade, operation, module, cls, given, forwarded):
    record(module, cls)
    model = ["m1", "m2"] if facade is Comparer else "m"
    assert getattr(facade(ds, model), operation)(**given) == "result"
    (built, kwargs), = Recorder.calls
    assert built == (ds, model) and kwargs == forwarded


def test_all_features_perturbs_every_feature_and_a_column_of_that_name_is_named_in_a_tuple():
    from quorix.models import QxRegressor

    ds = _dataset(_frame(extra="All Features"))
    model = QxRegressor(lambda X: np.asarray(X, dtype=float)[:, 0], name="a-only")  # reads "a" alone
    run = Diagnoser(ds, model).diagnose_robustness
    every = run(perturb_features="All Features", n_repeats=2, noise_levels=0.5)
    column = run(perturb_features=("All Features",), n_repeats=2, noise_levels=0.5)
    assert every.inputs["perturb_features"] is None and column.inputs["perturb_features"] == ("All Features",)
    baseline = column.table[0.0].iloc[0]
    assert (column.table[0.5] == baseline).all()  # the column alone: "a" untouched, the score unchanged
    assert (every.table[0.5] != baseline).all()  # every feature, "a" among them


def test_spread_keywords_must_not_repeat_named_ones(ds, record):
    record(D + "residual_insight", "ResidualInterpret")
    with pytest.raises(TypeError, match="multiple values for keyword argument 'max_depth'"):
        Diagnoser(ds, "m").diagnose_residual_insight(dataset="test", n_estimators=5, max_depth=2,
                                                     xgb_kwargs={"max_depth": 3})
    assert Recorder.calls == []


# ---------------------------------------------------------------------------------------
# Interpretation hosts
# ---------------------------------------------------------------------------------------


@pytest.mark.parametrize("model, operation, kwargs, expected", [
    ("xgb", "interpret_fi", dict(dataset="test"), "InterpretFANOVA"),
    ("xgb", "interpret_effects", dict(features="a", dataset="test", grid_size=5), "InterpretFANOVA"),
    ("xgb", "get_main_effects", {}, "InterpretFANOVA"),
    ("xgb", "interpret_coef", dict(features=None), ModelNotSupported),
    ("xgb", "interpret_linear_fi_pointwise", dict(dataset="test", sample_index=0, centered=True), ModelNotSupported),
    ("xgb", "interpret_lin_summary", dict(dataset="test"), ModelNotSupported),
    ("xgb", "interpret_global_tree", {}, ModelNotSupported),
    ("xgb", "interpret_local_moe_weights", dict(dataset="test", sample_index=0), ModelNotSupported),
    ("tree", "interpret_global_tree", {}, "InterpretDecisionTree"),
    ("tree", "interpret_local_tree", dict(dataset="test", sample_index=1), "InterpretDecisionTree"),
    ("tree", "interpret_ei", dict(dataset="test"), "InterpretFANOVA"),
    ("linear", "interpret_coef", dict(features=None), "InterpretLinearModel"),
    ("linear", "interpret_linear_fi_pointwise", dict(dataset="test", sample_index=0, centered=True),
     "InterpretLinearModel"),
    ("linear", "interpret_llm_pc", dict(dataset="test"), ModelNotSupported),
    ("linear", "interpret_local_tree", dict(dataset="test", sample_index=0), ModelNotSupported),
    ("moe", "interpret_fi", dict(dataset="test"), "InterpretMoeFANOVA"),
    ("moe", "interpret_moe_cluster_analysis", dict(dataset="test", metric=None), "InterpretMoeFANOVA"),
    ("moe", "interpret_local_moe_weights", dict(dataset="test", sample_index=0), "InterpretMoeFANOVA"),
    ("moe", "interpret_coef", dict(features=None), ModelNotSupported),
    ("moe", "get_main_effects", {}, ModelNotSupported),
])
def test_interpretation_host_choice(ds, models, model, operation, kwargs, expected):
    interpreter = Interpreter(ds, models[model])
    if expected is ModelNotSupported:
        with pytest.raises(ModelNotSupported) as err:
            getattr(interpreter, operation)(**kwargs)
        assert str(err.value) == "Model %s does not support %s." % (model, operation)
        assert interpreter._hosts == {}  # refused before any host was built
        return
    with threadpool_limits(limits=1):
        res = getattr(interpreter, operation)(**kwargs)
    assert res is not None
    assert [type(h).__name__ for h in interpreter._hosts.values()] == [expected]


def test_hosts_are_built_once_per_facade(ds, models, monkeypatch):
    model = models["xgb"]
    calls = []
    original = type(model).interpret

    def counting(self, dataset):
        calls.append(dataset)
        return original(self, dataset)

    monkeypatch.setattr(type(model), "interpret", counting)
    interpreter = Interpreter(ds, model)
    interpreter.interpret_ei(dataset="test")
    interpreter.interpret_fi(dataset="test")
    assert calls == [ds]


class _OutsideHost:
    def run_fi(self, dataset="test"):
        return ("fi", dataset)


class _OutsideModel:
    name = "outside"

    def interpret(self, dataset):
        return _OutsideHost()


class _NoInterpret:
    name = "plain"


@pytest.mark.parametrize("model, operation, expected", [
    (_OutsideModel(), "interpret_fi", ("fi", "test")),
    (_OutsideModel(), "interpret_ei", ModelNotSupported),
    (_OutsideModel(), "interpret_lin_summary", ModelNotSupported),
    (_NoInterpret(), "interpret_fi", ModelNotSupported),
])
def test_outside_models(ds, model, operation, expected):
    interpreter = Interpreter(ds, model)
    if expected is ModelNotSupported:
        with pytest.raises(ModelNotSupported, match="^Model %s does not support %s\\.$" % (model.name, operation)):
            getattr(interpreter, operation)(dataset="test")
    else:
        assert getattr(interpreter, operation)(dataset="test") == expected


def test_relu_network_views(ds, one_torch_thread):
    from quorix.models import QxReLUDNNRegressor

    X, y, _ = ds.get_X_y_data("train")
    net = QxReLUDNNRegressor(name="net", hidden_layer_sizes=(4,), n_epochs=2, batch_size=64, verbose=False).fit(X, y)
    interpreter = Interpreter(ds, net)
    assert interpreter.interpret_lin_summary(dataset="test") is not None
    assert interpreter.interpret_lin_profile(feature="a", dataset="test") is not None
    assert [type(h).__name__ for h in interpreter._hosts.values()] == ["InterpretReLUDNN"]
    with pytest.raises(ModelNotSupported, match="^Model net does not support interpret_coef\\.$"):
        interpreter.interpret_coef(features=None)


@pytest.mark.parametrize("facade, operations", [
    (Explainer, "explain_pfi explain_hstatistic explain_pdp explain_ale explain_lime explain_shap"),
    (Diagnoser, "diagnose_accuracy_table diagnose_residual_analysis diagnose_residual_insight "
                "diagnose_residual_groups diagnose_slicing_accuracy diagnose_overfit_slices "
                "diagnose_reliability_slices diagnose_robustness_slices diagnose_fairness_slices diagnose_robustness "
                "diagnose_reliability diagnose_resilience diagnose_fairness diagnose_debias_threshold "
                "diagnose_debias_binning"),
    (Interpreter, "get_main_effects get_interactions interpret_effects interpret_ei interpret_ei_pointwise "
                  "interpret_coef interpret_fi interpret_fi_pointwise interpret_linear_fi_pointwise "
                  "interpret_lin_summary interpret_llm_pc interpret_lin_profile interpret_llm_violin "
                  "interpret_global_tree interpret_local_tree interpret_local_moe_weights "
                  "interpret_effects_moe_average interpret_moe_cluster_analysis"),
    (Comparer, "compare_accuracy_table compare_slicing_accuracy compare_overfit_slices compare_reliability_slices "
               "compare_robustness_slices compare_fairness_slices compare_robustness compare_reliability "
               "compare_resilience compare_residual_groups compare_fairness"),
])
def test_facade_operation_names(facade, operations):
    offered = {n for n in vars(facade) if not n.startswith("_")} - {"models"}
    assert offered == set(operations.split())
