from __future__ import annotations

import qxcharts
import numpy as np
import pandas as pd

from quorix.testsuite.base import TestBase
from quorix.testsuite.utils.metric_tools import get_predict_func
from quorix.utils.calls import compiled, sorted_inputs
from quorix.utils.labels import model_label
from quorix.utils.results import ValidationResult


def _text_categories(values):
    """(sorted labels, each value's place among them) of values that are not all numbers
    (a text column); None for numbers.  A missing cell is the label "nan"."""
    try:
        np.asarray(values, dtype=float)
        return None
    except (TypeError, ValueError):
        pass
    texts = np.array(["nan" if pd.isna(value) else str(value) for value in np.ravel(values)], dtype=object)
    labels, positions = np.unique(texts, return_inverse=True)
    return [str(label) for label in labels], positions.astype(float)


class ResidualAnalysis(TestBase):
    def __init__(self, dataset, model):
        super().__init__(dataset, model)
        self.key = "diagnose_residual"

    @compiled(checks="diagnose_residual_analysis")
    def run(
        self,
        features: str = None,
        use_prediction: bool = False,
        dataset: str = "test",
        sample_size: int = 2000,
        random_state: int = 0,
    ):
        """Analyze the relationship between model residuals and a specified feature.

        The test creates a scatter plot of the residuals (actual - predicted values) against
        a chosen feature. It helps to identify patterns or heteroscedasticity in the
        residuals. For classification, the residuals use the predicted probability of the
        positive class.

        Parameters
        ----------
        features : str, default=None
            The name of the feature plotted on the x-axis; can be ignored when
            ``use_prediction`` is True.
        use_prediction : bool, default=False
            Use the model prediction (the predicted probability for classification) as the
            x-axis.
        dataset : {"main", "train", "test"}, default="test"
            The data-set split analysed.
        sample_size : int, default=2000
            The maximum number of points plotted; a larger split is replaced by a random
            subsample of this size.
        random_state : int, default=0
            The random seed of the subsampling.

        Returns
        -------
        ValidationResult
            - key: "diagnose_residual"
            - data: the name of the data set
            - model: the name of the model
            - inputs: the run's arguments
            - value: a dictionary of the x-axis values and the residuals used in the plot
            - table: a data frame of the plotted data
            - options: the scatter chart, x-axis the selected feature's value (or the
              prediction), y-axis the residual (y - y_hat); ``plot()`` of the result shows it

        Notes
        -----
        For classification the residual is the 0/1 label minus the predicted probability of
        class 1; for regression it is the actual response minus the prediction.

        Examples
        --------
        .. minigallery:: ../galleries/*/*/*residual*.py
        """
        inputs = sorted_inputs({k: v for k, v in locals().items() if k != "self"})
        data = self.dataset.get_data(dataset=dataset, active_sample=True, active_feature=False)
        X, y, _ = self.dataset.get_X_y_data(dataset=dataset)
        prediction = get_predict_func(self.model, self.dataset.task_type, "predict_proba")(X)

        n = X.shape[0]
        if n > sample_size:
            np.random.seed(random_state)
            subidx = np.random.choice(n, sample_size, replace=False)
        else:
            subidx = np.arange(n)
        sub_data = data[subidx]
        sub_prediction = np.asarray(prediction)[subidx]
        sub_residual = np.asarray(y)[subidx].ravel() - sub_prediction.ravel()

        xaxis_name = features
        if use_prediction:
            plot_x = sub_prediction
            xaxis_name = "prediction"
        elif features in self.dataset.all_feature_names:
            plot_x = sub_data[:, self.dataset.all_feature_names.index(features)]
        else:
            raise ValueError("Invalid argument for features")

        res_values = {xaxis_name: plot_x, "Residual": sub_residual}
        res_table = pd.DataFrame(res_values)
        categories = _text_categories(plot_x)
        if categories is None:
            chart = qxcharts.scatterplot(x=plot_x, y=sub_residual, sampling=True)
            chart.set_xaxis(axis_name=xaxis_name)
        else:
            # a column of texts (category labels): one place per label on a category axis
            labels, positions = categories
            chart = qxcharts.scatterplot(x=positions, y=sub_residual, sampling=True)
            chart.set_xaxis(axis_name=xaxis_name, data=labels)
        chart.set_yaxis(axis_name="Residual")
        chart.set_title("Residual Plot")
        chart.set_tooltip(precision=4)
        return ValidationResult(
            key=self.key,
            data=self.dataset.name,
            model=model_label(self.model),
            inputs=inputs,
            value=res_values,
            table=res_table,
            options=chart.render(),
        )
