"""Imports quorix's native core from another build folder (QUORIX_NATIVE_MODULE: the path of
its _native*.so) in place of the editable install's, for the sanitizer runs.

On PYTHONPATH this runs at interpreter start, so the test processes and every Python
process they start (which inherit the environment) use the same build.  It only adds a
finder: nothing is imported before the program asks for it.
"""

import os


class _NativeFromBuild:
    """Finds quorix._native at the given path, ahead of the other finders."""

    def __init__(self, path):
        self.path = path

    def find_spec(self, fullname, path=None, target=None):
        if fullname != "quorix._native":
            return None
        import importlib.util

        return importlib.util.spec_from_file_location(fullname, self.path)


if os.environ.get("QUORIX_NATIVE_MODULE"):
    import sys

    sys.meta_path.insert(0, _NativeFromBuild(os.environ["QUORIX_NATIVE_MODULE"]))
