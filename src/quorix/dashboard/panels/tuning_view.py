"""The model tuning panel: search space, parameter rows, grid and random search, and
registering a tuned model.

The panel has one tab ("tune", shown as "Training").  Each build of the tab makes a new tab
state (:class:`_TuneTab`) whose handlers share it: the tuned-parameter rows and the
fixed-parameter rows, the Tune button's run (a grid or random search of
``quorix.models.tune`` on one 80/20 hold-out split of the train split), the parallel
coordinates chart and the tuning leaderboard, and the register icon of a leaderboard row,
which trains that configuration in the panel's model zoo and registers it for the
experiment.

Layout of the tab (the "output_area" of "tune"), by position::

    [0] parameter card   .children[1].children[0] = area  (tuned rows)
                         .children[2].children[0] = ADD (tuned)
                         .children[5].children[0] = area2 (fixed rows)
                         .children[6].children[0] = ADD (fixed)
                         .children[7].children[0] = progress bar
    [1] action row       .children[0].children[0] = Tune, .children[1].children[0] = "Model Name"
    [2] output card      .children[0].children[0] = the output area of the run
    [3] leaderboard card (``register_card``), hidden until a run shows it

A tuned row is a ``Row`` of 3 columns (parameter select, categories, close button) or of
6 columns (parameter select, scale, minimum, maximum, grid size, close button); a fixed row
has 3 columns (parameter select, value, close button).  Each column's first child is its
input widget.
"""

from __future__ import annotations

import copy
import math

import ipyvuetify as v
import ipywidgets as widgets
import numpy as np
import pandas as pd  # noqa: F401  (the tuners' tables are data frames)
import qxcharts
from IPython.display import clear_output, display
from sklearn.model_selection import train_test_split

from quorix.dashboard.custom_widgets import QuorixRegisterDataTable
from quorix.dashboard.panels._leaderboard import LeaderboardMixin, card_row, card_title, default_model_name
from quorix.dashboard.panels._guard import into
from quorix.dashboard.panels.base import BasePanel
from quorix.dashboard.panels.component import (
    Select,
    TextField,
    build_alert,
    custom_snackbar,
    get_param_tune_widget,
    get_param_widget,
)
from quorix.dashboard.panels.config import (
    MODEL_DICT,
    MODEL_NAME_DICT,
    MODEL_NAME_GENERAL,
    MODEL_PARAM_DICT,  # noqa: F401  (the panel completes its own copy, never this table)
)
from quorix.models.model_catalog import LocalModelZoo as ModelZoo
from quorix.models.tune import ModelTuneGridSearch, ModelTuneRandomSearch
from quorix.models.tune.utils import visualize_parallel_plot
from quorix.utils import numerals
from quorix.utils.constraints import refusal
from quorix.utils.calls import compiled
from quorix.utils.constants import CLASSIFICATION_METRICS, REGRESSION_METRICS
from quorix.utils.results import ValidationResult

__all__ = ["ModelTunePanel"]

REGRESSION = "Regression"

# Declared type -> the name shown in a row's label ("Parameter: <name>").  The run reads
# the integer flag back from that label.
type_dict = {str: "Categorical", int: "Integer", float: "Continuous", list: "List", bool: "Boolean"}

# Size of a tuning widget group -> the ``sm`` widths of its columns.
width_dict = {4: [2, 2, 2, 2]}

_FIELD = dict(variant="outlined", density="compact", hide_details=True)

# The most values a "Grid Size" field asks of a parameter: as many as the random search's
# dense list (no grid size), and far more than a search can try; a larger typed grid
# ("1e12") would only build its list for ever.
MAX_GRID = 10000

# The row of the "Search Iterations" field, for the base's number rule.
_ITERATIONS = {"label": "Search Iterations", "type": int, "default": "5", "info": {"min": 1}}


def _task_metrics(task_type):
    return REGRESSION_METRICS if task_type == REGRESSION else CLASSIFICATION_METRICS


def _class_name(model_type, task_type):
    """The model class of ``model_type`` for the task: position 0 for regression, else 1."""
    return MODEL_NAME_DICT[model_type][0 if task_type == REGRESSION else 1]


def _panel_zoo(panel):
    """The zoo that receives the tuned models: on the panel's data set, recording into the
    tracking-store experiment "<data set>:<experiment>".  A panel without data (a project
    with no data set yet) keeps the project's own zoo, so that no store experiment is made
    for a data set that does not exist."""
    ds = panel.ds
    if ds is None or ds.data is None:
        return panel.experiment.mz
    return ModelZoo(ds, experiment_name=ds.name + ":" + panel.experiment.name)


def _plain(value):
    """A table cell as the browser table takes it (NumPy scalars unwrapped, NaN empty)."""
    if isinstance(value, np.generic):
        value = value.item()
    if isinstance(value, float) and not math.isfinite(value):
        return None
    return value


def _decimals(step):
    """Decimal places of the last digit of the step's shortest round-trip text."""
    text = repr(float(step))
    mantissa, _, exponent = text.partition("e")
    digits = len(mantissa.partition(".")[2])
    return abs(int(exponent or 0) - digits)


def _grid_problem(grid_, method, integer):
    """The search space's refusal of a grid size (None: none, the random search's dense
    list), or None when it takes it; the grid size is a whole number or None."""
    if grid_ is None:
        if integer:
            return "n_grid cannot be None when type is integer"
        if method == "Grid":
            return "n_grid cannot be None when method is grid"
        return None
    if grid_ < 1:
        return "n_grid must larger than 0"
    return None


def _grid_field_problem(label, grid_, method, integer):
    """The refusal of a "Grid Size" field's grid size: the search space's own, then the
    field's bound (``MAX_GRID``); None when the field takes it."""
    problem = _grid_problem(grid_, method, integer)
    if problem is None and grid_ is not None and grid_ > MAX_GRID:
        problem = refusal(label, "a whole number from 1 to %d" % MAX_GRID, grid_)
    return problem


def _col(widget, sm):
    return v.Col(class_="d-flex py-0", cols="14", sm=sm, children=[widget])


def _close_button():
    return v.Btn(color="primary", variant="outlined", icon=True, class_="qx-row-close",
                 children=[v.Icon(children=["mdi-window-close"])])


def _value_columns(tune_widget):
    """The middle columns of a tuned row: one for a single widget, one per group element."""
    if isinstance(tune_widget, (tuple, list)):
        widths = width_dict[len(tune_widget)]
        return [_col(element, str(widths[i])) for i, element in enumerate(tune_widget)]
    return [_col(tune_widget, "8")]


def _leaderboard(table, metrics):
    """(headers, items, sort_asc) of the tuning leaderboard from a tuner's table.

    The rank columns and "Time" are dropped, the candidate position leads as "index", the
    metric columns are rounded to 4 decimals; ``sort_asc`` is true when the best-ranked
    (first) row scores above the last one on the first metric.
    """
    board = table.iloc[:, :table.shape[1] - (len(metrics) + 1)].copy()
    for metric in metrics:
        board[metric] = board[metric].round(4)
    first = board[metrics[0]]
    asc = bool(first.iloc[0] > first.iloc[-1]) if len(board) else False
    columns = ["index"] + [str(c) for c in board.columns]
    headers = [{"text": c, "value": c} for c in columns] + [{"text": "Register", "value": "register"}]
    items = []
    for position, row in zip(board.index, board.itertuples(index=False)):
        cells = [_plain(position)] + [_plain(cell) for cell in row]
        items.append(dict(zip(columns, cells)))
    return headers, items, asc


class _TuneTab:
    """The state of one build of the tuning tab, shared by its handlers.

    ``panel`` is the tuning panel; ``mute_train`` captures what the search and the training
    print (never on screen); ``tune_out`` is the tab's output card; ``register_out``, under
    the leaderboard, says why the last register click registered nothing; ``area`` and ``area2``
    hold the tuned and the fixed rows; ``available_tuning_param`` the tunable parameters of
    the model class; ``new_model_name`` the "Model Name" field.
    """

    def __init__(self, panel):
        self.panel = panel

    # ----------------------------------------------------------------------------------
    # Tuned-parameter rows
    # ----------------------------------------------------------------------------------

    def _tune_widget(self, spec):
        tune_widget = get_param_tune_widget(param_value=spec["default"], param_type=spec["type"],
                                            param_widget_info=spec.get("info"))
        if self.panel.method_select.v_model == "Random" and spec["type"] is float:
            tune_widget[-1].v_model = ""
        return tune_widget

    def add_one_line(self, widget, event, data):
        """ADD under "Tuning Parameters": append a tuned row for the first tunable parameter."""
        minus_but = _close_button()
        names = list(self.available_tuning_param)
        new_select = Select(items=names, v_model=names[0], label="Parameter", class_="qx-tune-param", **_FIELD)
        spec = self.available_tuning_param[new_select.v_model]
        tune_widget = self._tune_widget(spec)
        new_select.label = "Parameter: " + type_dict[spec["type"]]
        columns = [_col(new_select, "3")] + _value_columns(tune_widget) + [_col(minus_but, "1")]
        row_widget = v.Row(class_="py-2", align="center", children=columns)

        def related_wid(widget, event, data):
            chosen = self.available_tuning_param[widget.v_model]
            group = self._tune_widget(chosen)
            widget.label = "Parameter: " + type_dict[chosen["type"]]
            middle = _value_columns(group)
            children = list(row_widget.children)
            row_widget.children = [children[0]] + middle + [children[-1]]

        def remove_wid(widget, event, data):
            row_widget.children = []
            self.area.children = [row for row in self.area.children if row.children]

        new_select.on_event("change", related_wid)
        minus_but.on_event("click", remove_wid)
        self.area.children = list(self.area.children) + [row_widget]

    # ----------------------------------------------------------------------------------
    # Fixed-parameter rows
    # ----------------------------------------------------------------------------------

    def add_one_line2(self, widget, event, data):
        """ADD under "Fixed Parameters": append a fixed row (its select starts on the first name)."""
        minus_but = _close_button()
        params = self.panel.model_param_dict[self.panel.model_obj]
        items = [name for name, spec in params.items() if spec["type"] is not list]
        new_select = Select(items=items, v_model=list(params)[0], label="Fixed Parameter",
                            class_="qx-fixed-param", **_FIELD)
        spec = params[new_select.v_model]
        new_select.label = "Parameter: " + type_dict[spec["type"]]
        value_widget = get_param_widget(label=spec["label"], default=spec["default"], type=spec["type"],
                                        info=spec.get("info"), hide_details=True)
        row_widget2 = v.Row(class_="py-2", align="center",
                            children=[_col(new_select, "3"), _col(value_widget, "4"), _col(minus_but, "1")])

        def related_wid2(widget, event, data):
            chosen = self.panel.model_param_dict[self.panel.model_obj][widget.v_model]
            widget.label = "Parameter: " + type_dict[chosen["type"]]
            column = _col(get_param_widget(label=chosen["label"], default=chosen["default"], type=chosen["type"],
                                           info=chosen.get("info"), hide_details=True), "4")
            children = list(row_widget2.children)
            children[-2] = column
            row_widget2.children = children

        def remove_wid(widget, event, data):
            # The emptied row stays in the area; the run skips rows without children.
            row_widget2.children = []

        new_select.on_event("change", related_wid2)
        minus_but.on_event("click", remove_wid)
        self.area2.children = list(self.area2.children) + [row_widget2]

    # ----------------------------------------------------------------------------------
    # Search method
    # ----------------------------------------------------------------------------------

    def iter_show(self, widget, event, data):
        """"Search Iterations" is shown for the random search only."""
        if data == "Grid":
            self.panel.grid_select.hide()
        elif data == "Random":
            self.panel.grid_select.show()

    # ----------------------------------------------------------------------------------
    # The tuning run
    # ----------------------------------------------------------------------------------

    def _stop(self, text, class_="mx-4 my-2"):
        """Refuse the run: ``text`` in the output card, the bar gone."""
        display(build_alert(text, class_=class_))
        self.model_train_progress.hide()

    def tune_model(self, widget, event, data):
        """Tune: read the rows, search, draw the chart and fill the leaderboard.

        The run's refusals show in the output card; its failures (and a Kernel Interrupt)
        reach the panel's guard, which shows them and hides the bar.
        """
        panel = self.panel
        self.model_train_progress.show()
        panel.model = MODEL_DICT[panel.model_obj]()
        with into(self.tune_out):
            clear_output()
            self._run(panel)

    def _field_problems(self, panel, specs, method):
        """Why number fields of the tab hold no usable number, each read by the dashboard's
        one rule of typed numbers and named by the field's label, the parameter's label and
        the text as typed: a tuned row's "Min" and "Max" inside the parameter's range, its
        "Grid Size" a whole number the search space takes (empty: none; the search space's
        own refusals) up to ``MAX_GRID``, a fixed row's value by the parameter's row, and
        "Search Iterations" of the random search a whole number of at least 1."""
        problems = []

        def check(row, text, label):
            problem = panel.number_problem(row, text, label=label)
            if problem is not None:
                problems.append(problem)

        for row in self.area.children:
            columns = row.children
            if len(columns) != 6:
                continue
            select = columns[0].children[0]
            spec = specs[select.v_model]
            label = spec.get("label", select.v_model)
            ends = dict(spec, type=float, default="0")  # an end is never left empty
            for position, field in ((2, "Min"), (3, "Max")):
                check(ends, columns[position].children[0].v_model, "%s (%s)" % (field, label))
            integer = select.label.split(": ")[-1] == "Integer"
            grid_label = "Grid Size (%s)" % label
            problem = numerals.typed(grid_label, columns[4].children[0].v_model, whole=True,
                                     rule=lambda grid: _grid_field_problem(grid_label, grid, method, integer))[1]
            if problem is not None:
                problems.append(problem)
        for row in self.area2.children:
            columns = row.children
            if columns and panel._is_number_row(specs[columns[0].children[0].v_model]):
                spec = specs[columns[0].children[0].v_model]
                check(spec, columns[1].children[0].v_model, spec.get("label", columns[0].children[0].v_model))
        if method == "Random":
            check(_ITERATIONS, panel.grid_select.v_model, _ITERATIONS["label"])
        return problems

    def _run(self, panel):
        specs = panel.model_param_dict[panel.model_obj]
        method = panel.method_select.v_model
        problems = self._field_problems(panel, specs, method)
        if problems:
            if method == "Random":  # no stale result: the leaderboard cannot be taken for this run's
                panel.new_search_result = panel.search_result = None
                panel.result_table.items = []
                panel.register_card.hide()
            return self._stop(" ".join(problems))
        param_space, special_param, categorical_params_dict = {}, {}, {}
        special_lists = {}  # name -> the chosen list behind its text in special_param
        for row in self.area.children:
            columns = row.children
            if not columns:
                continue
            name = columns[0].children[0].v_model
            if len(columns) == 3:
                values = columns[1].children[0].v_model
                categorical_params_dict[name] = values
                param_space[name] = values
            elif len(columns) == 6:
                integer = columns[0].children[0].label.split(": ")[-1] == "Integer"
                try:  # the numbers were checked: they read by the same rule
                    values = panel._get_search_space(
                        min_=numerals.number(columns[2].children[0].v_model),
                        max_=numerals.number(columns[3].children[0].v_model),
                        grid_=numerals.number(columns[4].children[0].v_model, whole=True),
                        method=method, integer=integer, transform=columns[1].children[0].v_model)
                except ValueError as error:  # a space the search refuses
                    return self._stop(str(error) or type(error).__name__)
                if name in param_space:
                    return self._stop("Repeated tuning parameters are not allowed")
                param_space[name] = values
        for row in self.area2.children:
            columns = row.children
            if not columns:
                continue
            name = columns[0].children[0].v_model
            if name in param_space:
                return self._stop("Same parameter cannot be tuned and fixed at the same time")
            spec = specs[name]
            value = columns[1].children[0].v_model
            if spec["type"] is list:
                items = list(value or [])
                special_param[name] = str(items)
                categorical_params_dict[name] = [str(items)]
                special_lists[name] = items
                panel.model.set_params(**{name: list(items)})
            else:
                param_space[name] = [panel.render_param(value, spec["type"])]
        if not param_space:
            self._stop("No parameter is set", class_="mx-4 py-2")
            panel.register_card.show()
            return

        positions = np.arange(len(panel.ds.train_x))
        train, valid = train_test_split(positions, test_size=0.2)
        cv = [(train, valid)]
        metrics = panel.metric_select.v_model
        panel.search_result = None
        try:
            with into(self.mute_train):
                if method == "Grid":
                    tuner = ModelTuneGridSearch(panel.ds, panel.model)
                    panel.search_result = tuner.run(param_grid=param_space, cv=cv, metric=metrics)
                elif method == "Random":
                    tuner = ModelTuneRandomSearch(panel.ds, panel.model)
                    iterations = numerals.number(panel.grid_select.v_model, whole=True)
                    panel.search_result = tuner.run(param_distributions=param_space, n_iter=iterations,
                                                    metric=metrics, cv=cv)
                else:
                    raise ValueError("Unknown search method %r." % (method,))
        except BaseException:  # a refusal, a failure or an interrupt: the guard shows it
            # No stale result: the previous leaderboard cannot be taken for this run's.
            panel.new_search_result = None
            panel.result_table.items = []
            panel.register_card.hide()
            raise

        new_search_result = panel.search_result.value
        if special_param:
            params = copy.deepcopy(new_search_result["params"])
            for record in params:
                record.update(special_param)
            new_search_result["params"] = params
        panel.new_search_result = new_search_result
        # What a register click applies: this run's model and its list-typed parameters.
        panel._tuned_model = panel.model
        panel._special_param = dict(special_param)
        panel._special_lists = special_lists

        width = panel.flex_width(cols=2)
        width = width if isinstance(width, str) else width / 100
        height = panel.flex_height() / 100
        options = visualize_parallel_plot(search_result=new_search_result,
                                          categorical_params_dict=categorical_params_dict, index=True,
                                          metric_list=metrics, figsize=(width, height))
        for axis in options["parallelAxis"]:
            spec = specs.get(axis["name"])
            if isinstance(spec, dict) and spec.get("type") is int:
                axis["min"] = None
                axis["max"] = None
        options["style"]["overflow"] = "hidden"
        qxcharts.qxcharts_plot(options)
        panel.switch_dict["tune"]["latest_result"] = ValidationResult(
            key="tune", data=panel.ds.name, model=panel.model.name, options=options)
        self.new_model_name.disabled = False

        headers, items, asc = _leaderboard(panel.search_result.table, list(metrics))
        panel.result_table.items = items
        panel.result_table.headers = headers
        panel.result_table.sort_metric = metrics[0]
        panel.result_table.sort_asc = asc
        self.model_train_progress.hide()
        panel.register_card.show()

    # ----------------------------------------------------------------------------------
    # Registering a tuned model
    # ----------------------------------------------------------------------------------

    def _refuse(self, text):
        """Show why a register click registered nothing; it stays until the next register click."""
        self.model_train_progress.hide()
        self.panel.result_table.disable_btn = False
        with self.register_out:
            clear_output()
            display(build_alert(text, class_="my-0"))

    def register_model(self, data):
        """The register icon of a leaderboard row: train its configuration and register it."""
        panel = self.panel
        with self.register_out:  # the previous click's refusal is answered or repeated now
            clear_output()
        panel.result_table.disable_btn = True
        self.model_train_progress.show()
        name = self.new_model_name.v_model
        name = "" if name is None else str(name)
        # A space, or a name the store refuses, is refused before anything is trained.
        problem = panel._model_name_problem(name)
        if problem is not None:
            return self._refuse(problem)
        position = int(data["index"])
        record = panel.new_search_result["params"][position]
        special_param = getattr(panel, "_special_param", {})
        special_lists = getattr(panel, "_special_lists", {})
        plain, lists = {}, {}
        for key, value in record.items():
            if key in special_lists and value == special_param.get(key):
                lists[key] = special_lists[key]
            else:
                plain[key] = value
        # Each registration owns its model: rows registered one after the other keep their
        # own parameters and fits.
        model = copy.deepcopy(panel._tuned_model)
        # A list-typed fixed parameter goes back to the model as its list, never as the
        # text that stands for it in the records.
        model.set_params(**plain, **{key: list(items) for key, items in lists.items()})
        zoo = panel.model_zoo
        had, before = name in zoo.models, zoo.models.get(name)
        zoo.add_model(model, name=name, replace=True)
        try:
            with into(self.mute_train):
                zoo.train(name)
        except BaseException:  # the guard shows it and gives the table its buttons back
            # Nothing untrained stays in the zoo under the name, and nothing is registered.
            if had:
                zoo.models[name] = before
            else:
                zoo.models.pop(name, None)
            raise
        self.model_train_progress.hide()
        panel.experiment.register_model(name=name, modelzoo=zoo)
        panel.snackbar.v_model = True
        panel.result_table.disable_btn = False


class ModelTunePanel(LeaderboardMixin, BasePanel):
    """Panel for tuning and registering models"""

    @compiled
    def __init__(self, experiment, data_select_disable=False, param_dict: dict = None):
        super().__init__(experiment=experiment, data_select_disable=data_select_disable, param_dict=param_dict)
        self.get_dataset_select(splitted=True)
        self.model_zoo = _panel_zoo(self)
        self.inverse_name_dict = {name: key for key, name in MODEL_NAME_GENERAL.items()}
        self.model_type_select = Select(label="Model Type", items=list(MODEL_NAME_GENERAL.values()),
                                        v_model="XGBoost", class_="my-2 qx-model-type", **_FIELD)
        self.result_table = QuorixRegisterDataTable(items=[], headers=[], style_="width: 100%")
        info = self._dataset_info()
        task_type, feature_names = info["task_type"], info["feature_names"]
        self.model_type = self.inverse_name_dict["XGBoost"]
        self.model_obj = _class_name(self.model_type, task_type)
        self.model_name = default_model_name(MODEL_NAME_GENERAL[self.model_type])
        self.method_select = Select(label="Search Method", items=["Grid", "Random"], v_model="Grid",
                                    class_="my-2 qx-search-method", **_FIELD)
        metrics = _task_metrics(task_type)
        self.metric_select = Select(label="Search Metrics", items=list(metrics), v_model=[metrics[0]], multiple=True,
                                    class_="my-2 qx-search-metrics", **_FIELD)
        self.grid_select = TextField(label="Search Iterations", v_model=5, type="number",
                                     class_="my-2 qx-search-iterations", **_FIELD)
        self.grid_select.hide()
        if param_dict is None:
            self.param_dict = {"tune": {}}
            self.sort_out_param()
        self.switch_dict = {
            "tune": {
                "display_name": "Training",
                "panel_func": self._tune_panel,
                "update_func": None,
                "icon": "mdi-application",
                "output_area": [],
                "latest_result": None,
            }
        }
        # The panel's own copy: completing it never changes what other panels read.
        self.model_param_dict = self._complete_model_param_dict(feature_names)
        self.fixed_height = self.fixed_height + 150
        self.search_result = None
        self.new_search_result = None
        self.snackbar = None

    def _tune_panel(self):
        tab = _TuneTab(self)
        tab.mute_train = widgets.Output()
        tab.tune_out = widgets.Output()
        tab.register_out = widgets.Output()  # why the last register click registered nothing
        tab.model_train_progress = v.ProgressLinear(indeterminate=True, color="primary",
                                                    style_="width: 80%; margin: 20px")
        tab.model_train_progress.hide()
        add_but = v.Btn(class_="py-2 qx-add-tuned", color="primary", variant="outlined", children=["ADD"])
        tab.area = v.Col(class_="pb-0", align_self="center", children=[])
        available_tuning_param = {}
        for name, spec in self.model_param_dict[self.model_obj].items():
            if spec["type"] in (str, float, int) and name != "random_state":
                available_tuning_param[name] = spec
        tab.available_tuning_param = available_tuning_param
        register_card = v.Card(class_="mb-2 px-4 pt-4 mt-2 qx-tune-leaderboard", children=[
            card_title("Tuning Leaderboard"), card_row([self.result_table]), tab.register_out])
        self.register_card = register_card
        register_card.hide()
        tab.new_model_name = v.TextField(label="Model Name", v_model=self.model_name + "-Tuned", disabled=True,
                                         class_="qx-tuned-name", **_FIELD)
        add_but.on_event("click", tab.add_one_line)
        second_add_but = v.Btn(class_="py-2 qx-add-fixed", color="primary", variant="outlined", children=["ADD"])
        tab.area2 = v.Col(class_="pb-0", align_self="center", children=[])
        second_add_but.on_event("click", tab.add_one_line2)
        tune_btn = v.Btn(color="primary", style_="width: 100%", class_="qx-tune", children=["Tune"])
        tune_btn.on_event("click", tab.tune_model)
        self.method_select.on_event("change", tab.iter_show)
        self.result_table.on_click(tab.register_model)

        def row(children, class_=None):
            kwargs = {"align": "center", "children": children}
            if class_ is not None:
                kwargs["class_"] = class_
            return v.Row(**kwargs)

        parameter_card = v.Card(class_="px-4 py-4 mb-4", children=[
            row([v.Html(tag="div", class_="text-subtitle1", children=["Tuning Parameters"])]),
            row([tab.area], "pb-0"),
            row([add_but], "pb-2 pt-0 px-4"),
            row([v.Divider()], "py-2"),
            row([v.Html(tag="div", class_="text-subtitle1", children=["Fixed Parameters"])]),
            row([tab.area2], "pb-0"),
            row([second_add_but], "pb-2 pt-0 px-4"),
            row([tab.model_train_progress]),
        ])
        action_row = v.Row(class_="mb-2 pb-2 pt-0 px-4", align="center", children=[
            v.Col(class_="d-flex py-0", cols="12", sm="3", children=[tune_btn]),
            v.Col(class_="d-flex py-0", cols="12", sm="3", children=[tab.new_model_name]),
        ])
        output_card = v.Card(class_="my-2", children=[
            v.Html(tag="div", attributes={"align": "center"}, children=[tab.tune_out])])
        whole_tune_panel = [parameter_card, action_row, output_card, register_card]
        self._tune_tab = tab
        self.switch_dict["tune"]["output_area"] = whole_tune_panel

    @compiled
    def _get_search_space(self, min_, max_, grid_=5, method="Grid", integer=False, transform="Linear"):
        """The candidate values of one numeric tuned parameter.

        Parameters
        ----------
        min_, max_ : float
            The ends of the range.
        grid_ : int or None, default 5
            The number of values; None (random search only) gives ``MAX_GRID`` values.
        method : str, default "Grid"
            The search method; only "Grid" needs a grid size.
        integer : bool, default False
            Whole-number values (rounded half to even).
        transform : str, default "Linear"
            "Linear", "Logarithmic" or "Exponential".

        Returns
        -------
        list
            The values from the lower end upwards; a grid of 1 gives ``[min_]`` as given.
        """
        problem = _grid_problem(grid_, method, integer)
        if problem is not None:
            raise ValueError(problem)
        if grid_ is None:
            n = MAX_GRID
        elif grid_ == 1:
            return [min_]
        else:
            n = grid_
        if not (math.isfinite(min_) and math.isfinite(max_)):
            raise ValueError("Min and max values must be finite numbers")
        if min_ > max_:
            raise ValueError("Min value cannot be larger than max value")
        if transform == "Linear":
            if integer:
                step = math.floor((max_ - min_) / (n - 1))
                if step == 0:
                    raise ValueError("n_grid of integer should be less than (max-min)")
            else:
                step = (max_ - min_) / (n - 1)
            scale = 10.0 ** _decimals(step)
            values = [round((min_ + i * step) * scale) / scale for i in range(n)]
        elif transform == "Logarithmic":
            if min_ < 0:
                raise ValueError("Logarithm scale only allows value larger than 0")
            low, high = math.log10(max(min_, 1e-16)), math.log10(max(max_, 1e-16))
            step = (high - low) / (n - 1)
            values = [10.0 ** (low + i * step) for i in range(n)]
        elif transform == "Exponential":
            if max_ >= 10 or min_ < 0:
                raise ValueError("Exponential scale only allows range [0,10)")
            low, high = 10.0 ** min_, 10.0 ** max_
            step = (high - low) / (n - 1)
            values = [math.log10(low + i * step) for i in range(n)]
        else:
            raise ValueError("transform must be 'Linear', 'Logarithmic' or 'Exponential', got %r." % (transform,))
        if integer:
            values = [int(round(value)) for value in values]
        return values

    def show_panel(self):
        search = v.Container(class_="mb-0", children=[self.method_select, self.metric_select, self.grid_select])
        nav = self.navigator(title="Model Tuning", select_list=[self.dataset_select, self.model_type_select],
                             custom_widgets=[search])
        self.panel_template(nav)
        self.navigation_on_top(search)
        self.initialize_panel()
        self.snackbar = custom_snackbar("Model Registered")
        first = self.whole_panel.children[0]
        first.children = list(first.children) + [self.snackbar]

        def connect_data(widget, event, data):
            self.load_picked_dataset(data)
            self.model_zoo = _panel_zoo(self)
            self.model = None
            self.model_obj = _class_name(self.model_type, self.ds.task_type)
            metrics = list(_task_metrics(self.ds.task_type))
            if list(self.metric_select.items) != metrics:
                self.metric_select.items = metrics
                self.metric_select.v_model = [metrics[0]]
            self.initialize_panel()

        def change_model_type(widget, event, data):
            self.model = None
            self.model_type = self.inverse_name_dict[data]
            self.model_obj = _class_name(self.model_type, self.ds.task_type)
            self.model_name = default_model_name(MODEL_NAME_GENERAL[self.model_type])
            self.initialize_panel()

        self.dataset_select.on_event("change", connect_data)
        self.model_type_select.on_event("change", change_model_type)
        return self.whole_panel
