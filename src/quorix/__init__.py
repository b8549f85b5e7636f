"""quorix: validation of machine-learning models on tabular data."""

__version__ = "0.1.0"

_LAZY = {
    "DataSet": ("quorix.data.local_dataset", "LocalDataSet"),
    "TestSuite": ("quorix.testsuite.validation_suite", "LocalTestSuite"),
}


def __getattr__(name):
    # The root names load their modules on first use, so "import quorix" stays cheap.
    if name in _LAZY:
        import importlib

        module, attr = _LAZY[name]
        value = getattr(importlib.import_module(module), attr)
        globals()[name] = value
        return value
    raise AttributeError(f"module 'quorix' has no attribute {name!r}")
