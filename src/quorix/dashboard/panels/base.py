"""The base of every dashboard panel: pickers, parameter settings, tabs and the fixed layout.

A panel derives from ``BasePanel``, fills two tables and lets the base build and run the
rest:

``param_dict``
    tab key -> parameter key -> row.  A row holds "default" (numbers as text), "type"
    (``str``, ``int``, ``float``, ``bool`` or ``list``), "info" (a list of choices, or a
    mapping with "step", "min" and "max" for a number field), "label" and optionally
    "disabled" (the widget is disabled), "hide" (the row starts hidden) and "control"
    ({dependent key: [values]}: the dependent row of the same tab is shown only while this
    row's value is one of the values).  The base keeps the chosen value, converted to
    "type", under "output"; panels read it there.

``switch_dict``
    tab key -> {"display_name", "panel_func", "update_func", "icon", "output_area",
    "latest_result"}.  Showing a tab calls its "panel_func" (which fills an empty
    "output_area" with the tab's widgets) and then shows the "output_area" widgets in
    order.  The "Apply" button under the parameter rows calls the shown tab's
    "update_func".  ``register_test_general`` registers the shown tab's "latest_result".

Layout of ``whole_panel`` (a ``Row``; panels reach widgets by position)::

    whole_panel.children[0]                 navigation column (what ``navigator`` returned)
        .children[0]                        title
        .children[1]                        pickers (``select_list``)
        .children[2]                        tab selector ``selected_item``
        .children[3]  (= param_loc)         the shown tab's parameter rows, one child per row
        .children[4]                        the "Apply" row
        .children[-2]                       message container (its children may be replaced)
        .children[-1]                       custom container; .children[0] is the first custom widget
    whole_panel.children[1].children[0]     body container: the shown tab's "output_area"
    whole_panel.children[1].children[1]     the panel's layout rules (``css.panel_style``)

Rebuilding: ``initialize_panel`` empties every tab's "output_area" and shows the current
tab afresh (data set, split or model changed); ``switch_tab_general`` never empties one,
so a built tab is shown as it is.  When a panel is first displayed and no tab has been
shown yet (and nothing else fills the body), the first tab is shown.

Clicks that fail: every event handler of the panel's widgets runs behind the panel's guard
(armed when ``show_panel`` returns, when the panel is displayed and after every handler,
so that widgets made by a handler are covered too).  An exception leaving a handler is
shown by ``show_failure`` (a dismissible error alert in the message container; a Kernel
Interrupt shows "Interrupted") instead of reaching only the kernel's log, and the panel is
made usable again: its widgets get back the loading and disabled states they had before
the click, and a progress indicator the click brought up is hidden.  A handler run from
inside another one leaves its errors to the outer handler.  Widgets shown through an
output area (``display`` inside an ``Output``) are outside the widget tree: the panels that
show clickable tables or charts there report those clicks' errors in that area themselves.

Number rows (a "type" ``int`` or ``float``, typed into a field) are checked before "Apply"
runs the shown tab: the text must be a finite number, inside the row's "min" and "max"
when its "info" gives them, and whole for ``int``.  A row that fails gets an alert naming
its label and the text as typed, and the tab does not run (its last result stays).
While the user types, a row's "output" keeps the last value that passes the check.
"""

from __future__ import annotations

import datetime
import functools
import math

import ipyvuetify as v

from quorix.dashboard.panels.component import (
    ParamMultiSelect,
    Select,
    Tabs,
    custom_snackbar,
    custom_widgets_container,
    get_param_widget,
    guard_handlers,
    iter_widgets,
    pending_register_name,
    register_btn_popup,
)
from quorix.dashboard.panels.css import panel_style
from quorix.dashboard.utils.report import automatic_name

__all__ = ["BasePanel", "registered_model_name"]

_PARAM_LOC = 3

INTERRUPTED = "Interrupted"

# The guarded handlers running now, outermost first (a nested one leaves errors to the outer).
_running = []

_PROGRESS = (v.ProgressLinear, v.ProgressCircular)

# The traits a failed click gives back to every widget of the panel.
_SETTLED = ("loading", "disabled", "disable_click", "disable_btn")


class _PanelRow(v.Row):
    """The panel's top widget: shows the first tab when it is first displayed, if none was."""

    def __init__(self, panel=None, **kwargs):
        super().__init__(**kwargs)
        self._panel = panel

    def _repr_mimebundle_(self, **kwargs):
        if self._panel is not None:
            self._panel._first_display()
            self._panel._arm()
        return super()._repr_mimebundle_(**kwargs)


def registered_model_name(model):
    """Give a model loaded from the registry its registered name back and return it.

    The zoo names a loaded model "<registered name>-<version>"; a name without a "-" is
    left as it is.
    """
    name = getattr(model, "name", None)
    if isinstance(name, str) and "-" in name:
        model.name = "-".join(name.split("-")[:-1])
    return model


def _alert(text, way_out=None):
    """A loading-error alert: ``text``, then (when given) what the user can do about it."""
    children = [text]
    if way_out is not None:
        children.append(v.Html(tag="div", class_="text-caption qx-way-out", children=[way_out]))
    return v.Alert(type="warning", children=children, density="compact", variant="tonal",
                   class_="ma-2 qx-loading-error")


def _hidden(widget):
    return "d-none" in (widget.class_ or "").split()


def _widget_state(widget):
    """What a failed click gives back to ``widget``: {trait or "hidden": value}."""
    if isinstance(widget, _PROGRESS):
        return {"hidden": _hidden(widget)}
    return {name: getattr(widget, name) for name in _SETTLED if widget.has_trait(name)}


class BasePanel:
    """The base of the dashboard panels.

    Parameters
    ----------
    experiment : Experiment
        The dashboard project the panel works on.
    data_select_disable : bool, default False
        Disable the data-set picker (the project is bound to one data set).
    param_dict : dict or None, default None
        The parameter specification (tab key -> parameter key -> row); None lets the
        panel set its own.
    panel_height : int or None, default None
        Height of the panel's charts area in pixels (600 when None).
    overflow_y : str, default "scroll"
        CSS overflow of the panel's columns; "visible" lets the panel grow with its content.
    """

    def __init__(self, experiment, data_select_disable=False, param_dict=None, panel_height=None,
                 overflow_y="scroll"):
        self.check_param_dict(param_dict)
        self.experiment = experiment
        self.data_select_disable = data_select_disable
        self.panel_height = panel_height
        self.overflow_y = overflow_y
        self.param_dict = param_dict
        self.switch_dict = {}
        self.model_zoo = experiment.mz
        self.model = None
        self.models = []
        self.model_list = []
        self.related_models = {}
        self.fixed_height = panel_height if panel_height is not None else 600
        self.panel_width = 900
        self.param_loc = _PARAM_LOC
        self.circular_progress = v.ProgressCircular(indeterminate=True, color="primary")
        self._register_name = None
        self._current_tab = None
        self._tab_shown = False
        self._tab_keys = None
        self._setting_widgets = {}
        self._shown_specs = {}
        self._param_column = v.Html(tag="div", class_="qx-param-column", children=[])
        self._apply_btn = v.Btn(children=["Apply"], color="primary", class_="ma-2 qx-apply",
                                prepend_icon="mdi-play")
        self._apply_btn.on_event("click", self._apply)
        self._apply_row = v.Html(tag="div", class_="qx-apply-row d-none", children=[self._apply_btn])
        self._messages = v.Html(tag="div", class_="qx-messages", children=[])
        self._snackbar = None
        self._body = v.Html(tag="div", class_="qx-panel-body", children=[])
        self._ensure_selector()
        self._unsplit_datasets = []
        self.dataset_list = self._experiment_datasets()
        self.ds = experiment.ds
        if self.dataset_list and self.ds.name != self.dataset_list[0]:
            self.load_experiment_data(name=self.dataset_list[0])

    def __init_subclass__(cls, **kwargs):
        super().__init_subclass__(**kwargs)
        show = cls.__dict__.get("show_panel")
        if show is None:
            return

        @functools.wraps(show)
        def show_panel(self, *args, **kwargs):
            shown = show(self, *args, **kwargs)
            self._arm()
            return shown

        cls.show_panel = show_panel

    @staticmethod
    def check_param_dict(param_dict):
        """Refuse a ``param_dict`` that is neither None nor a dict (a panel may check before
        it sets anything up)."""
        if param_dict is not None and not isinstance(param_dict, dict):
            raise TypeError("Argument 'param_dict' has incorrect type (expected dict, got %s)"
                            % type(param_dict).__name__)

    # ----------------------------------------------------------------------------------
    # Data sets and models
    # ----------------------------------------------------------------------------------

    def _experiment_datasets(self):
        """The project's data-set names: the raw one, then the processed ones."""
        tags = self.experiment.get_mlflow_experiment().tags
        names = [tags.get("raw_dataset", "")] + tags.get("md_datasets", "").split(",")
        result = []
        for name in names:
            if name and name != "{}" and name not in result:
                result.append(name)
        return result

    def _use_dataset(self, name):
        """Make the registered data set ``name`` the panel's ``ds`` (the project's own when it is that one)."""
        if self.ds is not None and self.ds.name == name and self.ds.data is not None:
            return
        own = self.experiment.ds
        if own.name == name and own.data is not None:
            self.ds = own
        else:
            self.load_experiment_data(name=name)

    def get_dataset_select(self, splitted=False):
        """The data-set picker, kept as ``dataset_select``: one entry per data set of the project.

        By default every data set of the project is offered, the raw one first (the panels
        that describe or prepare data work on it).  With ``splitted`` only the data sets
        registered with a train-test split are offered (the panels that train and test
        models need one).  The first entry becomes the panel's ``ds``.  Its "change" event
        carries the picked name.
        """
        names = self._experiment_datasets()
        self._unsplit_datasets = []
        if splitted and names:
            from quorix.data.local_dataset import LocalDataSet

            registry = LocalDataSet().list_registered_data()
            split = {row["Name"] for row in registry.to_dict("records")
                     if (row.get("Tags") or {}).get("splitted") == "True"}
            self._unsplit_datasets = [name for name in names if name not in split]
            names = [name for name in names if name in split]
        self.dataset_list = names
        self.dataset_select = Select(label="Dataset", items=list(names), v_model=names[0] if names else None,
                                     disabled=bool(self.data_select_disable), variant="outlined",
                                     density="compact", hide_details=True, class_="my-2 qx-dataset-select")
        if names:
            self._use_dataset(names[0])
        return self.dataset_select

    def get_data_select(self, default="test", exclude=None):
        """The picker of a part of the data set ("main", "train", "test", extra data sets)."""
        if exclude is None:
            exclude = []
        elif isinstance(exclude, str):
            exclude = [exclude]
        items = [name for name in self.ds.get_data_list() if name not in exclude]
        value = default if default in items else (items[0] if items else None)
        return Select(label="Data", items=items, v_model=value, variant="outlined", density="compact",
                      hide_details=True, class_="my-2 qx-data-select")

    def _registered_models(self, relate_data):
        """(names, name -> latest version) of the registered models trained on ``relate_data``."""
        if not relate_data:
            return [], {}
        names, versions = [], {}
        frame = self.model_zoo.list_registered_models()
        for name in list(frame["Name"]) if len(frame) else []:
            rows = self.model_zoo.list_registered_models(name=name)
            matching = [int(row["Version"]) for row in rows.to_dict("records")
                        if (row.get("Tags") or {}).get("dataset") == relate_data]
            if matching:
                names.append(name)
                versions[name] = max(matching)
        return names, versions

    def get_model_select(self, relate_data=None, multiple_select=True, load_model=True):
        """The picker of the registered models trained on ``relate_data``, kept as ``model_select``.

        Fills ``model_list`` and ``related_models`` (name -> latest version).  Multiple:
        a multiple choice (``v_models``, nothing chosen at first; ``models`` is []).
        Single: a select of the first model, which is loaded as ``model`` (None when
        there is no model); with ``load_model`` false nothing is loaded and ``model``
        stays as it is (for a panel that loads the chosen model itself).

        Called again with the same ``multiple_select``, it refills the picker it made
        before in place (items and value), so that a shown picker keeps its place in the
        navigation and its change handler.
        """
        self.model_list, self.related_models = self._registered_models(relate_data)
        existing = getattr(self, "model_select", None)
        if multiple_select:
            if type(existing) is ParamMultiSelect:
                existing.items = list(self.model_list)
                existing.v_models = []
            else:
                self.model_select = ParamMultiSelect(label="Models", items=list(self.model_list), v_models=[],
                                                     class_="my-2 qx-model-select")
            self.models = []
        else:
            first = self.model_list[0] if self.model_list else None
            if type(existing) is Select:
                existing.items = list(self.model_list)
                existing.v_model = first
            else:
                self.model_select = Select(label="Model", items=list(self.model_list), v_model=first,
                                           variant="outlined", density="compact", hide_details=True,
                                           class_="my-2 qx-model-select")
            if load_model:
                self.model = None if first is None else self.model_zoo.load_registered_model(
                    first, self.related_models[first])
        return self.model_select

    def load_related_model(self, name):
        """Load the registered model ``name`` at its latest version for the panel's data set
        (``related_models``), under its registered name."""
        return registered_model_name(self.model_zoo.load_registered_model(name=name,
                                                                          version=self.related_models[name]))

    def connect_pickers(self, dataset=None, data=None, model=None, model_picker=None, tab=None):
        """Connect the pickers' "change" events to handlers called as (widget, event, data).

        ``dataset`` goes to ``dataset_select``, ``data`` to ``data_select`` and ``model`` to
        ``model_picker`` (``model_select`` when None); ``tab`` replaces the tab selector's
        own handler, which shows the picked tab.  A handler left None is not connected.
        """
        if tab is not None:
            self.selected_item.on_event("change", tab)
        if dataset is not None:
            self.dataset_select.on_event("change", dataset)
        if data is not None:
            self.data_select.on_event("change", data)
        if model is not None:
            (self.model_select if model_picker is None else model_picker).on_event("change", model)

    def get_registered_data_name(self, item):
        """The registered data-set name behind a data-set picker entry, or None."""
        if isinstance(item, str) and item in self.dataset_list:
            return item
        return None

    def load_picked_dataset(self, item):
        """Load the registered data set behind a data-set picker entry as ``ds`` and return
        its name; an entry that names none returns None and ``ds`` stays."""
        name = self.get_registered_data_name(item)
        if name is not None:
            self.load_experiment_data(name=name)
        return name

    def load_experiment_data(self, name):
        """Load the registered data set ``name`` as the panel's ``ds``."""
        from quorix.data.local_dataset import LocalDataSet

        ds = LocalDataSet()
        ds.load_registered_data(name)
        self.ds = ds
        return ds

    # ----------------------------------------------------------------------------------
    # Parameters and their setting widgets
    # ----------------------------------------------------------------------------------

    def render_param(self, value, type):
        """``value`` converted to ``type``; None and the text "None" give None.

        Lists stay lists (anything else gives []); a bool row takes the texts "True",
        "true" and "1" as true; an empty text gives None for numbers; whole-number texts
        such as "3.0" are accepted for integers.
        """
        if value is None or (isinstance(value, str) and value == "None"):
            return None
        if type is list:
            return list(value) if isinstance(value, (list, tuple)) else []
        if type is bool:
            if isinstance(value, str):
                return value in ("True", "true", "1")
            return bool(value)
        if type in (int, float) and isinstance(value, str):
            text = value.strip()
            if text == "":
                return None
            if type is float:
                return float(text)
            try:
                return int(text)
            except ValueError:
                number = float(text)
                if not number.is_integer():
                    raise
                return int(number)
        if type is int and isinstance(value, float) and value.is_integer():
            return int(value)
        return type(value)

    def sort_out_param(self):
        """Complete ``param_dict`` in place: "output", "label" and "info" where missing."""
        for rows in (self.param_dict or {}).values():
            for key, row in rows.items():
                if "output" not in row:
                    row["output"] = self.render_param(row["default"], row["type"])
                if "label" not in row:
                    row["label"] = key
                if "info" not in row:
                    row["info"] = []

    @staticmethod
    def _choices(row):
        info = row.get("info")
        if isinstance(info, (list, tuple)):
            return ["None" if item is None else item for item in info]
        return None

    def _shown_value(self, tab_key, key, row):
        """What a row's widget shows when it is built.

        The first build shows the row's "default"; a rebuild keeps the value chosen so far
        ("output"), unless the row's default, choices or type changed since, or the
        chosen value is no longer among the choices.
        """
        spec = (repr(row.get("default")), repr(row.get("info")), repr(row.get("type")))
        previous = self._shown_specs.get((tab_key, key))
        self._shown_specs[(tab_key, key)] = spec
        default = row.get("default")
        if previous is None or previous != spec or "output" not in row:
            return default
        output, kind, choices = row["output"], row.get("type"), self._choices(row)
        if kind is list:
            if not isinstance(output, list):
                return default
            return [item for item in output if not choices or item in choices]
        if kind is bool:
            return bool(output)
        shown = "None" if output is None else output
        if choices:
            for choice in choices:
                if choice == shown or str(choice) == str(shown):
                    return choice
            return default
        return shown

    def _is_number_row(self, row):
        """True for a row whose number is typed into a field (not picked among choices)."""
        return row.get("type") in (int, float) and not self._choices(row)

    @staticmethod
    def number_problem(row, text, label=None):
        """Why the typed ``text`` cannot be the value of the number row ``row``, or None.

        The text must be a finite number, whole for an ``int`` row, and inside the "min"
        and "max" of the row's "info" when it gives them; an empty text (or "None") is
        accepted only by a row whose default is no number.  The reason names the row's
        label (``label`` when given) and the text as typed.
        """
        label = row.get("label") if label is None else label
        typed = "" if text is None else str(text)
        stripped = typed.strip()
        if stripped in ("", "None"):
            if row.get("default") in (None, "", "None"):
                return None
            return '%s holds no number ("%s").' % (label, typed)
        try:
            number = float(stripped)
        except (TypeError, ValueError):
            return '%s holds no number ("%s").' % (label, typed)
        if not math.isfinite(number):
            return '%s: "%s" is not a finite number.' % (label, typed)
        if row.get("type") is int and not number.is_integer():
            return '%s: "%s" is not a whole number.' % (label, typed)
        info = row.get("info")
        if isinstance(info, dict):
            low, high = info.get("min"), info.get("max")
            if isinstance(low, (int, float)) and number < low:
                return '%s: "%s" is below its minimum %s.' % (label, typed, low)
            if isinstance(high, (int, float)) and number > high:
                return '%s: "%s" is above its maximum %s.' % (label, typed, high)
        return None

    def number_problems(self, tab_key):
        """The reasons why number rows of a tab hold no usable number (see ``number_problem``).

        The rows shown and enabled are checked, on the text their fields hold now.
        """
        problems = []
        widgets = self._setting_widgets.get(tab_key, {})
        for key, row in ((self.param_dict or {}).get(tab_key) or {}).items():
            widget = widgets.get(key)
            if widget is None or not self._is_number_row(row) or widget.disabled:
                continue
            if "d-none" in (widget.class_ or "").split():
                continue
            problem = self.number_problem(row, widget.v_model, label=row.get("label", key))
            if problem is not None:
                problems.append(problem)
        return problems

    def _setting_widget(self, tab_key, key, row):
        kind = row.get("type", str)
        widget = get_param_widget(label=row.get("label", key), default=self._shown_value(tab_key, key, row),
                                  type=kind, info=row.get("info", []), hide_details=True, class_="my-2")
        trait = "v_models" if isinstance(widget, ParamMultiSelect) else "v_model"
        widget.disabled = bool(row.get("disabled", False))

        def changed(change):
            if self._is_number_row(row) and self.number_problem(row, change["new"], label=key) is not None:
                return  # a half-typed or refused number: the last valid value stays
            try:
                row["output"] = self.render_param(change["new"], kind)
            except (TypeError, ValueError):
                return
            self._apply_controls(tab_key)

        row["output"] = self.render_param(getattr(widget, trait), kind)
        widget.observe(changed, trait)
        return widget

    def _apply_controls(self, tab_key):
        rows = (self.param_dict or {}).get(tab_key, {})
        widgets = self._setting_widgets.get(tab_key, {})
        for key, row in rows.items():
            control = row.get("control")
            if not control or key not in widgets:
                continue
            source = widgets[key]
            raw = source.v_models if isinstance(source, ParamMultiSelect) else source.v_model
            for dependent, values in control.items():
                target = widgets.get(dependent)
                if target is None:
                    continue
                if raw in values or row.get("output") in values:
                    target.show()
                else:
                    target.hide()

    def refresh_setting_widgets(self, tab_key):
        """Rebuild the setting widgets of one tab from ``param_dict`` (shown at once if it is the shown tab)."""
        rows = (self.param_dict or {}).get(tab_key, {})
        widgets = {}
        self._setting_widgets[tab_key] = widgets
        for key, row in rows.items():
            widgets[key] = self._setting_widget(tab_key, key, row)
        self._apply_controls(tab_key)
        for key, row in rows.items():
            if row.get("hide"):
                widgets[key].hide()
        if tab_key == self._current_key():
            self._param_column.children = list(widgets.values())
            self._update_apply_row()
        return list(widgets.values())

    def _show_settings(self, tab_key):
        if tab_key not in self._setting_widgets:
            self.refresh_setting_widgets(tab_key)
        self._param_column.children = list(self._setting_widgets.get(tab_key, {}).values())
        self._update_apply_row()

    def _update_apply_row(self):
        entry = self.switch_dict.get(self._current_key()) or {}
        if entry.get("update_func") is not None and self._param_column.children:
            self._apply_row.class_list.remove("d-none")
        else:
            self._apply_row.class_list.add("d-none")

    def _apply(self, widget=None, event=None, data=None):
        """The "Apply" button: run the shown tab's update with the current settings."""
        entry = self.switch_dict.get(self._current_key()) or {}
        update = entry.get("update_func")
        if update is None:
            return
        problems = self.number_problems(self._current_key())
        if problems:  # the tab does not run: its last result stays
            self.show_alert(" ".join(problems))
            return
        self._apply_btn.loading = True
        try:
            update()
        finally:
            self._apply_btn.loading = False

    # ----------------------------------------------------------------------------------
    # Tabs and layout
    # ----------------------------------------------------------------------------------

    def _current_key(self):
        keys = list(self.switch_dict)
        if self._current_tab in self.switch_dict:
            return self._current_tab
        if keys:
            return keys[0]
        params = list(self.param_dict or {})
        return params[0] if params else None

    def _tab_position(self, data):
        keys = list(self.switch_dict)
        if data is None or (isinstance(data, dict) and not data):
            return 0
        if isinstance(data, str) and data in self.switch_dict:
            return keys.index(data)
        if isinstance(data, bool) or not isinstance(data, int) or not 0 <= data < len(keys):
            raise ValueError("No tab %r among the panel's %d tabs." % (data, len(keys)))
        return data

    def _tab_items(self):
        items = []
        for position, (key, entry) in enumerate(self.switch_dict.items()):
            items.append(v.Tab(value=position, children=[str(entry.get("display_name", key))],
                               prepend_icon=entry.get("icon") or "mdi-application",
                               disabled=bool(entry.get("disabled", False)), class_="qx-tab"))
        return items

    def _ensure_selector(self):
        keys = list(self.switch_dict)
        if not hasattr(self, "selected_item"):
            self.selected_item = Tabs(direction="vertical", color="primary", v_model=0, children=[],
                                      class_="qx-tab-selector")
            self.selected_item.on_event("change", lambda widget, event, data: self.switch_tab_general(data))
        if keys != self._tab_keys:
            self._tab_keys = keys
            self.selected_item.children = self._tab_items()
        if self._current_tab in self.switch_dict:
            self.selected_item.v_model = keys.index(self._current_tab)
        return self.selected_item

    def navigator(self, title="Panel", select_list=None, tab_area=False, custom_widgets=None):
        """The navigation column: title, pickers, tab selector, parameters, apply, messages, custom widgets.

        Without ``select_list`` the data-set picker is shown when the panel made one.  The
        tab selector is shown only with ``tab_area``.
        """
        if select_list is None:
            select_list = [self.dataset_select] if hasattr(self, "dataset_select") else []
        selector = self._ensure_selector()
        if tab_area:
            selector.class_list.remove("d-none")
        else:
            selector.class_list.add("d-none")
        if self._current_key() is not None:
            self._show_settings(self._current_key())
        title_widget = v.Html(tag="div", class_="text-h6 px-2 py-3 qx-panel-title", children=[str(title)])
        pickers = v.Html(tag="div", class_="px-2 qx-pickers", children=list(select_list))
        custom = v.Html(tag="div", class_="px-2 qx-custom", children=list(custom_widgets or []))
        style = "" if self.overflow_y == "visible" else "max-height: %dpx; overflow-y: auto;" % (
            self.fixed_height + 100)
        # a third of a notebook of a large window, a quarter from an extra-large one: room
        # for the pickers' values
        self._navigator = v.Col(cols=12, md=4, xl=3, class_="qx-panel-nav", style_=style, children=[
            title_widget, pickers, selector, self._param_column, self._apply_row, self._messages, custom])
        return self._navigator

    def register_navigator(self, title, select_list, register_func=None, tab_area=True):
        """The navigation column (see ``navigator``) whose custom widget is the "Register"
        button with its dialog.

        Confirming the dialog calls ``register_func``, ``register_test_general`` when None
        (see ``register_btn_popup`` for how the typed name is handed over).
        """
        if register_func is None:
            register_func = self.register_test_general
        register_btn = register_btn_popup(experiment=self.experiment.name, register_func=register_func)
        return self.navigator(title=title, tab_area=tab_area, select_list=select_list,
                              custom_widgets=[custom_widgets_container([register_btn])])

    def panel_template(self, nav):
        """Build ``whole_panel`` around the navigation column; shows no tab yet."""
        self._ensure_selector()
        style = "overflow-y: %s;" % self.overflow_y
        if self.overflow_y != "visible":
            style += " max-height: %dpx;" % (self.fixed_height + 100)
        body = v.Col(cols=12, md=8, xl=9, class_="qx-panel-body-col", style_=style, children=[self._body, panel_style()])
        self.whole_panel = _PanelRow(panel=self, class_="qx-panel", children=[nav, body])
        return self.whole_panel

    def navigation_on_top(self, *containers):
        """Put the navigation column of ``whole_panel`` above the body, the pickers, the
        setting rows and the children of ``containers`` (custom widgets of the column) side
        by side, so that the body has the whole width (for panels with wide tables or rows)."""
        nav, body = self.whole_panel.children[0], self.whole_panel.children[1]
        nav.md = body.md = nav.xl = body.xl = 12
        side_by_side = "display: grid; grid-template-columns: repeat(auto-fill, minmax(220px, 300px)); column-gap: 16px;"
        for container in (nav.children[1], self._param_column) + containers:
            container.style_ = side_by_side

    def _show_output(self, tab_key):
        self._body.children = list(self.switch_dict[tab_key].get("output_area") or [])

    def switch_tab_general(self, data):
        """Show a tab (its position, its key, or {}/None for the first) without rebuilding it."""
        if not self.switch_dict:
            return
        position = self._tab_position(data)
        key = list(self.switch_dict)[position]
        self._current_tab = key
        self._tab_shown = True
        self._ensure_selector()
        self._show_settings(key)
        panel_func = self.switch_dict[key].get("panel_func")
        if panel_func is not None:
            panel_func()
        self._show_output(key)

    def initialize_panel(self, initial_tab_idx=None):
        """Rebuild the tab area: empty every tab's "output_area", then show the current tab anew."""
        for entry in self.switch_dict.values():
            entry["output_area"] = []
        if not self.switch_dict:
            self._body.children = []
            return
        if initial_tab_idx is None:
            key = self._current_key()
            initial_tab_idx = list(self.switch_dict).index(key)
        self.switch_tab_general(initial_tab_idx)

    def _first_display(self):
        if not self._tab_shown and self.switch_dict and not self._body.children:
            self.switch_tab_general(0)

    # ----------------------------------------------------------------------------------
    # Messages, registration and sizes
    # ----------------------------------------------------------------------------------

    def _guard(self, handler):
        """``handler`` run so that an exception leaving it is shown in the panel (see the module text)."""

        @functools.wraps(handler)
        def guarded(*args, **kwargs):
            if _running:
                return handler(*args, **kwargs)
            _running.append(self)
            failure = None
            try:
                self._clear_failure()
                return handler(*args, **kwargs)
            except (Exception, KeyboardInterrupt) as error:
                failure = error
            finally:
                _running.pop()
                if failure is not None:
                    self._recover()
                    self.show_failure(failure)
                self._arm()
            return None

        return guarded

    def _arm(self):
        """Put the handlers of the panel's widgets behind its guard and note the states a
        failed click gives back."""
        root = getattr(self, "whole_panel", None)
        if root is None:
            return
        calm = {}
        for widget in guard_handlers(root, self._guard):
            state = _widget_state(widget)
            if state:
                calm[id(widget)] = (widget, state)
        self._calm = calm

    def _recover(self):
        """After a failed click: widgets get back their loading and disabled states, progress
        indicators hidden before the click are hidden again."""
        calm = getattr(self, "_calm", {})
        for widget in iter_widgets(getattr(self, "whole_panel", None)):
            noted = calm.get(id(widget))
            if noted is None or noted[0] is not widget:
                continue
            for name, value in noted[1].items():
                if name == "hidden":
                    if value and not _hidden(widget):
                        widget.hide()
                elif getattr(widget, name) != value:
                    setattr(widget, name, value)

    def show_failure(self, error):
        """Show an exception that left one of the panel's handlers: its message in a
        dismissible error alert, or "Interrupted" for a Kernel Interrupt."""
        if isinstance(error, KeyboardInterrupt):
            self.show_alert(INTERRUPTED, kind="warning")
        else:
            self.show_alert(str(error) or type(error).__name__)

    def show_alert(self, text, kind="error"):
        """A dismissible alert of ``kind`` showing ``text`` first in the message container, in
        place of the one shown for the previous click."""
        self._clear_failure()
        alert = v.Alert(type=kind, children=[str(text)], closable=True, density="compact", variant="tonal",
                        class_="ma-2 qx-click-error")
        self._failure_alert = alert
        self._messages.children = [alert] + list(self._messages.children)
        return alert

    def _clear_failure(self):
        alert = getattr(self, "_failure_alert", None)
        if alert is not None:
            self._messages.children = [child for child in self._messages.children if child is not alert]
            self._failure_alert = None

    def _notify(self, text, color=None):
        if self._snackbar is None:
            self._snackbar = custom_snackbar(text, color=color)
            self._messages.children = list(self._messages.children) + [self._snackbar]
        self._snackbar.children = [text]
        if color is not None:
            self._snackbar.color = color
        self._snackbar.v_model = True

    def get_loading_error(self, model_selected=None, require_protected=False):
        """Warnings to show instead of the tabs; empty when the panel can work.

        "Please select a registered dataset." when the panel has no data set (followed by
        where to make one when the picker left out the project's data sets for want of a
        train-test split);
        "Please select a model." when ``model_selected`` is given but empty (or holds
        None); "The dataset has no protected features." with ``require_protected`` when
        the data set has none (followed by where to mark them).
        """
        picker = getattr(self, "dataset_select", None)
        if self.ds is None or self.ds.data is None or (picker is not None and picker.v_model is None):
            if picker is not None and picker.v_model is None and self._unsplit_datasets:
                return [_alert("Please select a registered dataset.", (
                    "No data set of the project has a train-test split yet (%s): process one in the data "
                    "processing panel (exp.data_process()) with \"Train-Test Split\" ticked."
                    % ", ".join(self._unsplit_datasets)))]
            return [_alert("Please select a registered dataset.")]
        errors = []
        if model_selected is not None:
            chosen = list(model_selected) if isinstance(model_selected, (list, tuple)) else [model_selected]
            if not chosen or any(item is None or item == "" for item in chosen):
                errors.append(_alert("Please select a model."))
        if require_protected and not list(self.ds.protected_feature_names or []):
            errors.append(_alert("The dataset has no protected features.", (
                "Mark them with \"Set Protected Features\" in the data processing panel "
                "(exp.data_process()) and process the data set again.")))
        return errors

    def register_test_general(self):
        """Register the shown tab's "latest_result" in the experiment.

        The name is the one typed in the register dialog, else the result's key followed
        by "-" and the time (YYYYmmddHHMMSS).  Nothing to register shows "Nothing to
        register."; errors of the registration propagate (a click on the register dialog
        shows them in the panel).
        """
        name = self._register_name or pending_register_name()
        self._register_name = None
        entry = self.switch_dict.get(self._current_key()) or {}
        result = entry.get("latest_result")
        if result is None:
            self._notify("Nothing to register.", color="warning")
            return
        if not name:
            name = automatic_name(result.key, datetime.datetime.now())
        self.experiment.register_testsuite(name, result)
        self._notify("Registered " + name + ".", color="success")

    def display_card(self, widget, lg=6, padding_x=False, padding_y=True):
        """A card around ``widget``, as a column of a ``Row`` (``lg`` 12 spans the row).

        Cards of ``lg`` 6 stand two in a row on large windows while the panel body is wide
        enough for two; in a narrower body they stack, each across the body.
        """
        classes = ["qx-card", "px-4" if padding_x else "px-0", "py-4" if padding_y else "py-0"]
        return v.Col(cols=12, lg=lg, class_="pa-1 qx-card-col", children=[
            v.Card(class_=" ".join(classes), elevation=1, children=[widget])])

    def flex_width(self, cols=None):
        """A chart's width: the body width in pixels for one chart across the body; for a
        chart in one of ``cols`` side-by-side cards the text "100%", the width of its card
        (the cards stack when the notebook is narrow, so no pixel count fits them all)."""
        if cols is not None and cols > 1:
            return "100%"
        return int(self.panel_width)

    def flex_height(self, cols=None, rows=None, ratio=None):
        """A chart's height in pixels: the charts area, shared among ``rows``, scaled by ``ratio``."""
        height = self.fixed_height - 60
        if rows:
            height = height / rows
        if ratio:
            height = height * ratio
        return int(height)
