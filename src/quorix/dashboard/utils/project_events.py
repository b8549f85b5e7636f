"""Changes of a dashboard project, told to the panels open on it in this process.

A panel works on its own copy of the data set its picker shows, so nothing it computes
changes when the project's data sets or models change; what it offers does.  A panel
listens to its project by name (``listen``); ``Experiment`` calls ``project_changed``
after it has written the project's data sets or models, and every listening panel of that
project is told by its ``project_changed()``.  Panels are held weakly: a panel the
notebook no longer holds is forgotten.  A listener that fails does not stop the others
nor the change itself; it is named in a warning.
"""

from __future__ import annotations

import warnings
import weakref

__all__ = ["listen", "project_changed"]

# project name -> the panels listening to it
_listeners = {}


def listen(project, panel):
    """Tell ``panel`` (an object with a ``project_changed()`` method) about the changes of
    the project named ``project``."""
    _listeners.setdefault(project, weakref.WeakSet()).add(panel)


def project_changed(project):
    """Tell the panels listening to the project named ``project`` that its data sets or
    models changed."""
    for panel in list(_listeners.get(project, ())):
        try:
            panel.project_changed()
        except Exception as error:  # one panel's failure leaves the others and the change alone
            warnings.warn("A panel of project %s could not follow its change: %s" % (project, error),
                          RuntimeWarning, stacklevel=2)
