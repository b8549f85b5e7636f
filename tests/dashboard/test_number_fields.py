"""Every number field of the dashboard, each of one table of typed texts, kernel-side.

A field reads its text by the dashboard's one rule of typed numbers (a number in decimal
or exponent notation, blanks around; a whole number is a number that names one exactly,
"1e3" and "3.0" as much as "1000" and "3"), and a text that is no such number is refused
naming the field and the text as typed.  A number then meets what decides the field:

- its stated range (the "min" and "max" of its row), refused in the field's words; for a
  field whose number is the library parameter's own, the range within the parameter's
  declared ends ("0 to 100" bins from 1);
- for a field that feeds a library parameter, the parameter's declared rule too: the
  alert is the library's refusal of the same value, the field's label in place of the
  parameter's name; a field whose number is converted first (a coverage into the suite's
  alpha, a proportion into a number of rows) is refused in its own terms;
- the explainability panel's Sample Index: the library's rule alone (a row of the split,
  counted from its end too; the field's 0 to 10000 only bounds its stepper);
- the tuning panel's Grid Size: the search space's own rule, in its own words, and at
  most 10000 values.

The expected readings are written out below, not computed by the reader under test.
"""

from __future__ import annotations

import pytest

import quorix.dashboard.panels as panels
from quorix.dashboard.custom_widgets.process import BinningWidget
from quorix.dashboard.panels._exploration import SAMPLED
from quorix.dashboard.panels._suite_tabs import coverage_alpha, noise_levels
from quorix.dashboard.panels.tuning_view import ModelTunePanel
from quorix.data.local_dataset import LocalDataSet
from quorix.testsuite.validation_suite import LocalTestSuite
from quorix.utils import constraints
from tests.dashboard.panel_helpers import open_panel
from tests.dashboard.project_store import make_project, register_small_dataset, register_small_models

pytestmark = pytest.mark.usefixtures("one_thread_panels")

# more digits than Python's int() reads from a text
LONG = "0" * 4400 + "3"

TEXTS = ("3", "3.0", "1e3", "+3", " 7 ", LONG, "-1", "-5", "0", "5", "10001", "1e30", "1e308", "2.5", "1.5", "1e-1",
         "1.0000000000000001", "1_000", "\u0663", "", "  ", "None", "abc", "inf", "nan", "1e309", "1e999999999")

NOT_WHOLE, NOT_NUMBER = "is not a whole number", "is not a number"
# What each text is as a whole number and as a real number: the number, None (no value)
# or why it is none.
WHOLE = {"3": 3, "3.0": 3, "1e3": 1000, "+3": 3, " 7 ": 7, LONG: 3, "-1": -1, "-5": -5, "0": 0, "5": 5,
         "10001": 10001, "1e30": 10 ** 30, "1e308": 10 ** 308, "": None, "  ": None, "None": None,
         "1e309": "is too large a whole number", "1e999999999": "is too large a whole number",
         "12000": 12000, "-12000": -12000, "-12001": -12001}
REAL = {"3": 3.0, "3.0": 3.0, "1e3": 1000.0, "+3": 3.0, " 7 ": 7.0, LONG: 3.0, "-1": -1.0, "-5": -5.0, "0": 0.0,
        "5": 5.0, "10001": 10001.0, "1e30": 1e30, "1e308": 1e308, "2.5": 2.5, "1.5": 1.5, "1e-1": 0.1,
        "1.0000000000000001": 1.0, "": None, "  ": None, "None": None,
        "1e309": "is not a finite number", "1e999999999": "is not a finite number"}


def reading(text, whole):
    table, otherwise = (WHOLE, NOT_WHOLE) if whole else (REAL, NOT_NUMBER)
    return table.get(text, otherwise)


def rows_of(proportion_panel):
    return proportion_panel.ds.data.shape[0]


def proportion(panel, p):
    return int(rows_of(panel) * p)


COVERAGE = "a coverage strictly between 0 and 1"
NOISE = "a noise level from 0 to 10"
WHOLE_0_10000 = (0, 10000, "a whole number from 0 to 10000")

# (panel, tab, key, operation, parameter, conversion of the field's number or None, the
# field's own words for a converted field, the range the field takes (low, high, in its
# words) or None where the library decides alone)
FED = [
    ("DataSummaryPanel", "numerical", "bins", "eda_1d", "bins", None, None, (1, 100, "a whole number from 1 to 100")),
    ("BI2DPanel", "bi2d", "sample_size", "eda_2d", "sample_size", proportion, SAMPLED, (0, 1, None)),
    ("Scatter3DPanel", "tri3d", "sample_size", "eda_3d", "sample_size", proportion, SAMPLED, (0, 1, None)),
    ("EDAMultivariatePanel", "pca", "sample_size", "eda_3d", "sample_size", proportion, SAMPLED, (0, 1, None)),
    ("EDAMultivariatePanel", "pca", "n_components", "eda_pca", "n_components", None, None,
     (1, 20, "a whole number from 1 to 20")),
    ("EDAMultivariatePanel", "umap", "sample_size", "eda_3d", "sample_size", proportion, SAMPLED, (0, 1, None)),
    ("EDAMultivariatePanel", "umap", "n_components", "eda_umap", "n_components", None, None,
     (1, 20, "a whole number from 1 to 20")),
    ("ModelTestPanel", "reliability", "alpha", "diagnose_reliability", "alpha",
     lambda panel, c: coverage_alpha(c), COVERAGE, (0, 1, None)),
    ("ModelTestPanel", "reliability", "threshold", "diagnose_reliability", "width_threshold", None, None,
     (0, 1, "a number from 0 to 1")),
    ("ModelTestPanel", "robustness", "noise_levels", "diagnose_robustness", "noise_levels",
     lambda panel, s: noise_levels(s), NOISE, (0, 10, None)),
    ("ModelTestPanel", "robustness", "threshold", "diagnose_robustness", "threshold", None, None,
     (0, 1, "a number from 0 to 1")),
    ("ModelTestPanel", "robustness", "random_state", "diagnose_robustness", "random_state", None, None,
     WHOLE_0_10000),
    ("ModelComparePanel", "reliability", "alpha", "compare_reliability", "alpha",
     lambda panel, c: coverage_alpha(c), COVERAGE, (0, 1, None)),
    ("ModelComparePanel", "robustness", "noise_levels", "compare_robustness", "noise_levels",
     lambda panel, s: noise_levels(s), NOISE, (0, 10, None)),
    ("ModelComparePanel", "robustness", "random_state", "compare_robustness", "random_state", None, None,
     WHOLE_0_10000),
    ("WeaknessSlicingPanel", "diagnose", "n_bins", "diagnose_slicing_accuracy", "bins", None, None,
     (1, 100, "a whole number from 1 to 100")),
    ("WeaknessSlicingPanel", "diagnose", "random_state", "diagnose_slicing_accuracy", "random_state", None, None,
     WHOLE_0_10000),
    ("FairnessPanel", "diagnose", "bins", "diagnose_fairness_slices", "bins", None, None,
     (1, 30, "a whole number from 1 to 30")),
    ("FairnessPanel", "binning", "bins", "diagnose_debias_binning", "bins", None, None,
     (1, 30, "a whole number from 1 to 30")),
    ("ExplainabilityPanel", "local", "sample_idx", "explain_lime", "sample_index", None, None, None),
]

# Number rows that no text reaches: hidden until another choice shows them.
HIDDEN = {("EDAMultivariatePanel", "umap", "n_neighbors")}


@pytest.fixture(scope="module")
def projects(demo_store):
    """A project on a small regression set (300 rows, a test split of 60) with one model,
    and one on a set whose train split has 12,000 rows (for the explainability panel's
    Sample Index, whose field's own range ends at 10000)."""
    small = register_small_dataset(name="fields-small")
    large = register_small_dataset(name="fields-large", rows=15000)
    made = {}
    for key, name in (("small", small), ("large", large)):
        made[key] = make_project("fields-" + key, dataset=name)
        register_small_models(made[key], name, ["xgb-a"])
    return made


def library_refusal(operation, parameter, value, dataset, split):
    """What the library's declared rule says of ``value`` for ``parameter`` of
    ``operation`` on ``dataset`` (its split ``split``): its refusal, or None."""
    try:
        constraints.check(operation, parameter, value, dataset=dataset, values={"dataset": split})
    except (TypeError, ValueError) as error:
        return str(error)
    return None


def expected_alert(panel, row, text, operation, parameter, convert, own_words, stated, split):
    label, whole = row["label"], row["type"] is int
    declared = constraints.constraint(operation, parameter)
    allowed = own_words or (stated and stated[2]) or declared.allowed
    value = reading(text, whole)
    if isinstance(value, str):
        return '%s: "%s" %s; allowed is %s.' % (label, text, value, allowed)
    if value is None:
        return "%s: a value is needed; allowed is %s." % (label, allowed)
    not_allowed = '%s: "%s" is not allowed; allowed is %s.' % (label, text, own_words)
    if stated is not None and not stated[0] <= value <= stated[1]:  # the field's own range
        return not_allowed if convert is not None else "%s must be %s, got %r." % (label, allowed, value)
    given = value if convert is None else convert(panel, value)
    refusal = library_refusal(operation, parameter, given, panel.ds, split)
    if refusal is None:
        return None
    if convert is not None:
        return not_allowed
    assert refusal.startswith(parameter + " ")
    return label + refusal[len(parameter):]


def click_apply(panel, tab, key, text):
    """Type ``text`` into the field and press Apply; the tab's run is a recorder of the
    value it would use.  Returns (the alert shown or None, the values the run got)."""
    entry, ran = panel.switch_dict[tab], []
    real = entry["update_func"]
    entry["update_func"] = lambda: ran.append(panel.param_dict[tab][key]["output"])
    try:
        panel._setting_widgets[tab][key].v_model = text
        panel._apply_btn.fire_event("click", {})
    finally:
        entry["update_func"] = real
    alert = panel._failure_alert
    return (None if alert is None else alert.children[0]), ran


def split_of(panel):
    return panel.data_select.v_model if getattr(panel, "data_select", None) is not None else "main"


@pytest.mark.parametrize("name, tab, key, operation, parameter, convert, own_words, stated", FED,
                         ids=["%s-%s-%s" % case[:3] for case in FED])
def test_a_fed_field_says_what_its_range_and_the_library_say(projects, name, tab, key, operation, parameter, convert,
                                                             own_words, stated):
    large = name == "ExplainabilityPanel"
    panel = open_panel(getattr(panels, name), projects["large" if large else "small"])
    if large:  # the split of 12,000 rows
        panel.data_select.v_model = "train"
        panel.data_select.fire_event("change", "train")
    panel.selected_item.fire_event("change", list(panel.switch_dict).index(tab))
    assert panel._fed(tab, key)[:2] == (operation, parameter)
    row = panel.param_dict[tab][key]
    seen = {}
    for text in TEXTS + (("12000", "-12000", "-12001") if large else ()):
        output = row["output"]
        alert, ran = click_apply(panel, tab, key, text)
        expected = expected_alert(panel, row, text, operation, parameter, convert, own_words, stated, split_of(panel))
        assert alert == expected, (text, alert, expected)
        if expected is None:  # taken: the run gets the number as read
            assert ran == [reading(text, row["type"] is int)], (text, ran)
        else:  # refused: nothing runs, the last taken value stays
            assert ran == [] and row["output"] == output, (text, ran)
        seen[text] = alert
    label = row["label"]
    if large:
        # the library takes rows counted from the end and rows past the field's stepper
        assert seen["-1"] is None and seen["-5"] is None and seen["10001"] is None and seen["1e3"] is None
        assert seen["12000"] == ("Sample Index must be the index of a row of the 'train' split, which has 12000 "
                                 "rows (0 to 11999, or -12000 to -1 from its end), got 12000.")
    elif key == "sample_size":  # more than every row: refused as "0" is
        for text in ("1.5", "5", "1e30", "0"):
            assert seen[text] == '%s: "%s" is not allowed; allowed is %s.' % (label, text, SAMPLED)
    elif parameter in ("width_threshold", "threshold"):
        assert seen["-5"] == "Worst Ratio must be a number from 0 to 1, got -5.0."
        assert seen["1e308"] == "Worst Ratio must be a number from 0 to 1, got 1e+308."
    elif key == "noise_levels":
        assert seen["1e30"] == 'Noise Level: "1e30" is not allowed; allowed is a noise level from 0 to 10.'
    elif key == "n_components":
        assert seen["1e30"] == "Num of Components must be a whole number from 1 to 20, got %d." % 10 ** 30
    if row["type"] is int:  # a whole number in any notation
        assert seen["3.0"] == seen["3"] == seen["+3"] == seen[LONG]
        assert seen["1e-1"] == '%s: "1e-1" is not a whole number; allowed is %s.' % (label, stated[2] if stated else
                                                                                     "the index of a row of the split")


def test_the_library_refuses_as_the_fields_say(projects):
    """The declared rules the fields are checked by are the library's own refusals."""
    ds = LocalDataSet().load_registered_data("fields-large")
    panel = open_panel(panels.ExplainabilityPanel, projects["large"])
    ts = LocalTestSuite(dataset=ds, model=panel.model)
    with pytest.raises(ValueError) as refused:
        ts.explain_lime(dataset="train", sample_index=12000)
    assert str(refused.value) == library_refusal("explain_lime", "sample_index", 12000, ds, "train")
    with pytest.raises(ValueError) as refused:
        ts.diagnose_slicing_accuracy(features=("x1",), bins=1001)
    assert str(refused.value) == library_refusal("diagnose_slicing_accuracy", "bins", 1001, ds, "test")
    with pytest.raises(ValueError) as refused:
        ds.eda_1d(feature="x1", bins=0)
    assert str(refused.value) == library_refusal("eda_1d", "bins", 0, ds, "main")


def test_the_table_holds_every_number_field_of_the_panels(projects):
    """Every number row a user can type into, in every panel with setting rows, is in FED
    (the model parameters and the tuning rows have their own tables below)."""
    listed = {case[:3] for case in FED} | HIDDEN
    found = set()
    for name in ("DataSummaryPanel", "BI2DPanel", "Scatter3DPanel", "EDAMultivariatePanel", "ModelTestPanel",
                 "ModelComparePanel", "WeaknessSlicingPanel", "FairnessPanel", "ExplainabilityPanel"):
        panel = open_panel(getattr(panels, name), projects["small"])
        for tab, rows in (panel.param_dict or {}).items():
            found |= {(name, tab, key) for key, row in rows.items() if panel._is_number_row(row)}
    assert found == listed


# ---------------------------------------------------------------------------------------
# Fields that feed no declared rule: the model parameters (their rows' bounds), the tuning
# panel's Grid Size (the search space's rule) and Search Iterations (at least 1)
# ---------------------------------------------------------------------------------------


def bounded(label, text, whole, allowed, low, high):
    value = reading(text, whole)
    if isinstance(value, str):
        return '%s: "%s" %s; allowed is %s.' % (label, text, value, allowed)
    if value is None:
        return "%s: a value is needed; allowed is %s." % (label, allowed)
    if (low is not None and value < low) or (high is not None and value > high):
        return "%s must be %s, got %r." % (label, allowed, value)
    return None


@pytest.mark.parametrize("key, whole, allowed, low, high", [
    ("n_estimators", True, "a whole number from 1 to 5000", 1, 5000),
    ("learning_rate", False, "a number from 0.0001 to 1.0", 0.0001, 1.0),
])
def test_a_model_parameter_field_says_its_bounds(projects, key, whole, allowed, low, high):
    panel = open_panel(panels.ModelZooPanel, projects["small"])
    rows = panel.model_param_dict[panel.model_obj]
    position = list(rows).index(key)
    field, label = panel.initial_params[position], rows[key]["label"]
    for text in TEXTS:
        field.v_model = text
        panel.train_btn.fire_event("click", {})
        alert = panel._failure_alert
        shown = None if alert is None else alert.children[0]
        expected = bounded(label, text, whole, allowed, low, high)
        if expected is None:  # taken: the model is built with it (and trained; its name used once)
            assert shown is None and panel.model.get_params()[key] == reading(text, whole), (text, shown)
            panel.model_zoo.models.clear()
        else:
            assert shown == expected, (text, shown, expected)


def test_the_tuning_fields_say_the_search_spaces_rule(projects):
    """The tuning rows read the same table by the same rule: a tuned row's Min and Max are
    numbers within the parameter's range, its Grid Size a whole number the search space
    takes (up to 10000 values), a fixed row's value the parameter's own, the Search
    Iterations a whole number of at least 1."""
    panel = ModelTunePanel(experiment=projects["small"])
    panel.show_panel()
    state = panel._tune_tab
    specs = panel.model_param_dict[panel.model_obj]
    state.add_one_line(None, "click", None)
    row = state.area.children[-1]
    select = row.children[0].children[0]
    select.v_model = "max_depth"
    select.fire_event("change", "max_depth")
    low, high, grid = (row.children[position].children[0] for position in (2, 3, 4))
    state.add_one_line2(None, "click", None)
    fixed_row = state.area2.children[-1]
    fixed_select = fixed_row.children[0].children[0]
    fixed_select.v_model = "n_estimators"
    fixed_select.fire_event("change", "n_estimators")
    fixed = fixed_row.children[1].children[0]

    def problems_of(method, field, text, settled):
        field.v_model = text
        found = state._field_problems(panel, specs, method)
        field.v_model = settled
        return found

    for method in ("Grid", "Random"):
        panel.method_select.v_model = method
        low.v_model, high.v_model, grid.v_model, fixed.v_model, panel.grid_select.v_model = "1", "20", "5", "3", "5"
        assert state._field_problems(panel, specs, method) == []
        for text in TEXTS:
            for field, name, settled in ((low, "Min", "1"), (high, "Max", "20")):
                expected = bounded("%s (max_depth)" % name, text, False, "a number from 1 to 20", 1, 20)
                assert problems_of(method, field, text, settled) == ([] if expected is None else [expected]), text
            expected = bounded("n_estimators", text, True, "a whole number from 1 to 5000", 1, 5000)
            assert problems_of(method, fixed, text, "3") == ([] if expected is None else [expected]), text
            value = reading(text, True)
            if isinstance(value, str):
                expected = ['Grid Size (max_depth): "%s" %s.' % (text, value)]
            elif value is not None and value > 10000:
                expected = ["Grid Size (max_depth) must be a whole number from 1 to 10000, got %r." % value]
            else:
                try:
                    panel._get_search_space(min_=1.0, max_=20.0, grid_=value, method=method, integer=True)
                    expected = []
                except ValueError as error:  # the search space's own words
                    expected = [str(error)]
                    if str(error) == "n_grid of integer should be less than (max-min)":
                        expected = []  # the run's refusal of the range, after the fields' checks
            assert problems_of(method, grid, text, "5") == expected, (method, text)
            expected = bounded("Search Iterations", text, True, "a whole number of at least 1", 1, None)
            assert problems_of(method, panel.grid_select, text, "5") == (
                [] if expected is None or method == "Grid" else [expected]), (method, text)


# ---------------------------------------------------------------------------------------
# The processing panel: the Bins of the binning widget and the run's dialog
# ---------------------------------------------------------------------------------------


def test_the_processing_bins_say_what_the_binning_step_says():
    w = BinningWidget(features=[{"name": "a", "type": "numerical"}], disabled=False)
    w.parent_set_func = lambda kind, settings: None
    allowed = constraints.constraint("bin_numerical", "bins").allowed
    for text in TEXTS:
        w.number_bins, w.all = text, True
        value = reading(text, True)
        if isinstance(value, str):
            expected = 'Bins: "%s" %s; allowed is %s.' % (text, value, allowed)
        elif value is None:
            expected = "Bins: a value is needed; allowed is %s." % allowed
        else:
            refusal = constraints.problem("bin_numerical", "bins", value)
            expected = None if refusal is None else "Bins" + refusal[len("bins"):]
        assert (w.bins_error or None) == expected, text
        if expected is None:
            w.vue_set({})
            assert w.settings["a"] == "Uniform: " + text
        else:
            with pytest.raises(ValueError, match="^%s$" % expected.replace("(", r"\(").replace(")", r"\)")):
                w.vue_set({})


@pytest.mark.parametrize("entry, field, label, operation, parameter, whole, own_words", [
    ("sample", "ratio", "Sample Ratio", "subsample_random", "sample_size", False,
     "a fraction of the rows strictly between 0 and 1"),
    ("sample", "random_state", "Random State", "subsample_random", "random_state", True, None),
    ("split", "ratio", "Test Ratio", "set_random_split", "test_ratio", False, None),
    ("split", "random_state", "Random State", "set_random_split", "random_state", True, None),
])
def test_the_processing_dialog_says_what_the_data_set_says(projects, entry, field, label, operation, parameter,
                                                          whole, own_words):
    panel = panels.DataProcessingPanel(experiment=projects["small"])
    panel.show_panel()
    panel._select_features_(panel.dp.used_rows)
    allowed = own_words or constraints.constraint(operation, parameter).allowed
    for text in TEXTS:
        settings = {"split": {"ratio": "0.2", "random_state": "0"},
                    "sample": {"method": "Random", "ratio": "0.5", "random_state": "0"}}
        settings[entry][field] = text
        value = reading(text, whole)
        if isinstance(value, str):
            expected = '%s: "%s" %s; allowed is %s.' % (label, text, value, allowed)
        elif value is None:
            expected = "%s: a value is needed; allowed is %s." % (label, allowed)
        else:
            refusal = constraints.problem(operation, parameter, value)
            if refusal is None:
                expected = None
            elif own_words:
                expected = '%s: "%s" is not allowed; allowed is %s.' % (label, text, own_words)
            else:
                expected = label + refusal[len(parameter):]
        try:
            checked = panel._check_run_(settings)
        except ValueError as error:
            assert str(error) == expected, text
        else:
            assert expected is None, text
            assert checked[1 if entry == "sample" else 2][0 if field == "ratio" else 1] == value
