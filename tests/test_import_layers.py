"""Modules that build on one another do not import each other back, even inside functions."""

import ast
import importlib

import pytest


def _imports(module_name):
    """Every module a module's source imports, at the top or inside functions."""
    module = importlib.import_module(module_name)
    tree = ast.parse(open(module.__file__, encoding="utf-8").read())
    package = module_name.rsplit(".", 1)[0]
    found = set()
    for node in ast.walk(tree):
        if isinstance(node, ast.Import):
            found.update(alias.name for alias in node.names)
        elif isinstance(node, ast.ImportFrom):
            base = node.module or ""
            if node.level:
                parts = package.split(".")[: len(package.split(".")) - node.level + 1]
                base = ".".join(parts + ([base] if base else []))
            found.add(base)
            found.update("%s.%s" % (base, alias.name) for alias in node.names)
    return found


@pytest.mark.parametrize("lower, upper", [
    ("quorix.utils.store", "quorix.utils.mlflow"),
    ("qxcharts.render.widget", "qxcharts.render.utils"),
])
def test_no_import_cycle(lower, upper):
    assert upper not in _imports(lower)


def test_the_chart_library_never_imports_quorix():
    import pkgutil

    import qxcharts

    names = ["qxcharts"] + [m.name for m in pkgutil.walk_packages(qxcharts.__path__, "qxcharts.")]
    for name in names:
        assert not any(m.split(".")[0] == "quorix" for m in _imports(name)), name
