import copy
import json
import math

import numpy as np
import pandas as pd
import pytest

import qxcharts

RNG = np.random.default_rng(7)
N = 120
XN = RNG.normal(size=N)
YN = RNG.normal(size=N)
ZN = RNG.normal(size=N)
LAB = np.array(["g1", "g2", "g3"])[RNG.integers(0, 3, N)]

BUILDERS = {
    "barplot": lambda: qxcharts.barplot(np.array(["a", "b", "c"]), np.array([1, 2, 3])),
    "barplot_labels": lambda: qxcharts.barplot(["a", "b", "a", "b"], [1.0, 2.0, 3.0, 4.0],
                                               label=["m1", "m1", "m2", "m2"],
                                               label_order=["m2", "m1"], multiple="stack"),
    "lineplot": lambda: qxcharts.lineplot(np.arange(5), np.arange(5) ** 2, label="curve"),
    "lineplot_groups": lambda: qxcharts.lineplot(["x", "y", "x", "y"], [1, 2, 3, 4],
                                                 label=["a", "a", "b", "b"], step="end"),
    "heatmap": lambda: qxcharts.heatmap(np.arange(6.0).reshape(2, 3)),
    "heatmap_extent": lambda: qxcharts.heatmap(np.arange(12.0).reshape(3, 4),
                                               extent=[0, 3, 0, 1]),
    "boxplot": lambda: qxcharts.boxplot(LAB, YN),
    "kdeplot": lambda: qxcharts.kdeplot(XN, label=LAB, fill_area=True),
    "histplot": lambda: qxcharts.histplot(XN, bins=8, show_label=True),
    "scatterplot": lambda: qxcharts.scatterplot(XN, YN, samples_color=ZN, smoother_order=1),
    "scatterplot_labels": lambda: qxcharts.scatterplot(XN, YN, label=LAB, allow_large=False),
    "scatter3Dplot": lambda: qxcharts.scatter3Dplot(XN, YN, ZN, label=LAB),
    "barstemplot": lambda: qxcharts.barstemplot(x=["f1", "f2", "f3"], y=[0.3, -0.1, 0.2],
                                                value=[1.5, "cat", 3], stem_value=[0.2, 0.4, -1]),
    "treeplot": lambda: qxcharts.treeplot([{"name": "root", "id": "0", "children": [
        {"name": "left", "id": "1"}, {"name": "right", "id": "2", "collapsed": True}]}]),
    "subplots": lambda: qxcharts.SubPlots(
        [qxcharts.lineplot([1, 2], [3, 4]), qxcharts.barplot(["a"], [1])],
        subplots_grid=[10, 10], subplots_position=[[[0, 10], [0, 6]], [[0, 10], [6, 10]]]),
    "figure": lambda: qxcharts.Figure().add(qxcharts.lineplot([1, 2], [1, 2], label="a"))
                                       .add(qxcharts.lineplot([1, 2], [2, 1], label="b")),
}

PLAIN = (dict, list, str, int, float, bool, type(None))


def assert_plain(node, path="$"):
    assert type(node) in PLAIN, "%s is %s" % (path, type(node).__name__)
    if isinstance(node, dict):
        for k, v in node.items():
            assert type(k) is str, "%s has key %r" % (path, k)
            assert_plain(v, "%s.%s" % (path, k))
    elif isinstance(node, list):
        for i, v in enumerate(node):
            assert_plain(v, "%s[%d]" % (path, i))


@pytest.mark.parametrize("name", sorted(BUILDERS))
def test_every_builder_renders_a_plain_option_tree(name):
    chart = BUILDERS[name]()
    chart.set_title("Title of " + name).set_tooltip(precision=4).set_legend()
    chart.set_figsize((6, 4.5))
    tree = chart.render()
    assert_plain(tree)
    assert json.loads(json.dumps(tree)) == tree
    assert tree["chart_id"] == chart.chart_id
    for key in ("series", "xAxis", "yAxis", "toolbox", "legend", "style", "tooltip", "visualMap"):
        assert key in tree, key
    assert all("type" in s for s in tree["series"]) and tree["series"]
    assert tree["toolbox"]["popup"] is True
    assert tree["text"] == tree["title"]["text"] == "Title of " + name
    assert tree["figsize"] == {"width": 600, "height": 450.0}
    assert tree["auto_size"] is True
    # every render is a fresh dict; edits of it never reach the chart
    tree["series"][0]["type"] = "changed"
    assert chart.render()["series"][0]["type"] != "changed"
    if name in ("treeplot", "scatter3Dplot"):
        assert tree["xAxis"] == [] and tree["yAxis"] == []
    else:
        assert tree["xAxis"] and tree["yAxis"] and "grid" in tree


def test_horizontal_bars_and_in_place_edits_before_render():
    chart = qxcharts.barplot(x=["a", "b", "c"], y=[1, 2, 3], orient="horizontal")
    tree = chart.render()
    assert tree["yAxis"][0]["type"] == "category"
    assert tree["yAxis"][0]["data"] == ["a", "b", "c"]
    assert tree["xAxis"][0]["type"] == "value"
    assert tree["series"][0]["data"][-1]["value"] == 3
    assert tree["series"][0]["x_value"] == ["a", "b", "c"]
    chart.series[0]["data"][-1]["itemStyle"]["color"] = "red"
    chart.yAxis[0].axisLine = {"show": False}
    tree = chart.render()
    assert tree["series"][0]["data"][-1]["itemStyle"] == {"color": "red"}
    assert tree["yAxis"][0]["axisLine"] == {"show": False}


def test_bars_by_label_follow_category_order_with_gaps_as_none():
    tree = qxcharts.barplot(["b", "a", "b"], [1, 2, 3], label=["m1", "m1", "m2"],
                            label_order=["m2", "m1"]).render()
    assert [s["name"] for s in tree["series"]] == ["m2", "m1"]
    assert tree["xAxis"][0]["data"] == ["b", "a"]
    assert [d["value"] for d in tree["series"][0]["data"]] == [3.0, None]
    assert [d["value"] for d in tree["series"][1]["data"]] == [1.0, 2.0]
    assert tree["legend"]["data"] == ["m2", "m1"]


def test_nan_bars_stay_float_nan():
    tree = qxcharts.barplot(["a", "b"], [1.0, float("nan")]).render()
    assert math.isnan(tree["series"][0]["data"][1]["value"])


def test_barstem_layout_and_mutable_stem_points():
    chart = qxcharts.barstemplot(x=["f1", "f2"], y=[0.5, -0.2], value=[1.25, "x"],
                                 stem_value=[0.3, 0.7])
    tree = chart.render()
    assert tree["series"][0]["type"] == "bar"
    assert tree["series"][0]["x_value"] == ["f1", "f2"]
    assert tree["yAxis"][0] == {"type": "category", "axisLabel": {}, "data": ["f1", "f2"]}
    stems = tree["series"][1:]
    assert [s["type"] for s in stems] == ["line", "line"]
    assert [s["data"] for s in stems] == [[[0.0, 0], [0.3, 0]], [[0.0, 1], [0.7, 1]]]
    assert tree["series"][0]["data"][0]["label"]["formatter"] == "1.25"
    chart.series[1]["data"][1][1] = "f1"
    assert chart.render()["series"][1]["data"][1] == [0.3, "f1"]


def test_heatmap_rows_on_x_and_extent_labels():
    tree = qxcharts.heatmap(np.arange(6).reshape(2, 3)).render()
    assert tree["xAxis"][0]["data"] == ["0", "1"]
    assert tree["yAxis"][0]["data"] == ["0", "1", "2"]
    assert [1, 2, 5.0] in tree["series"][0]["data"]
    vm = tree["visualMap"]
    assert (vm["show"], vm["type"], vm["min"], vm["max"], vm["calculable"]) == \
        (True, "continuous", 0.0, 5.0, True)
    ext = qxcharts.heatmap(np.array([[1.0, np.nan]]), extent=[0, 1, 0, 10]).render()
    assert ext["xAxis"][0]["data"] == ["0.50"]
    # column 0 belongs to the top (the upper end of the vertical span)
    assert ext["yAxis"][0]["inverse"] is True
    assert [float(v) for v in ext["yAxis"][0]["data"]] == [7.5, 2.5]
    assert ext["visualMap"]["min"] == ext["visualMap"]["max"] == 1.0
    with pytest.raises(ValueError, match="2-D"):
        qxcharts.heatmap([1, 2, 3])


def test_lineplot_label_forms_and_axis_kinds():
    one = qxcharts.lineplot([1, 2, 3], [1, 2, 3], label=["only"]).render()
    assert [s["name"] for s in one["series"]] == ["only"]
    assert one["xAxis"][0]["type"] == "value"
    assert one["series"][0]["symbol"] == "emptyCircle"
    per_point = qxcharts.lineplot(["u", "v", "u"], [1, 2, 3], label=["a", "b", "a"],
                                  symbol="circle").render()
    assert [s["name"] for s in per_point["series"]] == ["a", "b"]
    assert per_point["series"][0]["data"] == [["u", 1.0], ["u", 3.0]]
    assert per_point["xAxis"][0] == {"type": "category", "axisLabel": {}, "data": ["u", "v"],
                                     "boundaryGap": False}
    with pytest.raises(ValueError, match="same length"):
        qxcharts.lineplot([1, 2], [1])


def test_boxplot_statistics_and_outliers():
    y = np.r_[np.arange(1.0, 11.0), 100.0]
    tree = qxcharts.boxplot(["a"] * 11 + ["b"] * 2, np.r_[y, 5.0, 6.0]).render()
    q1, med, q3 = np.percentile(y, [25, 50, 75])
    assert tree["series"][0]["data"][0] == [1.0, q1, med, q3, 10.0]
    assert tree["series"][1]["data"] == [["a", 100.0]]
    assert tree["xAxis"][0]["data"] == ["a", "b"]
    no_out = qxcharts.boxplot(["a"] * 11, y, orient="horizontal", outliers=False).render()
    assert len(no_out["series"]) == 1 and no_out["yAxis"][0]["type"] == "category"


# groups are the labels' texts in order of first appearance: None and NaN stay apart,
# unhashable values (list-valued tuning parameters) group by their texts
@pytest.mark.parametrize("labels, names", [
    ([None, 0.1, None, "a", np.nan], ["None", "0.1", "a", "nan"]),
    ([[1, 2], [1, 2], [3, 4], [3, 4], [1, 2]], ["[1, 2]", "[3, 4]"]),
    ([0.1, None, 1, "1", 0.1], ["0.1", "None", "1"]),
])
@pytest.mark.parametrize("build, read", [
    (lambda lab: qxcharts.boxplot(x=lab, y=np.arange(5.0), orient="vertical"),
     lambda t: t["xAxis"][0]["data"]),
    (lambda lab: qxcharts.scatterplot(x=np.arange(5.0), y=np.arange(5.0), label=lab),
     lambda t: [s["name"] for s in t["series"]]),
    (lambda lab: qxcharts.lineplot(np.arange(5.0), np.arange(5.0), label=lab),
     lambda t: [s["name"] for s in t["series"]]),
])
def test_group_labels_with_missing_and_unhashable_values(labels, names, build, read):
    column = pd.Series(labels, dtype=object).to_numpy()
    tree = build(column).render()
    assert read(tree) == names
    if tree["series"][0]["type"] == "boxplot":  # each box holds the rows of its label
        first = [i for i, v in enumerate(labels) if str(v) == names[0]]
        assert tree["series"][0]["data"][0][0] == float(min(first))


def _integral(series):
    pts = np.asarray(series["data"])
    return np.trapezoid(pts[:, 1], pts[:, 0])


def test_kde_normalisation_by_group_and_common():
    x = np.r_[RNG.normal(0, 1, 300), RNG.normal(3, 0.5, 100), [np.nan]]
    lab = ["a"] * 300 + ["b"] * 100 + ["a"]
    own = qxcharts.kdeplot(x, label=lab).render()["series"]
    assert [s["name"] for s in own] == ["a", "b"]
    assert all(len(s["data"]) == 256 and s["smooth"] is True for s in own)
    assert [round(_integral(s), 2) for s in own] == [1.0, 1.0]
    common = qxcharts.kdeplot(x, label=lab, common_norm=True).render()["series"]
    assert [round(_integral(s), 2) for s in common] == [0.75, 0.25]
    # a group without spread still draws (a narrow peak), an empty group draws nothing
    flat = qxcharts.kdeplot([2.0, 2.0, 2.0, np.nan], label=["c", "c", "c", "d"]).render()
    assert flat["series"][0]["data"] and flat["series"][1]["data"] == []
    assert np.isfinite(np.asarray(flat["series"][0]["data"])).all()
    mixed = qxcharts.kdeplot(np.r_[RNG.normal(0, 5, 200), [2.0] * 50],
                             label=["wide"] * 200 + ["point"] * 50).render()["series"]
    assert round(_integral(mixed[1]), 2) == 1.0  # the peak shows on the shared grid


@pytest.mark.parametrize("categories, codes", [(["a", "b", "unused"], [0, 1]), ([2, 1], [1, 0])])
def test_kde_coded_labels_draw_as_their_texts(categories, codes):
    x = np.r_[RNG.normal(0, 1, 60), RNG.normal(3, 1, 40)]
    row_codes = np.repeat(codes, [60, 40])
    texts = np.asarray([str(c) for c in categories], dtype=object)[row_codes]
    coded = pd.Categorical.from_codes(row_codes, categories=categories)
    assert qxcharts.kdeplot(x, label=coded).render()["series"] == \
        qxcharts.kdeplot(x, label=texts).render()["series"]


def test_histogram_counts_labels_and_vline_position():
    chart = qxcharts.histplot(np.array([0.0, 0.5, 1.0, 1.5, 2.0, np.nan]), bins=2)
    tree = chart.render()
    assert [d["value"] for d in tree["series"][0]["data"]] == [2, 3]
    assert tree["xAxis"][0]["data"] == ["[0.00, 1.00)", "[1.00, 2.00]"]
    chart.add_vline(1.0)
    line = chart.render()["series"][0]["markLine"]["data"][0]
    assert line["xAxis"] == 0.5 and line["lineStyle"] == {"type": "dashed", "color": "red",
                                                          "width": 2}
    with pytest.raises(ValueError, match="bins"):
        qxcharts.histplot([1, 2], bins=0)
    with pytest.raises(ValueError, match="^bins must be at most 1000000 "):
        qxcharts.histplot([1, 2], bins=10 ** 8)


def test_scatter_sampling_colour_scale_and_smoother():
    n = 6000
    x = np.arange(n, dtype=float)
    tree = qxcharts.scatterplot(x, 2 * x + 1, sampling=True, samples_color=x,
                                smoother_order=1).render()
    pts = tree["series"][0]["data"]
    assert len(pts) == 5000 and len(pts[0]) == 3
    again = qxcharts.scatterplot(x, 2 * x + 1, sampling=True).render()["series"][0]["data"]
    assert [p[:2] for p in pts] == again  # seeded: the same sample each time
    assert tree["visualMap"]["dimension"] == 2 and tree["visualMap"]["show"] is True
    trend = np.asarray(tree["series"][1]["data"])
    assert np.allclose(trend[:, 1], 2 * trend[:, 0] + 1)
    plain = qxcharts.scatterplot([1, 2], [3, 4], allow_large=False).render()
    assert plain["visualMap"] is None and plain["series"][0]["large"] is False


def test_scatter3d_grid_and_axes():
    chart = qxcharts.scatter3Dplot(XN, YN, ZN, samples_color=ZN)
    chart.grid.boxWidth = 120
    chart.set_xaxis(axis_name="a", lim=[-5, 5]).set_zaxis(axis_name="c", lim=(0, None))
    tree = chart.render()
    assert tree["grid3D"]["boxWidth"] == 120 and "top" in tree["grid3D"]
    assert tree["xAxis3D"]["name"] == "a" and tree["xAxis3D"]["min"] == -5
    assert tree["zAxis3D"]["name"] == "c" and tree["zAxis3D"]["min"] == 0
    assert "max" not in tree["zAxis3D"]
    assert tree["series"][0]["type"] == "scatter3D" and len(tree["series"][0]["data"][0]) == 4
    with pytest.raises(ValueError):
        qxcharts.lineplot([1], [1]).set_zaxis("z")


def test_setters_write_their_option_keys():
    chart = qxcharts.barplot(["a", "b"], [1, 2])
    out = (chart.set_title("T", fontsize=20)
           .set_xaxis("Cat", axis_label_rotate=30, name_location="end", name_gap=5)
           .set_yaxis(axis_name="Val", lim=[0, 10], show=True)
           .set_tooltip(show=False)
           .set_legend(title="Legend")
           .set_visualmap(title="scale", map_min=0, map_max=3, precision=2)
           .set_toolbox(tool_list=["saveAsImage", "dataZoom"])
           .set_grid(left="15%", contain_label=False, top=80)
           .set_figsize(("99%", 5)))
    assert out is chart
    tree = chart.render()
    assert tree["title"] == {"text": "T", "left": "center", "textStyle": {"fontSize": 20}}
    x, y = tree["xAxis"][0], tree["yAxis"][0]
    assert (x["name"], x["axisLabel"]["rotate"], x["nameLocation"], x["nameGap"]) == \
        ("Cat", 30, "end", 5)
    assert (y["name"], y["min"], y["max"], y["show"]) == ("Val", 0, 10, True)
    assert tree["tooltip"] == {"show": False, "trigger": "item", "precision": None}
    assert tree["legend"]["show"] is True and tree["legend"]["title"] == "Legend"
    vm = tree["visualMap"]
    assert (vm["min"], vm["max"], vm["text"], vm["precision"]) == (0, 3, ["scale"], 2)
    assert sorted(tree["toolbox"]["feature"]) == ["dataZoom", "saveAsImage"]
    assert tree["grid"]["left"] == "15%" and tree["grid"]["containLabel"] is False
    assert tree["grid"]["top"] == 80
    assert tree["figsize"] == {"width": "99%", "height": 500}
    chart.set_xaxis(data=np.array([1, 2]))
    assert chart.render()["xAxis"][0]["data"] == ["1", "2"]


def test_events_reference_lines_and_second_axis():
    chart = qxcharts.lineplot([1, 2, 3], [1, 2, 3], label="m")
    chart.set_event(func=lambda js, info: "x", link_id="area-1", additional_info={"k": 1})
    ev = chart.render()["event"]
    assert ev["type_"] == "click" and ev["link_id"] == "area-1" and ev["task"] == "singleselect"
    assert isinstance(ev["event_id"], str) and ev["event_id"]
    chart.add_hline(2).add_vline(1.5, line_type="solid", color="blue")
    marks = chart.render()["series"][0]["markLine"]["data"]
    assert marks[0]["yAxis"] == 2 and marks[1]["xAxis"] == 1.5
    assert marks[1]["lineStyle"]["type"] == "solid" and len(chart.series) == 1
    chart.add(qxcharts.lineplot([1, 2, 3], [9, 8, 7], label="n").set_yaxis("Second"),
              yaxis_idx=1)
    tree = chart.render()
    assert len(tree["yAxis"]) == 2 and tree["yAxis"][1]["name"] == "Second"
    assert tree["series"][1]["yAxisIndex"] == 1 and tree["series"][1]["name"] == "n"


def test_subplots_grid_list_and_axis_indexes():
    a = qxcharts.lineplot([1, 2], [3, 4])
    b = qxcharts.barplot(["u", "v"], [1, 5])
    sub = qxcharts.SubPlots([a, b], subplots_grid=[10, 10],
                            subplots_position=[[[0, 5], [0, 10]], [[5, 10], [0, 10]]],
                            sharey="row")
    sub.set_title("Both").set_yaxis("shared")
    tree = sub.render()
    assert tree["grid"] == [
        {"left": "0%", "right": "50%", "top": "0%", "bottom": "0%", "containLabel": True},
        {"left": "50%", "right": "0%", "top": "0%", "bottom": "0%", "containLabel": True}]
    assert [(s["xAxisIndex"], s["yAxisIndex"]) for s in tree["series"]] == [(0, 0), (1, 1)]
    assert [ax["gridIndex"] for ax in tree["xAxis"]] == [0, 1]
    assert tree["yAxis"][0]["name"] == "shared"
    assert tree["yAxis"][0]["max"] == tree["yAxis"][1]["max"]  # one y range per row
    with pytest.raises(ValueError, match="one position per chart"):
        qxcharts.SubPlots([a, b], subplots_position=[[[0, 5], [0, 10]]])


def test_figure_overlay_and_placeholder():
    fig = qxcharts.Figure()
    fig.add(qxcharts.lineplot([1, 2], [1, 2], label="a").set_xaxis("first"))
    fig.add(qxcharts.scatterplot([1, 2], [2, 1], label=["b", "b"]))
    tree = fig.render()
    assert [s["type"] for s in tree["series"]] == ["line", "scatter"]
    assert tree["xAxis"][0]["name"] == "first"
    assert tree["legend"]["data"] == ["a", "b"]
    ph = qxcharts.Figure(chart_id="area-9", figsize=(5, 3)).render()
    assert ph["chart_id"] == "area-9" and ph["series"] == []
    assert ph["figsize"] == {"width": 500, "height": 300}


def test_option_node_attribute_and_item_access_and_copies():
    chart = qxcharts.barplot(["a"], [1])
    chart.xAxis[0].show = False
    chart.xAxis[0]["splitNumber"] = 3
    assert chart.xAxis[0]["show"] is False and chart.xAxis[0].splitNumber == 3
    assert not hasattr(chart.xAxis[0], "missing")
    clone = copy.deepcopy(chart.xAxis[0])
    clone.show = True
    assert chart.xAxis[0].show is False and type(clone) is type(chart.xAxis[0])


def test_plain_conversion_of_number_subclasses_and_non_finite_values():
    import enum

    from qxcharts.options import to_plain
    from qxcharts.render.prepare import prepare

    class Level(enum.IntEnum):
        HIGH = 2

    tree = {"a": [(np.float32(1.5), Level.HIGH, True)], np.int64(3): [[float("inf"), 1]]}
    plain = to_plain(tree)
    assert plain == {"a": [[1.5, 2, True]], 3: [[float("inf"), 1]]}
    assert type(plain["a"][0][1]) is int and type(plain["a"][0][2]) is bool
    chart = qxcharts.lineplot([1, 2, 3], [1.0, float("nan"), float("-inf")]).render()
    option, _ = prepare(chart)
    assert option["series"][0]["data"] == [[1.0, 1.0], [2.0, None], [3.0, None]]
    assert chart["series"][0]["data"][1][1] != chart["series"][0]["data"][1][1]  # NaN kept


def test_long_numeric_lines_and_text_label_runs_render_as_the_per_point_form():
    rng = np.random.default_rng(4)
    x = rng.normal(size=5000)
    y = rng.normal(size=5000)
    y[7] = np.nan
    labels = np.repeat(["Reference", "Protected", "Other"], [2000, 1500, 1500])
    fast = qxcharts.lineplot(x=x, y=y, label=labels, step="end")
    slow = qxcharts.lineplot(x=list(x), y=list(y), label=labels.astype(object), step="end")
    assert isinstance(fast.series[0]["data"], np.ndarray)
    a, b = fast.render(), slow.render()
    a.pop("chart_id"), b.pop("chart_id")
    assert a == b or json.dumps(a) == json.dumps(b)
    assert [s["name"] for s in a["series"]] == ["Reference", "Protected", "Other"]
    sampled = qxcharts.scatterplot(x, y, label=pd.Categorical(labels), sampling=True).render()
    plain = qxcharts.scatterplot(x, y, label=list(labels), sampling=True).render()
    sampled.pop("chart_id"), plain.pop("chart_id")
    assert json.dumps(sampled) == json.dumps(plain)
