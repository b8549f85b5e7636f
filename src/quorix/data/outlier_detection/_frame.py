"""The run shared by the outlier detectors: read and encode a split, fit, score, cut,
chart and table."""

from __future__ import annotations

import numpy as np
import pandas as pd
import qxcharts

from quorix.data.utils.preprocess import preprocess_data
from quorix.utils.results import ValidationResult


def run_detector(detector, dataset, threshold, inputs, fit):
    """One detector run.

    ``fit(scaled_X, transform)`` fits the detector's model on the encoded split and
    returns its score function, which takes raw rows laid out like the split's feature
    matrix and returns one score per row (larger: more outlying).  Rows scoring strictly
    above the ``threshold`` quantile of the split's scores are the outliers.
    """
    ds = detector.dataset
    X, _, _ = ds.get_X_y_data(dataset=dataset)
    scaled_X, transform = preprocess_data(X, feature_types=ds.feature_types)
    decision_func = fit(scaled_X, transform)
    outlier_scores = decision_func(X)
    threshold = float(np.quantile(outlier_scores, q=threshold))
    is_outlier = outlier_scores > threshold

    options = qxcharts.histplot(outlier_scores)
    options.set_xaxis(axis_name="Outlier Scores")
    options.set_yaxis(axis_name="Counts")
    options.add_vline(threshold, line_type="dashed", color="red")
    options.set_title("Score Distribution")
    options.set_tooltip(precision=4)
    options.yAxis[0].axisLine = {"show": False}
    options = options.render()

    feature_names = ds.feature_names
    # The selected rows are fresh arrays: the tables take them as they are, uncopied.
    res_table_outliers = pd.DataFrame(
        X[is_outlier], columns=feature_names, index=np.where(is_outlier)[0], copy=False
    )
    res_table_non_outliers = pd.DataFrame(
        X[~is_outlier], columns=feature_names, index=np.where(~is_outlier)[0], copy=False
    )
    res_table = {"outliers": res_table_outliers, "non-outliers": res_table_non_outliers}
    return ValidationResult(
        key=detector.key, data=ds.name, inputs=inputs, table=res_table, func=decision_func, options=options
    )

