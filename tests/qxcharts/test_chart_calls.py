"""The chart calls exactly as the tests, tools and panels make them.

Each case builds a chart with the argument forms its caller uses (positional or keyword,
arrays of the shapes it passes), makes the edits the caller makes on the chart object or on
the rendered dict, and checks the entries the caller reads afterwards.
"""

import json

import numpy as np
import pandas as pd
import pytest

import qxcharts
from qxcharts.plot.utils import auto_round_num, get_itemheight
from qxcharts.render.prepare import prepare

RNG = np.random.default_rng(3)
NAMES = np.array(["f1", "f2", "f3"])


def distance_summary():
    chart = qxcharts.barplot(x=["c", "a", "b"], y=[0.1, 0.2, 0.5], orient="horizontal")
    chart.set_title("PSI")
    chart.yAxis[0].axisLine = {"show": False}
    chart.set_tooltip(precision=4)
    tree = chart.render()
    assert tree["yAxis"][0]["data"] == ["c", "a", "b"]
    assert tree["yAxis"][0]["axisLine"] == {"show": False}
    assert tree["series"][0]["data"][-1]["value"] == 0.5
    return tree


def category_shares():
    cats = np.array(["a", "b", "a", "b"], dtype=object)
    chart = qxcharts.barplot(x=cats, y=np.array([0.5, 0.5, 1.0, 0.0]),
                             label=np.array(["Y", "Y", "X", "X"]), label_order=["X", "Y"],
                             orient="vertical")
    chart.set_yaxis(axis_name="Percentage")
    chart.yAxis[0].axisLine = {"show": False}
    chart.set_legend()
    chart.set_tooltip(precision=4)
    chart.set_xaxis(axis_name="feature")
    chart.set_title("Density Comparison (PSI = 0.1235)")
    tree = chart.render()
    assert [s["name"] for s in tree["series"]] == ["X", "Y"]
    assert tree["legend"]["data"] == ["X", "Y"] and tree["legend"]["show"] is True
    return tree


def two_sample_density():
    x = np.r_[RNG.normal(size=300), RNG.normal(1, 2, size=200)].astype(float)
    label = np.array(["Sample-X"] * 300 + ["Sample-Y"] * 200)
    chart = qxcharts.kdeplot(x=x, label=label, label_order=["Sample-X", "Sample-Y"],
                             common_norm=False, fill_area=True)
    chart.yAxis[0].axisLine = {"show": False}
    chart.set_legend()
    chart.set_tooltip(precision=4)
    chart.set_xaxis(axis_name="feature")
    chart.set_title("Density Comparison (PSI = nan)")
    tree = chart.render()
    assert [s["name"] for s in tree["series"]] == ["Sample-X", "Sample-Y"]
    assert all("areaStyle" in s for s in tree["series"])
    # the distribution-shift view edits the density chart and draws it into a placeholder
    tree["legend"]["data"] = ["Worst", "Base"]
    tree["figsize"] = {"width": 500, "height": 300}
    tree["link_id"] = "area-1"
    tree["auto_size"] = False
    _, meta = prepare(tree)
    assert meta["link_id"] == "area-1" and meta["width"] == "500px"
    return tree


def interval_overlay():
    y = RNG.random((30, 1))
    idx = np.argsort(y.ravel())
    fig = qxcharts.Figure()
    for label, shift in (("Pred", 0.0), ("Low", -0.1), ("High", 0.1)):
        fig.add(qxcharts.lineplot(x=y[idx], y=y[idx] + shift, label=label))
    fig.set_xaxis(axis_name="Response")
    fig.set_yaxis(axis_name="Prediction")
    fig.set_tooltip(show=False)
    fig.set_legend()
    fig.set_title("Prediction Interval")
    tree = fig.render()
    assert [s["name"] for s in tree["series"]] == ["Pred", "Low", "High"]
    assert tree["tooltip"]["show"] is False
    return tree


def calibration_overlay():
    pred = RNG.random(200)
    ticks = np.array(["{0}", "{1}", "{0, 1}"])
    fig = qxcharts.Figure()
    fig.add(qxcharts.lineplot(x=np.linspace(0, 1, 5), y=np.linspace(0, 1, 5),
                              label="Calib Curve"))
    fig.add(qxcharts.scatterplot(x=pred, y=(pred > 0.5).astype(int),
                                 label=ticks[RNG.integers(0, 3, 200)], sampling=True))
    fig.set_xaxis(axis_name="Predicted", lim=(0, 1))
    fig.set_yaxis(axis_name="Actual", lim=[-0.05, 1.05])
    fig.set_tooltip(precision=4)
    fig.set_legend()
    tree = fig.render()
    assert tree["series"][0]["name"] == "Calib Curve"
    assert {s["type"] for s in tree["series"][1:]} == {"scatter"}
    assert (tree["xAxis"][0]["min"], tree["yAxis"][0]["max"]) == (0, 1.05)
    return tree


def cluster_panels():
    upper = qxcharts.barplot(x=["0", "1", "2"], y=np.array([1.0, 2.0, 0.5]))
    upper.set_tooltip(precision=4)
    upper.set_xaxis(show=False)
    upper.set_yaxis(axis_name="MSE")
    upper.add_hline(y=1.2, line_type="dashed", color="red")
    lower = qxcharts.barplot(x=["0", "1", "2"], y=np.array([10, 20, 5]))
    lower.set_tooltip(precision=4)
    lower.set_xaxis(axis_name="Cluster ID")
    lower.set_yaxis(axis_name="Size")
    both = qxcharts.SubPlots([upper, lower], subplots_grid=[10, 10],
                             subplots_position=[[[1, 10], [0, 6.5]], [[1, 10], [7, 10]]])
    both.set_title("Cluster Performance")
    tree = both.render()
    assert len(tree["grid"]) == 2 and tree["title"]["text"] == "Cluster Performance"
    assert tree["series"][0]["markLine"]["data"][0]["yAxis"] == 1.2
    assert tree["xAxis"][0]["show"] is False
    return tree


def hpo_box():
    # search results keep parameter values as objects (None beside integers)
    table = pd.DataFrame({"max_depth": pd.Series([None, 3, None, 3, 5], dtype=object),
                          "AUC": [0.7, 0.8, 0.72, 0.81, 0.6]})
    chart = qxcharts.boxplot(x=table["max_depth"].to_numpy(dtype=object),
                             y=table["AUC"].to_numpy(), orient="vertical")
    chart.set_yaxis(axis_name="AUC")
    chart.set_xaxis(axis_name="max_depth")
    chart.set_title("HPO (Grid Search)")
    chart.set_tooltip(precision=4)
    tree = chart.render()
    assert tree["xAxis"][0]["data"] == ["None", "3", "5"]
    return tree


def fairness_bars_and_steps():
    bars = qxcharts.barplot(x=np.array(["g1", "g2"]), y=np.array([0.8, 1.1]), orient="vertical")
    bars.set_tooltip(precision=4)
    bars.add_hline(1.0, line_type="dashed", color="red")
    steps = qxcharts.lineplot(x=np.r_[0:3, 0:3], y=RNG.random(6),
                              label=np.array(["g1"] * 3 + ["g2"] * 3), step="end")
    tree = steps.render()
    assert [s["step"] for s in tree["series"]] == ["end", "end"]
    assert bars.render()["series"][0]["markLine"]["data"][0]["yAxis"] == 1.0
    return tree


def side_by_side_shared_y():
    left = qxcharts.barplot(NAMES, np.array([0.3, 0.4, 0.1]), orient="horizontal")
    left.add_vline(0.35, line_type="dashed", color="red")
    left.xAxis[0]["splitNumber"] = 3
    right = qxcharts.barplot(NAMES, np.array([0.2, 0.5, 0.3]), orient="horizontal")
    right.xAxis[0].splitNumber = 3
    both = qxcharts.SubPlots([left, right], subplots_grid=[10, 10], sharey="row",
                             subplots_position=[[[1, 5], [0, 9]], [[6, 10], [0, 9]]])
    both.set_yaxis(axis_name="Feature", name_location="end", name_gap=5)
    both.set_tooltip(precision=4)
    both.set_legend()
    both.set_title("Drift")
    tree = both.render()
    assert [a["splitNumber"] for a in tree["xAxis"]] == [3, 3]
    assert tree["yAxis"][0]["nameLocation"] == "end" and tree["yAxis"][0]["nameGap"] == 5
    assert tree["yAxis"][1]["axisLabel"]["show"] is False
    return tree


def second_axis():
    line = qxcharts.lineplot(np.arange(5), RNG.random(5), label="AUC", symbol="circle")
    line.set_yaxis(axis_name="AUC", axis_type="value")
    size = qxcharts.lineplot(np.arange(5), np.arange(5) * 10, label="Size", symbol="circle")
    size.set_yaxis(axis_name="Size")
    line.add(size, yaxis_idx=1)
    line.set_legend()
    tree = line.render()
    assert len(tree["yAxis"]) == 2 and tree["yAxis"][1]["name"] == "Size"
    assert tree["series"][1]["yAxisIndex"] == 1 and tree["series"][0]["symbol"] == "circle"
    return tree


def pair_matrix():
    chart = qxcharts.heatmap(data=RNG.random((3, 3)))
    chart.set_xaxis(data=list(NAMES))
    chart.set_yaxis(data=list(NAMES))
    chart.set_tooltip(precision=4)
    chart.set_title("H-statistic")
    tree = chart.render()
    assert tree["xAxis"][0]["data"] == tree["yAxis"][0]["data"] == list(NAMES)
    assert tree["visualMap"]["show"] is True
    return tree


def effect_views():
    grid = np.array([1, 2, 3])
    bars = qxcharts.barplot(grid.astype(str), y=np.array([0.1, -0.2, 0.3]))
    bars.set_xaxis(axis_name="f1", axis_type="category")
    line = qxcharts.lineplot(np.linspace(0, 1, 4), y=RNG.random(4))
    line.set_xaxis(axis_name="f2", axis_type="value")
    heat = qxcharts.heatmap(RNG.random((4, 3)), extent=[0, 1, 5, 9])
    heat.set_xaxis(axis_name="f1")
    heat.set_yaxis(axis_name="f2")
    tree = heat.render()
    assert len(tree["xAxis"][0]["data"]) == 4 and len(tree["yAxis"][0]["data"]) == 3
    assert bars.render()["xAxis"][0]["data"] == ["1", "2", "3"]
    return tree


def bar_stems_with_labels():
    order = np.array([2, 0, 1])
    chart = qxcharts.barstemplot(x=NAMES[order], y=np.array([0.1, -0.2, 0.3])[order],
                                 value=np.array([1.5, "cat", np.nan], dtype=object)[order],
                                 stem_value=np.array([0.2, 0.4, -0.1])[order])
    labels = None
    for s in chart.series:  # stems take their category labels in place
        if s["type"] == "bar":
            labels = s["x_value"]
        elif s["type"] == "line":
            s["data"][0][1] = labels[int(s["data"][0][1])]
            s["data"][1][1] = labels[int(s["data"][1][1])]
    chart.set_tooltip(precision=4)
    chart.set_title("Predicted: 0.5000, Actual: 1.0000")
    tree = chart.render()
    assert [s["type"] for s in tree["series"]] == ["bar", "line", "line", "line"]
    assert tree["series"][1]["data"] == [[0.0, "f3"], [-0.1, "f3"]]
    return tree


def decision_tree():
    tree = qxcharts.treeplot(tree_diagram=[{"name": "x <= 0.5\ngini = 0.5", "id": 0,
                                            "children": [{"name": "leaf", "id": 1}]}]).render()
    assert tree["series"][0]["type"] == "tree" and tree["xAxis"] == [] == tree["yAxis"]
    return tree


def expert_weights():
    chart = qxcharts.barplot(x=["E0", "E1", "E2"], y=RNG.random((1, 3)))
    chart.set_title("Weights for test Data with Index 3")
    chart.set_xaxis(axis_name="Cluster ID")
    chart.set_yaxis(axis_name="Weights")
    chart.set_tooltip(precision=4)
    tree = chart.render()
    assert len(tree["series"][0]["data"]) == 3
    return tree


def expert_effects():
    bars = qxcharts.barplot(x=np.array([1, 2, 1, 2]), y=np.array([np.nan, 2.0, 3.0, 4.0]),
                            label=np.array(["E0", "E0", "E1", "E1"]), orient="vertical")
    lines = qxcharts.lineplot(np.r_[0, 1, 0, 1.0], RNG.random(4),
                              label=np.array(["E0", "E0", "E1", "E1"]))
    tree = bars.render()
    assert tree["series"][0]["data"][0]["value"] != tree["series"][0]["data"][0]["value"]
    assert [s["name"] for s in lines.render()["series"]] == ["E0", "E1"]
    return tree


def profile_panels():
    xs = np.r_[np.linspace(0, 1, 10), np.linspace(0, 1, 10)]
    labels = np.array(["m1"] * 10 + ["m2"] * 10)
    line = qxcharts.lineplot(xs, RNG.random(20), label=labels, symbol="circle")
    line.xAxis[0].show = False
    density = qxcharts.kdeplot(x=xs, label=labels, common_norm=False)
    density.yAxis[0].axisLine = {"show": False}
    both = qxcharts.SubPlots([line, density], subplots_grid=[1, 10],
                             subplots_position=[[[0, 1], [0, 7]], [[0, 1], [8, 10]]])
    both.set_legend()
    both.set_title("Profile", fontsize=14)
    tree = both.render()
    assert [g["top"] for g in tree["grid"]] == ["0%", "80%"]
    assert tree["title"]["textStyle"]["fontSize"] == 14
    return tree


def selection_steps():
    chart = qxcharts.heatmap(RNG.random((5, 3)))
    chart.set_yaxis(data=list(NAMES))
    chart.set_xaxis("Steps")
    chart.set_tooltip(precision=4)
    chart.set_title("Feature Selection (RCIT)")
    tree = chart.render()
    assert tree["xAxis"][0]["name"] == "Steps" and len(tree["xAxis"][0]["data"]) == 5
    assert tree["yAxis"][0]["data"] == list(NAMES)
    return tree


def selection_threshold():
    table = pd.DataFrame({"Name": NAMES, "Importance": [np.nan, 0.2, 0.5]})
    chart = qxcharts.barplot(x=table["Name"].values[::-1], y=table["Importance"].values[::-1],
                             orient="horizontal")
    chart.add_vline(np.float64(0.3), line_type="dashed", color="red")
    chart.set_tooltip(precision=4)
    chart.set_title("Feature Selection (XGB-PFI)")
    tree = chart.render()
    assert tree["series"][0]["markLine"]["data"][0]["xAxis"] == 0.3
    return tree


def one_variable():
    v = RNG.normal(size=300)
    density = qxcharts.kdeplot(x=v, common_norm=False, fill_area=True)
    density.set_yaxis(axis_name="Density")
    hist = qxcharts.histplot(x=v, bins=10, show_label=None)
    hist.set_yaxis(axis_name="Counts")
    shares = qxcharts.barplot(x=np.array([1, 2]).astype(str), y=np.array([0.4, 0.6]),
                              orient="vertical")
    for chart in (density, hist, shares):
        chart.set_tooltip(precision=4)
        chart.yAxis[0].axisLine = {"show": False}
        chart.set_xaxis(axis_name="feature", axis_label_rotate=20)
    tree = hist.render()
    assert tree["xAxis"][0]["axisLabel"]["rotate"] == 20
    assert density.render()["visualMap"] is None
    return tree


def two_variable_scatter():
    x = np.array(RNG.normal(size=200), dtype=object)  # raw columns of a mixed table
    colour = np.array(RNG.normal(size=200), dtype=object)
    chart = qxcharts.scatterplot(x=x, y=x, samples_color=colour, smoother_order=None,
                                 allow_large=False)
    chart.set_visualmap(title="colour", map_min=min(colour), map_max=max(colour),
                        calculable=True, precision=auto_round_num(colour))
    chart.set_xaxis(axis_name="x")
    chart.set_yaxis(axis_name="y")
    chart.set_tooltip(precision=4)
    chart.yAxis[0].axisLine = {"show": False}
    chart.xAxis[0].axisLine = {"show": False}
    tree = chart.render()
    assert tree["visualMap"]["text"] == ["colour"] and tree["visualMap"]["show"] is True
    # the two-variable panel sizes the colour scale from the grid's top
    tree["visualMap"]["itemHeight"] = get_itemheight(top=tree["grid"]["top"], bottom="20%",
                                                     height=400, with_title=True)
    plain = qxcharts.scatterplot(x=x, y=x, smoother_order=2).render()
    assert plain["visualMap"] is None and plain["series"][-1]["type"] == "line"
    grouped = qxcharts.scatterplot(x=x, y=x, smoother_order=None, allow_large=False,
                                   label=np.array(["a", "b", 1.0, None] * 50, dtype=object))
    grouped.set_legend(title="colour")
    assert grouped.render()["legend"]["data"] == ["a", "b", "1.0", "None"]
    return tree


def two_variable_box_and_bars():
    cats = np.array(["a", "b"] * 100, dtype=object)
    box = qxcharts.boxplot(x=cats, y=np.array(RNG.normal(size=200), dtype=object),
                           orient="horizontal", outliers=True)
    box.set_xaxis(axis_name="numeric")
    box.set_yaxis(axis_name="category")
    bars = qxcharts.barplot(x=np.array(["a", "a", "b"]), y=np.array([0.2, 0.3, 0.5]),
                            label=np.array(["u", "v", "u"]), multiple="dodge")
    bars.set_xaxis(axis_name="x")
    bars.set_yaxis(axis_name="Percentage")
    bars.set_legend(title="y")
    tree = bars.render()
    assert tree["legend"]["title"] == "y"
    assert [d["value"] for d in tree["series"][1]["data"]] == [0.3, None]
    assert box.render()["yAxis"][0]["data"] == ["a", "b"]
    return tree


def three_variable_scatter():
    x = RNG.normal(size=100)
    chart = qxcharts.scatter3Dplot(x=x, y=x, z=x, samples_color=x, sampling=False)
    chart.set_visualmap(map_min=min(x), map_max=max(x), calculable=True, title="c",
                        precision=auto_round_num(x))
    chart.set_xaxis(axis_name="x", lim=None)
    chart.set_yaxis(axis_name="y", lim=None)
    chart.set_zaxis(axis_name="z", lim=None)
    chart.grid.boxWidth = 120
    chart.grid.boxHeight = 120
    chart.grid.boxDepth = 120
    chart.set_title("3-D")
    chart.set_tooltip(precision=4)
    tree = chart.render()
    assert {tree["grid3D"][k] for k in ("boxWidth", "boxHeight", "boxDepth")} == {120}
    assert tree["zAxis3D"]["name"] == "z" and "top" in tree["grid3D"]
    return tree


def loadings_panels():
    heat = qxcharts.heatmap(RNG.random((2, 3)), col_names=list(NAMES), row_names=["PC1", "PC2"])
    heat.set_title("PCA Loadings")
    heat.set_tooltip(precision=4)
    bars = qxcharts.barplot(x=["PC1", "PC2"], y=np.array([0.6, 0.3]))
    bars.set_xaxis(axis_name="Components")
    bars.set_yaxis(axis_name="Explained Variance (%)")
    bars.set_tooltip(precision=4)
    both = qxcharts.SubPlots([bars, heat], subplots_grid=[10, 10],
                             subplots_position=[[[1, 10], [7, 10]], [[1, 10], [0, 6]]])
    both.set_title("PCA Loadings")
    both.set_toolbox(tool_list=["saveAsImage"])
    both.set_visualmap(calculable=True)
    tree = both.render()
    assert list(tree["toolbox"]["feature"]) == ["saveAsImage"]
    assert tree["visualMap"]["seriesIndex"] == [1]
    assert tree["visualMap"]["left"] == "right" and "right" not in tree["visualMap"]
    tree["visualMap"]["show"] = False  # the panel hides the colour scale
    return tree


def outlier_scores():
    chart = qxcharts.histplot(RNG.random(100))
    chart.set_xaxis(axis_name="Outlier Scores")
    chart.set_yaxis(axis_name="Counts")
    chart.add_vline(0.8, line_type="dashed", color="red")
    chart.set_title("Score Distribution")
    chart.set_tooltip(precision=4)
    chart.yAxis[0].axisLine = {"show": False}
    tree = chart.render()
    assert "xAxis" in tree["series"][0]["markLine"]["data"][0]
    return tree


def clickable_shift_summary():
    received = []
    info = {"figsize": (6, 4), "link_id": "L1"}
    chart = qxcharts.barplot(x=["f1", "f2", "f3"], y=[0.3, 0.2, 0.1])
    chart.set_title("PSI (In Segment (f:[0.0000, 1.0000)) vs. Others)")
    chart.set_yaxis(axis_name="PSI")
    chart.set_xaxis(axis_label_rotate=90)
    chart.series[0]["data"][0]["itemStyle"]["color"] = "#ff7f0e"
    chart.set_grid(left="15%", contain_label=False)
    chart.set_figsize(figsize=(6, 4))
    chart.set_tooltip(precision=4)
    chart.style = {"overflow": "hidden"}
    chart.set_event(type_="click", event_id=None, func=lambda js, py: received.append(py),
                    link_id="L1", additional_info=info)
    tree = chart.render()
    assert tree["event"]["link_id"] == "L1" and tree["event"]["event_id"]
    assert tree["grid"]["left"] == "15%" and tree["grid"]["containLabel"] is False
    assert tree["figsize"] == {"width": 600, "height": 400}
    assert tree["style"] == {"overflow": "hidden"}
    assert tree["series"][0]["data"][0]["itemStyle"] == {"color": "#ff7f0e"}
    assert tree["xAxis"][0]["axisLabel"]["rotate"] == 90
    return tree


def slicing_chart_edits():
    # panels edit a drawn slicing chart: midpoint formatter as one text of argument names
    tree = qxcharts.SubPlots([qxcharts.lineplot(["[0.0, 1.0)", "[1.0, 2.0]"], [1, 2]),
                              qxcharts.barplot(["[0.0, 1.0)", "[1.0, 2.0]"], [5, 6])]).render()
    tree["xAxis"][1]["axisLabel"]["formatter_func"] = {
        "arguments": "value,index",
        "body": "return ((parseFloat(value.split(',')[0].slice(1))+"
                "parseFloat(value.split(',')[1].slice(0,-1)))/2).toFixed(2);"}
    tree["xAxis"][1]["axisLabel"]["rotate"] = 0
    tree["xAxis"][1]["axisLabel"]["width"] = None
    for g in tree["grid"]:
        g["left"] = "15%"
        g["containLabel"] = False
    tree["series"][1]["barGap"] = "-100%"
    tree["legend"]["type"] = "scroll"
    tree["yAxis"][0]["nameGap"] = "auto"
    option, meta = prepare(tree)
    assert [f["arguments"] for f in meta["formatters"]] == [["value", "index"]]
    assert "formatter_func" not in option["xAxis"][1]["axisLabel"]
    return tree


CALLS = {f.__name__: f for f in (
    distance_summary, category_shares, two_sample_density, interval_overlay,
    calibration_overlay, cluster_panels, hpo_box, fairness_bars_and_steps,
    side_by_side_shared_y, second_axis, pair_matrix, effect_views, bar_stems_with_labels,
    decision_tree, expert_weights, expert_effects, profile_panels, selection_steps,
    selection_threshold, one_variable, two_variable_scatter, two_variable_box_and_bars,
    three_variable_scatter, loadings_panels, outlier_scores, clickable_shift_summary,
    slicing_chart_edits)}


@pytest.mark.parametrize("name", sorted(CALLS))
def test_chart_calls_as_callers_make_them(name):
    tree = CALLS[name]()
    for key in ("chart_id", "series", "xAxis", "yAxis", "toolbox", "legend", "style",
                "visualMap", "auto_size"):
        assert key in tree, key
    json.dumps(tree)
    html = qxcharts.qxcharts_plot(tree, return_html=True, silent=True)
    assert isinstance(html, str) and "qx-data-" in html
