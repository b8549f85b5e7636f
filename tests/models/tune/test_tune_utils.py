import json
import os
import subprocess
import sys

import numpy as np
import pytest
import qxcharts
from sklearn import metrics as skm
from sklearn.linear_model import LogisticRegression, Ridge

from quorix.models.tune.utils import METRIC_DICT, visualize_parallel_plot

RNG = np.random.default_rng(0)
X = RNG.normal(size=(50, 2))
Y_REG = X[:, 0] + RNG.normal(scale=0.3, size=50)
Y_CLF = (X[:, 0] + RNG.normal(scale=0.8, size=50) > 0).astype(int)


@pytest.mark.parametrize("name, sign, metric, source", [
    ("MSE", -1, skm.mean_squared_error, "predict"),
    ("MAE", -1, skm.mean_absolute_error, "predict"),
    ("R2", 1, skm.r2_score, "predict"),
    ("ACC", 1, skm.accuracy_score, "predict"),
    ("F1", 1, skm.f1_score, "predict"),
    ("AUC", 1, skm.roc_auc_score, "proba"),
    ("LogLoss", -1, skm.log_loss, "proba"),
    ("Brier", -1, skm.brier_score_loss, "proba"),
])
def test_scorers_score_the_metric_with_their_sign(name, sign, metric, source):
    scorer = METRIC_DICT[name]
    assert scorer._sign == sign
    if name in ("MSE", "MAE", "R2"):
        model, y = Ridge().fit(X, Y_REG), Y_REG
    else:
        model, y = LogisticRegression().fit(X, Y_CLF), Y_CLF
    pred = model.predict(X) if source == "predict" else model.predict_proba(X)[:, 1]
    assert scorer(model, X, y) == pytest.approx(sign * metric(y, pred))


def test_unknown_metric_is_a_key_error():
    with pytest.raises(KeyError):
        METRIC_DICT["RMSE"]


def _search_result():
    """Four candidates: a number, a text choice, a None-or-number, a vector and a fixed text."""
    records = [
        {"depth": 1, "kind": "a", "leaf": None, "vec": np.array([0.1, 0.2]), "fixed": "[1, 2]"},
        {"depth": 3, "kind": "b", "leaf": 2, "vec": np.array([0.3, 0.4]), "fixed": "[1, 2]"},
        {"depth": 2, "kind": "a", "leaf": 2, "vec": np.array([0.5, 0.6]), "fixed": "[1, 2]"},
        {"depth": 5, "kind": "c", "leaf": None, "vec": np.array([0.7, 0.8]), "fixed": "[1, 2]"},
    ]
    return {
        "params": records,
        "mean_test_MSE": np.array([-0.5, -0.25, np.nan, -1.0]),
        "mean_test_R2": np.array([0.5, 0.75, np.nan, 0.0]),
    }


def test_parallel_chart_axes_rows_and_sign():
    options = visualize_parallel_plot(search_result=_search_result(),
                                      categorical_params_dict={"kind": ["c", "b", "a"], "fixed": ["[1, 2]"]},
                                      metric_list=["MSE", "R2"], index=True, figsize=(6, 3))
    json.dumps(options, allow_nan=True)  # plain data only
    axes = options["parallelAxis"]
    # The vector parameter has no axis; the others follow the records, then the metrics.
    # The candidate's position names its line (an axis of positions would only fan them out).
    assert [a["name"] for a in axes] == ["depth", "kind", "leaf", "fixed", "MSE", "R2"]
    assert [a["dim"] for a in axes] == list(range(6))
    assert options["title"]["text"] == "Tuning Results"
    by_name = {a["name"]: a for a in axes}
    assert by_name["kind"]["type"] == "category" and by_name["kind"]["data"] == ["c", "b", "a"]
    assert by_name["fixed"]["data"] == ["[1, 2]"]
    # Mixed None and numbers: a category axis of their texts, in order of appearance.
    assert by_name["leaf"]["type"] == "category" and by_name["leaf"]["data"] == ["None", "2"]
    assert by_name["depth"]["type"] == "value" and by_name["depth"]["min"] <= 1 and by_name["depth"]["max"] >= 5
    # A loss reads positive; bounds lie around the finite scores.
    assert 0 < by_name["MSE"]["min"] <= 0.25 and by_name["MSE"]["max"] >= 1.0
    assert all("min" in a and "max" in a for a in axes)
    (series,) = options["series"]
    assert series["type"] == "parallel"
    assert [item["name"] for item in series["data"]] == ["index 0", "index 1", "index 2", "index 3"]
    assert series["data"][0]["value"] == [1.0, "a", "None", "[1, 2]", 0.5, 0.5]
    assert np.isnan(series["data"][2]["value"][4])
    assert options["figsize"] == {"width": 600, "height": 300}
    assert "chart_id" in options and "parallel" in options and "style" in options


def test_parallel_chart_without_index_and_with_param_entries_only():
    result = {"param_alpha": np.ma.MaskedArray([0.1, 1.0]), "mean_test_R2": np.array([0.2, 0.4])}
    options = visualize_parallel_plot(search_result=result, categorical_params_dict={}, metric_list=["R2"],
                                      index=False)
    assert [a["name"] for a in options["parallelAxis"]] == ["alpha", "R2"]
    assert options["series"][0]["data"] == [[0.1, 0.2], [1.0, 0.4]]
    assert "figsize" not in options


def test_parallel_chart_draws_offline(tmp_path):
    options = visualize_parallel_plot(search_result=_search_result(),
                                      categorical_params_dict={"kind": ["a", "b", "c"]},
                                      metric_list=["MSE"], index=True)
    qxcharts.qxcharts_save(options, file_name=str(tmp_path / "parallel"), format="svg")
    svg = (tmp_path / "parallel.svg").read_text(encoding="utf-8")
    assert svg.startswith("<svg") and "kind" in svg and "MSE" in svg and svg.count("<path") > 10
    html = qxcharts.qxcharts_plot(options, return_html=True, silent=True)
    assert "parallelAxis" in html


def test_package_loads_lazily(tmp_path):
    code = (
        "import sys, quorix.models.tune as t\n"
        "assert t.ModelTuneGridSearch.__name__ == 'ModelTuneGridSearch'\n"
        "assert t.METRIC_DICT['MSE']._sign == -1\n"
        "assert 'quorix.models.tune.pso' not in sys.modules and 'pyswarms' not in sys.modules\n"
        "assert 'quorix.models.tune.optuna' not in sys.modules\n"
        "assert {'PSOSearchCV', 'OptunaSearchCV', 'ModelTuneRandomSearch'} <= set(dir(t))\n"
        "assert t.PSOSearchCV.__module__ == 'quorix.models.tune.pso'\n"
    )
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, cwd=tmp_path)
    assert proc.returncode == 0, proc.stderr
    assert os.listdir(tmp_path) == []
