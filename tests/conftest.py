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
