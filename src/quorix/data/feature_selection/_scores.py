"""The result layout shared by the selection tools that score each feature once."""

from __future__ import annotations

import numpy as np
import pandas as pd
import qxcharts

from quorix.utils.results import ValidationResult


def score_selection_result(tool, inputs, feature_names, scores, threshold, title):
    """A feature is selected when its score is strictly greater than ``threshold``.

    ``value`` lists the selected names in the data set's feature order; ``table`` holds
    "Name", "Importance" and "Selected", sorted by score from the largest (scores that
    are not a number last); ``options`` is a horizontal bar chart with a dashed line at
    the threshold.
    """
    scores = np.asarray(scores, dtype=np.float64)
    value = {"selected": [name for i, name in enumerate(feature_names) if scores[i] > threshold]}
    table = pd.DataFrame(
        {"Name": np.asarray(feature_names, dtype=object), "Importance": scores, "Selected": scores > threshold}
    ).sort_values("Importance", ascending=False, kind="stable", na_position="last")
    chart = qxcharts.barplot(
        x=table["Name"].to_numpy()[::-1], y=table["Importance"].to_numpy()[::-1], orient="horizontal"
    )
    chart.add_vline(threshold, line_type="dashed", color="red")
    chart.set_tooltip(precision=4)
    chart.set_title(title)
    return ValidationResult(
        key=tool.key,
        data=tool.dataset.name,
        inputs=inputs,
        value=value,
        table=table,
        options=chart.render(),
    )
