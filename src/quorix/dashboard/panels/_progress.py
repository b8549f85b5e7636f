"""A tab's progress display while its run waits on a long operation.

``progress_shown(panel, output)`` shows the panel's progress display alone in the output
widget ``output`` while the block runs, and sends the progress of the operations the block
runs (``quorix.utils.progress``) to it instead of a notebook bar:

- until the first report that says how far the operation is, the display is the panel's
  progress indicator (``circular_progress``, turning);
- then it is a bar of the share done (the percent written in it) over a line that names the
  operation and the step under way; an operation that cannot tell its share (a search whose
  number of tests depends on their outcomes) keeps the bar moving and counts its steps.

The display is scrolled into view when a click on the panel shows it (``component.Reveal``):
the user who clicked Apply at the end of a long column of settings may have the body's top
out of the window.  The chart drawn next replaces the display.  When the block fails (an error, or the kernel's
interrupt) the area is emptied, so that no display keeps turning over nothing; the failure
itself is shown by the panel's click guard.  Every panel has one display (made when first
shown), reused by every run of its tabs.
"""

from __future__ import annotations

import contextlib

import ipyvuetify as v
from IPython import get_ipython
from IPython.display import clear_output, display

from quorix.utils.progress import progress_listener

__all__ = ["ProgressDisplay", "progress_display", "progress_shown"]


class ProgressDisplay:
    """The progress display of one panel: ``box`` is what an output area shows, and the
    display is a listener of progress reports (``display(report)``)."""

    def __init__(self, indicator):
        self.indicator = indicator
        self.bar = v.ProgressLinear(model_value=0, height=22, color="primary", rounded=True,
                                    class_="qx-progress-bar", children=[""])
        self.caption = v.Html(tag="div", class_="qx-progress-caption text-caption mt-1", children=[""])
        self.box = v.Html(tag="div", class_="qx-progress pa-4", style_="width: 80%",
                          children=[indicator])

    def reset(self):
        """Back to the turning indicator, before a new run."""
        self.box.children = [self.indicator]
        self.bar.model_value = 0
        self.bar.indeterminate = False
        self.bar.children = [""]
        self.caption.children = [""]

    def __call__(self, report):
        if report.fraction is None:  # the steps counted, the bar kept moving
            indeterminate, percent = True, 0
            text = "%s (%d %s)" % (report.text, int(report.steps), report.unit)
        else:
            indeterminate, percent, text = False, int(round(100 * report.fraction)), report.text
        if self.box.children[0] is self.indicator:
            if report.fraction is None and not report.steps:
                return  # nothing to say beyond the turning indicator yet
            self.box.children = [self.bar, self.caption]
        if self.bar.indeterminate != indeterminate:
            self.bar.indeterminate = indeterminate
        if self.bar.model_value != percent:
            self.bar.model_value = percent
        label = "" if indeterminate else "%d%%" % percent
        if self.bar.children != [label]:
            self.bar.children = [label]
        if self.caption.children != [text]:
            self.caption.children = [text]


def progress_display(panel):
    """The panel's progress display (made when first asked for)."""
    shown = getattr(panel, "_progress_display", None)
    if shown is None:
        shown = panel._progress_display = ProgressDisplay(panel.circular_progress)
    return shown


def _show_alone(output, widget):
    if get_ipython() is None:  # no kernel captures the display: the area holds the widget's view
        output.outputs = ({"output_type": "display_data", "metadata": {}, "data": {
            "text/plain": repr(widget),
            "application/vnd.jupyter.widget-view+json": {"version_major": 2, "version_minor": 0,
                                                         "model_id": widget.model_id}}},)
    else:
        with output:
            clear_output()
            display(widget)


@contextlib.contextmanager
def progress_shown(panel, output):
    """Show the panel's progress display alone in ``output`` while the block runs, fed with
    the progress of the operations the block runs; the area is emptied when the block fails."""
    shown = progress_display(panel)
    shown.reset()
    _show_alone(output, shown.box)
    reveal = getattr(panel, "_reveal", None)
    if reveal is not None and panel._clicked():  # never scroll to a panel the user is not at
        reveal.reveal([shown.box])
    try:
        with progress_listener(shown):
            yield shown
    except BaseException:
        output.outputs = ()
        with output:
            clear_output()
        raise
