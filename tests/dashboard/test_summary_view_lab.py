"""The data summary panel in a real JupyterLab: the overview shows, a click on the third
row of the Numeric table highlights it and redraws the chart for its feature, switching
a feature to categorical moves it to the Categorical table, a chart that fails shows
its error in the chart area while the panel stays usable, and a click that fails (a number
past its bound, a computation that raises) shows its alert in the page."""

from tests.dashboard.lab_pages import CHART_TITLES, wait_page

SETUP = """
from tests.dashboard.project_store import make_project, register_small_dataset

name = register_small_dataset("Regression", name="lab-summary")
exp = make_project("lab-summary", dataset=name)
"""

SHOW = """
from quorix.dashboard.panels.css import apply_css

apply_css()
widget = exp.data_summary()
panel = widget._panel
widget
"""

# The cells of the table rows shown in the tab area, and which row is highlighted.
ROWS = """() => Array.from(document.querySelectorAll('.qx-panel-body tbody tr')).map(
  tr => [Array.from(tr.querySelectorAll('td')).map(td => td.innerText.trim()), tr.classList.contains('selected')])"""

# The background colour of the highlighted row.
HIGHLIGHT = """() => { const tr = document.querySelector('.qx-panel-body tbody tr.selected');
  return tr && getComputedStyle(tr).backgroundColor; }"""


def test_numeric_rows_charts_and_a_type_switch(lab_notebook):
    nb = lab_notebook
    page = nb.run(SETUP, SHOW, timeout=180)

    # the first display shows the overview of the chosen split
    rows = wait_page(page, ROWS, None, lambda got: len(got) == 11, timeout=30)
    assert rows[0] == [["samples", "60"], False]

    nb.click_tab("Numeric")
    rows = wait_page(page, ROWS, None, lambda got: len(got) == 5 and got[0][0][0] == "x1", timeout=30)
    assert [r[1] for r in rows] == [True, False, False, False, False]
    assert rows[0][0][5] == str(nb.value("round(float(exp.ds.summary(dataset='test').table['numerical'].loc['x1', "
                                         "'mean']), 4)"))
    wait_page(page, CHART_TITLES, None, lambda got: got == ["Histogram of x1"], timeout=30)

    # a click on the third row: highlighted, and the chart is redrawn for its feature
    page.locator(".qx-panel-body tbody tr").nth(2).click()
    assert nb.wait_value("panel.numerical_table.selected_idx", 2) == 2
    rows = wait_page(page, ROWS, None, lambda got: [r[1] for r in got] == [False, False, True, False, False],
                     timeout=30)
    assert rows[2][0][0] == "x3"
    assert page.evaluate(HIGHLIGHT) == "rgb(187, 187, 187)"  # the dashboard's grey
    wait_page(page, CHART_TITLES, None, lambda got: got == ["Histogram of x3"], timeout=30)
    assert nb.value("panel.switch_dict['numerical']['latest_result'].inputs") == {"dataset": "test", "feature": "x3"}

    # switch x1 to categorical: it leaves the Numeric table and shows in the Categorical one
    page.get_by_role("button", name="Feature Types").click()
    radio = page.locator(".v-overlay__content .v-radio-group", has_text="x1")
    radio.locator(".v-radio", has_text="categorical").click()
    # the panel's own data set changes; the project's stays as the other panels see it
    assert nb.wait_value("panel.ds.all_feature_types[0]", "categorical") == "categorical"
    assert nb.value("exp.ds.all_feature_types[0]") == "numerical"
    page.locator(".v-overlay__content .v-btn", has_text="Close").click()
    wait_page(page, ROWS, None, lambda got: [r[0][0] for r in got] == ["x2", "x3", "x4", "y"], timeout=30)
    nb.click_tab("Categorical")
    rows = wait_page(page, ROWS, None, lambda got: [r[0][0] for r in got] == ["x1", "group"], timeout=30)
    assert rows[1][0][:3] == ["group", "0", "2"]
    wait_page(page, CHART_TITLES, None, lambda got: len(got) == 1 and got[0] is not None and "x1" in got[0], timeout=30)

    # a chart that fails shows its error in the panel's alert; the panel goes on working
    nb.click_tab("Numeric")
    wait_page(page, CHART_TITLES, None, lambda got: got == ["Histogram of x2"], timeout=30)
    nb.value("panel.param_dict['numerical']['bins'].__setitem__('output', '25')")
    page.locator(".qx-panel-body tbody tr").nth(1).click()
    nb.wait_text("Argument 'bins' has incorrect type")
    assert nb.value("panel.switch_dict['numerical']['latest_result'].inputs['feature']") == "x2"
    nb.value("panel.param_dict['numerical']['bins'].__setitem__('output', 25)")
    page.locator(".qx-panel-body tbody tr").nth(3).click()
    wait_page(page, CHART_TITLES, None, lambda got: got == ["Histogram of y"], timeout=30)
    assert page.locator(".qx-panel-body").inner_text().count("incorrect type") == 0

    # a text that is no whole number: Apply answers with an alert naming the field and the text
    bins = page.locator(".qx-param-column input").last
    bins.fill("2.5")
    assert nb.wait_value("panel._setting_widgets['numerical']['bins'].v_model", "2.5") == "2.5"
    page.locator(".qx-apply").click()
    nb.wait_text('n_bins: "2.5" is not a whole number; allowed is a whole number from 1 to 100.')
    assert nb.value("panel.switch_dict['numerical']['latest_result'].inputs['feature']") == "y"
    # no bins for the chart: the field states 0 to 100, the chart takes 1 or more, and the
    # narrower range is the field's, in its words
    bins.fill("0")
    assert nb.wait_value("panel._setting_widgets['numerical']['bins'].v_model", "0") == "0"
    page.locator(".qx-apply").click()
    nb.wait_text("n_bins must be a whole number from 1 to 100, got 0.")
    assert page.locator(".qx-click-error").count() == 1
    # a computation that raises: its message shows in the panel, Apply stays usable
    bins.fill("20")
    nb.value("panel.switch_dict['numerical'].__setitem__('update_func', lambda: 1 / 0)")
    page.locator(".qx-apply").click()
    nb.wait_text("division by zero")
    assert page.locator(".qx-click-error").count() == 1
    assert not nb.value("panel._apply_btn.loading")
