"""Modules that build on one another do not import each other back, even inside functions."""

import ast
import importlib.util
import os
import pkgutil

import pytest

import quorix


def _imports(module_name, known=None):
    """Every module a module's source imports, at the top or inside functions.

    ``from package import name`` counts as an import of ``package.name`` when that is a
    module of ``known`` (a submodule: the package itself is only its parent), else of
    ``package``.
    """
    origin = importlib.util.find_spec(module_name).origin
    tree = ast.parse(open(origin, encoding="utf-8").read())
    is_package = os.path.basename(origin) == "__init__.py"
    package = module_name if is_package else module_name.rsplit(".", 1)[0]
    found = set()
    for node in ast.walk(tree):
        if isinstance(node, ast.Import):
            found.update(alias.name for alias in node.names)
        elif isinstance(node, ast.ImportFrom):
            base = node.module or ""
            if node.level:
                parts = package.split(".")[: len(package.split(".")) - node.level + 1]
                base = ".".join(parts + ([base] if base else []))
            for alias in node.names:
                name = "%s.%s" % (base, alias.name)
                if known is None:
                    found.update((base, name))
                else:
                    found.add(name if name in known else base)
    return found


def _package_modules():
    """The source modules of ``quorix`` (its compiled core listed too, which imports nothing)."""
    names = {"quorix"}
    for info in pkgutil.walk_packages(quorix.__path__, "quorix."):
        names.add(info.name)
    return names


def _source_modules(names):
    out = []
    for name in sorted(names):
        spec = importlib.util.find_spec(name)
        if spec is not None and spec.origin and spec.origin.endswith(".py"):
            out.append(name)
    return out


def _graph():
    known = _package_modules()
    graph = {}
    for name in _source_modules(known):
        targets = set()
        for target in _imports(name, known):
            while target and target not in known:
                target = target.rpartition(".")[0]
            if target and target != name:
                targets.add(target)
        graph[name] = targets
    return graph


def _circles(graph):
    """The strongly connected components of more than one module (Tarjan's algorithm)."""
    index, low, stack, on_stack, found = {}, {}, [], set(), []
    counter = [0]

    def visit(v):
        index[v] = low[v] = counter[0]
        counter[0] += 1
        stack.append(v)
        on_stack.add(v)
        for w in graph.get(v, ()):
            if w not in graph:
                continue
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on_stack:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            component = set()
            while True:
                w = stack.pop()
                on_stack.discard(w)
                component.add(w)
                if w == v:
                    break
            if len(component) > 1:
                found.append(frozenset(component))

    for v in sorted(graph):
        if v not in index:
            visit(v)
    return found


# The one circle of long standing: the data set's binary-target check knows the data-set
# class by a function-level import, and the data set reads its statistics through it.
KNOWN_CIRCLES = {frozenset({"quorix.data.local_dataset", "quorix.data.utils.checks", "quorix.data.utils.statistics"})}


def test_no_new_import_circle_in_the_package():
    circles = set(_circles(_graph()))
    assert circles - KNOWN_CIRCLES == set(), sorted(sorted(c) for c in circles - KNOWN_CIRCLES)


def test_the_circle_finder_finds_a_circle_made_inside_a_function():
    graph = {"a": {"b"}, "b": {"c"}, "c": {"a"}, "d": {"a"}}
    assert _circles(graph) == [frozenset("abc")]


def test_the_constraint_mechanism_imports_no_family():
    graph = _graph()
    # the mechanism reads only tools of utils, and nothing they import is a family
    reached, todo = set(), ["quorix.utils.constraints"]
    while todo:
        for target in graph.get(todo.pop(), ()):
            if target.startswith("quorix") and target not in reached:
                reached.add(target)
                todo.append(target)
    assert {m for m in reached if not m.startswith("quorix.utils.")} == set(), sorted(reached)
    # each family's table lives beside its operations and is declared with its package
    assert "quorix.testsuite._rules" in graph["quorix.testsuite"]
    assert {"quorix.data._tool_rules", "quorix.data._dataset_rules"} <= graph["quorix.data"]


@pytest.mark.parametrize("lower, upper", [
    ("quorix.utils.store", "quorix.utils.mlflow"),
    ("qxcharts.render.widget", "qxcharts.render.utils"),
])
def test_no_import_cycle(lower, upper):
    assert upper not in _imports(lower)


def test_the_chart_library_never_imports_quorix():
    import qxcharts

    names = ["qxcharts"] + [m.name for m in pkgutil.walk_packages(qxcharts.__path__, "qxcharts.")]
    for name in names:
        assert not any(m.split(".")[0] == "quorix" for m in _imports(name)), name


@pytest.mark.parametrize("module, operation, parameter", [
    ("quorix.data", "bin_numerical", "bins"),
    ("quorix.data", "set_random_split", "test_ratio"),
    ("quorix.testsuite", "diagnose_robustness", "n_repeats"),
    ("quorix.testsuite.diagnose.robustness", "diagnose_robustness", "perturb_features"),
    ("quorix.dashboard.custom_widgets.process", "bin_numerical", "bins"),
])
def test_importing_a_family_alone_declares_its_rows(module, operation, parameter):
    """A fresh interpreter: importing the module alone finds the rows it (or its users) read."""
    import subprocess
    import sys

    code = ("import importlib; importlib.import_module(%r); from quorix.utils import constraints; "
            "assert constraints.constraint(%r, %r) is not None" % (module, operation, parameter))
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
