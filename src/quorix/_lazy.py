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
