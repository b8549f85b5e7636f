"""The parameter rows of a panel: their setting widgets, values and number rules.

Number rows (a "type" ``int`` or ``float``, typed into a field) are checked before "Apply"
runs the shown tab: the text must be a finite number, inside the row's "min" and "max"
when its "info" gives them, and whole for ``int``; a row that feeds a parameter of the
library (``feed``) must also give a value its declared constraint allows
(``quorix.utils.constraints``).  A row that fails gets an alert naming
its label and the text as typed, and the tab does not run (its last result stays).
While the user types, a row's "output" keeps the last value that passes the check.
"""

from __future__ import annotations

import math

from quorix.dashboard.panels.component import ParamMultiSelect, get_param_widget
from quorix.utils import constraints

__all__ = ["ParamsMixin"]


def _fed_problem(feeds, number, label, typed, data):
    """Why ``number`` (typed as ``typed``) is refused by the constraint of the parameter a
    row feeds, or None; ``feeds`` is what ``feed`` declared for the row.  With ``data`` the
    constraints that read the data set (through ``feed``'s ``context``) are checked too."""
    if not feeds:
        return None
    operation, parameter, convert, allowed, context = feeds
    found = constraints.constraint(operation, parameter)
    if found is None:
        return None
    try:
        value = number if convert is None else convert(number)
    except (ArithmeticError, ValueError):  # no value of the parameter comes from it
        value = None
    except (TypeError, AttributeError):  # nothing to convert with (no data set yet): the tab says why
        return None
    dataset, values = None, None
    if data and context is not None and value is not None:
        try:
            dataset, values = context()
        except (TypeError, AttributeError):  # no data set yet: the tab says why
            dataset = None
    try:
        if value is not None and constraints.problem(operation, parameter, value, dataset=dataset,
                                                     values=values) is None:
            return None
        allowed = allowed() if callable(allowed) else allowed
    except (TypeError, AttributeError, KeyError):  # the data set cannot be read here: the tab says why
        return None
    return '%s: "%s" is not allowed; allowed is %s.' % (label, typed, allowed or found.allowed)


class ParamsMixin:
    """The parameter rows of ``BasePanel`` (``param_dict``) and the "Apply" button."""

    @staticmethod
    def check_param_dict(param_dict):
        """Refuse a ``param_dict`` that is neither None nor a dict (a panel may check before
        it sets anything up)."""
        if param_dict is not None and not isinstance(param_dict, dict):
            raise TypeError("Argument 'param_dict' has incorrect type (expected dict, got %s)"
                            % type(param_dict).__name__)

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
    def number_problem(row, text, label=None, feeds=None, data=False):
        """Why the typed ``text`` cannot be the value of the number row ``row``, or None.

        The text must be a finite number, whole for an ``int`` row, and inside the "min"
        and "max" of the row's "info" when it gives them; an empty text (or "None") is
        accepted only by a row whose default is no number.  With ``feeds`` (what ``feed``
        declared for the row) the constraint of the parameter it feeds must allow it too
        (with ``data``, also its constraints that read the data set).  The reason names the
        row's label (``label`` when given) and the text as typed.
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
        return _fed_problem(feeds, int(number) if row.get("type") is int else number, label, typed, data)

    def feed(self, tab_key, key, operation, parameter, convert=None, allowed=None, context=None):
        """Declare that the number row ``key`` of tab ``tab_key`` feeds ``parameter`` of the
        library's ``operation``: the parameter's declared constraint then decides which
        numbers the row takes (see ``_fed_problem``).  ``convert`` turns the row's number
        into the parameter's value (a proportion into a number of rows); ``allowed`` says in
        the field's own terms what it takes (else the constraint's words; a function is
        called for the words when a number is refused).  ``context`` returns the data set
        and the other arguments of the call (``(dataset, {"dataset": split})``) for the
        constraints that read the data set, such as a row index of a split."""
        self._feeds[(tab_key, key)] = (operation, parameter, convert, allowed, context)

    def _fed(self, tab_key, key):
        feeds = getattr(self, "_feeds", None)
        return None if feeds is None else feeds.get((tab_key, key))

    def number_problems(self, tab_key):
        """The reasons why number rows of a tab hold no usable number (see ``number_problem``).

        The rows shown and enabled are checked, on the text their fields hold now.
        """
        return self.field_problems((self.param_dict or {}).get(tab_key) or {}, self._setting_widgets.get(tab_key, {}),
                                   tab_key=tab_key)

    def field_problems(self, rows, fields, tab_key=None):
        """The reasons why fields hold no usable number for their rows (see ``number_problem``).

        ``rows`` maps a key to its row, ``fields`` the key to the row's widget; the number
        rows whose field is there, shown and enabled are checked, on the text it holds now
        (and by the parameter each row of tab ``tab_key`` feeds, its data constraints included).
        """
        problems = []
        for key, row in rows.items():
            widget = fields.get(key)
            if widget is None or not self._is_number_row(row) or widget.disabled:
                continue
            if "d-none" in (widget.class_ or "").split():
                continue
            problem = self.number_problem(row, widget.v_model, label=row.get("label", key),
                                          feeds=self._fed(tab_key, key), data=True)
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
            if self._is_number_row(row) and self.number_problem(
                    row, change["new"], label=key, feeds=self._fed(tab_key, key), data=True) is not None:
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
            self._run_tab(self._current_key(), update)
        finally:
            self._apply_btn.loading = False
