"""The parameter rows of a panel: their setting widgets, values and number rules.

Number rows (a "type" ``int`` or ``float``, typed into a field) are checked before "Apply"
runs the shown tab.  Their text is read by the dashboard's one rule of typed numbers
(:func:`quorix.utils.numerals.number`: decimal or exponent notation with an optional sign,
blanks around allowed; for an ``int`` row a number that names a whole number exactly,
"1e3" or "3.0" as much as "1000" or "3"); a text that is no such number is refused naming
the row's label and the text as typed.  The number then meets the row's rule: the "min"
and "max" of its "info", in the words "<label> must be a whole number from 1 to 20, got
0."; and for a row that feeds a parameter of the library (``feed``), that parameter's
declared constraint too (``quorix.utils.constraints``), whose refusal names the row's
label in place of the parameter's name.  Whichever of the two is narrower decides: the
row states its range, and takes no number the library refuses.  A row that fails gets
the alert and the tab does not run (its last result stays).  While the user types, a
row's "output" keeps the last value that passes the check.
"""

from __future__ import annotations

from quorix.dashboard.panels.component import ParamMultiSelect, get_param_widget
from quorix.utils import constraints, numerals

__all__ = ["ParamsMixin"]


def _bounds(row):
    """(low, high) of a number row's "info" (None where it gives none)."""
    info = row.get("info")
    if not isinstance(info, dict):
        return None, None
    low, high = info.get("min"), info.get("max")
    real = (int, float)
    return (low if isinstance(low, real) and not isinstance(low, bool) else None,
            high if isinstance(high, real) and not isinstance(high, bool) else None)


def _bounds_allowed(low, high, whole):
    """What a row bounded by ``low`` and ``high`` takes, in the constraints' words."""
    kind = "a whole number" if whole else "a number"
    if low is not None and high is not None:
        return "%s from %s to %s" % (kind, low, high)
    if low is not None:
        return "%s of at least %s" % (kind, low)
    if high is not None:
        return "%s of at most %s" % (kind, high)
    return kind


def _closed_ends(found):
    """(low, high) of a declared constraint, each end where the constraint takes it (None:
    no such end, or an end it excludes)."""
    low, high = getattr(found, "low", None), getattr(found, "high", None)
    return (None if getattr(found, "low_open", False) else low,
            None if getattr(found, "high_open", False) else high)


def _narrower(ends, more):
    """The range within both ``ends`` and ``more`` ((low, high) pairs, None: unbounded)."""
    lows = [end for end in (ends[0], more[0]) if end is not None]
    highs = [end for end in (ends[1], more[1]) if end is not None]
    return (max(lows) if lows else None), (min(highs) if highs else None)


def _optional(row):
    """True for a row whose default is no number: its field may be left empty."""
    return row.get("default") in (None, "", "None")


def _row_rule(row, label, ends=None):
    """(rule, allowed) of a number row by its "min" and "max" (or by ``ends``, (low,
    high))."""
    low, high = _bounds(row) if ends is None else ends
    whole = row.get("type") is int
    allowed = _bounds_allowed(low, high, whole)

    def rule(value):
        if value is None:
            return None if _optional(row) else ""
        if (low is not None and value < low) or (high is not None and value > high):
            return constraints.refusal(label, allowed, value)
        return None

    return rule, (allowed if (low, high) != (None, None) else None)


def _fed_rule(row, label, typed, feeds, data):
    """(rule, allowed) of a number row that feeds a library parameter (``feeds``, what
    ``feed`` declared): the row's stated range ("min" and "max", unless ``feed`` said they
    only bound its stepper) and the parameter's declared constraint, with the data set
    (through ``feed``'s ``context``) when ``data``.

    A number outside the stated range is refused first, in the row's words; the range
    of a row whose number is the parameter's own is narrowed to the constraint's ends
    (the Random State's 0 to 10000 within the seeds, the bins' 0 to 100 from 1), so
    that the words say what the row takes.  The constraint's own refusal names the row's
    label in place of the parameter.  A row whose number is converted first
    (``convert``) is refused in the field's own terms (``allowed``) either way, as the
    constraint's words are of another value.  None when the parameter has no declared
    constraint."""
    operation, parameter, convert, allowed, context, stated = feeds
    found = constraints.constraint(operation, parameter)
    if found is None:
        return None
    ends = _bounds(row) if stated else (None, None)
    if convert is None and ends != (None, None):
        ends = _narrower(ends, _closed_ends(found))
    ranged, range_allowed = _row_rule(row, label, ends)

    def words():
        try:
            phrase = allowed() if callable(allowed) else allowed
        except (TypeError, AttributeError, KeyError):  # the data set cannot be read here
            phrase = None
        return phrase or found.allowed

    def rule(value):
        if value is None:
            return None if _optional(row) else ""
        outside = ranged(value)
        if outside is not None:
            return outside if convert is None else '%s: "%s" is not allowed; allowed is %s.' % (label, typed, words())
        try:
            given = value if convert is None else convert(value)
        except (ArithmeticError, ValueError):  # no value of the parameter comes from it
            return '%s: "%s" is not allowed; allowed is %s.' % (label, typed, words())
        except (TypeError, AttributeError):  # nothing to convert with (no data set yet): the tab says why
            return None
        dataset, values = None, None
        if data and context is not None:
            try:
                dataset, values = context()
            except (TypeError, AttributeError):  # no data set yet: the tab says why
                dataset = None
        try:
            message = constraints.problem(operation, parameter, given, label=label, dataset=dataset, values=values)
        except (TypeError, AttributeError, KeyError):  # the data set cannot be read here: the tab says why
            return None
        if message is None or convert is None:
            return message
        return '%s: "%s" is not allowed; allowed is %s.' % (label, typed, words())

    return rule, (words() if convert is not None else range_allowed or found.allowed)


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
        "true" and "1" as true; a number text is read by the one rule of typed numbers
        (:func:`quorix.utils.numerals.number`; an empty text gives None, a text that is no
        such number raises ``ValueError``).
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
            return numerals.number(value, whole=type is int)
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

        The text is read by the one rule of typed numbers (whole for an ``int`` row); an
        empty text (or "None") is accepted only by a row whose default is no number.  With
        ``feeds`` (what ``feed`` declared for the row) the constraint of the parameter it
        feeds decides too, with the row's range (see ``_fed_rule``; with ``data``, also its
        constraints that read the data set); otherwise the "min" and "max" of the row's
        "info".  The reason names the row's label (``label`` when given) and the text as
        typed.
        """
        label = row.get("label") if label is None else label
        typed = "" if text is None else str(text)
        fed = _fed_rule(row, label, typed, feeds, data) if feeds else None
        rule, allowed = fed if fed is not None else _row_rule(row, label)
        return numerals.typed(label, typed, whole=row.get("type") is int, rule=rule, allowed=allowed)[1]

    def feed(self, tab_key, key, operation, parameter, convert=None, allowed=None, context=None, stated=True):
        """Declare that the number row ``key`` of tab ``tab_key`` feeds ``parameter`` of the
        library's ``operation``: the row then takes the numbers of its stated range ("min"
        and "max") that the parameter's declared constraint takes, and a refusal of either
        is the row's alert (see ``_fed_rule``).  ``stated`` False: the row's "min" and
        "max" only bound its field's stepper, and the constraint decides alone.
        ``convert`` turns the row's number into the parameter's value (a proportion into a
        number of rows); such a row is refused in its own terms, ``allowed`` (a function is
        called for the words when a number is refused), since the constraint's words would
        name the converted value.  ``context`` returns the data set and the other arguments
        of the call (``(dataset, {"dataset": split})``) for the constraints that read the
        data set, such as a row index of a split."""
        self._feeds[(tab_key, key)] = (operation, parameter, convert, allowed, context, stated)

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
