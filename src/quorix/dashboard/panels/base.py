"""The base of every dashboard panel: pickers, parameter settings, tabs and the fixed layout.

A panel derives from ``BasePanel``, fills two tables and lets the base build and run the
rest:

``param_dict``
    tab key -> parameter key -> row.  A row holds "default" (numbers as text), "type"
    (``str``, ``int``, ``float``, ``bool`` or ``list``), "info" (a list of choices, or a
    mapping with "step", "min" and "max" for a number field), "label" and optionally
    "disabled" (the widget is disabled), "hide" (the row starts hidden) and "control"
    ({dependent key: [values]}: the dependent row of the same tab is shown only while this
    row's value is one of the values).  The base keeps the chosen value, converted to
    "type", under "output"; panels read it there.

``switch_dict``
    tab key -> {"display_name", "panel_func", "update_func", "icon", "output_area",
    "latest_result"}.  Showing a tab calls its "panel_func" (which fills an empty
    "output_area" with the tab's widgets) and then shows the "output_area" widgets in
    order.  The "Apply" button under the parameter rows calls the shown tab's
    "update_func".  ``register_test_general`` registers the shown tab's "latest_result".

Layout of ``whole_panel`` (a ``Row``; panels reach widgets by position)::

    whole_panel.children[0]                 navigation column (what ``navigator`` returned)
        .children[0]                        title
        .children[1]                        pickers (``select_list``)
        .children[2]                        tab selector ``selected_item``
        .children[3]  (= param_loc)         the shown tab's parameter rows, one child per row
        .children[4]                        the "Apply" row
        .children[-2]                       message container (its children may be replaced)
        .children[-1]                       custom container; .children[0] is the first custom widget
    whole_panel.children[1].children[0]     body container: the shown tab's "output_area"
    whole_panel.children[1].children[1]     the panel's layout rules (``css.panel_style``)
    whole_panel.children[1].children[2]     what scrolls a click's alerts and progress into view (``Reveal``)

Rebuilding: ``initialize_panel`` empties every tab's "output_area" and shows the current
tab afresh (data set, split or model changed); ``switch_tab_general`` never empties one,
so a built tab is shown as it is.  When a panel is first displayed and no tab has been
shown yet (and nothing else fills the body), the first tab is shown.

The base is composed of one class per concern, each in its own module: the pickers
(``_pickers``), the parameter rows with their number rules (``_params``), the guard of
the clicks and the alerts (``_guard``) and the registration of results (``_registration``);
this module adds the tabs, the layout and the sizes of charts and cards.
"""

from __future__ import annotations

import ipyvuetify as v

from quorix.dashboard.panels._guard import INTERRUPTED, GuardMixin
from quorix.dashboard.panels._params import ParamsMixin
from quorix.dashboard.panels._pickers import PickersMixin
from quorix.dashboard.panels._registration import RegistrationMixin, registered_model_name
from quorix.dashboard.panels.component import Reveal, Tabs
from quorix.dashboard.panels.css import panel_style
from quorix.data.local_dataset import LocalDataSet

__all__ = ["BasePanel", "INTERRUPTED", "registered_model_name"]

_PARAM_LOC = 3


class _PanelRow(v.Row):
    """The panel's top widget: shows the first tab when it is first displayed, if none was."""

    def __init__(self, panel=None, **kwargs):
        super().__init__(**kwargs)
        self._panel = panel

    def _repr_mimebundle_(self, **kwargs):
        if self._panel is not None:
            self._panel._first_display()
            self._panel._arm()
        return super()._repr_mimebundle_(**kwargs)


class BasePanel(PickersMixin, ParamsMixin, GuardMixin, RegistrationMixin):
    """The base of the dashboard panels.

    Parameters
    ----------
    experiment : Experiment
        The dashboard project the panel works on.
    data_select_disable : bool, default False
        Disable the data-set picker (the project is bound to one data set).
    param_dict : dict or None, default None
        The parameter specification (tab key -> parameter key -> row); None lets the
        panel set its own.
    panel_height : int or None, default None
        Height of the panel's charts area in pixels (600 when None).
    overflow_y : str, default "scroll"
        CSS overflow of the panel's columns; "visible" lets the panel grow with its content.
    """

    def __init__(self, experiment, data_select_disable=False, param_dict=None, panel_height=None,
                 overflow_y="scroll"):
        self.check_param_dict(param_dict)
        self.experiment = experiment
        self.data_select_disable = data_select_disable
        self.panel_height = panel_height
        self.overflow_y = overflow_y
        self.param_dict = param_dict
        self.switch_dict = {}
        self.model_zoo = experiment.mz
        self.model = None
        self.models = []
        self.model_list = []
        self.related_models = {}
        self.fixed_height = panel_height if panel_height is not None else 600
        self.panel_width = 900
        self.param_loc = _PARAM_LOC
        self.circular_progress = v.ProgressCircular(indeterminate=True, color="primary")
        self._register_name = None
        self._current_tab = None
        self._tab_shown = False
        self._tab_keys = None
        self._setting_widgets = {}
        self._shown_specs = {}
        self._feeds = {}
        self._param_column = v.Html(tag="div", class_="qx-param-column", children=[])
        self._apply_btn = v.Btn(children=["Apply"], color="primary", class_="ma-2 qx-apply",
                                prepend_icon="mdi-play")
        self._apply_btn.on_event("click", self._apply)
        self._apply_row = v.Html(tag="div", class_="qx-apply-row d-none", children=[self._apply_btn])
        self._messages = v.Html(tag="div", class_="qx-messages", children=[])
        self._failure_alert = None  # the alert of the last click that failed, while it shows
        self._snackbar = None
        self._body = v.Html(tag="div", class_="qx-panel-body", children=[])
        self._reveal = Reveal()
        self._ensure_selector()
        self._unsplit_datasets = []
        self.dataset_list = self._experiment_datasets()
        # The panel's own data set: nothing another panel does to its own reaches it.
        self.ds = LocalDataSet()
        if self.dataset_list:
            self._use_dataset(self.dataset_list[0])
        self._listen_to_project()

    # ----------------------------------------------------------------------------------
    # Tabs and layout
    # ----------------------------------------------------------------------------------

    def _current_key(self):
        keys = list(self.switch_dict)
        if self._current_tab in self.switch_dict:
            return self._current_tab
        if keys:
            return keys[0]
        params = list(self.param_dict or {})
        return params[0] if params else None

    def _tab_position(self, data):
        keys = list(self.switch_dict)
        if data is None or (isinstance(data, dict) and not data):
            return 0
        if isinstance(data, str) and data in self.switch_dict:
            return keys.index(data)
        if isinstance(data, bool) or not isinstance(data, int) or not 0 <= data < len(keys):
            raise ValueError("No tab %r among the panel's %d tabs." % (data, len(keys)))
        return data

    def _tab_items(self):
        items = []
        for position, (key, entry) in enumerate(self.switch_dict.items()):
            items.append(v.Tab(value=position, children=[str(entry.get("display_name", key))],
                               prepend_icon=entry.get("icon") or "mdi-application",
                               disabled=bool(entry.get("disabled", False)), class_="qx-tab"))
        return items

    def _ensure_selector(self):
        keys = list(self.switch_dict)
        if not hasattr(self, "selected_item"):
            self.selected_item = Tabs(direction="vertical", color="primary", v_model=0, children=[],
                                      class_="qx-tab-selector")
            self.selected_item.on_event("change", lambda widget, event, data: self.switch_tab_general(data))
        if keys != self._tab_keys:
            self._tab_keys = keys
            self.selected_item.children = self._tab_items()
        if self._current_tab in self.switch_dict:
            self.selected_item.v_model = keys.index(self._current_tab)
        return self.selected_item

    def navigator(self, title="Panel", select_list=None, tab_area=False, custom_widgets=None):
        """The navigation column: title, pickers, tab selector, parameters, apply, messages, custom widgets.

        Without ``select_list`` the data-set picker is shown when the panel made one.  The
        tab selector is shown only with ``tab_area``.
        """
        if select_list is None:
            select_list = [self.dataset_select] if hasattr(self, "dataset_select") else []
        selector = self._ensure_selector()
        if tab_area:
            selector.class_list.remove("d-none")
        else:
            selector.class_list.add("d-none")
        if self._current_key() is not None:
            self._show_settings(self._current_key())
        title_widget = v.Html(tag="div", class_="text-h6 px-2 py-3 qx-panel-title", children=[str(title)])
        pickers = v.Html(tag="div", class_="px-2 qx-pickers", children=list(select_list))
        custom = v.Html(tag="div", class_="px-2 qx-custom", children=list(custom_widgets or []))
        style = "" if self.overflow_y == "visible" else "max-height: %dpx; overflow-y: auto;" % (
            self.fixed_height + 100)
        # a third of a notebook of a large window, a quarter from an extra-large one: room
        # for the pickers' values
        self._navigator = v.Col(cols=12, md=4, xl=3, class_="qx-panel-nav", style_=style, children=[
            title_widget, pickers, selector, self._param_column, self._apply_row, self._messages, custom])
        return self._navigator

    def panel_template(self, nav):
        """Build ``whole_panel`` around the navigation column; shows no tab yet."""
        self._ensure_selector()
        style = "overflow-y: %s;" % self.overflow_y
        if self.overflow_y != "visible":
            style += " max-height: %dpx;" % (self.fixed_height + 100)
        body = v.Col(cols=12, md=8, xl=9, class_="qx-panel-body-col", style_=style, children=[
            self._body, panel_style(), self._reveal])
        self.whole_panel = _PanelRow(panel=self, class_="qx-panel", children=[nav, body])
        return self.whole_panel

    def navigation_on_top(self, *containers):
        """Put the navigation column of ``whole_panel`` above the body, the pickers, the
        setting rows and the children of ``containers`` (custom widgets of the column) side
        by side, so that the body has the whole width (for panels with wide tables or rows)."""
        nav, body = self.whole_panel.children[0], self.whole_panel.children[1]
        nav.md = body.md = nav.xl = body.xl = 12
        side_by_side = "display: grid; grid-template-columns: repeat(auto-fill, minmax(220px, 300px)); column-gap: 16px;"
        for container in (nav.children[1], self._param_column) + containers:
            container.style_ = side_by_side

    def _show_output(self, tab_key):
        self._body.children = list(self.switch_dict[tab_key].get("output_area") or [])

    def switch_tab_general(self, data):
        """Show a tab (its position, its key, or {}/None for the first) without rebuilding it."""
        if not self.switch_dict:
            return
        position = self._tab_position(data)
        key = list(self.switch_dict)[position]
        self._current_tab = key
        self._tab_shown = True
        self._ensure_selector()
        self._show_settings(key)
        panel_func = self.switch_dict[key].get("panel_func")
        try:
            if panel_func is not None:
                self._run_tab(key, panel_func)
        finally:
            # a tab that failed shows what it holds (nothing when it was emptied), beside the
            # failure's alert, never the previous content under the new choice
            self._show_output(key)

    def initialize_panel(self, initial_tab_idx=None):
        """Rebuild the tab area: empty every tab's "output_area", then show the current tab anew."""
        for entry in self.switch_dict.values():
            entry["output_area"] = []
        if not self.switch_dict:
            self._body.children = []
            return
        if initial_tab_idx is None:
            key = self._current_key()
            initial_tab_idx = list(self.switch_dict).index(key)
        self.switch_tab_general(initial_tab_idx)

    def _first_display(self):
        if not self._tab_shown and self.switch_dict and not self._body.children:
            self.switch_tab_general(0)

    # ----------------------------------------------------------------------------------
    # Cards and sizes
    # ----------------------------------------------------------------------------------

    def display_card(self, widget, lg=6, padding_x=False, padding_y=True):
        """A card around ``widget``, as a column of a ``Row`` (``lg`` 12 spans the row).

        Cards of ``lg`` 6 stand two in a row on large windows while the panel body is wide
        enough for two; in a narrower body they stack, each across the body.
        """
        classes = ["qx-card", "px-4" if padding_x else "px-0", "py-4" if padding_y else "py-0"]
        return v.Col(cols=12, lg=lg, class_="pa-1 qx-card-col", children=[
            v.Card(class_=" ".join(classes), elevation=1, children=[widget])])

    def flex_width(self, cols=None):
        """A chart's width: the body width in pixels for one chart across the body; for a
        chart in one of ``cols`` side-by-side cards the text "100%", the width of its card
        (the cards stack when the notebook is narrow, so no pixel count fits them all)."""
        if cols is not None and cols > 1:
            return "100%"
        return int(self.panel_width)

    def flex_height(self, cols=None, rows=None, ratio=None):
        """A chart's height in pixels: the charts area, shared among ``rows``, scaled by ``ratio``."""
        height = self.fixed_height - 60
        if rows:
            height = height / rows
        if ratio:
            height = height * ratio
        return int(height)
