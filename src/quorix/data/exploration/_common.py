"""Pieces shared by the exploration tools: row sampling, category counts, the encoded and
standardised matrix of the embeddings, and the three-dimensional scatter view of an
embedding."""

from __future__ import annotations

import numpy as np
import pandas as pd
import qxcharts
from qxcharts.plot.utils import auto_round_num
from scipy import sparse
from sklearn.preprocessing import OneHotEncoder, OrdinalEncoder, StandardScaler

from quorix.data.utils.preprocess import clean_nan_inf
from quorix.utils.calls import compiled, sorted_inputs
from quorix.utils.constants import CATEGORICAL, NUMERICAL
from quorix.utils.results import ValidationResult

_ENCODINGS = ("ordinal", "onehot")


def sample_positions(n, sample_size, random_state, sample_method="random"):
    """The rows to chart, as an index of the split's rows: all of them in stored order, or
    a seeded random draw.

    Only when ``sample_size`` is not None and smaller than ``n`` is NumPy's process-wide
    generator seeded with ``random_state`` and ``sample_size`` distinct positions drawn,
    kept in drawn order; otherwise every row is taken (a slice, so that nothing is copied)
    and the generator is left alone.
    """
    if sample_size is None or n <= sample_size:
        return slice(None)
    if sample_method != "random":
        raise ValueError("Unsupported sample_method %r: the only sampling method is 'random'." % (sample_method,))
    np.random.seed(random_state)
    return np.random.choice(n, sample_size, replace=False)


def _ascending(uniques):
    """The order that sorts the distinct values; mixed kinds (text beside numbers or
    missing values) are ordered by kind, then by their text."""
    try:
        return np.argsort(uniques, kind="stable")
    except TypeError:
        keys = [(type(v).__name__, str(v)) for v in uniques]
        return np.array(sorted(range(len(keys)), key=keys.__getitem__), dtype=np.intp)


def distinct_counts(values):
    """The distinct values of one column in ascending order and how often each occurs.

    The values are counted by hashing, so an object column of many rows costs one pass;
    the few distinct values are sorted afterwards.
    """
    arr = np.asarray(values)
    if arr.dtype.kind in "biufmM":
        return np.unique(arr, return_counts=True)
    codes, uniques = pd.factorize(arr, use_na_sentinel=False)
    counts = np.bincount(codes, minlength=len(uniques))
    uniques = np.asarray(uniques, dtype=object)
    order = _ascending(uniques)
    return uniques[order], counts[order]


def value_range(values):
    """(smallest, largest) of a numerical colour column, over its finite values when it has
    some (the built-in ``min``/``max`` semantics, vectorised); an empty column raises the
    built-in error."""
    if len(values) == 0:
        return min(values), max(values)
    arr = np.asarray(values, dtype=np.float64)
    finite = arr[np.isfinite(arr)]
    if finite.size == 0:
        return min(values), max(values)
    return finite.min(), finite.max()


def check_encoding(categorical_encoding, has_categorical):
    """Refuse an encoding other than "ordinal" and "onehot" when a categorical column needs it."""
    if has_categorical and categorical_encoding not in _ENCODINGS:
        raise ValueError(
            "Unsupported categorical_encoding %r: use 'ordinal' or 'onehot'." % (categorical_encoding,)
        )


def split_by_type(dataset, features_idx):
    """The positions of ``features_idx`` whose type is categorical, then numerical, in order."""
    types = dataset.all_feature_types
    categorical = [i for i in features_idx if types[i] == CATEGORICAL]
    numerical = [i for i in features_idx if types[i] == NUMERICAL]
    return categorical, numerical


def encoded_matrix(dataset, subdata, idx_categorical, idx_numerical, categorical_encoding):
    """The joined matrix of an embedding and its column names.

    The categorical columns are encoded (ordinal codes, or indicator columns without the
    first category), the numerical ones standardised; the categorical block comes first.
    """
    names = dataset.all_feature_names
    blocks, features_out = [], []
    if idx_categorical:
        if categorical_encoding == "onehot":
            encoder = OneHotEncoder(drop="first")
        else:
            encoder = OrdinalEncoder()
        frame = pd.DataFrame(subdata[:, idx_categorical], columns=[names[i] for i in idx_categorical])
        block = encoder.fit_transform(frame)
        if sparse.issparse(block):
            block = block.toarray()
        blocks.append(block)
        features_out.extend(encoder.get_feature_names_out())
    if idx_numerical:
        scaler = StandardScaler()
        frame = pd.DataFrame(subdata[:, idx_numerical], columns=[names[i] for i in idx_numerical])
        blocks.append(scaler.fit_transform(frame))
        features_out.extend(scaler.get_feature_names_out())
    return np.hstack(blocks), features_out


def embedding_rows(tool, features, dataset, sample_size, categorical_encoding, random_state):
    """The rows an embedding tool works on, and their joined matrix.

    Returns the chosen feature names as a list, the sampled rows that survive cleaning
    (every column, at its position), the joined matrix of their encoded categorical and
    standardised numerical columns, and that matrix's column names.
    """
    ds = tool.dataset
    if features is None:
        features = ds.all_feature_names
    features = list(features)
    features_idx = [ds.all_feature_names.index(name) for name in features]
    features_idx_categorical, features_idx_numerical = split_by_type(ds, features_idx)
    check_encoding(categorical_encoding, bool(features_idx_categorical))
    data = ds.get_data(dataset=dataset)
    subidx = sample_positions(data.shape[0], sample_size, random_state)
    subdata = clean_nan_inf(data[subidx], clean_features=features_idx)
    combined, features_out = encoded_matrix(
        ds, subdata, features_idx_categorical, features_idx_numerical, categorical_encoding
    )
    return features, subdata, combined, features_out


def embedding_scatter(
    tool,
    pca_data,
    x_component_idx,
    y_component_idx,
    z_component_idx,
    feature_color,
    sample_method,
    sample_size,
    random_state,
    prefix,
    title,
):
    """The three-dimensional scatter of three components of an embedding.

    The points are the rows of ``pca_data`` (sampled as the exploration tools sample);
    a colour feature is read from the tool's ``original_data``, which holds the embedded
    rows with every column of the data set in ``all_feature_names`` order.
    """
    x_name = prefix + str(x_component_idx + 1)
    y_name = prefix + str(y_component_idx + 1)
    z_name = prefix + str(z_component_idx + 1)
    inputs = sorted_inputs(
        feature_color=feature_color,
        pca_data=pca_data,
        random_state=random_state,
        sample_method=sample_method,
        sample_size=sample_size,
        x_component_idx=x_component_idx,
        x_name=x_name,
        y_component_idx=y_component_idx,
        y_name=y_name,
        z_component_idx=z_component_idx,
        z_name=z_name,
    )
    subidx = sample_positions(pca_data.shape[0], sample_size, random_state, sample_method)
    dataset = tool.dataset
    if feature_color is not None:
        fidxc = dataset.all_feature_names.index(feature_color)
        feature_typec = dataset.all_feature_types[fidxc]
        if feature_typec != NUMERICAL and feature_typec != CATEGORICAL:
            raise ValueError("Unsupported feature_type for coloring variable " + feature_color)
    x = pca_data[subidx, x_component_idx]
    y = pca_data[subidx, y_component_idx]
    z = pca_data[subidx, z_component_idx]
    if feature_color is None:
        options = qxcharts.scatter3Dplot(x=x, y=y, z=z, sampling=False)
    else:
        colors = tool.original_data[subidx, fidxc]
        options = coloured_chart(
            qxcharts.scatter3Dplot, feature_color, feature_typec, colors, x=x, y=y, z=z, sampling=False
        )
    scatter_3d_axes(options, x_name, y_name, z_name)
    options.set_title(title)
    options.set_tooltip(precision=4)
    options = options.render()
    return ValidationResult(key=tool.key, data=dataset.name, inputs=inputs, options=options)


def coloured_chart(builder, feature_color, feature_typec, colors, **coordinates):
    """A point chart coloured by a feature: a colour scale over a numerical feature's
    values, one colour per category of a categorical one."""
    if feature_typec == NUMERICAL:
        chart = builder(samples_color=colors, **coordinates)
        low, high = value_range(colors)
        chart.set_visualmap(
            title=feature_color, map_min=low, map_max=high, calculable=True, precision=auto_round_num(colors)
        )
    elif feature_typec == CATEGORICAL:
        chart = builder(label=colors, **coordinates)
        chart.set_legend(title=feature_color)
    else:
        raise ValueError("Unsupported feature_type for coloring variable " + feature_color)
    return chart


def scatter_3d_axes(chart, x_name, y_name, z_name):
    """Name the three axes of a 3-D chart and give it a 120-unit cube."""
    chart.set_xaxis(axis_name=x_name, lim=None)
    chart.set_yaxis(axis_name=y_name, lim=None)
    chart.set_zaxis(axis_name=z_name, lim=None)
    chart.grid.boxWidth = 120
    chart.grid.boxHeight = 120
    chart.grid.boxDepth = 120


_VIEW_DOC = """Draw the 3D scatter plot of {kind} data.

        Parameters
        ----------
        pca_data : numpy.ndarray
            The {kind} rows, one column per component (the values of ``run``'s table).
        x_component_idx : int, default=0
            Position of the component on the x axis.
        y_component_idx : int, default=1
            Position of the component on the y axis.
        z_component_idx : int, default=2
            Position of the component on the z axis.
        feature_color : str, default=None
            A feature of the data set that colours the points, read from the rows of the
            latest ``run``; None draws all points alike.
        sample_method : str, default="random"
            The sampling method; "random" is the only one.
        sample_size : int, default=1000
            Largest number of points, sampled at random when there are more rows; None
            draws every row.
        random_state : int, default=0
            Seed of the point sampling.

        Returns
        -------
        ValidationResult
            The 3-D visualization, with the axes named "{prefix}1", "{prefix}2", ...
        """


def scatter_view(name, kind, prefix, title):
    """The scatter-view method of an embedding tool (``name``), for ``kind`` data."""

    def view(
        self,
        pca_data,
        x_component_idx: int = 0,
        y_component_idx: int = 1,
        z_component_idx: int = 2,
        feature_color: str = None,
        sample_method: str = "random",
        sample_size: int = 1000,
        random_state: int = 0,
    ):
        return embedding_scatter(
            self, pca_data, x_component_idx, y_component_idx, z_component_idx, feature_color,
            sample_method, sample_size, random_state, prefix, title,
        )

    view.__name__ = view.__qualname__ = name
    view.__doc__ = _VIEW_DOC.format(kind=kind, prefix=prefix)
    return compiled(view, untested=("pca_data",), none_ok=("sample_size",))
