"""Loads quorix's native core from another build folder (QUORIX_NATIVE_MODULE: the path of
its _native*.so) in place of the editable install's, for the sanitizer runs.

On PYTHONPATH this runs at interpreter start, so the test processes and every Python
process they start (which inherit the environment) use the same build.
"""

import os


def _load(path):
    import importlib.util
    import sys

    import quorix

    spec = importlib.util.spec_from_file_location("quorix._native", path)
    if spec is None or spec.loader is None:
        raise ImportError(f"QUORIX_NATIVE_MODULE={path!r} is not a loadable extension module")
    module = importlib.util.module_from_spec(spec)
    sys.modules["quorix._native"] = module
    spec.loader.exec_module(module)
    quorix._native = module


if os.environ.get("QUORIX_NATIVE_MODULE"):
    _load(os.environ["QUORIX_NATIVE_MODULE"])
