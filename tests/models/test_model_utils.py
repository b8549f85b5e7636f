import numpy as np
import pytest
import torch

from quorix.models.utils import FastTensorDataLoader, get_torch_device, set_seed


@pytest.mark.parametrize(
    "device, expected",
    [(None, "cpu"), ("auto", "cpu"), ("cpu", "cpu"), ("cpu:0", "cpu:0")],
)
def test_get_torch_device_resolves_texts(device, expected, monkeypatch):
    monkeypatch.setattr(torch.cuda, "is_available", lambda: False)
    got = get_torch_device(device)
    assert isinstance(got, torch.device) and str(got) == expected


def test_get_torch_device_keeps_a_device_object_and_refuses_others():
    dev = torch.device("cpu")
    assert get_torch_device(dev) is dev  # so a clone's identity check of the parameter holds
    for bad in ("nonsense", 3, ["cpu"]):
        with pytest.raises(ValueError, match="Invalid device: "):
            get_torch_device(bad)


def test_set_seed_repeats_every_generator():
    draws = []
    for _ in range(2):
        set_seed(7)
        draws.append((np.random.rand(), torch.rand(1).item(), __import__("random").random()))
    assert draws[0] == draws[1]


@pytest.mark.parametrize("shuffle", [False, True])
def test_loader_yields_every_row_once_per_pass(shuffle):
    a = torch.arange(7.0)
    b = torch.arange(14.0).reshape(7, 2)
    loader = FastTensorDataLoader(a, b, batch_size=3, shuffle=shuffle)
    assert loader.dataset_len == 7 and len(loader) == 3 and loader.tensors == (a, b)
    for _ in range(2):
        batches = list(loader)
        assert [len(x) for x, _ in batches] == [3, 3, 1]
        rows = torch.cat([x for x, _ in batches])
        if not shuffle:
            assert torch.equal(rows, a)
        assert sorted(rows.tolist()) == a.tolist()
        for x, y in batches:  # rows of the two tensors stay aligned
            assert torch.equal(y[:, 0], 2 * x)


@pytest.mark.parametrize(
    "tensors, batch_size, message",
    [
        ((torch.zeros(3), torch.zeros(4)), 2, "same number of rows"),
        ((torch.zeros(3),), 0, "batch_size must be at least 1"),
        ((), 2, "at least one tensor"),
    ],
)
def test_loader_refuses_bad_arguments(tensors, batch_size, message):
    with pytest.raises(ValueError, match=message):
        FastTensorDataLoader(*tensors, batch_size=batch_size)
