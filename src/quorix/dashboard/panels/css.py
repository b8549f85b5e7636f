"""The dashboard's style sheet, shown once in a notebook before the panels, and the layout
rules every panel carries itself (``panel_style``)."""

import ipyvuetify as v
from IPython.display import HTML, display

__all__ = ["load_css", "apply_css", "PANEL_LAYOUT_CSS", "panel_style"]

DASHBOARD_CSS = """
<style>
.title {
    height: 10px;
    padding: 0px
}
.hidden {
    overflow: hidden;
}
.height-space {
    height:10px
}
.width-space {
    width:20px
}
.v-snack__wrapper {
    min-width: 20% !important
}
.input-card {
    margin-bottom: 10px;
    box-shadow: black;
    overflow: hidden;
}
.textinput {
    width: 180px;
    text-align: center;
}
.btn {
    margin: 10px;
}
.setting-btn {
    width: 50px;
    height: 50px;
    padding: 10px
}
.select {
    width: 200px;
}
.progress {
    overflow: hidden;
}
.vuetify-styles {
    overflow: hidden !important
}
.selected {
    background-color: #bbb;
}
.card {
    position: relative;
    margin: 0.5rem 0.1rem 1rem 0.2rem;
    background-color: #fff;
    -webkit-transition: -webkit-box-shadow .25s;
    transition: -webkit-box-shadow .25s;
    transition: box-shadow .25s;
    transition: box-shadow .25s, -webkit-box-shadow .25s;
    border-radius: 2px;
    box-shadow: 0 2px 2px 0 rgb(0 0 0 / 14%), 0 3px 1px -2px rgb(0 0 0 / 12%), 0 1px 5px 0 rgb(0 0 0 / 20%);
    padding: 24px;
    color: white;
    overflow: hidden;
}
.v-input--radio-group__input {
    flex-direction: row !important;
}
</style>
"""


def load_css():
    """A notebook HTML display object holding the dashboard's style block."""
    return HTML(DASHBOARD_CSS)


def apply_css():
    """Show the dashboard's style block in the current notebook output."""
    display(load_css())


# The rules that fit a panel into a notebook's output area, whatever the window's width.
# Vuetify's grid breakpoints follow the window, but a panel lives in a notebook cell,
# narrower than the window by JupyterLab's side bars: the panel body is therefore a size
# container, and its half-width cards stack once the body is too narrow for two.  An
# alert's text breaks a long data-set or model name anywhere rather than cut it, and the
# resting label of a multiple-choice field (drawn inside it, beside its icons) is set a
# size smaller, so that the longest ("Select Comparison Models") fits the settings column.
PANEL_LAYOUT_CSS = """
.qx-panel.v-row { margin: 0; }
.qx-panel > .v-col { min-width: 0; }
.qx-panel-body-col { container-type: inline-size; }
@container (max-width: 899.98px) {
  .qx-panel-body-col .qx-card-col { flex: 0 0 100%; max-width: 100%; }
}
.qx-panel .qx-card { overflow-x: auto; }
.qx-panel .qx-tab.v-tab.v-btn { height: auto; min-height: 48px; max-width: 100%; white-space: normal; padding-block: 8px;
  text-align: start; justify-content: start; }
.qx-panel .qx-tab .v-btn__content { white-space: normal; overflow-wrap: anywhere; }
.qx-panel .v-table > .v-table__wrapper > table > thead > tr > th,
.qx-panel .v-table > .v-table__wrapper > table > tbody > tr > td { padding: 0 8px; }
.qx-panel .v-table > .v-table__wrapper > table > thead > tr > th { overflow-wrap: normal; }
.qx-panel .qx-add-tuned, .qx-panel .qx-add-fixed { margin-top: 12px; }
.qx-panel .v-alert__content { min-width: 0; overflow-wrap: anywhere; }
.qx-panel .v-field--variant-solo .v-field-label:not(.v-field-label--floating) { font-size: 0.875rem; }
"""


def panel_style():
    """A ``style`` element holding ``PANEL_LAYOUT_CSS``; each panel puts one into its layout."""
    return v.Html(tag="style", children=[PANEL_LAYOUT_CSS])
