"""Helpers of the package's PyTorch models: device choice, seeding and a tensor loader."""

from __future__ import annotations

import operator
import random

import numpy as np
import torch

__all__ = ["get_torch_device", "set_seed", "FastTensorDataLoader"]


def get_torch_device(device=None):
    """The ``torch.device`` to train and predict on.

    Parameters
    ----------
    device : None, str or torch.device, default=None
        None or "auto" picks "cuda" when a GPU is available and "cpu" otherwise; a text
        such as "cpu" or "cuda:0" names the device; a ``torch.device`` is returned as it
        is (the same object).

    Returns
    -------
    torch.device

    Raises
    ------
    ValueError
        "Invalid device: <device>" for anything else.
    """
    if isinstance(device, torch.device):
        return device
    if device is None or (type(device) is str and device == "auto"):
        return torch.device("cuda" if torch.cuda.is_available() else "cpu")
    if isinstance(device, str):
        try:
            return torch.device(device)
        except (RuntimeError, ValueError, TypeError):
            pass
    raise ValueError(f"Invalid device: {device}")


def set_seed(seed):
    """Seed Python's, NumPy's and PyTorch's global random generators with ``seed``.

    None seeds all three from fresh entropy.
    """
    if seed is None:
        random.seed(None)
        np.random.seed(None)
        torch.seed()
        return
    random.seed(seed)
    np.random.seed(seed)
    torch.manual_seed(seed)


class FastTensorDataLoader:
    """Batches of row-aligned tensors, without the per-row overhead of a ``DataLoader``.

    Iterating yields one tuple per batch, holding that batch's rows of every tensor in
    construction order.  Every row is in exactly one batch per pass: in row order without
    shuffling, in a fresh random order (drawn from PyTorch's generator) with it.  The last
    batch may be shorter.

    Parameters
    ----------
    *tensors : torch.Tensor
        One or more tensors with the same number of rows (first dimension).
    batch_size : int, default=32
        Rows per batch, at least 1.
    shuffle : bool, default=False
        Whether to visit the rows in a new random order on every pass.

    Attributes
    ----------
    tensors : tuple of torch.Tensor
        The tensors as given.
    dataset_len : int
        The number of rows.
    batch_size : int
    n_batches : int
        Batches per pass; also ``len(loader)``.
    """

    def __init__(self, *tensors, batch_size=32, shuffle=False):
        if not tensors:
            raise ValueError("FastTensorDataLoader needs at least one tensor.")
        for t in tensors:
            if not torch.is_tensor(t) or t.dim() == 0:
                raise ValueError("FastTensorDataLoader takes tensors of at least one dimension.")
        n = tensors[0].shape[0]
        if any(t.shape[0] != n for t in tensors):
            raise ValueError("All tensors must have the same number of rows.")
        batch_size = operator.index(batch_size)
        if batch_size < 1:
            raise ValueError(f"batch_size must be at least 1, got {batch_size}.")
        self.tensors = tensors
        self.dataset_len = int(n)
        self.batch_size = batch_size
        self.shuffle = bool(shuffle)
        self.n_batches = -(-self.dataset_len // batch_size)

    def __len__(self):
        return self.n_batches

    def __iter__(self):
        n, bs = self.dataset_len, self.batch_size
        if self.shuffle:
            order = torch.randperm(n, device=self.tensors[0].device)
            for start in range(0, n, bs):
                idx = order[start:start + bs]
                yield tuple(t[idx] for t in self.tensors)
        else:
            for start in range(0, n, bs):
                yield tuple(t[start:start + bs] for t in self.tensors)
