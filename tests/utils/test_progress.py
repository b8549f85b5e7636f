"""The progress of long operations: shares of nested progress, where the reports go, a bar
closed (and nothing left open) when an interrupt stops the operation, and an interrupt that
a callback swallowed or a holder held stopping the operation all the same."""

import os
import signal
import subprocess
import sys

import pytest

import quorix.utils.progress as progress_module
from quorix.utils.progress import current_progress, interrupts_held, progress, progress_listener
from tests.conftest import interrupt_in_a_callback


def test_nested_progress_reports_within_the_outer_step():
    seen = []
    with progress_listener(seen.append):
        with progress(2, "outer") as outer:
            with progress(4, "inner") as inner:
                inner.advance(detail="half")
                inner.advance()
            outer.advance()
            with progress(None, "counted", unit="tests") as counted:  # no share of its own
                counted.advance(detail="first")
            outer.advance()
    fractions = [r.fraction for r in seen]
    assert fractions == [0.0, 0.0, 0.125, 0.25, 0.5, 0.5, 0.5, 1.0, 1.0]
    assert seen[2].text == "outer - inner: half" and seen[2].description == "outer"
    assert seen[6].detail == "counted: first" and seen[6].steps == 1 and seen[6].total == 2
    assert [r.finished for r in seen] == [False] * 8 + [True]
    assert current_progress() is None


def test_unknown_totals_count_their_steps():
    seen = []
    with progress_listener(seen.append), progress(None, "search", unit="tests") as bar:
        for _ in range(3):
            bar.advance()
    assert [(r.fraction, r.steps) for r in seen] == [(None, 0), (None, 1), (None, 2), (None, 3), (None, 3)]


def test_reports_go_to_the_listener_only_inside_its_block(monkeypatch):
    bars = []
    monkeypatch.setattr(progress_module, "_new_bar", lambda report, unit: bars.append(report) or FakeBar())
    monkeypatch.setattr(progress_module, "DELAY", 0.0)
    seen = []
    with progress_listener(seen.append):
        with progress(1, "listened") as bar:
            bar.advance()
    assert len(seen) == 3 and bars == []
    with progress(1, "shown") as bar:
        bar.advance()
    assert [r.description for r in bars] == ["shown"]


class FakeBar:
    disable = False

    def __init__(self):
        self.n, self.last_print_n, self.start_t, self.leave = 0, 0, 0.0, True
        self.closed, self.postfix = False, None

    def set_postfix_str(self, text, refresh=True):
        self.postfix = text

    def update(self, n):
        self.n += n

    def refresh(self):
        self.last_print_n = self.n

    def close(self):
        self.closed = True


@pytest.mark.parametrize("stop", [KeyboardInterrupt, ValueError])
def test_a_stopped_operation_closes_its_bar_marked_and_leaves_nothing_open(monkeypatch, stop):
    made = []
    monkeypatch.setattr(progress_module, "_new_bar", lambda report, unit: made.append(FakeBar()) or made[-1])
    monkeypatch.setattr(progress_module, "DELAY", 0.0)
    with pytest.raises(stop):
        with progress(4, "stopped") as bar:
            with progress(2, "inner"):
                bar.advance()
                raise stop()
    assert current_progress() is None and made[0].closed
    assert made[0].leave is True and made[0].n == 25.0  # kept where it stopped
    with progress(1, "next") as bar:  # the next operation is an outermost one again
        assert bar.parent is None
        bar.advance()
    assert made[-1].closed and made[-1].leave is False and made[-1].n == 100.0  # done: it goes away


def test_a_quick_operation_makes_no_bar_and_a_long_step_shows_one_at_once(monkeypatch):
    made = []
    monkeypatch.setattr(progress_module, "_new_bar", lambda report, unit: made.append(FakeBar()) or made[-1])
    with progress(3, "quick") as bar:  # (DELAY: one second)
        bar.advance()
    assert made == []
    with progress(3, "long") as bar:
        bar.advance(detail="a step of minutes", long=True)
        assert len(made) == 1 and made[0].postfix == "a step of minutes"


def test_the_notebook_bar_is_tqdm_and_its_own_switch_turns_it_off(monkeypatch, capsys):
    monkeypatch.setattr(progress_module, "DELAY", 0.0)
    with progress(4, "shown") as bar:
        bar.advance(2, detail="halfway")
    assert "shown:  50%" in capsys.readouterr().err  # (tqdm.auto: a text bar outside a notebook)
    # tqdm reads its switch when it is imported: a process of its own, where a disabled bar
    # (no clock, no counts of its own) must be left alone
    code = ("import quorix.utils.progress as p; p.DELAY = 0.0\n"
            "with p.progress(4, 'hidden') as bar:\n"
            "    bar.advance(2, detail='halfway', long=True)\n"
            "with p.progress(None, 'counted') as bar:\n"
            "    bar.advance(2)\n"
            "print('done')\n")
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120,
                         env=dict(os.environ, TQDM_DISABLE="1"))
    assert run.returncode == 0, run.stderr
    assert run.stdout.strip() == "done" and "hidden" not in run.stderr and "counted" not in run.stderr


def test_an_interrupt_lost_in_a_callback_stops_the_operation_at_its_next_step(python_interrupts):
    reached = []
    with pytest.raises(KeyboardInterrupt):
        with progress(3, "stopped") as bar:
            with progress(2, "inner") as inner:
                interrupt_in_a_callback()
                reached.append("after the callback")
                inner.advance()
                reached.append("after the step")
    assert reached == ["after the callback"] and current_progress() is None
    assert python_interrupts == [KeyboardInterrupt]  # (swallowed where it landed)
    assert signal.getsignal(signal.SIGINT) is signal.default_int_handler
    # one lost at the last step stops the operation as it ends; outside any, it stays lost
    with pytest.raises(KeyboardInterrupt), progress(1, "last") as bar:
        bar.advance()
        interrupt_in_a_callback()
    interrupt_in_a_callback()
    with progress(1, "next") as bar:
        bar.advance()


def test_an_interrupt_held_is_raised_where_the_holder_says(python_interrupts):
    reached = []
    with pytest.raises(KeyboardInterrupt):
        with progress(3, "held"):
            with interrupts_held() as held:
                interrupt_in_a_callback()
                signal.raise_signal(signal.SIGINT)
                reached.append("after both")
                held.checkpoint()
                reached.append("after the checkpoint")
    assert reached == ["after both"] and python_interrupts == []  # nothing swallowed
    with pytest.raises(KeyboardInterrupt), progress(3, "held"):
        with interrupts_held():
            signal.raise_signal(signal.SIGINT)
            reached.append("to the block's end")
        reached.append("after the block")
    assert reached[1:] == ["to the block's end"]
    with pytest.raises(KeyboardInterrupt):  # outside an operation nothing is held
        with interrupts_held():
            signal.raise_signal(signal.SIGINT)
            reached.append("never")
    assert "never" not in reached and signal.getsignal(signal.SIGINT) is signal.default_int_handler
