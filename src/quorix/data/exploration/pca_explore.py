"""Principal components of a data set's columns, and the scatter of the projected rows."""

from __future__ import annotations

import pandas as pd
import qxcharts
from sklearn.decomposition import PCA

from quorix.data.exploration._common import embedding_rows, scatter_view
from quorix.utils.calls import compiled, sorted_inputs
from quorix.utils.results import ValidationResult

__all__ = ["EDAPCA"]


class EDAPCA:
    """Principal component analysis of chosen columns of a data set.

    ``run`` keeps the rows it projected as ``original_data`` (every column of the data set,
    in ``all_feature_names`` order, one row per projected row), from which
    ``visualize_pca_scatter`` colours its points.
    """

    def __init__(self, dataset):
        self.dataset = dataset
        self.key = "data_pca_explore"

    @compiled(untested=("features",), checks="eda_pca")
    def run(
        self,
        features=None,
        n_components: int = None,
        dataset: str = "main",
        sample_size: int = None,
        categorical_encoding: str = "ordinal",
        random_state: int = 0,
    ):
        """Project the rows of a split onto their principal components.

        The categorical features are encoded, the numerical ones standardised, and both
        blocks (categorical first) are joined and projected.  Rows with a missing or
        infinite value in a chosen feature are left out.  Features that are neither
        numerical nor categorical take no part in the projection.

        Parameters
        ----------
        features : list or tuple of str, default=None
            The features to project; None takes every column of the data set.
        n_components : int, default=None
            Number of components; None takes the number of features.  It is reduced to the
            number of joined columns when it is larger.
        dataset : str, default="main"
            The data split: "main", "train", "test" or another split of the data set.
        sample_size : int, default=None
            Largest number of rows to use, sampled at random when the split has more; None
            uses every row.
        categorical_encoding : str, default="ordinal"
            "ordinal": one integer code per category; "onehot": one 0/1 column per
            category, the first category of each feature dropped.
        random_state : int, default=0
            Seed of the row sampling, also given to the projection.

        Returns
        -------
        ValidationResult
            - key: "data_pca_explore"
            - data: the name of the data set
            - inputs: the arguments of this call
            - table: the projected rows, one column per component ("PC1", "PC2", ...)
            - options: the heat map of the component loadings beside the bars of the
              variance each component explains

        Examples
        --------
        >>> result = ds.eda_pca(n_components=5)
        >>> result.plot()
        >>> ds_pca = EDAPCA(ds)
        >>> res = ds_pca.run(n_components=3)
        >>> ds_pca.visualize_pca_scatter(res.table.values, feature_color="season").plot()
        """
        inputs = sorted_inputs(
            features=features,
            n_components=n_components,
            dataset=dataset,
            sample_size=sample_size,
            categorical_encoding=categorical_encoding,
            random_state=random_state,
        )
        features, subdata, subdata_combined, features_out = embedding_rows(
            self, features, dataset, sample_size, categorical_encoding, random_state
        )
        if n_components is None:
            n_components = len(features)
        n_joined = subdata_combined.shape[1]
        k = n_joined if n_joined < n_components else n_components
        pca = PCA(n_components=k, random_state=random_state)
        pca_data = pca.fit_transform(subdata_combined)
        # The projected rows with all their columns, so that the scatter view colours each
        # point by its own row whatever the chosen features.
        self.original_data = subdata
        table = pd.DataFrame(pca_data, columns=["PC" + str(i + 1) for i in range(pca_data.shape[1])])
        options = self._visualize_pca_loadings(
            components=pca.components_,
            feature_names=features_out,
            n_components=pca.n_components,
            explained_variance=pca.explained_variance_ratio_,
        )
        return ValidationResult(key=self.key, data=self.dataset.name, inputs=inputs, table=table, options=options)

    @staticmethod
    def _visualize_pca_loadings(components, feature_names, n_components, explained_variance):
        """The loadings heat map beside the explained-variance bars, rendered."""
        heat_labels = ["PC" + str(i) for i in range(1, n_components + 1)]
        bar_labels = ["PC" + str(i) for i in range(1, n_components + 1)]
        heat = qxcharts.heatmap(components, col_names=feature_names, row_names=heat_labels)
        heat.set_title("PCA Loadings")
        heat.set_tooltip(precision=4)
        bars = qxcharts.barplot(x=bar_labels, y=explained_variance)
        bars.set_xaxis(axis_name="Components")
        bars.set_yaxis(axis_name="Explained Variance (%)")
        bars.set_tooltip(precision=4)
        options = qxcharts.SubPlots(
            [bars, heat],
            subplots_grid=[10, 10],
            subplots_position=[[[1, 10], [7, 10]], [[1, 10], [0, 6]]],
        )
        options.set_title("PCA Loadings")
        options.set_toolbox(tool_list=["saveAsImage"])
        options.set_visualmap(calculable=True)
        return options.render()

    visualize_pca_scatter = scatter_view("visualize_pca_scatter", "PCA", "PC", "PC Scatter Plot")
