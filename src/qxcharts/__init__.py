"""qxcharts: ECharts option trees built from Python, drawn offline."""

__version__ = "0.1.0"
