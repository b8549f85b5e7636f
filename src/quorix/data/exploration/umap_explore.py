"""UMAP embedding of a data set's columns, and the scatter of the embedded rows."""

from __future__ import annotations

import sys

import pandas as pd

from quorix.data.exploration._common import embedding_rows, scatter_view
from quorix.utils.calls import compiled, sorted_inputs
from quorix.utils.numba_cache import cache_compiled_functions, compilations_shown, use_numba_cache
from quorix.utils.progress import progress
from quorix.utils.results import ValidationResult

__all__ = ["EDAUMAP"]

# the steps of a run's progress: the rows read, UMAP loaded, then the embedding (most of the
# wait: UMAP's own work; on a machine's first embedding numba compiles UMAP's code, most of
# it while umap-learn and pynndescent are imported, the rest in the embedding)
_STEPS = 6
# rows embedded within about a second when numba's code is cached (a bar shows at once for more)
_QUICK_ROWS = 1000


class EDAUMAP:
    """UMAP embedding of chosen columns of a data set.

    ``run`` keeps the rows it embedded as ``original_data`` (every column of the data set,
    in ``all_feature_names`` order, one row per embedded row), from which
    ``visualize_umap_scatter`` colours its points.  umap-learn is imported only when
    ``run`` embeds, so the module and the scatter view work without it; its compiled
    functions are kept in numba's disk cache (``quorix.utils.numba_cache``), so that only
    the first embedding on a machine waits for their compilation.
    """

    def __init__(self, dataset):
        self.dataset = dataset
        self.key = "data_umap_explore"

    @compiled(untested=("features",), checks="eda_umap")
    def run(
        self,
        features=None,
        n_neighbors: int = 15,
        n_components: int = 3,
        metric: str = "euclidean",
        dataset: str = "main",
        sample_size: int = None,
        categorical_encoding: str = "ordinal",
        random_state: int = 0,
    ):
        """Embed the rows of a split in a few dimensions with UMAP.

        The categorical features are encoded, the numerical ones standardised, and both
        blocks (categorical first) are joined and embedded with one job.  Rows with a
        missing or infinite value in a chosen feature are left out; features that are
        neither numerical nor categorical are not embedded.

        Parameters
        ----------
        features : list or tuple of str, default=None
            The features to embed; None takes every column of the data set.  Any iterable
            is read item by item, so a plain string counts as its characters.
        n_neighbors : int, default=15
            Number of neighbours of UMAP's local approximations.
        n_components : int, default=3
            Number of embedded dimensions, reduced to the number of joined columns when it
            is larger.
        metric : str, default="euclidean"
            UMAP's distance metric.
        dataset : str, default="main"
            The data split: "main", "train", "test" or another split of the data set.
        sample_size : int, default=None
            Largest number of rows to embed, sampled at random when the split has more;
            None embeds every row.
        categorical_encoding : str, default="ordinal"
            "ordinal": one integer code per category; "onehot": one 0/1 column per
            category, the first category of each feature dropped.
        random_state : int, default=0
            Seed of the row sampling.  It does not reach UMAP, whose embedding therefore
            differs from run to run.

        Returns
        -------
        ValidationResult
            - key: "data_umap_explore"
            - data: the name of the data set
            - inputs: the arguments of this call
            - table: the embedded rows, one column per dimension ("D1", "D2", ...)

        Examples
        --------
        >>> ds_umap = EDAUMAP(ds)
        >>> res = ds_umap.run(n_components=3, sample_size=2000)
        >>> ds_umap.visualize_umap_scatter(res.table.values, feature_color="season").plot()
        """
        inputs = sorted_inputs(
            features=features,
            n_neighbors=n_neighbors,
            n_components=n_components,
            metric=metric,
            dataset=dataset,
            sample_size=sample_size,
            categorical_encoding=categorical_encoding,
            random_state=random_state,
        )
        with progress(_STEPS, "UMAP embedding") as bar:
            _, subdata, subdata_combined, _ = embedding_rows(
                self, features, dataset, sample_size, categorical_encoding, random_state
            )
            # (the first import in a session takes seconds, the first on a machine minutes)
            bar.advance(detail="loading UMAP", long="umap" not in sys.modules)
            use_numba_cache()  # before umap loads numba
            with compilations_shown(bar, "loading UMAP"):
                from umap import UMAP

            # umap's functions compiled once per machine, not once per session
            cache_compiled_functions(("umap", "pynndescent"))
            embedding = "embedding %d rows" % subdata_combined.shape[0]
            bar.advance(detail=embedding, long=subdata_combined.shape[0] > _QUICK_ROWS)

            n_joined = subdata_combined.shape[1]
            reducer = UMAP(
                n_components=n_components if n_components <= n_joined else n_joined,
                n_neighbors=n_neighbors,
                metric=metric,
                n_jobs=1,
            )
            with compilations_shown(bar, embedding):
                umap_data = reducer.fit_transform(subdata_combined)
            bar.advance(_STEPS - 2, detail="")
        # The embedded rows with all their columns, so that the scatter view colours each
        # point by its own row whatever the chosen features.
        self.original_data = subdata
        res_table = pd.DataFrame(umap_data, columns=["D" + str(i + 1) for i in range(umap_data.shape[1])])
        return ValidationResult(key=self.key, data=self.dataset.name, inputs=inputs, table=res_table)

    visualize_umap_scatter = scatter_view("visualize_umap_scatter", "UMAP", "C", "Component Scatter Plot")
