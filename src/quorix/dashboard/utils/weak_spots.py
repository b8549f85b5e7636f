"""Weakness slicing of one target model: the computation behind the weakness slicing panel.

``WeaknessSlicing`` runs one of four slicing diagnoses of the target model through the
test suite ("performance", "overfit", "reliability" or "robustness"), optionally the
same diagnosis as a comparison with further models one feature at a time, and keeps the
outcome with the settings of the run.  Its chart operations turn the kept results into
the marginal chart of one feature with a chosen segment marked, and compare a segment's
samples with all other samples feature by feature.  Every slice, score and distance comes
from the suite and the distance function; the charts are edited on deep copies, so the
kept results never change.
"""

from __future__ import annotations

import copy
from typing import Optional  # noqa: F401  (annotation texts)

import numpy as np

import qxcharts
from quorix.testsuite.base import TestBase
from quorix.testsuite.utils.dist_measures import get_data_distance
from quorix.testsuite.validation_suite import LocalTestSuite as TestSuite
from quorix.utils.calls import compiled
from quorix.utils.results import ValidationResult

__all__ = ["WeaknessSlicing"]

# values a list of which is copied whole (they are immutable)
_ATOMIC = frozenset((int, float, str, bool, type(None), np.int64, np.int32, np.float64, np.float32, np.bool_))


def _copy_tree(obj):
    """A deep copy of a result field made of dictionaries and lists.

    Lists of plain numbers or texts (the segments' sample positions run to the split's
    size) are copied in one step; anything else goes through ``copy.deepcopy``.
    """
    kind = type(obj)
    if kind is list:
        if set(map(type, obj)) <= _ATOMIC:
            return obj[:]
        return [_copy_tree(item) for item in obj]
    if kind is dict:
        return {key: _copy_tree(item) for key, item in obj.items()}
    return copy.deepcopy(obj)


def _copy_result(result, options):
    """A deep copy of ``result`` whose ``options`` is a deep copy of ``options``."""
    copied = copy.copy(result)
    for name, field in vars(result).items():
        if name != "options":
            setattr(copied, name, _copy_tree(field))
    copied.options = _copy_tree(options)
    return copied


def _plain_line(series):
    """Draw the score series as a line without markers; a series drawn as points only
    (line width 0: the scores of a categorical feature's segments) keeps its markers, the
    only thing that shows it."""
    if (series.get("lineStyle") or {}).get("width") == 0:
        return
    series["symbol"] = "none"


class WeaknessSlicing(TestBase):
    """Slicing diagnoses of one target model on one data set.

    Parameters
    ----------
    dataset : LocalDataSet
        The data set under study; its active features are sliced and compared.
    model : ModelBase
        The target model; it heads the model list of every comparison.
    """

    HIGHLIGHT = "#ff7f0e"
    OVERLAY = "#ff7f0eb3"
    # shows an interval label "[a, b)" as the mean of its two bounds
    MIDPOINT_FORMATTER = {
        "arguments": "value,index",
        "body": ("return ((parseFloat(value.split(',')[0].slice(1))"
                 "+parseFloat(value.split(',')[1].slice(0,-1)))/2).toFixed(2);"),
    }
    # weakness types whose slicing draws random numbers (they take a random_state)
    RANDOM_TYPES = ("reliability", "robustness")
    COMPARE_OPERATIONS = {
        "performance": "compare_slicing_accuracy",
        "overfit": "compare_overfit_slices",
        "reliability": "compare_reliability_slices",
        "robustness": "compare_robustness_slices",
    }

    def __init__(self, dataset, model):
        super().__init__(dataset, model)
        self.estimator = model
        self.ts = TestSuite(self.dataset, model=self.estimator)
        self.method = None
        self.bins = None
        self.metric = None
        self.dataset_ = None
        self.performance_metric = None
        self.random_state = None
        self.result = None
        self.ts_func = {
            "performance": self.ts.diagnose_slicing_accuracy,
            "overfit": self.ts.diagnose_overfit_slices,
            "reliability": self.ts.diagnose_reliability_slices,
            "robustness": self.ts.diagnose_robustness_slices,
        }
        self.dataset_keys = {
            "performance": "dataset",
            "overfit": "test_dataset",
            "reliability": "test_train_dataset",
            "robustness": "dataset",
        }

    # ------------------------------------------------------------------ helpers
    def _feature_type(self, feature, argument="feature"):
        names = list(self.dataset.feature_names)
        if feature not in names:
            raise ValueError("%s %r is not an active feature of the data set." % (argument, feature))
        return self.dataset.feature_types[names.index(feature)]

    def _keywords(self, features, method, dataset, bins, metric, performance_metric, random_state):
        """The keyword set of a slicing call of the weakness type ``metric``."""
        kwargs = {"features": features, "method": method}
        key = self.dataset_keys[metric]
        if key == "test_train_dataset":
            kwargs["test_dataset"] = dataset
            kwargs["train_dataset"] = dataset
        else:
            kwargs[key] = dataset
        kwargs["bins"] = bins
        kwargs["metric"] = performance_metric
        if metric == "reliability":
            del kwargs["metric"]
        if random_state is not None and metric in self.RANDOM_TYPES:
            kwargs["random_state"] = random_state
        return kwargs

    def _require_result(self):
        if self.result is None:
            raise RuntimeError("No slicing result yet: run slicing_diagnose first.")
        return self.result

    def _segment_label(self, segment_id):
        """The "Segment" cell of the row labelled ``segment_id`` of the last run's table."""
        return self._require_result().table.loc[segment_id, "Segment"]

    @staticmethod
    def _position(labels, label):
        text = str(label)
        try:
            return list(labels).index(text)
        except ValueError:
            raise ValueError("segment %r is not among the chart's bars." % (text,)) from None

    @staticmethod
    def _cell_counts(records, feature, feature2, label):
        """Sizes of the cells of segment ``label`` of ``feature`` by segment of ``feature2``.

        Cells are matched whichever of the two features comes first in a record; the
        segments are keyed by their label text.
        """
        own_label = str(label)
        counts = {}
        for rec in records:
            if rec.get("Feature1") == feature and rec.get("Feature2") == feature2:
                own, other = rec["Segment1"], rec["Segment2"]
            elif rec.get("Feature2") == feature and rec.get("Feature1") == feature2:
                own, other = rec["Segment2"], rec["Segment1"]
            else:
                continue
            counts.setdefault(str(other), 0)
            if str(own) == own_label:
                if "Size" in rec:
                    counts[str(other)] = rec["Size"]
                else:
                    counts[str(other)] = rec["train-Size"] + rec["test-Size"]
        return counts

    @classmethod
    def _overlay(cls, options, counts, color):
        """Lay the segment's cell sizes over the bars of the second feature (series 1).

        Every overlay bar takes the count of its own segment label (0 when the segment has
        no cell there).
        """
        series = options["series"]
        series[1]["barGap"] = "-100%"
        overlay = copy.deepcopy(series[1])
        labels = overlay.get("x_value")
        if labels is None:
            labels = options["yAxis"][1].get("data")
        for i, item in enumerate(overlay["data"]):
            label = str(labels[i]) if labels is not None else None
            item["value"][0] = float(counts.get(label, 0))
            item["itemStyle"]["color"] = color
        series.append(overlay)

    # ---------------------------------------------------------------- diagnosis
    @compiled
    def slicing_diagnose(self, compared_models: Optional[list] = None, dataset: str = "test", features=None,
                         method: str = "uniform", bins: int = 5, metric: str = "performance",
                         performance_metric: Optional[str] = None, random_state: Optional[int] = None):
        """Run the slicing diagnosis of the weakness type ``metric``.

        Parameters
        ----------
        compared_models : list, default=None
            Further models; a non-empty list also compares the target model with them, one
            active feature at a time.
        dataset : str, default="test"
            The split to slice.
        features : str or tuple, default=None
            The slicing features of the single-model run in the suite's form; None slices
            every active feature alone.
        method : str, default="uniform"
            "uniform", "quantile" or "auto-xgb1" ("auto" stands for "auto-xgb1").
        bins : int, default=5
            The number of bins.
        metric : str, default="performance"
            The weakness type: "performance", "overfit", "reliability" or "robustness".
        performance_metric : str, default=None
            The performance metric handed to the suite as its ``metric`` (not for
            "reliability"); None: the suite's default.
        random_state : int, default=None
            The seed of the "reliability" and "robustness" slicings; None: the suite's
            default.

        The single-model result is kept in ``result``, the comparisons in
        ``compare_results`` (by feature name).
        """
        if features is None:
            features = tuple((name,) for name in self.dataset.feature_names)
        self.method = "auto-xgb1" if method == "auto" else method
        self.dataset_ = dataset
        self.bins = bins
        self.metric = metric
        self.performance_metric = performance_metric
        self.random_state = random_state
        kwargs = self._keywords(features, self.method, dataset, bins, metric, performance_metric, random_state)
        self.result = self.ts_func[metric](**dict(kwargs))

        compared = [] if compared_models is None else compared_models
        if not compared:
            return None
        self.compare_results = {}
        models = [self.estimator] + list(compared)
        suite = TestSuite(self.dataset, models=models)
        operation = getattr(suite, self.COMPARE_OPERATIONS[metric])
        for name in self.dataset.feature_names:
            kwargs["features"] = name
            self.compare_results[name] = operation(**dict(kwargs))
        return None

    # ------------------------------------------------------------ marginal charts
    def _mark_segment(self, options, feature_type, segment_id, at):
        """Mark the bar of segment ``segment_id`` in a one-feature chart whose bars are
        series ``at``, drawn on x-axis and grid ``at``; the axis shows the segments'
        midpoints for a numerical feature."""
        bars = options["series"][at]
        idx = self._position(bars["x_value"], self._segment_label(segment_id))
        bars["data"][idx]["itemStyle"]["color"] = self.HIGHLIGHT
        _plain_line(options["series"][0])
        label = options["xAxis"][at]["axisLabel"]
        if feature_type == "numerical":
            label["formatter_func"] = dict(self.MIDPOINT_FORMATTER)
        label["rotate"] = 0
        label["width"] = None
        options["grid"][0]["left"] = "15%"
        options["grid"][at]["left"] = "15%"

    @compiled
    def plot_compare_marginal(self, feature: str, segment_id: Optional[int] = None, figsize: tuple = (800, 600)):
        """The comparison chart of ``feature`` with segment ``segment_id`` (a row label of
        the single-model table) marked; None when no comparison is kept."""
        if not hasattr(self, "compare_results"):
            raise AttributeError("No comparison has been run: call slicing_diagnose with compared_models first.")
        if not self.compare_results:
            return None
        feature_type = self._feature_type(feature)
        size = {"width": figsize[0], "height": figsize[1]}
        stored = self.compare_results[feature]
        results = _copy_result(stored, stored.options)
        options = results.options
        if segment_id is not None:
            self._mark_segment(options, feature_type, segment_id, -1)
            options["grid"][-1]["bottom"] = "10%"
            options["grid"][0]["containLabel"] = False
            options["grid"][-1]["containLabel"] = False
        options["figsize"] = size
        options["legend"]["type"] = "scroll"
        _plain_line(options["series"][0])
        options["style"]["overflow"] = "hidden"
        results.options = options
        return results

    @compiled
    def plot_marginal(self, feature: str, feature2: Optional[str] = None, segment_id: Optional[int] = None,
                      link_id: Optional[str] = None, figsize: tuple = (800, 600)):
        """The slicing chart of ``feature`` with segment ``segment_id`` marked.

        With ``feature2`` the stored slicing is run again on the pair (``feature``,
        ``feature2``) and the chosen segment's cells are laid over the bars of
        ``feature2``; ``link_id`` then becomes the chart's "chart_id".
        """
        feature_type = self._feature_type(feature)
        feature2_type = None if feature2 is None else self._feature_type(feature2, "feature2")
        size = {"width": figsize[0], "height": figsize[1]}
        self._require_result()
        if feature2 is None:
            # only the charted feature's chart is copied: the others are dropped anyway
            results = _copy_result(self.result, self.result.options[feature])
            options = results.options
            if segment_id is not None:
                self._mark_segment(options, feature_type, segment_id, 1)
        else:
            kwargs = self._keywords((feature, feature2), self.method, self.dataset_, self.bins, self.metric,
                                    self.performance_metric, self.random_state)
            results = copy.deepcopy(self.ts_func[self.metric](**kwargs))
            options = results.options
            label = counts = None
            if segment_id is not None:
                label = self._segment_label(segment_id)
                counts = self._cell_counts(results.value, feature, feature2, label)
            self._style_pair_chart(options, feature_type, feature2_type, label, counts, self.HIGHLIGHT)
            if link_id is not None:
                options["chart_id"] = link_id
        options["grid"][0]["containLabel"] = False
        options["grid"][1]["containLabel"] = False
        options["figsize"] = size
        options["style"]["overflow"] = "hidden"
        results.options = options
        return results

    # -------------------------------------------------------- distribution shift
    @compiled(untested=("event",))
    def shift_summary(self, segment_id: int, distance_metric: str = "PSI", figsize: tuple = (8, 6), event=False,
                      link_id: Optional[str] = None, additional_info: Optional[dict] = None):
        """Distances between the samples of segment ``segment_id`` and all other samples,
        for every active feature but the segment's own; the chart of the ten largest is
        shown and returned.

        With ``event`` true a click on a bar runs the two-feature slicing of the segment's
        feature and the clicked one and answers its chart as HTML; ``additional_info``
        must then hold "segmented_analysis" (this object), "feature", "metric", "bins",
        "accuracy_metric", "method", "figsize", "link_id", "segment_id" and "dataset"
        (optionally "random_state").

        Returns a result of key "" whose ``value`` is {"features", "value"} (every compared
        feature, largest distance first) and whose ``options`` is the bar chart.
        """
        if len(figsize) < 2:
            raise IndexError("figsize must hold a width and a height, got %r" % (figsize,))
        row = self._require_result().table.loc[segment_id]
        feature, label = row["Feature"], row["Segment"]
        record = next((rec for rec in self.result.value
                       if rec.get("Feature") == feature and rec.get("Segment") == label), None)
        if record is None:
            raise ValueError("No segment record of %r %r in the last slicing result." % (feature, label))
        # the positions index the rows of the split that the run sliced
        split = record.get("Sample_Dataset", self.dataset_)
        data = self.dataset.get_X_y_data(dataset=split)[0]
        inside = np.asarray(record["Sample_ID"], dtype=np.int64)
        outside = np.setdiff1d(np.arange(data.shape[0]), inside)
        names = list(self.dataset.feature_names)
        column = names.index(feature)
        segment_sample = np.delete(data[inside], column, axis=1)
        rest_sample = np.delete(data[outside], column, axis=1)
        compared_names = names[:column] + names[column + 1:]
        types = list(self.dataset.feature_types)
        compared_types = types[:column] + types[column + 1:]

        np.seterr(divide="ignore", invalid="ignore")
        scores = get_data_distance(X=segment_sample, Y=rest_sample, distance_metric=distance_metric,
                                   feature_names=compared_names, feature_types=compared_types)[0]
        summary = {"features": list(scores.keys()), "value": list(scores.values())}

        chart = qxcharts.barplot(x=summary["features"][:10], y=summary["value"][:10])
        chart.set_title(distance_metric + " (In Segment (" + str(feature) + ":" + str(label) + ") vs. Others)")
        chart.set_yaxis(axis_name=distance_metric)
        chart.set_xaxis(axis_label_rotate=90)
        chart.series[0]["data"][0]["itemStyle"]["color"] = self.HIGHLIGHT
        chart.set_grid(left="15%", contain_label=False)
        chart.set_figsize(figsize=(figsize[0], figsize[1]))
        chart.set_tooltip(precision=4)
        chart.style = {"overflow": "hidden"}

        if event:
            def plot_2d(js_input, py_input):
                analysis = py_input["segmented_analysis"]
                first = py_input["feature"]
                kind = py_input["metric"]
                bins = py_input["bins"]
                accuracy_metric = py_input["accuracy_metric"]
                method = py_input["method"]
                size = py_input["figsize"]
                target = py_input["link_id"]
                segment = py_input["segment_id"]
                split = py_input["dataset"]
                seed = py_input.get("random_state", getattr(analysis, "random_state", None))
                second = js_input["selected"]
                return analysis._plot_2d(first, second, kind, bins, accuracy_metric, method, size, target,
                                         segment, split, seed)

            chart.set_event(type_="click", event_id=None, func=plot_2d, link_id=link_id,
                            additional_info=additional_info)
        chart.show()
        return ValidationResult(key="", value=summary, options=chart.render())

    def _style_pair_chart(self, options, feature_type, feature2_type, label, counts, overlay_color):
        """Style a two-feature slicing chart in place.

        With a segment ``label`` its bar of the first feature is marked and its cell sizes
        ``counts`` are laid over the second feature's bars in ``overlay_color``; the axes
        show the segments' midpoints for numerical features and the colour scale is made
        narrow and unlabelled.
        """
        if label is not None:
            bars = options["series"][2]
            idx = self._position(bars["x_value"], label)
            bars["data"][idx]["itemStyle"]["color"] = self.HIGHLIGHT
            self._overlay(options, counts, overlay_color)
        options["xAxis"][1]["splitNumber"] = 2
        options["xAxis"][1]["min"] = 0
        if feature2_type == "numerical":
            options["yAxis"][1]["axisLabel"]["formatter_func"] = dict(self.MIDPOINT_FORMATTER)
        axis_label = options["xAxis"][2]["axisLabel"]
        if feature_type == "numerical":
            axis_label["formatter_func"] = dict(self.MIDPOINT_FORMATTER)
        axis_label["rotate"] = 0
        axis_label["width"] = None
        options["visualMap"]["left"] = "88%"
        options["visualMap"]["itemWidth"] = 15
        options["visualMap"]["textStyle"] = {"fontSize": 0}

    def _plot_2d(self, feature, feature2, kind, bins, accuracy_metric, method, figsize, link_id, segment_id,
                 dataset, random_state):
        """HTML of the two-feature slicing chart of the segment's feature and a clicked one."""
        pair = (feature, feature2)
        seed = {} if random_state is None else {"random_state": random_state}
        if kind == "performance":
            result = self.ts.diagnose_slicing_accuracy(features=pair, method=method, metric=accuracy_metric,
                                                       bins=bins, dataset=dataset)
        elif kind == "overfit":
            result = self.ts.diagnose_overfit_slices(features=pair, metric=accuracy_metric, method=method,
                                                     bins=bins, test_dataset=dataset)
        elif kind == "reliability":
            result = self.ts.diagnose_reliability_slices(features=pair, method=method, bins=bins,
                                                         test_dataset=dataset, train_dataset=dataset, **seed)
        elif kind == "robustness":
            result = self.ts.diagnose_robustness_slices(method=method, dataset=dataset, features=pair,
                                                        metric=accuracy_metric, bins=bins, **seed)
        else:
            raise ValueError("Unknown weakness type %r." % (kind,))
        options = copy.deepcopy(result.options)
        label = self._segment_label(segment_id)
        counts = self._cell_counts(result.value, feature, feature2, label)
        self._style_pair_chart(options, self._feature_type(feature), self._feature_type(feature2), label, counts,
                               self.OVERLAY)
        options["figsize"] = {"width": figsize[0], "height": figsize[1]}
        options["grid"][0]["containLabel"] = False
        options["grid"][1]["containLabel"] = False
        options["link_id"] = link_id
        options["style"]["overflow"] = "hidden"
        return qxcharts.qxcharts_plot(options, return_html=True, silent=True)
