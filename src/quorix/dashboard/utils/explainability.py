"""The explainability views: the suite's explain and interpret results shaped for the panel.

``Explainability`` wraps one test suite and offers the eight views of the explainability
panel: global feature importance and global effect, each as a post-hoc explanation and
as the model's own interpretation, and four one-sample views.  Every number comes from
the suite's operations; a view only picks the operation that suits the model (by the
exact class name of the model), takes one expert's share of a mixture-of-experts result,
and patches the chart option tree (size, left margin, highlight colour, link ids, click
event).  The two global importance views also register a click callback with
``qxcharts``: a click on a feature's bar draws that feature's effect chart into the
panel's second chart area.
"""

from __future__ import annotations

import contextlib
import copy
import io
import time
from typing import Optional  # noqa: F401  (annotation texts)

import qxcharts
import qxcharts.render.utils
from quorix.utils.calls import compiled
from quorix.utils.results import ValidationResult

__all__ = ["Explainability"]

HIGHLIGHT = "#ff7f0e"

DECISION_TREE = ("QxDecisionTreeRegressor", "QxDecisionTreeClassifier")
LINEAR = ("QxElasticNet", "QxLogisticRegression")
RELU_NETWORK = ("QxReLUDNNRegressor", "QxReLUDNNClassifier")
MIXTURE_OF_EXPERTS = ("QxMoERegressor", "QxMoEClassifier")

NO_LLM = "No llm for this feature"


def _size_record(figsize):
    """The chart's "figsize" entry made from a (width, height) pair."""
    if len(figsize) < 2:
        raise IndexError("figsize must hold a width and a height, got %r" % (figsize,))
    return {"width": figsize[0], "height": figsize[1]}


def _event_id():
    # the wall-clock time in seconds, in the shortest text that reads back the same
    return repr(time.time())


def _event_entry(event_id, link_id):
    return {"type_": "click", "event_id": event_id, "link_id": link_id, "task": "singleselect"}


def _expert_share(result, model_idx):
    """One expert's part of a mixture-of-experts result, as a result of its own."""
    key = str(model_idx)
    return ValidationResult(
        key=result.key,
        model=result.model,
        inputs=result.inputs,
        value=result.value[key],
        table=result.table[key],
        options=result.options[key],
    )


def _patch_importance(options, figsize, auto_size):
    """Mark the top feature's bar, set the left margin and the size of an importance chart."""
    options["series"][0]["data"][-1]["itemStyle"]["color"] = HIGHLIGHT
    options["grid"]["left"] = "5%"
    if auto_size:
        options["auto_size"] = False
    options["figsize"] = _size_record(figsize)


def _card_chart(options, figsize):
    """Left margin and size of a chart drawn in a panel card."""
    grid = options.get("grid")
    if grid is None:
        # tree charts carry no grid of their own; one is harmless for them
        grid = options["grid"] = {}
    grid["left"] = "5%"
    options["figsize"] = _size_record(figsize)


def _add_suffix(options, suffix):
    title = options.get("title")
    if isinstance(title, dict) and "text" in title:
        title["text"] = str(title["text"]) + suffix


@contextlib.contextmanager
def _muted():
    """A scope whose printed and displayed output is never shown."""
    import ipywidgets

    sink = io.StringIO()
    with ipywidgets.Output(), contextlib.redirect_stdout(sink), contextlib.redirect_stderr(sink):
        yield


class Explainability:
    """The explainability panel's views on one test suite.

    Parameters
    ----------
    ts : LocalTestSuite
        The suite on the panel's data set and model; every view calls its operations.
    model_name : str, default=""
        The class name of the suite's model (such as "QxMoERegressor"); it selects the
        suite operations of the interpretation views.
    """

    @compiled
    def __init__(self, ts, model_name: str = ""):
        self.ts = ts
        self.model_name = model_name

    # ------------------------------------------------------------------ families
    def _family(self):
        name = self.model_name
        if name in DECISION_TREE:
            return "tree"
        if name in LINEAR:
            return "linear"
        if name in RELU_NETWORK:
            return "relu"
        if name in MIXTURE_OF_EXPERTS:
            return "moe"
        return "other"

    # ------------------------------------------------------- global explanations
    @compiled
    def explain_fi_overall(self, link_id: str, dataset: str = "test", figsize: tuple = (400, 400)):
        """Permutation feature importance, its top bar marked and its bars linked to partial
        dependence charts drawn in the chart area ``link_id``.

        Returns a copy of the suite's "explain_pfi" result whose options carry the click
        event ("event" → "event_id" is the id to read the clicked feature back with).
        """
        _size_record(figsize)
        result = self.ts.explain_pfi(dataset=dataset)
        result = copy.deepcopy(result)
        options = result.options
        options["series"][0]["data"][-1]["itemStyle"]["color"] = HIGHLIGHT
        options["grid"]["left"] = "5%"
        options["figsize"] = _size_record(figsize)

        def plot_explain(js_input, py_input):
            ts, size, target = py_input["ts"], py_input["figsize"], py_input["link_id"]
            feature = js_input["selected"]
            chart = ts.explain_pdp(features=feature, dataset=dataset).options
            chart["figsize"] = _size_record(size)
            chart["link_id"] = target
            chart["auto_size"] = False
            return qxcharts.render.utils.qxcharts_plot(chart, return_html=True, silent=True)

        event_id = _event_id()
        options["event"] = _event_entry(event_id, link_id)
        record = {"ts": self.ts, "figsize": figsize, "link_id": link_id, "func": plot_explain}
        qxcharts.add_share_data(id=event_id, data=record)
        return result

    @compiled
    def explain_gloabl_effect(self, default_feature: str, chart_id: Optional[str], dataset: str = "test",
                              figsize: tuple = (400, 400)):
        """Partial dependence of one feature, drawn into the chart area ``chart_id`` (None:
        not linked).  Whatever the suite prints meanwhile is not shown."""
        _size_record(figsize)
        failure = None
        with _muted():
            try:
                result = self.ts.explain_pdp(features=default_feature, dataset=dataset)
            except BaseException as exc:  # re-raised once the muted scope is left
                failure = exc
        if failure is not None:
            raise failure
        result = copy.deepcopy(result)
        options = result.options
        options["auto_size"] = False
        options["link_id"] = chart_id
        options["chart_id"] = chart_id
        options["figsize"] = _size_record(figsize)
        return result

    # ----------------------------------------------------- global interpretations
    @compiled
    def interpret_fi_overall(self, link_id: str, dataset: str = "test", model_idx: int = 0,
                             figsize: tuple = (400, 400)):
        """The model's own feature importance, its top bar marked and its bars linked to the
        model's effect charts drawn in the chart area ``link_id``.

        A decision tree shows its global tree instead (returned as the suite gave it, with
        no click link); a mixture of experts shows expert ``model_idx``.
        """
        _size_record(figsize)
        family = self._family()
        if family == "tree":
            return self.ts.interpret_global_tree()
        result = copy.deepcopy(self.ts.interpret_fi(dataset=dataset))
        if family == "moe":
            result = _expert_share(result, model_idx)
        _patch_importance(result.options, figsize, auto_size=True)

        facade = self

        def plot_interpret(js_input, py_input):
            ts, size, target = py_input["ts"], py_input["figsize"], py_input["link_id"]
            feature = js_input["selected"]
            kind = facade._family()
            if kind == "relu":
                chart = ts.interpret_lin_profile(feature=feature, dataset=dataset).options
            elif kind == "moe":
                chart = ts.interpret_effects(features=feature, dataset=dataset).options[str(model_idx)]
            else:
                chart = ts.interpret_effects(features=feature, dataset=dataset).options
            if chart is None:
                return NO_LLM
            chart["auto_size"] = False
            chart["figsize"] = _size_record(size)
            chart["link_id"] = target
            return qxcharts.render.utils.qxcharts_plot(chart, return_html=True, silent=True)

        event_id = _event_id()
        result.options["event"] = _event_entry(event_id, link_id)
        record = {"ts": self.ts, "figsize": figsize, "link_id": link_id, "func": plot_interpret}
        qxcharts.add_share_data(id=event_id, data=record)
        return result

    @compiled
    def interpret_global_effect(self, chart_id: Optional[str], defalut_feature: str, dataset: str = "test",
                                model_idx: int = 0, figsize: tuple = (400, 400)):
        """The model's own effect of one feature (a ReLU network: the profile of its local
        linear models), drawn into the chart area ``chart_id`` (None: not linked).

        The result's options stay None when the feature has no chart to draw.
        """
        _size_record(figsize)
        family = self._family()
        if family == "relu":
            result = self.ts.interpret_lin_profile(feature=defalut_feature, dataset=dataset)
        else:
            result = self.ts.interpret_effects(features=defalut_feature, dataset=dataset)
        result = copy.deepcopy(result)
        if family == "moe":
            result = _expert_share(result, model_idx)
        options = result.options
        if options is not None:
            options["auto_size"] = False
            options["figsize"] = _size_record(figsize)
            options["link_id"] = chart_id
        return result

    # ------------------------------------------------------------- local views
    def _post_hoc(self, result, title, figsize):
        result = copy.deepcopy(result)
        options = result.options
        options["title"] = {"text": title, "textStyle": {"fontSize": 15}, "left": "center"}
        _card_chart(options, figsize)
        return result

    @compiled
    def explain_local_lime(self, dataset: str = "test", sample_idx: int = 0, figsize: tuple = (400, 400)):
        """LIME explanation of row ``sample_idx`` of the split, titled "LIME"."""
        _size_record(figsize)
        result = self.ts.explain_lime(dataset=dataset, sample_index=sample_idx)
        return self._post_hoc(result, "LIME", figsize)

    @compiled
    def explain_local_shap(self, dataset: str = "test", sample_idx: int = 0, figsize: tuple = (400, 400)):
        """Kernel SHAP explanation of row ``sample_idx`` (against a baseline of 100 rows),
        titled "SHAP"."""
        _size_record(figsize)
        result = self.ts.explain_shap(dataset=dataset, sample_index=sample_idx, baseline_sample_size=100)
        return self._post_hoc(result, "SHAP", figsize)

    def _pointwise(self, result, model_idx, suffix, figsize):
        result = copy.deepcopy(result)
        options = result.options
        if self._family() == "moe":
            options = options[str(model_idx)]
        if suffix:
            _add_suffix(options, suffix)
        _card_chart(options, figsize)
        result.options = options
        return result

    @compiled
    def interpret_fi_pointwise(self, dataset: str = "test", sample_idx: int = 0, model_idx: int = 0,
                               figsize: tuple = (400, 400)):
        """The model's own feature importance of row ``sample_idx`` (a decision tree: the
        tree with the row's decision path), its title marked " (FI)"."""
        _size_record(figsize)
        family = self._family()
        if family == "tree":
            result = self.ts.interpret_local_tree(dataset=dataset, sample_index=sample_idx)
            return self._pointwise(result, model_idx, None, figsize)
        if family in ("linear", "relu"):
            result = self.ts.interpret_linear_fi_pointwise(dataset=dataset, sample_index=sample_idx)
        else:
            result = self.ts.interpret_fi_pointwise(dataset=dataset, sample_index=sample_idx)
        return self._pointwise(result, model_idx, " (FI)", figsize)

    @compiled
    def interpret_ei_pointwise(self, dataset: str = "test", sample_idx: int = 0, model_idx: int = 0,
                               figsize: tuple = (400, 400)):
        """The model's own effect importance of row ``sample_idx``, its title marked
        " (EI)"; None for decision trees, linear models and ReLU networks."""
        _size_record(figsize)
        if self._family() in ("tree", "linear", "relu"):
            return None
        result = self.ts.interpret_ei_pointwise(dataset=dataset, sample_index=sample_idx)
        return self._pointwise(result, model_idx, " (EI)", figsize)
