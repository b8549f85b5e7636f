"""Click linking: callbacks and click state kept under event ids.

A chart whose options hold ``"event": {"type_": "click", "event_id": E, "link_id": L}``
forwards its clicks (through the notebook widget) to :func:`handle_click`.  The callback
registered under ``E`` (by ``Chart.set_event`` or by :func:`add_share_data`) is called,
the click is recorded for ``get_resource(E)``, and the returned text is written into the
chart areas whose chart id is ``L``.  Nothing here starts a thread or a socket.
"""

from __future__ import annotations

import traceback
import uuid
import weakref
from collections import OrderedDict

__all__ = ["add_share_data", "register", "handle_click", "get_resource", "link_targets"]

# event id -> {"func": callable, "info": object passed back}
_HANDLERS = {}
# ids chosen by the library for ``set_event``, oldest first: only the most recent
# MAX_AUTO_EVENTS are kept, so that redrawn panels do not pile up old callbacks
_AUTO_IDS = OrderedDict()
MAX_AUTO_EVENTS = 1000
# event id -> {"selected": ..., ...} after the first click
_STATE = {}
# chart id -> live placeholder widgets drawing that id
_TARGETS = {}


def add_share_data(id, data):  # noqa: A002 - the public parameter name
    """Keep ``data`` under the event id ``id``; a click calls ``data["func"](js_input, data)``."""
    if not isinstance(data, dict):
        raise TypeError("data must be a dict holding 'func', got %s" % type(data).__name__)
    _HANDLERS[str(id)] = {"func": data.get("func"), "info": data}
    return None


def register(event_id, func, info):
    """Register ``func`` under ``event_id`` (a fresh id when None) and return the id."""
    if func is not None and not callable(func):
        raise TypeError("func must be callable")
    if event_id is None:
        event_id = uuid.uuid4().hex
        _AUTO_IDS[event_id] = None
        while len(_AUTO_IDS) > MAX_AUTO_EVENTS:
            old, _ = _AUTO_IDS.popitem(last=False)
            _HANDLERS.pop(old, None)
            _STATE.pop(old, None)
    else:
        event_id = str(event_id)
    _HANDLERS[event_id] = {"func": func, "info": info}
    return event_id


def get_resource(event_id):
    """The click state of ``event_id``: a new dict, empty before the first click."""
    try:
        state = _STATE.get(str(event_id))
    except Exception:  # an unhashable or odd id is simply unknown
        return {}
    return dict(state) if state else {}


def link_targets(chart_id):
    """Register holder for the placeholder widgets drawing ``chart_id``."""
    return _TARGETS.setdefault(str(chart_id), weakref.WeakSet())


def handle_click(event_id, js_input, link_id=None):
    """Run the callback of ``event_id`` for one click and deliver its text to ``link_id``.

    Returns the text shown (the callback's result as text, or an error message); a
    failing callback is reported in the target area and never raised.
    """
    event_id = str(event_id)
    js_input = dict(js_input) if isinstance(js_input, dict) else {}  # browser data
    state = {k: js_input[k] for k in ("selected", "value", "seriesName", "name") if k in js_input}
    _STATE[event_id] = state
    handler = _HANDLERS.get(event_id)
    if handler is None or handler["func"] is None:
        return None
    try:
        result = handler["func"](js_input, handler["info"])
        text = "" if result is None else str(result)
        failed = False
    except Exception:  # shown in the placeholder, not raised into the widget comm
        text = "Error in the click callback:\n" + traceback.format_exc(limit=5)
        failed = True
    if link_id is not None:
        for widget in list(link_targets(link_id)):
            try:
                widget.show_content(text, is_error=failed)
            except Exception:
                pass
    return text
