"""Interpretation of the package's built-in tree-ensemble models."""

from quorix.testsuite.interpret.fanova.base import InterpretFANOVA
from quorix.testsuite.interpret.fanova.tree_ensemble import InterpretEnsembleTree

__all__ = ["FANOVATreeInterpretBase"]


class FANOVATreeInterpretBase:
    """Interpret function for ensemble tree models."""

    def extract_model_info(self, X, feature_names, feature_types):
        """Decompose the fitted model into its functional-ANOVA effects on the rows of X.

        Sets the effect table ``quorix_effects_``, the intercept ``quorix_intercept_``,
        the effect predictor ``predict_effect(fidx=, X=)`` and
        ``quorix_dropped_variance_share_`` on the model: the share of the variance of the
        model's raw output on X that the effects leave out (trees deeper than two have
        leaves that test more than two features; 0 when nothing is left out).  Trees of
        constant leaves also get ``quorix_effect_variances(fidxs, X)``, the variances of
        several effects' values at once (None otherwise).

        Parameters
        ----------
        X : ndarray of shape (n_samples, n_features)
            The rows the decomposition is computed on, one column per feature.
        feature_names : list of str
            The features' names, parallel to the columns of X.
        feature_types : list of str
            The features' types, parallel to ``feature_names``.
        """
        interpreter = InterpretEnsembleTree(self, purification=True, feature_names=feature_names,
                                            feature_types=feature_types)
        interpreter.fit(X)
        self.quorix_effects_ = interpreter.effects_
        self.quorix_intercept_ = interpreter.intercept_
        self.quorix_dropped_variance_share_ = interpreter.dropped_variance_share_
        self.predict_effect = interpreter._predict_effect
        self.quorix_effect_variances = getattr(interpreter.extractor_, "effect_variances", None)

    def interpret(self, dataset):
        """Decompose the model on the data set's train split and return its interpreter.

        Parameters
        ----------
        dataset : LocalDataSet
            The data set; its train split is decomposed.

        Returns
        -------
        InterpretFANOVA
            The interpretation host of the model and the data set.
        """
        self.extract_model_info(X=dataset.train_x, feature_names=dataset.feature_names,
                                feature_types=dataset.feature_types)
        return InterpretFANOVA(model=self, dataset=dataset)
