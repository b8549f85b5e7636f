"""numba's disk cache for the libraries' compiled functions."""

import importlib
import os
import subprocess
import sys
import textwrap

import pytest

numba = pytest.importorskip("numba")

from numba.core import config  # noqa: E402

from quorix.utils import numba_cache  # noqa: E402

TOY = textwrap.dedent('''
    import numba

    @numba.njit
    def total(values):
        s = 0.0
        for v in values:
            s += v
        return s

    @numba.njit(cache=True)
    def already(values):
        return values.sum()

    def plain(values):
        return values
''')


@pytest.fixture
def numba_settings(monkeypatch):
    """The variable and numba's setting as the test leaves them are put back after it."""
    monkeypatch.delenv("NUMBA_CACHE_DIR", raising=False)
    monkeypatch.setattr(config, "CACHE_DIR", "")
    return monkeypatch


def test_the_folder_is_under_the_user_cache(numba_settings, tmp_path):
    numba_settings.setenv("XDG_CACHE_HOME", str(tmp_path))
    assert numba_cache.use_numba_cache() == str(tmp_path / "quorix" / "numba")
    assert os.environ["NUMBA_CACHE_DIR"] == config.CACHE_DIR == str(tmp_path / "quorix" / "numba")
    numba_settings.delenv("XDG_CACHE_HOME")
    numba_settings.setenv("HOME", str(tmp_path / "home"))
    assert numba_cache.cache_folder() == str(tmp_path / "home" / ".cache" / "quorix" / "numba")


def test_the_user_s_folder_is_kept(numba_settings, tmp_path):
    numba_settings.setenv("NUMBA_CACHE_DIR", str(tmp_path / "mine"))
    numba_settings.setattr(config, "CACHE_DIR", str(tmp_path / "mine"))
    assert numba_cache.use_numba_cache() == str(tmp_path / "mine")
    assert os.environ["NUMBA_CACHE_DIR"] == config.CACHE_DIR == str(tmp_path / "mine")


def test_the_variable_reaches_numba_loaded_later(tmp_path):
    """Set before numba is imported, the variable is what numba reads."""
    code = ("import os; from quorix.utils.numba_cache import use_numba_cache; use_numba_cache(); "
            "from numba.core import config; print(config.CACHE_DIR)")
    env = {k: v for k, v in os.environ.items() if k != "NUMBA_CACHE_DIR"}
    env["XDG_CACHE_HOME"] = str(tmp_path)
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, check=True)
    assert out.stdout.strip() == str(tmp_path / "quorix" / "numba")


def test_functions_compiled_once_are_loaded_from_the_cache(numba_settings, tmp_path):
    folder = tmp_path / "cache"
    numba_settings.setenv("NUMBA_CACHE_DIR", str(folder))
    numba_settings.setattr(config, "CACHE_DIR", str(folder))
    (tmp_path / "qx_toy_jit.py").write_text(TOY)
    numba_settings.syspath_prepend(str(tmp_path))
    numba_settings.delitem(sys.modules, "qx_toy_jit", raising=False)
    toy = importlib.import_module("qx_toy_jit")
    numba_settings.setitem(sys.modules, "qx_toy_jit", toy)
    # the one function without its cache; the cached one and the plain one are left as they are
    assert numba_cache.cache_compiled_functions(["qx_toy_jit"]) == 1
    assert numba_cache.cache_compiled_functions(["qx_toy_jit"]) == 0
    import numpy as np

    assert toy.total(np.arange(4.0)) == 6.0
    assert any(name.startswith("qx_toy_jit.total") for _, _, files in os.walk(folder) for name in files)
    # a new process finds it there and compiles nothing
    code = textwrap.dedent('''
        import sys
        import numpy as np
        from numba.core import event
        compiled = []
        class Seen(event.Listener):
            def on_start(self, ev): compiled.append(ev.data["dispatcher"].py_func.__name__)
            def on_end(self, ev): pass
        event.register("numba:compile", Seen())
        import qx_toy_jit
        from quorix.utils.numba_cache import cache_compiled_functions
        cache_compiled_functions(["qx_toy_jit"])
        assert qx_toy_jit.total(np.arange(4.0)) == 6.0
        print("total" in compiled)
    ''')
    env = dict(os.environ, PYTHONPATH=str(tmp_path) + os.pathsep + os.environ.get("PYTHONPATH", ""))
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "False"
