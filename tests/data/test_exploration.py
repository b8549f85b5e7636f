"""One-, two- and three-variable charts, the PCA and UMAP embeddings and their scatter view."""

import sys

import numpy as np
import pandas as pd
import pytest
import qxcharts
from sklearn.decomposition import PCA
from sklearn.preprocessing import OrdinalEncoder, StandardScaler

from quorix.data.exploration.bi2d import BI2D
from quorix.data.exploration.pca_explore import EDAPCA
from quorix.data.exploration.tri3d import TRI3D
from quorix.data.exploration.umap_explore import EDAUMAP
from quorix.data.exploration.uni1d import UNI1D
from quorix.data.local_dataset import LocalDataSet

NUM, CAT, DATE = "numerical", "categorical", "date"


class StandIn:
    """A data set with a date column (stored as day numbers), which no built-in set has."""

    name = "stand-in"

    def __init__(self, columns, types):
        self.all_feature_names = list(columns)
        self.all_feature_types = list(types)
        self.data = np.empty((len(next(iter(columns.values()))), len(columns)), dtype=object)
        for j, values in enumerate(columns.values()):
            self.data[:, j] = values

    def get_data(self, dataset):
        if dataset != "main":
            raise ValueError("Unknown dataset name: %s." % dataset)
        return self.data


def small_set(n=20, seed=0):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=n)
    y = 2 * x + rng.normal(size=n)
    z = rng.normal(size=n)
    c = rng.choice(["u", "v", "w"], n).astype(object)
    day = 18000.0 + np.arange(n)
    x[3], y[5], c[7], z[8] = np.nan, np.inf, None, np.nan
    return StandIn({"x": x, "y": y, "c": c, "day": day, "z": z}, [NUM, NUM, CAT, DATE, NUM])


@pytest.fixture(scope="module")
def housing():
    ds = LocalDataSet()
    ds.load("CaliforniaHousing")
    return ds


def points(options, k=0):
    return np.asarray(options["series"][k]["data"], dtype=float)


def generator_state():
    return np.random.get_state()[1].copy()


def test_one_variable_charts():
    ds = StandIn({"k": np.array(["b", "a", "b", "c"], dtype=object), "v": [1.0, 2.0, 2.5, 9.0], "d": [1, 2, 3, 4]},
                 [CAT, NUM, DATE])
    tool = UNI1D(ds)
    for plot_type in ("density", "histogram", "anything"):
        res = tool.run("k", plot_type=plot_type, bins=3)
        bars = res.options["series"][0]
        assert bars["x_value"] == ["a", "b", "c"] and [d["value"] for d in bars["data"]] == [0.25, 0.5, 0.25]
        assert res.options["yAxis"][0]["name"] == "Percentage" and res.options["title"]["text"] == "Histogram of k"
    hist = tool.run("v", plot_type="histogram", bins=5).options
    assert len(hist["series"][0]["data"]) == 5 and hist["yAxis"][0]["name"] == "Counts"
    dens = tool.run("v").options
    assert dens["title"]["text"] == "Density of v" and dens["yAxis"][0]["name"] == "Density"
    for opts in (hist, dens):
        assert opts["tooltip"]["precision"] == 4 and opts["yAxis"][0]["axisLine"] == {"show": False}
        assert opts["xAxis"][0]["name"] == "v" and opts["xAxis"][0]["axisLabel"]["rotate"] == 20
    res = tool.run("v")
    assert res.key == "data_uni_1d" and res.data == "stand-in" and res.value is None
    assert res.inputs == {"bins": 10, "dataset": "main", "feature": "v", "plot_type": "density",
                          "random_state": 0, "sample_size": None}


@pytest.mark.parametrize(
    "kwargs, error, match",
    [
        (dict(feature="d"), ValueError, "^d is of type date, which cannot be visualized using uni_1d.$"),
        (dict(feature="v", plot_type="box"), ValueError, "plot_type"),
        (dict(feature="nope"), ValueError, "nope"),
        (dict(feature="v", bins=10.0), TypeError, "'bins'.*expected int, got float"),
        (dict(feature="v", bins=True), TypeError, "'bins'.*got bool"),
        (dict(feature="v", sample_size=np.int64(2)), TypeError, "'sample_size'"),
    ],
)
def test_one_variable_refusals(kwargs, error, match):
    ds = StandIn({"v": [1.0, 2.0], "d": [1, 2]}, [NUM, DATE])
    with pytest.raises(error, match=match):
        UNI1D(ds).run(**kwargs)


def test_sampling_draws_seeded_rows_in_drawn_order_and_else_leaves_the_generator():
    ds = small_set(40)
    tool = BI2D(ds)
    res = tool.run("day", "z", sample_size=6, random_state=3)
    np.random.seed(3)
    drawn = np.random.choice(40, 6, replace=False)
    rows = ds.data[drawn][:, [3, 4]].astype(float)
    np.testing.assert_array_equal(points(res.options), rows[np.isfinite(rows).all(axis=1)])
    np.random.seed(11)
    before = generator_state()
    for size in (None, 40, 400):
        tool.run("day", "z", sample_size=size, sample_method="other")
    TRI3D(ds).run("x", "y", "z", sample_method="other")
    EDAPCA(ds).run(features=["x", "z"])
    assert np.array_equal(generator_state(), before)
    with pytest.raises(ValueError, match="sample_method 'other'"):
        tool.run("day", "z", sample_size=5, sample_method="other")


def test_two_variable_scatter_cleans_the_charted_columns_only():
    ds = small_set()
    res = BI2D(ds).run("x", "y")
    keep = np.isfinite(ds.data[:, 0].astype(float)) & np.isfinite(ds.data[:, 1].astype(float))
    np.testing.assert_array_equal(points(res.options), ds.data[keep][:, :2].astype(float))
    opts = res.options
    assert opts["visualMap"] is None and not opts["legend"]["show"] and len(opts["series"]) == 1
    assert opts["xAxis"][0]["name"] == "x" and opts["yAxis"][0]["name"] == "y"
    assert opts["xAxis"][0]["axisLine"] == opts["yAxis"][0]["axisLine"] == {"show": False}
    assert opts["tooltip"]["precision"] == 4
    assert res.inputs == {"dataset": "main", "feature_color": None, "feature_x": "x", "feature_y": "y",
                          "random_state": 0, "sample_method": "random", "sample_size": None, "smoother_order": None}
    # The colour column takes part in the cleaning, whatever the chart.
    assert len(points(BI2D(ds).run("x", "y", feature_color="z").options)) == keep.sum() - 1
    assert len(points(BI2D(ds).run("day", "y", smoother_order=1).options)) == 19  # dates on x
    assert BI2D(ds).run("day", "y", smoother_order=1).options["series"][-1]["name"] == "Smoother"


def test_colours_of_the_point_charts():
    ds = StandIn({"a": [1.0, 2.0, 3.0, 4.0], "b": [4.0, 3.0, 2.0, 1.0], "n": [2.0, np.nan, 7.0, 5.0],
                  "k": np.array(["p", "q", "p", "q"], dtype=object), "day": [1.0, 2.0, 3.0, 4.0]},
                 [NUM, NUM, NUM, CAT, DATE])
    for chart in (BI2D(ds).run("a", "b", feature_color="n").options,
                  TRI3D(ds).run("a", "b", "a", feature_color="n").options):
        vm = chart["visualMap"]
        assert (vm["min"], vm["max"], vm["calculable"], vm["text"]) == (2.0, 7.0, True, ["n"])
    for chart in (BI2D(ds).run("a", "b", feature_color="k").options,
                  TRI3D(ds).run("a", "b", "b", feature_color="k").options):
        assert chart["legend"]["title"] == "k" and [s["name"] for s in chart["series"]] == ["p", "q"]
    for tool, args in ((BI2D(ds), ("a", "b")), (TRI3D(ds), ("a", "b", "a"))):
        with pytest.raises(ValueError, match="^Unsupported feature_type for coloring variable day$"):
            tool.run(*args, feature_color="day")
    # A box plot or a bar chart draws no colour, so a date colour is no error there.
    assert BI2D(ds).run("k", "a", feature_color="day").options["series"][0]["type"] == "boxplot"


def test_box_plots_and_pair_shares():
    ds = StandIn({"k": np.array(["A", "A", "B", "B"], dtype=object), "m": np.array(["u", "v", "u", "u"], dtype=object),
                  "v": [1.0, 2.0, 3.0, 4.0], "day": [1.0, 2.0, 3.0, 4.0]}, [CAT, CAT, NUM, DATE])
    vertical = BI2D(ds).run("k", "v").options
    assert vertical["xAxis"][0]["data"] == ["A", "B"] and vertical["xAxis"][0]["name"] == "k"
    horizontal = BI2D(ds).run("v", "k").options
    assert horizontal["yAxis"][0]["data"] == ["A", "B"]  # the categorical column is the builder's x
    assert (horizontal["xAxis"][0]["name"], horizontal["yAxis"][0]["name"]) == ("v", "k")
    bars = BI2D(ds).run("k", "m").options
    shares = {(s["name"], x): d["value"] for s in bars["series"] for x, d in zip(s["x_value"], s["data"])}
    assert shares == {("u", "A"): 0.25, ("v", "A"): 0.25, ("u", "B"): 0.5, ("v", "B"): None}
    assert bars["yAxis"][0]["name"] == "Percentage" and bars["legend"]["title"] == "m"
    for x, y in (("v", "day"), ("day", "k")):
        with pytest.raises(ValueError, match="^The type of %s is .*, and the type of %s is .* which is not supported.$" % (x, y)):
            BI2D(ds).run(x, y)


def test_pair_shares_keep_long_texts_apart_and_sort_codes_as_text():
    head = "x" * 32
    ds = StandIn({"k": np.array([head + "1", head + "2", head + "2", 10, 2, "2"], dtype=object),
                  "m": np.array(["a"] * 6, dtype=object)}, [CAT, CAT])
    bars = BI2D(ds).run("k", "m").options["series"][0]
    assert bars["x_value"] == ["10", "2", head + "1", head + "2"]
    assert [d["value"] for d in bars["data"]] == pytest.approx([1 / 6, 2 / 6, 1 / 6, 2 / 6])


@pytest.mark.parametrize(
    "tool, kwargs, name",
    [
        (BI2D, dict(feature_x="x", feature_y="y", sample_size=500.0), "sample_size"),
        (BI2D, dict(feature_x="x", feature_y="y", sample_size=True), "sample_size"),
        (BI2D, dict(feature_x="x", feature_y="y", smoother_order="2"), "smoother_order"),
        (BI2D, dict(feature_x=np.str_("x"), feature_y="y"), "feature_x"),
        (TRI3D, dict(feature_x="x", feature_y="y", feature_z="z", sample_size=True), "sample_size"),
        (TRI3D, dict(feature_x="x", feature_y="y", feature_z="z", feature_color=1), "feature_color"),
    ],
)
def test_chart_argument_types(tool, kwargs, name):
    with pytest.raises(TypeError, match="Argument '%s' has incorrect type" % name):
        tool(small_set()).run(**kwargs)


def test_three_variable_scatter():
    ds = small_set(1200)
    res = TRI3D(ds).run("x", "y", "z")
    np.random.seed(0)
    drawn = ds.data[np.random.choice(1200, 1000, replace=False)][:, [0, 1, 4]].astype(float)
    np.testing.assert_array_equal(points(res.options), drawn[np.isfinite(drawn).all(axis=1)])
    opts = res.options
    assert [opts[a]["name"] for a in ("xAxis3D", "yAxis3D", "zAxis3D")] == ["x", "y", "z"]
    assert all("min" not in opts[a] and "max" not in opts[a] for a in ("xAxis3D", "yAxis3D", "zAxis3D"))
    assert [opts["grid3D"][k] for k in ("boxWidth", "boxHeight", "boxDepth")] == [120, 120, 120]
    assert opts["tooltip"]["precision"] == 4 and opts["visualMap"] is None
    assert res.key == "data_tri_3d" and res.inputs == {
        "dataset": "main", "feature_color": None, "feature_x": "x", "feature_y": "y", "feature_z": "z",
        "random_state": 0, "sample_method": "random", "sample_size": 1000}


def test_chart_text_is_escaped_in_html():
    evil = "</script><script>alert(1)</script>"
    ds = StandIn({evil: [1.0, 2.0, 3.0], "y": [3.0, 1.0, 2.0]}, [NUM, NUM])
    html = qxcharts.qxcharts_plot(BI2D(ds).run(evil, "y").options, return_html=True, silent=True)
    assert evil not in html and "alert(1)" in html


def test_pca_projection_and_loadings(housing):
    names = housing.all_feature_names
    res = EDAPCA(housing).run(n_components=50, sample_size=300)
    assert list(res.table.columns) == ["PC%d" % i for i in range(1, 11)]  # 9 numerical + 1 category code
    assert res.table.index.tolist() == list(range(len(res.table)))
    assert res.model is None and res.value is None and res.func is None and "chart_id" in res.options
    series = res.options["series"]
    assert series[0]["type"] == "bar" and series[0]["x_value"] == list(res.table.columns)
    assert series[-1]["type"] == "heatmap"
    heat_axes = [a for a in res.options["xAxis"] if a.get("data") == list(res.table.columns)]
    assert heat_axes and res.options["yAxis"][-1]["data"] == ["OceanProximity"] + [n for n in names if n != "OceanProximity"]
    assert res.options["title"]["text"] == "PCA Loadings" and res.options["visualMap"]["calculable"] is True
    assert list(res.options["toolbox"]["feature"]) == ["saveAsImage"]
    onehot = EDAPCA(housing).run(features=["OceanProximity", "MedInc"], categorical_encoding="onehot")
    assert onehot.options["yAxis"][-1]["data"][:2] == ["OceanProximity_INLAND", "OceanProximity_ISLAND"]
    assert list(onehot.table.columns) == ["PC1", "PC2"]  # defaulted to the number of features
    assert onehot.inputs == {"categorical_encoding": "onehot", "dataset": "main",
                             "features": ["OceanProximity", "MedInc"], "n_components": None,
                             "random_state": 0, "sample_size": None}


def test_embedding_rows_pair_with_all_columns_of_the_cleaned_rows():
    ds = small_set(30)
    tool = EDAPCA(ds)
    res = tool.run(features=["z", "c", "x", "day"], n_components=2, random_state=5)
    keep = [i for i in range(30) if i not in (3, 7, 8)]  # gaps in x, c and z; y's infinity is not chosen
    assert tool.original_data.shape == (27, 5)
    np.testing.assert_array_equal(tool.original_data[:, 3].astype(float), ds.data[keep, 3].astype(float))
    # The table's rows are the projections of original_data's rows, in the same order.
    codes = OrdinalEncoder().fit_transform(pd.DataFrame({"c": tool.original_data[:, 2]}))
    scaled = StandardScaler().fit_transform(tool.original_data[:, [4, 0]].astype(float))
    expected = PCA(n_components=2, random_state=5).fit_transform(np.hstack([codes, scaled]))
    np.testing.assert_allclose(res.table.to_numpy(), expected, atol=1e-10)
    # Any feature of the data set colours its own rows, also one the run did not embed.
    view = tool.visualize_pca_scatter(res.table.to_numpy(), 0, 1, 1, feature_color="y", sample_size=None)
    colours = points(view.options)[:, 3]
    np.testing.assert_array_equal(colours[np.isfinite(colours)], ds.data[keep, 1].astype(float)[np.isfinite(colours)])
    assert np.isinf(ds.data[keep, 1].astype(float)).sum() == 1 and view.options["visualMap"]["max"] < np.inf


@pytest.mark.parametrize(
    "kwargs, error, match",
    [
        (dict(features=["c"], categorical_encoding="binary"), ValueError, "categorical_encoding 'binary'"),
        (dict(features=["day"]), ValueError, "array"),  # nothing to project
        (dict(n_components=3.0), TypeError, "'n_components'"),
        (dict(n_components=True), TypeError, "'n_components'"),
        (dict(dataset=None), TypeError, "'dataset'"),
        (dict(random_state=None), TypeError, "'random_state'"),
        (dict(features=["x", "nope"]), ValueError, "nope"),
    ],
)
def test_pca_refusals(kwargs, error, match):
    with pytest.raises(error, match=match):
        EDAPCA(small_set()).run(**kwargs)


def test_pca_with_numbers_or_categories_alone():
    ds = small_set(30)
    numbers = EDAPCA(ds).run(features=["x", "z"], categorical_encoding="anything")
    assert numbers.options["yAxis"][-1]["data"] == ["x", "z"]
    codes = EDAPCA(ds).run(features=["c", "day"])
    assert codes.table.shape == (29, 1)  # the date counts toward n_components but is not projected
    raw = OrdinalEncoder().fit_transform(pd.DataFrame({"c": [v for v in ds.data[:, 2] if v is not None]}))
    np.testing.assert_allclose(np.abs(codes.table["PC1"]), np.abs(raw[:, 0] - raw[:, 0].mean()), atol=1e-10)


def test_scatter_view():
    ds = StandIn({"n": [2.0, 7.0, 5.0, 1.0], "k": np.array(["a", "b", "a", "b"], dtype=object), "day": [1, 2, 3, 4]},
                 [NUM, CAT, DATE])
    tool = EDAUMAP(ds)
    tool.original_data = ds.data
    emb = np.arange(12.0).reshape(4, 3)
    res = tool.visualize_umap_scatter(emb)
    assert [res.options[a]["name"] for a in ("xAxis3D", "yAxis3D", "zAxis3D")] == ["C1", "C2", "C3"]
    assert res.options["title"]["text"] == "Component Scatter Plot" and res.key == "data_umap_explore"
    assert res.table is None and res.value is None and res.inputs["pca_data"] is emb
    assert list(res.inputs) == ["feature_color", "pca_data", "random_state", "sample_method", "sample_size",
                                "x_component_idx", "x_name", "y_component_idx", "y_name", "z_component_idx", "z_name"]
    pca_tool = EDAPCA(ds)
    pca_tool.original_data = ds.data
    view = pca_tool.visualize_pca_scatter(emb, 2, 0, 1, feature_color="n", sample_size=3, random_state=4)
    np.random.seed(4)
    drawn = np.random.choice(4, 3, replace=False)
    np.testing.assert_array_equal(points(view.options), np.column_stack([emb[drawn][:, [2, 0, 1]], ds.data[drawn, 0]]))
    assert (view.inputs["x_name"], view.inputs["y_name"], view.inputs["z_name"]) == ("PC3", "PC1", "PC2")
    assert view.options["title"]["text"] == "PC Scatter Plot" and view.options["visualMap"]["text"] == ["n"]
    labelled = pca_tool.visualize_pca_scatter(emb, feature_color="k").options
    assert labelled["legend"]["title"] == "k" and [s["name"] for s in labelled["series"]] == ["a", "b"]
    with pytest.raises(ValueError, match="^Unsupported feature_type for coloring variable day$"):
        pca_tool.visualize_pca_scatter(emb, feature_color="day")
    with pytest.raises(ValueError, match="sample_method"):
        pca_tool.visualize_pca_scatter(emb, sample_size=2, sample_method="grid")
    with pytest.raises(TypeError, match="'x_component_idx'"):
        pca_tool.visualize_pca_scatter(emb, x_component_idx=True)
    with pytest.raises(AttributeError):
        EDAPCA(ds).visualize_pca_scatter(emb, feature_color="n")


class RecordingUMAP:
    """Stands in for umap-learn's class; records its keywords and builds the real one."""

    calls = []
    real = None

    def __new__(cls, **kwargs):
        cls.calls.append(kwargs)
        return cls.real(**kwargs)


def test_umap_embedding(monkeypatch):
    import umap

    ds = small_set(60)
    monkeypatch.setattr(RecordingUMAP, "real", umap.UMAP)
    monkeypatch.setattr(umap, "UMAP", RecordingUMAP)
    tool = EDAUMAP(ds)
    res = tool.run(features=["x", "z"], n_neighbors=5)
    assert RecordingUMAP.calls[-1] == {"n_components": 2, "n_neighbors": 5, "metric": "euclidean", "n_jobs": 1}
    assert list(res.table.columns) == ["D1", "D2"] and len(res.table) == 58 and res.options is None
    assert tool.original_data.shape == (58, 5)
    assert res.inputs == {"categorical_encoding": "ordinal", "dataset": "main", "features": ["x", "z"],
                          "metric": "euclidean", "n_components": 3, "n_neighbors": 5, "random_state": 0,
                          "sample_size": None}
    res = tool.run(features="xc", n_neighbors=5, categorical_encoding="onehot")  # a string is its characters
    assert res.table.shape == (58, 3)
    with pytest.raises(TypeError, match="'n_components'"):
        tool.run(n_components=None)


def test_umap_module_works_without_umap_learn(monkeypatch):
    ds = small_set(30)
    monkeypatch.setitem(sys.modules, "umap", None)
    tool = EDAUMAP(ds)
    assert tool.visualize_umap_scatter(np.zeros((3, 3))).options["series"]
    with pytest.raises(ImportError):
        tool.run()
    assert not hasattr(tool, "original_data")


def test_data_set_operations_reach_the_tools(housing):
    assert housing.eda_1d(feature="OceanProximity").key == "data_uni_1d"
    assert housing.eda_2d(feature_x="MedInc", feature_y="OceanProximity", sample_size=200).key == "data_bi_2d"
    assert housing.eda_3d(feature_x="MedInc", feature_y="HouseAge", feature_z="Latitude").key == "data_tri_3d"
    assert housing.eda_pca(features=["MedInc", "HouseAge"], sample_size=200).table.shape[1] == 2
    assert housing.eda_umap(features=["MedInc", "HouseAge"], sample_size=80).table.shape == (80, 2)
