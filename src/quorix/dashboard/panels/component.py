"""Building blocks that the dashboard's panels put into their layouts.

Widgets with a "change" event
-----------------------------
Vuetify 3 components report a new value as a model update, not as a "change" event.  The
classes ``Select``, ``TextField``, ``Switch``, ``RadioGroup`` and ``Tabs`` of this module
are the ipyvuetify widgets of those names with one addition: ``on_event("change", func)``
calls ``func(widget, "change", value)`` whenever the user changes ``v_model`` in the
browser (never when Python assigns it); ``fire_event("change", value)`` runs it from Python.  A later ``on_event("change", ...)`` replaces the
handler; every other event name is handled by ipyvuetify as usual.  Panels use them for
every picker whose change they handle.

Functions
---------
``custom_widgets_container``, ``register_btn_popup``, ``custom_snackbar``, ``build_alert``
(the one builder of the dashboard's alerts), ``error_alert_column``, ``get_param_widget``,
``get_param_tune_widget`` and ``type_change_radio``; ``Reveal``, the part of a panel's
layout that scrolls what a click brings (its alerts, a run's progress) into view.

Handlers behind a guard
-----------------------
In a notebook the widget libraries call an event handler directly from the kernel's message
loop, so an exception leaving it reaches only the kernel's log.  ``guard_handlers(root,
guard)`` finds every widget under ``root`` and puts each of its event handlers behind
``guard(handler)``: the handlers of ``on_event`` (ipyvue's events and the "change" event of
this module), and the methods a template's mark-up calls (``vue_...``, such as the input
widgets' ``change_func`` and the tables' clicks).  A handler already behind a guard is left
as it is; ``iter_widgets`` is the walk it uses.
"""

from __future__ import annotations

import inspect
from collections.abc import Mapping

import ipyvuetify as v
import ipywidgets
import traitlets
from ipyvue import VueTemplate

from quorix.dashboard.custom_widgets.inputs import QuorixMultiSelect, QuorixNumberField

__all__ = [
    "Select",
    "TextField",
    "Switch",
    "RadioGroup",
    "Tabs",
    "ParamMultiSelect",
    "custom_widgets_container",
    "register_btn_popup",
    "custom_snackbar",
    "close_on_escape",
    "build_alert",
    "error_alert_column",
    "Reveal",
    "get_param_widget",
    "get_param_tune_widget",
    "type_change_radio",
    "pending_register_name",
    "iter_widgets",
    "guard_handlers",
]

TUNE_SCALES = ["Linear", "Logarithmic", "Exponential"]


class _ChangeEvent:
    """``on_event("change", func)``: ``func(widget, "change", v_model)`` on every browser change."""

    def on_event(self, event_and_modifiers, callback, remove=False):
        if event_and_modifiers != "change":
            return super().on_event(event_and_modifiers, callback, remove=remove)
        self._change_handler = None if remove else callback
        return None

    def fire_change(self):
        """Run the change handler as a browser change of ``v_model`` would."""
        handler = getattr(self, "_change_handler", None)
        if handler is not None:
            handler(self, "change", self.v_model)

    def fire_event(self, event, data=None):
        """Run the handlers of ``event`` as the browser does; "change" carries ``data``
        (the current ``v_model`` when None) to the change handler."""
        handler = getattr(self, "_change_handler", None)
        if event == "change" and handler is not None:
            handler(self, "change", self.v_model if data is None else data)
            return None
        return super().fire_event(event, data)

    def set_state(self, sync_data):
        # Only the browser's messages arrive here: Python's own assignments do not.
        super().set_state(sync_data)
        if "v_model" in sync_data:
            self.fire_change()


class Select(_ChangeEvent, v.Select):
    """``ipyvuetify.Select`` whose "change" event carries the chosen value."""


class TextField(_ChangeEvent, v.TextField):
    """``ipyvuetify.TextField`` whose "change" event carries the text."""


class Switch(_ChangeEvent, v.Switch):
    """``ipyvuetify.Switch`` whose "change" event carries the new state."""


class RadioGroup(_ChangeEvent, v.RadioGroup):
    """``ipyvuetify.RadioGroup`` whose "change" event carries the chosen value."""


class Tabs(_ChangeEvent, v.Tabs):
    """``ipyvuetify.Tabs`` whose "change" event carries the chosen tab's value."""


_WIDGET_TRAITS = {}
_TO_JSON = ipywidgets.widget_serialization["to_json"]
_GUARDED = "_qx_guarded"


def _widget_trait_names(widget):
    """The names of the traits of ``widget``'s class that can hold widgets (children, slots, ...)."""
    cls = type(widget)
    names = _WIDGET_TRAITS.get(cls)
    if names is None:
        names = tuple(name for name, trait in widget.traits(sync=True).items()
                      if trait.metadata.get("to_json") is _TO_JSON)
        _WIDGET_TRAITS[cls] = names
    return names


def _held_widgets(value, found):
    if isinstance(value, ipywidgets.Widget):
        found.append(value)
    elif isinstance(value, (list, tuple)):
        for item in value:
            _held_widgets(item, found)
    elif isinstance(value, dict):
        for item in value.values():
            _held_widgets(item, found)


def iter_widgets(root):
    """Every widget reachable from ``root`` (a widget or None) through the traits that hold
    widgets, each once, parents before their children."""
    seen, stack = set(), [] if root is None else [root]
    while stack:
        widget = stack.pop()
        if id(widget) in seen:
            continue
        seen.add(id(widget))
        yield widget
        found = []
        for name in _widget_trait_names(widget):
            _held_widgets(getattr(widget, name, None), found)
        stack.extend(reversed(found))


def _behind(handler, guard):
    if getattr(handler, _GUARDED, False):
        return handler
    guarded = guard(handler)
    setattr(guarded, _GUARDED, True)
    return guarded


def guard_handlers(root, guard):
    """Put every event handler of the widgets under ``root`` behind ``guard(handler)``.

    ``guard`` takes a handler and returns a callable taking the same arguments.  Returns
    the widgets walked, in ``iter_widgets`` order.
    """
    widgets = list(iter_widgets(root))
    for widget in widgets:
        handlers = widget.__dict__.get("_event_handlers_map")
        for dispatcher in (handlers or {}).values():
            dispatcher.callbacks[:] = [_behind(callback, guard) for callback in dispatcher.callbacks]
        change = widget.__dict__.get("_change_handler")
        if change is not None:
            widget._change_handler = _behind(change, guard)
        if isinstance(widget, VueTemplate):
            for event in list(widget.events or []):
                method = getattr(widget, "vue_" + event, None)
                if callable(method) and not getattr(method, _GUARDED, False):
                    setattr(widget, "vue_" + event, _behind(method, guard))
    return widgets


class ParamMultiSelect(QuorixMultiSelect):
    """A ``QuorixMultiSelect`` whose chosen values are also readable and settable as ``v_model``."""

    v_model = traitlets.Any(None)

    def __init__(self, **kwargs):
        super().__init__(**kwargs)
        traitlets.link((self, "v_models"), (self, "v_model"))


def custom_widgets_container(widgets):
    """A container (an ``Html`` div) whose ``children`` are the given widgets, replaceable."""
    return v.Html(tag="div", children=list(widgets))


def build_alert(message, kind="error", way_out=None, dismissible=True, class_="ma-2"):
    """The dashboard's alert: every alert of every panel is built here.

    ``message`` is a text, or an exception shown by its text (by its type's name when it has
    none); ``kind`` is "error", "warning" or "info".  ``way_out`` adds, below the message,
    what the user can do about it.  The alert is dense and tonal, and dismissible unless
    ``dismissible`` is false.
    """
    if isinstance(message, BaseException):
        message = str(message) or type(message).__name__
    children = [str(message)]
    if way_out is not None:
        children.append(v.Html(tag="div", class_="text-caption qx-way-out", children=[way_out]))
    return v.Alert(type=kind, children=children, closable=bool(dismissible), density="compact", variant="tonal",
                   class_=class_)


def error_alert_column(message, kind="error"):
    """A dismissible alert (see ``build_alert``) alone in a full-width column, for a tab
    that shows it in place of its cards."""
    return v.Col(class_="d-flex pt-2 pb-0", cols="12", sm="12",
                 children=[build_alert(message, kind=kind, class_="mx-4 py-2")])


_REVEAL_TEMPLATE = r"""
<template>
  <span class="qx-reveal" style="display: none"></span>
</template>
<script>
export default {
  watch: { shown() { this.reveal(this.shown); } },
  methods: {
    reveal(marks) {
      var here = this.$el, panel = here.closest('.qx-panel'), frames = 0;
      var turn = here.qxTurn = (here.qxTurn || 0) + 1;
      var look = function () {
        if (!panel || here.qxTurn !== turn || !marks.length) return;  // a later reveal's
        var found = marks.map(function (mark) {
          return panel.querySelector('[data-qx-reveal="' + mark + '"]');
        });
        if (found.some(function (el) { return !el || !el.getBoundingClientRect().height; })) {
          if (++frames < 600) requestAnimationFrame(look);  // its view is still being made
          return;
        }
        var box = panel.getBoundingClientRect();
        var seen = box.bottom > 0 && box.top < window.innerHeight;
        // the last first, then the first: the first shows even when they do not all fit
        [found[found.length - 1], found[0]].forEach(function (el) {
          if (seen) { el.scrollIntoView({block: 'nearest', inline: 'nearest'}); return; }
          // a panel out of the window: only its own columns scroll, the notebook stays
          for (var s = el.parentElement; s && s !== panel.parentElement; s = s.parentElement) {
            var r = el.getBoundingClientRect(), c = s.getBoundingClientRect();
            if (s.scrollHeight <= s.clientHeight || !/auto|scroll/.test(getComputedStyle(s).overflowY)) continue;
            if (r.bottom > c.bottom) s.scrollTop += Math.min(r.bottom - c.bottom, r.top - c.top);
            else if (r.top < c.top) s.scrollTop -= c.top - r.top;
          }
        });
      };
      look();
    }
  }
};
</script>
"""


class Reveal(VueTemplate):
    """Scrolls what a click brought into view (its alerts, a run's progress display): a
    panel's settings column and body scroll, and what shows below what a column shows, or
    beyond the window (the body's top, while the user clicked Apply at the settings' end),
    would otherwise go unseen.

    ``reveal(widgets)`` marks the widgets and has the page scroll the panel's columns, and
    the notebook while the panel is in its window, by as little as brings them into view
    (the first of them when they do not all fit).  A page that draws the panel again (a
    reload) scrolls nowhere.
    """

    template = traitlets.Unicode(_REVEAL_TEMPLATE).tag(sync=True)
    shown = traitlets.List(traitlets.Unicode()).tag(sync=True)

    _marks = 0

    def reveal(self, widgets):
        marks = []
        for widget in widgets:
            Reveal._marks += 1
            mark = str(Reveal._marks)
            widget.attributes = dict(widget.attributes or {}, **{"data-qx-reveal": mark})
            marks.append(mark)
        if marks:
            self.shown = marks


# The name typed into the register dialog, for the duration of the register call.
_pending_names = []


def pending_register_name():
    """The name typed into the register dialog whose registration is running, or None."""
    return _pending_names[-1] if _pending_names else None


def _takes_one_argument(func):
    try:
        signature = inspect.signature(func)
    except (TypeError, ValueError):
        return False
    try:
        signature.bind("name")
    except TypeError:
        return False
    try:
        signature.bind()
    except TypeError:
        return True
    return False


def register_btn_popup(experiment, register_func):
    """A "Register" button with its dialog, registering into the experiment named ``experiment``.

    Confirming the dialog with a name hands that name over and calls ``register_func``:
    a bound method (such as a panel's ``register_test_general``) is called without
    arguments after the name was stored as ``_register_name`` on its owner; another
    callable that takes one argument is called with the name, any other without
    arguments.  During the call the name is also given by ``pending_register_name``.
    An empty name hands over None.  Errors of ``register_func`` propagate (in a panel, to
    the guard that shows them in the panel).
    """
    button = v.Btn(children=["Register"], color="primary", class_="my-2 qx-register-btn",
                   prepend_icon="mdi-content-save-outline")
    name_field = v.TextField(label="Name", v_model="", variant="outlined", density="compact",
                             hide_details=True, class_="qx-register-name")
    confirm = v.Btn(children=["Register"], color="primary", class_="qx-register-confirm")
    cancel = v.Btn(children=["Cancel"], variant="text", class_="qx-register-cancel")
    dialog = close_on_escape(v.Dialog(width="450px", v_model=False, children=[v.Card(children=[
        v.CardTitle(children=["Register to " + str(experiment)]),
        v.CardText(children=[name_field]),
        v.CardActions(children=[v.Spacer(), cancel, confirm]),
    ])]))

    def open_dialog(widget, event, data):
        dialog.v_model = True

    def close_dialog(widget, event, data):
        dialog.v_model = False

    def do_register(widget, event, data):
        name = (name_field.v_model or "").strip() or None
        dialog.v_model = False
        if inspect.ismethod(register_func):
            try:
                register_func.__self__._register_name = name
            except AttributeError:  # an owner that takes no attributes
                pass
        _pending_names.append(name)
        try:
            if _takes_one_argument(register_func):
                register_func(name)
            else:
                register_func()
        finally:
            _pending_names.pop()
            name_field.v_model = ""

    button.on_event("click", open_dialog)
    cancel.on_event("click", close_dialog)
    confirm.on_event("click", do_register)
    container = v.Html(tag="div", children=[button, dialog])
    container.register_button, container.dialog, container.name_field = button, dialog, name_field
    container.confirm_button = confirm
    return container


def close_on_escape(dialog):
    """Let Escape close ``dialog`` (a ``v.Dialog``) and return it.

    ipyvuetify keeps every key pressed in a dialog from reaching the page (JupyterLab
    would act on it), which also keeps it from Vuetify's own Escape handling; the
    dialog listens for Escape itself.
    """

    def close(widget, event, data):
        dialog.v_model = False

    dialog.on_event("keydown.esc", close)
    return dialog


def custom_snackbar(text, color=None, absolute=False, left=False):
    """A snackbar showing ``text``: hidden until its ``v_model`` is set True, closing itself after 3 s.

    ``children`` hold what it shows (replace them to change the text); a close button
    sits in its actions.
    """
    close = v.Btn(children=["Close"], variant="text", slot="actions")
    kwargs = {"v_model": False, "children": [text], "timeout": 3000,
              "location": "bottom left" if left else "bottom"}
    if color is not None:
        kwargs["color"] = color
    if absolute:
        kwargs["absolute"] = True
    snackbar = v.Snackbar(**kwargs)
    snackbar.v_slots = [{"name": "actions", "children": [close]}]

    def hide(widget, event, data):
        snackbar.v_model = False

    close.on_event("click", hide)
    return snackbar


def _choices_text(value):
    return "None" if value is None else value


def get_param_widget(label, default, type, info, hide_details=True, class_="my-2"):
    """One input widget for a parameter row; its ``v_model`` holds the chosen value.

    - a list-typed row: a multiple choice of the entries of ``info``; ``v_model`` is the
      list of chosen entries;
    - a bool row: a switch;
    - ``info`` a list of choices: a select of them (the text "None" stands for no value);
    - ``info`` a mapping with "step", "min" and "max": a number field (text ``v_model``);
    - otherwise a text field.

    Every widget has ``show()`` and ``hide()`` and a "change" event carrying the value.
    """
    if type is list:
        chosen = list(default) if isinstance(default, (list, tuple)) else ([] if default in (None, "", "None")
                                                                          else [default])
        return ParamMultiSelect(label=str(label), items=list(info or []), v_models=chosen,
                                hide_details=hide_details, class_=class_)
    if type is bool:
        value = default if isinstance(default, bool) else str(default) in ("True", "true", "1")
        return Switch(label=str(label), v_model=value, hide_details=hide_details, class_=class_,
                      color="primary", density="compact", inset=True)
    if isinstance(info, (list, tuple)) and len(info) > 0:
        items = [_choices_text(item) for item in info]
        value = _choices_text(default)
        if value not in items:  # a default written as text for numeric choices ("3" for 3)
            value = next((item for item in items if str(item) == str(value)), value)
        return Select(label=str(label), items=items, v_model=value,
                      hide_details=hide_details, class_=class_, variant="outlined", density="compact")
    if isinstance(info, dict) and {"step", "min", "max"} <= set(info):
        return QuorixNumberField(label=str(label), v_model="" if default is None else str(default),
                                 min=info["min"], max=info["max"], step=float(info["step"]),
                                 hide_details=hide_details, class_=class_)
    return TextField(label=str(label), v_model="" if default is None else str(default),
                     hide_details=hide_details, class_=class_, variant="outlined", density="compact")


def get_param_tune_widget(param_value, param_type, param_widget_info):
    """The widgets that set a parameter's search range in the tuning panel.

    A text parameter: one multiple choice of its categories, ``v_model`` the chosen ones
    (at first the default).  An integer or float parameter: a tuple of exactly four
    widgets whose ``v_model`` are the scale ("Linear", "Logarithmic" or "Exponential"),
    the minimum, the maximum and the grid size (texts; an empty grid size means none).
    """
    if param_type is int or param_type is float:
        info = param_widget_info if isinstance(param_widget_info, dict) else {}
        low = info.get("min", param_value)
        high = info.get("max", param_value)
        fields = dict(variant="outlined", density="compact", hide_details=True)
        scale = Select(label="Scale", items=list(TUNE_SCALES), v_model="Linear", **fields)
        minimum = TextField(label="Min", v_model="" if low is None else str(low), type="number", **fields)
        maximum = TextField(label="Max", v_model="" if high is None else str(high), type="number", **fields)
        grid = TextField(label="Grid Size", v_model="5", type="number", **fields)
        return scale, minimum, maximum, grid
    choices = list(param_widget_info) if isinstance(param_widget_info, (list, tuple)) else []
    chosen = [] if param_value in (None, "None") else [param_value]
    return ParamMultiSelect(label="Values", items=choices, v_models=chosen, max_display=4)


class _FeatureSwitches(Mapping):
    """Feature name -> its numerical/categorical switch, the switches made on first use.

    The names are known at once; the switches (about three widgets a feature) are made
    when a switch is first asked for or the dialog first opens, from the names and types
    the data set had when the mapping was made.
    """

    def __init__(self, names, types, type_change_func, on_built):
        self._names, self._types = names, types
        self._type_change_func, self._on_built = type_change_func, on_built
        self._switches = None

    def build(self):
        """Make the switches (once) and hand them, in column order, to ``on_built``."""
        if self._switches is not None:
            return
        switches, rows = {}, []
        for position, name in enumerate(self._names):
            current = self._types[position] if position < len(self._types) else None
            radio = RadioGroup(label=str(name), name=str(name), inline=True, hide_details=True,
                               v_model=current, density="compact", children=[
                                   v.Radio(label="numerical", value="numerical"),
                                   v.Radio(label="categorical", value="categorical")])
            radio.on_event("change", self._type_change_func)
            switches[name] = radio
            rows.append(radio)
        self._switches = switches
        self._on_built(rows)

    def __getitem__(self, name):
        self.build()
        return self._switches[name]

    def __iter__(self):
        return iter(dict.fromkeys(self._names) if self._switches is None else self._switches)

    def __len__(self):
        return len(dict.fromkeys(self._names) if self._switches is None else self._switches)


def type_change_radio(ds, type_change_func):
    """A "Feature Types" button opening one numerical/categorical switch per column of ``ds``.

    Each switch is a ``RadioGroup`` whose ``name`` is its feature; choosing a type calls
    ``type_change_func(widget, "change", new_type)``.  The switches are also reachable as
    the container's ``radios`` (feature name -> switch).  They are made when the dialog
    first opens or a switch is first asked for, showing the types ``ds`` had at this call.
    """
    names = list(ds.all_feature_names)
    types = list(ds.all_feature_types) if hasattr(ds, "all_feature_types") else []
    body = v.CardText(style_="max-height: 480px; overflow-y: auto", children=[])
    radios = _FeatureSwitches(names, types, type_change_func, on_built=lambda rows: setattr(body, "children", rows))
    button = v.Btn(children=["Feature Types"], color="primary", variant="outlined", class_="my-2",
                   prepend_icon="mdi-swap-horizontal")
    close = v.Btn(children=["Close"], variant="text")
    dialog = v.Dialog(width="500px", scrollable=True, v_model=False, children=[v.Card(children=[
        v.CardTitle(children=["Feature Types"]),
        body,
        v.CardActions(children=[v.Spacer(), close]),
    ])])

    def open_dialog(widget, event, data):
        radios.build()  # the switches reach the browser before the dialog opens
        dialog.v_model = True

    def close_dialog(widget, event, data):
        dialog.v_model = False

    def opened(change):
        if change["new"]:
            radios.build()

    button.on_event("click", open_dialog)
    close.on_event("click", close_dialog)
    dialog.observe(opened, "v_model")
    container = v.Html(tag="div", children=[button, dialog])
    container.radios = radios
    return container
