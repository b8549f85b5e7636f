"""Every model class of the package behaves as a scikit-learn estimator of its task."""

import pytest
from sklearn.base import clone, is_classifier, is_regressor
from sklearn.linear_model import LinearRegression, LogisticRegression

import quorix.models as qm
from quorix.utils.constants import CLASSIFICATION, REGRESSION


class DS:
    prediction_name = "p"
    prediction_proba_name = "q"


CASES = [
    (lambda: qm.QxSKLearnRegressor(LinearRegression(), name="a"), REGRESSION),
    (lambda: qm.QxSKLearnClassifier(LogisticRegression(), name="a"), CLASSIFICATION),
    (lambda: qm.QxRegressor(abs, name="a", alpha=1), REGRESSION),
    (lambda: qm.QxClassifier(abs, name="a", alpha=1), CLASSIFICATION),
    (lambda: qm.QxScoredRegressor(DS(), name="a"), REGRESSION),
    (lambda: qm.QxScoredClassifier(DS(), name="a"), CLASSIFICATION),
    (lambda: qm.QxXGBRegressor(name="a", gamma=0.1), REGRESSION),
    (lambda: qm.QxXGBClassifier(name="a", gamma=0.1), CLASSIFICATION),
]


@pytest.mark.parametrize("make, task", CASES)
def test_model_protocol(make, task):
    m = make()
    assert isinstance(m, qm.ModelBase) and m.task_type == task and m.name == "a"
    assert is_regressor(m) == (task == REGRESSION) and is_classifier(m) == (task == CLASSIFICATION)
    c = clone(m)
    assert type(c) is type(m)
    assert c.get_params().keys() == m.get_params().keys()
    assert "name" in m.get_params(deep=False)
    assert repr(m).startswith(type(m).__name__ + "(")


def test_package_exports_load_lazily():
    import subprocess
    import sys

    code = "import sys, quorix.models.base; print('xgboost' in sys.modules)"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "False"
    assert {"QxXGBRegressor", "QxSKLearnRegressor", "QxScoredClassifier"} <= set(dir(qm))
    with pytest.raises(AttributeError):
        qm.NoSuchModel
