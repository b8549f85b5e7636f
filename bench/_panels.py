"""Timing and payload helpers of the panel responsiveness bench (``bench_panels.py``).

A panel tab's click runs synchronously in a widget event handler: the library calls it
makes (the test suite, the model zoo, the data set, the tuners, the exploration tools)
plus the panel's own work (building widgets, tables and chart options, moving data into
traits).  ``measure`` drives one click and splits its wall time into

- **library**: the time spent inside the wrapped library operations (``LibraryClock``;
  outermost calls only, so a suite test that calls the data set is counted once);
- **overhead**: the rest of the wall time, the panel's own share;

and measures the **payload**: the bytes the click sends to the browser, that is the
JSON text (plus binary buffers) of every widget message (widget creation with its full
state, state updates) and every display message (charts and HTML shown in output areas).
Messages are captured by a recording comm installed as ``comm.create_comm`` and by the
display publisher of an IPython shell, so nothing is rendered.

Goals (bench, not tests): overhead <= 20% of the library time; every payload <= 2 MB.

A panel's rows come from its own case file ``bench/panel_cases/<panel module>.py``,
discovered by ``bench_panels.py``; see ``bench/README.md``.
"""

from __future__ import annotations

import contextlib
import inspect
import json
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from _harness import fmt_bytes, fmt_time, record  # noqa: E402
from _timing import CallClock  # noqa: E402

REPEAT = int(os.environ.get("QUORIX_BENCH_REPEAT", "3"))
OVERHEAD_GOAL = 0.20
PAYLOAD_GOAL = 2 * 1024 * 1024

__all__ = ["PanelCase", "SkipCases", "LibraryClock", "Payload", "measure", "fire", "library_targets", "header",
           "built_panel", "project_operations", "columns_of_type", "shown", "apply_settings",
           "OVERHEAD_GOAL", "PAYLOAD_GOAL"]


class SkipCases(Exception):
    """Raised by a case file's ``cases(bench)`` when its panel cannot run here (for example
    its panel module is not built yet); the bench prints the reason and goes on."""


class PanelCase:
    """One row of the bench: ``prepare()`` (untimed) returns the state a click needs, and
    ``click(state)`` does what the tab's handler does for one click (timed).

    ``size`` describes the data (default: the bench data set's shape); ``extra_targets``
    adds (class, operation name) pairs to the library clock for this row.
    """

    def __init__(self, label, click, prepare=None, size=None, extra_targets=(), repeat=None, note=None):
        self.label = label
        self.click = click
        self.prepare = prepare
        self.size = size
        self.extra_targets = tuple(extra_targets)
        self.repeat = repeat
        self.note = note


# ---------------------------------------------------------------------------------------
# Pieces of the case files
# ---------------------------------------------------------------------------------------


def built_panel(name):
    """The panel class ``name`` of ``quorix.dashboard.panels`` (every panel is built: the
    placeholders of panels not built yet are gone)."""
    from quorix.dashboard import panels

    return getattr(panels, name)


def project_operations(*names):
    """(Experiment, operation) pairs: the project's own store operations (tags,
    registration, deletion), counted as library work too."""
    from quorix.dashboard.experiment import Experiment

    return [(Experiment, name) for name in names]


def columns_of_type(ds, kind):
    """The data set's columns of feature type ``kind`` ("numerical" or "categorical")."""
    return [n for n, t in zip(ds.all_feature_names, ds.all_feature_types) if t == kind]


def shown(build):
    """A ``prepare`` giving the panel ``build()`` makes, laid out (``show_panel``)."""

    def prepare():
        panel = build()
        panel.show_panel()
        return panel

    return prepare


def apply_settings(tab, **settings):
    """A ``click``: set the rows of tab ``tab`` (row key -> chosen value), then Apply."""

    def click(panel):
        for key, value in settings.items():
            panel.param_dict[tab][key]["output"] = value
        panel._apply()

    return click


# ---------------------------------------------------------------------------------------
# Library time
# ---------------------------------------------------------------------------------------


def library_targets():
    """(class, operation) pairs counted as library time: the public operations of the test
    suite, the model zoo, the data set, the tuners and the exploration tools."""
    targets = []

    def public(cls, names=None):
        for name, member in inspect.getmembers(cls):
            if name.startswith("_") or not callable(member) or isinstance(member, type):
                continue
            if names is not None and name not in names:
                continue
            targets.append((cls, name))

    from quorix.data.local_dataset import LocalDataSet
    from quorix.models.model_catalog import LocalModelZoo
    from quorix.testsuite.validation_suite import LocalTestSuite

    public(LocalTestSuite)
    public(LocalModelZoo)
    public(LocalDataSet)
    # Building a suite or a zoo opens its tracking-store experiment: library work too.
    targets += [(LocalTestSuite, "__init__"), (LocalModelZoo, "__init__")]
    for module, names in (
        ("quorix.models.tune", ("ModelTuneGridSearch", "ModelTuneRandomSearch", "ModelTunePSO", "ModelTuneOptuna")),
        ("quorix.data.exploration.uni1d", ("UNI1D",)),
        ("quorix.data.exploration.bi2d", ("BI2D",)),
        ("quorix.data.exploration.tri3d", ("TRI3D",)),
        ("quorix.data.exploration.pca_explore", ("EDAPCA",)),
        ("quorix.data.exploration.umap_explore", ("EDAUMAP",)),
    ):
        try:
            mod = __import__(module, fromlist=["_"])
        except Exception:  # an optional tool that does not import here
            continue
        for name in names:
            cls = getattr(mod, name, None)
            if isinstance(cls, type):
                public(cls, {"run", "fit", "search"} | {n for n in dir(cls) if n.startswith("run")})
    return targets


class LibraryClock(CallClock):
    """Time spent inside the given library operations while the clock is installed.

    ``with clock: ...`` replaces each (class, operation) by a timed wrapper (class
    attributes, restored afterwards); only outermost calls count.
    """

    def __init__(self, targets):
        super().__init__()
        self.targets = list(dict.fromkeys(targets))
        self._saved = []

    def __enter__(self):
        for cls, name in self.targets:
            raw = inspect.getattr_static(cls, name)
            if isinstance(raw, (staticmethod, classmethod)):
                wrapped = type(raw)(self.timed(raw.__func__))
            elif isinstance(raw, property) or not callable(raw):
                continue
            else:
                wrapped = self.timed(raw)
            self._saved.append((cls, name, name in cls.__dict__, raw))
            setattr(cls, name, wrapped)
        return self

    def __exit__(self, *exc):
        for cls, name, own, raw in reversed(self._saved):
            if own:
                setattr(cls, name, raw)
            else:
                delattr(cls, name)
        self._saved = []
        return False


# ---------------------------------------------------------------------------------------
# Payload
# ---------------------------------------------------------------------------------------


def _size(data, buffers=None):
    text = json.dumps(data, default=str, separators=(",", ":"))
    return len(text.encode("utf-8")) + sum(len(memoryview(b).cast("B")) for b in (buffers or []))


class Payload:
    """Bytes sent to the browser while installed: widget messages and display messages."""

    def __init__(self):
        self.bytes = 0
        self.messages = 0
        self._saved = None

    def reset(self):
        self.bytes, self.messages = 0, 0

    def add(self, data, buffers=None):
        self.bytes += _size(data, buffers)
        self.messages += 1

    def __enter__(self):
        import comm
        from comm.base_comm import BaseComm
        from IPython.core.interactiveshell import InteractiveShell

        payload = self

        class RecordingComm(BaseComm):
            def publish_msg(self, msg_type, data=None, metadata=None, buffers=None, **keys):
                if msg_type in ("comm_open", "comm_msg"):
                    payload.add(data, buffers)

        shell = InteractiveShell.instance()
        publisher = shell.display_pub

        def publish(data, metadata=None, *args, **kwargs):
            payload.add({"data": data, "metadata": metadata or {}})

        self._saved = (comm.create_comm, publisher, publisher.publish)
        comm.create_comm = lambda *a, **k: RecordingComm(*a, **k)
        publisher.publish = publish
        return self

    def __exit__(self, *exc):
        import comm

        create, publisher, publish = self._saved
        comm.create_comm = create
        publisher.publish = publish
        return False


@contextlib.contextmanager
def installed():
    """Install the recording comm and display publisher for a whole bench run, so that
    widgets made while preparing a case are real (recorded) widgets too."""
    payload = Payload()
    with payload:
        yield payload


# ---------------------------------------------------------------------------------------
# Driving a click
# ---------------------------------------------------------------------------------------


def fire(widget, event="click", data=None):
    """Run the handlers a browser event runs: ``on_event`` handlers of an ipyvue widget,
    ``vue_<event>`` of a template widget, or ``on_click`` handlers of a button."""
    handler = getattr(widget, "vue_" + event, None)
    if handler is not None and not hasattr(widget, "fire_event"):
        return handler(data)
    if hasattr(widget, "fire_event"):
        return widget.fire_event(event, data if data is not None else {})
    if event == "click" and hasattr(widget, "click"):
        return widget.click()
    raise TypeError("cannot fire %r on %r" % (event, widget))


def header(title, size):
    print("\n== %s (%s; best of %d; goals: overhead <= %.0f%% of library, payload <= %s)"
          % (title, size, REPEAT, 100 * OVERHEAD_GOAL, fmt_bytes(PAYLOAD_GOAL)), flush=True)
    head = "%-44s %10s %10s %10s %8s %10s %5s" % ("panel / tab", "wall", "library", "overhead", "share", "payload",
                                                  "goals")
    print(head)
    print("-" * len(head), flush=True)


def measure(case, size, payload, targets):
    """Run one case REPEAT times; print and record its best row."""
    repeat = case.repeat or REPEAT
    clock = LibraryClock(list(targets) + list(case.extra_targets))
    best = None
    for _ in range(repeat):
        state = case.prepare() if case.prepare is not None else None
        with clock:
            clock.reset()
            payload.reset()
            t0 = time.perf_counter()
            case.click(state)
            wall = time.perf_counter() - t0
        row = (wall, clock.seconds, payload.bytes, clock.calls, payload.messages)
        if best is None or wall < best[0]:
            best = row
    wall, library, sent, calls, messages = best
    overhead = max(0.0, wall - library)
    share = overhead / library if library > 0 else None
    ok_overhead = share is not None and share <= OVERHEAD_GOAL
    ok_payload = sent <= PAYLOAD_GOAL
    goals = ("ok" if ok_overhead else ("-" if share is None else "SLOW")) + "/" + ("ok" if ok_payload else "BIG")
    print("%-44s %10s %10s %10s %8s %10s %5s"
          % (case.label[:44], fmt_time(wall), fmt_time(library), fmt_time(overhead),
             "-" if share is None else "%.0f%%" % (100 * share), fmt_bytes(sent), goals), flush=True)
    record({
        "kernel": "panel %s" % case.label,
        "size": case.size or size,
        "ours": wall,
        "peer": None,
        "peer_time": None,
        "ratio": None,
        "speedup": None,
        "threads": None,
        "mem_ours": None,
        "mem_peer": None,
        "note": "library %s (%d calls), panel overhead %s (%s of library; goal <= %.0f%%), payload %s in %d "
                "messages (goal <= %s)%s"
                % (fmt_time(library), calls, fmt_time(overhead), "-" if share is None else "%.0f%%" % (100 * share),
                   100 * OVERHEAD_GOAL, fmt_bytes(sent), messages, fmt_bytes(PAYLOAD_GOAL),
                   "; " + case.note if case.note else ""),
    })
    return {"wall": wall, "library": library, "overhead": overhead, "share": share, "payload": sent}
