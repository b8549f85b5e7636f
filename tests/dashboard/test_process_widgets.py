"""Widgets of the data processing panel, driven through their template events."""

import pytest
import traitlets

from quorix.dashboard.custom_widgets import process
from quorix.dashboard.custom_widgets.process import (
    BinningWidget,
    DataProcessWidget,
    EncodingWidget,
    ImputationWidget,
    ScalingWidget,
    SplitAndSampleWidget,
)

SETTINGS_WIDGETS = [BinningWidget, ScalingWidget, EncodingWidget, ImputationWidget]
KIND = {BinningWidget: "binning", ScalingWidget: "scaling", EncodingWidget: "encoding",
        ImputationWidget: "imputation"}
# the trait of the chosen names and the method-selector event, per widget
NAMES = {BinningWidget: "selected_features", ScalingWidget: "selected_features",
         EncodingWidget: "selected_features", ImputationWidget: "impute_features"}
SELECT_METHOD = {BinningWidget: "select_method", ScalingWidget: "select_method",
                 EncodingWidget: "select_method", ImputationWidget: "select_impute_method"}
FLAGS = {BinningWidget: ["all"], ScalingWidget: ["all", "numerical_only"], EncodingWidget: ["all"],
         ImputationWidget: ["all", "numerical_only", "categorical_only"]}


def row(name, type_):
    """A feature-table row as the panel hands it over."""
    return {"name": name, "missing": 0, "unique": 3, "type": type_, "imputation": "-", "binning": "-",
            "encoding": "-", "scaling": "-"}


FEATURES = [row("a", "numerical"), row("c", "categorical"), row("b", "numerical"), row("d", "categorical")]


NO_DATA = object()


def event(widget, name, data=NO_DATA):
    """Deliver a template event the way the widget library does ("set()" sends no data)."""
    content = {"event": name} if data is NO_DATA else {"event": name, "data": data}
    widget._handle_event(None, content, [])


def settings_widget(cls, **traits):
    """A widget as the panel builds it, with a recording callback."""
    w = cls(features=[], disabled=False)
    w.calls = []
    w.parent_set_func = lambda kind, settings: w.calls.append((kind, settings, dict(settings)))
    w.features = FEATURES
    for name, value in traits.items():
        setattr(w, name, value)
    return w


@pytest.mark.parametrize("cls, methods, method, arguments", [
    (BinningWidget, ["Uniform", "Quantile", "None"], "Uniform", {"number_bins": "10"}),
    (ScalingWidget, ["Standardize", "Minmax", "None"], "Standardize", {"scale_min": 0, "scale_max": 1}),
    (EncodingWidget, ["Ordinal", "Onehot", "None"], "Ordinal", {}),
    (ImputationWidget, ["Mean", "Median", "Most frequent", "Constant", "None"], "Mean", {"const_val": ""}),
])
def test_defaults(cls, methods, method, arguments):
    w = cls(features=[], disabled=False)
    prefix = {BinningWidget: "binning", ScalingWidget: "scaling", EncodingWidget: "encoding",
              ImputationWidget: "impute"}[cls]
    assert getattr(w, prefix + "_methods") == methods and getattr(w, prefix + "_method") == method
    assert {k: getattr(w, k) for k in arguments} == arguments
    assert (w.show, w.disabled, w.settings, getattr(w, NAMES[cls]), cls.parent_set_func) == (False, False, {}, [],
                                                                                             None)
    assert all(getattr(w, flag) is False for flag in FLAGS[cls])
    assert cls.__bases__ == (process.v.VuetifyTemplate,)


# traits as the browser leaves them before "Set" -> the settings stored
SET_CASES = [
    (BinningWidget, {"all": True}, {"a": "Uniform: 10", "b": "Uniform: 10"}),
    (BinningWidget, {"binning_method": "Quantile", "number_bins": "5", "selected_features": ["a"]},
     {"a": "Quantile: 5"}),
    # the bins text is kept as typed; "None" stores "-" whatever the bins text holds
    (BinningWidget, {"number_bins": " 7 ", "selected_features": ["b"]}, {"b": "Uniform:  7 "}),
    (BinningWidget, {"binning_method": "None", "number_bins": "abc", "selected_features": ["c", "typed"]},
     {"c": "-", "typed": "-"}),
    (ScalingWidget, {"selected_features": ["a"]}, {"a": "Standardize"}),
    (ScalingWidget, {"scaling_method": "Minmax", "all": True},
     {"a": "Minmax: [0, 1]", "c": "Minmax: [0, 1]", "b": "Minmax: [0, 1]", "d": "Minmax: [0, 1]"}),
    (ScalingWidget, {"scaling_method": "Minmax", "scale_min": 5, "scale_max": 1, "numerical_only": True},
     {"a": "Minmax: [5, 1]", "b": "Minmax: [5, 1]"}),
    (ScalingWidget, {"scaling_method": "Minmax", "scale_min": -2, "scale_max": 7, "selected_features": ["c"]},
     {"c": "Minmax: [-2, 7]"}),
    (ScalingWidget, {"scaling_method": "None", "selected_features": ["c"]}, {"c": "-"}),
    (EncodingWidget, {"all": True}, {"c": "Ordinal", "d": "Ordinal"}),
    (EncodingWidget, {"encoding_method": "Onehot", "selected_features": ["a"]}, {"a": "Onehot"}),
    (EncodingWidget, {"encoding_method": "None", "all": True}, {"c": "-", "d": "-"}),
    (ImputationWidget, {"numerical_only": True}, {"a": "Mean", "b": "Mean"}),
    (ImputationWidget, {"impute_method": "Median", "impute_features": ["a", "c"]}, {"a": "Median", "c": "Median"}),
    (ImputationWidget, {"impute_method": "Most frequent", "categorical_only": True},
     {"c": "Most frequent", "d": "Most frequent"}),
    (ImputationWidget, {"impute_method": "Constant", "const_val": "0", "numerical_only": True},
     {"a": "Constant: 0", "b": "Constant: 0"}),
    (ImputationWidget, {"impute_method": "Constant", "const_val": " New York ", "impute_features": ["d"]},
     {"d": "Constant:  New York "}),
    (ImputationWidget, {"impute_method": "Constant", "const_val": None, "impute_features": ["a"]},
     {"a": "Constant: None"}),
    (ImputationWidget, {"impute_method": "None", "impute_features": ["b"]}, {"b": "-"}),
    # the first ticked scope wins: all, then numerical, then categorical
    (ImputationWidget, {"all": True, "categorical_only": True}, {k: "Mean" for k in "acbd"}),
    (ImputationWidget, {"numerical_only": True, "categorical_only": True}, {"a": "Mean", "b": "Mean"}),
]


@pytest.mark.parametrize("cls, traits, stored", SET_CASES)
def test_set_stores_one_text_per_target_and_hands_the_dictionary_over(cls, traits, stored):
    w = settings_widget(cls, show=True, **traits)
    method_trait = [k for k in w.trait_names() if k.endswith("_method")][0]
    method = getattr(w, method_trait)
    event(w, "set")
    assert w.settings == stored and list(w.settings) == list(stored)
    assert len(w.calls) == 1 and w.calls[0][0] == KIND[cls] and w.calls[0][1] is w.settings
    # reset: the menu closes and the choice of features starts again; the method stays
    assert w.show is False and getattr(w, NAMES[cls]) == [] and getattr(w, method_trait) == method
    kept = {"numerical_only"} if cls is ScalingWidget else set()  # the scaling box stays ticked
    assert {f: getattr(w, f) for f in FLAGS[cls]} == {f: f in kept and bool(traits.get(f)) for f in FLAGS[cls]}
    if cls is ImputationWidget:
        assert w.const_val is None
    else:
        assert all(getattr(w, k) == v for k, v in traits.items() if k not in FLAGS[cls] and k != NAMES[cls])


@pytest.mark.parametrize("cls", SETTINGS_WIDGETS)
def test_settings_accumulate_in_one_dictionary_per_widget(cls):
    w, other = settings_widget(cls), settings_widget(cls)
    setattr(w, NAMES[cls], ["a", "c"])
    event(w, "set")
    first = dict(w.settings)
    method_trait = [k for k in w.trait_names() if k.endswith("_method")][0]
    setattr(w, method_trait, "None")
    setattr(w, NAMES[cls], ["c"])
    event(w, "set")
    assert w.settings == dict(first, c="-")
    assert w.calls[0][1] is w.calls[1][1] is w.settings
    # nothing chosen: the dictionary is handed over unchanged
    event(w, "set")
    assert len(w.calls) == 3 and w.calls[2][2] == w.settings
    # a second widget of the same class has a dictionary and feature list of its own
    assert other.settings == {} and other.settings is not w.settings
    assert cls(features=[]).features is not cls(features=[]).features


@pytest.mark.parametrize("cls", SETTINGS_WIDGETS)
def test_the_owner_empties_the_settings_in_place(cls):
    w = settings_widget(cls)
    setattr(w, NAMES[cls], ["a"])
    event(w, "set")
    settings = w.settings
    w.clear_settings()
    assert w.settings is settings and settings == {}
    setattr(w, NAMES[cls], ["b"])
    event(w, "set")
    assert list(w.settings) == ["b"] and w.calls[-1][1] is settings
    # emptying the dictionary directly works the same
    settings.clear()
    setattr(w, NAMES[cls], ["d"])
    event(w, "set")
    assert list(w.settings) == ["d"] and w.settings is settings


# handler, its event data -> which scope traits it clears (the others keep True); names
# cleared unless stated
RESET_CASES = [
    (BinningWidget, "select_method", "Quantile", {"all"}, True),
    (BinningWidget, "select_all_features", False, set(), True),
    (BinningWidget, "select_features", ["a"], {"all"}, False),
    (ScalingWidget, "select_method", "Minmax", {"all"}, True),
    (ScalingWidget, "select_all_features", True, {"numerical_only"}, True),
    (ScalingWidget, "select_all_numerical_features", False, {"all"}, True),
    (ScalingWidget, "select_features", ["a"], {"all", "numerical_only"}, False),
    (EncodingWidget, "select_method", "Onehot", {"all"}, True),
    (EncodingWidget, "select_all_features", False, set(), True),
    (EncodingWidget, "select_features", ["c"], {"all"}, False),
    (ImputationWidget, "select_impute_method", "Median", {"all", "numerical_only", "categorical_only"}, True),
    (ImputationWidget, "select_all_features", True, {"numerical_only", "categorical_only"}, True),
    (ImputationWidget, "select_numerical_features", False, {"all", "categorical_only"}, True),
    (ImputationWidget, "select_categorical_features", True, {"all", "numerical_only"}, True),
    (ImputationWidget, "select_impute_features", ["a"], {"all", "numerical_only", "categorical_only"}, False),
]


@pytest.mark.parametrize("cls, handler, data, cleared, names_cleared", RESET_CASES)
def test_select_handlers_keep_the_ways_of_choosing_apart(cls, handler, data, cleared, names_cleared):
    start = {flag: True for flag in FLAGS[cls]}
    w = settings_widget(cls, const_val="7", **start) if cls is ImputationWidget else settings_widget(cls, **start)
    setattr(w, NAMES[cls], ["a"])
    w.settings["x"] = "Mean"
    event(w, handler, data)
    assert {f: getattr(w, f) for f in FLAGS[cls]} == {f: f not in cleared for f in FLAGS[cls]}
    assert getattr(w, NAMES[cls]) == ([] if names_cleared else ["a"])
    assert w.settings == {"x": "Mean"} and w.calls == []
    if cls is ImputationWidget:
        assert w.const_val == "7"


@pytest.mark.parametrize("cls", SETTINGS_WIDGETS)
@pytest.mark.parametrize("method, given", [(3, "int"), (None, "NoneType"), (["Mean"], "list")])
def test_a_method_that_is_not_text_is_refused_before_anything_changes(cls, method, given):
    w = settings_widget(cls, all=True)
    setattr(w, NAMES[cls], ["a"])
    with pytest.raises(TypeError, match=r"^Argument 'method' has incorrect type \(expected str, got %s\)$" % given):
        event(w, SELECT_METHOD[cls], method)
    assert w.all is True and getattr(w, NAMES[cls]) == ["a"]


@pytest.mark.parametrize("bins, reason", [
    *[(text, 'Bins: "%s" is not a whole number; allowed is a number of bins from 2 to 1000.' % text)
      for text in ("abc", "2.5", "1 0", "+", "1e-1", "1.0000000000000001", "1_000", "\u0663")],
    *[(text, "Bins: a value is needed; allowed is a number of bins from 2 to 1000.") for text in ("", " ")],
    # whole numbers (a sign is allowed) that the binning step refuses: it takes 2 to 1000 bins,
    # and says so in its own words
    *[(text, "Bins must be a number of bins from 2 to 1000, got %d." % bins)
      for text, bins in (("0", 0), ("1", 1), ("1001", 1001), ("-3", -3), ("1e4", 10000), ("1.0", 1))],
])
def test_set_refuses_a_bins_text_the_run_cannot_read(bins, reason):
    w = settings_widget(BinningWidget, number_bins=bins, all=True, show=True)
    w.settings["a"] = "Quantile: 4"
    assert w.bins_error == reason  # the field shows the refusal while the text is typed
    with pytest.raises(ValueError) as refused:
        event(w, "set")
    assert str(refused.value) == reason
    assert w.settings == {"a": "Quantile: 4"} and w.calls == []
    assert (w.all, w.show, w.number_bins) == (True, True, bins)
    for whole in ("+7", "1e1", "3.0"):  # whole numbers, in any notation
        w.number_bins = whole
        assert w.bins_error == ""



def test_a_missing_method_choice_keeps_the_last_imputation_method():
    w = ImputationWidget(features=[], impute_method=None)
    assert w.impute_method == "Mean"
    w.impute_method = "Constant"
    w.impute_method = None
    assert w.impute_method == "Constant"
    # the same from the browser's side
    w.set_state({"impute_method": None})
    assert w.impute_method == "Constant"
    w.set_state({"impute_method": "Median"})
    assert w.impute_method == "Median"


@pytest.mark.parametrize("cls, trait", [
    (EncodingWidget, "encoding_method"), (BinningWidget, "number_bins"), (ScalingWidget, "scale_min"),
    (ImputationWidget, "impute_features"), (BinningWidget, "features")])
def test_traits_that_refuse_none(cls, trait):
    w = cls(features=[])
    with pytest.raises(traitlets.TraitError):
        setattr(w, trait, None)


def test_flags_and_settings_accept_none():
    w = ImputationWidget(features=[])
    for trait in ("show", "all", "numerical_only", "categorical_only", "disabled", "settings", "const_val"):
        setattr(w, trait, None)
        assert getattr(w, trait) is None


@pytest.mark.parametrize("cls, texts", [
    (BinningWidget, ["Binning ", "mdi-chart-histogram", "Binning Settings", "Binning Method", '"Bins"',
                     "Apply to all numerical features", "Apply To Features"]),
    (ScalingWidget, ["Scaling ", "mdi-tune-vertical", "Scaling Settings", "Scaling Method", '"Min"', '"Max"',
                     "Apply to all features", "Apply to all numerical features", "Apply To Features"]),
    (EncodingWidget, ["Encoding ", "mdi-clipboard-list-outline", "Encoding Settings", "Encoding Method",
                      "Apply to all categorical features", "Apply To Features"]),
    (ImputationWidget, ["Imputation ", "mdi-basket-fill", ">Imputation<", "Imputation Method",
                        "Apply to all features", "Apply to all numerical features",
                        "Apply to all categorical features", "Apply To Selected Features"]),
])
def test_templates_carry_their_texts_and_show_data_as_text_only(cls, texts):
    template = cls(features=[]).template
    assert all(text in template for text in texts + [">or<", ">Set<", "set()"])
    assert "v-html" not in template


# ---------------------------------------------------------------- split-and-sample dialog

@pytest.fixture
def split_widget():
    w = SplitAndSampleWidget()
    w.calls = []
    w.parent_process_func = lambda: w.calls.append("process")
    w.parent_split_func = lambda settings: w.calls.append((settings, w.dialog))
    w.register_name = "credit_md"
    return w


def test_split_widget_defaults():
    w = SplitAndSampleWidget()
    assert (w.dialog, w.split, w.sample, w.disabled, w.sample_methods, w.sample_method) == (
        False, True, False, True, ["Random"], "Random")
    assert (w.sample_ratio, w.sample_random_state, w.split_ratio, w.split_random_state, w.register_name) == (
        "0.2", "0", "0.2", "0", "")
    assert (SplitAndSampleWidget.parent_process_func, SplitAndSampleWidget.parent_split_func) == (None, None)
    template = w.template
    assert all(text in template for text in [
        "Process and register", "Process and Register", "mdi-tune-vertical", "Subsampling", "Sampling Method",
        "Sample Ratio", "Random State", "Train-Test Split", "Test Ratio", "Register Dataset Name", ">Run<"])


@pytest.mark.parametrize("split, sample, keys", [
    (True, False, ["split", "register"]),
    (True, True, ["split", "sample", "register"]),
    (False, True, ["sample", "register"]),
    (None, False, ["register"]),
])
def test_run_hands_over_the_run_settings_then_closes_the_dialog(split_widget, split, sample, keys):
    w = split_widget
    w.split, w.sample, w.dialog = split, sample, True
    w.split_ratio, w.sample_ratio, w.sample_random_state = "0.3", "0.5", "7"
    event(w, "split_func")
    (settings, dialog_during_run), = w.calls
    assert list(settings) == keys and dialog_during_run is True and w.dialog is False
    expected = {"split": {"ratio": "0.3", "random_state": "0"},
                "sample": {"method": "Random", "ratio": "0.5", "random_state": "7"},
                "register": {"name": "credit_md"}}
    assert settings == {k: expected[k] for k in keys}
    assert list(settings.get("split", {})) in ([], ["ratio", "random_state"])
    assert list(settings.get("sample", {})) in ([], ["method", "ratio", "random_state"])


def test_process_button_only_calls_its_callback(split_widget):
    event(split_widget, "process", {})
    assert split_widget.calls == ["process"] and split_widget.dialog is False


@pytest.mark.parametrize("name", ["", None, "  "])
def test_no_run_without_a_register_name(split_widget, name):
    w = split_widget
    w.register_name, w.dialog = name, True
    with pytest.raises(ValueError, match="no name to register"):
        event(w, "split_func")
    assert w.calls == [] and w.dialog is True
    assert ':disabled="!(register_name && register_name.trim()) || ' in w.template


def test_no_run_over_a_taken_name_until_override_is_ticked(split_widget):
    w = split_widget
    w.taken_note, w.dialog = "credit_md_p is registered already.", True
    with pytest.raises(ValueError, match="credit_md_p is registered already."):
        event(w, "split_func")
    assert w.calls == [] and w.dialog is True
    w.override = True
    event(w, "split_func")
    assert len(w.calls) == 1 and w.dialog is False
    assert '|| (!!taken_note && !override)"' in w.template


def test_a_failing_run_leaves_the_dialog_open(split_widget):
    def fail(settings):
        raise RuntimeError("store is down")

    split_widget.parent_split_func, split_widget.dialog = fail, True
    with pytest.raises(RuntimeError):
        event(split_widget, "split_func")
    assert split_widget.dialog is True


# ---------------------------------------------------------------- data-process widget

ROWS = [row("a", "numerical"), row("b", "categorical"), row("y", "numerical")]


@pytest.fixture
def dp():
    w = DataProcessWidget(headers=[], rows=[], target_features=[])
    w.calls = []
    w.update_table_func = lambda: w.calls.append(("update", w.target_feature, w.sample_weight))
    w.handle_select_feature_func = lambda rows: w.calls.append(("select", rows))
    w.handle_change_feature_type = lambda feature, type_: w.calls.append(("type", feature, type_))
    w.rows, w.used_rows, w.target_features = ROWS, ROWS, ["a", "b", "y"]
    w.target_feature, w.task_type, w.sample_weights = "y", "Regression", ["a", "b"]
    return w


def test_data_process_widget_defaults():
    w, other = DataProcessWidget(), DataProcessWidget()
    assert (w.status, w.msg, w.task_types, w.settings) == ("init", None, ["Regression", "Classification"], {})
    assert all(getattr(w, k) == [] for k in ("selected", "headers", "rows", "used_rows", "target_features",
                                             "sample_weights"))
    assert (w.target_feature, w.task_type, w.sample_weight) == (None, None, None)
    assert all(getattr(w, k) is None for k in ("impute_widget", "binning_widget", "encoding_widget",
                                               "scaling_widget", "other_setting_widget"))
    assert other.settings is not w.settings and other.rows is not w.rows
    template = w.template
    for text in ["Task Setting", "Set Target Feature", "Set Task Type", "Set Sample Weight", "mdi-menu-down",
                 ">numerical<", ">categorical<", "Processing dataset...", "Processing done.", "Processing failed.",
                 "Plese select dataset to get started. Or cannot find any valid features in the selected datasets."]:
        assert text in template
    assert "v-html" not in template


def test_settings_widgets_travel_as_widgets():
    parts = {"impute_widget": ImputationWidget(), "binning_widget": BinningWidget(),
             "encoding_widget": EncodingWidget(), "scaling_widget": ScalingWidget(),
             "other_setting_widget": SplitAndSampleWidget()}
    state = DataProcessWidget(**parts).get_state()
    assert {k: state[k] for k in parts} == {k: "IPY_MODEL_" + w.model_id for k, w in parts.items()}


@pytest.mark.parametrize("target, weight, task_type, weights, weight_after", [
    ("a", None, "Regression", ["b", "y"], None),
    ("b", None, "Classification", ["a", "y"], None),
    ("b", "a", "Classification", ["a", "y"], "a"),
    # a column cannot be target and sample weight at once
    ("a", "a", "Regression", ["b", "y"], None),
    # a name no row carries keeps the task type
    ("zz", None, "Regression", ["a", "b", "y"], None),
])
def test_choosing_the_target(dp, target, weight, task_type, weights, weight_after):
    dp.sample_weight = weight
    event(dp, "set_target", target)
    assert (dp.target_feature, dp.sample_weights, dp.task_type, dp.sample_weight) == (
        target, weights, task_type, weight_after)
    assert dp.calls == [("update", target, weight_after)]
    assert list(dp.settings.items()) == [("target_feature", target), ("task_type", task_type),
                                        ("sample_weight", weight_after)]


@pytest.mark.parametrize("data, weight", [({}, None), (None, None), ("a", "a")])
def test_choosing_or_clearing_the_sample_weight(dp, data, weight):
    dp.sample_weight = "b"
    event(dp, "set_sample_weight", data)
    assert dp.sample_weight == weight and dp.calls == [("update", "y", weight)]
    assert list(dp.settings.items()) == [("target_feature", "y"), ("task_type", "Regression"),
                                        ("sample_weight", weight)]


@pytest.mark.parametrize("handler, column, kept", [
    ("set_target", "a", ["b"]),
    ("set_sample_weight", "b", ["a"]),
    ("set_target", "y", ["a", "b"]),  # a column that was not marked: nothing changes
])
def test_a_protected_feature_is_never_the_target_or_the_weight(dp, handler, column, kept):
    dp.protected_features = ["a", "b"]
    event(dp, handler, column)
    assert dp.protected_features == kept
    assert "protected_features" not in dp.settings  # the task-settings record keeps its three keys


def test_the_task_type_picker_also_writes_the_settings(dp):
    event(dp, "set_target", "y")
    event(dp, "set_task_type", "Classification")
    assert dp.task_type == "Classification"
    assert list(dp.settings.items()) == [("target_feature", "y"), ("task_type", "Classification"),
                                        ("sample_weight", None)]
    with pytest.raises(TypeError, match="Argument 'task_type' has incorrect type"):
        event(dp, "set_task_type", 1)
    assert dp.task_type == "Classification"


def test_table_events_reach_the_owner(dp):
    event(dp, "select_features", [ROWS[0], ROWS[1]])
    event(dp, "select_features", [])
    event(dp, "change_to_numerical", ROWS[1])
    event(dp, "change_to_categorical", ROWS[1])
    assert dp.calls == [("select", [ROWS[0], ROWS[1]]), ("select", []), ("type", ROWS[1], "numerical"),
                        ("type", ROWS[1], "categorical")]


def test_the_module_defines_the_six_widgets_in_order():
    public = [n for n, obj in vars(process).items() if not n.startswith("_") and isinstance(obj, type)
              and obj.__module__ == process.__name__]
    assert public == process.__all__ == ["BinningWidget", "ScalingWidget", "EncodingWidget", "ImputationWidget",
                                         "SplitAndSampleWidget", "DataProcessWidget"]
