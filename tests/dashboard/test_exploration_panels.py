"""The three exploration panels, kernel side: the multivariate panel (correlation, PCA and
UMAP tabs with their kept fits), the two-variable and the 3-D scatter panels (one chart tab
each), their pickers' handlers, what each exploration call receives, the sizes written into
the drawn options, the errors shown in the tabs' areas and the panels without data."""

from __future__ import annotations

import copy

import ipywidgets as widgets
import numpy as np
import pandas as pd
import pytest

import qxcharts
from quorix.dashboard.panels import BasePanel, BI2DPanel, EDAMultivariatePanel, Scatter3DPanel
from quorix.data.exploration import umap_explore
from quorix.data.exploration.bi2d import BI2D
from quorix.data.exploration.pca_explore import EDAPCA
from quorix.data.exploration.tri3d import TRI3D
from quorix.data.local_dataset import LocalDataSet
from quorix.utils.results import ValidationResult
from tests.dashboard.panel_helpers import failure_text, record_charts, record_failures
from tests.dashboard.project_store import make_project, one_thread, small_frame

PANELS = [EDAMultivariatePanel, BI2DPanel, Scatter3DPanel]
COLUMNS = ["x1", "x2", "x3", "x4", "group", "y"]
OTHER_COLUMNS = ["a1", "a2", "a3", "a4", "kind", "t"]
ROWS = 300  # rows of the small data sets (60 in their test part, 240 in train)


def _register(frame, name, split=True, categorical="group"):
    ds = LocalDataSet().load_dataframe(frame, name=name)
    ds.set_feature_type(categorical, "categorical")
    if split:
        ds.set_random_split(test_ratio=0.2, random_state=0)
    ds.register(name=name)
    return name


@pytest.fixture(scope="module")
def sets(small_datasets):
    """The small regression set, a split set with other columns, and an unsplit one."""
    renamed = dict(zip(COLUMNS, OTHER_COLUMNS))
    other = _register(small_frame("Regression", seed=3).rename(columns=renamed), "eda-other", categorical="kind")
    raw = _register(small_frame("Regression", seed=4).rename(columns={"x1": "r1", "x2": "r2"}), "eda-raw",
                    split=False)
    return {"data": small_datasets["regression"], "other": other, "raw": raw}


@pytest.fixture(scope="module")
def project(sets):
    """A project on the small set with the other set linked as a processed set."""
    exp = make_project("eda", dataset=sets["data"], multiple=True)
    exp.link_dataset(sets["other"], md=True)
    return exp


@pytest.fixture(autouse=True)
def quiet(monkeypatch):
    """Nothing is printed for the charts displayed outside a notebook kernel."""
    import IPython.display

    monkeypatch.setattr(IPython.display, "display", lambda *objects, **kwargs: None)


@pytest.fixture
def drawn(monkeypatch):
    """Every chart drawn: (output widget it was drawn in, option dictionary)."""
    return record_charts(monkeypatch)


RECORDED = [(LocalDataSet, "eda_correlation"), (LocalDataSet, "set_feature_type"), (EDAPCA, "run"),
            (EDAPCA, "visualize_pca_scatter"), (BI2D, "run"), (TRI3D, "run")]


@pytest.fixture
def calls(monkeypatch):
    """Every exploration call the panels make: {"op", "obj", "args", "kwargs", "result"}."""
    seen = []
    for cls, name in RECORDED:
        real = getattr(cls, name)

        def recorder(self, *args, _real=real, _op="%s.%s" % (cls.__name__, name), **kwargs):
            call = {"op": _op, "obj": self, "args": args, "kwargs": kwargs, "result": None}
            seen.append(call)
            call["result"] = _real(self, *args, **kwargs)
            return call["result"]

        monkeypatch.setattr(cls, name, recorder)
    return seen


def ops(calls, op):
    return [c for c in calls if c["op"] == op]


@pytest.fixture
def fake_umap(monkeypatch):
    """``EDAUMAP`` replaced by a recording subclass whose ``run`` makes a random embedding
    at once (the scatter view is the real one); returns the recorded runs."""
    runs = []

    class RecordingUMAP(umap_explore.EDAUMAP):
        def run(self, *args, **kwargs):
            runs.append({"obj": self, "args": args, "kwargs": kwargs})
            self.original_data = self.dataset.get_data(dataset=kwargs["dataset"])
            rows = self.original_data.shape[0]
            k = kwargs["n_components"]
            table = pd.DataFrame(np.random.default_rng(0).normal(size=(rows, k)),
                                 columns=["D%d" % (i + 1) for i in range(k)])
            return ValidationResult(key=self.key, data=self.dataset.name, inputs=dict(kwargs), table=table)

    monkeypatch.setattr(umap_explore, "EDAUMAP", RecordingUMAP)
    return runs


def pick(select, value):
    """Choose ``value`` in a picker as the browser does: the value, then the change event."""
    select.v_model = value
    select.fire_event("change", value)


def body(panel):
    return panel.whole_panel.children[0], panel.whole_panel.children[1].children[0].children


def custom_container(panel):
    return panel.whole_panel.children[0].children[-1].children[0]


def hidden(widget):
    return "d-none" in (widget.class_ or "").split()


def error_text(output):
    return "".join(item.get("text", "") for item in output.outputs)


def declared_rows(rows):
    """The rows without the chosen values the base adds."""
    return {key: {k: v for k, v in row.items() if k != "output"} for key, row in rows.items()}


def set_rows(panel, tab, **values):
    for key, value in values.items():
        panel.param_dict[tab][key]["output"] = value


# ---------------------------------------------------------------------------------------
# Construction, shared by the three panels
# ---------------------------------------------------------------------------------------


@pytest.mark.parametrize("panel_class", PANELS, ids=lambda c: c.__name__)
@pytest.mark.parametrize("value", [[], "rows", type("Rows", (dict,), {})()], ids=["list", "text", "dict-subclass"])
def test_param_dict_refused_before_the_base(project, monkeypatch, panel_class, value):
    built = []
    monkeypatch.setattr(BasePanel, "__init__", lambda self, **kwargs: built.append(kwargs))
    with pytest.raises(TypeError, match="^Argument 'param_dict' has incorrect type \\(expected dict, got %s\\)$"
                                        % type(value).__name__):
        panel_class(project, False, value)
    assert built == []


@pytest.mark.parametrize("panel_class", PANELS, ids=lambda c: c.__name__)
def test_a_given_specification_is_used_unchanged(project, monkeypatch, panel_class):
    sorted_out = []
    monkeypatch.setattr(BasePanel, "sort_out_param", lambda self: sorted_out.append(self))
    given = {"tab": {}}
    panel = panel_class(experiment=project, param_dict=given)
    assert panel.param_dict is given and given == {"tab": {}} and sorted_out == []


@pytest.mark.parametrize("panel_class", PANELS, ids=lambda c: c.__name__)
def test_a_project_without_data_opens_with_the_loading_warning(sets, panel_class, calls, fake_umap):
    exp = make_project("eda-empty")
    launcher = {EDAMultivariatePanel: "eda_multivariate", BI2DPanel: "bi_2d", Scatter3DPanel: "tri_3d"}
    widget = getattr(exp, launcher[panel_class])()
    panel = widget._panel
    assert type(panel) is panel_class
    _, shown = body(panel)
    assert [alert.children for alert in shown] == [["Please select a registered dataset."]]
    for key in panel.switch_dict:
        panel.switch_tab_general(key)
        panel._apply()
    assert calls == [] and fake_umap == []
    assert all(entry["latest_result"] is None for entry in panel.switch_dict.values())


@pytest.mark.parametrize("panel_class", PANELS, ids=lambda c: c.__name__)
def test_columns_come_from_the_panels_data_set(sets, panel_class, calls, fake_umap):
    """The project's own data set is unsplit (an uploaded table) with other columns: the
    panel describes it first, offers the processed set beside it, and its rows offer the
    columns of the set it works on."""
    exp = make_project("eda-raw", dataset=sets["raw"], multiple=True)
    exp.link_dataset(sets["data"], md=True)
    raw_columns = ["r1", "r2"] + COLUMNS[2:]
    assert exp.get_dataset_info()["all_feature_names"] == raw_columns
    panel = panel_class(experiment=exp)
    assert panel.ds.name == sets["raw"] and panel.dataset_select.items == [sets["raw"], sets["data"]]
    panel.show_panel()
    assert panel.data_select.items == ["main"] and panel.data_select.v_model == "main"
    first = {EDAMultivariatePanel: "LocalDataSet.eda_correlation", BI2DPanel: "BI2D.run",
             Scatter3DPanel: "TRI3D.run"}[panel_class]
    for name, columns in ((sets["raw"], raw_columns), (sets["data"], COLUMNS)):
        if name != panel.ds.name:
            del calls[:]
            pick(panel.dataset_select, name)
        for tab, rows in panel.param_dict.items():
            if "feature_color" in rows:
                assert rows["feature_color"]["info"] == ["None"] + columns
            for key in ("feature_x", "feature_y", "feature_z"):
                if tab not in ("pca", "umap") and key in rows:
                    assert rows[key]["info"] == columns
        assert [c["op"] for c in calls] == [first]
        latest = next(iter(panel.switch_dict.values()))["latest_result"]
        assert latest is not None and latest.data == name


# ---------------------------------------------------------------------------------------
# Multivariate panel
# ---------------------------------------------------------------------------------------


def component_rows(prefix):
    labels = [prefix + str(i) for i in range(1, 6)]
    return {
        "feature_x": {"default": prefix + "1", "type": str, "info": labels, "label": "Coordinate-X"},
        "feature_y": {"default": prefix + "2", "type": str, "info": labels, "label": "Coordinate-Y"},
        "feature_z": {"default": prefix + "3", "type": str, "info": labels, "label": "Coordinate-Z"},
        "feature_color": {"default": "None", "type": str, "info": ["None"] + COLUMNS, "label": "Color"},
        "sample_method": {"default": "Random", "type": str, "info": ["Random", "None"], "label": "Sampling Method",
                          "control": {"sample_size": ["Random"]}},
        "sample_size": {"default": "0.01", "type": float, "info": {"step": 0.01, "min": 0, "max": 1},
                        "label": "Sampling Proportion"},
        "n_components": {"default": "5", "type": int, "info": {"step": 1, "min": 1, "max": 20},
                         "label": "Num of Components"},
    }


def test_multivariate_specification_and_tab_table(project):
    panel = EDAMultivariatePanel(project)
    rows = panel.param_dict
    assert list(rows) == ["corr", "pca", "umap"] and rows["corr"] == {}
    umap = component_rows("C")
    umap["n_neighbors"] = {"default": "10", "type": int, "info": {"step": 1, "min": 1, "max": 50},
                           "label": "Num of Neighbors", "hide": True}
    for tab, expected in (("pca", component_rows("PC")), ("umap", umap)):
        assert declared_rows(rows[tab]) == expected
        assert list(rows[tab]) == list(expected)
        assert [list(row)[:-1] for row in rows[tab].values()] == [list(row) for row in expected.values()]
    assert type(rows["pca"]["sample_size"]["info"]["step"]) is float
    assert rows["pca"]["feature_x"]["info"] is not rows["pca"]["feature_y"]["info"]
    assert rows["pca"]["n_components"]["output"] == 5 and rows["pca"]["feature_color"]["output"] is None

    tabs = panel.switch_dict
    assert list(tabs) == ["corr", "pca", "umap"]
    assert [(e["display_name"], e["icon"]) for e in tabs.values()] == [
        ("Correlation", "mdi-grid"), ("PCA", "mdi-alpha-p-box-outline"), ("UMAP", "mdi-alpha-u-box-outline")]
    for key, entry in tabs.items():
        assert list(entry) == ["display_name", "panel_func", "update_func", "icon", "output_area", "latest_result"]
        assert entry["panel_func"] == getattr(panel, "_%s_panel" % key)
        assert entry["update_func"] == getattr(panel, "_update_" + key)
        assert entry["output_area"] == [] and entry["latest_result"] is None
    outputs = [panel.right_out, panel.left_out, panel.umap_out, panel.corr_out]
    assert all(type(o) is widgets.Output for o in outputs) and len({id(o) for o in outputs}) == 4
    assert (panel.umap_sign, panel.umap_params, panel.pca_params) == (
        0, {"n_components": None, "n_neighbors": None}, {"n_components": None})
    assert (panel.pca_obj, panel.pca_result, panel.umap_obj, panel.umap_result) == (None,) * 4
    assert panel.data_select.items == ["main", "train", "test"] and panel.data_select.v_model == "test"


def test_correlation_tab(project, calls, drawn, fake_umap):
    panel = EDAMultivariatePanel(project)
    widget = panel.show_panel()
    assert widget is panel.whole_panel and panel.whole_panel.children[0].children[0].children == ["EDA Multivariate"]
    (call,) = ops(calls, "LocalDataSet.eda_correlation")
    assert call["args"] == () and call["kwargs"] == {"dataset": "test"}
    latest = panel.switch_dict["corr"]["latest_result"]
    assert latest is call["result"]
    options = latest.options
    assert options["figsize"] == {"width": panel.flex_width(), "height": panel.flex_height()}
    assert options["visualMap"]["itemHeight"] == qxcharts.plot.utils.get_itemheight(
        top=options["grid"]["top"], bottom="20%", height=panel.flex_height())
    assert drawn == [(panel.corr_out, options)]
    (row,) = panel.switch_dict["corr"]["output_area"]
    (card,) = row.children
    assert card.lg == 12 and card.children[0].children == [panel.corr_out]

    panel.switch_tab_general(1)
    panel.switch_tab_general(0)
    assert len(ops(calls, "LocalDataSet.eda_correlation")) == 1  # a built tab is shown as it is
    assert panel.switch_dict["corr"]["latest_result"] is latest


def test_pca_fits_only_when_an_input_of_the_fit_changes(project, calls, drawn, fake_umap):
    panel = EDAMultivariatePanel(project)
    panel.show_panel()
    panel.switch_tab_general("pca")
    (run,) = ops(calls, "EDAPCA.run")
    assert run["args"] == () and run["kwargs"] == {"n_components": 5, "dataset": "test"}
    assert run["obj"] is panel.pca_obj and run["result"] is panel.pca_result
    assert panel.pca_params == {"n_components": 5}
    (view,) = ops(calls, "EDAPCA.visualize_pca_scatter")
    assert view["obj"] is panel.pca_obj
    assert np.array_equal(view["args"][0], panel.pca_result.table.values) and view["args"][1:] == (0, 1, 2)
    assert view["kwargs"] == {"feature_color": None, "sample_method": "random", "sample_size": int(ROWS * 0.01)}

    latest = panel.switch_dict["pca"]["latest_result"]
    half = {"width": panel.flex_width(cols=2), "height": panel.flex_height(cols=2)}
    assert list(latest.options) == ["loading", "scatter"]
    assert latest.options["loading"] is panel.pca_result.options
    assert latest.options["loading"]["visualMap"]["show"] is False
    assert latest.options["loading"]["figsize"] == half and latest.options["scatter"]["figsize"] == half
    assert latest.options["scatter"] is view["result"].options
    assert len(latest.table) == 15 and len(panel.pca_result.table) == 60 and latest is not panel.pca_result
    assert latest.inputs == panel.pca_result.inputs and latest.inputs is not panel.pca_result.inputs
    assert [out for out, _ in drawn[-2:]] == [panel.left_out, panel.right_out]
    (row,) = panel.switch_dict["pca"]["output_area"]
    assert [card.children[0].children for card in row.children] == [[panel.left_out], [panel.right_out]]

    # display changes redraw from the kept fit
    kept = panel.pca_obj
    set_rows(panel, "pca", feature_x="PC3", feature_color="group")
    panel._apply()
    set_rows(panel, "pca", sample_method=None)
    panel._apply()
    assert len(ops(calls, "EDAPCA.run")) == 1 and panel.pca_obj is kept
    views = ops(calls, "EDAPCA.visualize_pca_scatter")
    assert views[1]["args"][1:] == (2, 1, 2) and views[1]["kwargs"]["feature_color"] == "group"
    assert views[2]["kwargs"]["sample_method"] == "random" and views[2]["kwargs"]["sample_size"] is None
    assert panel.switch_dict["pca"]["latest_result"] is not latest

    # another number of components, then another data part: fitted again
    set_rows(panel, "pca", n_components=3)
    panel._apply()
    assert panel.pca_obj is not kept and ops(calls, "EDAPCA.run")[-1]["kwargs"] == {"n_components": 3,
                                                                                   "dataset": "test"}
    del calls[:]
    pick(panel.data_select, "train")
    assert [c["op"] for c in calls if c["op"] != "EDAPCA.visualize_pca_scatter"] == [
        "LocalDataSet.eda_correlation", "EDAPCA.run"]
    assert ops(calls, "LocalDataSet.eda_correlation")[0]["kwargs"] == {"dataset": "train"}
    assert panel.switch_dict["pca"]["latest_result"].inputs["dataset"] == "train"
    assert len(panel.pca_result.table) == 240
    assert [run["kwargs"]["dataset"] for run in fake_umap] == ["train"]  # the UMAP tab follows too


@pytest.mark.parametrize("settings, message", [
    ({"n_components": 3, "feature_z": "PC5"}, "IndexError"),
    ({"feature_color": "x4"}, "Unsupported feature_type for coloring variable x4"),
], ids=["component-beyond-the-fit", "colour-type"])
def test_pca_scatter_error_shows_as_the_panels_alert(sets, drawn, fake_umap, settings, message):
    panel = EDAMultivariatePanel(make_project("eda-pca", dataset=sets["data"]))
    panel.show_panel()
    panel.switch_tab_general("pca")
    latest = panel.switch_dict["pca"]["latest_result"]
    if "feature_color" in settings:
        panel.ds.set_feature_type("x4", "mixed")
    set_rows(panel, "pca", **settings)
    del drawn[:]
    shown = record_failures(panel)
    panel._apply()
    (error,) = shown
    assert message in type(error).__name__ + ": " + str(error) and failure_text(panel) == str(error)
    # no traceback in the chart areas: the scatter's is left empty
    assert error_text(panel.right_out) == error_text(panel.left_out) == ""
    assert [out for out, _ in drawn] == [panel.left_out]
    assert panel.switch_dict["pca"]["latest_result"] is latest


def test_umap_tab_counts_its_showings_and_keeps_its_fit(project, drawn, fake_umap):
    panel = EDAMultivariatePanel(project)
    panel.show_panel()
    panel.switch_tab_general("umap")  # the first showing computes nothing
    assert fake_umap == [] and panel.umap_sign == 1 and panel.switch_dict["umap"]["latest_result"] is None
    (row,) = panel.switch_dict["umap"]["output_area"]
    (card,) = row.children
    assert card.lg == 12 and card.children[0].children == [panel.umap_out]

    panel.switch_tab_general("umap")
    (run,) = fake_umap
    assert run["args"] == () and list(run["kwargs"].items()) == [
        ("n_components", 5), ("dataset", "test"), ("n_neighbors", 10)]
    assert run["obj"] is panel.umap_obj and panel.umap_params == {"n_components": 5, "n_neighbors": 10}
    latest = panel.switch_dict["umap"]["latest_result"]
    assert "series" in latest.options and latest.options["title"]["text"] == "Component Scatter Plot"
    assert latest.options["figsize"] == {"width": panel.flex_width(), "height": panel.flex_height()}
    assert len(latest.table) == 15 and len(panel.umap_result.table) == 60
    assert drawn[-1] == (panel.umap_out, latest.options)

    panel.switch_tab_general("umap")  # unchanged inputs: redrawn from the kept fit
    assert len(fake_umap) == 1 and panel.switch_dict["umap"]["latest_result"] is not latest
    params = panel.umap_params
    set_rows(panel, "umap", n_neighbors=5)
    panel._apply()
    assert len(fake_umap) == 2 and fake_umap[-1]["kwargs"]["n_neighbors"] == 5
    assert panel.umap_params is params and params == {"n_components": 5, "n_neighbors": 5}

    latest = panel.switch_dict["umap"]["latest_result"]
    set_rows(panel, "umap", n_components=2, feature_z="C3")
    shown = record_failures(panel)
    panel._apply()
    assert [type(error) for error in shown] == [IndexError] and failure_text(panel) == str(shown[0])
    assert error_text(panel.umap_out) == "" and panel.switch_dict["umap"]["latest_result"] is latest


def test_umap_real_embedding(project, drawn):
    panel = EDAMultivariatePanel(project)
    panel.show_panel()
    set_rows(panel, "umap", n_components=3, feature_color="group", sample_method=None)
    with one_thread():
        panel._update_umap()
    assert error_text(panel.umap_out) == ""
    assert list(panel.umap_result.table) == ["D1", "D2", "D3"] and len(panel.umap_result.table) == 60
    latest = panel.switch_dict["umap"]["latest_result"]
    assert latest.key == "data_umap_explore" and len(latest.table) == 15
    assert sorted(s["name"] for s in latest.options["series"]) == ["A", "B"]  # every row, by category


def test_multivariate_data_set_change(project, sets, calls, fake_umap):
    panel = EDAMultivariatePanel(project)
    panel.show_panel()
    panel.switch_tab_general("pca")
    old_button, kept = custom_container(panel).children[0], panel.pca_obj
    pick(panel.dataset_select, sets["other"])
    assert panel.ds.name == sets["other"] and panel.umap_sign == 0
    assert panel.data_select.items == ["main", "train", "test"] and panel.data_select.v_model == "main"
    (button,) = custom_container(panel).children
    assert button is not old_button and button.register_button.children == ["Register"]
    for tab in ("pca", "umap"):
        row = panel.param_dict[tab]["feature_color"]
        assert (row["default"], row["info"]) == ("None", ["None"] + OTHER_COLUMNS)
    # the shown tab is rebuilt and fitted on the new data set
    assert panel.pca_obj is not kept and panel.pca_result.data == sets["other"]
    assert panel.pca_result.inputs["dataset"] == "main"
    nav, _ = body(panel)
    colour = nav.children[panel.param_loc].children[3]
    assert colour.items == ["None"] + OTHER_COLUMNS and colour.v_model == "None"

    ds = panel.ds
    pick(panel.dataset_select, "not-a-data-set")  # nothing loaded, the rest refreshed
    assert panel.ds is ds and panel.data_select.v_model == "main"
    assert custom_container(panel).children[0] is not button


def test_register_the_pca_result(sets, fake_umap):
    exp = make_project("eda-register", dataset=sets["data"])
    panel = EDAMultivariatePanel(exp)
    panel.show_panel()
    panel.switch_tab_general("pca")
    (container,) = custom_container(panel).children
    container.name_field.v_model = "pca-view"
    container.confirm_button.fire_event("click", {})
    tests = exp.fs.list_registered_tests()
    assert list(tests["Name"]) == ["pca-view"]
    record = exp.fs.load_registered_test(name="pca-view", run_id=tests["Id"].iloc[0])
    assert record["key"] == "data_pca_explore" and set(record["options"]) == {"loading", "scatter"}
    assert record["inputs"]["dataset"] == "test"


# ---------------------------------------------------------------------------------------
# Two-variable and 3-D scatter panels
# ---------------------------------------------------------------------------------------


def chart_rows(panel_class, names):
    if panel_class is BI2DPanel:
        coordinates = {"feature_x": names[0], "feature_y": names[-1]}
    else:
        coordinates = {"feature_x": names[0], "feature_y": names[1], "feature_z": names[-1]}
    rows = {key: {"default": default, "type": str, "info": names, "label": "Coordinate-" + key[-1].upper()}
            for key, default in coordinates.items()}
    rows["feature_color"] = {"default": "None", "type": str, "info": ["None"] + names, "label": "Color"}
    rows["sample_method"] = {"default": "Random", "type": str, "info": ["Random", "None"],
                             "label": "Sampling Method", "control": {"sample_size": ["Random"]}}
    rows["sample_size"] = {"default": "0.01", "type": float, "info": {"step": 0.01, "min": 0, "max": 1},
                           "label": "Sampling Proportion"}
    if panel_class is BI2DPanel:
        rows["smoother_order"] = {"default": "2", "type": int, "info": ["1", "2", "3"], "label": "Smoother Order"}
    return rows


CHARTS = {BI2DPanel: ("bi2d", "BI2D", "bi2d_out", "BI2D.run", "EDA 2D Charts", "grid"),
          Scatter3DPanel: ("tri3d", "TRI3D", "tri3d_out", "TRI3D.run", "EDA 3D Scatter", "grid3D")}
CHART_PANELS = pytest.mark.parametrize("panel_class", [BI2DPanel, Scatter3DPanel], ids=lambda c: c.__name__)


def chart_panel(sets, panel_class):
    """A panel on a fresh project (its feature-type switch changes the data set) that also
    offers the other data set."""
    exp = make_project("eda-chart", dataset=sets["data"], multiple=True)
    exp.link_dataset(sets["other"], md=True)
    return panel_class(exp)


@CHART_PANELS
def test_chart_panel_construction_and_first_chart(sets, calls, drawn, panel_class):
    tab, name, out, op, title, _ = CHARTS[panel_class]
    panel = chart_panel(sets, panel_class)
    assert declared_rows(panel.param_dict[tab]) == chart_rows(panel_class, COLUMNS) and list(panel.param_dict) == [tab]
    assert list(panel.param_dict[tab]) == list(chart_rows(panel_class, COLUMNS))
    entry = panel.switch_dict[tab]
    assert list(entry) == ["panel_func", "update_func", "output_area", "latest_result", "display_name"]
    assert entry["display_name"] == name and entry["output_area"] == [] and entry["latest_result"] is None
    assert type(panel.eda_api) is {BI2DPanel: BI2D, Scatter3DPanel: TRI3D}[panel_class]
    assert panel.eda_api.dataset is panel.ds and type(getattr(panel, out)) is widgets.Output

    panel.show_panel()
    nav, shown = body(panel)
    assert nav.children[0].children == [title]
    register, switch = custom_container(panel).children
    assert register.register_button.children == ["Register"] and set(switch.radios) == set(COLUMNS)
    (run,) = ops(calls, op)
    assert entry["latest_result"] is run["result"] and drawn == [(getattr(panel, out), run["result"].options)]
    (row,) = entry["output_area"]
    assert shown == [row] and row.children[0].lg == 12 and row.children[0].children[0].children == [
        getattr(panel, out)]
    panel.switch_tab_general(0)
    assert len(ops(calls, op)) == 1 and entry["output_area"] == [row]


@CHART_PANELS
@pytest.mark.parametrize("part, method, proportion, expected", [
    ("test", "Random", 0.01, ("random", 3)),
    ("train", "Random", 0.5, ("random", 150)),       # the whole data set's rows, whatever the part
    ("main", "Random", 0.41, ("random", 122)),       # 300 x 0.41 = 122.99999999999999, truncated
    ("test", None, 0.01, ("random", None)),
])
def test_run_keywords_and_sample_size(sets, calls, panel_class, part, method, proportion, expected):
    tab, _, _, op, _, _ = CHARTS[panel_class]
    panel = chart_panel(sets, panel_class)
    panel.show_panel()
    set_rows(panel, tab, sample_method=method, sample_size=proportion, feature_color="group")
    pick(panel.data_select, part)
    run = ops(calls, op)[-1]
    assert run["args"] == ()
    keywords = {"feature_x": "x1", "feature_y": "y" if panel_class is BI2DPanel else "x2", "dataset": part,
                "sample_method": expected[0], "sample_size": expected[1], "feature_color": "group"}
    if panel_class is BI2DPanel:
        keywords["smoother_order"] = 2
    else:
        keywords["feature_z"] = "y"
    assert run["kwargs"] == keywords
    assert list(run["kwargs"]) == {BI2DPanel: ["feature_x", "feature_y", "dataset", "sample_size", "sample_method",
                                               "smoother_order", "feature_color"],
                                   Scatter3DPanel: ["feature_x", "feature_y", "feature_z", "dataset",
                                                    "sample_method", "sample_size", "feature_color"]}[panel_class]


@CHART_PANELS
@pytest.mark.parametrize("colour", ["x3", None], ids=["colour-scale", "no-colour-scale"])
def test_drawn_options_are_sized(sets, monkeypatch, panel_class, colour):
    tab, _, _, _, _, grid = CHARTS[panel_class]
    heights = []
    real = qxcharts.plot.utils.get_itemheight
    monkeypatch.setattr(qxcharts.plot.utils, "get_itemheight",
                        lambda **kwargs: heights.append(kwargs) or real(**kwargs))
    panel = chart_panel(sets, panel_class)
    panel.show_panel()
    set_rows(panel, tab, feature_color=colour)
    panel._apply()
    options = panel.switch_dict[tab]["latest_result"].options
    assert options["figsize"] == {"width": panel.flex_width(), "height": panel.flex_height()}
    assert options["style"]["overflow"] == "hidden"
    if colour is None:
        assert options["visualMap"] is None and heights == []
    else:
        assert heights[-1] == {"top": options[grid]["top"], "bottom": "20%", "height": panel.flex_height(),
                               "with_title": True}
        assert options["visualMap"]["itemHeight"] == real(**heights[-1])


def test_bi2d_scatter_rows_follow_the_coordinate_types(sets, calls):
    panel = chart_panel(sets, BI2DPanel)
    panel.show_panel()
    column = panel.whole_panel.children[0].children[panel.param_loc]
    rows = column.children
    assert [hidden(w) for w in rows] == [False] * 6

    rows[1].v_model = "group"  # y: a categorical column, then Apply
    panel._apply()
    assert [hidden(w) for w in rows] == [False, False, True, True, True, True]
    assert panel.switch_dict["bi2d"]["latest_result"].options["series"][0]["type"] == "boxplot"
    assert ops(calls, "BI2D.run")[-1]["kwargs"]["feature_y"] == "group"
    rows[0].v_model = "x2"  # another setting change does not bring the sampling proportion back
    assert [hidden(w) for w in rows] == [False, False, True, True, True, True]

    rows[1].v_model, rows[3].v_model = "x3", "None"  # numerical again, no sampling
    panel._apply()
    assert [hidden(w) for w in rows] == [False, False, False, False, True, False]
    assert ops(calls, "BI2D.run")[-1]["kwargs"]["sample_size"] is None


@CHART_PANELS
def test_feature_type_switch_redraws(sets, calls, panel_class):
    tab, _, _, op, _, _ = CHARTS[panel_class]
    panel = chart_panel(sets, panel_class)
    panel.show_panel()
    before = copy.deepcopy(declared_rows(panel.param_dict[tab]))
    del calls[:]
    _, switch = custom_container(panel).children
    radio = switch.radios["y"]
    radio.v_model = "categorical"
    radio.fire_event("change", "categorical")
    assert [(c["op"], c["args"]) for c in calls] == [("LocalDataSet.set_feature_type", ("y", "categorical")), (op, ())]
    assert declared_rows(panel.param_dict[tab]) == before
    rows = panel.whole_panel.children[0].children[panel.param_loc].children
    if panel_class is BI2DPanel:  # x numerical, y now categorical: a horizontal box chart, scatter rows hidden
        assert panel.switch_dict[tab]["latest_result"].options["series"][0]["type"] == "boxplot"
        assert [hidden(w) for w in rows] == [False, False, True, True, True, True]
    else:
        assert not any(hidden(w) for w in rows)


@CHART_PANELS
def test_chart_panel_data_set_change(sets, calls, panel_class):
    tab, _, _, op, _, _ = CHARTS[panel_class]
    panel = chart_panel(sets, panel_class)
    panel.show_panel()
    sampling = {key: copy.deepcopy(panel.param_dict[tab][key]) for key in ("sample_method", "sample_size")}
    old_children, old_api = custom_container(panel).children, panel.eda_api
    pick(panel.dataset_select, sets["other"])
    assert panel.ds.name == sets["other"] and panel.data_select.v_model == "main"
    assert declared_rows(panel.param_dict[tab]) == chart_rows(panel_class, OTHER_COLUMNS)
    assert {key: panel.param_dict[tab][key] for key in sampling} == sampling
    register, switch = custom_container(panel).children
    assert register is not old_children[0] and switch is not old_children[1] and set(switch.radios) == set(
        OTHER_COLUMNS)
    assert panel.eda_api is not old_api and panel.eda_api.dataset is panel.ds
    run = ops(calls, op)[-1]
    assert run["obj"] is panel.eda_api and run["kwargs"]["dataset"] == "main" and run["kwargs"]["feature_x"] == "a1"
    nav, _ = body(panel)
    assert nav.children[panel.param_loc].children[0].items == OTHER_COLUMNS

    del calls[:]
    pick(panel.data_select, "train")  # one drawing per data-part change
    assert [c["op"] for c in calls] == [op] and calls[0]["kwargs"]["dataset"] == "train"

    ds = panel.ds
    pick(panel.dataset_select, "not-a-data-set")
    assert panel.ds is ds and panel.eda_api is not calls[0]["obj"] and panel.data_select.v_model == "main"


@pytest.mark.parametrize("panel_class, settings, message", [
    (BI2DPanel, {"feature_x": "x1"}, "The type of x1 is mixed, and the type of x2 is numerical which is not"),
    (BI2DPanel, {"feature_x": "x3", "feature_color": "x1"}, "Unsupported feature_type for coloring variable x1"),
    (Scatter3DPanel, {"feature_x": "x3", "feature_color": "x1"}, "Unsupported feature_type for coloring variable x1"),
], ids=["bi2d-feature-pair", "bi2d-colour-type", "tri3d-colour-type"])
def test_analysis_error_shows_as_the_panels_alert(sets, panel_class, settings, message):
    tab, _, out, _, _, _ = CHARTS[panel_class]
    panel = chart_panel(sets, panel_class)
    panel.show_panel()
    latest = panel.switch_dict[tab]["latest_result"]
    panel.ds.set_feature_type("x1", "mixed")
    set_rows(panel, tab, feature_y="x2", **settings)
    panel._apply()
    assert message in failure_text(panel) and error_text(getattr(panel, out)) == ""
    assert panel.switch_dict[tab]["latest_result"] is latest


def test_umap_shows_the_progress_display_while_it_embeds(project, drawn, monkeypatch):
    """The embedding takes seconds (minutes on a machine's first one): the tab's area holds
    the panel's progress display while it runs, the turning indicator first, then a bar of
    the share done fed by the embedding's progress; the scatter replaces it, and a failed (or
    interrupted) embedding leaves the area empty."""
    from quorix.dashboard.panels._progress import progress_display
    from quorix.utils.progress import progress

    panel = EDAMultivariatePanel(project)
    panel.show_panel()
    seen, states = [], []
    shown = progress_display(panel)

    def state():
        return [(c.model_value, c.children[0]) if c is shown.bar else c for c in shown.box.children]

    class SlowUMAP(umap_explore.EDAUMAP):
        def run(self, **kwargs):
            seen.append([item["data"].get("application/vnd.jupyter.widget-view+json", {}).get("model_id")
                         for item in panel.umap_out.outputs])
            states.append(state())
            with progress(4, "UMAP embedding") as bar:
                bar.advance(detail="embedding")
                states.append(state())
                if kwargs["n_neighbors"] == 3:
                    raise KeyboardInterrupt
            self.original_data = self.dataset.get_data(dataset=kwargs["dataset"])
            table = pd.DataFrame(np.zeros((self.original_data.shape[0], kwargs["n_components"])),
                                 columns=["D%d" % (i + 1) for i in range(kwargs["n_components"])])
            return ValidationResult(key=self.key, data=self.dataset.name, inputs=dict(kwargs), table=table)

    monkeypatch.setattr(umap_explore, "EDAUMAP", SlowUMAP)
    panel._update_umap()
    assert seen == [[shown.box.model_id]]
    assert states == [[panel.circular_progress], [(25, "25%"), shown.caption]]
    assert shown.caption.children == ["UMAP embedding - embedding"]
    assert drawn[-1][0] is panel.umap_out and shown.box.model_id not in str(panel.umap_out.outputs)
    panel._update_umap()  # drawn again from the kept fit: no embedding, no display
    assert len(seen) == 1
    set_rows(panel, "umap", n_neighbors=3)
    with pytest.raises(KeyboardInterrupt):
        panel._update_umap()
    assert seen[-1] == [shown.box.model_id] and panel.umap_out.outputs == ()
    assert states[-2] == [panel.circular_progress]  # a new run starts from the turning indicator
    assert panel.switch_dict["umap"]["latest_result"] is not None and panel.umap_params["n_neighbors"] != 3


def test_a_click_scrolls_its_runs_progress_into_view_and_nothing_else_does(project):
    """The display a click on the panel brings up is handed to the panel's revealer; a run
    outside a click, or one that follows another panel's click, scrolls nowhere."""
    from quorix.dashboard.panels._progress import progress_display, progress_shown

    panel, other = EDAMultivariatePanel(project), EDAMultivariatePanel(project)
    panel.show_panel()
    other.show_panel()

    def run():
        with progress_shown(panel, panel.umap_out):
            pass

    run()
    other._guard(run)()
    assert panel._reveal.shown == []
    panel._guard(run)()
    assert panel._reveal.shown == [progress_display(panel).box.attributes["data-qx-reveal"]]


def test_the_progress_display_counts_the_steps_of_an_operation_of_unknown_length(project):
    from quorix.dashboard.panels._progress import progress_display, progress_shown
    from quorix.utils.progress import progress

    panel = EDAMultivariatePanel(project)
    panel.show_panel()
    shown = progress_display(panel)
    with progress_shown(panel, panel.umap_out):
        with progress(None, "search", unit="tests") as bar:
            assert shown.box.children == [panel.circular_progress]  # nothing counted yet
            bar.advance(2, detail="pass 1")
            assert shown.box.children == [shown.bar, shown.caption] and shown.bar.indeterminate
            assert shown.caption.children == ["search - pass 1 (2 tests)"] and shown.bar.children == [""]
