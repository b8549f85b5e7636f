"""The result record shared by every test and data tool, with its chart drawing and saving."""

from __future__ import annotations

import copy
import math
import numbers
import os
from typing import Tuple, Union

import numpy as np
import qxcharts
from IPython.display import HTML  # noqa: F401  (the documented return type)
from qxcharts.render.notebook import ChartsHTML

from quorix.utils.calls import compiled

_INVALID_NAME = "Invalid name; call result.get_figure_names() to get the feasible names."


def _select(options, name):
    """The entry of the option tree ``options`` that ``name`` picks (see ``ValidationResult.plot``)."""
    if name is None:
        return options
    if type(name) is list:
        name = tuple(name)
    else:
        try:
            is_key = name in options
        except TypeError:  # an unhashable name can never be a key
            is_key = False
        if is_key:
            if "chart_id" in options:
                # The tree is one unnamed chart: its own entries are no figures.
                raise ValueError(_INVALID_NAME)
            return options[name]
        if not isinstance(name, tuple):
            raise ValueError(_INVALID_NAME)
    node = options
    for element in name:
        if not isinstance(node, dict) or "chart_id" in node:
            # The path runs past a chart (or a missing member) into chart internals.
            raise ValueError(_INVALID_NAME)
        node = node[element]
    return node


def _figure_pixels(figsize):
    """The chart's "figsize" entry for a (width, height) in inches: each times 100 (pixels
    at 100 per inch), keeping the number's type; refused unless both are positive
    finite numbers."""
    shown = "figsize must hold two positive numbers, the width and the height in inches, got %r." % (figsize,)
    if len(figsize) < 2:
        raise IndexError(shown)
    width, height = figsize[0], figsize[1]
    for size in (width, height):
        if isinstance(size, (bool, np.bool_)) or not isinstance(size, (numbers.Real, np.integer, np.floating)):
            raise TypeError(shown)
        if not (math.isfinite(size) and size > 0):
            raise ValueError(shown)
    return {"width": width * 100, "height": height * 100}


def _file_part(element):
    """A key-path element made safe to be part of one file name (no folder separators)."""
    if not isinstance(element, str):
        return element
    for sep in (os.sep, os.altsep, "\0"):
        if sep:
            element = element.replace(sep, "_")
    return element


def _unused(stem, used):
    """``stem``, or ``stem`` with the first free numbered suffix ("-2", "-3", ...) when an
    earlier chart of the same call took it (key paths such as "a/b" and "a_b" meet in one
    file name); the name returned is marked as taken."""
    name, n = stem, 1
    while name in used:
        n += 1
        name = "%s-%d" % (stem, n)
    used.add(name)
    return name


class ValidationResult:
    """Store validation data and provide methods to plot and save its figures with qxcharts.

    Attributes
    ----------
    key : str
        Name of the validation result.
    data : str
        Data used in the validation.
    model : str
        Model used in the validation.
    inputs : dict
        Input arguments used in the validation.
    value : any
        Detailed validation result values.
    table : pandas.DataFrame or dict of pandas.DataFrame
        Table data associated with the validation.
    func : any
        Function used in the validation.
    options : dict
        Plotting options and configurations.
    """

    @compiled
    def __init__(self, key, data=None, model=None, inputs=None, value=None, table=None, func=None,
                 options=None):
        self.key = key
        self.data = data
        self.model = model
        self.inputs = inputs
        self.value = value
        self.table = table
        self.func = func
        self.options = options

    @compiled
    def _flatten_options(self, options, parent_key=None):
        """Yield (key_path, chart_options) for every chart of an option tree, depth first.

        Parameters
        ----------
        options : dict or None
            An option tree: None, one chart option dictionary (it holds "chart_id"), or a group
            mapping names to charts, groups or None.
        parent_key : str, int, float, tuple or None
            The key path of the group being walked; None at the top.

        Yields
        ------
        tuple
            (key_path, chart_options); (None, None) for an empty tree.
        """
        if options is None:
            yield None, None
            return
        if "chart_id" in options:
            yield None, options
            return
        for key, value in options.items():
            if value is None:
                continue
            if parent_key is None:
                key_path = key
            elif isinstance(parent_key, (str, int, float)):
                key_path = (parent_key, key)
            elif isinstance(parent_key, tuple):
                key_path = parent_key + (key,)
            else:
                continue
            if "chart_id" in value:
                yield key_path, value
            else:
                yield from self._flatten_options(value, parent_key=key_path)

    @compiled
    def get_figure_names(self):
        """Show the list of figure names.

        Returns
        -------
        name_list : list
            The list of figure names: None for a result that is one unnamed chart, the key of a
            chart of the first level, the tuple of keys of a chart deeper down.
        """
        if self.options is None:
            return []
        pairs = list(self._flatten_options(copy.deepcopy(self.options)))
        return [key_path for key_path, chart in pairs if chart is not None]

    @compiled
    def plot_save(self, name: Union[str, int, float, tuple, list] = None, figsize: Tuple = (6, 6),
                  file_name: str = None, format: str = "png"):
        """Save the figures as image files.

        Parameters
        ----------
        name : str, int, float, tuple or list, default None
            The figure to save (see ``get_figure_names``), a group of figures, or None for all.
        figsize : tuple, default (6, 6)
            Figure width and height in inches.
        file_name : str, default None
            Folder and base name of the files; None writes to "images/" under the result's key.
            Each figure's file name is the base name followed by "-" and its key path; when
            two key paths give one file name, the later ones get a suffix "-2", "-3", ...
        format : str, default "png"
            Image format, for example "png", "jpeg" or "svg".
        """
        pixels = _figure_pixels(figsize)
        if self.options is None:
            return None
        selected = _select(copy.deepcopy(self.options), name)
        pairs = list(self._flatten_options(selected))
        if file_name is None:
            folder, base = "images/", self.key
        else:
            cut = file_name.rfind("/") + 1
            folder, base = file_name[:cut], file_name[cut:]
        used = set()
        for key_path, chart in pairs:
            if chart is None:
                continue
            chart["figsize"] = dict(pixels)
            if key_path is None:
                stem = base
            elif isinstance(key_path, str):
                stem = base + "-" + _file_part(key_path)
            elif isinstance(key_path, tuple):
                stem = base + "-" + "-".join([_file_part(element) for element in key_path])
            else:
                raise ValueError("Invalid key type")
            stem = _unused(stem, used)
            qxcharts.qxcharts_save(chart, file_name=folder + stem, format=format)
        return None

    @compiled
    def _bar_plot_setting(self, options: dict, n_bars: int):
        """Keep the last ``n_bars`` labels of each category y axis of one chart (in place)."""
        for axis in options["yAxis"]:
            if axis["type"] == "category":
                labels = axis["data"]
                m = min(len(labels), n_bars)
                axis["data"] = labels[-m:]
        return options

    @compiled
    def plot(self, name: Union[str, int, float, tuple, list] = None, figsize: Tuple = (6, 6),
             display=False, n_bars: int = None, popup=True):
        """Draw the figures in the notebook.

        Parameters
        ----------
        name : str, int, float, tuple or list, default None
            The figure to draw (see ``get_figure_names``), a group of figures, or None for all.
        figsize : tuple, default (6, 6)
            Figure width and height in inches.
        display : bool, default False
            Whether the chart library also shows each chart as it draws it.
        n_bars : int, default None
            Number of bars to keep in bar charts, counted from the top; None keeps them all.
        popup : bool, default True
            False switches each chart's pop-up button off.

        Returns
        -------
        IPython.display.HTML or None
            All selected charts, one after the other; None when the result has no charts.
        """
        pixels = _figure_pixels(figsize)
        if self.options is None:
            return None
        selected = _select(copy.deepcopy(self.options), name)
        pairs = list(self._flatten_options(selected))
        text = ""
        shown = []
        for _, chart in pairs:
            if chart is None:
                continue
            if n_bars is not None:
                for series in chart["series"]:
                    if series["type"] == "bar":
                        chart = self._bar_plot_setting(options=chart, n_bars=n_bars)
                        break
            chart["figsize"] = dict(pixels)
            if not popup:
                chart["toolbox"]["popup"] = False
            text = text + qxcharts.qxcharts_plot(chart, return_html=True, silent=not display)
            shown.append(chart)
        # ``data`` holds the self-contained text; displayed in a notebook, the charts share
        # the page's one copy of the chart library
        return ChartsHTML(text, shown)
