"""The data processing panel: prepare a registered data set step by step and register the
outcome as the project's processed data set.

The panel's one tab, "Processing", is a ``DataProcessWidget``: the task settings (target,
task type, sample weight), the feature table of the chosen data set with the four settings
widgets (imputation, binning, encoding, scaling) in its header and a type menu in each row,
and the "Process and register" dialog below it.  Applying a settings widget writes setting
texts into the table; "Run" in the dialog hands the run settings to ``_split_``, which
resets the data set, sets its roles, protected features and active features, records one
preprocessing step per feature and setting, preprocesses, subsamples and splits it, and
registers it under "<register name>_<project name>" (the register name starts as
"<raw name>_md" and can be typed in the dialog) with its processing record, linked to the
project.  The model and test panels then offer the registered set when it is split.

A name that is registered already (a second run under the same name) is replaced only
after an explicit choice: the dialog says first what replacing does (the set is replaced,
and the project's models and test results registered on it are deleted with it) and
"Run" waits for its "Override" box; another name keeps everything.  A run under a free
name asks nothing.

The panel computes nothing of the data itself: every step is an operation of the data set
(or of its subsampler) and of the data-set registry.  Everything the run reads from the
widgets (setting texts, ratios, seeds, the register name) is checked before the data set is
touched; a refused input or any failure of the run shows as "Processing failed." with the
error's text, and a store write is complete or absent.  The run works on a copy of the
panel's data set, so the panel keeps showing the one its picker names.
"""

from __future__ import annotations

import pandas as pd

from quorix.dashboard.panels._pickers import own_copy
from quorix.dashboard.panels.base import BasePanel
from quorix.dashboard.custom_widgets.process import (
    ImputationWidget,
    BinningWidget,
    ScalingWidget,
    SplitAndSampleWidget,
    EncodingWidget,
    DataProcessWidget,
)
from quorix.data.subsampling.base import SubSampling
from quorix.utils import constraints, numerals
from quorix.utils.calls import compiled

__all__ = ["DataProcessingPanel"]

# The preprocessing columns of the feature table, in the order the run applies them, with
# the data-set operation, the argument that carries a setting's parameter and the methods
# the operation knows.
_SETTING_COLUMNS = ("imputation", "binning", "encoding", "scaling")
_OPERATIONS = {
    "imputation": ("impute_missing", "fill_value", ("mean", "median", "most frequent", "constant")),
    "binning": ("bin_numerical", "bins", ("uniform", "quantile")),
    "encoding": ("encode_categorical", None, ("ordinal", "onehot")),
    "scaling": ("scale_numerical", "minmax_range", ("standardize", "minmax")),
}

_HEADERS = [
    {"text": "Feature", "value": "name", "align": "start"},
    {"text": "Type", "value": "type"},
    {"text": "Unique", "value": "unique"},
    {"text": "Missing", "value": "missing"},
    {"text": "Imputation", "value": "imputation", "sortable": False},
    {"text": "Binning", "value": "binning", "sortable": False},
    {"text": "Encoding", "value": "encoding", "sortable": False},
    {"text": "Scaling", "value": "scaling", "sortable": False},
]

# Numbers typed in the dialog and the settings are read by the dashboard's one rule of
# typed numbers (quorix.utils.numerals: decimal or exponent notation with an optional sign,
# blanks around allowed; a whole number is a number that names one exactly, "1e3" or "3.0").


def _setting_number(text, where, whole=True):
    """The number of a setting text's argument ``text`` (``where`` names the setting)."""
    try:
        value = numerals.number(text, whole=whole)
    except numerals.NotANumber as error:
        raise ValueError("%s: %s" % (where, error)) from None
    if value is None:
        raise ValueError("%s: a value is needed." % where)
    return value


def _field(text, label, operation, parameter, whole, allowed=None):
    """The number typed as ``text`` in the dialog's field ``label``, read by the one rule
    and checked by the constraint of ``parameter`` of the data-set ``operation`` it feeds;
    a ``ValueError`` with the field's alert otherwise: the constraint's refusal naming the
    field, or, where the field reads only a part of what the parameter takes (a ratio of a
    parameter that also takes a number of rows), ``allowed`` in the field's terms."""
    found = constraints.constraint(operation, parameter)

    def rule(value):
        message = constraints.problem(operation, parameter, value, label=label)
        if message is None:
            return None
        if value is None:
            return ""
        if allowed:
            return '%s: "%s" is not allowed; allowed is %s.' % (label, text, allowed)
        return message

    value, alert = numerals.typed(label, text, whole=whole, rule=rule, allowed=allowed or found.allowed)
    if alert is not None:
        raise ValueError(alert)
    return value


# The model names a note on a taken register name lists before it counts the others.
_NAMES_SHOWN = 5


def _count(number, noun):
    return "%d %s%s" % (number, noun, "" if number == 1 else "s")


def _removed_text(registered, removed):
    """The run's closing words on what the replaced set took with it (None: nothing)."""
    made = [_count(len(removed[key]), noun) for key, noun in (("models", "model"),
                                                              ("results", "registered test result"))
            if removed[key]]
    if not made:
        return None
    return "%s was replaced; the project's %s made on it %s deleted." % (
        registered, " and ".join(made), "was" if len(removed["models"]) + len(removed["results"]) == 1 else "were")


def _parse_setting(column, text, feature):
    """(data-set operation, keyword arguments) of one setting text; None for "-".

    A text is a method name, or a method name, ":" and one argument.  An imputation
    constant is everything after the first ":" with the blanks around it removed (it may
    hold blanks and colons of its own); the other kinds drop every blank first and read the
    piece after the first ":" (bins as a whole number, the minmax range as "[low,high]").
    """
    if text == "-":
        return None
    where = "The %s setting %r of %r" % (column, text, feature)
    if not isinstance(text, str):
        raise ValueError("%s is not a text." % where)
    operation, argument_name, methods = _OPERATIONS[column]
    argument = None
    if ":" not in text:
        method = text.lower()
    elif column == "imputation":
        head, argument = text.split(":", 1)
        method, argument = head.replace(" ", "").lower(), argument.strip()
    else:
        pieces = text.replace(" ", "").split(":")
        method, argument = pieces[0].lower(), pieces[1]
    if method not in methods:
        raise ValueError("%s names no %s method (%s)." % (where, column, ", ".join(methods)))
    kwargs = {"method": method}
    if column == "imputation":
        if method == "constant" and argument is None:
            raise ValueError("%s gives no constant." % where)
        kwargs["fill_value"] = argument
    elif column == "binning":
        if argument is None:
            raise ValueError("%s gives no number of bins." % where)
        kwargs["bins"] = _setting_number(argument, where + ": the number of bins")
    elif column == "scaling":
        if argument is None:
            kwargs["minmax_range"] = None
        else:
            bounds = argument.strip("[]").split(",")
            if len(bounds) < 2:
                raise ValueError("%s gives no range [low, high]." % where)
            kwargs["minmax_range"] = (_setting_number(bounds[0], where + ": the lower bound"),
                                      _setting_number(bounds[1], where + ": the upper bound"))
    # the step's own constraints, before the run starts (a Minmax range with its Min below
    # its Max, a number of bins the binning takes)
    for name, value in kwargs.items():
        problem = constraints.problem(operation, name, value)
        if problem is not None:
            raise ValueError("%s: %s" % (where, problem))
    return operation, kwargs


class DataProcessingPanel(BasePanel):
    """Panel for data processing"""

    @compiled
    def __init__(self, experiment, data_select_disable: bool = False, param_dict: dict = None):
        super().__init__(experiment=experiment, data_select_disable=data_select_disable, param_dict=param_dict)
        self.get_dataset_select()
        if self.ds.data is not None:  # without data the panel shows its loading errors
            self.ds.reset_preprocess()
        self.switch_dict = {
            "processing": {
                "panel_func": self._processing_panel,
                "update_func": None,
                "output_area": [],
                "latest_result": None,
                "display_name": "Processing",
            }
        }
        impute_widget = ImputationWidget(features=[], disabled=False)
        binning_widget = BinningWidget(features=[], disabled=False)
        scaling_widget = ScalingWidget(features=[], disabled=False)
        encoding_widget = EncodingWidget(features=[], disabled=False)
        split_widget = SplitAndSampleWidget()
        self.dp = DataProcessWidget(
            headers=[dict(header) for header in _HEADERS],
            rows=[],
            impute_widget=impute_widget,
            binning_widget=binning_widget,
            encoding_widget=encoding_widget,
            scaling_widget=scaling_widget,
            other_setting_widget=split_widget,
            target_features=[],
        )
        impute_widget.parent_set_func = self._set_preprocess_
        binning_widget.parent_set_func = self._set_preprocess_
        scaling_widget.parent_set_func = self._set_preprocess_
        encoding_widget.parent_set_func = self._set_preprocess_
        split_widget.parent_process_func = self._process_
        split_widget.parent_split_func = self._split_
        split_widget.observe(lambda change: self._note_taken_name(), "register_name")
        self.dp.handle_select_feature_func = self._select_features_
        self.dp.handle_change_feature_type = self._change_feature_type_
        self.dp.update_table_func = self._update_table_
        self.error_list = self.get_loading_error()

    def _processing_panel(self):
        entry = self.switch_dict["processing"]
        if entry["output_area"]:
            return
        entry["output_area"] = [self.dp]

    # ----------------------------------------------------------------------------------
    # The feature table
    # ----------------------------------------------------------------------------------

    def _settings_widgets(self):
        dp = self.dp
        return (dp.impute_widget, dp.binning_widget, dp.encoding_widget, dp.scaling_widget)

    def _select_dataset_(self):
        dp, ds = self.dp, self.ds
        names = list(ds.all_feature_names)
        types = list(ds.all_feature_types)
        dp.target_features = names
        dp.sample_weights = names[:-1]
        dp.target_feature = names[-1]
        dp.task_type = "Regression" if types[names.index(dp.target_feature)] == "numerical" else "Classification"
        dp.sample_weight = None
        # the columns the data set already marks protected stay marked
        dp.protected_features = [name for name in ds.protected_feature_names
                                 if name in names and name != dp.target_feature]
        dp.rows = self._generate_summary_table_()
        dp.used_rows = self._generate_summary_table_(excludes=[dp.sample_weight])
        dp.settings = {"target_feature": dp.target_feature, "task_type": dp.task_type,
                       "sample_weight": dp.sample_weight}
        dp.status = "init"
        # Nothing of the new table is ticked yet, as nothing is offered to the settings widgets.
        dp.selected = []
        for widget in self._settings_widgets():
            widget.features = []
            # Settings chosen for the previous data set must not reach a same-named column.
            widget.clear_settings()
        split_widget = dp.other_setting_widget
        split_widget.disabled = True
        registered = self.get_registered_data_name(self.dataset_select.v_model)
        # Without a registered name there is nothing to name the processed set after: the
        # dialog's "Run" stays disabled.
        split_widget.register_name = "" if registered is None else registered + "_md"
        split_widget.register_suffix = "_" + str(self.experiment.name)

    def _change_feature_type_(self, feature, type_):
        self.ds.set_feature_type(feature["name"], type_)
        self._update_table_()

    def _update_table_(self):
        dp = self.dp
        dp.rows = self._generate_summary_table_()
        dp.used_rows = self._generate_summary_table_(excludes=[dp.sample_weight])

    def _select_features_(self, features):
        dp = self.dp
        features = list(features or [])
        self.active_features = []
        numerical, categorical = [], []
        for row in features:
            self.active_features.append(row["name"])
            if row["type"] == "numerical":
                numerical.append(row)
            elif row["type"] == "categorical":
                categorical.append(row)
        self.active_features.append(dp.target_feature)
        if dp.sample_weight is not None:
            self.active_features.append(dp.sample_weight)
        dp.status = "init"
        dp.impute_widget.features = features
        dp.binning_widget.features = numerical
        dp.encoding_widget.features = categorical
        dp.scaling_widget.features = features
        dp.other_setting_widget.disabled = len(features) == 0

    def _set_preprocess_(self, ops_type, settings):
        if ops_type not in _SETTING_COLUMNS:
            raise ValueError("ops_type must be one of %s, got %r." % (", ".join(_SETTING_COLUMNS), ops_type))
        table = self.summary_table
        target = self.dp.target_feature
        for feature_name, ops_value in settings.items():
            if feature_name == target:
                rows = table.loc[table["name"] == feature_name, "type"]
                # A categorical target is never one-hot encoded nor scaled.
                if len(rows) and rows.iloc[0] == "categorical" and (ops_value == "Onehot" or ops_type == "scaling"):
                    continue
            table.loc[table["name"] == feature_name, ops_type] = ops_value
        self.dp.used_rows = table.to_dict("records")

    def _generate_summary_table_(self, excludes=[]):  # noqa: B006  (never modified)
        summary = self.ds.summary().table
        numerical = summary["numerical"][["missing", "unique"]].copy()
        numerical["type"] = "numerical"
        categorical = summary["categorical"][["missing", "unique"]].copy()
        categorical["type"] = "categorical"
        for frame in (numerical, categorical):
            for column in _SETTING_COLUMNS:
                frame[column] = "-"
        names = [name for name in self.ds.all_feature_names if name not in excludes]
        table = pd.concat([numerical, categorical]).loc[names]
        table.index.name = "name"
        self.summary_table = table.reset_index()
        return self.summary_table.to_dict("records")

    # ----------------------------------------------------------------------------------
    # The processing run
    # ----------------------------------------------------------------------------------

    def _process_(self):
        # The dialog opens: what the name replaces is read afresh, and replacing is chosen anew.
        self._note_taken_name()

    def _registered_name(self, name):
        """The name a run registers under for the register name ``name``, or None for no name
        (a blank one included)."""
        if not isinstance(name, str) or not name.strip():
            return None
        return name + "_" + str(self.experiment.name)

    def _replaced_name(self):
        """The name the dialog's run registers under, or None without a register name."""
        return self._registered_name(self.dp.other_setting_widget.register_name)

    def _taken(self, registered):
        """Whether the data-set registry holds a set named ``registered``."""
        return len(type(self.ds)().list_registered_data(registered)) > 0

    def _taken_note(self, registered):
        """What a run registering under ``registered`` replaces, when the name is taken ("" when free)."""
        if registered is None:
            return ""
        try:
            type(self.ds).check_register_name(registered)
        except ValueError:
            return ""  # refused by the run itself, with the registry's own message
        if not self._taken(registered):
            return ""
        records = self.experiment.records_on(registered)
        models, results = records["models"], records["results"]
        made = []
        if models:
            shown = ", ".join(models[:_NAMES_SHOWN])
            if len(models) > _NAMES_SHOWN:
                shown += " and %d more" % (len(models) - _NAMES_SHOWN)
            made.append("%s (%s)" % (_count(len(models), "model"), shown))
        if results:
            made.append(_count(len(results), "registered test result"))
        if made:
            what = "Running replaces it and deletes what the project made on it: %s." % " and ".join(made)
        else:
            what = "Running replaces it; the project has no model or registered test result on it."
        return '%s is registered already. %s Tick "Override" to replace it, or type another name.' % (
            registered, what)

    def _note_taken_name(self):
        """Say in the dialog what its run would replace; replacing waits for a new "Override"."""
        split_widget = self.dp.other_setting_widget
        split_widget.override = False
        split_widget.taken_note = self._taken_note(self._replaced_name())

    def _check_run_(self, other_settings):
        """Everything the run will hand to the data set, read and checked before it starts.

        Returns (one (feature, operation, keyword arguments) per setting in the order of the
        run, the sample (fraction, seed) or None, the split (ratio, seed) or None, the
        registered name or None).
        """
        dp = self.dp
        if type(other_settings) is not dict:
            raise TypeError("The run settings must be a dictionary, got %s." % type(other_settings).__name__)
        if not isinstance(getattr(self, "active_features", None), list):
            raise ValueError("Select the features to process first.")
        if not isinstance(dp.settings, dict):
            raise ValueError("The task settings are missing: choose the data set again.")
        steps = []
        for record in self.summary_table.to_dict("records"):
            for column in _SETTING_COLUMNS:
                parsed = _parse_setting(column, record[column], record["name"])
                if parsed is not None:
                    steps.append((record["name"],) + parsed)

        def entry_of(key):
            entry = other_settings[key]
            if type(entry) is not dict:
                raise ValueError("The %r run setting must be a dictionary, got %s." % (key, type(entry).__name__))
            return entry

        sample = split = registered = None
        if "sample" in other_settings:
            entry = entry_of("sample")
            if entry.get("method") != "Random":
                raise ValueError("Unknown sampling method %r: the sampling method must be 'Random'."
                                 % (entry.get("method"),))
            ratio, seed = entry.get("ratio"), entry.get("random_state")
            sample = (_field(ratio, "Sample Ratio", "subsample_random", "sample_size", whole=False,
                             allowed="a fraction of the rows strictly between 0 and 1"),
                      _field(seed, "Random State", "subsample_random", "random_state", whole=True))
        if "split" in other_settings:
            entry = entry_of("split")
            ratio, seed = entry.get("ratio"), entry.get("random_state")
            split = (_field(ratio, "Test Ratio", "set_random_split", "test_ratio", whole=False),
                     _field(seed, "Random State", "set_random_split", "random_state", whole=True))
        if "register" in other_settings:
            registered = self._registered_name(entry_of("register").get("name"))
            if registered is None:
                raise ValueError("There is no name to register the processed data set under.")
            # The registry's own rule: one plain file name, without ",".
            type(self.ds).check_register_name(registered)
            note = self._taken_note(registered)
            if note and not dp.other_setting_widget.override:
                raise ValueError(note)
        return steps, sample, split, registered

    def _split_(self, other_settings):
        dp = self.dp
        try:
            self._run_(other_settings)
        except Exception as error:  # the run ends here, shown to the user as a failure
            dp.other_setting_widget.dialog = False
            dp.msg = str(error) or type(error).__name__
            dp.status = "fail"

    def _run_(self, other_settings):
        steps, sample, split, registered = self._check_run_(other_settings)
        replacing = registered is not None and self._taken(registered)
        # The run processes a copy: the panel goes on showing (and running from) the data
        # set its picker names.
        dp, ds = self.dp, own_copy(self.ds)
        task_type, target, sample_weight = dp.task_type, dp.target_feature, dp.sample_weight

        ds.reset_preprocess()
        ds.set_active_features(self.active_features)
        ds.set_task_type(task_type)
        if ds.sample_weight_name is not None and ds.sample_weight_name != sample_weight:
            # The panel's roles replace those the data set came with.
            ds.set_sample_weight(None)
        ds.set_target(target)
        if sample_weight is not None:
            ds.set_sample_weight(sample_weight)
        if ds.task_type != task_type:
            # Setting the target derives the task from its type; the chosen task holds.
            ds.set_task_type(task_type)
        ds.set_protected_features([name for name in dp.protected_features if name not in (target, sample_weight)])
        for feature, operation, kwargs in steps:
            getattr(ds, operation)(features=[feature], **kwargs)
        ds.preprocess()

        dp.other_setting_widget.dialog = False
        dp.msg = None
        dp.status = "processing"
        for key, value in dp.settings.items():
            other_settings[key] = value
        other_settings["active"] = self.active_features
        if sample is not None:
            result = SubSampling(ds).subsample_random(dataset="main", sample_size=sample[0], random_state=sample[1])
            ds.set_active_samples(sample_idx=result.value["sample_idx"])
        if split is not None:
            ds.set_random_split(test_ratio=split[0], random_state=split[1])
        if registered is not None:
            features = self.summary_table.to_dict("records") + self._sample_weight_records_(sample_weight, ds)
            tags = {"preprocessing": {"features": features, "global_settings": other_settings}}
            ds.register(name=registered, tags=tags, override=True)
            if replacing:
                # What the project made on the set it replaced goes with it (the dialog said so).
                dp.msg = _removed_text(registered, self.experiment.remove_records_on(registered))
            self.experiment.unlink_dataset(name=registered, md=True)
            self.experiment.link_dataset(name=registered, md=True)
        dp.status = "success"

    def _sample_weight_records_(self, sample_weight, ds=None):
        """The feature-table record of the sample-weight column, as the processed data set
        ``ds`` (the panel's own by default) has it (none without a sample weight)."""
        ds = self.ds if ds is None else ds
        if sample_weight is None:
            return []
        summary = ds.summary().table
        tables = []
        for kind in ("numerical", "categorical"):
            frame = summary[kind][["missing", "unique"]].copy()
            frame["type"] = kind
            for column in _SETTING_COLUMNS:
                frame[column] = "-"
            tables.append(frame)
        names = [name for name in ds.all_feature_names if name == sample_weight]
        rows = pd.concat(tables).loc[names]
        rows.index.name = "name"
        return rows.reset_index().to_dict("records")

    # ----------------------------------------------------------------------------------
    # Showing the panel
    # ----------------------------------------------------------------------------------

    def show_panel(self):
        """The panel's top widget: the feature table of the current data set, or why it cannot load."""

        def connect_data(widget, event, data):
            name = self.get_registered_data_name(data)
            if name is not None:
                self.load_experiment_data(name=name)
                # The run starts from the unprocessed data set: so does the table.
                self.ds.reset_preprocess()
            self.initialize_panel()
            self._select_dataset_()

        nav = self.navigator(title="Data Processing", tab_area=False, custom_widgets=[])
        self.panel_template(nav)
        self.navigation_on_top()
        self.initialize_panel()
        if not self.error_list:
            connect_data(None, None, None)
        else:
            self.whole_panel.children[1].children[0].children = list(self.error_list)
        self.dataset_select.on_event("change", connect_data)
        return self.whole_panel
