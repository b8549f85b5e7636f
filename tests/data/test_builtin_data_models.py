"""Each built-in data set loads with its task, and a quick model beats a constant predictor."""

import numpy as np
import pytest
from sklearn.ensemble import HistGradientBoostingClassifier, HistGradientBoostingRegressor
from sklearn.metrics import r2_score, roc_auc_score
from threadpoolctl import threadpool_limits

from quorix import DataSet


@pytest.mark.parametrize(
    "name, task, target, min_score",
    [
        ("BikeSharing", "Regression", "cnt", 0.6),
        ("CaliforniaHousing", "Regression", "MedHouseVal", 0.6),
        ("SimuCredit", "Classification", "Status", 0.7),
        ("TaiwanCredit", "Classification", "FlagDefault", 0.7),
    ],
)
def test_builtin_set_is_learnable(name, task, target, min_score):
    ds = DataSet()
    ds.load(name)
    assert ds.name == name and ds.task_type == task and ds.target_feature_name == target
    assert ds.get_data_list() == ["main", "train", "test"]
    assert 0 < ds.shape[0] <= 50000 and ds.get_data().shape[1] == ds.shape[1]
    assert any(t == "categorical" for t in ds.all_feature_types[:-1])
    assert ds.summary().table["summary"]["missing cells"].iloc[0] == 0  # complete, as the public sets are
    X_train, y_train, _ = ds.get_X_y_data("train")
    X_test, y_test, _ = ds.get_X_y_data("test")
    assert X_train.shape[0] + X_test.shape[0] == ds.shape[0]
    y_train, y_test = y_train.ravel(), y_test.ravel()
    # Few threads: OpenMP workers that spin-wait slow down badly when the cores are shared.
    with threadpool_limits(limits=2):
        check_learnable(task, X_train, y_train, X_test, y_test, min_score)


def check_learnable(task, X_train, y_train, X_test, y_test, min_score):
    if task == "Regression":
        model = HistGradientBoostingRegressor(max_iter=60, random_state=0).fit(X_train, y_train)
        # A constant predictor scores R2 <= 0 on the test split.
        assert r2_score(y_test, model.predict(X_test)) > min_score
    else:
        assert set(np.unique(y_train)) == {0.0, 1.0}
        assert 0.05 < y_train.mean() < 0.4  # a typical class balance
        model = HistGradientBoostingClassifier(max_iter=60, random_state=0).fit(X_train, y_train)
        # A constant score has AUC 0.5.
        assert roc_auc_score(y_test, model.predict_proba(X_test)[:, 1]) > min_score
