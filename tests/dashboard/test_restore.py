"""The kernel's answer to a reloaded page's widget restore (``quorix.dashboard._restore``)."""

import asyncio
import concurrent.futures
import threading

import ipywidgets

from quorix.dashboard import _restore


class FakeComm:
    def __init__(self):
        self.sent = []

    def send(self, data=None, buffers=None, **kwargs):
        self.sent.append(data["method"])


def _in_own_thread(func):
    # The browser tests' Playwright keeps an event loop running in the main thread, so
    # this test runs its loops (or their absence) in a thread of its own.
    with concurrent.futures.ThreadPoolExecutor(1) as pool:
        return pool.submit(func).result()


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

    assert _in_own_thread(lambda: asyncio.run(page())) == [] and comm.sent == ["update_states"]

    def without_loop():
        # without an event loop the answer comes from a timer thread
        ipywidgets.Widget._handle_control_comm_msg({"content": {"data": {"method": "request_states"}}})
        assert comm.sent == ["update_states"]  # not at once either
        # the states of every widget the process holds can take a while to gather
        for _ in range(200):
            if len(comm.sent) == 2:
                break
            threading.Event().wait(0.05)

    _in_own_thread(without_loop)
    assert comm.sent == ["update_states", "update_states"]
    label.close()
