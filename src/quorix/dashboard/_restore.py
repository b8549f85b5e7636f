"""A reloaded page gets every panel back: the kernel's answer to the page's widget restore.

When a notebook page opens (or reloads) with its kernel running, JupyterLab's widget
manager shows each saved widget output at once: the output looks for its widget's model
for two seconds, then either waits for the manager's restore to end (while the restore
runs) or gives up for good ("Error displaying widget: model not found", once the restore
has ended).  The restore asks the kernel for the state of every widget (the
"request_states" message of the widget control comm) and builds all the models from the
answer in one stretch that lets none of the page's timers run.  On a slow page (a busy
machine) that stretch covers the end of many outputs' two-second looks: their last look
came before the models existed, their next one after the restore had ended, and they give
up although the kernel holds every widget.

The kernel therefore answers that request ``RESTORE_DELAY`` seconds after it came, on the
event loop of the thread that received it.  The outputs of the page all started looking
before the page asked, so by the time the answer comes they have ended their first look
while the restore still runs, and are shown again when it ends.  An answer that comes
after the manager's own four seconds is not lost either: the manager then asks for each
widget's state one by one, which also ends after the outputs' first look.
"""

from __future__ import annotations

import asyncio
import logging
import threading

__all__ = ["RESTORE_DELAY", "delay_widget_restore"]

#: Seconds between the page's request for every widget's state and the kernel's answer:
#: the manager's two-second look of each output, with room for a slow page's timers.
RESTORE_DELAY = 2.5

_log = logging.getLogger(__name__)
_installed = []


def _later(delay, func):
    """Run ``func`` after ``delay`` seconds on this thread's event loop (a timer thread
    when there is none)."""
    try:
        loop = asyncio.get_running_loop()
    except RuntimeError:
        loop = None
    if loop is not None:
        loop.call_later(delay, func)
        return
    timer = threading.Timer(delay, func)
    timer.daemon = True
    timer.start()


def delay_widget_restore():
    """Answer the widget control comm's "request_states" after ``RESTORE_DELAY`` seconds
    (see the module text); every other control message is handled as it comes.  Installed
    once per process."""
    if _installed:
        return
    from ipywidgets import Widget

    original = Widget._handle_control_comm_msg

    def handle(cls, msg):
        data = (msg.get("content") or {}).get("data") or {}
        if data.get("method") != "request_states":
            return original(msg)

        def answer():
            try:
                original(msg)
            except Exception:  # a comm closed meanwhile: the page asks again
                _log.exception("The widget states could not be sent to the page.")

        _later(RESTORE_DELAY, answer)
        return None

    Widget._handle_control_comm_msg = classmethod(handle)
    _installed.append(original)
