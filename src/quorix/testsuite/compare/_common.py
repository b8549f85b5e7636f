"""What the model comparisons share.

A comparison runs one single-model test for every model of its list, one after another,
and combines the results: the values by model label (its name, or its class name when it
has none; labels that meet get "-2", "-3"… in model order), the tables side by side under
the labels, and one chart.  The slicing comparisons first find one set of
segment bins from the first model's residuals and score every model on those bins.
"""

from __future__ import annotations

import numpy as np
import pandas as pd

from quorix.utils.labels import model_labels
from quorix.testsuite.utils.slicing_base import SlicingTestBase, by_task
from quorix.testsuite.utils.slicing_utils import check_binning_method
from quorix.utils.constants import CATEGORICAL, DATE, NUMERICAL
from quorix.utils.progress import progress
from quorix.utils.results import ValidationResult

__all__ = ["check_models", "model_names", "join_tables", "run_models", "comparison_result", "SlicingComparison"]


def check_models(models):
    """Refuse an empty list of models: there is nothing to compare."""
    if models is None or len(models) == 0:
        raise ValueError("model must hold at least one model to compare; the list of models is empty.")


def model_names(models):
    """The models' labels in a comparison, one distinct label per model."""
    return model_labels(models)


def join_tables(tables):
    """The per-model tables side by side, the model names as the outer column level."""
    return pd.concat(list(tables.values()), axis=1, keys=list(tables.keys()))


def run_models(models, run, description="Comparison"):
    """``run(model)`` for every model in order; the results by model label.  The models are
    the steps of the comparison's progress (a test that reports its own steps reports them
    within its model's step)."""
    results = {}
    labels = model_labels(models)
    with progress(len(labels), description, unit="models") as bar:
        for k, (label, model) in enumerate(zip(labels, models)):
            bar.describe("model %d of %d: %s" % (k + 1, len(labels), label))
            results[label] = run(model)
            bar.advance()
    return results


def comparison_result(test, inputs, value, table, options):
    return ValidationResult(key=test.key, data=test.dataset.name, model=model_names(test.model), inputs=inputs,
                            value=value, table=table, options=options)


def _without(table, columns):
    for column in columns:
        if column in table.columns:
            table = table.drop(columns=column).reset_index(drop=True)
    return table


class SlicingComparison(SlicingTestBase):
    """Several models scored segment by segment of one feature on common bins."""

    def _metric_in_use(self, metric):
        """The caller's metric, else the default of the data set's task type (None for any
        other task type, which stops the run when the bins are sought)."""
        if metric is not None:
            return metric
        return by_task(self.dataset.task_type, self.REGRESSION_METRIC_DEFAULT, self.CLASSIFICATION_METRIC_DEFAULT)

    def _common_bins(self, features, dataset, method, bins, n_estimators):
        """The bins of every feature found on the first model's residuals on ``dataset``."""
        self.dataset.all_feature_names.index(features)  # an unknown feature stops the run here
        first = SlicingTestBase(self.dataset, self.model[0])
        check_binning_method(method)
        return first._split_bins(dataset, method, bins, n_estimators)[0]

    def _multi_chart(self, features, records_by_model, metric, score_key, size_key, threshold, name):
        scores, labels = {}, {}
        sizes = segments = []
        for model_name, records in records_by_model.items():
            scores[model_name] = np.array([r[score_key] for r in records], dtype=np.float64)
            labels[model_name] = np.array([model_name] * len(records), dtype=object)
        for records in records_by_model.values():  # the last model's sizes and segments
            sizes = np.array([r[size_key] for r in records], dtype=np.float64)
            segments = [r["Segment"] for r in records]
        kind = self.dataset.all_feature_types[self.dataset.all_feature_names.index(features)]
        kwargs = dict(scores=scores, counts=sizes, labels=labels, threshold=threshold, feature_name=features,
                      name=name, metric=metric)
        if kind == CATEGORICAL:
            return self._visualize_1D_categorical_multi(ticks=np.array([str(s) for s in segments]), **kwargs)
        if kind in (NUMERICAL, DATE):
            return self._visualize_1D_numerical_multi(ticks=np.array(segments, dtype=object), **kwargs)
        raise ValueError("The feature type of %r must be %r, %r or %r to be sliced; it is %r."
                         % (features, CATEGORICAL, NUMERICAL, DATE, kind))

    def _compare(self, inputs, features, results, metric, score_key, threshold, size_key="Size", groups=None):
        """The comparison result of the single-model slicing ``results`` (by model name).

        With ``groups`` (fairness groups), each result holds its records and table by group,
        and the chart and the joined table are given by group too.
        """
        parts = [None] if groups is None else list(groups)
        options, table = {}, {}
        for part in parts:
            records, tables = {}, {}
            for model_name, result in results.items():
                value = result.value if part is None else result.value[part]
                frame = result.table if part is None else result.table[part]
                records[model_name] = value
                tables[model_name] = _without(frame, ("Weak", "Threshold"))
            name = self.name if part is None else "%s (%s)" % (self.name, part)
            options[part] = self._multi_chart(features, records, metric, score_key, size_key, threshold, name)
            table[part] = join_tables(tables)
        value = {model_name: result.value for model_name, result in results.items()}
        if groups is None:
            options, table = options[None], table[None]
        return comparison_result(self, inputs, value, table, options)
