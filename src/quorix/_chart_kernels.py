"""quorix's native density kernels, handed to the chart library.

``qxcharts`` computes density curves with NumPy on its own and never imports quorix;
quorix hands it the native kernels of the same contracts when both are loaded.  Importing
quorix installs the hand-over without importing either library: it happens at once when
``qxcharts.kde`` is loaded already, else right after it is first imported.  The kernels
themselves (the native core) load only when the first density is computed.
"""

from __future__ import annotations

import importlib.abc
import sys

_MODULE = "qxcharts.kde"


def _kernels():
    from quorix import _native

    return {
        "kde_grid": _native.kde_grid,
        "grouped_densities": _native.grouped_densities,
        "sample_densities": _native.sample_densities,
    }


def _register(module):
    module.register_kernels(_kernels)


class _AfterImport(importlib.abc.MetaPathFinder):
    """Finds nothing itself: it lets the other finders find ``qxcharts.kde`` and has the
    kernels registered right after the module has run."""

    def find_spec(self, fullname, path=None, target=None):
        if fullname != _MODULE:
            return None
        for finder in sys.meta_path:
            if finder is self or not hasattr(finder, "find_spec"):
                continue
            spec = finder.find_spec(fullname, path, target)
            if spec is not None:
                break
        else:
            return None
        loader = spec.loader
        if loader is None or not hasattr(loader, "exec_module"):
            return spec
        run = loader.exec_module

        def exec_module(module):
            run(module)
            _register(module)

        loader.exec_module = exec_module
        return spec


def install():
    """Register the kernels now, or as soon as the chart library's density module loads."""
    module = sys.modules.get(_MODULE)
    if module is not None:
        _register(module)
        return
    if not any(isinstance(f, _AfterImport) for f in sys.meta_path):
        sys.meta_path.insert(0, _AfterImport())
