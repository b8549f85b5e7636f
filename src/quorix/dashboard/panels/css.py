"""The dashboard's style sheet, shown once in a notebook before the panels."""

from IPython.display import HTML, display

__all__ = ["load_css", "apply_css"]

DASHBOARD_CSS = """
<style>
/* highlighted row of a row-selectable table */
.selected { background-color: #bbb !important; }
/* clickable rows of a row-selectable table */
.v-table td.simple-row { cursor: pointer; }
</style>
"""


def load_css():
    """A notebook HTML display object holding the dashboard's style block."""
    return HTML(DASHBOARD_CSS)


def apply_css():
    """Show the dashboard's style block in the current notebook output."""
    display(load_css())
