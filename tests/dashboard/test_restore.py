"""The kernel's answer to a reloaded page's widget restore (``quorix.dashboard._restore``)."""

import asyncio

import ipywidgets

from quorix.dashboard import _restore


class FakeComm:
    def __init__(self):
        self.sent = []

    def send(self, data=None, buffers=None, **kwargs):
        self.sent.append(data["method"])


def test_the_states_of_every_widget_leave_after_the_outputs_first_look(monkeypatch):
    comm = FakeComm()
    monkeypatch.setattr(ipywidgets.Widget, "_control_comm", comm, raising=False)
    monkeypatch.setattr(_restore, "RESTORE_DELAY", 0.05)
    label = ipywidgets.Label("kept")

    async def page():
        ipywidgets.Widget._handle_control_comm_msg({"content": {"data": {"method": "request_states"}}})
        asked = list(comm.sent)  # nothing is answered at once
        await asyncio.sleep(0.2)
        return asked

    assert asyncio.run(page()) == [] and comm.sent == ["update_states"]
    # without an event loop the answer comes from a timer thread
    ipywidgets.Widget._handle_control_comm_msg({"content": {"data": {"method": "request_states"}}})
    asyncio.run(asyncio.sleep(0.3))
    assert comm.sent == ["update_states", "update_states"]
    label.close()
