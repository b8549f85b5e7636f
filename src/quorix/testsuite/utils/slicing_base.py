"""Base of the slicing tests: segments, per-segment scores, weak segments and charts.

A slicing test cuts the rows of a split into segments by the bins of one feature (or the
cross product of the bins of two features), scores every segment with a score function,
and flags the segments whose score falls on the wrong side of a threshold.  The segment
codes of every sliced feature come from one pass of the native core, the scores of the
score functions the tests make themselves from the per-segment sums of one more pass
(:mod:`quorix.testsuite.utils.slicing_stats`).
"""

from __future__ import annotations

import functools
import math
import numbers

import numpy as np
import pandas as pd

import qxcharts
from quorix.testsuite._rules import slicing_columns
from quorix.testsuite.base import TestBase
from quorix.testsuite.utils.slicing_stats import Coding, segment_scores
from quorix.testsuite.utils.slicing_utils import (check_binning_method, get_slicing_bins, segment_columns,
                                                  slicing_bins)
from quorix.utils.arg_checks import validate_features
from quorix.utils.constants import CATEGORICAL, CLASSIFICATION, REGRESSION
from quorix.utils.lists import SharedInts

__all__ = ["SlicingTestBase", "by_task", "normalize_features", "slicing_form"]

# Metrics scored on the class-1 probability.
_PROBA_METRICS = ("AUC", "LogLoss", "Brier")

# Record entries that the tables leave out.
_ROW_ONLY = ("Sample_ID", "Sample_Dataset", "Segment_Info")


def _is_number(v):
    return isinstance(v, numbers.Real) and not isinstance(v, bool)


def _is_weak(value, threshold, score_sign):
    if threshold is None or value is None:
        return False
    try:
        if math.isnan(value):
            return False
    except TypeError:
        return False
    return bool(value < threshold) if score_sign > 0 else bool(value > threshold)


def _float_list(values):
    """The values as a flat float64 array, those that are not numbers NaN."""
    if isinstance(values, np.ndarray) and values.dtype.kind in "biuf":
        return values.astype(np.float64).ravel()  # numbers already: nothing to coerce
    return np.asarray(pd.to_numeric(pd.Series(np.asarray(values, dtype=object).ravel()), errors="coerce"),
                      dtype=np.float64)


def _segment_lists(codings, ids):
    """The segments' row lists of every coding read from a shared code matrix, those of one
    matrix made in one pass (``SharedInts.segments_of``); None for the other codings."""
    lists = [None] * len(codings)
    by_matrix = {}
    for q, coding in enumerate(codings):
        if coding._positions is None and coding.matrix is not None and coding.column is not None:
            by_matrix.setdefault(id(coding.matrix), []).append(q)
    for members in by_matrix.values():
        if len(members) < 2:
            continue
        matrix = codings[members[0]].matrix
        made = ids.segments_of(matrix, [codings[q].column for q in members],
                               [codings[q].n_segments for q in members], [codings[q].counts for q in members])
        if made is not None:
            for q, made_q in zip(members, made):
                lists[q] = made_q
    return lists


def _lower_bound(label):
    """The lower end of an interval label "[a, b)", or None."""
    text = str(label)
    if not text.startswith(("[", "(")) or "," not in text:
        return None
    try:
        return float(text[1:text.index(",")])
    except ValueError:
        return None


def _table(records):
    # the records without their row lists and descriptions (the frame never holds them)
    return pd.DataFrame([{k: v for k, v in r.items() if k not in _ROW_ONLY} for r in records])


def _aligned(counts, ticks):
    """Counts in the order of ``ticks``: by label for a labelled series, else as given."""
    if isinstance(counts, pd.Series):
        index = [str(i) for i in counts.index]
        if len(set(index)) == len(index):
            by_label = dict(zip(index, counts.to_numpy(dtype=np.float64)))
            return np.array([by_label.get(str(t), np.nan) for t in ticks], dtype=np.float64)
    values = _float_list(counts)
    if values.size == len(ticks):
        return values
    out = np.full(len(ticks), np.nan)
    out[: min(values.size, len(ticks))] = values[: len(ticks)]
    return out


def _bar_items_none(chart):
    # Missing counts are drawn as empty bars.
    for item in chart.series[0]["data"]:
        v = item.get("value")
        if isinstance(v, float) and math.isnan(v):
            item["value"] = None


def by_task(task_type, regression, classification):
    """The value for the task type: ``regression`` or ``classification`` (None for any other)."""
    if task_type == REGRESSION:
        return regression
    if task_type == CLASSIFICATION:
        return classification
    return None


def normalize_features(features, feature_names):
    """The slicing features as a tuple: None -> one one-name tuple per name of
    ``feature_names``; a name -> a one-name tuple; repeated elements dropped."""
    if features is None:
        features = tuple((f,) for f in feature_names)
    elif isinstance(features, str):
        features = (features,)
    return tuple(dict.fromkeys(features))


def slicing_form(features, all_feature_names):
    """("single", [names]) when every element is a name, ("batch", [[name], ...]) when every
    element is a tuple or list starting with a name; a ValueError otherwise."""
    known = set(all_feature_names)
    items = list(features)
    if all(isinstance(f, str) and f in known for f in items):
        return "single", [list(items)]
    if items and all(isinstance(f, (tuple, list)) and len(f) > 0 and isinstance(f[0], str) and f[0] in known
                     for f in items):
        return "batch", [[f[0]] for f in items]
    raise ValueError(
        "features must be one or two feature names, or a tuple of one-name tuples; got %r." % (features,)
    )


class SlicingTestBase(TestBase):
    """A test on a data set and a model that scores the segments of one or two features."""

    # ------------------------------------------------------------- run helpers
    def _task_prediction(self, X):
        """The model output the residuals are taken of: the prediction for regression, the
        class-1 probability for classification."""
        task = self.dataset.task_type
        if task == REGRESSION:
            return np.asarray(self.model.predict(X))
        if task == CLASSIFICATION:
            return np.asarray(self.model.predict_proba(X))[:, 1]
        raise ValueError(
            "task_type must be %r or %r; the data set has %r." % (REGRESSION, CLASSIFICATION, task)
        )

    def _split_bins(self, dataset, method, bins, n_estimators, data=None, only=None, counts=True):
        """Bins of a split found on the model's residuals, as the slicing tests find them.

        Returns (bins_dict, counts_dict, data, X, y, sample_weight, prediction), where
        ``prediction`` is the model output the residuals were taken of.  ``only`` (feature
        names) restricts the bins to those features where each feature's bins are its own
        (every method but "auto-xgb1", whose model sees all features at once).  With
        ``counts`` false the bins' row counts are not counted (counts_dict is None).
        """
        X, y, sample_weight = self.dataset.get_X_y_data(dataset=dataset)
        if data is None:
            if only is not None and method != "auto-xgb1" and self._data_columns_in_X(dataset, only):
                data = X  # the sliced columns are those of X: no second gather of the rows
            else:
                data = self.dataset.get_data(dataset=dataset, active_sample=True, active_feature=False)
        prediction = self._task_prediction(X)
        residuals = np.asarray(y).ravel() - np.asarray(prediction).ravel()
        if method == "auto-xgb1":
            source, names, types = X, self.dataset.feature_names, self.dataset.feature_types
        else:
            source, names, types = data, self._data_names(data, X), self._data_types(data, X)
            if only is not None:
                keep = [j for j, name in enumerate(names) if name in set(only)]
                source = np.asarray(source)
                if keep and keep == list(range(keep[0], keep[-1] + 1)):
                    source = source[:, keep[0]:keep[-1] + 1]  # a run of columns: read in place
                else:
                    source = source[:, keep]
                names, types = [names[j] for j in keep], [types[j] for j in keep]
        find = get_slicing_bins if counts else functools.partial(slicing_bins, counts=False)
        bins_dict, counts_dict = find(
            X=source, residuals=residuals, sample_weight=sample_weight, feature_names=names,
            feature_types=types, method=method, bins=bins, n_estimators=n_estimators,
        )
        return bins_dict, counts_dict, data, X, y, sample_weight, prediction

    def _data_columns_in_X(self, dataset, names):
        same = getattr(self.dataset, "_data_columns_in_X", None)
        return bool(same is not None and same(dataset, names))

    def _data_names(self, data, X):
        """The column names of ``data`` as ``_split_bins`` returns it: the active features
        when it is ``X`` itself, every column otherwise."""
        return list(self.dataset.feature_names if data is X else self.dataset.all_feature_names)

    def _data_types(self, data, X):
        return list(self.dataset.feature_types if data is X else self.dataset.all_feature_types)

    def _scorer_prediction(self, metric, predict_func, X, task_prediction):
        """The prediction a metric scores; the one already taken when it is the same."""
        task = self.dataset.task_type
        proba = metric in _PROBA_METRICS
        if (task == REGRESSION and not proba) or (task == CLASSIFICATION and proba):
            return np.asarray(task_prediction)
        return np.asarray(predict_func(X))

    def _check_features(self, features, method):
        """Check the feature argument (the active features only with "auto-xgb1") and return
        it normalised."""
        check_binning_method(method)
        validate_features(features=features, feature_names=list(slicing_columns(self.dataset, method)))
        return normalize_features(features, self.dataset.feature_names)

    def _default_metric(self, metric):
        if metric is not None:
            return metric
        value = by_task(self.dataset.task_type, self.REGRESSION_METRIC_DEFAULT, self.CLASSIFICATION_METRIC_DEFAULT)
        if value is None:
            raise ValueError("task_type must be %r or %r; the data set has %r."
                             % (REGRESSION, CLASSIFICATION, self.dataset.task_type))
        return value

    # ------------------------------------------------------------------ segments
    def _codings(self, X, slicings, bins_dict, names=None, types=None):
        """One :class:`Coding` per slicing (a list of one or two feature names).

        ``X`` holds the split's rows with every column (``all_feature_names`` order, or
        ``names`` with their ``types``); numerical features are cut by their edges in
        ``bins_dict``, categorical ones by their distinct values.  Every feature is coded
        once, in one kernel pass.
        """
        names = list(self.dataset.all_feature_names if names is None else names)
        types = list(self.dataset.all_feature_types if types is None else types)
        if any(len(s) not in (1, 2) for s in slicings):
            raise ValueError("A slicing takes one or two features.")
        features = list(dict.fromkeys(f for s in slicings for f in s))
        data = X.to_numpy() if isinstance(X, pd.DataFrame) else np.asarray(X)
        if data.ndim != 2:
            raise ValueError("X must hold the rows of the split with every column.")
        positions = [names.index(f) for f in features]
        kinds = [types[p] for p in positions]
        edges = [None if k == CATEGORICAL else bins_dict[f] for f, k in zip(features, kinds)]
        coded = dict(zip(features, segment_columns(data, positions, kinds, edges)))

        out = []
        for slicing in slicings:
            parts = []
            for f in slicing:
                codes, labels, infos, counts, matrix, column = coded[f]
                parts.append((f, codes, labels, [dict({"feature": f}, **i) for i in infos], counts, matrix,
                              column))
            if len(parts) == 1:
                f, codes, labels, infos, counts, matrix, column = parts[0]
                coding = Coding(codes, len(labels), labels, infos, counts, matrix, column)
            else:
                (f1, c1, l1, i1, n1, _, _), (f2, c2, l2, i2, n2, _, _) = parts
                k2 = len(l2)
                codes = np.where((c1 >= 0) & (c2 >= 0), c1.astype(np.int64) * k2 + c2, -1)
                k = len(l1) * k2
                valid = codes[codes >= 0]
                counts = np.bincount(valid, minlength=k) if k else np.zeros(0, dtype=np.int64)
                labels = [(a, b) for a in l1 for b in l2]
                infos = [[a, b] for a in i1 for b in i2]
                coding = Coding(codes, k, labels, infos, counts)
                coding.parts = [(f1, l1, n1), (f2, l2, n2)]
            coding.features = list(slicing)
            out.append(coding)
        return out

    # ----------------------------------------------------------------- records
    def _records(self, coding, scores, metric, threshold, score_sign, dataset, row_ids=None, ids=None, lists=None):
        """The records of the non-empty segments of ``coding``, in segment order.

        "Sample_ID" lists the segment's row positions, or ``row_ids`` at those positions
        when the coded rows are a subset of the split.  ``ids`` (a ``SharedInts`` of those
        numbers) lets the records of several codings share the integers of their lists;
        ``lists``, the segments' lists made already (``_segment_lists``).
        """
        if ids is None:
            ids = SharedInts(np.arange(coding.codes.shape[0]) if row_ids is None else row_ids)
        if lists is None and coding._positions is None and coding.matrix is not None and coding.column is not None:
            # every segment's list from the codes themselves, without position arrays
            lists = ids.segments(coding.matrix, coding.column, coding.n_segments)
        if lists is None:
            lists = [None] * coding.n_segments
            positions = coding.positions()
        records = []
        two = len(coding.features) == 2
        for s in range(coding.n_segments):
            size = int(coding.counts[s])
            if size == 0:
                continue
            value = float(scores[s])
            rec = {}
            if two:
                rec["Feature1"], rec["Segment1"] = coding.features[0], coding.labels[s][0]
                rec["Feature2"], rec["Segment2"] = coding.features[1], coding.labels[s][1]
            else:
                rec["Feature"], rec["Segment"] = coding.features[0], coding.labels[s]
            rec["Size"] = size
            rec[metric] = value
            rec["Sample_ID"] = lists[s] if lists[s] is not None else ids.take(positions[s])
            rec["Sample_Dataset"] = dataset
            rec["Segment_Info"] = coding.infos[s]
            rec["Threshold"] = threshold
            rec["Weak"] = _is_weak(value, threshold, score_sign)
            records.append(rec)
        return records

    def _result_of(self, coding, scores, metric, threshold, score_sign, dataset, name, row_ids=None, ids=None,
                   table=True, lists=None):
        """(records, table in segment order, chart options) of one slicing; the table None
        when ``table`` is false."""
        records = self._records(coding, scores, metric, threshold, score_sign, dataset, row_ids, ids, lists)
        if not table:
            return records, None, self._chart_of(coding, records, metric, threshold, name)
        table = _table(records) if records else pd.DataFrame(
            columns=(["Feature1", "Segment1", "Feature2", "Segment2"] if len(coding.features) == 2
                     else ["Feature", "Segment"]) + ["Size", metric, "Threshold", "Weak"])
        return records, table, self._chart_of(coding, records, metric, threshold, name)

    def _slicings_result(self, form, codings, scores, metric, threshold, score_sign, dataset, row_ids=None):
        """(records, table weakest first, options) of a single slicing or a batch: the
        records of every slicing one after another, one chart or a chart per feature."""
        records, options = [], {}
        ids = None
        if codings:
            ids = SharedInts(np.arange(codings[0].codes.shape[0]) if row_ids is None else row_ids)
        lists = _segment_lists(codings, ids)
        for q, (coding, s) in enumerate(zip(codings, scores)):
            recs, _, chart = self._result_of(coding, s, metric, threshold, score_sign, dataset, self.name,
                                             row_ids, ids, table=False, lists=lists[q])
            records.extend(recs)
            options[coding.features[0]] = chart
        table = self._identify_segment(res_value=records, score_sign=score_sign, threshold=threshold,
                                       score_key=metric)
        if form == "single":
            options = next(iter(options.values()))
        return records, table, options

    def _chart_of(self, coding, records, metric, threshold, name):
        names = list(self.dataset.all_feature_names)
        types = list(self.dataset.all_feature_types)
        if len(coding.features) == 1:
            f = coding.features[0]
            kind = types[names.index(f)]
            chart = self._visualize_1D_categorical if kind == CATEGORICAL else self._visualize_1D_numerical
            return chart(
                scores=np.array([r[metric] for r in records], dtype=np.float64),
                ticks=[str(r["Segment"]) for r in records],
                counts=np.array([r["Size"] for r in records], dtype=np.float64),
                threshold=threshold,
                feature_name=f,
                name=name,
                metric=metric,
            )
        (f1, l1, n1), (f2, l2, n2) = coding.parts
        grid = np.full((len(l1), len(l2)), np.nan)
        for r in records:
            grid[l1.index(r["Segment1"]), l2.index(r["Segment2"])] = r[metric]
        return self._visualize_2D(
            scores=grid,
            ticks=[list(l1), list(l2)],
            counts=[np.asarray(n1, dtype=np.float64), np.asarray(n2, dtype=np.float64)],
            map_range=None,
            feature_names=[f1, f2],
            name=name,
            metric=metric,
        )

    # -------------------------------------------------------------- operations
    def _evaluate_segment(self, score_func, sample_idx, y, prediction, protected, reference):
        """(number of rows, score) of the rows ``sample_idx``."""
        return len(sample_idx), score_func(sample_idx, y, prediction, protected, reference)

    def _identify_segment(self, res_value, score_sign, threshold, score_key="GAP"):
        """Flag every record as weak or not (in place) and return the table, weakest first.

        A record is weak when its ``score_key`` value lies below ``threshold`` for a score
        where larger is better (``score_sign`` > 0), above it otherwise; a missing value or
        threshold is never weak.  The table leaves out the sample lists and descriptions and
        holds the weakest segment in row 0.
        """
        for rec in res_value:
            rec["Weak"] = _is_weak(rec.get(score_key), threshold, score_sign)
        if not res_value:
            return pd.DataFrame()
        table = _table(res_value)
        if score_key in table.columns:
            key = pd.to_numeric(table[score_key], errors="coerce")
            order = key.sort_values(ascending=score_sign > 0, kind="stable", na_position="last").index
            table = table.loc[order]
        return table.reset_index(drop=True)

    def _run(self, X, dataset, features, bins_dict, metric, threshold, score_sign, score_func,
             favorable_label, y, prediction, protected, reference, name):
        """Slice the rows ``X`` by one feature or a pair and score every segment.

        Returns the records of the non-empty segments (segment order), their table and the
        chart options.  ``threshold`` None stands for the score of all rows.
        """
        coding = self._codings(X, [list(features)], bins_dict)[0]
        scores = segment_scores([coding], score_func, y, prediction, [(protected, reference)], favorable_label)[0][0]
        if threshold is None:
            threshold = score_func(np.arange(coding.codes.shape[0]), y, prediction, protected, reference,
                                   favorable_label)
        return self._result_of(coding, scores, metric, threshold, score_sign, dataset, name)

    # ------------------------------------------------------------------ charts
    @staticmethod
    def _score_lines(line, ticks, metric, threshold, categorical):
        """The upper panel's look: points only for categories, the threshold as a red dashed
        line, the segment axis shared with the bars below (its labels hidden)."""
        if categorical:
            for s in line.series:
                s["lineStyle"] = {"width": 0}
                s["symbolSize"] = 9
        if threshold is not None and _is_number(threshold) and math.isfinite(float(threshold)):
            line.add_hline(float(threshold), line_type="dashed", color="red")
        line.set_yaxis(axis_name=metric)
        axis = line.xAxis[0]
        axis["type"] = "category"
        axis["data"] = list(ticks)
        axis["boundaryGap"] = True
        axis.setdefault("axisLabel", {})["show"] = False
        return line

    def _line_panel(self, ticks, scores, metric, threshold, categorical):
        line = qxcharts.lineplot(x=list(ticks), y=scores, label=metric, symbol="circle")
        return self._score_lines(line, ticks, metric, threshold, categorical)

    @staticmethod
    def _size_panel(ticks, counts):
        bars = qxcharts.barplot(x=list(ticks), y=_float_list(counts), orient="vertical")
        _bar_items_none(bars)
        bars.set_yaxis(axis_name="Size")
        bars.xAxis[0]["axisLabel"].update(rotate=30, width=80, overflow="truncate")
        return bars

    def _visualize_1D(self, scores, ticks, counts, threshold, feature_name, name, metric, categorical):
        ticks = [str(t) for t in ticks]
        scores = _float_list(scores)
        counts = _float_list(counts)
        if not categorical:
            bounds = [_lower_bound(t) for t in ticks]
            if all(b is not None for b in bounds):
                order = sorted(range(len(ticks)), key=lambda i: bounds[i])
                ticks = [ticks[i] for i in order]
                scores, counts = scores[order], counts[order]
        line = self._line_panel(ticks, scores, metric, threshold, categorical)
        bars = self._size_panel(ticks, counts)
        fig = qxcharts.SubPlots(
            [line, bars], subplots_grid=[10, 10], subplots_position=[[[0, 10], [0, 6]], [[0, 10], [6, 10]]]
        )
        fig.set_title("%s: %s" % (name, feature_name))
        fig.set_tooltip(precision=4)
        return fig.render()

    def _visualize_1D_categorical(self, scores, ticks, counts, threshold, feature_name, name, metric):
        """Chart of the scores (upper panel) and sizes (lower panel) of the categories of
        one feature, in the order given."""
        return self._visualize_1D(scores, ticks, counts, threshold, feature_name, name, metric, True)

    def _visualize_1D_numerical(self, scores, ticks, counts, threshold, feature_name, name, metric):
        """Chart of the scores (upper panel) and sizes (lower panel) of the bins of one
        numerical feature, in bin order."""
        return self._visualize_1D(scores, ticks, counts, threshold, feature_name, name, metric, False)

    def _visualize_1D_multi(self, scores, ticks, counts, labels, threshold, feature_name, name, metric,
                            categorical):
        ticks = [str(t) for t in ticks]
        counts = _float_list(counts)
        order = list(range(len(ticks)))
        if not categorical:
            bounds = [_lower_bound(t) for t in ticks]
            if all(b is not None for b in bounds):
                order = sorted(order, key=lambda i: bounds[i])
        ticks = [ticks[i] for i in order]
        xs, ys, names = [], [], []
        for model_name, values in scores.items():
            values = _float_list(values)
            tags = np.asarray(labels.get(model_name, [model_name] * len(values)), dtype=object).ravel()
            xs.extend(ticks)
            ys.extend(values[order].tolist())
            names.extend(str(t) for t in tags[order])
        if not xs:
            line = qxcharts.lineplot(x=[], y=[], symbol="circle")
        else:
            line = qxcharts.lineplot(x=xs, y=ys, label=names, symbol="circle")
            if len(set(names)) == 1:
                line.series[0]["name"] = names[0]
        self._score_lines(line, ticks, metric, threshold, categorical)
        bars = self._size_panel(ticks, counts[order])
        fig = qxcharts.SubPlots(
            [line, bars], subplots_grid=[10, 10], subplots_position=[[[0, 10], [0, 6]], [[0, 10], [6, 10]]]
        )
        fig.set_title("%s: %s" % (name, feature_name))
        fig.set_legend()
        fig.set_tooltip(precision=4)
        return fig.render()

    def _visualize_1D_categorical_multi(self, scores, ticks, counts, labels, threshold, feature_name, name,
                                        metric):
        """Chart of several models' scores (one line each) and the sizes of the categories."""
        return self._visualize_1D_multi(scores, ticks, counts, labels, threshold, feature_name, name, metric, True)

    def _visualize_1D_numerical_multi(self, scores, ticks, counts, labels, threshold, feature_name, name,
                                      metric):
        """Chart of several models' scores (one line each) and the sizes of the bins."""
        return self._visualize_1D_multi(scores, ticks, counts, labels, threshold, feature_name, name, metric, False)

    def _visualize_2D(self, scores, ticks, counts, map_range, feature_names, name, metric):
        """Heat map of the scores of a two-feature slicing, with the per-bin sizes of the
        second feature on its right and of the first feature below it.

        ``scores`` has one row per segment of the first feature (the x axis) and one column
        per segment of the second (the y axis), NaN where empty; ``ticks`` gives the row
        labels then the column labels, ``counts`` the sizes of the first feature then the
        second, ``map_range`` the low and high end of the colour scale (None: the scores'
        own range).
        """
        grid = np.asarray(scores, dtype=np.float64)
        if grid.ndim != 2:
            raise ValueError("scores must be a two-dimensional grid.")
        rows, cols = [str(t) for t in ticks[0]], [str(t) for t in ticks[1]]
        heat = qxcharts.heatmap(grid, row_names=rows, col_names=cols)
        heat.set_xaxis(axis_name=str(feature_names[0]))
        heat.set_yaxis(axis_name=str(feature_names[1]))
        heat.xAxis[0]["axisLabel"]["show"] = False
        right = qxcharts.barplot(x=cols, y=_aligned(counts[1], cols), orient="horizontal")
        for pos, item in enumerate(right.series[0]["data"]):
            v = item["value"]
            item["value"] = [None if v is None or (isinstance(v, float) and math.isnan(v)) else v, pos]
        right.yAxis[0]["axisLabel"]["show"] = False
        right.set_xaxis(axis_name="Size")
        bottom = qxcharts.barplot(x=rows, y=_aligned(counts[0], rows), orient="vertical")
        _bar_items_none(bottom)
        bottom.xAxis[0]["axisLabel"].update(rotate=30, width=80, overflow="truncate")
        bottom.set_yaxis(axis_name="Size")
        fig = qxcharts.SubPlots(
            [heat, right, bottom],
            subplots_grid=[10, 10],
            subplots_position=[[[0, 7.5], [0, 7]], [[7.5, 10], [0, 7]], [[0, 7.5], [7.5, 10]]],
        )
        if fig.visualMap is not None:
            fig.visualMap["text"] = [metric]
            if map_range is not None:
                lo, hi = list(map_range)[:2]
                fig.visualMap["min"], fig.visualMap["max"] = float(lo), float(hi)
        fig.set_title("%s: %s & %s" % (name, feature_names[0], feature_names[1]))
        fig.set_tooltip(precision=4)
        return fig.render()
