"""Kernel-side helpers of the panel tests: spies on what a panel draws and asks of the
test suite, its register dialog, and what it registered.

- ``record_charts(monkeypatch)``: every chart drawn from now on, as (output widget it was
  drawn in or None, option dictionary); the charts are still drawn.
- ``record_suite_calls(monkeypatch, names)``: every call of the ``LocalTestSuite``
  operations ``names``, as [operation, suite, keywords, result]; a positional argument
  fails the test (the panels pass keywords only).
- ``record_keywords(monkeypatch, owner, names)``: every call of the methods ``names`` of
  the class ``owner``, as (method name, keywords); the methods still run.
- ``record_failures(panel)``: the errors the panel's guard shows from now on (each still
  shown); ``failure_text(panel)`` the text of the alert it shows in its message container.
- ``keep_register_buttons(monkeypatch, module)``: the register containers that
  ``module.register_btn_popup`` makes from now on, in order.
- ``register_as(container, name)``: press Register, type ``name`` and confirm.
- ``registered_test(experiment, name)``: the record registered under ``name``.
- ``open_panel(cls, experiment)``: a panel of class ``cls`` shown for ``experiment``, one model
  picked where it compares models and one protected group line in the fairness settings.
- ``few_trees(zoo)``, ``xgboost_scores(zoo)``, ``fresh_results(experiment)``: the training
  panel set to five trees, the scores its table shows for XGBoost, and what fresh training
  and test panels of ``experiment`` give for TRAIN and APPLY (training scores, performance table).
- The registry hub's upload dialog: ``show_tab(panel, position)`` chooses a tab of the hub,
  ``open_upload(panel)`` gives the dialog's form (its widgets by name), ``choose_file(form,
  name, content)`` picks a file, ``fill(form, **fields)`` sets fields as the browser does and
  ``register_upload(form)`` presses REGISTER: (confirmation shown, error shown, error text).
"""

import inspect
import io

import ipywidgets as widgets

import qxcharts
import quorix.dashboard.panels as panels
from quorix.dashboard.panels.component import ParamMultiSelect
from quorix.testsuite.validation_suite import LocalTestSuite


def record_charts(monkeypatch):
    """Every chart drawn from now on: (output widget it was drawn in, option dictionary)."""
    stack, seen = [], []
    enter, leave = widgets.Output.__enter__, widgets.Output.__exit__

    def entering(self):
        stack.append(self)
        return enter(self)

    def leaving(self, *exc):
        stack.pop()
        return leave(self, *exc)

    real = qxcharts.qxcharts_plot

    def plot(options, **kwargs):
        seen.append((stack[-1] if stack else None, options))
        return real(options, **kwargs)

    monkeypatch.setattr(widgets.Output, "__enter__", entering)
    monkeypatch.setattr(widgets.Output, "__exit__", leaving)
    monkeypatch.setattr(qxcharts, "qxcharts_plot", plot)
    return seen


def record_suite_calls(monkeypatch, names):
    """Every call of the suite operations ``names``: [operation, suite, keywords, result]."""
    seen = []
    for name in names:
        real = getattr(LocalTestSuite, name)

        def recorder(self, *args, _real=real, _name=name, **kwargs):
            assert args == (), "suite operations are called by keyword"
            call = [_name, self, kwargs, None]
            seen.append(call)
            call[3] = _real(self, **kwargs)
            return call[3]

        monkeypatch.setattr(LocalTestSuite, name, recorder)
    return seen


def record_keywords(monkeypatch, owner, names):
    """Every call of the methods ``names`` of ``owner``: (method name, keywords)."""
    seen = []
    for name in names:
        real = getattr(owner, name)

        def recorder(self, *args, _real=real, _name=name, **kwargs):
            seen.append((_name, kwargs))
            return _real(self, *args, **kwargs)

        monkeypatch.setattr(owner, name, recorder)
    return seen


def record_failures(panel):
    """The errors the panel's guard shows from now on, in order (each still shown)."""
    shown = []
    real = panel.show_failure

    def record(error):
        shown.append(error)
        real(error)

    panel.show_failure = record
    return shown


def failure_text(panel):
    """The text of the dismissible error alert the guard shows in the message container."""
    alert = panel._failure_alert
    assert alert is not None and alert in panel._messages.children and alert.type == "error" and alert.closable
    return alert.children[0]


def keep_register_buttons(monkeypatch, module):
    """The register containers ``module`` makes from now on (their dialog drives the
    register function)."""
    made = []
    real = module.register_btn_popup

    def keep(experiment, register_func):
        container = real(experiment=experiment, register_func=register_func)
        made.append(container)
        return container

    monkeypatch.setattr(module, "register_btn_popup", keep)
    return made


def register_as(container, name):
    """Press Register of a register container and confirm its dialog with ``name``."""
    container.register_button.fire_event("click", {})
    container.name_field.v_model = name
    container.confirm_button.fire_event("click", {})


def registered_test(experiment, name):
    """The record registered under ``name`` in the project's store."""
    fs = experiment.fs
    table = fs.list_registered_tests()
    return fs.load_registered_test(name=name, run_id=table[table["Name"] == name]["Id"].iloc[0])


def few_trees(zoo):
    """Set the training panel's number of trees to five (a quick fit)."""
    dict(zip(zoo.model_param_dict[zoo.model_obj], zoo.initial_params))["n_estimators"].v_model = "5"


def xgboost_scores(zoo):
    """The scores the training panel's table shows for its XGBoost row."""
    return [row[3:] for row in zoo.table_out.desserts if row[0] == "XGBoost"][0]


def fresh_results(experiment):
    """What fresh panels opened now give for the same clicks: (training scores, performance table)."""
    zoo, tester = experiment.model_train()._panel, experiment.model_test()._panel
    few_trees(zoo)
    zoo.train_btn.fire_event("click", {})
    tester.switch_tab_general(0)
    return xgboost_scores(zoo), tester.performance_table.desserts


def open_panel(cls, experiment):
    """A panel of ``cls`` shown for ``experiment``, ready for the clicks of a test."""
    panel = cls(experiment=experiment) if "experiment" in inspect.signature(cls).parameters else cls()
    panel.show_panel()
    picker = getattr(panel, "model_select", None)
    if isinstance(picker, ParamMultiSelect) and picker.items:  # the panels that compare: one model
        picker.v_models = [picker.items[0]]
        picker.vue_change_func([picker.items[0]])
    if isinstance(panel, panels.FairnessPanel):  # one protected group line, as the settings tab offers it
        settings = panel.switch_dict["settings"]["output_area"][0]
        settings.children[0].children[0].children[3].fire_event("click", {})
    return panel


def show_tab(panel, position):
    """Choose a tab in the selector, as the browser's change does; returns the shown widgets."""
    if not hasattr(panel, "whole_panel"):
        panel.show_panel()
    panel.selected_item.set_state({"v_model": position})
    return panel.whole_panel.children[1].children[0].children


def open_upload(panel):
    show_tab(panel, 0)
    return panel._upload_form


def choose_file(form, name, content):
    """Pick a file in the browser: a new selection, whose reader gives ``content``."""
    info = [{"name": name, "size": len(content), "lastModified": 0, "type": "text/csv"}]
    form["file_input_wid"].get_files = lambda timeout=30: [dict(info[0], file_obj=io.BytesIO(content))]
    form["file_input_wid"].set_state({"file_info": info})


def fill(form, **fields):
    for key, value in fields.items():
        form[key].set_state({"v_model": value})


def register_upload(form):
    form["register_btn"].fire_event("click", {})
    return form["snackbar"].v_model, form["error_snackbar"].v_model, form["error_snackbar"].children[0]
