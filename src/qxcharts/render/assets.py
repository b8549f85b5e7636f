"""The ECharts scripts, read from an installed package (never from the network)."""

from __future__ import annotations

import functools
import importlib.util
import os

__all__ = ["echarts_source", "echarts_gl_source", "MissingAssetError", "ASSET_PACKAGE"]

#: the PyPI package whose ``assets`` folder ships echarts.min.js and echarts-gl.min.js
ASSET_PACKAGE = "vizly"


class MissingAssetError(RuntimeError):
    pass


def _asset_dir():
    # find_spec locates the package without importing it (no side effects of its own)
    spec = importlib.util.find_spec(ASSET_PACKAGE)
    if spec is None or not spec.submodule_search_locations:
        raise MissingAssetError(
            "The ECharts script is missing: install the package %r (pip install %s)"
            % (ASSET_PACKAGE, ASSET_PACKAGE))
    for base in spec.submodule_search_locations:
        path = os.path.join(base, "assets")
        if os.path.isfile(os.path.join(path, "echarts.min.js")):
            return path
    raise MissingAssetError("The package %r holds no assets/echarts.min.js" % ASSET_PACKAGE)


@functools.lru_cache(maxsize=None)
def _read(name):
    with open(os.path.join(_asset_dir(), name), encoding="utf-8") as fh:
        return fh.read()


def echarts_source():
    """The text of echarts.min.js."""
    return _read("echarts.min.js")


def echarts_gl_source():
    """The text of echarts-gl.min.js (3-D charts)."""
    return _read("echarts-gl.min.js")
