"""The relation between two columns of a data set."""

from __future__ import annotations

import numpy as np
import pandas as pd
import qxcharts

from quorix.data.exploration._common import coloured_chart, sample_positions
from quorix.data.utils.preprocess import clean_nan_inf
from quorix.utils.calls import compiled, sorted_inputs
from quorix.utils.constants import CATEGORICAL, DATE, NUMERICAL
from quorix.utils.results import ValidationResult

__all__ = ["BI2D"]


def _texts(column):
    """The column's cells as text, at full length."""
    return np.asarray(column).astype(str).astype(object)


def _pair_shares(x, y):
    """The distinct (x text, y text) pairs, ordered by x text then y text, with the share
    of the rows that hold each."""
    x_codes, x_uniques = pd.factorize(_texts(x))
    y_codes, y_uniques = pd.factorize(_texts(y))
    x_uniques = np.asarray(x_uniques, dtype=object)
    y_uniques = np.asarray(y_uniques, dtype=object)
    # Rank each distinct text among the sorted texts, so that the pair codes sort like the
    # pairs of texts.
    x_order, y_order = np.argsort(x_uniques), np.argsort(y_uniques)
    x_rank = np.empty(len(x_order), dtype=np.int64)
    x_rank[x_order] = np.arange(len(x_order))
    y_rank = np.empty(len(y_order), dtype=np.int64)
    y_rank[y_order] = np.arange(len(y_order))
    n_y = max(len(y_order), 1)
    pairs, counts = np.unique(x_rank[x_codes] * n_y + y_rank[y_codes], return_counts=True)
    x_text = x_uniques[x_order][pairs // n_y]
    y_text = y_uniques[y_order][pairs % n_y]
    return x_text, y_text, counts / np.sum(counts)


class BI2D:
    """Two-variable chart of a data set: scatter, box plot or grouped bars, by the types."""

    def __init__(self, dataset):
        self.dataset = dataset
        self.key = "data_bi_2d"

    @compiled
    def run(
        self,
        feature_x: str,
        feature_y: str,
        feature_color: str = None,
        dataset: str = "main",
        sample_method: str = "random",
        sample_size: int = None,
        smoother_order: int = None,
        random_state: int = 0,
    ):
        """Draw the relation between two features.

        Two numerical features (or a date against a numerical one) give a scatter chart,
        optionally with a polynomial trend line and coloured by a third feature; a
        categorical and a numerical feature give a box plot of the numbers per category;
        two categorical features give grouped bars of the share of each pair of
        categories.  Rows with a missing or infinite value in a charted column (the colour
        column included) are left out.

        Parameters
        ----------
        feature_x : str
            Name of the feature on the x axis.
        feature_y : str
            Name of the feature on the y axis (it may equal ``feature_x``).
        feature_color : str, default=None
            Name of the feature that colours the points of a scatter chart: a colour scale
            for a numerical feature, one colour per category for a categorical one.
        dataset : str, default="main"
            The data split: "main", "train", "test" or another split of the data set.
        sample_method : str, default="random"
            The sampling method; "random" is the only one.
        sample_size : int, default=None
            Largest number of rows to chart, sampled at random when the split has more;
            None charts every row.
        smoother_order : int, default=None
            Order of the polynomial trend line of a scatter chart; None draws none.
        random_state : int, default=0
            Seed of the row sampling.

        Returns
        -------
        ValidationResult
            - key: "data_bi_2d"
            - data: the name of the data set
            - inputs: the arguments of this call
            - options: the chart

        Examples
        --------
        >>> result = ds.eda_2d(feature_x="temp", feature_y="cnt", feature_color="season")
        >>> result.plot()
        """
        inputs = sorted_inputs(
            feature_x=feature_x,
            feature_y=feature_y,
            feature_color=feature_color,
            dataset=dataset,
            sample_method=sample_method,
            sample_size=sample_size,
            smoother_order=smoother_order,
            random_state=random_state,
        )
        names, types = self.dataset.all_feature_names, self.dataset.all_feature_types
        fidx1 = names.index(feature_x)
        fidx2 = names.index(feature_y)
        feature_type1, feature_type2 = types[fidx1], types[fidx2]
        data = self.dataset.get_data(dataset=dataset)
        subidx = sample_positions(data.shape[0], sample_size, random_state, sample_method)
        features_idx = [fidx1, fidx2]
        if feature_color is not None:
            fidxc = names.index(feature_color)
            features_idx.append(fidxc)
        subdata = clean_nan_inf(data[subidx], clean_features=features_idx)
        x, y = subdata[:, fidx1], subdata[:, fidx2]
        if feature_type1 in (NUMERICAL, DATE) and feature_type2 == NUMERICAL:
            if feature_color is None:
                options = qxcharts.scatterplot(x=x, y=y, smoother_order=smoother_order)
            else:
                options = coloured_chart(
                    qxcharts.scatterplot,
                    feature_color,
                    types[fidxc],
                    subdata[:, fidxc],
                    x=x,
                    y=y,
                    smoother_order=smoother_order,
                    allow_large=False,
                )
            options.set_xaxis(axis_name=feature_x)
            options.set_yaxis(axis_name=feature_y)
        elif feature_type1 == CATEGORICAL and feature_type2 == NUMERICAL:
            options = qxcharts.boxplot(x=x, y=y, orient="vertical", outliers=True)
            options.set_xaxis(axis_name=feature_x)
            options.set_yaxis(axis_name=feature_y)
        elif feature_type1 == NUMERICAL and feature_type2 == CATEGORICAL:
            options = qxcharts.boxplot(x=y, y=x, orient="horizontal", outliers=True)
            options.set_xaxis(axis_name=feature_x)
            options.set_yaxis(axis_name=feature_y)
        elif feature_type1 == CATEGORICAL and feature_type2 == CATEGORICAL:
            x_text, y_text, shares = _pair_shares(x, y)
            options = qxcharts.barplot(x=x_text.astype(str), y=shares, label=y_text, multiple="dodge")
            options.set_xaxis(axis_name=feature_x)
            options.set_yaxis(axis_name="Percentage")
            options.set_legend(title=feature_y)
        else:
            raise ValueError(
                "The type of " + feature_x + " is " + str(feature_type1) + ", and the type of " + feature_y
                + " is " + str(feature_type2) + " which is not supported."
            )
        options.set_tooltip(precision=4)
        options.yAxis[0].axisLine = {"show": False}
        options.xAxis[0].axisLine = {"show": False}
        options = options.render()
        return ValidationResult(key=self.key, data=self.dataset.name, inputs=inputs, options=options)
