"""The explainability facade: which suite operation each view calls per model family, the
chart patches, the click links and the refusals."""

import copy

import ipywidgets
import pytest

import qxcharts
from qxcharts.render.events import handle_click
from quorix.dashboard.utils.explainability import Explainability
from quorix.testsuite.validation_suite import LocalTestSuite
from quorix.utils.results import ValidationResult

from .helpers import chart_of

FEATURES = ["x2", "c", "x1"]  # ascending importance: x1 is the top bar


def importance_chart():
    return qxcharts.barplot(x=FEATURES, y=[0.1, 0.2, 0.3], orient="horizontal").set_title("FI").render()


def line_chart(title="Effect"):
    return qxcharts.lineplot(x=[0, 1, 2], y=[0.0, 1.0, 0.5]).set_title(title).render()


def tree_chart():
    options = qxcharts.treeplot([{"name": "root", "id": 0}]).render()
    options.pop("grid", None)  # tree charts may carry no grid
    return options


class RecordingSuite:
    """A suite whose operations record their keywords and return fresh results."""

    def __init__(self, moe=False, no_profile=()):
        self.calls = []
        self.moe = moe
        self.no_profile = set(no_profile)
        self.returned = []

    def _result(self, key, make):
        if self.moe:
            result = ValidationResult(key=key, data="toy", model="m", inputs={"dataset": "test"},
                                      value={k: "value-" + k for k in "0123"},
                                      table={k: "table-" + k for k in "0123"},
                                      options={k: make() for k in "0123"})
            for k in "0123":
                result.options[k]["expert"] = k
        else:
            result = ValidationResult(key=key, data="toy", model="m", inputs={"dataset": "test"},
                                      value="value", table="table", options=make())
        self.returned.append(result)
        return result

    def _op(name, make, per_expert=True):
        def op(self, **kwargs):
            self.calls.append((name, kwargs))
            if not per_expert:
                result = ValidationResult(key=name, options=make())
                self.returned.append(result)
                return result
            return self._result(name, make)
        op.__name__ = name
        return op

    explain_pfi = _op("explain_pfi", importance_chart, per_expert=False)
    explain_pdp = _op("explain_pdp", line_chart, per_expert=False)
    explain_lime = _op("explain_lime", lambda: line_chart("from LIME"), per_expert=False)
    explain_shap = _op("explain_shap", lambda: line_chart("from SHAP"), per_expert=False)
    interpret_fi = _op("interpret_fi", importance_chart)
    interpret_effects = _op("interpret_effects", line_chart)
    interpret_global_tree = _op("interpret_global_tree", tree_chart, per_expert=False)
    interpret_local_tree = _op("interpret_local_tree", tree_chart, per_expert=False)
    interpret_linear_fi_pointwise = _op("interpret_linear_fi_pointwise", lambda: line_chart("T"), per_expert=False)
    interpret_fi_pointwise = _op("interpret_fi_pointwise", lambda: line_chart("T"))
    interpret_ei_pointwise = _op("interpret_ei_pointwise", lambda: line_chart("T"))

    def interpret_lin_profile(self, **kwargs):
        self.calls.append(("interpret_lin_profile", kwargs))
        make = (lambda: None) if kwargs["feature"] in self.no_profile else line_chart
        return ValidationResult(key="interpret_lin_profile", options=make())


FAMILIES = {
    "tree": "QxDecisionTreeClassifier",
    "linear": "QxElasticNet",
    "relu": "QxReLUDNNRegressor",
    "moe": "QxMoEClassifier",
    "other": "",
    "subclass": "QxDecisionTreeRegressorPlus",  # only the exact class name counts
}

D, S = {"dataset": "train"}, {"dataset": "train", "sample_index": 3}
# (view, family, expected operation or None, its keywords, title of the returned chart)
DISPATCH = [
    ("explain_local_lime", "tree", "explain_lime", S, "LIME"),
    ("explain_local_shap", "moe", "explain_shap", dict(S, baseline_sample_size=100), "SHAP"),
    ("interpret_fi_pointwise", "tree", "interpret_local_tree", S, None),
    ("interpret_fi_pointwise", "linear", "interpret_linear_fi_pointwise", S, "T (FI)"),
    ("interpret_fi_pointwise", "relu", "interpret_linear_fi_pointwise", S, "T (FI)"),
    ("interpret_fi_pointwise", "moe", "interpret_fi_pointwise", S, "T (FI)"),
    ("interpret_fi_pointwise", "other", "interpret_fi_pointwise", S, "T (FI)"),
    ("interpret_fi_pointwise", "subclass", "interpret_fi_pointwise", S, "T (FI)"),
    ("interpret_ei_pointwise", "tree", None, None, None),
    ("interpret_ei_pointwise", "linear", None, None, None),
    ("interpret_ei_pointwise", "relu", None, None, None),
    ("interpret_ei_pointwise", "moe", "interpret_ei_pointwise", S, "T (EI)"),
    ("interpret_ei_pointwise", "other", "interpret_ei_pointwise", S, "T (EI)"),
    ("interpret_global_effect", "tree", "interpret_effects", dict(D, features="x1"), "Effect"),
    ("interpret_global_effect", "relu", "interpret_lin_profile", dict(D, feature="x1"), "Effect"),
    ("interpret_global_effect", "moe", "interpret_effects", dict(D, features="x1"), "Effect"),
    ("explain_gloabl_effect", "relu", "explain_pdp", dict(D, features="x1"), "Effect"),
    ("interpret_fi_overall", "linear", "interpret_fi", D, "FI"),
    ("interpret_fi_overall", "moe", "interpret_fi", D, "FI"),
    ("explain_fi_overall", "tree", "explain_pfi", D, "FI"),
]

ARGS = {
    "explain_local_lime": dict(dataset="train", sample_idx=3, figsize=(300, 200)),
    "explain_local_shap": dict(dataset="train", sample_idx=3, figsize=(300, 200)),
    "interpret_fi_pointwise": dict(dataset="train", sample_idx=3, model_idx=2, figsize=(300, 200)),
    "interpret_ei_pointwise": dict(dataset="train", sample_idx=3, model_idx=2, figsize=(300, 200)),
    "interpret_global_effect": dict(chart_id="area", defalut_feature="x1", dataset="train", model_idx=2,
                                    figsize=(300, 200)),
    "explain_gloabl_effect": dict(default_feature="x1", chart_id="area", dataset="train", figsize=(300, 200)),
    "interpret_fi_overall": dict(link_id="area", dataset="train", model_idx=2, figsize=(300, 200)),
    "explain_fi_overall": dict(link_id="area", dataset="train", figsize=(300, 200)),
}


@pytest.mark.parametrize("view, family, operation, keywords, title", DISPATCH)
def test_views_call_the_suite_operation_of_the_family(view, family, operation, keywords, title):
    suite = RecordingSuite(moe=family == "moe")
    facade = Explainability(suite, model_name=FAMILIES[family])
    result = getattr(facade, view)(**ARGS[view])

    if operation is None:
        assert result is None and suite.calls == []
        return
    assert suite.calls == [(operation, keywords)]
    options = result.options
    assert options["figsize"] == {"width": 300, "height": 200}
    if view != "interpret_global_effect" and view != "explain_gloabl_effect":
        assert options["grid"]["left"] == "5%"
    if title is None:
        assert "title" not in options  # the tree chart keeps what it had
    else:
        assert options["title"]["text"] == title
    if view in ("explain_local_lime", "explain_local_shap"):
        assert options["title"] == {"text": title, "textStyle": {"fontSize": 15}, "left": "center"}
    if family == "moe" and view.startswith("interpret"):
        assert options["expert"] == "2"
        if view in ("interpret_fi_pointwise", "interpret_ei_pointwise"):
            # the local views keep every expert's value and table
            assert result.value == {k: "value-" + k for k in "0123"}
        else:
            assert (result.value, result.table, result.data) == ("value-2", "table-2", None)
            assert (result.key, result.model, result.inputs) == (operation, "m", {"dataset": "test"})


def test_local_views_leave_the_suite_result_alone_and_add_one_suffix():
    suite = RecordingSuite()
    facade = Explainability(suite)
    first = facade.interpret_fi_pointwise()
    second = facade.interpret_fi_pointwise()
    assert first.options["title"]["text"] == second.options["title"]["text"] == "T (FI)"
    assert suite.returned[0].options["title"]["text"] == "T"
    assert first.options["figsize"] == {"width": 400, "height": 400}


@pytest.fixture
def shared(monkeypatch):
    """The click-link records registered through qxcharts.add_share_data."""
    records = []
    real = qxcharts.add_share_data

    def spy(id, data):  # noqa: A002
        records.append((id, data))
        return real(id=id, data=data)

    monkeypatch.setattr(qxcharts, "add_share_data", spy)
    return records


def test_post_hoc_importance_links_its_bars_to_partial_dependence(shared):
    suite = RecordingSuite()
    facade = Explainability(suite, model_name="QxXGBClassifier")
    older = facade.explain_fi_overall(link_id="area", dataset="train", figsize=(300, 200))
    newer = facade.explain_fi_overall(link_id="area", dataset="test")

    options = older.options
    assert [item["itemStyle"].get("color") for item in options["series"][0]["data"]] == [None, None, "#ff7f0e"]
    assert options["grid"]["left"] == "5%" and options["auto_size"] is True  # left as the suite made it
    event = options["event"]
    assert list(event) == ["type_", "event_id", "link_id", "task"]
    assert (event["type_"], event["link_id"], event["task"]) == ("click", "area", "singleselect")
    assert repr(float(event["event_id"])) == event["event_id"]  # seconds since the epoch
    event_id, record = shared[0]
    assert event_id == event["event_id"] and list(record) == ["ts", "figsize", "link_id", "func"]
    assert record["ts"] is suite and record["figsize"] == (300, 200) and record["link_id"] == "area"

    # a click on the older chart draws on the split of that chart
    html = handle_click(event["event_id"], {"selected": "c"}, "area")
    assert suite.calls[-1] == ("explain_pdp", {"features": "c", "dataset": "train"})
    drawn = chart_of(html)["meta"]
    assert drawn["link_id"] == "area" and drawn["auto_size"] is False
    assert drawn["figsize"] == {"width": 300, "height": 200}
    handle_click(newer.options["event"]["event_id"], {"selected": "x2"}, "area")
    assert suite.calls[-1] == ("explain_pdp", {"features": "x2", "dataset": "test"})


def test_interpretation_click_follows_the_family(shared):
    moe = RecordingSuite(moe=True)
    result = Explainability(moe, "QxMoERegressor").interpret_fi_overall(link_id="L", model_idx=3)
    assert result.options["auto_size"] is False and result.options["expert"] == "3"
    html = handle_click(result.options["event"]["event_id"], {"selected": "x1"}, "L")
    assert moe.calls[-1] == ("interpret_effects", {"features": "x1", "dataset": "test"})
    assert chart_of(html)["meta"]["link_id"] == "L"
    assert moe.returned[-1].options["3"]["auto_size"] is False  # the kept expert's chart was drawn

    relu = RecordingSuite(no_profile={"c"})
    facade = Explainability(relu, "QxReLUDNNClassifier")
    result = facade.interpret_fi_overall(link_id="L")
    event_id = result.options["event"]["event_id"]
    assert handle_click(event_id, {"selected": "c"}, "L") == "No llm for this feature"
    assert relu.calls[-1] == ("interpret_lin_profile", {"feature": "c", "dataset": "test"})
    assert handle_click(event_id, {"selected": "x1"}, "L").startswith("<div")
    # no local linear model: the effect view hands back no chart, unpatched
    assert facade.interpret_global_effect(chart_id="L", defalut_feature="c").options is None

    tree = RecordingSuite()
    before = len(shared)
    result = Explainability(tree, "QxDecisionTreeRegressor").interpret_fi_overall(link_id="L")
    assert result is tree.returned[-1]  # handed on unchanged
    assert tree.calls == [("interpret_global_tree", {})]
    assert "event" not in result.options and len(shared) == before


def test_effect_views_write_the_chart_id():
    facade = Explainability(RecordingSuite())
    unlinked = facade.explain_gloabl_effect(default_feature="x1", chart_id=None)
    assert (unlinked.options["link_id"], unlinked.options["chart_id"], unlinked.options["auto_size"]) == (
        None, None, False)
    linked = facade.interpret_global_effect("area", "x1")
    assert linked.options["link_id"] == "area" and linked.options["figsize"] == {"width": 400, "height": 400}


class NoisySuite(RecordingSuite):
    def explain_pdp(self, **kwargs):
        print("computing partial dependence")
        if kwargs["features"] == "nope":
            raise ValueError("Invalid argument for features")
        return super().explain_pdp(**kwargs)


@pytest.mark.parametrize("swallowing_output", [False, True], ids=["plain", "kernel-like output scope"])
def test_global_effect_mutes_the_suite_and_reraises_its_error(swallowing_output, monkeypatch, capsys):
    if swallowing_output:
        # inside a kernel the output widget keeps an error to itself and reports it handled
        monkeypatch.setattr(ipywidgets.Output, "__exit__", lambda self, *exc: True)
    facade = Explainability(NoisySuite())
    assert facade.explain_gloabl_effect("x1", "area").options["chart_id"] == "area"
    with pytest.raises(ValueError, match="Invalid argument for features"):
        facade.explain_gloabl_effect("nope", "area")
    assert "computing" not in capsys.readouterr().out


@pytest.mark.parametrize("call, argument", [
    (lambda f: f.explain_local_lime(sample_idx=True), "sample_idx"),
    (lambda f: f.explain_local_shap(figsize=[400, 400]), "figsize"),
    (lambda f: f.interpret_fi_pointwise(model_idx=1.0), "model_idx"),
    (lambda f: f.interpret_ei_pointwise(dataset=None), "dataset"),
    (lambda f: f.explain_fi_overall(link_id=None), "link_id"),
    (lambda f: f.interpret_fi_overall("L", model_idx=False), "model_idx"),
    (lambda f: f.explain_gloabl_effect(default_feature="x1", chart_id=3), "chart_id"),
    (lambda f: f.interpret_global_effect(None, defalut_feature=("x1",)), "defalut_feature"),
    (lambda f: f.explain_gloabl_effect(default_feature="x1"), "positional argument"),  # chart_id has no default
])
def test_wrong_argument_kinds_are_refused_before_the_suite_runs(call, argument):
    suite = RecordingSuite()
    with pytest.raises(TypeError, match=argument):
        call(Explainability(suite, "QxMoERegressor"))
    assert suite.calls == []


def test_model_name_must_be_text():
    with pytest.raises(TypeError, match="model_name"):
        Explainability(RecordingSuite(), model_name=None)
    with pytest.raises(IndexError, match="figsize"):
        Explainability(RecordingSuite()).explain_local_lime(figsize=(400,))


def test_views_on_the_real_suite(ds, models):
    xgb = Explainability(LocalTestSuite(ds, model=models["xgb"]), "QxXGBRegressor")
    importance = xgb.explain_fi_overall(link_id="area", figsize=(300, 200))
    top = importance.options["series"][0]["x_value"][-1]
    assert importance.key == "explain_pfi"
    html = handle_click(importance.options["event"]["event_id"], {"selected": top}, "area")
    assert chart_of(html)["meta"]["link_id"] == "area"
    assert xgb.explain_local_shap(sample_idx=1).options["title"]["text"] == "SHAP"

    suite = LocalTestSuite(ds, model=models["tree"])
    tree = Explainability(suite, "QxDecisionTreeRegressor")
    kept = copy.deepcopy(suite.interpret_global_tree().options)
    global_tree = tree.interpret_fi_overall(link_id="area")
    assert global_tree.key == "interpret_tree_global" and "event" not in global_tree.options
    assert set(global_tree.options) - {"chart_id"} == set(kept) - {"chart_id"}
    local = tree.interpret_fi_pointwise(sample_idx=2, figsize=(300, 200))
    assert local.key == "interpret_tree_local" and local.options["grid"]["left"] == "5%"
    assert tree.interpret_ei_pointwise() is None
