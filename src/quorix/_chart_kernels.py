"""quorix's native density and line-reduction kernels, handed to the chart library.

``qxcharts`` computes density curves and reduces long lines with NumPy on its own and never
imports quorix; quorix hands it the native kernels of the same contracts when both are
loaded.  Importing quorix installs the hand-over without importing either library: it
happens at once when ``qxcharts.kde`` (``qxcharts.screen``) is loaded already, else right
after it is first imported.  The kernels themselves (the native core) load only when they
are first used.
"""

from __future__ import annotations

from quorix._lazy import after_import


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


def install():
    """Register the kernels now, or as soon as the chart library's modules that use them load."""
    for name in _PROVIDERS:
        after_import(name, _register)
