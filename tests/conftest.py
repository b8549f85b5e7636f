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
