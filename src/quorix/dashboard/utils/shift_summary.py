"""The distribution-shift view of the model test panel.

``DistributionShift`` compares the weak samples that a test singled out ("Worst") with
the remaining samples ("Base") of the suite's data set, feature by feature: it runs the
data set's drift test on a weak-sample record, draws the distances of the first ten
listed features (the response, which the test also compares, left out) as a bar chart, and registers a click handler on that chart whose
answer is the density chart of the clicked feature, shown in the linked chart area.
"""

from __future__ import annotations

import copy
from typing import Optional  # noqa: F401  (annotation texts)

import numpy as np

import qxcharts
import qxcharts.render.utils
from quorix.utils.calls import compiled
from quorix.utils.results import ValidationResult

__all__ = ["DistributionShift", "distance_chart"]


def distance_chart(features, distances, distance_metric, figsize):
    """The bar chart of the distances of ``features``: the first bar highlighted, the names
    turned upright below the bars.  The names take the room an axis name would: the grid
    keeps no margin below them, so that a short chart keeps its bars readable."""
    chart = qxcharts.barplot(x=list(features), y=list(distances))
    chart.set_title(distance_metric + " (Worst vs. Base)")
    chart.set_yaxis(axis_name=distance_metric)
    chart.set_xaxis(axis_label_rotate=90)
    chart.set_grid(bottom=12)
    chart.series[0]["data"][0]["itemStyle"]["color"] = "#ff7f0e"
    chart.set_figsize(figsize=(figsize[0], figsize[1]))
    chart.set_tooltip(precision=4)
    return chart


class DistributionShift:

    @compiled
    def __init__(self, ts):
        self.ts = ts

    @compiled
    def shift_summary(self, data_info: dict, distance_metric: str = "PSI", figsize: tuple = (8, 6),
                      link_id: Optional[str] = None, additional_info: Optional[dict] = None):
        """Distances between the weak samples of ``data_info`` and the rest, per feature.

        Parameters
        ----------
        data_info : dict
            A weak-sample record ("dataset1", "dataset2", "sample_idx1", "sample_idx2",
            "name1", "name2"); it is not changed.
        distance_metric : str, default="PSI"
            The drift test's distance; also the chart's title prefix and value-axis name.
        figsize : tuple, default=(8, 6)
            Width and height of the bar chart in inches.
        link_id : str, default=None
            The chart id of the area in which a click shows the feature's density chart.
        additional_info : dict, default=None
            The click hand-over record: "figsize" (the density chart's width and height,
            written into its "figsize" as given) and "link_id".  The view adds "options"
            (the drift test's charts) to it.  None: a record of this call's ``figsize``
            and ``link_id``.

        Returns
        -------
        ValidationResult
            key ""; ``value`` {"features": every feature (the response left out),
            "value": their distances} in the drift test's order; ``options`` the bar chart of the first ten, with its click
            event.
        """
        if len(figsize) < 2:
            raise IndexError("figsize must hold a width and a height, got %r" % (figsize,))
        np.seterr(divide="ignore", invalid="ignore")
        record = copy.deepcopy(data_info)
        record["name1"] = "Worst"
        record["name2"] = "Base"
        drift = self.ts.get_dataset().drift_check_test(distance_metric=distance_metric, **record)
        options_all = drift.options
        # The drift test compares the response too; the weak samples are chosen by the
        # model's errors, so the response differs between the groups by construction and
        # is no feature to rank.
        target = getattr(self.ts.get_dataset(), "target_feature_name", None)
        scores = {name: score for name, score in drift.value["Distance_Scores"].items() if name != target}
        value = {"features": list(scores.keys()), "value": list(scores.values())}

        chart = distance_chart(value["features"][:10], value["value"][:10], distance_metric, figsize)

        if additional_info is None:
            additional_info = {"figsize": figsize, "link_id": link_id}
        additional_info["options"] = options_all
        self.options_all = options_all

        def plot_dist_shift(js_input, py_input):
            options, size, target = py_input["options"], py_input["figsize"], py_input["link_id"]
            feature = js_input["selected"]
            density = options["density"][feature]
            legend = density["legend"]
            width, height = size[0], size[1]
            legend["data"] = ["Worst", "Base"]
            density["figsize"] = {"width": width, "height": height}
            density["link_id"] = target
            density["auto_size"] = False
            return qxcharts.render.utils.qxcharts_plot(density, return_html=True, silent=True)

        chart.set_event(type_="click", event_id=None, func=plot_dist_shift, link_id=link_id,
                        additional_info=additional_info)
        return ValidationResult(key="", value=value, options=chart.render())
