"""The kernel's answer to a reloaded page's widget restore (``quorix.dashboard._restore``).

The page builds every model of the answer in one task; its restore must not end there.
The answer leaves out one widget (the mark) and holds one that needs it (the holder), and
the mark's model follows the states in the next message, so the restore ends a task later.
"""

import types

import comm
import IPython
import ipywidgets
import pytest
from comm.base_comm import BaseComm

from quorix.dashboard import _restore


class Recorded(BaseComm):
    """A comm that keeps what it would send to the page: (comm id, message type, data,
    metadata, buffers)."""

    log = None

    def publish_msg(self, msg_type, data=None, metadata=None, buffers=None, **keys):
        Recorded.log.append((self.comm_id, msg_type, data, metadata, [bytes(b) for b in buffers or ()]))


def _control(version="1.0.0"):
    """A control comm as a page opens it."""
    control = Recorded(target_name=_restore.CONTROL_TARGET, primary=False)
    _restore._opened(control, {"content": {"data": {}}, "metadata": {"version": version}})
    return control


def _ask(control, method="request_states"):
    control.handle_msg({"content": {"data": {"method": method}}})


@pytest.fixture
def page(monkeypatch):
    """Every comm made in the test records its messages in the returned list; the module
    has a fresh mark."""
    log = []
    monkeypatch.setattr(Recorded, "log", log)
    monkeypatch.setattr(comm, "create_comm", Recorded)
    monkeypatch.setattr(ipywidgets.Widget, "_control_comm", None, raising=False)
    monkeypatch.setattr(_restore, "_pair", [])
    _restore._make_pair()
    made = list(_restore.restore_mark())
    del log[:]
    yield log, made
    for widget in made:
        widget.close()


def test_the_states_leave_first_then_the_mark_the_holder_waits_for(page):
    log, made = page
    label = ipywidgets.Label("kept")
    image = ipywidgets.Image(value=b"\x89PNG picture bytes")
    made += [label, image]
    mark, holder = _restore.restore_mark()
    control = _control()
    del log[:]
    _ask(control)

    # two messages, in this order: the states, then the mark's opening
    assert [(comm_id, kind) for comm_id, kind, *_ in log] == [(control.comm_id, "comm_msg"),
                                                            (mark.model_id, "comm_open")]
    (_, _, answer, _, buffers), (_, _, opening, metadata, _) = log
    assert answer["method"] == "update_states"
    assert opening == {"state": mark.get_state(), "buffer_paths": []}
    assert metadata == {"version": ipywidgets.__protocol_version__}

    # the states are ipywidgets' own answer without the mark, the holder last
    ipywidgets.Widget._handle_control_comm_msg({"content": {"data": {"method": "request_states"}}})
    _, _, own, _, own_buffers = log[-1]
    expected = {k: v for k, v in own["states"].items() if k != mark.model_id}
    assert answer["states"] == expected and list(answer["states"])[-1] == holder.model_id
    assert answer["states"][holder.model_id]["state"]["layout"] == "IPY_MODEL_" + mark.model_id
    assert {label.model_id, image.model_id} < set(answer["states"])
    # binary values travel as buffers at their paths
    assert (answer["buffer_paths"], buffers) == (own["buffer_paths"], own_buffers)
    assert [image.model_id, "state", "value"] in answer["buffer_paths"]
    assert buffers[answer["buffer_paths"].index([image.model_id, "state", "value"])] == b"\x89PNG picture bytes"


def test_a_closed_mark_is_made_again_after_an_answer_that_holds_every_widget(page):
    log, made = page
    old = {widget.model_id for widget in made}
    for widget in made:
        widget.close()
    assert _restore.restore_mark() is None
    label = ipywidgets.Label("kept")
    made.append(label)
    control = _control()
    del log[:]
    _ask(control)

    mark, holder = _restore.restore_mark()
    made += [mark, holder]
    assert old.isdisjoint({mark.model_id, holder.model_id})
    # the states (nothing left out), then the new pair's openings: the next restore waits for the mark
    assert [(comm_id, kind) for comm_id, kind, *_ in log] == [
        (control.comm_id, "comm_msg"), (mark.model_id, "comm_open"), (holder.model_id, "comm_open")]
    states = log[0][2]["states"]
    assert label.model_id in states and not (old | {mark.model_id}) & set(states)


@pytest.mark.parametrize("version, method, refused", [
    ("0.1.0", None, "Incompatible widget control protocol versions"),  # ipywidgets' own check
    ("1.0.0", "request_state", "Unknown front-end to back-end widget control msg"),
])
def test_what_ipywidgets_refuses_stays_refused(page, version, method, refused):
    log, _ = page
    with pytest.raises(ValueError, match=refused):
        _ask(_control(version), method)
    # no states and no mark went out (a comm of an earlier test may be closing meanwhile)
    assert [kind for _, kind, *_ in log if kind != "comm_close"] == []


@pytest.mark.parametrize("in_kernel", [True, False])
def test_the_control_target_is_answered_by_this_module_in_a_kernel(page, monkeypatch, in_kernel):
    manager = comm.get_comm_manager()
    monkeypatch.delitem(manager.targets, _restore.CONTROL_TARGET, raising=False)
    shell = types.SimpleNamespace(kernel=object()) if in_kernel else None
    monkeypatch.setattr(IPython, "get_ipython", lambda: shell)
    _restore.answer_widget_restore()
    assert (manager.targets.get(_restore.CONTROL_TARGET) is _restore._opened) is in_kernel
