"""Test scores of the linear, mixture-of-experts and ReLU-network models on the built-in sets.

Every model with its default parameters, trained on the set's train split and scored on
its test split (AUC for classification, R2 for regression), beside the default
``QxXGB*`` model:
 - ReLU network: goal at least the XGBoost score - 0.05;
 - mixture of experts with "xgb" experts: goal at least the XGBoost score - 0.03;
 - mixture of experts with "glm" experts: goal at least one linear model with the experts'
   settings - 0.01.
QUORIX_BENCH_SCORE_SETS picks the sets (comma separated, default all four).
"""

import os
import time
import warnings

import torch
from sklearn.metrics import r2_score, roc_auc_score

from quorix import DataSet
from quorix.models import (QxElasticNet, QxLogisticRegression, QxMoEClassifier, QxMoERegressor,
                           QxReLUDNNClassifier, QxReLUDNNRegressor, QxXGBClassifier, QxXGBRegressor)
from quorix.models.moe import GLM_CLASSIFIER_PARAMS, GLM_REGRESSOR_PARAMS

SETS = os.environ.get("QUORIX_BENCH_SCORE_SETS", "BikeSharing,CaliforniaHousing,SimuCredit,TaiwanCredit").split(",")
THREADS = int(os.environ.get("QUORIX_BENCH_THREADS", 4))


def models(ds):
    clf = ds.task_type == "Classification"
    names, types = ds.feature_names, ds.feature_types
    if clf:
        return {
            "QxXGBClassifier": QxXGBClassifier(n_jobs=THREADS),
            "QxReLUDNNClassifier": QxReLUDNNClassifier(verbose=False),
            "QxMoEClassifier xgb": QxMoEClassifier(expert="xgb", expert_params={"n_jobs": THREADS}),
            "QxMoEClassifier glm": QxMoEClassifier(feature_names=names, feature_types=types),
            "QxLogisticRegression": QxLogisticRegression(feature_names=names, feature_types=types,
                                                         **GLM_CLASSIFIER_PARAMS),
        }
    return {
        "QxXGBRegressor": QxXGBRegressor(n_jobs=THREADS),
        "QxReLUDNNRegressor": QxReLUDNNRegressor(verbose=False),
        "QxMoERegressor xgb": QxMoERegressor(expert="xgb", expert_params={"n_jobs": THREADS}),
        "QxMoERegressor glm": QxMoERegressor(feature_names=names, feature_types=types),
        "QxElasticNet": QxElasticNet(feature_names=names, feature_types=types, **GLM_REGRESSOR_PARAMS),
    }


def main():
    warnings.simplefilter("ignore")
    torch.set_num_threads(THREADS)
    failed = []
    for name in SETS:
        ds = DataSet()
        ds.load(name)
        X_train, y_train, _ = ds.get_X_y_data("train")
        X_test, y_test, _ = ds.get_X_y_data("test")
        y_train, y_test = y_train.ravel(), y_test.ravel()
        clf = ds.task_type == "Classification"
        metric = "AUC" if clf else "R2"
        scores = {}
        print(f"{name} ({metric} on the test split, {X_train.shape[0]} training rows)")
        for label, model in models(ds).items():
            t0 = time.perf_counter()
            model.fit(X_train, y_train)
            seconds = time.perf_counter() - t0
            if clf:
                scores[label] = roc_auc_score(y_test, model.predict_proba(X_test)[:, 1])
            else:
                scores[label] = r2_score(y_test, model.predict(X_test))
            print(f"  {label:22s} {scores[label]:.4f}   fit {seconds:6.1f} s")
        labels = list(scores)
        xgb, relu, moe_xgb, moe_glm, glm = (scores[k] for k in labels)
        for what, ours, ref, margin in (("ReLU network vs XGBoost", relu, xgb, 0.05),
                                        ("MoE (xgb) vs XGBoost", moe_xgb, xgb, 0.03),
                                        ("MoE (glm) vs linear model", moe_glm, glm, 0.01)):
            ok = ours >= ref - margin
            print(f"  {what:26s} {ours - ref:+.4f}  (goal >= -{margin})  {'ok' if ok else 'BELOW GOAL'}")
            if not ok:
                failed.append(f"{name}: {what}")
    if failed:
        print("below goal: " + "; ".join(failed))
    return failed


if __name__ == "__main__":
    main()
