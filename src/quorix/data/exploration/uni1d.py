"""The distribution of one column of a data set."""

from __future__ import annotations

import numpy as np
import qxcharts

from quorix.data.exploration._common import distinct_counts, sample_positions
from quorix.utils.calls import compiled, sorted_inputs
from quorix.utils.constants import CATEGORICAL, NUMERICAL
from quorix.utils.results import ValidationResult

__all__ = ["UNI1D"]


class UNI1D:
    """One-variable chart of a data set's column: density, histogram or category shares."""

    def __init__(self, dataset):
        self.dataset = dataset
        self.key = "data_uni_1d"

    @compiled(checks="eda_1d")
    def run(
        self,
        feature: str,
        dataset: str = "main",
        plot_type: str = "density",
        bins: int = 10,
        sample_size: int = None,
        random_state: int = 0,
    ):
        """Draw the distribution of one feature.

        A numerical feature is drawn as a density curve or a histogram; a categorical
        feature as bars of the share of each category (whatever ``plot_type`` says).

        Parameters
        ----------
        feature : str
            Name of the feature, one of the data set's ``all_feature_names``.
        dataset : str, default="main"
            The data split: "main", "train", "test" or another split of the data set.
        plot_type : str, default="density"
            "density" or "histogram"; used for numerical features only.
        bins : int, default=10
            Number of bins of the histogram; used only when ``plot_type`` is "histogram".
        sample_size : int, default=None
            Largest number of rows to draw, sampled at random when the split has more;
            None draws every row.
        random_state : int, default=0
            Seed of the row sampling.

        Returns
        -------
        ValidationResult
            - key: "data_uni_1d"
            - data: the name of the data set
            - inputs: the arguments of this call
            - options: the chart of the distribution

        Examples
        --------
        >>> result = ds.eda_1d(feature="hr", plot_type="histogram", bins=24)
        >>> result.plot()
        """
        inputs = sorted_inputs(
            feature=feature,
            dataset=dataset,
            plot_type=plot_type,
            bins=bins,
            sample_size=sample_size,
            random_state=random_state,
        )
        fidx = self.dataset.all_feature_names.index(feature)
        data = self.dataset.get_data(dataset=dataset)
        subidx = sample_positions(data.shape[0], sample_size, random_state)
        values = data[subidx, fidx]
        feature_type = self.dataset.all_feature_types[fidx]
        if feature_type == NUMERICAL:
            values = values.astype(float)
            if plot_type == "density":
                options = qxcharts.kdeplot(x=values, common_norm=False, fill_area=True)
                options.set_yaxis(axis_name="Density")
                options.set_title("Density of %s" % feature)
            elif plot_type == "histogram":
                options = qxcharts.histplot(x=values, bins=bins, show_label=None)
                options.set_yaxis(axis_name="Counts")
                options.set_tooltip(precision=4)
                options.set_title("Histogram of %s" % feature)
            else:
                raise ValueError("Unsupported plot_type %r: use 'density' or 'histogram'." % (plot_type,))
        elif feature_type == CATEGORICAL:
            vals, counts = distinct_counts(values)
            counts = counts / np.sum(counts)
            options = qxcharts.barplot(x=vals.astype(str), y=counts, orient="vertical")
            options.set_yaxis(axis_name="Percentage")
            options.set_title("Histogram of %s" % feature)
        else:
            raise ValueError(
                feature + " is of type " + str(feature_type) + ", which cannot be visualized using uni_1d."
            )
        options.set_tooltip(precision=4)
        options.yAxis[0].axisLine = {"show": False}
        options.set_xaxis(axis_name=feature, axis_label_rotate=20)
        options = options.render()
        return ValidationResult(key=self.key, data=self.dataset.name, inputs=inputs, options=options)
