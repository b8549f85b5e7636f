"""The guard of a panel's clicks and the alerts it shows.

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
"""

from __future__ import annotations

import functools

import ipyvuetify as v

from quorix.dashboard.panels.component import guard_handlers, iter_widgets

__all__ = ["GuardMixin", "INTERRUPTED"]

INTERRUPTED = "Interrupted"

# The guarded handlers running now, outermost first (a nested one leaves errors to the outer).
_running = []

_PROGRESS = (v.ProgressLinear, v.ProgressCircular)

# The traits a failed click gives back to every widget of the panel.
_SETTLED = ("loading", "disabled", "disable_click", "disable_btn")


def _hidden(widget):
    return "d-none" in (widget.class_ or "").split()


def _widget_state(widget):
    """What a failed click gives back to ``widget``: {trait or "hidden": value}."""
    if isinstance(widget, _PROGRESS):
        return {"hidden": _hidden(widget)}
    return {name: getattr(widget, name) for name in _SETTLED if widget.has_trait(name)}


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
