"""The guard of a panel's clicks and the alerts it shows.

Clicks that fail: every event handler of the panel's widgets runs behind the panel's guard
(armed when ``show_panel`` returns, when the panel is displayed and after every handler,
so that widgets made by a handler are covered too).  An exception leaving a handler is
shown by ``show_failure`` (a dismissible error alert in the message container; a Kernel
Interrupt shows "Interrupted") instead of reaching only the kernel's log, and the panel is
made usable again: its widgets get back the loading and disabled states they had before
the click, and a progress indicator the click brought up is hidden.  A handler run from
inside another one leaves its errors to the outer handler.  The guard is the panels' one
error rule: a panel catches no error of its computations to show it.

A tab's own runs (its "panel_func" when it is shown, its "update_func" on "Apply") run
behind the guard too, also when no click runs them (a panel being built shows the first
tab's failure instead of raising).  A failure of a tab whose ``switch_dict`` entry names an
"alert_area" (a container of the tab's output) is shown there, in place of the tab's
output, which the tab's next run puts back; every other failure shows in the message
container, the alert of the previous click taken away when the next one starts.

Warnings: a warning raised while a guarded handler runs never reaches the cell's output
as red text.  One this system's own code raises (a note on the result, such as the share of
a model's variance that its effects leave out) shows as a dismissible warning alert in the
message container, each text once, until the next click; the warnings of other libraries
(their deprecation notes, numerical remarks, feature-name checks), which tell the user of a
panel nothing, are silenced there and go to the "quorix.dashboard" log at debug level.
The process's warning filters still apply: an ignored warning stays ignored, one made an
error fails the click.

The alerts a click brings (its failure, its warnings) are scrolled into view when they show
(``component.Reveal``): the settings column and the body scroll on their own, and the
message container sits below the settings, where a long column of settings hides it.

An output widget shows an error raised inside its ``with`` block as a traceback and, in a
notebook kernel, swallows it: ``into(output)`` is that block with its errors handed on to
the guard.  Widgets shown through an output area (``display`` inside an ``Output``) are
outside the widget tree: the panels that show clickable tables or charts there report
those clicks' errors in that area themselves.

Every alert is built by ``component.build_alert``.
"""

from __future__ import annotations

import contextlib
import functools
import logging
import os
import warnings

import ipyvuetify as v

from quorix.dashboard.panels.component import build_alert, error_alert_column, guard_handlers, iter_widgets

__all__ = ["GuardMixin", "INTERRUPTED", "into"]

INTERRUPTED = "Interrupted"

# The guarded handlers running now, outermost first (a nested one leaves errors to the outer).
_running = []

_PROGRESS = (v.ProgressLinear, v.ProgressCircular)

# The folders of this system's own code: warnings raised there are shown in the panel.
_OWN_CODE = tuple(os.path.dirname(os.path.abspath(module.__file__)) + os.sep
                  for module in (__import__("quorix"), __import__("qxcharts")))
# Kinds of warnings that are notes to the developers of a library, never to a panel's user.
_DEVELOPER_NOTES = (DeprecationWarning, PendingDeprecationWarning, FutureWarning, ImportWarning, ResourceWarning)
_log = logging.getLogger("quorix.dashboard")


def tells_the_user(record):
    """Whether a caught warning (a ``warnings.WarningMessage``) is shown in the panel: one of
    this system's own, not a note to developers."""
    if issubclass(record.category, _DEVELOPER_NOTES):
        return False
    filename = os.path.abspath(str(record.filename or ""))
    return filename.startswith(_OWN_CODE)


# The traits a failed click gives back to every widget of the panel.
_SETTLED = ("loading", "disabled", "disable_click", "disable_btn")


def _hidden(widget):
    return "d-none" in (widget.class_ or "").split()


def _widget_state(widget):
    """What a failed click gives back to ``widget``: {trait or "hidden": value}."""
    if isinstance(widget, _PROGRESS):
        return {"hidden": _hidden(widget)}
    return {name: getattr(widget, name) for name in _SETTLED if widget.has_trait(name)}


@contextlib.contextmanager
def into(output):
    """``with output:`` whose errors leave the block (and so reach the panel's guard)
    instead of being shown as a traceback in ``output``."""
    failure = None
    with output:
        try:
            yield output
        except BaseException as error:  # handed on below, outside the output widget
            failure = error
    if failure is not None:
        raise failure


class GuardMixin:
    """The guard of ``BasePanel``: every handler of its widgets runs behind ``_guard``."""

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

    def _guard(self, handler):
        """``handler`` run so that an exception leaving it is shown in the panel (see the module text)."""

        @functools.wraps(handler)
        def guarded(*args, **kwargs):
            if _running:
                return handler(*args, **kwargs)
            _running.append(self)
            self._failed_tab = None
            failure = None
            caught = []
            try:
                self._clear_failure()
                self._clear_warnings()
                with warnings.catch_warnings(record=True) as caught:
                    return handler(*args, **kwargs)
            except (Exception, KeyboardInterrupt) as error:
                failure = error
            finally:
                _running.pop()
                if failure is not None:
                    self._recover()
                    self.show_failure(failure)
                self.show_warnings(caught)
                self._reveal_alerts()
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

    def _run_tab(self, key, func):
        """Run ``func`` (a function of tab ``key``) behind the guard; its failure is the tab's."""

        def run():
            try:
                return func()
            except BaseException:
                self._failed_tab = key
                raise

        return self._guard(run)()

    def show_failure(self, error):
        """Show an exception that left one of the panel's handlers: its message in a
        dismissible error alert, or "Interrupted" for a Kernel Interrupt; in the failed
        tab's "alert_area" when it names one (see the module text)."""
        if isinstance(error, KeyboardInterrupt):
            text, kind = INTERRUPTED, "warning"
        else:
            text, kind = str(error) or type(error).__name__, "error"
        entry = self.switch_dict.get(getattr(self, "_failed_tab", None)) or {}
        self._failed_tab = None
        self.show_alert(text, kind=kind, area=entry.get("alert_area"))

    def show_alert(self, text, kind="error", area=None):
        """A dismissible alert of ``kind`` showing ``text``: first in the message container,
        in place of the one shown for the previous click; with ``area`` (a container of a
        tab's output) in place of that area's children."""
        self._clear_failure()
        if area is not None:
            column = error_alert_column(text, kind=kind)
            area.children = [column]
            self._failure_alert = column.children[0]
            return self._failure_alert
        alert = build_alert(text, kind=kind, class_="ma-2 qx-click-error")
        self._failure_alert = alert
        self._messages.children = [alert] + list(self._messages.children)
        return alert

    def show_warnings(self, caught):
        """Show the warnings caught during a click (see the module text): this system's own
        as warning alerts below the failure's, each text once; the others go to the log."""
        texts = []
        for record in caught or ():
            text = str(record.message)
            if not tells_the_user(record):
                _log.debug("%s: %s (%s:%s)", record.category.__name__, text, record.filename, record.lineno)
            elif text not in texts:
                texts.append(text)
        if not texts:
            return
        alerts = [build_alert(text, kind="warning", class_="ma-2 qx-click-warning") for text in texts]
        self._warning_alerts = alerts
        children = list(self._messages.children)
        at = 1 if getattr(self, "_failure_alert", None) in children[:1] else 0
        self._messages.children = children[:at] + alerts + children[at:]

    def _clicked(self):
        """Whether a handler of this panel's own runs now (a click on it, not one on another
        panel whose change this panel follows)."""
        return bool(_running) and _running[0] is self

    def _reveal_alerts(self):
        """Scroll the alerts of the click that ends into view: the settings column and the
        body scroll, and the message container sits below the settings."""
        shown = [self._failure_alert] if getattr(self, "_failure_alert", None) is not None else []
        shown += getattr(self, "_warning_alerts", None) or []
        reveal = getattr(self, "_reveal", None)
        if shown and reveal is not None:
            reveal.reveal(shown)

    def _clear_warnings(self):
        """Take the warnings of the previous click out of the message container."""
        shown = getattr(self, "_warning_alerts", None)
        if shown:
            gone = {id(alert) for alert in shown}
            self._messages.children = [child for child in self._messages.children if id(child) not in gone]
        self._warning_alerts = []

    def _clear_failure(self):
        """Take the alert of the previous click out of the message container (an alert in a
        tab's area stays until the tab's next run replaces it)."""
        alert = getattr(self, "_failure_alert", None)
        if alert is not None:
            self._messages.children = [child for child in self._messages.children if child is not alert]
            self._failure_alert = None
