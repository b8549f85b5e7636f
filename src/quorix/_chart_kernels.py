"""quorix's native density and line-reduction kernels, handed to the chart library.

``qxcharts`` computes density curves and reduces long lines with NumPy on its own and never
imports quorix; quorix hands it the native kernels of the same contracts when both are
loaded.  Importing quorix installs the hand-over without importing either library: it
happens at once when ``qxcharts.kde`` (``qxcharts.screen``) is loaded already, else right
after it is first imported.  The kernels themselves (the native core) load only when they
are first used.
"""

from __future__ import annotations

import importlib.abc
import sys

def _kernels():
    from quorix import _native

    return {
        "kde_grid": _native.kde_grid,
        "grouped_densities": _native.grouped_densities,
        "sample_densities": _native.sample_densities,
    }


def _screen_kernels():
    from quorix import _native

    return {"line_extremes": _native.line_extremes}


# module -> the provider of its kernels
_PROVIDERS = {"qxcharts.kde": _kernels, "qxcharts.screen": _screen_kernels}


def _register(module):
    module.register_kernels(_PROVIDERS[module.__name__])


class _AfterImport(importlib.abc.MetaPathFinder):
    """Finds nothing itself: it lets the other finders find ``qxcharts.kde`` and has the
    kernels registered right after the module has run."""

    def find_spec(self, fullname, path=None, target=None):
        if fullname not in _PROVIDERS:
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
    """Register the kernels now, or as soon as the chart library's modules that use them load."""
    for name in _PROVIDERS:
        module = sys.modules.get(name)
        if module is not None:
            _register(module)
    if not any(isinstance(f, _AfterImport) for f in sys.meta_path):
        sys.meta_path.insert(0, _AfterImport())
