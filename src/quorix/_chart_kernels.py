"""quorix's native density kernels, handed to the chart library.

``qxcharts`` computes density curves with NumPy on its own and never imports quorix;
quorix hands it the native kernels of the same contracts when both are loaded.  Importing
quorix installs the hand-over without importing either library: it happens at once when
``qxcharts.kde`` is loaded already, else right after it is first imported.  The kernels
themselves (the native core) load only when the first density is computed.
"""

from __future__ import annotations

from quorix._lazy import after_import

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


def install():
    """Register the kernels now, or as soon as the chart library's density module loads."""
    after_import(_MODULE, _register)
