import os
import tempfile

# Keep every test away from the user's real tracking store.
os.environ.setdefault("MLFLOW_HOME", tempfile.mkdtemp(prefix="quorix-test-mlflow-"))


import pytest  # noqa: E402


# How `make test` shares the tests out over its processes (pytest-xdist, --dist loadfile with
# --no-loadscope-reorder): the JupyterLab tests (files named *_lab.py) first and one by one,
# since they are the longest and share nothing but their process's lab server and browser;
# every other file after them and whole, so that its module fixtures are built once.  A long
# test started last would hold up the end of the run while the other processes sit idle.
def _one_by_one(nodeid):
    return nodeid.split("::", 1)[0].endswith("_lab.py")


def pytest_collection_modifyitems(items):
    items.sort(key=lambda item: not _one_by_one(item.nodeid))  # stable: the rest keeps its order


def pytest_xdist_make_scheduler(config, log):
    if config.getvalue("dist") != "loadfile":
        return None
    from xdist.scheduler import LoadFileScheduling

    class LabTestsOneByOne(LoadFileScheduling):
        def _split_scope(self, nodeid):
            return nodeid if _one_by_one(nodeid) else super()._split_scope(nodeid)

    return LabTestsOneByOne(config, log)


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
