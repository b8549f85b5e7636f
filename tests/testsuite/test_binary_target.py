"""A classification data set whose target has more than two classes: refused before any
model call by the suite, the tests, the comparisons, the zoo and the tuners; the data set
itself and its data tools still work."""

import numpy as np
import pandas as pd
import pytest

import quorix
from quorix.data.local_dataset import LocalDataSet
from quorix.models import QxClassifier
from quorix.models.model_catalog import LocalModelZoo
from quorix.models.tune.gridsearch import ModelTuneGridSearch
from quorix.testsuite.compare.accuracy import CompareAccuracyTable
from quorix.testsuite.diagnose.accuracy import AccuracyTable
from quorix.testsuite.diagnose.reliability import ReliabilityTest
from quorix.testsuite.explain.pfi import PFIExplainer
from quorix.testsuite.interpret.moe import InterpretMoeFANOVA

MESSAGE = r"The target 'kind' has 3 classes: only binary classification \(two classes\) is supported\."


class Counting(QxClassifier):
    """A classifier whose every prediction and fit is counted."""

    def __init__(self, name=None):
        self.calls = 0

        def proba(X):
            self.calls += 1
            p = np.full(len(X), 0.5)
            return np.column_stack([1 - p, p])

        def fit(X, y, sample_weight, **kwargs):
            self.calls += 1

        super().__init__(proba, fit_function=fit, name=name)


def frame(n_classes, n=60):
    rng = np.random.default_rng(0)
    return pd.DataFrame({"a": rng.normal(size=n), "b": rng.normal(size=n),
                         "kind": np.array(["x", "y", "z"][:n_classes])[np.arange(n) % n_classes]})


@pytest.fixture
def three():
    ds = LocalDataSet("three")
    ds.load_dataframe(frame(3))
    ds.set_target("kind")
    ds.set_random_split(test_ratio=0.3, random_state=0)
    return ds


SUITE_CALLS = [
    ("diagnose_accuracy_table", {}),
    ("diagnose_reliability", {}),
    ("explain_pfi", {}),
    ("interpret_fi", {}),
    ("get_main_effects", {}),
    ("compare_accuracy_table", {}),
    ("compare_slicing_accuracy", {"features": "a"}),
]


@pytest.mark.parametrize("operation, kwargs", SUITE_CALLS, ids=[c[0] for c in SUITE_CALLS])
def test_suite_operations_refuse_before_any_model_call(three, operation, kwargs):
    model, other = Counting(), Counting("other")
    suite = quorix.TestSuite(three, model, models=[model, other], name="three-classes")
    with pytest.raises(ValueError, match=MESSAGE):
        getattr(suite, operation)(**kwargs)
    assert model.calls == other.calls == 0


DIRECT = [
    ("AccuracyTable", lambda ds, m: AccuracyTable(ds, m).run()),
    ("ReliabilityTest", lambda ds, m: ReliabilityTest(ds, m).run()),
    ("PFIExplainer", lambda ds, m: PFIExplainer(ds, m).run()),
    ("InterpretMoeFANOVA", lambda ds, m: InterpretMoeFANOVA(ds, m)),
    ("CompareAccuracyTable", lambda ds, m: CompareAccuracyTable(ds, [m]).run()),
    ("LocalModelZoo.train", lambda ds, m: LocalModelZoo(ds, models={"m": m}, name="three-zoo").train("m")),
    ("ModelTuneGridSearch", lambda ds, m: ModelTuneGridSearch(ds, m).run(param_grid={"name": ["p", "q"]},
                                                                         cv=2)),
]


@pytest.mark.parametrize("what, call", DIRECT, ids=[c[0] for c in DIRECT])
def test_tests_zoo_and_tuners_refuse_before_any_model_call(three, what, call):
    model = Counting()
    with pytest.raises(ValueError, match=MESSAGE):
        call(three, model)
    assert model.calls == 0


def test_the_data_set_and_its_model_free_tools_still_work(three):
    assert three.task_type == "Classification"
    X, y, _ = three.get_X_y_data("train")
    assert sorted(set(y.ravel())) == [0.0, 1.0, 2.0] and X.shape[1] == 2
    assert three.summary().table["summary"] is not None
    three.eda_correlation()
    three.eda_1d(feature="kind")
    three.eda_2d(feature_x="a", feature_y="b")
    assert len(three.subsample_random(sample_size=10).value["sample_idx"]) == 10
    three.drift_check_test()


@pytest.mark.parametrize("n_classes", [1, 2])
def test_one_or_two_classes_pass(n_classes):
    ds = LocalDataSet("few")
    ds.load_dataframe(frame(n_classes))
    ds.set_target("kind")
    ds.set_random_split(test_ratio=0.3, random_state=0)
    model = Counting()
    assert AccuracyTable(ds, model).run(metric="ACC").value["ACC"] is not None


def test_a_numeric_target_is_read_once_per_operation_and_anew_by_the_next(monkeypatch):
    """Inside one suite operation the checks and the splits' reads share one pass over a
    numeric target's column; the next operation reads it again, so a changed column counts."""
    import quorix.data.local_dataset as local_dataset
    from quorix import _native

    ds = LocalDataSet("numeric")
    data = frame(2)
    data["kind"] = np.where(data["kind"] == "x", -0.0, 1.0)
    ds.load_dataframe(data)
    ds.set_target("kind")
    ds.set_task_type("Classification")
    ds.set_random_split(test_ratio=0.3, random_state=0)
    model = Counting()
    suite = quorix.TestSuite(ds, model, name="numeric")
    passes = {"distinct_values": 0, "distinct_at_most": 0}
    for name in passes:
        def counted(*args, _real=getattr(_native, name), _name=name):
            passes[_name] += 1
            return _real(*args)
        monkeypatch.setattr(_native, name, counted)
    assert local_dataset._native is _native
    first = suite.diagnose_accuracy_table(metric="ACC").value["ACC"]
    assert passes == {"distinct_values": 1, "distinct_at_most": 0}
    assert suite.diagnose_accuracy_table(metric="ACC").value["ACC"] == first
    assert passes["distinct_values"] == 2
    ds.data["kind"] = np.arange(len(ds.data)) % 3 * 1.0
    with pytest.raises(ValueError, match="The target 'kind' has 3 classes"):
        suite.diagnose_accuracy_table(metric="ACC")
    # outside an operation every check reads the column anew
    ds.data["kind"] = np.arange(len(ds.data)) % 2 * 1.0
    assert AccuracyTable(ds, model).run(metric="ACC").value["ACC"] is not None
    assert passes["distinct_at_most"] == 1
