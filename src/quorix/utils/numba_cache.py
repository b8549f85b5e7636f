"""Compiled numba functions of the libraries quorix calls, kept on disk across sessions.

umap-learn (and pynndescent under it) compile their numba functions when first called, and
most of them are not marked for caching: every new kernel spends seconds compiling the same
code again before its first UMAP embedding (about ten of the fourteen seconds that the
first embedding of 3,000 rows takes).  numba can keep compiled code in a cache folder:

- :func:`use_numba_cache` gives numba a cache folder under the user's cache folder
  (``$XDG_CACHE_HOME/quorix/numba``, else ``~/.cache/quorix/numba``), through
  ``NUMBA_CACHE_DIR``, unless the user has set that variable already; set before numba is
  imported, it is what numba reads, and set later it is passed to numba's settings;
- :func:`cache_compiled_functions` turns on numba's cache for the module-level functions of
  the loaded modules of the named packages that do not use it, before they are compiled;
- :func:`compilations_shown` makes numba's compiling a step of an operation's progress,
  with the functions compiled so far and the seconds it has taken (the wait of a machine's
  first embedding: umap-learn and pynndescent compile a few hundred functions, most of them
  when they are imported), and lets the kernel's interrupt stop it between two steps of
  the compiler.

The cache holds one file per compiled function and signature; numba checks each against
the function's source file and compiles again when that changed.
"""

from __future__ import annotations

import contextlib
import os
import sys
import time

from quorix.utils.progress import interrupts_held

__all__ = ["cache_folder", "use_numba_cache", "cache_compiled_functions", "compilations_shown"]

_VARIABLE = "NUMBA_CACHE_DIR"


def cache_folder():
    """The folder quorix gives numba for its cache: ``quorix/numba`` in the user's cache folder."""
    base = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    return os.path.join(base, "quorix", "numba")


def use_numba_cache():
    """Make sure numba has a cache folder; returns the one in use.

    The user's ``NUMBA_CACHE_DIR`` is kept.  Otherwise it is set to :func:`cache_folder`,
    and when numba is loaded already (its settings read the variable when it was imported)
    its settings get the folder as well.
    """
    if not os.environ.get(_VARIABLE):
        os.environ[_VARIABLE] = cache_folder()
    folder = os.environ[_VARIABLE]
    config = sys.modules.get("numba.core.config")
    if config is not None and not getattr(config, "CACHE_DIR", ""):
        config.CACHE_DIR = folder
    return folder


def cache_compiled_functions(packages):
    """Turn on numba's disk cache for the numba functions defined at module level in the
    loaded modules of ``packages`` (names such as "umap") that do not use it; returns how
    many.  A function numba cannot cache (no source file, no writable folder) is left as it
    is."""
    from numba.core.caching import NullCache
    from numba.core.dispatcher import Dispatcher

    packages = set(packages)
    count = 0
    for name, module in list(sys.modules.items()):
        if module is None or name.split(".")[0] not in packages:
            continue
        for value in list(vars(module).values()):
            if not isinstance(value, Dispatcher) or not isinstance(value._cache, NullCache):
                continue
            if getattr(value.py_func, "__module__", None) != name:
                continue  # imported from elsewhere: its own module turns it on
            try:
                value.enable_caching()
            except (RuntimeError, OSError):
                continue
            count += 1
    return count


@contextlib.contextmanager
def compilations_shown(handle, stage):
    """While the block runs, numba's compiling (a cache miss: code that comes from the cache
    is not compiled) is a step of its own in the progress ``handle``: its detail is
    "<stage>: compiling numba's code (<n> functions, <s> s)", the functions compiled so far
    and the seconds since the first, renewed at every step of the compiler (a function
    begun or done, one of its passes), and the bar shows at once.  While numba compiles,
    the kernel's interrupt is held (``quorix.utils.progress.interrupts_held``: numba and
    llvmlite run Python callbacks that would swallow it) and raised at the compiler's next
    step.  When the block ends the detail is ``stage`` again.  Uses numba's event
    listeners (``numba.core.event``)."""
    try:
        from numba.core import event
    except ImportError:  # (nothing compiles: the library's own import error follows)
        yield
        return

    class Compiling(event.Listener):
        depth = 0  # functions being compiled now (a function compiles those it calls)
        compiled = 0
        started = None
        shown = None
        held = interrupts_held()

        def on_start(self, ev):
            if ev.kind == "numba:compile":
                if self.depth == 0:
                    self.held.hold()
                self.depth += 1
                if self.started is None:
                    self.started = time.monotonic()
            self.step()

        def on_end(self, ev):
            if ev.kind == "numba:compile":
                self.depth -= 1
                self.compiled += 1
                if self.depth == 0:
                    self.held.release(stop=False)
            self.step()

        def step(self):
            # (a listener's call is a safe place for the interrupt, held or not)
            if self.started is not None:
                text = "%s: compiling numba's code (%d function%s, %d s)" % (
                    stage, self.compiled, "" if self.compiled == 1 else "s", time.monotonic() - self.started)
                if text != self.shown:
                    self.shown = text
                    handle.describe(text, long=True)
            self.held.checkpoint()

    listener = Compiling()
    try:
        with event.install_listener("numba:compile", listener), event.install_listener("numba:run_pass", listener):
            yield
    finally:
        listener.held.release(stop=False)
    handle.describe(stage)
