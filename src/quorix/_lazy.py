"""Package names that load their modules on first use."""


def lazy_exports(namespace, table):
    """A package's ``__getattr__`` and ``__dir__`` for names that load on first use.

    ``table`` maps each name to ``(module, attribute)``; ``namespace`` is the package's
    ``globals()``, where a loaded name is kept so that later lookups find it directly.
    """

    def __getattr__(name):
        if name in table:
            import importlib

            module, attr = table[name]
            value = getattr(importlib.import_module(module), attr)
            namespace[name] = value
            return value
        raise AttributeError(f"module {namespace['__name__']!r} has no attribute {name!r}")

    def __dir__():
        return sorted(set(namespace) | set(table))

    return __getattr__, __dir__


class _AfterImport:
    """A finder that finds nothing itself: it lets the other finders find a module named
    in ``hooks`` and runs that module's hooks right after the module has run (each time it
    loads)."""

    def __init__(self):
        self.hooks = {}

    def find_spec(self, fullname, path=None, target=None):
        import sys

        hooks = self.hooks.get(fullname)
        if hooks is None:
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
            for hook in hooks:
                hook(module)

        loader.exec_module = exec_module
        return spec


def after_import(fullname, hook):
    """Call ``hook(module)`` on the module ``fullname``: at once when it is loaded already,
    else right after it loads (without importing it now).  A hook runs again whenever the
    module is loaded anew."""
    import sys

    module = sys.modules.get(fullname)
    if module is not None:
        hook(module)
    finder = next((f for f in sys.meta_path if isinstance(f, _AfterImport)), None)
    if finder is None:
        finder = _AfterImport()
        sys.meta_path.insert(0, finder)
    finder.hooks.setdefault(fullname, []).append(hook)
