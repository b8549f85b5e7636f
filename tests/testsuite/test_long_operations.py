"""The operations that take minutes on a million rows: they report their progress, and the
kernel's interrupt (KeyboardInterrupt) in the middle of one leaves nothing behind: no result,
no file in the store, the model, the data set and the tool objects as they were, no progress
left open, the native pool working."""

import json
import os
import re
import subprocess
import sys

import numpy as np
import pandas as pd
import pytest
from sklearn.ensemble import RandomForestRegressor

import quorix
import quorix.data.feature_selection.rcit as rcit_module
import quorix.testsuite.diagnose.residual_groups as groups_module
from quorix import _native
from quorix.data.exploration.umap_explore import EDAUMAP
from quorix.data.feature_selection.xgbpfi import FeatureSelectXGBPFI
from quorix.data.local_dataset import LocalDataSet
from quorix.models import QxXGBClassifier
from quorix.utils.numba_cache import compilations_shown
from quorix.utils.progress import current_progress, progress, progress_listener
from tests.conftest import interrupt_in_a_callback


class Interrupting(QxXGBClassifier):
    """A small boosted model whose predictions raise KeyboardInterrupt (as the kernel's
    interrupt does) from its ``stop_at``-th call on, when ``stop_at`` is set."""

    stop_at = None
    unreported = 0  # calls made while no progress was open

    def _predict_proba(self, X):
        type(self).calls += 1
        type(self).unreported += current_progress() is None
        if self.stop_at is not None and type(self).calls >= self.stop_at:
            raise KeyboardInterrupt
        return super()._predict_proba(X)


@pytest.fixture
def data():
    rng = np.random.default_rng(0)
    n = 600
    frame = pd.DataFrame({"x%d" % j: rng.normal(size=n) for j in range(4)})
    frame["k"] = rng.integers(0, 3, size=n).astype(float)
    score = frame["x0"] - 0.5 * frame["x1"] * frame["x2"] + 0.3 * frame["k"]
    frame["y"] = (score + rng.logistic(size=n) * 0.5 > 0).astype(int)
    ds = LocalDataSet().load_dataframe(frame, name="long-ops")
    ds.set_random_split(test_ratio=0.5, random_state=0)
    return ds


def fitted(ds, name, stop_at=None):
    Interrupting.calls = 0
    model = Interrupting(n_estimators=8, max_depth=2, nthread=1, name=name)
    X, y, _ = ds.get_X_y_data("train")
    model.fit(X, y.ravel())
    model.stop_at = stop_at
    return model


@pytest.fixture(scope="module", autouse=True)
def own_store(tmp_path_factory):
    """A store of this module's own: the test processes of a run share the session's store,
    and another one's registration between two listings is not this module's doing."""
    old = os.environ["MLFLOW_HOME"]
    os.environ["MLFLOW_HOME"] = str(tmp_path_factory.mktemp("long-operations-store"))
    yield
    os.environ["MLFLOW_HOME"] = old


def store_files():
    home = os.environ["MLFLOW_HOME"]
    return sorted(os.path.join(root, f) for root, _, files in os.walk(home) for f in files)


def assert_short(stopped):
    """The interrupt reached the caller as a bare KeyboardInterrupt of the operation's call:
    raised by the call's own frame (after the data set's dispatch to its tool, if any), with
    nothing of the operation's inside in its traceback or chained to it."""
    error = stopped.value
    assert type(error) is KeyboardInterrupt and error.args == ()
    assert error.__context__ is None and error.__cause__ is None
    files = [entry.path.name for entry in stopped.traceback]
    assert files[-1] == "calls.py" and set(files) <= {"test_long_operations.py", "calls.py", "local_dataset.py"}, files


# (label, how to run it on (data set, suite), the progress description)
OPERATIONS = [
    ("hstatistic", lambda ds, suite: suite.explain_hstatistic(sample_size=100, grid_resolution=4), "H-statistics"),
    ("residual_groups", lambda ds, suite: suite.diagnose_residual_groups(rf_n_estimators=6, n_clusters=3),
     "Residual groups"),
    ("compare_residual_groups", lambda ds, suite: suite.compare_residual_groups(rf_n_estimators=6, n_clusters=3),
     "Residual groups of 2 models"),
    ("xgbpfi", lambda ds, suite: ds.feature_select_xgbpfi(n_repeats=2), "XGB-PFI feature selection"),
    ("rcit", lambda ds, suite: ds.feature_select_rcit(threshold=0.05), "RCIT feature selection"),
]


@pytest.fixture
def small_trees(monkeypatch):
    """Forests grown batch by batch and boosted selection models of 20 trees on one thread,
    as the large ones are (the batches are what an interrupt stops between)."""
    import quorix.data.feature_selection.xgbpfi as xgbpfi_module

    monkeypatch.setattr(groups_module, "_BATCH_SECONDS", 0.0)
    monkeypatch.setattr(groups_module, "model_threads", lambda: 1)
    monkeypatch.setattr(xgbpfi_module, "_TREES", 20)
    monkeypatch.setattr(xgbpfi_module, "QxXGBClassifier",
                        lambda **kwargs: QxXGBClassifier(nthread=1, **kwargs))


@pytest.mark.parametrize("label, run, description", OPERATIONS, ids=[o[0] for o in OPERATIONS])
def test_long_operations_report_their_progress(data, small_trees, label, run, description):
    model, other = fitted(data, "first"), fitted(data, "second")
    suite = quorix.TestSuite(data, model, models=[model, other], name="long-operations")
    seen = []
    Interrupting.unreported = 0
    with progress_listener(seen.append):
        result = run(data, suite)
    assert result is not None and current_progress() is None
    assert Interrupting.unreported == 0  # the model asked within a step: the progress is open from the start
    assert {r.description for r in seen} == {description}
    assert seen[-1].finished and len(seen) > 3
    shares = [r.fraction for r in seen if r.fraction is not None]
    if label == "rcit":  # the number of tests depends on their outcomes: they are counted
        assert shares == [] and seen[-1].steps > data.shape[1] - 2
    else:
        assert shares == sorted(shares) and shares[-1] == 1.0 and len(set(shares)) > 3
    details = " ".join(r.detail for r in seen)
    expected = {"residual_groups": "random forest: 6 of 6 trees", "compare_residual_groups": "model 2 of 2: second",
                "hstatistic": "x0 x x1", "xgbpfi": "2 shuffles of 5 features", "rcit": "candidates"}[label]
    assert expected in details


def _stop_rcit_after(monkeypatch, tests):
    real = rcit_module._drawn_test
    done = []

    def drawn(*args):
        done.append(1)
        if len(done) >= tests:
            raise KeyboardInterrupt
        return real(*args)

    monkeypatch.setattr(rcit_module, "_drawn_test", drawn)


def _stop_forest_after(monkeypatch, batches):
    real = RandomForestRegressor.fit
    done = []

    def fit(self, *args, **kwargs):
        done.append(1)
        if len(done) > batches:
            raise KeyboardInterrupt
        return real(self, *args, **kwargs)

    monkeypatch.setattr(RandomForestRegressor, "fit", fit)


def _stop_scores_after(monkeypatch, calls):
    real = QxXGBClassifier._predict_proba
    done = []

    def predict_proba(self, X):
        done.append(1)
        if len(done) > calls:
            raise KeyboardInterrupt
        return real(self, X)

    monkeypatch.setattr(QxXGBClassifier, "_predict_proba", predict_proba)


# (label, what interrupts it in the middle)
STOPS = [
    ("hstatistic", lambda mp, models: setattr(models[0], "stop_at", 6)),  # in the pairs
    ("residual_groups", lambda mp, models: _stop_forest_after(mp, 3)),  # between forest batches
    ("compare_residual_groups", lambda mp, models: setattr(models[1], "stop_at", 1)),  # the second model
    ("xgbpfi", lambda mp, models: _stop_scores_after(mp, 4)),  # in the shuffles
    ("rcit", lambda mp, models: _stop_rcit_after(mp, 7)),  # in the search
]


@pytest.mark.parametrize("label, stop", STOPS, ids=[s[0] for s in STOPS])
def test_an_interrupt_in_the_middle_leaves_nothing_behind(data, small_trees, monkeypatch, label, stop):
    run = dict((o[0], o[1]) for o in OPERATIONS)[label]
    model, other = fitted(data, "first"), fitted(data, "second")
    suite = quorix.TestSuite(data, model, models=[model, other], name="long-operations-stopped")
    kept = {"model": dict(vars(model)), "other": dict(vars(other)), "data": dict(vars(data)),
            "frame": data.data.copy()}
    files = store_files()
    stop(monkeypatch, [model, other])
    seen = []
    with pytest.raises(KeyboardInterrupt) as stopped, progress_listener(seen.append):
        run(data, suite)
    assert seen and not seen[-1].finished  # it was under way
    assert_short(stopped)
    assert current_progress() is None
    for name, obj in (("model", model), ("other", other), ("data", data)):
        # nothing added, nothing replaced (the prediction guards taken off the models)
        assert {k: v for k, v in vars(obj).items() if k != "stop_at"} == \
            {k: v for k, v in kept[name].items() if k != "stop_at"}, name
    pd.testing.assert_frame_equal(data.data, kept["frame"])
    assert store_files() == files and suite.list_registered_tests().empty
    # the next run goes through, on the native pool as it was
    monkeypatch.undo()
    model.stop_at = other.stop_at = None
    with progress(1, "after") as bar:
        assert bar.parent is None
    assert int(_native.distinct_counts([np.arange(1000.0) % 7])[0]) == 7


def test_umap_reports_its_steps_and_an_interrupt_keeps_the_tool_as_it_was(data, monkeypatch):
    import umap

    def embed(self, X):
        return np.zeros((X.shape[0], self.n_components))

    monkeypatch.setattr(umap.UMAP, "fit_transform", embed)
    tool = EDAUMAP(data)
    seen = []
    with progress_listener(seen.append):
        tool.run(n_components=2, n_neighbors=5)
    assert {r.description for r in seen} == {"UMAP embedding"} and seen[-1].finished
    assert "embedding 600 rows" in [r.detail for r in seen]
    shares = [r.fraction for r in seen]
    assert shares == sorted(shares) and shares[-1] == 1.0

    def interrupted(self, X):
        raise KeyboardInterrupt

    monkeypatch.setattr(umap.UMAP, "fit_transform", interrupted)
    fresh = EDAUMAP(data)
    with pytest.raises(KeyboardInterrupt) as stopped:
        data.eda_umap(n_components=2, n_neighbors=5)
    assert_short(stopped)
    with pytest.raises(KeyboardInterrupt):
        fresh.run(n_components=2, n_neighbors=5)
    assert not hasattr(fresh, "original_data") and current_progress() is None


COMPILING = re.compile(r"step: compiling numba's code \((\d+) functions?, (\d+) s\)")


def test_numba_s_compiling_is_a_step_of_its_own_and_an_interrupt_in_a_callback_stops_it(python_interrupts):
    import numba
    from numba.core import event

    @numba.njit
    def twice(a):
        return 2 * a

    seen = []
    with progress_listener(seen.append), progress(1, "compiling") as bar:
        with compilations_shown(bar, "step"):
            twice(1.5)
            twice(2.5)  # compiled once
    counts = [int(COMPILING.fullmatch(r.detail).group(1)) for r in seen if COMPILING.fullmatch(r.detail)]
    assert counts[0] == 0 and counts[-1] == 1 and seen[-2].detail == "step"

    @numba.njit
    def thrice(a):
        return 3 * a

    class Interrupting(event.Listener):
        """At the compiler's third pass, the interrupt lands in a weak-reference callback
        (as it does in numba's and llvmlite's own); then counts the passes begun."""
        passes = 0

        def on_start(self, ev):
            self.passes += 1
            if self.passes == 3:
                interrupt_in_a_callback()

        def on_end(self, ev):
            pass

    interrupting = Interrupting()
    with event.install_listener("numba:run_pass", interrupting):
        with pytest.raises(KeyboardInterrupt) as stopped, progress(1, "compiling") as bar:
            with compilations_shown(bar, "step"):
                thrice(1.5)
    assert interrupting.passes == 3 and python_interrupts == []  # stopped at that step, nothing swallowed
    # raised by the listener's step, not where the interrupt landed
    assert [entry.path.name for entry in stopped.traceback[-2:]] == ["numba_cache.py", "progress.py"]
    assert thrice(1.5) == 4.5  # compiled again, whole


# A machine's first UMAP embedding (numba's cache empty), in a process of its own: the interrupt
# lands in a weak-reference callback while numba compiles, once while umap-learn is imported and
# once in the embedding; each time the run stops at the compiler's next step, as a bare
# KeyboardInterrupt of the call, and the next run goes on compiling and embeds.
FIRST_UMAP = '''
import json, signal, sys, traceback, weakref
import numpy as np, pandas as pd
from numba.core import event
from quorix.data.local_dataset import LocalDataSet
from quorix.utils.progress import progress_listener

# Python's own handler, as a script or a notebook cell has it: a child inherits an ignored
# SIGINT from its parent, and Python then leaves it ignored
signal.signal(signal.SIGINT, signal.default_int_handler)

class Thing:
    pass

class Interrupting(event.Listener):
    """At the 5th function numba begins to compile in the stage named ``stage``, the interrupt
    lands in a weak-reference callback; then counts the compiler's steps begun."""
    stage, begun, after = None, 0, None

    def on_start(self, ev):
        if self.after is not None:
            self.after += 1
        elif self.stage is not None and ev.kind == "numba:compile" and stage[0].startswith(self.stage):
            self.begun += 1
            if self.begun == 5:
                self.after = 0
                weakref.finalize(Thing(), signal.raise_signal, signal.SIGINT)

    def on_end(self, ev):
        pass

lost = []
sys.unraisablehook = lambda unraisable: lost.append(repr(unraisable.exc_value))
interrupting = Interrupting()
event.register("numba:compile", interrupting)
event.register("numba:run_pass", interrupting)
stage = [""]

def seen(report):
    stage[0] = report.detail

rng = np.random.default_rng(0)
frame = pd.DataFrame({"x%d" % j: rng.normal(size=80) for j in range(3)})
ds = LocalDataSet().load_dataframe(frame, name="first-umap")
out = {}
for name in ("loading UMAP", "embedding 80 rows", None):
    interrupting.stage, interrupting.begun, interrupting.after = name, 0, None
    try:
        with progress_listener(seen):
            table = ds.eda_umap(n_components=2, n_neighbors=5).table
        out["embedded"] = list(table.shape)
    except KeyboardInterrupt as error:
        frames = traceback.extract_tb(error.__traceback__)
        out[name] = {"files": [f.filename.rsplit("/", 1)[-1] for f in frames], "steps_after": interrupting.after,
                     "chained": error.__context__ is not None, "shown": stage[0]}
out["lost"] = lost
print(json.dumps(out))
'''


def test_the_first_umap_on_a_machine_stops_on_an_interrupt_during_its_compile(tmp_path):
    env = dict(os.environ, NUMBA_CACHE_DIR=str(tmp_path / "numba"), TQDM_DISABLE="1")
    run = subprocess.run([sys.executable, "-c", FIRST_UMAP], capture_output=True, text=True, env=env, timeout=1800)
    assert run.returncode == 0, run.stderr[-3000:]
    out = json.loads(run.stdout.strip().splitlines()[-1])
    assert out["lost"] == [] and "Exception ignored" not in run.stderr
    for stage in ("loading UMAP", "embedding 80 rows"):
        assert stage in out, (out, run.stderr[-3000:])  # it was stopped in that stage
        stopped = out[stage]
        # stopped at once (the step the interrupt came in), shown as that stage's compile
        assert stopped["steps_after"] <= 1 and stopped["shown"].startswith(stage + ": compiling numba's code"), out
        assert stopped["files"][-1] == "calls.py" and set(stopped["files"]) <= {"<string>", "calls.py",
                                                                               "local_dataset.py"}, out
        assert not stopped["chained"]
    assert out["embedded"] == [80, 2]
