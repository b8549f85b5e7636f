"""Summary table of the local linear models of a ReLU network."""

from quorix.utils.labels import model_label
from quorix.utils.results import ValidationResult
from quorix.utils.calls import compiled, sorted_inputs

__all__ = ["LLMSummary"]


class LLMSummary:
    @compiled(checks="interpret_lin_summary")
    def run_lin_summary(self, dataset: str = "test"):
        """Summarize the top local linear models of the network on one split.

        Each local linear model (LLM) is the linear function the network computes on the
        samples that share one activation pattern of its hidden units.  The table lists
        the largest of them with their sample count, the mean and standard deviation of
        the response on their samples, and two scores of their linear function (MSE for
        regression, AUC for classification): on their own samples ("Local") and on every
        sample of the split ("Global").

        Parameters
        ----------
        dataset : {"main", "train", "test"}, default="test"
            The data split to use.

        Returns
        -------
        ValidationResult
            - key: "lin_summary"
            - data: name of the data set
            - model: name of the model
            - inputs: the arguments of this run
            - table: data frame with one row per local linear model

        Examples
        --------
        >>> host = model.interpret(ds)
        >>> host.run_lin_summary(dataset="test").table
        """
        inputs = sorted_inputs(dataset=dataset)
        X, y, sample_weight = self.dataset.get_X_y_data(dataset=dataset)
        table = self.summarize(X, y, sample_weight)
        return ValidationResult(key="lin_summary", data=self.dataset.name, model=model_label(self.model), inputs=inputs,
                                table=table)
