"""The progress of operations that can take long, and where it shows.

An operation that can run for more than a few seconds (a forest fitted on a million rows,
the H-statistics of every pair of features, a feature search of hundreds of tests) reports
its steps::

    with progress(len(pairs), "H-statistics") as bar:
        for pair in pairs:
            ...
            bar.advance()

Where it shows:

- nothing listens (a notebook cell, a script): a tqdm bar (``tqdm.auto``: the notebook's
  bar widget in Jupyter, a text bar on the terminal), made once the operation has run for
  ``DELAY`` seconds, so that a quick call shows nothing; it goes away when the operation
  ends and stays, marked, where an error or an interrupt stopped it;
- inside ``progress_listener(callback)`` (a panel's tab, a test): every report of the
  operations run in the block goes to ``callback(report)`` (a :class:`Report`) instead, and
  no tqdm bar is made.

Progress nests: a progress opened while another one is open in the same thread reports
within the outer one's current step (``weight`` of its steps), so that one bar covers a
whole call (a comparison's per-model tests, each with its own steps).  The outer one moves
on only when it advances itself.

How often: an operation reports at its start and after every step, and its steps are
short (a batch of trees of about half a second, one test, one pair of features), so that
its bar shows about a second after it starts and moves every second or so.  A step that
may take long by itself (a forest on a million rows, numba compiling a library's code)
says so (``long=True``): its bar shows at once.

Interrupts: the kernel's interrupt raises ``KeyboardInterrupt`` in the operation's thread
between two Python statements, so an operation whose steps are short stops within a step.
Python raises it wherever the interpreter is when the signal is handled; inside a
weak-reference callback or a callback from C (numba's compiler and llvmlite call back into
Python while they compile) it cannot propagate: it is printed as "Exception ignored" and
the operation would go on.  So while an outermost operation runs in the main thread, the
interrupt is also noted, and a noted interrupt that did not stop the operation is raised at
its next report (:func:`checkpoint`).  Inside :func:`interrupts_held` (numba compiling) it
is only noted, and raised at the next checkpoint.  The ``with`` block closes its bar on the
way out.  The operations that report progress build their result (and set what they keep
on their objects) only after their last step: an interrupted one leaves nothing behind.

An operation with an unknown number of steps passes ``total=None``: its bar counts them.
"""

from __future__ import annotations

import contextlib
import contextvars
import signal
import threading
import time
from dataclasses import dataclass
from typing import Optional

__all__ = ["DELAY", "Report", "Progress", "progress", "progress_listener", "current_progress", "checkpoint",
           "interrupts_held"]

DELAY = 1.0  # seconds before a notebook or terminal bar shows
# shortest time between two drawings of a bar whose step text alone changed
_REDRAW = 0.2

# the innermost progress open in this thread (or task)
_open = contextvars.ContextVar("quorix_progress", default=None)
# the callbacks the reports of this thread (or task) go to, innermost last
_listeners = contextvars.ContextVar("quorix_progress_listeners", default=())

_BAR_FORMAT = "{desc}: {percentage:3.0f}%|{bar}| [{elapsed}<{remaining}{postfix}]"
_COUNT_FORMAT = "{desc}: {n_fmt} {unit} [{elapsed}{postfix}]"


@dataclass(frozen=True)
class Report:
    """One report of an operation's progress.

    ``fraction``: the share done, from 0 to 1 (None when the number of steps is unknown);
    ``description``: what the outermost operation is; ``detail``: the step it is at (the
    open operations' own descriptions and details inside it, joined by " - ", or "");
    ``steps``: the outermost operation's steps done; ``total``: its number of steps (None:
    unknown); ``finished``: True in the last report of an operation that ran to its end;
    ``unit``: what its steps are ("tests", "trees", ...).
    """

    fraction: Optional[float]
    description: str
    detail: str
    steps: float
    total: Optional[float]
    finished: bool = False
    unit: str = "steps"

    @property
    def text(self):
        """The description and the detail in one line."""
        return self.description + (" - " + self.detail if self.detail else "")


class Progress:
    """The handle of one open progress (given by :func:`progress`)."""

    def __init__(self, total, description, parent=None, weight=1.0, unit="steps"):
        self.total = None if total is None else max(0.0, float(total))
        self.description = str(description)
        self.unit = unit
        self.done = 0
        self.detail = ""
        self.parent = parent
        self.weight = float(weight)
        self.child = None
        if parent is None:
            self._listeners = _listeners.get()
            self._start = time.monotonic()
            self._bar = None
            self._last = None
            self._drawn = 0.0

    # ------------------------------------------------------------------ reporting
    def advance(self, steps=1, detail=None, long=False):
        """``steps`` more steps done (and, when given, the step now under way).  ``long``:
        the step now under way may take long, so the bar shows at once, not after
        ``DELAY``."""
        self.done += steps
        if self.total is not None:
            self.done = min(self.done, self.total)
        if detail is not None:
            self.detail = str(detail)
        self._root()._report(now=long)
        checkpoint()

    def describe(self, detail, long=False):
        """Name the step under way, without advancing (``long`` as for ``advance``)."""
        self.detail = str(detail)
        self._root()._report(now=long)
        checkpoint()

    def fraction(self):
        """The share of this progress done (its open inner progress included), or None when
        its number of steps is unknown."""
        if self.total is None:
            return None
        if self.total == 0:
            return 1.0
        inner = 0.0
        if self.child is not None:
            share = self.child.fraction()
            if share is not None:
                inner = share * self.child.weight
        return min(1.0, (self.done + inner) / self.total)

    def _root(self):
        node = self
        while node.parent is not None:
            node = node.parent
        return node

    def _detail(self):
        parts = [self.detail] if self.detail else []
        node = self.child
        while node is not None:
            parts.append(node.description + (": " + node.detail if node.detail else ""))
            node = node.child
        return " - ".join(parts)

    def _report(self, finished=False, now=False):
        fraction = 1.0 if finished and self.total is not None else self.fraction()
        report = Report(fraction, self.description, self._detail(), self.done, self.total, finished, self.unit)
        if self._listeners:
            key = (None if fraction is None else int(fraction * 1000), report.detail, report.steps, finished)
            if key == self._last:
                return
            self._last = key
            for listener in self._listeners:
                listener(report)
            return
        self._show(report, now)

    # ------------------------------------------------------------------ the tqdm bar
    def _show(self, report, now=False):
        bar = self._bar
        if bar is None:
            if report.finished or (not now and time.monotonic() - self._start < DELAY):
                return
            bar = self._bar = _new_bar(report, self.unit)
            if not bar.disable:  # (tqdm's own switch: TQDM_DISABLE)
                bar.start_t -= time.monotonic() - self._start  # the bar's clock starts with the operation
        if bar.disable:
            return
        position = report.steps if report.fraction is None else 100.0 * report.fraction
        named = bar.postfix != report.detail
        bar.set_postfix_str(report.detail, refresh=False)
        if position != bar.n:
            bar.update(position - bar.n)
        now = time.monotonic()
        if (bar.last_print_n == 0 and position) or (named and now - self._drawn >= _REDRAW):
            # the first view at once (tqdm draws at most every tenth of a second), and a new
            # step text (with the bar's clock) though the share stays
            bar.refresh()
            self._drawn = now

    def _close(self, finished):
        if self.parent is not None:
            return
        if finished:
            self._report(finished=True)
        bar = self._bar
        if bar is not None:
            self._bar = None
            if finished:
                bar.leave = False
            bar.close()


def _new_bar(report, unit):
    from tqdm.auto import tqdm

    # (a delay, so that the bar is drawn first once its clock is set)
    if report.fraction is None:
        return tqdm(total=None, desc=report.description, unit=unit, bar_format=_COUNT_FORMAT, leave=True,
                    delay=1e-3)
    return tqdm(total=100, desc=report.description, bar_format=_BAR_FORMAT, leave=True, delay=1e-3)


def current_progress():
    """The innermost progress open in this thread, or None."""
    return _open.get()


@contextlib.contextmanager
def progress(total, description, weight=1, unit="steps"):
    """Open a progress of ``total`` steps (None: unknown) described by ``description``;
    yields its :class:`Progress` handle.  Inside another open progress it is reported within
    that one's current ``weight`` steps."""
    parent = _open.get()
    handle = Progress(total, description, parent=parent, weight=weight, unit=unit)
    if parent is not None:
        previous_child = parent.child
        parent.child = handle
    armed = parent is None and _interrupts.arm()
    token = _open.set(handle)
    finished = False
    try:
        handle._root()._report()
        checkpoint()
        yield handle
        checkpoint()  # an interrupt that came during the last step and was lost there
        finished = True
    finally:
        _open.reset(token)
        if parent is not None:
            parent.child = previous_child
        if armed:
            _interrupts.disarm()
        handle._close(finished)


@contextlib.contextmanager
def progress_listener(callback):
    """Send the progress reports of the operations run in this block (this thread) to
    ``callback(report)`` instead of a tqdm bar."""
    token = _listeners.set(_listeners.get() + (callback,))
    try:
        yield callback
    finally:
        _listeners.reset(token)


# ---------------------------------------------------------------------- the kernel's interrupt
class _Interrupts:
    """The interrupt (SIGINT) while an outermost operation runs in the main thread: noted,
    raised at once as Python's own handler raises it (unless held), and raised again at the
    next checkpoint when it did not stop the operation.  Only Python's own handler is
    stood in for (the one a script, a notebook cell and a widget event run under); a
    program that handles the signal itself keeps its handler."""

    def __init__(self):
        self.armed = 0
        self.noted = False
        self.held = 0

    def arm(self):
        if threading.current_thread() is not threading.main_thread():
            return False
        if self.armed:
            self.armed += 1
            return True
        if signal.getsignal(signal.SIGINT) is not signal.default_int_handler:
            return False
        signal.signal(signal.SIGINT, self._handle)
        self.noted, self.held, self.armed = False, 0, 1
        return True

    def disarm(self):
        self.armed -= 1
        if self.armed:
            return
        if signal.getsignal(signal.SIGINT) == self._handle:
            signal.signal(signal.SIGINT, signal.default_int_handler)
        self.noted, self.held = False, 0

    def _handle(self, signum, frame):
        self.noted = True
        if not self.held:
            signal.default_int_handler(signum, frame)

    def raise_noted(self):
        if self.noted and not self.held and threading.current_thread() is threading.main_thread():
            self.noted = False
            raise KeyboardInterrupt


_interrupts = _Interrupts()


def checkpoint():
    """Raise ``KeyboardInterrupt`` if the kernel's interrupt came during the operation under
    way and has not stopped it (it was held, or lost in a callback).  Every report of a
    progress is a checkpoint."""
    _interrupts.raise_noted()


class interrupts_held:
    """In this block (or from :meth:`hold` to :meth:`release`) the kernel's interrupt does not
    raise where it lands: it is noted, and raised at the block's own :meth:`checkpoint`
    calls (places the code holding it knows to be safe) or when the block is left.  For code
    that calls back into Python from places an exception cannot leave (a compiler's
    callbacks).  Nothing is held outside an operation that reports progress in the main
    thread."""

    def __init__(self):
        self._holding = False

    def hold(self):
        if not self._holding and _interrupts.armed and threading.current_thread() is threading.main_thread():
            _interrupts.held += 1
            self._holding = True

    def checkpoint(self):
        """Raise the interrupt noted so far, held or not."""
        if self._holding and _interrupts.noted:
            _interrupts.noted = False
            raise KeyboardInterrupt
        checkpoint()

    def release(self, stop=True):
        """Stop holding; raise the interrupt that came meanwhile (unless ``stop`` is false:
        leaving on an error, the interrupt goes with it)."""
        if self._holding:
            self._holding = False
            _interrupts.held -= 1
        if stop:
            checkpoint()

    def __enter__(self):
        self.hold()
        return self

    def __exit__(self, kind, value, trace):
        self.release(stop=kind is None)
        return False
