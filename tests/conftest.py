import os
import tempfile

# Keep every test away from the user's real tracking store.
os.environ.setdefault("MLFLOW_HOME", tempfile.mkdtemp(prefix="quorix-test-mlflow-"))


import pytest  # noqa: E402


@pytest.fixture
def one_torch_thread():
    """PyTorch on one thread during the test (the machine is shared); restored after."""
    import torch

    threads = torch.get_num_threads()
    torch.set_num_threads(1)
    yield
    torch.set_num_threads(threads)


class _Thing:
    pass


def interrupt_in_a_callback():
    """The kernel's interrupt (a real SIGINT) handled inside a weak-reference callback, where an
    exception is printed as "Exception ignored" and dropped (as in numba's and llvmlite's own
    callbacks while they compile)."""
    import signal
    import weakref

    weakref.finalize(_Thing(), signal.raise_signal, signal.SIGINT)


@pytest.fixture
def python_interrupts(monkeypatch):
    """SIGINT handled by Python's own handler, as in a script, a notebook cell or a widget
    event; yields the list of the exception types that callbacks swallowed."""
    import signal
    import sys

    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    lost = []
    monkeypatch.setattr(sys, "unraisablehook", lambda unraisable: lost.append(unraisable.exc_type))
    yield lost
    signal.signal(signal.SIGINT, previous)


@pytest.fixture(scope="session")
def playwright_driver():
    """One Playwright driver for the whole test process.

    Playwright's sync API allows a single running driver per thread, and a worker process
    runs test files of several directories: the JupyterLab tests and the chart browser
    tests share this one, each launching its own browser from it.
    """
    from playwright.sync_api import sync_playwright

    pw = sync_playwright().start()
    yield pw
    pw.stop()
