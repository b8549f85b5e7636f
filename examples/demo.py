"""Validate a model on a built-in data set and write the findings as one offline HTML page.

    make demo                      # TaiwanCredit, an XGBoost classifier
    .venv/bin/python examples/demo.py --data BikeSharing --out /tmp/bike.html

The page holds the data summary, the model's scores on the train and test splits, the
train-test distance of every feature and their density charts; it opens with no network.
"""

from __future__ import annotations

import argparse
import html
import os
import sys
import time

import pandas as pd

import qxcharts
from qxcharts.render.utils import chart_html, library_html
from quorix import DataSet
from quorix.models import QxXGBClassifier, QxXGBRegressor
from quorix.testsuite.utils.dist_measures import get_data_distance
from quorix.testsuite.utils.metric_tools import get_scorer_funcs
from quorix.utils.constants import CLASSIFICATION, CLASSIFICATION_METRICS, REGRESSION_METRICS

HERE = os.path.dirname(os.path.abspath(__file__))


def score_table(model, ds):
    metrics = CLASSIFICATION_METRICS if ds.task_type == CLASSIFICATION else REGRESSION_METRICS
    rows = {}
    for split in ("train", "test"):
        X, y, w = ds.get_X_y_data(split)
        y = y.ravel()
        row = {}
        for metric in metrics:
            _, scorer, predict = get_scorer_funcs(model, metric)
            row[metric] = scorer(y, predict(X), w)
        rows[split] = row
    return pd.DataFrame(rows).T


def score_chart(table):
    long = table.reset_index(names="split").melt(id_vars="split", var_name="metric", value_name="score")
    chart = qxcharts.barplot(long["metric"], long["score"], label=long["split"])
    chart.set_title("Scores on the train and test splits")
    chart.set_tooltip(precision=4)
    chart.set_legend()
    return chart.render()


def walk_charts(options, path=()):
    """(title, option dict) for every chart of an option tree, in order."""
    if isinstance(options, dict) and "chart_id" in options:
        yield " / ".join(map(str, path)) or "chart", options
    elif isinstance(options, dict):
        for key, value in options.items():
            yield from walk_charts(value, path + (key,))


def write_page(path, title, sections):
    """One self-contained page: the chart library once, then each section's tables and charts."""
    parts = [
        "<!DOCTYPE html><html><head><meta charset='utf-8'>",
        f"<title>{html.escape(title)}</title>",
        "<style>body{font-family:system-ui,sans-serif;margin:2em auto;max-width:1100px;color:#222}"
        "table{border-collapse:collapse;font-size:13px;margin:1em 0}"
        "td,th{border:1px solid #ccc;padding:3px 8px;text-align:right}"
        "h2{border-bottom:2px solid #4f6fa8;padding-bottom:4px}</style>",
        library_html(),
        "</head><body>",
        f"<h1>{html.escape(title)}</h1>",
    ]
    for heading, items in sections:
        parts.append(f"<h2>{html.escape(heading)}</h2>")
        for item in items:
            if isinstance(item, pd.DataFrame):
                parts.append(item.to_html(float_format=lambda v: f"{v:.4f}", na_rep="–"))
            elif isinstance(item, str):
                parts.append(f"<p>{html.escape(item)}</p>")
            else:
                for name, options in walk_charts(item):
                    parts.append(chart_html(options, include_library=False))
    parts.append("</body></html>")
    os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
    with open(path, "w", encoding="utf-8") as fh:
        fh.write("\n".join(parts))


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--data", default="TaiwanCredit",
                        choices=["TaiwanCredit", "SimuCredit", "BikeSharing", "CaliforniaHousing"])
    parser.add_argument("--out", default=os.path.join(HERE, "output", "quorix_demo.html"))
    args = parser.parse_args(argv)

    t0 = time.perf_counter()
    ds = DataSet(args.data)
    ds.load(args.data)
    print(f"Loaded {args.data}: {ds.shape[0]} rows, {ds.n_features} features, task {ds.task_type}")

    model_cls = QxXGBClassifier if ds.task_type == CLASSIFICATION else QxXGBRegressor
    model = model_cls(n_estimators=200, max_depth=3, name="XGB-depth3")
    X, y, w = ds.get_X_y_data("train")
    model.fit(X, y.ravel(), sample_weight=w)

    scores = score_table(model, ds)
    print("Scores:\n" + scores.round(4).to_string())

    X_train, _, _ = ds.get_X_y_data("train")
    X_test, _, _ = ds.get_X_y_data("test")
    distances, dist_options = get_data_distance(
        X_train, X_test, x_name="train", y_name="test",
        feature_names=list(ds.feature_names), feature_types=list(ds.feature_types),
        distance_metric="PSI", top_n=10,
    )
    dist_table = pd.DataFrame({"PSI": pd.Series(distances)}).sort_values("PSI", ascending=False)

    summary = ds.summary()
    tables = summary.table if isinstance(summary.table, dict) else {"summary": summary.table}
    write_page(
        args.out,
        f"quorix validation report: {model.name} on {args.data}",
        [
            ("Data", [tables[k] for k in tables if isinstance(tables[k], pd.DataFrame) and len(tables[k])]
             + [ds.eda_correlation().options]),
            ("Performance", [scores, score_chart(scores)]),
            ("Train-test distance (PSI)",
             ["Population stability index of each feature between the train and test splits.",
              dist_table, dist_options]),
        ],
    )
    print(f"Report written to {os.path.abspath(args.out)} in {time.perf_counter() - t0:.1f} s")
    return 0


if __name__ == "__main__":
    sys.exit(main())
