"""Tree kernels: extraction, purification and per-row effects of a 500-tree ensemble.

Each stage is timed against the plain Python reference of the tests on the same input;
the per-row main and pair terms are also timed against SHAP's
``TreeExplainer.shap_interaction_values``, the peer that computes per-row main and pair
terms of a tree ensemble.  Sizes: QUORIX_BENCH_TREES (500), QUORIX_BENCH_ROWS (1000
rows explained; 100 times as many for the lookup against the reference), 10 features,
depth 2.
"""

import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(__file__))
sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from _timing import best_of, report  # noqa: E402

import shap  # noqa: E402
import xgboost  # noqa: E402

from quorix.testsuite.interpret.fanova._readers import (read_xgboost, xgboost_low_side_bound,  # noqa: E402
                                                        xgboost_model_json)
from quorix.testsuite.interpret.fanova._trees import TreeArrays  # noqa: E402
from quorix.testsuite.interpret.fanova.tree_ensemble import InterpretEnsembleTree  # noqa: E402
from tests.testsuite.interpret.fanova import trees_reference as ref  # noqa: E402

TREES = int(os.environ.get("QUORIX_BENCH_TREES", 500))
ROWS = int(os.environ.get("QUORIX_BENCH_ROWS", 1000))
MANY = 100 * ROWS  # rows of the per-row lookup against the reference
FEATURES = 10
SAMPLE = 1000  # rows that weight the decomposition (the interpreters' default)


def node_arrays(booster):
    """Per-tree node arrays of the trees with a split, as the readers lay them out."""
    trees = []
    for t in xgboost_model_json(booster)["learner"]["gradient_booster"]["model"]["trees"]:
        left = np.array(t["left_children"], dtype=np.int64)
        if left[0] == -1:
            continue
        value = np.array(t["split_conditions"], dtype=np.float32).astype(float)
        feature = np.where(left == -1, -2, np.array(t["split_indices"], dtype=np.int64))
        trees.append((feature, xgboost_low_side_bound(value), left, np.array(t["right_children"]), value))
    return trees


def reference_extraction(booster):
    # The same JSON model, walked tree by tree in Python.
    return [leaf for tree in node_arrays(booster) for leaf in ref.walk(*tree)]


def native_walk(trees):
    sizes = [t[0].shape[0] for t in trees]
    return TreeArrays.joined(sizes, *(np.concatenate([t[i] for t in trees]) for i in range(5))).walk()


def reference_effect_rows(tables, X):
    intercept, mains, pairs = tables
    cols = [ref.effect_values(g, v, X[:, f], False) for f, (g, v, _) in mains.items()]
    cols += [ref.effect_values(g1, v, X[:, a], False, g2, X[:, b]) for (a, b), (g1, g2, v, _) in pairs.items()]
    return np.column_stack(cols)


def main():
    rng = np.random.default_rng(0)
    n_fit = 5000
    X = rng.normal(size=(n_fit, FEATURES))
    y = X[:, 0] * X[:, 1] + np.sin(X[:, 2]) + X[:, 3] * X[:, 4] + 0.3 * X[:, 5:].sum(axis=1)
    model = xgboost.XGBRegressor(n_estimators=TREES, max_depth=2, learning_rate=0.1, n_jobs=4).fit(X, y)
    booster = model.get_booster()
    sample = X[:SAMPLE]
    rows = np.ascontiguousarray(X[-ROWS:])
    print(f"bench_trees: {TREES} trees of depth 2, {FEATURES} features, {SAMPLE} weighting rows, {ROWS} rows")

    t_dump, _ = best_of(lambda: xgboost_model_json(booster))
    print(f"library dump (JSON model, read by both): {t_dump * 1e3:.2f} ms")
    trees = node_arrays(booster)
    t_ours, boxes = best_of(lambda: native_walk(trees), repeat=5, warmup=True)
    t_ref, leaves = best_of(lambda: [leaf for tree in trees for leaf in ref.walk(*tree)])
    assert len(leaves) == len(boxes)
    report("walk (node arrays -> leaf boxes)", t_ours, t_ref, "python reference")
    t_ours, (boxes, _) = best_of(lambda: read_xgboost(booster), repeat=5, warmup=True)
    t_ref, _ = best_of(lambda: reference_extraction(booster))
    report("extraction (dump -> leaf boxes)", t_ours, t_ref, "python reference")

    t_ours, tables = best_of(lambda: boxes.effects(sample, False, True, 1e-3), repeat=5, warmup=True)
    t_ref, ref_tables = best_of(lambda: ref.effects(ref.leaves_of(boxes), sample, False, True, 1e-3))
    assert abs(tables["intercept"] - ref_tables[0]) < 1e-8
    report("purification (boxes -> effect tables)", t_ours, t_ref, "python reference")

    it = InterpretEnsembleTree(model).fit(X)
    many = np.ascontiguousarray(rng.normal(size=(MANY, FEATURES)))
    t_ours, (names, _) = best_of(lambda: it.predict_effects(many), repeat=5, warmup=True)
    t_ref, _ = best_of(lambda: reference_effect_rows(ref_tables, many))
    report(f"per-row effects ({len(names)} terms, {MANY} rows)", t_ours, t_ref, "python reference")
    t_ours, (names, values) = best_of(lambda: it.predict_effects(rows), repeat=5, warmup=True)

    explainer = shap.TreeExplainer(model)
    t_peer, _ = best_of(lambda: explainer.shap_interaction_values(rows), repeat=2)
    report("per-row main and pair terms", t_ours, t_peer, "shap interaction values")

    def pipeline():
        return InterpretEnsembleTree(model).fit(X).predict_effects(rows)

    t_all, _ = best_of(pipeline, repeat=5, warmup=True)
    report("whole decomposition + per-row terms", t_all, t_peer, "shap interaction values")
    total = it.intercept_ + values.sum(axis=1)
    print(f"  check: max |intercept + effects - margin| = "
          f"{np.abs(total - model.predict(rows, output_margin=True)).max():.2e}")


if __name__ == "__main__":
    main()
