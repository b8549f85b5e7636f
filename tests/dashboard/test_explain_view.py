"""The explainability panel driven through its handlers, kernel side: construction, the
Global tab's linked charts and what the register button stores, the Local tab, the
expert setting of mixtures of experts, model, split and data-set changes, loading
warnings and the error alerts."""

from __future__ import annotations

import copy

import ipywidgets as widgets
import pytest

from qxcharts.render import events
from quorix.dashboard.panels import _registration
from quorix.dashboard.panels.base import BasePanel
from quorix.dashboard.panels.explain_view import ExplainabilityPanel
from quorix.dashboard.utils.explainability import Explainability
from tests.dashboard.panel_helpers import keep_register_buttons, record_keywords, register_as, registered_test
from tests.dashboard.project_store import (
    make_project,
    one_thread,
    register_small_dataset,
    register_small_models,
)
from tests.dashboard.utils.helpers import chart_of

INHERENT, POST_HOC = "Inherent Interpretability", "Post-hoc Explainability"


@pytest.fixture(autouse=True)
def _threads():
    with one_thread():
        yield


@pytest.fixture(scope="module")
def store(demo_store, small_datasets):
    """The regression set with an XGBoost model, a decision tree and a mixture of experts
    registered; a second split set without models."""
    name = small_datasets["regression"]
    owner = make_project("ex-owner", dataset=name)
    register_small_models(owner, name, ["xgb-a"])
    register_small_models(owner, name, ["tree-a"], kind="tree")
    register_small_models(owner, name, ["moe-a"], kind="moe")
    bare = register_small_dataset("Regression", name="ex-bare", seed=1)
    return {"data": name, "bare": bare}


@pytest.fixture
def register_buttons(monkeypatch):
    """The register containers the panels make (their dialog drives the register function)."""
    return keep_register_buttons(monkeypatch, _registration)


def shown(store, model="xgb-a", dataset=None, settings=None):
    """A shown panel on a fresh project, switched to ``model``, settings applied by Apply."""
    exp = make_project("ex", dataset=dataset or store["data"])
    panel = ExplainabilityPanel(exp)
    panel.show_panel()
    if model is not None and panel.model_select.v_model != model:
        pick(panel.model_select, model)
    if settings:
        for (tab, key), value in settings.items():
            panel.param_dict[tab][key]["output"] = value
        panel._apply()
    return panel


def pick(select, value):
    """Choose ``value`` in a picker as the browser does: the value, then the change event."""
    select.v_model = value
    select.fire_event("change", value)


def register(panel, buttons, name):
    """Press Register and confirm the dialog with ``name``."""
    register_as(buttons[-1], name)


def stored(panel, name):
    return registered_test(panel.experiment, name)


def effect_feature(options):
    """The feature an effect chart shows (partial dependence: its axis; inherent: its title)."""
    name = options["xAxis"][0].get("name") if options.get("xAxis") else None
    return name or options["title"]["text"].split(" ")[0]


def alert_texts(row):
    """The texts of the error alerts a tab row shows."""
    return [col.children[0].children[0] for col in row.children if col.children and hasattr(col.children[0], "type")
            and col.children[0].type == "error"]


# ---------------------------------------------------------------------------------------
# Construction
# ---------------------------------------------------------------------------------------


def test_construction(store):
    exp = make_project("ex", dataset=store["data"])
    panel = ExplainabilityPanel(exp)
    assert ExplainabilityPanel.__doc__.startswith("Panel for tesing explainability of model")
    method = {"default": INHERENT, "type": str, "info": [INHERENT, POST_HOC], "label": "Method",
              "control": {"model_idx": [INHERENT]}, "output": INHERENT}
    assert panel.param_dict == {
        "global": {"method": method},
        "local": {"method": method, "sample_idx": {"default": "0", "type": int, "label": "Sample Index",
                                                   "info": {"step": 1, "min": 0, "max": 10000}, "output": 0}},
    }
    assert [(k, e["display_name"], e["icon"], e["output_area"], e["latest_result"])
            for k, e in panel.switch_dict.items()] == [
        ("global", "Global", "mdi-table-column", [], None), ("local", "Local", "mdi-table-row", [], None)]
    assert panel.switch_dict["global"]["update_func"] == panel._update_global
    assert panel.switch_dict["local"]["panel_func"] == panel._local_panel
    assert all(isinstance(getattr(panel, n), widgets.Output)
               for n in ("global_out", "global_out2", "local_out", "local_out2"))
    assert panel.global_output_widgets.children == [] and panel.local_output_widgets.children == []
    assert panel.data_select.v_model == "test" and panel.event_id is None
    # the facade is told the model's class, the model gets its registered name back
    facade = panel.explainability_obj
    assert isinstance(facade, Explainability) and facade.model_name == type(panel.model).__name__
    assert panel.model.name == panel.model_select.v_model and facade.ts.get_model() is panel.model

    own = {"global": {"method": {"default": POST_HOC, "type": str, "info": [POST_HOC]}}, "local": {}}
    given = ExplainabilityPanel(exp, param_dict=own)
    assert given.param_dict is own and "output" not in own["global"]["method"]  # used unchanged


@pytest.mark.parametrize("param_dict", [[], "global", 3])
def test_param_dict_must_be_a_dict_before_the_base_runs(store, monkeypatch, param_dict):
    exp = make_project("ex", dataset=store["data"])
    ran = []
    monkeypatch.setattr(BasePanel, "__init__", lambda self, **kw: ran.append(kw))
    with pytest.raises(TypeError, match="param_dict"):
        ExplainabilityPanel(exp, param_dict=param_dict)
    assert ran == []


def test_launcher_opens_the_panel(store):
    exp = make_project("ex", dataset=store["data"])
    top = exp.test_explainability()
    panel = top._panel
    assert isinstance(panel, ExplainabilityPanel) and top is panel.whole_panel
    assert panel.data_select_disable is True and panel.dataset_select.disabled
    assert panel.switch_dict["global"]["latest_result"].key == "explain_global"


# ---------------------------------------------------------------------------------------
# Global tab
# ---------------------------------------------------------------------------------------


@pytest.mark.parametrize("method, prefix, operation", [
    (INHERENT, "interpret_effect", "interpret_effects"),
    (POST_HOC, "explain_effect", "explain_pdp"),
])
def test_global_tab_links_its_charts_and_registers_the_clicked_feature(store, register_buttons, method, prefix,
                                                                       operation):
    panel = shown(store, settings={("global", "method"): method})
    entry = panel.switch_dict["global"]
    result = entry["latest_result"]
    first, second = result.options["result1"], result.options["result2"]
    features = first["series"][0]["x_value"]
    assert (result.key, result.data, result.model) == ("explain_global", store["data"], "xgb-a")
    assert result.inputs == {"dataset": "test", "feature": features[-1]}
    assert entry["output_area"] == [panel.global_output_widgets] and len(panel.global_output_widgets.children) == 2
    # the stored importance chart is plain, the stored effect chart unlinked
    assert first["series"][0]["data"][-1]["itemStyle"]["color"] == "#1f77b4"
    assert (second["chart_id"], second["link_id"]) == (None, None) and effect_feature(second) == features[-1]
    link = first["event"]["link_id"]
    assert link.startswith(prefix) and float(link[len(prefix):]) > 0
    assert panel.event_id == first["event"]["event_id"]

    # a click draws the clicked feature's effect into the linked area
    clicked = features[0]
    area = list(events.link_targets(link))
    assert len(area) == 1
    html = events.handle_click(panel.event_id, {"selected": clicked}, link)
    assert effect_feature(chart_of(html)["option"]) == clicked
    assert chart_of(area[0].html)["meta"]["link_id"] == link

    before = copy.deepcopy(result)
    assert len(panel.experiment.fs.list_registered_tests()) == 0  # only the register button writes
    register(panel, register_buttons, "ex-global")
    record = stored(panel, "ex-global")
    assert record["key"] == "explain_global" and record["inputs"] == {"dataset": "test", "feature": clicked}
    assert effect_feature(record["options"]["result2"]) == clicked
    assert record["options"]["result2"]["link_id"] is None
    # the register button works on a copy; the tab now holds what was registered
    assert result.inputs == before.inputs and result.options == before.options
    assert entry["latest_result"].inputs["feature"] == clicked


def test_register_without_a_click_keeps_the_stored_effect(store, register_buttons):
    panel = shown(store)
    result = panel.switch_dict["global"]["latest_result"]
    register(panel, register_buttons, "ex-no-click")
    record = stored(panel, "ex-no-click")
    assert record["inputs"] == result.inputs
    assert effect_feature(record["options"]["result2"]) == result.inputs["feature"]


def test_decision_tree_shows_its_global_tree_full_width(store):
    panel = shown(store, model="tree-a")
    result = panel.switch_dict["global"]["latest_result"]
    tree = result.options["result1"]
    assert result.inputs == {"dataset": "test"} and result.options["result2"] is None
    assert tree["figsize"] == {"width": panel.flex_width(), "height": panel.flex_height()}
    assert "event" not in tree and panel.event_id is None
    (card,) = panel.global_output_widgets.children
    assert card.lg == 12 and card.children[0].children == [panel.global_out]

    # the post-hoc method takes the two-chart path for a tree too
    panel.param_dict["global"]["method"]["output"] = POST_HOC
    panel._update_global()
    assert len(panel.global_output_widgets.children) == 2 and panel.event_id is not None


def test_global_inherent_failure_shows_one_dismissible_alert(store):
    panel = shown(store)
    result, event_id = panel.switch_dict["global"]["latest_result"], panel.event_id
    panel.data_select.v_model = "no-such-split"  # set from Python: no change event, the update reads it
    panel._update_global()
    (col,) = panel.global_output_widgets.children
    alert = col.children[0]
    assert (col.class_, col.cols, col.sm) == ("d-flex pt-2 pb-0", "12", "12")
    assert (alert.class_, alert.type, alert.density, alert.closable) == ("mx-4 py-2", "error", "compact", True)
    assert len(alert.children) == 1 and "no-such-split" in alert.children[0]
    assert panel.switch_dict["global"]["latest_result"] is result and panel.event_id == event_id
    # post-hoc errors are not caught; the failed update leaves no click link behind
    panel.param_dict["global"]["method"]["output"] = POST_HOC
    with pytest.raises(Exception, match="no-such-split"):
        panel._update_global()
    assert panel.switch_dict["global"]["latest_result"] is result and panel.event_id is None


def test_effect_without_a_chart_says_so(store, register_buttons, monkeypatch, capsys):
    # a ReLU network's feature without local linear models has no effect chart
    from quorix.utils.results import ValidationResult

    monkeypatch.setattr(Explainability, "interpret_global_effect",
                        lambda self, **kw: ValidationResult(key="lin_profile", options=None))
    panel = shown(store)
    result = panel.switch_dict["global"]["latest_result"]
    assert result.options["result2"] is None and result.inputs["feature"] is not None
    assert "No llm for this feature" in capsys.readouterr().out
    assert len(panel.global_output_widgets.children) == 2 and panel.event_id is not None
    features = result.options["result1"]["series"][0]["x_value"]
    events.handle_click(panel.event_id, {"selected": features[0]}, None)
    register(panel, register_buttons, "ex-no-llm")
    record = stored(panel, "ex-no-llm")
    assert record["inputs"]["feature"] == features[0] and record["options"]["result2"] is None


def test_a_failing_click_callback_is_shown_in_the_chart_area(store):
    panel = shown(store)
    link = panel.switch_dict["global"]["latest_result"].options["result1"]["event"]["link_id"]
    text = events.handle_click(panel.event_id, {"selected": "no-such-feature"}, link)
    assert text.startswith("Error in the click callback")
    (area,) = events.link_targets(link)
    assert area.is_error and "no-such-feature" in area.message


def test_click_html_escapes_feature_names(demo_store):
    from quorix.data.local_dataset import LocalDataSet
    from tests.dashboard.project_store import small_frame

    odd = "x1</script><b>"
    ds = LocalDataSet().load_dataframe(small_frame().rename(columns={"x1": odd}), name="ex-markup")
    ds.set_feature_type("group", "categorical")
    ds.set_random_split(test_ratio=0.2, random_state=0)
    ds.register(name="ex-markup")
    exp = make_project("ex", dataset="ex-markup")
    register_small_models(exp, "ex-markup", ["xgb-markup"])
    panel = ExplainabilityPanel(exp)
    panel.show_panel()
    for method in (INHERENT, POST_HOC):
        panel.param_dict["global"]["method"]["output"] = method
        panel._update_global()
        html = events.handle_click(panel.event_id, {"selected": odd}, None)
        assert odd not in html and "<b>" not in html
        assert effect_feature(chart_of(html)["option"]) == odd


# ---------------------------------------------------------------------------------------
# Registration mends
# ---------------------------------------------------------------------------------------


@pytest.fixture
def effect_calls(monkeypatch):
    """The effect views the panel asks the facade for (keywords), still computed."""
    return record_keywords(monkeypatch, Explainability, ("explain_gloabl_effect", "interpret_global_effect"))


@pytest.mark.parametrize("case", ["method changed after drawing", "expert shown", "no stored result",
                                  "tree after a linked chart"])
def test_register_uses_what_drew_the_stored_result(store, register_buttons, effect_calls, case):
    model = {"expert shown": "moe-a", "tree after a linked chart": "xgb-a"}.get(case, "xgb-a")
    settings = {("global", "model_idx"): 2} if case == "expert shown" else {}
    panel = shown(store, model=model, settings=settings)
    result = panel.switch_dict["global"]["latest_result"]
    features = result.options["result1"]["series"][0]["x_value"] if result.options["result1"].get("series") else []
    if case == "tree after a linked chart":
        old_event = panel.event_id
        events.handle_click(old_event, {"selected": features[0]}, None)
        pick(panel.model_select, "tree-a")
        assert panel.event_id is None  # the tree's result has no click link
    else:
        events.handle_click(panel.event_id, {"selected": features[0]}, None)
    if case == "method changed after drawing":
        panel.param_dict["global"]["method"]["output"] = POST_HOC  # not applied
    if case == "no stored result":
        panel.switch_dict["global"]["latest_result"] = None
    del effect_calls[:]
    register(panel, register_buttons, "ex-" + case.replace(" ", "-"))

    if case == "no stored result":
        assert effect_calls == [] and panel._snackbar.children == ["Nothing to register."]
        return
    record = stored(panel, "ex-" + case.replace(" ", "-"))
    if case == "tree after a linked chart":
        assert effect_calls == [] and record["inputs"] == {"dataset": "test"}
        assert record["options"]["result2"] is None
        return
    ((view, kwargs),) = effect_calls
    assert view == "interpret_global_effect" and kwargs["defalut_feature"] == features[0]
    assert kwargs["model_idx"] == (2 if case == "expert shown" else 0)
    assert kwargs["chart_id"] is None and record["inputs"]["feature"] == features[0]


# ---------------------------------------------------------------------------------------
# Experts
# ---------------------------------------------------------------------------------------


def test_expert_setting_follows_the_model(store):
    panel = shown(store, model="moe-a")
    rows = panel.param_dict
    for tab in ("global", "local"):
        assert {k: rows[tab]["model_idx"][k] for k in ("default", "type", "info", "disabled")} == {
            "default": "0", "type": int, "info": ["0", "1", "2"], "disabled": False}
    # the expert shown is the one chosen
    panel.param_dict["global"]["model_idx"]["output"] = 1
    panel._update_global()
    result = panel.switch_dict["global"]["latest_result"]
    expert = panel.explainability_obj.ts.interpret_fi(dataset="test").options["1"]
    assert result.options["result1"]["series"][0]["x_value"] == expert["series"][0]["x_value"]

    # post-hoc chosen in the Global tab disables both expert settings; choices are kept as defaults
    rows["global"]["method"]["output"] = POST_HOC
    rows["local"]["sample_idx"]["output"] = 7
    panel._moe_params_update()
    assert rows["global"]["model_idx"]["disabled"] is True and rows["local"]["model_idx"]["disabled"] is True
    assert (rows["global"]["method"]["default"], rows["local"]["sample_idx"]["default"]) == (POST_HOC, "7")

    pick(panel.model_select, "xgb-a")
    assert "model_idx" not in rows["global"] and "model_idx" not in rows["local"]
    assert panel.explainability_obj.model_name == "QxXGBRegressor"


# ---------------------------------------------------------------------------------------
# Local tab
# ---------------------------------------------------------------------------------------


@pytest.mark.parametrize("model, method, titles, cards", [
    ("xgb-a", INHERENT, ("(FI)", "(EI)"), [6, 6]),
    ("tree-a", INHERENT, (None, None), [12]),
    ("tree-a", POST_HOC, ("LIME", "SHAP"), [6, 6]),
    ("moe-a", INHERENT, ("(FI)", "(EI)"), [6, 6]),
])
def test_local_tab(store, model, method, titles, cards):
    panel = shown(store, model=model)
    panel.param_dict["local"]["method"]["output"] = method
    panel.param_dict["local"]["sample_idx"]["output"] = 3
    panel.selected_item.fire_event("change", 1)
    entry = panel.switch_dict["local"]
    assert entry["output_area"] == [panel.local_output_widgets]
    assert [col.lg for col in panel.local_output_widgets.children] == cards
    result = entry["latest_result"]
    assert (result.key, result.data, result.model) == ("explain_local", store["data"], model)
    assert result.inputs == {"dataset": "test", "sample_idx": 3}
    first, second = result.options["result1"], result.options["result2"]
    if titles[0] is None:  # a decision tree: its path chart across the whole width, no second chart
        assert second is None and first["figsize"] == {"width": panel.flex_width(), "height": panel.flex_height()}
    else:
        assert first["title"]["text"].endswith(titles[0]) and second["title"]["text"].endswith(titles[1])
        assert first["figsize"] == {"width": panel.flex_width(cols=2), "height": panel.flex_height(cols=2)}
    # a second showing neither recomputes nor redraws
    panel._local_panel()
    assert entry["latest_result"] is result


def test_local_inherent_failure_shows_an_alert_and_post_hoc_replaces_it(store):
    panel = shown(store)
    panel.selected_item.fire_event("change", 1)
    entry = panel.switch_dict["local"]
    result = entry["latest_result"]
    panel.param_dict["local"]["sample_idx"]["output"] = 10000  # beyond the split
    panel._apply()
    (text,) = alert_texts(panel.local_output_widgets)
    assert text and entry["latest_result"] is result
    panel.param_dict["local"]["method"]["output"] = POST_HOC
    with pytest.raises(Exception):
        panel._apply()  # post-hoc errors are not caught
    assert entry["latest_result"] is result and alert_texts(panel.local_output_widgets) == [text]
    panel.param_dict["local"]["sample_idx"]["output"] = 2
    panel._apply()
    assert len(panel.local_output_widgets.children) == 2
    assert entry["latest_result"].options["result1"]["title"]["text"] == "LIME"


# ---------------------------------------------------------------------------------------
# Model, split and data-set changes; loading warnings
# ---------------------------------------------------------------------------------------


def test_split_and_model_changes_rebuild_the_suite(store):
    panel = shown(store)
    facade = panel.explainability_obj
    pick(panel.data_select, "train")
    assert panel.explainability_obj is not facade and panel.ts.get_model().name == "xgb-a"
    assert panel.switch_dict["global"]["latest_result"].inputs["dataset"] == "train"
    pick(panel.model_select, "tree-a")
    assert type(panel.model).__name__ == "QxDecisionTreeRegressor" and panel.model.name == "tree-a"
    assert panel.explainability_obj.model_name == "QxDecisionTreeRegressor"
    assert panel.switch_dict["global"]["latest_result"].inputs == {"dataset": "train"}


@pytest.mark.parametrize("chosen, vanished", [("no-such-model", False), (["xgb-a"], False), ("tree-a", True)])
def test_a_model_that_cannot_be_loaded_is_refused_in_an_alert(store, monkeypatch, chosen, vanished):
    panel = shown(store)
    model, facade, result = panel.model, panel.explainability_obj, panel.switch_dict["global"]["latest_result"]
    if vanished:  # listed for the data set, deleted from the store since
        real = panel.model_zoo.load_registered_model
        monkeypatch.setattr(panel.model_zoo, "load_registered_model",
                            lambda name, version=None: real("gone-" + name, version=version))
    body = panel.whole_panel.children[1].children[0]
    for _ in range(2):  # a second refusal replaces the first alert
        pick(panel.model_select, chosen)
        assert alert_texts(body) == [
            "Cannot find registered model %s%s." % ("gone-" if vanished else "", chosen)]
        # the charts shown stay, and the picker names their model again
        assert body.children[1:] == [panel.global_output_widgets] and panel.model_select.v_model == "xgb-a"
        assert panel.model is model and panel.explainability_obj is facade
        assert panel.switch_dict["global"]["latest_result"] is result
    monkeypatch.undo()
    pick(panel.model_select, "moe-a")
    assert body.children == [panel.global_output_widgets] and panel.model.name == "moe-a"


def test_data_set_without_models_shows_the_loading_warnings(store):
    exp = make_project("ex", dataset=store["data"], multiple=True)
    exp.link_dataset(store["bare"], md=True)
    panel = ExplainabilityPanel(exp)
    panel.show_panel()
    picker = panel.model_select
    model, facade = panel.model, panel.explainability_obj
    pick(panel.dataset_select, store["bare"])
    assert panel.ds.name == store["bare"] and panel.model_select is picker and picker.items == []
    # the old model, suite and facade stay; both tabs say what is missing
    assert panel.model is model and panel.explainability_obj is facade
    assert [a.children[0] for a in panel.global_output_widgets.children] == ["Please select a model."]
    panel.selected_item.fire_event("change", 1)
    assert [a.children[0] for a in panel.local_output_widgets.children] == ["Please select a model."]
    assert panel.event_id is None

    pick(panel.dataset_select, store["data"])
    assert picker.v_model == picker.items[0] and panel.model is not model
    assert panel.switch_dict["local"]["latest_result"].data == store["data"]


def test_data_set_change_loads_the_chosen_model_once(store, monkeypatch):
    exp = make_project("ex", dataset=store["data"], multiple=True)
    exp.link_dataset(store["bare"], md=True)
    panel = ExplainabilityPanel(exp)
    panel.show_panel()
    loads = []
    real = panel.model_zoo.load_registered_model

    def counted(*args, **kwargs):
        loads.append((args, kwargs))
        return real(*args, **kwargs)

    monkeypatch.setattr(panel.model_zoo, "load_registered_model", counted)
    pick(panel.dataset_select, store["bare"])
    assert loads == []  # no model to load: the old one stays
    pick(panel.dataset_select, store["data"])
    assert len(loads) == 1 and panel.model.name == panel.model_select.v_model
    assert panel.ts.get_model() is panel.model


def test_project_without_models_or_data(store, register_buttons):
    bare = make_project("ex", dataset=store["bare"])
    panel = ExplainabilityPanel(bare)
    panel.show_panel()
    assert panel.model is None and panel.model_list == []
    assert [a.children[0] for a in panel.global_output_widgets.children] == ["Please select a model."]
    register(panel, register_buttons, "ex-nothing")
    assert panel._snackbar.children == ["Nothing to register."]

    empty = make_project("ex")
    panel = ExplainabilityPanel(empty)
    assert panel.dataset_list == [] and panel.model_select.items == []
    panel.show_panel()
    assert [a.children[0] for a in panel.global_output_widgets.children] == ["Please select a registered dataset."]
