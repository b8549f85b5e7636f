"""Every number field of the dashboard, each of a table of typed texts, kernel-side.

A field reads its text by the dashboard's one rule of typed numbers (ASCII digits with an
optional sign; for a real number also decimal or exponent notation; blanks around), and a
text that is no such number is refused naming the field and the text as typed.  A number
then meets the one rule that decides the field:

- a field that feeds a library parameter: the parameter's declared rule alone (the field's
  own "min" and "max" only bound its stepper), and the alert is the library's refusal of
  the same value, the field's label in place of the parameter's name; a field whose number
  is converted first (a coverage into the suite's alpha, a proportion into a number of
  rows) is refused in its own terms exactly when the library refuses the converted value;
- a field that feeds none: its row's bounds, in the same words;
- the tuning panel's Grid Size: the search space's own rule, in its own words.

The expected readings are written out below, not computed by the reader under test.
"""

from __future__ import annotations

import inspect

import pytest

import quorix.dashboard.panels as panels
from quorix.dashboard.custom_widgets.process import BinningWidget
from quorix.dashboard.panels._exploration import SAMPLED
from quorix.dashboard.panels._suite_tabs import coverage_alpha, noise_levels
from quorix.dashboard.panels.component import ParamMultiSelect
from quorix.dashboard.panels.tuning_view import ModelTunePanel
from quorix.data.local_dataset import LocalDataSet
from quorix.testsuite.validation_suite import LocalTestSuite
from quorix.utils import constraints
from tests.dashboard.project_store import make_project, register_small_dataset, register_small_models

pytestmark = pytest.mark.usefixtures("one_thread_panels")

TEXTS = ("3", "3.0", "1e3", "1_000", "\u0663", "+3", "-1", "10001", "2.5", "", "  ", "abc", "inf", "nan", " 7 ",
         "0", "1e309", "None")

NOT_WHOLE, NOT_NUMBER = "is not a whole number", "is not a number"
# What each text is as a whole number and as a real number: the number, None (no value)
# or why it is none.
WHOLE = {"3": 3, "+3": 3, "-1": -1, "10001": 10001, " 7 ": 7, "0": 0, "": None, "  ": None, "None": None,
         "12000": 12000, "-12000": -12000, "-12001": -12001}
REAL = {"3": 3.0, "3.0": 3.0, "1e3": 1000.0, "+3": 3.0, "-1": -1.0, "10001": 10001.0, "2.5": 2.5, " 7 ": 7.0,
        "0": 0.0, "": None, "  ": None, "None": None, "1e309": "is not a finite number"}


def reading(text, whole):
    table, otherwise = (WHOLE, NOT_WHOLE) if whole else (REAL, NOT_NUMBER)
    return table.get(text, otherwise)


def rows_of(proportion_panel):
    return proportion_panel.ds.data.shape[0]


# (panel, tab, key, operation, parameter, conversion of the field's number or None, the
# field's own words for a converted field)
FED = [
    ("DataSummaryPanel", "numerical", "bins", "eda_1d", "bins", None, None),
    ("BI2DPanel", "bi2d", "sample_size", "eda_2d", "sample_size",
     lambda panel, p: int(rows_of(panel) * p), SAMPLED),
    ("Scatter3DPanel", "tri3d", "sample_size", "eda_3d", "sample_size",
     lambda panel, p: int(rows_of(panel) * p), SAMPLED),
    ("EDAMultivariatePanel", "pca", "sample_size", "eda_3d", "sample_size",
     lambda panel, p: int(rows_of(panel) * p), SAMPLED),
    ("EDAMultivariatePanel", "pca", "n_components", "eda_pca", "n_components", None, None),
    ("EDAMultivariatePanel", "umap", "sample_size", "eda_3d", "sample_size",
     lambda panel, p: int(rows_of(panel) * p), SAMPLED),
    ("EDAMultivariatePanel", "umap", "n_components", "eda_umap", "n_components", None, None),
    ("ModelTestPanel", "reliability", "alpha", "diagnose_reliability", "alpha",
     lambda panel, c: coverage_alpha(c), "a coverage strictly between 0 and 1"),
    ("ModelTestPanel", "reliability", "threshold", "diagnose_reliability", "width_threshold", None, None),
    ("ModelTestPanel", "robustness", "noise_levels", "diagnose_robustness", "noise_levels",
     lambda panel, s: noise_levels(s), "a finite noise level not below 0"),
    ("ModelTestPanel", "robustness", "threshold", "diagnose_robustness", "threshold", None, None),
    ("ModelTestPanel", "robustness", "random_state", "diagnose_robustness", "random_state", None, None),
    ("ModelComparePanel", "reliability", "alpha", "compare_reliability", "alpha",
     lambda panel, c: coverage_alpha(c), "a coverage strictly between 0 and 1"),
    ("ModelComparePanel", "robustness", "noise_levels", "compare_robustness", "noise_levels",
     lambda panel, s: noise_levels(s), "a finite noise level not below 0"),
    ("ModelComparePanel", "robustness", "random_state", "compare_robustness", "random_state", None, None),
    ("WeaknessSlicingPanel", "diagnose", "n_bins", "diagnose_slicing_accuracy", "bins", None, None),
    ("WeaknessSlicingPanel", "diagnose", "random_state", "diagnose_slicing_accuracy", "random_state", None, None),
    ("FairnessPanel", "diagnose", "bins", "diagnose_fairness_slices", "bins", None, None),
    ("FairnessPanel", "binning", "bins", "diagnose_debias_binning", "bins", None, None),
    ("ExplainabilityPanel", "local", "sample_idx", "explain_lime", "sample_index", None, None),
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


def open_panel(name, exp):
    cls = getattr(panels, name)
    panel = cls(experiment=exp) if "experiment" in inspect.signature(cls).parameters else cls()
    panel.show_panel()
    picker = getattr(panel, "model_select", None)
    if isinstance(picker, ParamMultiSelect) and picker.items:  # the panels that compare: one model
        picker.v_models = [picker.items[0]]
        picker.vue_change_func([picker.items[0]])
    if isinstance(panel, panels.FairnessPanel):  # one protected group line, as the settings tab offers it
        settings = panel.switch_dict["settings"]["output_area"][0]
        settings.children[0].children[0].children[3].fire_event("click", {})
    return panel


def library_refusal(operation, parameter, value, dataset, split):
    """What the library's declared rule says of ``value`` for ``parameter`` of
    ``operation`` on ``dataset`` (its split ``split``): its refusal, or None."""
    try:
        constraints.check(operation, parameter, value, dataset=dataset, values={"dataset": split})
    except (TypeError, ValueError) as error:
        return str(error)
    return None


def expected_alert(panel, row, text, operation, parameter, convert, own_words, split):
    label, whole = row["label"], row["type"] is int
    declared = constraints.constraint(operation, parameter)
    allowed = own_words or declared.allowed
    value = reading(text, whole)
    if isinstance(value, str):
        return '%s: "%s" %s; allowed is %s.' % (label, text, value, allowed)
    if value is None:
        return "%s: a value is needed; allowed is %s." % (label, allowed)
    given = value if convert is None else convert(panel, value)
    refusal = library_refusal(operation, parameter, given, panel.ds, split)
    if refusal is None:
        return None
    if convert is not None:
        return '%s: "%s" is not allowed; allowed is %s.' % (label, text, own_words)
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


@pytest.mark.parametrize("name, tab, key, operation, parameter, convert, own_words", FED,
                         ids=["%s-%s-%s" % case[:3] for case in FED])
def test_a_fed_field_says_what_the_library_says(projects, name, tab, key, operation, parameter, convert, own_words):
    large = name == "ExplainabilityPanel"
    panel = open_panel(name, projects["large" if large else "small"])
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
        expected = expected_alert(panel, row, text, operation, parameter, convert, own_words, split_of(panel))
        assert alert == expected, (text, alert, expected)
        if expected is None:  # taken: the run gets the number as read
            assert ran == [reading(text, row["type"] is int)], (text, ran)
        else:  # refused: nothing runs, the last taken value stays
            assert ran == [] and row["output"] == output, (text, ran)
        seen[text] = alert
    if large:
        # the library takes rows counted from the end and rows past the field's own range
        assert seen["-1"] is None and seen["10001"] is None
        assert seen["12000"] == ("Sample Index must be the index of a row of the 'train' split, which has 12000 "
                                 "rows (0 to 11999, or -12000 to -1 from its end), got 12000.")
    if name == "FairnessPanel":  # the bins rule stops at 1000, and says so
        assert seen["10001"] == "Num of Bins must be at most 1000 bins, got 10001."


def test_the_library_refuses_as_the_fields_say(projects):
    """The declared rules the fields are checked by are the library's own refusals."""
    ds = LocalDataSet().load_registered_data("fields-large")
    panel = open_panel("ExplainabilityPanel", projects["large"])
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
        panel = open_panel(name, projects["small"])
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
    panel = open_panel("ModelZooPanel", projects["small"])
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
    panel = ModelTunePanel(experiment=projects["small"])
    panel.show_panel()
    state = panel._tune_tab
    specs = panel.model_param_dict[panel.model_obj]
    state.add_one_line(None, "click", None)
    row = state.area.children[-1]
    select = row.children[0].children[0]
    select.v_model = "max_depth"
    select.fire_event("change", "max_depth")
    row.children[2].children[0].v_model, row.children[3].children[0].v_model = "1", "20"
    grid = row.children[4].children[0]
    for method in ("Grid", "Random"):
        panel.method_select.v_model = method
        for text in TEXTS:
            grid.v_model = text
            panel.grid_select.v_model = "5"
            value = reading(text, True)
            if isinstance(value, str):
                expected = ['Grid Size (max_depth): "%s" %s.' % (text, value)]
            else:
                try:
                    panel._get_search_space(min_=1.0, max_=20.0, grid_=value, method=method, integer=True)
                    expected = []
                except ValueError as error:  # the search space's own words
                    expected = [str(error)]
                    if str(error) == "n_grid of integer should be less than (max-min)":
                        expected = []  # the run's refusal of the range, after the fields' checks
            assert state._field_problems(panel, specs, method) == expected, (method, text)
        grid.v_model = "5"
        for text in TEXTS:
            panel.grid_select.v_model = text
            expected = bounded("Search Iterations", text, True, "a whole number of at least 1", 1, None)
            assert state._field_problems(panel, specs, method) == ([] if expected is None or method == "Grid"
                                                                    else [expected]), (method, text)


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
