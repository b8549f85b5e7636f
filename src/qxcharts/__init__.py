"""qxcharts: ECharts option trees built from Python, drawn offline.

Builders (``barplot``, ``lineplot``, ``heatmap``, ``boxplot``, ``kdeplot``, ``densityplot``,
``histplot``, ``scatterplot``, ``scatter3Dplot``, ``barstemplot``, ``treeplot``) return chart objects;
their setters edit the chart in place and ``render()`` gives the plain option dictionary
(marked by "chart_id").  ``qxcharts_plot`` draws it as offline HTML, ``qxcharts_save``
writes an image file, ``add_share_data`` and ``Chart.set_event`` link clicks to Python.
"""

__version__ = "0.1.0"

from . import plot, render  # noqa: F401
from .builders import (  # noqa: F401
    barplot,
    barstemplot,
    boxplot,
    densityplot,
    heatmap,
    histplot,
    kdeplot,
    lineplot,
    scatter3Dplot,
    scatterplot,
    treeplot,
)
from .chart import Chart  # noqa: F401
from .figure import Figure, SubPlots  # noqa: F401
from .options import OptionNode  # noqa: F401
from .render.events import add_share_data  # noqa: F401
from .render.export import qxcharts_save  # noqa: F401
from .render.local_server.utils import get_resource  # noqa: F401
from .render.utils import qxcharts_plot  # noqa: F401

__all__ = [
    "barplot", "lineplot", "heatmap", "boxplot", "kdeplot", "densityplot", "histplot", "scatterplot",
    "scatter3Dplot", "barstemplot", "treeplot", "Figure", "SubPlots", "Chart", "OptionNode",
    "qxcharts_plot", "qxcharts_save", "add_share_data", "get_resource", "plot", "render",
]
