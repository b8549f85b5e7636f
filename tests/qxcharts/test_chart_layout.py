"""Where the drawn option tree puts titles, toolbox, legend, grids, axis names and labels."""

import numpy as np
import pytest

import qxcharts
from qxcharts.render.layout import LABEL_PITCH, LEGEND_LINE, TITLE_LINE, TOOLBOX_STRIP
from qxcharts.render.prepare import prepare
from quorix.data.exploration.pca_explore import EDAPCA
from tests.qxcharts.test_chart_builders import BUILDERS

LONG_TITLE = "A title long enough to run across the whole chart at any width " * 3


def _titles(option):
    titles = option.get("title")
    return [titles] if isinstance(titles, dict) else list(titles or [])


def _px(value, whole):
    if isinstance(value, str) and value.endswith("%"):
        return float(value[:-1]) * whole / 100
    return float(value)


@pytest.mark.parametrize("name", sorted(set(BUILDERS) - {"treeplot"}))
@pytest.mark.parametrize("height", [300, 450])
def test_title_and_legend_lie_below_the_toolbox_and_grids_below_them(name, height):
    chart = BUILDERS[name]().set_title(LONG_TITLE).set_legend()
    chart.set_figsize((6, height / 100))
    option, _ = prepare(chart.render())
    assert option["toolbox"]["top"] == 0  # the icons' strip
    main = _titles(option)[0]
    assert main["text"] == LONG_TITLE and main["top"] >= TOOLBOX_STRIP
    legend_top = option["legend"]["top"]
    assert legend_top >= main["top"] + TITLE_LINE
    header = legend_top + LEGEND_LINE
    grids = option.get("grid") or []
    for grid in grids if isinstance(grids, list) else [grids]:
        assert _px(grid["top"], height) >= header
    if "grid3D" in option:
        assert option["grid3D"]["top"] >= header


def test_pca_loadings_draw_their_title_once_and_sub_titles_go_below_the_main_title():
    option, _ = prepare(EDAPCA._visualize_pca_loadings(
        components=np.eye(3), feature_names=["a", "b", "c"], n_components=3,
        explained_variance=np.array([0.5, 0.3, 0.2])))
    assert [t["text"] for t in _titles(option)] == ["PCA Loadings"]

    upper = qxcharts.barplot(["a", "b"], [1, 2]).set_title("Upper")
    lower = qxcharts.barplot(["a", "b"], [2, 1]).set_title("Lower")
    both = qxcharts.SubPlots([upper, lower], subplots_grid=[10, 10],
                             subplots_position=[[[0, 10], [0, 5]], [[0, 10], [5, 10]]]).set_title("Both")
    option, _ = prepare(both.render())
    main, first, second = _titles(option)
    assert (main["text"], first["text"], second["text"]) == ("Both", "Upper", "Lower")
    assert first["top"] >= main["top"] + TITLE_LINE
    # each grid begins below the title drawn at its top
    assert _px(option["grid"][0]["top"], 450) >= first["top"] + TITLE_LINE - 6
    assert _px(option["grid"][1]["top"], 450) >= _px(second["top"], 450) + TITLE_LINE - 6


def _grid_length(option, height):
    grid = option["grid"]
    return height - _px(grid["top"], height) - _px(grid["bottom"], height) - 28


@pytest.mark.parametrize("n, height, expect", [
    (160, 450, "window"),    # far too many names: a scroll window of legible ones
    (24, 400, "thinned"),    # every other name, evenly spread
    (10, 450, "all"),
])
def test_dense_category_axes_show_only_labels_that_can_be_read(n, height, expect):
    names = ["effect %d & effect %d" % (i, i + 1) for i in range(n)]
    chart = qxcharts.barstemplot(x=names, y=np.linspace(-1, 2, n), value=np.arange(n))
    chart.set_figsize((5, height / 100))
    option, _ = prepare(chart.render())
    axis = option["yAxis"][0]
    assert axis["axisLine"]["onZero"] is False  # names at the grid's edge, not across bars
    assert option["series"][0]["labelLayout"] == {"hideOverlap": True}
    length = _grid_length(option, height)
    zooms = option.get("dataZoom", [])
    if expect == "window":
        (zoom,) = zooms
        assert zoom["yAxisIndex"] == 0 and zoom["endValue"] == n - 1
        shown = zoom["endValue"] - zoom["startValue"] + 1
        assert 1 <= shown and shown * LABEL_PITCH <= length
        assert _px(option["grid"]["right"], 500) >= 30  # the slider's room
    elif expect == "thinned":
        assert zooms == []
        step = axis["axisLabel"]["interval"] + 1
        assert step >= 2 and step * length / n >= LABEL_PITCH
    else:
        assert zooms == [] and "interval" not in axis["axisLabel"]


@pytest.mark.parametrize("contain, left", [(True, 8), (False, "5%"), (False, 20)])
def test_axis_names_stand_clear_of_long_labels_and_inside_the_drawing(contain, left):
    names = ["a rather long feature name %d" % i for i in range(5)]
    chart = qxcharts.barplot(names, [1, 2, 3, 4, 5], orient="horizontal")
    chart.set_yaxis(axis_name="Feature").set_xaxis(axis_name="Importance")
    chart.set_grid(left=left, contain_label=contain).set_figsize((6, 4))
    option, _ = prepare(chart.render())
    y = option["yAxis"][0]
    label_width = max(map(len, names)) * 6  # at least 6 px a character at 12 px
    assert y["nameGap"] >= label_width
    room = _px(option["grid"]["left"], 600)
    name_line = 14
    if contain:  # the grid's margin lies outside the labels
        assert room >= y["nameGap"] - label_width * 6.8 / 6 + name_line
    else:
        assert room >= y["nameGap"] + name_line


def test_three_d_box_is_framed_whole_below_the_header():
    chart = qxcharts.scatter3Dplot(np.arange(5.0), np.arange(5.0), np.arange(5.0)).set_title("Cube")
    chart.grid.boxWidth = chart.grid.boxHeight = chart.grid.boxDepth = 120
    option, _ = prepare(chart.render())
    grid = option["grid3D"]
    assert grid["top"] >= TOOLBOX_STRIP + TITLE_LINE
    assert grid["viewControl"]["distance"] >= 2 * 120
    assert grid["viewControl"]["projection"] == "perspective"  # the builder's own settings stay


@pytest.mark.parametrize("names, angle", [
    (["a category name of some length %d" % i for i in range(12)], 45),
    (["a category name of some length %d" % i for i in range(30)], 90),  # only upright they fit
    (["c%d" % i for i in range(12)], None),
])
def test_long_category_names_along_the_x_axis_are_turned(names, angle):
    values = np.arange(float(len(names)))
    option, _ = prepare(qxcharts.barplot(names, values).render())
    assert option["xAxis"][0]["axisLabel"].get("rotate") == angle
    chart = qxcharts.barplot(names, values).set_xaxis(axis_label_rotate=30)
    assert prepare(chart.render())[0]["xAxis"][0]["axisLabel"]["rotate"] == 30  # a chosen angle stays


@pytest.mark.parametrize("names, width, interval", [
    (["ACC", "AUC", "F1", "LogLoss", "Brier"], 560, 0),      # every name has its room: each is named
    (["ACC", "AUC", "F1", "LogLoss", "Brier"], None, None),  # a width not known: the renderer decides
    (["a category name of some length %d" % i for i in range(12)], 560, 0),  # turned, each has its room
    (["c%d" % i for i in range(200)], 560, 6),                # dense: every k-th name
])
def test_category_names_that_have_room_are_all_named(names, width, interval):
    option = qxcharts.barplot(names, np.arange(float(len(names)))).render()
    if width is not None:
        option["figsize"] = {"width": width, "height": 400}
    label = prepare(option)[0]["xAxis"][0]["axisLabel"]
    assert label.get("interval") == interval


def test_stacked_sub_charts_that_touch_keep_their_edge_labels_apart():
    upper, lower = qxcharts.barplot(["a", "b"], [0.4, 0.6]), qxcharts.barplot(["a", "b"], [200, 10])
    both = qxcharts.SubPlots([upper, lower], subplots_grid=[10, 10],
                             subplots_position=[[[0, 10], [0, 6]], [[0, 10], [6, 10]]])
    both.set_figsize((5, 4.5))
    option, _ = prepare(both.render())
    first, second = option["grid"]
    assert _px(second["top"], 450) - (450 - _px(first["bottom"], 450)) >= 14
