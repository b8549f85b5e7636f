"""The ECharts scripts, read from an installed package (never from the network)."""

from __future__ import annotations

import base64
import functools
import gzip
import hashlib
import importlib.util
import os

__all__ = ["echarts_source", "echarts_gl_source", "tree_fitting_source", "MissingAssetError", "ASSET_PACKAGE"]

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


# The page side: the drawing runtime, the loader every chart output carries, and the
# packed libraries pages keep one copy of.

_STATIC = os.path.join(os.path.dirname(__file__), "static")


@functools.lru_cache(maxsize=None)
def _static(name):
    with open(os.path.join(_STATIC, name), encoding="utf-8") as fh:
        return fh.read()


def tree_fitting_source():
    """The fitting of tree labels to the size drawn (``__qxTrees``), shared by the drawing
    runtime and the image export."""
    return _static("trees.js")


def _runtime_source():
    """The drawing runtime (the page side of ``qxcharts``)."""
    return tree_fitting_source() + "\n" + _static("qxcharts.js")


@functools.lru_cache(maxsize=None)
def _boot_source():
    """The page loader, without its comments and indentation (every chart output carries it)."""
    lines = []
    in_comment = False
    for line in _static("boot.js").splitlines():
        text = line.strip()
        if in_comment:
            in_comment = "*/" not in text
            continue
        if text.startswith("/*"):
            in_comment = "*/" not in text
            continue
        if not text or text.startswith("//"):
            continue
        lines.append(text)
    return "\n".join(lines)


def _library_source(name):
    if name == "echarts":
        return echarts_source()
    if name == "gl":
        return echarts_gl_source()
    return _runtime_source()


@functools.lru_cache(maxsize=None)
def _packed(name):
    """A library script ("echarts", "gl" or "runtime") gzip-compressed and base64-encoded."""
    source = _library_source(name)
    return base64.b64encode(gzip.compress(source.encode("utf-8"), 9, mtime=0)).decode("ascii")


@functools.lru_cache(maxsize=None)
def library_versions():
    """A short fingerprint of each packed library: pages keep a copy under it."""
    return {name: hashlib.sha1(_packed(name).encode("ascii")).hexdigest()[:16]
            for name in ("echarts", "runtime", "gl")}
