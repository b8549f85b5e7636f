"""A reloaded page gets every panel back: the kernel's answer to the page's widget restore.

When a notebook page opens (or reloads) with its kernel running, JupyterLab's widget
manager shows each saved widget output at once: the output looks for its widget's model
for two seconds, then either waits for the manager's restore to end (while the restore
runs) or gives up for good ("Error displaying widget: model not found", once the restore
has ended).  The restore asks the kernel for the state of every widget (the
"request_states" message of the widget control comm; without an answer within four
seconds it asks for each widget's state one by one, which for a few hundred widgets keeps
a slow page busy for half a minute) and builds every model of the answer in the one task
that handles it.  On a slow page that task covers the end of many outputs' looks: the
page's timers cannot run inside it, so an output whose last look came before the models
existed looks again only after the task, when the restore has already ended, and gives up
although the kernel holds every widget.

The kernel therefore answers at once, with the states of every widget but one, the *mark*
(a layout widget this module keeps): the answer holds the *holder*, a widget whose layout
is the mark, and the mark's model comes to the page in the next message, the opening of
its comm, sent again right after each answer.  The page builds every model of the answer
in that one task, but the holder's model looks for its layout the way an output looks for
its model, by a timer, and the restore ends only once the holder is built.  That timer was
set inside the task, after those of the outputs looking since before it, so the page runs
theirs first: an output whose look ended inside the task gives up while the restore still
runs (and is shown when it ends), any other finds its model.  No clock of the kernel's is
involved: the restore's end follows the mark's message, which follows the states.

Pages that are already open get the mark's opening too and keep working: they take it as a
new model of the mark, which no view shows.
"""

from __future__ import annotations

import base64

__all__ = ["CONTROL_TARGET", "answer_widget_restore", "restore_mark"]

#: The comm target of the widget manager's control comm (a page's "request_states").
CONTROL_TARGET = "jupyter.widget.control"

_pair = []  # [(mark, holder)]


def restore_mark():
    """The (mark, holder) pair: the layout widget left out of every answer and the widget
    whose layout it is; None when there is none open (``Widget.close_all`` closed them)."""
    if _pair and all(widget.comm is not None for widget in _pair[0]):
        return _pair[0]
    return None


def _make_pair():
    import ipywidgets

    mark = ipywidgets.Layout()
    _pair[:] = [(mark, ipywidgets.DOMWidget(layout=mark))]


def _states(pair):
    """The "update_states" content and its buffers: the full state of every widget but the
    mark, the holder last (so that its model asks for the mark once the others are built)."""
    from ipywidgets import Widget

    states = Widget.get_manager_state(drop_defaults=False)["state"]
    if pair is not None:
        mark, holder = pair
        states.pop(mark.model_id, None)
        states[holder.model_id] = states.pop(holder.model_id)
    paths, buffers = [], []
    for model_id, entry in states.items():
        for buffer in entry.pop("buffers", ()):
            paths.append([model_id, "state"] + list(buffer["path"]))
            buffers.append(base64.b64decode(buffer["data"]))
    return {"method": "update_states", "states": states, "buffer_paths": paths}, buffers


def _answer(comm, msg):
    """Answer one message of a page's control comm (see the module text)."""
    from ipywidgets import __protocol_version__

    method = ((msg.get("content") or {}).get("data") or {}).get("method")
    if method != "request_states":
        raise ValueError("Unknown front-end to back-end widget control msg with method %r" % (method,))
    pair = restore_mark()
    content, buffers = _states(pair)
    comm.send(content, buffers=buffers)
    if pair is None:
        # made now, the pair's models reach this page before a restore asks again
        _make_pair()
        return
    # the mark's model follows the states: the page's restore ends after it
    mark = pair[0]
    mark.comm.open(data={"state": mark.get_state(), "buffer_paths": []},
                   metadata={"version": __protocol_version__})


def _opened(comm, msg):
    """A page opened a control comm: ipywidgets checks its protocol version, this module
    answers its messages."""
    from ipywidgets import Widget

    Widget.handle_control_comm_opened(comm, msg)
    comm.on_msg(lambda message: _answer(comm, message))


def answer_widget_restore():
    """From now on answer the pages' widget control comms as the module text says: this
    kernel's comm manager calls this module, not ipywidgets, when a page opens one.
    Nothing is done outside a kernel, where no page asks."""
    import comm
    import ipywidgets  # noqa: F401  (registers its own comm targets first)
    from IPython import get_ipython

    if getattr(get_ipython(), "kernel", None) is None:
        return
    comm.get_comm_manager().register_target(CONTROL_TARGET, _opened)
    if restore_mark() is None:
        _make_pair()
