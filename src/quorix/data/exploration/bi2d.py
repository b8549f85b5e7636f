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


def _text_codes(column):
    """(code of each cell, distinct texts): cells are grouped by their full text form.

    The cells are factorised as they are and only the distinct values are turned into
    text, so that values of one text (the number 1 and the text "1") form one group.
    """
    codes, uniques = pd.factorize(np.asarray(column), use_na_sentinel=False)
    text_codes, texts = pd.factorize(np.array([str(u) for u in uniques], dtype=object))
    return text_codes[codes], np.asarray(texts, dtype=object)


def _ranks(texts):
    """Each text's position among the texts in ascending (character-code) order."""
    order = np.argsort(texts, kind="stable")
    ranks = np.empty(len(order), dtype=np.int64)
    ranks[order] = np.arange(len(order))
    return order, ranks


def _pair_shares(x, y):
    """The distinct (x text, y text) pairs, ordered by x text then y text, with the share
    of the rows that hold each."""
    x_codes, x_texts = _text_codes(x)
    y_codes, y_texts = _text_codes(y)
    x_order, x_ranks = _ranks(x_texts)
    y_order, y_ranks = _ranks(y_texts)
    n_y = max(len(y_texts), 1)
    pair = x_ranks[x_codes] * n_y + y_ranks[y_codes]
    if len(x_texts) * n_y <= 1 << 22:
        counts = np.bincount(pair, minlength=len(x_texts) * n_y)
        pairs = np.flatnonzero(counts)
        counts = counts[pairs]
    else:
        pairs, counts = np.unique(pair, return_counts=True)
    return x_texts[x_order][pairs // n_y], y_texts[y_order][pairs % n_y], counts / np.sum(counts)


class BI2D:
    """Two-variable chart of a data set: scatter, box plot or grouped bars, by the types."""

    def __init__(self, dataset):
        self.dataset = dataset
        self.key = "data_bi_2d"

    @compiled(checks="eda_2d")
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
