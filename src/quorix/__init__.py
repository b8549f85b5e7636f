"""quorix: validation of machine-learning models on tabular data."""

__version__ = "0.1.0"

from quorix._lazy import after_import, lazy_exports

_LAZY = {
    "DataSet": ("quorix.data.local_dataset", "LocalDataSet"),
    "TestSuite": ("quorix.testsuite.validation_suite", "LocalTestSuite"),
}


__getattr__, __dir__ = lazy_exports(globals(), _LAZY)
del lazy_exports

# the native core's pool sized to what the process may use, when the core loads
from quorix.utils.threads import size_native_pool  # noqa: E402

after_import("quorix._native", size_native_pool)
del after_import, size_native_pool

# the chart library's density curves from the native core (it never imports quorix)
from quorix import _chart_kernels  # noqa: E402

_chart_kernels.install()
del _chart_kernels
