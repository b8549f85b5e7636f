"""The dashboard: projects (``quorix.dashboard.experiment``), their panels
(``quorix.dashboard.panels``) and the widgets they are built of.

Importing it makes the kernel answer a reloaded page's widget restore so that every panel
of the saved notebook comes back (``quorix.dashboard._restore``).
"""

from quorix.dashboard._restore import answer_widget_restore

answer_widget_restore()
