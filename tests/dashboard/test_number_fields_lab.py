"""Typed numbers in a real JupyterLab: a few texts of the one table of typed texts
(tests/dashboard/test_number_fields.py), typed into the fields of three panels, get the
same answer as kernel-side: a whole-number field (the data summary's bins), a Sampling
Proportion (the two-variable panel) and a tuned row of the tuning panel (its Min and Grid
Size).  "1e1" and "3.0" are whole numbers; "2.5" is none; a number outside what a field
states is refused in the field's words."""

from tests.dashboard.lab_pages import add_tuned_row
from tests.slowness import timeout_ms

SETUP = """
from tests.dashboard.project_store import lab_project

exp = lab_project("Regression", "lab-numbers")
"""

SUMMARY = """
summary = exp.data_summary()
sm = summary._panel
summary
"""

TWO_VARIABLE = """
widget = exp.bi_2d()
bi = widget._panel
widget
"""

TUNING = """
tuning = exp.model_tune()
tune = tuning._panel
tuning
"""

SAMPLED = "allowed is a proportion from 0 to 1 that draws at least one row."


def field(panel, label):
    """The input of the setting field ``label`` of a panel."""
    return panel.locator(".qx-param-column .v-text-field", has_text=label).locator("input")


def apply(nb, panel, text=None):
    """Press the panel's Apply; with ``text``, wait until the page shows it."""
    panel.locator(".qx-apply").click()
    if text is not None:
        nb.wait_text(text)


def test_one_text_one_answer_in_three_panels(lab_notebook):
    nb = lab_notebook
    page = nb.run(SETUP, SUMMARY, TWO_VARIABLE, TUNING, timeout=240)
    summary, two_variable = page.locator(".qx-panel").nth(0), page.locator(".qx-panel").nth(1)

    # a whole-number field: "1e1" is 10 bins, "3.0" is 3; "2.5" names no whole number,
    # "1e3" is more than the field states
    nb.click_tab("Numeric")
    nb.wait_value("sm.switch_dict['numerical']['latest_result'] is not None", True, timeout=60)
    bins = field(summary, "n_bins")
    for text, taken in (("1e1", 10), ("3.0", 3)):
        bins.fill(text)
        bins.press("Enter")
        assert nb.wait_value("sm.param_dict['numerical']['bins']['output']", taken) == taken
        apply(nb, summary)
        nb.wait_value("sm._apply_btn.loading", False)
        assert nb.value("sm._failure_alert") is None
    bins.fill("2.5")
    apply(nb, summary, 'n_bins: "2.5" is not a whole number; allowed is a whole number from 1 to 100.')
    bins.fill("1e3")
    apply(nb, summary, "n_bins must be a whole number from 1 to 100, got 1000.")
    assert nb.value("sm.param_dict['numerical']['bins']['output']") == 3

    # a Sampling Proportion: more than every row is refused as no row is, in the field's
    # words; "5e-1" draws half of the rows
    proportion = field(two_variable, "Sampling Proportion")
    for text in ("1.5", "0"):
        proportion.fill(text)
        apply(nb, two_variable, 'Sampling Proportion: "%s" is not allowed; %s' % (text, SAMPLED))
    assert nb.value("bi.param_dict['bi2d']['sample_size']['output']") == 0.01
    proportion.fill("5e-1")
    apply(nb, two_variable)
    half = nb.value("bi.ds.data.shape[0] // 2")
    assert nb.wait_value("bi.switch_dict['bi2d']['latest_result'].inputs['sample_size']", half, timeout=60) == half
    assert nb.value("bi._failure_alert") is None

    # a tuned row: its Grid Size reads as the other whole-number fields do ("1e12" is a
    # whole number, more than the search can list), its Min as a number ("2e0")
    page.locator(".qx-tune").wait_for(timeout=timeout_ms(60))
    add_tuned_row(nb, page, "max_depth", (("Min", "2e0"), ("Max", "3"), ("Grid Size", "1e12")))
    page.locator(".qx-tune").click()
    nb.wait_text("Grid Size (max_depth) must be a whole number from 1 to 10000, got 1000000000000.")
    row = page.locator(".v-row.py-2").filter(has=page.locator(".qx-tune-param"))
    grid = row.locator(".v-text-field").filter(has=page.get_by_text("Grid Size", exact=True)).locator("input")
    grid.fill("2.5")
    page.locator(".qx-tune").click()
    nb.wait_text('Grid Size (max_depth): "2.5" is not a whole number.')
    grid.fill("2.0")
    page.locator(".qx-tune").click()
    page.wait_for_function("() => document.querySelectorAll('.qx-tune-leaderboard tbody tr').length === 2",
                           timeout=timeout_ms(90))
    depths = sorted(r.split("\t")[1].strip() for r in page.locator(".qx-tune-leaderboard tbody tr").all_inner_texts())
    assert depths == ["2", "3"]
    nb.check_clean()
