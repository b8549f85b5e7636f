"""Shared set-up of the tests that drive one tracking store from several processes.

- ``forkserver(preload)``: a ``multiprocessing`` context whose workers fork from a server
  that has imported the modules ``preload`` once (so they start fast).
- ``home`` (fixture): a store folder of the test's own; ``MLFLOW_HOME`` points at it.
  A test module imports it to use it.
"""

import multiprocessing

import pytest


def forkserver(preload):
    """Workers forked from a server that has imported ``preload`` once: they start fast."""
    context = multiprocessing.get_context("forkserver")
    context.set_forkserver_preload(preload)
    return context


@pytest.fixture
def home(tmp_path, monkeypatch):
    """A store folder of the test's own; ``MLFLOW_HOME`` points at it."""
    path = str(tmp_path / "store")
    monkeypatch.setenv("MLFLOW_HOME", path)
    return path
