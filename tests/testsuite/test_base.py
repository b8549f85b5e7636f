from quorix.testsuite.base import TestBase


class SomeTest(TestBase):
    def __init__(self, dataset, model):
        super().__init__(dataset, model)
        self.key = "diagnose_some"


def test_stores_arguments_as_given_and_metric_defaults():
    ds, models = object(), [object(), object()]
    t = SomeTest(ds, models)
    assert t.dataset is ds and t.model is models and t.key == "diagnose_some"
    assert t.REGRESSION_METRIC_DEFAULT == "MSE" and t.CLASSIFICATION_METRIC_DEFAULT == "AUC"
    bare = TestBase(None, None)
    assert bare.dataset is None and bare.model is None
    assert not hasattr(bare, "key") and not hasattr(bare, "name")
