"""Profile of one feature over the local linear models of a ReLU network."""

import qxcharts
import numpy as np

from quorix.utils.calls import compiled, sorted_inputs
from quorix.utils.labels import model_label
from quorix.utils.results import ValidationResult

__all__ = ["LLMProfile"]


class LLMProfile:
    @staticmethod
    def _visualize_lin_profile(X, fidx, feature_names, sample_idx_by_llms, all_weights, feature_importance, nllms):
        xs_parts, ys_parts, labels = [], [], []
        for k in range(nllms):
            idx = sample_idx_by_llms[k]
            xx = X[idx, fidx]
            yy = xx * all_weights[k, fidx]
            yy = yy - np.mean(yy)
            if np.std(xx) < 1e-5:
                continue
            try:
                order = np.argsort(xx)
                xs_parts.append(xx[order])
                ys_parts.append(yy[order])
                labels.extend([k] * len(idx))
            except Exception:
                continue
        if not labels:
            return None
        xs = np.concatenate(xs_parts)
        ys = np.concatenate(ys_parts)
        line = qxcharts.lineplot(xs, ys, label=labels, symbol="circle")
        dst = qxcharts.kdeplot(x=xs, label=labels, common_norm=False)
        lim = (np.min(xs), np.max(xs))
        line.set_xaxis(lim=lim, axis_type="value")
        dst.set_xaxis(lim=lim, axis_type="value")
        figure = qxcharts.SubPlots([line, dst], subplots_grid=[1, 10],
                                   subplots_position=[[[0, 1], [0, 7]], [[0, 1], [8, 10]]])
        share = repr(round(float(feature_importance[fidx]) * 100, 2))
        figure.set_title("LLM Feature Importance of " + str(feature_names[fidx]) + ": " + share + "%", fontsize=15)
        return figure.render()

    @compiled(checks="interpret_lin_profile")
    def run_lin_profile(self, feature: str, dataset: str = "test", nllms: int = 30):
        """Profile one feature over the top local linear models of the network.

        Each local linear model (LLM) is the linear function the network computes on the
        samples that share one activation pattern of its hidden units.  For each of the
        first ``nllms`` of them, the feature's contribution in that model, centred on its
        mean over the model's samples, is drawn against the feature's value (one line per
        model), above the density of the feature in each model.

        Parameters
        ----------
        feature : str
            The feature to profile.
        dataset : {"main", "train", "test"}, default="test"
            The data split to use.
        nllms : int, default=30
            The number of top local linear models to draw (never more than there are).

        Returns
        -------
        ValidationResult
            - key: "lin_profile"
            - data: name of the data set
            - model: name of the model
            - inputs: the arguments of this run
            - value: dictionary with "feature", "sample_idx_by_llms" (the row positions of
              every local linear model), "feature_names" and "feature_importance"
            - options: the profile and density charts of the feature (None when no model
              has a spread of the feature's values)

        Examples
        --------
        >>> host = model.interpret(ds)
        >>> host.run_lin_profile(feature="hr", dataset="test").plot()
        """
        inputs = sorted_inputs(dataset=dataset, feature=feature, nllms=nllms)
        X, y, _ = self.dataset.get_X_y_data(dataset=dataset)
        fidx = self.dataset.feature_names.index(feature)
        n_llms, all_bias_weight, sample_idx_by_llms, count_llms, ymean_llms, ystd_llms = \
            self.get_llm_statistics(X, y)
        feature_names, feature_importance = self.calculate_fi(X)
        value = {"feature": feature, "sample_idx_by_llms": sample_idx_by_llms, "feature_names": feature_names,
                 "feature_importance": feature_importance}
        n = max(0, min(int(n_llms), nllms))
        options = self._visualize_lin_profile(X=X, fidx=fidx, feature_names=feature_names,
                                              sample_idx_by_llms=sample_idx_by_llms,
                                              all_weights=np.asarray(all_bias_weight)[:, 1:],
                                              feature_importance=feature_importance, nllms=n)
        return ValidationResult(key="lin_profile", data=self.dataset.name, model=model_label(self.model), inputs=inputs,
                                value=value, options=options)
