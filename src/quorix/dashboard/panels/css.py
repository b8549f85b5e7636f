"""The dashboard's style sheet, shown once in a notebook before the panels."""

from IPython.display import HTML, display

__all__ = ["load_css", "apply_css"]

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
