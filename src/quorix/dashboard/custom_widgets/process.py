"""Widgets of the data processing panel.

Four settings widgets (binning, scaling, encoding, imputation) sit in the column headers
of the panel's feature table.  Each is a small menu: the user picks a method, the
features it applies to, and presses "Set"; the widget writes one setting text per
feature into its own ``settings`` dictionary and hands that dictionary to its owner
through ``parent_set_func(kind, settings)``.  Each takes ``features``, the feature rows
offered (their "name" and "type" are read), and ``disabled``, kept for the owner and not
read.  A setting text is "-" (no step), a bare
method name ("Standardize"), or a method name, ": " and the argument ("Uniform: 10",
"Minmax: [0, 1]", "Constant: 7").  Typed names and values are kept as plain data.

``SplitAndSampleWidget`` is the "Process and register" dialog (subsampling, train-test
split, the register name); ``DataProcessWidget`` is the panel's whole tab: task settings,
the feature table with the settings widgets in its header, and the run's status.

None of the widgets computes anything of the data: template events arrive as calls of
the ``vue_`` methods, which keep the traits consistent and call the owner's callbacks.
"""

import ipyvuetify as v
import ipywidgets as widgets
import traitlets

import quorix.data  # noqa: F401  (declares the data tools' rows, read below)
from quorix.dashboard.custom_widgets._shared import template_default, with_members
from quorix.utils import constraints, numerals
from quorix.utils.calls import check_exact

__all__ = [
    "BinningWidget",
    "ScalingWidget",
    "EncodingWidget",
    "ImputationWidget",
    "SplitAndSampleWidget",
    "DataProcessWidget",
]

# The typed bins are read by the dashboard's one rule of typed numbers; the numbers the
# binning step takes are those of its declared constraint.


def _bins_problem(text):
    """Why the typed bins text cannot be the binning step's number of bins (named "Bins",
    the text as typed), or None."""
    return constraints.read("bin_numerical", "bins", text if isinstance(text, str) else "", label="Bins")[1]


# Shared pieces of the settings menus.  Every dynamic part is a binding to a trait, and
# every text reaches the page through Vue's text interpolation.  Menus and dialogs are
# drawn outside the notebook's Vuetify style scope, so their grid columns state their
# box sizing themselves.  Enter in the feature box adds the typed name; it must not reach
# the menu, which would close.
_MENU_OPEN = """
  <v-menu v-model="show" :close-on-content-click="false" max-width="500" location="bottom end"%(menu_props)s>
    <template v-slot:activator="{ props }">
      <span class="qx-settings-activator">%(word)s <v-icon v-bind="props" size="small"
          :color="features.length ? 'blue' : undefined" :disabled="!features.length"%(icon_props)s
          >%(icon)s</v-icon></span>
    </template>
    <v-card width="500px" class="qx-settings-card">
      <v-card-title class="text-h5 lighten-2">%(title)s</v-card-title>
      <v-card-text>
"""

_MENU_CLOSE = """
        <p style="margin: 10px 0px 10px 0px">or</p>
        <v-combobox class="qx-feature-box" label="%(box_label)s" :model-value="%(names)s"
            :items="features.map(f => f.name)" multiple clearable chips closable-chips
            density="compact" variant="outlined" persistent-hint hide-details @keydown.enter.stop
            @update:model-value="v => { %(names)s = v || []; %(select_names)s(%(names)s); }"></v-combobox>%(scope_end)s
      </v-card-text>
      <v-divider></v-divider>
      <v-card-actions>
        <span v-if="%(no_scope)s" class="qx-set-hint text-caption text-medium-emphasis px-2">Tick an
            "Apply to all" box or choose features to enable Set.</span>
        <v-spacer></v-spacer>
        <v-btn class="qx-set" color="primary" variant="flat" :disabled="(%(no_scope)s)%(set_disabled)s"
            @click="set()">Set</v-btn>
      </v-card-actions>
    </v-card>
  </v-menu>
"""


def _selector(label, model, items, event):
    return """
        <v-row class="p-0 m-0 pa-0 ma-0">
          <v-col cols="12" sm="12" md="6" style="box-sizing: border-box">
            <v-select class="qx-method" v-model="%s" :items="%s" label="%s" variant="outlined"
                density="compact" hide-details @update:model-value="%s($event)"></v-select>
          </v-col>""" % (model, items, label, event)


def _checkbox(label, model, event, classes="qx-scope", extra=""):
    return """
        <v-checkbox class="%s" v-model="%s" label="%s" hide-details density="compact"%s
            @update:model-value="%s($event)"></v-checkbox>""" % (classes, model, label, extra, event)


def _menu(word, icon, title, body, box_label, names, select_names, no_scope, set_disabled=None,
          menu_props="", icon_props="", scope_end="", script=""):
    """A settings menu.  ``no_scope`` is the expression that is true while no feature is
    chosen (no "Apply to all" box ticked, no name given): "Set" is disabled then and a
    hint says why; ``set_disabled`` is what else disables "Set"."""
    parts = {"word": word, "icon": icon, "title": title, "box_label": box_label, "names": names,
             "select_names": select_names, "no_scope": no_scope,
             "set_disabled": "" if set_disabled is None else " || " + set_disabled,
             "menu_props": menu_props, "icon_props": icon_props, "scope_end": scope_end}
    return ("<template>" + _MENU_OPEN % parts + body + _MENU_CLOSE % parts + "</template>\n"
            + script)


_BINNING_TEMPLATE = _menu(
    word="Binning", icon="mdi-chart-histogram", title="Binning Settings",
    body=_selector("Binning Method", "binning_method", "binning_methods", "select_method") + """
          <v-col cols="12" sm="12" md="6" style="box-sizing: border-box">
            <v-text-field class="qx-bins" v-model="number_bins" label="Bins" placeholder="Value"
                variant="outlined" density="compact" hide-details="auto"
                :error-messages="binning_method === 'None' || !bins_error ? [] : [bins_error]"></v-text-field>
          </v-col>
        </v-row>""" + _checkbox("Apply to all numerical features", "all", "select_all_features"),
    box_label="Apply To Features", names="selected_features", select_names="select_features",
    no_scope="!all && selected_features.length === 0",
    set_disabled="(binning_method !== 'None' && !!bins_error)")

# The "Min" and "Max" fields edit integer traits: they keep the typed text locally and
# hand it on only when it is a whole number; other text shows a hint and changes nothing.
# A Min that is not below the Max is stored as it is; the run refuses it before it starts.
_SCALING_TEMPLATE = _menu(
    word="Scaling", icon="mdi-tune-vertical", title="Scaling Settings",
    body=_selector("Scaling Method", "scaling_method", "scaling_methods", "select_method") + """
          <v-col cols="12" sm="12" md="3" style="box-sizing: border-box">
            <v-text-field v-if="scaling_method === 'Minmax'" class="qx-min" label="Min"
                placeholder="scale_min" variant="outlined" density="compact" hide-details="auto"
                :model-value="minText" @update:model-value="t => setBound('min', t)"
                :error-messages="boundError(minText)"></v-text-field>
          </v-col>
          <v-col cols="12" sm="12" md="3" style="box-sizing: border-box">
            <v-text-field v-if="scaling_method === 'Minmax'" class="qx-max" label="Max"
                placeholder="scale_max" variant="outlined" density="compact" hide-details="auto"
                :model-value="maxText" @update:model-value="t => setBound('max', t)"
                :error-messages="boundError(maxText)"></v-text-field>
          </v-col>
        </v-row>""" + _checkbox("Apply to all features", "all", "select_all_features")
    + _checkbox("Apply to all numerical features", "numerical_only", "select_all_numerical_features"),
    box_label="Apply To Features", names="selected_features", select_names="select_features",
    no_scope="!all && !numerical_only && selected_features.length === 0",
    set_disabled="(scaling_method === 'Minmax'"
                 " && (boundError(minText).length > 0 || boundError(maxText).length > 0))",
    script="""
<script>
function wholeNumber(text) {
  // the dashboard's rule of typed whole numbers (quorix.utils.numerals): a number that
  // names a whole number exactly, decided on its digits ("1e3", "3.0"; not "2.5")
  const t = String(text == null ? '' : text);
  if (!/^%(blanks)s(%(real)s)%(blanks)s$/.test(t)) return null;
  const parts = /([0-9]*)(?:\.([0-9]*))?(?:[eE]([+-]?[0-9]+))?%(blanks)s$/.exec(t);
  const after = parts[2] || '';
  const digits = parts[1] + after;
  const significant = digits.replace(/0+$/, '');
  const power = parseInt(parts[3] || '0', 10) - after.length + (digits.length - significant.length);
  const value = Number(t.trim());
  return Number.isSafeInteger(value) && (!/[1-9]/.test(significant) || power >= 0) ? value : null;
}
export default {
  data() { return { minText: '0', maxText: '1' }; },
  watch: {
    scale_min: { handler(value) { if (wholeNumber(this.minText) !== value) this.minText = String(value); },
                 immediate: true },
    scale_max: { handler(value) { if (wholeNumber(this.maxText) !== value) this.maxText = String(value); },
                 immediate: true },
  },
  methods: {
    boundError(text) { return wholeNumber(text) === null ? ['Enter a whole number'] : []; },
    setBound(which, text) {
      const value = wholeNumber(text);
      if (which === 'min') { this.minText = text; if (value !== null) this.scale_min = value; }
      else { this.maxText = text; if (value !== null) this.scale_max = value; }
    },
  },
};
</script>
""".replace("%(blanks)s", numerals.BLANKS).replace("%(real)s", numerals.REAL))

_ENCODING_TEMPLATE = _menu(
    word="Encoding", icon="mdi-clipboard-list-outline", title="Encoding Settings",
    body=_selector("Encoding Method", "encoding_method", "encoding_methods", "select_method") + """
        </v-row>""" + _checkbox("Apply to all categorical features", "all", "select_all_features"),
    box_label="Apply To Features", names="selected_features", select_names="select_features",
    no_scope="!all && selected_features.length === 0")

# "Mean" and "Median" apply to numerical features or to named ones only
_NOT_MEAN_MEDIAN = ' v-if="impute_method !== \'Mean\' && impute_method !== \'Median\'"'

# The imputation activator only opens the menu (a second click keeps it open).
_IMPUTATION_TEMPLATE = _menu(
    word="Imputation", icon="mdi-basket-fill", title="Imputation",
    menu_props=' :open-on-click="false"', icon_props=' @click="show = true"',
    body=_selector("Imputation Method", "impute_method", "impute_methods", "select_impute_method") + """
          <v-col cols="12" sm="12" md="6" style="box-sizing: border-box">
            <v-text-field v-if="impute_method === 'Constant'" class="qx-const" v-model="const_val"
                placeholder="Value" variant="outlined" density="compact" hide-details></v-text-field>
          </v-col>
        </v-row>
        <div v-if="impute_method" class="qx-scope-block">"""
    + _checkbox("Apply to all features", "all", "select_all_features", "qx-scope ma-0", _NOT_MEAN_MEDIAN)
    + _checkbox("Apply to all numerical features", "numerical_only", "select_numerical_features",
                "qx-scope ma-0")
    + _checkbox("Apply to all categorical features", "categorical_only", "select_categorical_features",
                "qx-scope ma-0", _NOT_MEAN_MEDIAN),
    box_label="Apply To Selected Features", names="impute_features",
    select_names="select_impute_features", scope_end="\n        </div>",
    no_scope="!all && !numerical_only && !categorical_only && impute_features.length === 0",
    set_disabled="(impute_method === 'Constant' && !const_val)")


class _MethodName(traitlets.Unicode):
    """A chosen method's name; None (no choice) keeps the current name."""

    def _validate(self, obj, value):
        if value is None:
            value = self.get(obj)
            # the browser showed the empty choice: show the kept name again
            if getattr(obj, "comm", None) is not None:
                obj.send_state(self.name)
        return super()._validate(obj, value)


def _check_method(method):
    check_exact("method", method, str)


def _store(settings, names, value):
    for name in names:
        settings[name] = value


def _send_settings(widget):
    # ``settings`` changes in place, which the trait machinery does not notice
    if widget.comm is not None:
        widget.send_state("settings")


def _clear_settings(widget):
    """Empty ``settings`` in place (for a new data set); the dictionary stays the same object."""
    if widget.settings is not None:
        widget.settings.clear()
        _send_settings(widget)


def _hand_over(widget, kind):
    _send_settings(widget)
    widget.parent_set_func(kind, widget.settings)


def _menu_traits():
    """The traits every settings menu has."""
    return {"features": traitlets.List([]).tag(sync=True),
            "show": traitlets.Bool(False, allow_none=True).tag(sync=True),
            "all": traitlets.Bool(False, allow_none=True).tag(sync=True),
            "disabled": traitlets.Bool(False, allow_none=True).tag(sync=True),
            "settings": traitlets.Dict({}, allow_none=True).tag(sync=True)}


def _set(self, data=None):
    # "Set": the setting text first (it may refuse the typed arguments), then the features
    # of the first ticked scope, else the named ones; the owner gets the whole dictionary.
    value = self._setting_text()
    for flag, type_ in self._SCOPES:
        if getattr(self, flag):
            names = [f["name"] for f in self.features if type_ is None or f["type"] == type_]
            break
    else:
        names = list(getattr(self, self._NAMES))
    _store(self.settings, names, value)
    _hand_over(self, self._KIND)
    for name, reset in self._RESET_AFTER_SET:
        setattr(self, name, list(reset) if isinstance(reset, list) else reset)


# Choice handlers that the binning, scaling and encoding menus share
def _select_method(self, method):
    _check_method(method)
    self.all = False
    self.selected_features = []


def _clear_names(self, all):
    self.selected_features = []


def _untick_all(self, fs):
    self.all = False


def _settings_menu(template):
    """Class decorator of a settings menu drawn by ``template``.

    The class states ``_KIND`` (the kind handed to ``parent_set_func``), ``_NAMES`` (the
    trait of the names in the feature box), ``_SCOPES`` (the "Apply to all ..." flags in
    the order they win, each with the feature type it takes, None for every feature),
    ``_RESET_AFTER_SET`` (the traits set after "Set", in order) and ``_setting_text()``.
    """
    return with_members(_menu_traits, {"parent_set_func": None, "_template": template_default(template),
                                       "clear_settings": _clear_settings, "vue_set": _set})


@_settings_menu(_BINNING_TEMPLATE)
class BinningWidget(v.VuetifyTemplate):
    """Binning settings of numerical features: "Uniform" or "Quantile" with a number of bins.

    "Set" stores "<method>: <bins>" ("-" for "None") for every numerical feature when
    "Apply to all numerical features" is ticked, else for the names in the feature box,
    then calls ``parent_set_func("binning", settings)``.  A bins text that is not a whole
    number the binning step takes (2 to 1000 bins) is refused, named "Bins" with the text as
    typed: nothing is stored and the callback is not called.  ``bins_error`` holds that
    refusal of the current text (empty while it is taken); the field shows it and "Set" is
    disabled with it.
    """

    binning_methods = traitlets.List(traitlets.Unicode(), ["Uniform", "Quantile", "None"]).tag(sync=True)
    selected_features = traitlets.List(traitlets.Unicode(), []).tag(sync=True)
    binning_method = traitlets.Unicode("Uniform").tag(sync=True)
    number_bins = traitlets.Unicode("10").tag(sync=True)
    # why "Set" would refuse the bins text (empty: it takes it), shown under the field
    bins_error = traitlets.Unicode("").tag(sync=True)

    _KIND = "binning"
    _NAMES = "selected_features"
    _SCOPES = (("all", "numerical"),)
    _RESET_AFTER_SET = (("all", False), ("show", False), ("selected_features", []))

    @traitlets.default("bins_error")
    def _bins_error_now(self):
        return _bins_problem(self.number_bins) or ""

    @traitlets.observe("number_bins")
    def _bins_typed(self, change):
        self.bins_error = _bins_problem(change["new"]) or ""

    def _setting_text(self):
        if self.binning_method == "None":
            return "-"
        problem = _bins_problem(self.number_bins)
        if problem is not None:
            raise ValueError(problem)
        return self.binning_method + ": " + self.number_bins

    vue_select_method = _select_method
    vue_select_all_features = _clear_names
    vue_select_features = _untick_all


@_settings_menu(_SCALING_TEMPLATE)
class ScalingWidget(v.VuetifyTemplate):
    """Scaling settings: "Standardize", or "Minmax" with integer bounds.

    "Set" stores "Standardize", "Minmax: [<min>, <max>]" or "-" for every feature
    ("Apply to all features"), every numerical one ("Apply to all numerical features") or
    the names in the feature box, then calls ``parent_set_func("scaling", settings)``.
    "Apply to all numerical features" stays ticked after "Set".
    """

    scaling_methods = traitlets.List(traitlets.Unicode(), ["Standardize", "Minmax", "None"]).tag(sync=True)
    selected_features = traitlets.List(traitlets.Unicode(), []).tag(sync=True)
    scaling_method = traitlets.Unicode("Standardize").tag(sync=True)
    scale_min = traitlets.Int(0).tag(sync=True)
    scale_max = traitlets.Int(1).tag(sync=True)
    numerical_only = traitlets.Bool(False, allow_none=True).tag(sync=True)

    _KIND = "scaling"
    _NAMES = "selected_features"
    _SCOPES = (("all", None), ("numerical_only", "numerical"))
    _RESET_AFTER_SET = (("all", False), ("show", False), ("selected_features", []))

    def _setting_text(self):
        if self.scaling_method == "None":
            return "-"
        if self.scaling_method == "Minmax":
            return "Minmax: [%d, %d]" % (self.scale_min, self.scale_max)
        return self.scaling_method

    vue_select_method = _select_method

    def vue_select_all_features(self, all):
        self.selected_features = []
        self.numerical_only = False

    def vue_select_all_numerical_features(self, all):
        self.selected_features = []
        self.all = False

    def vue_select_features(self, fs):
        self.all = False
        self.numerical_only = False


@_settings_menu(_ENCODING_TEMPLATE)
class EncodingWidget(v.VuetifyTemplate):
    """Encoding settings of categorical features: "Ordinal" or "Onehot".

    "Set" stores the method ("-" for "None") for every categorical feature when "Apply
    to all categorical features" is ticked, else for the names in the feature box, then
    calls ``parent_set_func("encoding", settings)``.
    """

    encoding_methods = traitlets.List(traitlets.Unicode(), ["Ordinal", "Onehot", "None"]).tag(sync=True)
    encoding_method = traitlets.Unicode("Ordinal").tag(sync=True)
    selected_features = traitlets.List(traitlets.Unicode(), []).tag(sync=True)

    _KIND = "encoding"
    _NAMES = "selected_features"
    _SCOPES = (("all", "categorical"),)
    _RESET_AFTER_SET = (("all", False), ("show", False), ("selected_features", []))

    def _setting_text(self):
        return "-" if self.encoding_method == "None" else self.encoding_method

    vue_select_method = _select_method
    vue_select_all_features = _clear_names
    vue_select_features = _untick_all


@_settings_menu(_IMPUTATION_TEMPLATE)
class ImputationWidget(v.VuetifyTemplate):
    """Imputation settings: "Mean", "Median", "Most frequent", "Constant" with a value, or none.

    "Set" stores the method, "Constant: <value as typed>" or "-" for every feature, every
    numerical one, every categorical one (the first ticked scope wins, in that order) or
    the names in the feature box, calls ``parent_set_func("imputation", settings)`` and
    empties the constant.  Assigning None to ``impute_method`` keeps the previous method.
    """

    impute_methods = traitlets.List(
        traitlets.Unicode(), ["Mean", "Median", "Most frequent", "Constant", "None"]).tag(sync=True)
    impute_method = _MethodName("Mean", allow_none=True).tag(sync=True)
    const_val = traitlets.Unicode(allow_none=True).tag(sync=True)
    impute_features = traitlets.List(traitlets.Unicode(), []).tag(sync=True)
    numerical_only = traitlets.Bool(False, allow_none=True).tag(sync=True)
    categorical_only = traitlets.Bool(False, allow_none=True).tag(sync=True)

    _KIND = "imputation"
    _NAMES = "impute_features"
    _SCOPES = (("all", None), ("numerical_only", "numerical"), ("categorical_only", "categorical"))
    _RESET_AFTER_SET = (("all", False), ("numerical_only", False), ("categorical_only", False),
                        ("show", False), ("impute_features", []), ("const_val", None))

    def _setting_text(self):
        method = self.impute_method
        if method == "Constant":
            return "Constant: " + ("None" if self.const_val is None else self.const_val)
        if method == "None":
            return "-"
        return method

    def vue_select_impute_method(self, method):
        _check_method(method)
        self.all = False
        self.numerical_only = False
        self.categorical_only = False
        self.impute_features = []

    def vue_select_all_features(self, all):
        self.numerical_only = False
        self.categorical_only = False
        self.impute_features = []

    def vue_select_numerical_features(self, all):
        self.all = False
        self.categorical_only = False
        self.impute_features = []

    def vue_select_categorical_features(self, all):
        self.numerical_only = False
        self.all = False
        self.impute_features = []

    def vue_select_impute_features(self, fs):
        self.all = False
        self.numerical_only = False
        self.categorical_only = False


_SPLIT_AND_SAMPLE_TEMPLATE = """
<template>
  <v-dialog v-model="dialog" width="800" max-width="95vw" @keydown.esc="dialog = false">
    <template v-slot:activator="{ props }">
      <v-btn class="qx-process mb-2" color="primary" variant="outlined" v-bind="props"
          :disabled="disabled" @click="process()">
        <v-icon start>mdi-tune-vertical</v-icon>Process and register
      </v-btn>
    </template>
    <v-card class="qx-process-dialog">
      <v-card-title class="text-h5 grey lighten-2 bg-grey-lighten-2">Process and Register</v-card-title>
      <v-container class="pa-4" style="box-sizing: border-box">
        <h3 class="mb-4">Subsampling</h3>
        <v-row align="center">
          <v-col cols="12" md="2" style="box-sizing: border-box">
            <v-checkbox class="qx-sample" v-model="sample" hide-details></v-checkbox>
          </v-col>
          <v-col cols="12" md="3" style="box-sizing: border-box">
            <v-select v-model="sample_method" :items="sample_methods" label="Sampling Method"
                :disabled="!sample" density="compact" variant="outlined" hide-details></v-select>
          </v-col>
          <v-col cols="12" md="3" style="box-sizing: border-box">
            <v-text-field v-if="sample_method === 'Random'" v-model="sample_ratio" label="Sample Ratio"
                :disabled="!sample" density="compact" variant="outlined" hide-details></v-text-field>
          </v-col>
          <v-col cols="12" md="3" style="box-sizing: border-box">
            <v-text-field v-model="sample_random_state" label="Random State" :disabled="!sample"
                density="compact" variant="outlined" hide-details></v-text-field>
          </v-col>
        </v-row>
        <v-divider class="my-3"></v-divider>
        <h3 class="mb-4">Train-Test Split</h3>
        <v-row align="center">
          <v-col cols="12" md="2" style="box-sizing: border-box">
            <v-checkbox class="qx-split" v-model="split" hide-details></v-checkbox>
          </v-col>
          <v-col cols="12" md="3" style="box-sizing: border-box">
            <v-text-field v-model="split_ratio" label="Test Ratio" :disabled="!split"
                density="compact" variant="outlined" hide-details></v-text-field>
          </v-col>
          <v-col cols="12" md="3" style="box-sizing: border-box">
            <v-text-field v-model="split_random_state" label="Random State" :disabled="!split"
                density="compact" variant="outlined" hide-details></v-text-field>
          </v-col>
        </v-row>
        <v-divider class="my-3"></v-divider>
        <h3 class="mb-4">Register</h3>
        <v-text-field class="qx-register-name" v-model="register_name" label="Register Dataset Name"
            density="compact" variant="outlined" persistent-hint
            :hint="register_name && register_name.trim() ? 'Registered as ' + register_name + register_suffix : 'Type a name'"></v-text-field>
        <div v-if="taken_note" class="qx-name-taken">
          <v-alert type="warning" density="compact" variant="tonal" class="mt-2">{{ taken_note }}</v-alert>
          <v-checkbox class="qx-override" v-model="override" label="Override" hide-details
              density="compact"></v-checkbox>
        </div>
      </v-container>
      <v-divider></v-divider>
      <v-card-actions>
        <v-spacer></v-spacer>
        <v-btn class="qx-run" color="primary" variant="flat"
            :disabled="!(register_name && register_name.trim()) || (!!taken_note && !override)"
            @click="split_func()">Run</v-btn>
      </v-card-actions>
    </v-card>
  </v-dialog>
</template>
"""


class SplitAndSampleWidget(v.VuetifyTemplate):
    """The "Process and register" dialog: subsampling, train-test split and register name.

    The values stay the texts the user typed; the owner converts them.  "Process and
    register" opens the dialog and calls ``parent_process_func()``; "Run" calls
    ``parent_split_func(run_settings)`` with

        {"split": {"ratio", "random_state"}       (while the split box is ticked)
         "sample": {"method", "ratio", "random_state"}   (while the subsampling box is ticked)
         "register": {"name"}}

    in this key order, then closes the dialog.  Without a register name there is no run:
    "Run" is disabled and ``vue_split_func`` refuses.  The name can be typed; under it the
    dialog shows the name the owner registers: it followed by ``register_suffix``.  Escape
    closes the dialog.

    The owner sets ``taken_note`` while that name is registered already: the note says
    what running would replace, an "Override" box (``override``) shows beside it, and
    "Run" stays disabled (``vue_split_func`` refuses) until the box is ticked.
    """

    dialog = traitlets.Bool(False, allow_none=True).tag(sync=True)
    split = traitlets.Bool(True, allow_none=True).tag(sync=True)
    sample = traitlets.Bool(False, allow_none=True).tag(sync=True)
    disabled = traitlets.Bool(True, allow_none=True).tag(sync=True)
    sample_methods = traitlets.List(traitlets.Unicode(), ["Random"]).tag(sync=True)
    sample_method = traitlets.Unicode("Random", allow_none=True).tag(sync=True)
    sample_ratio = traitlets.Unicode("0.2", allow_none=True).tag(sync=True)
    sample_random_state = traitlets.Unicode("0", allow_none=True).tag(sync=True)
    split_ratio = traitlets.Unicode("0.2", allow_none=True).tag(sync=True)
    split_random_state = traitlets.Unicode("0", allow_none=True).tag(sync=True)
    register_name = traitlets.Unicode("", allow_none=True).tag(sync=True)
    register_suffix = traitlets.Unicode("").tag(sync=True)
    taken_note = traitlets.Unicode("").tag(sync=True)
    override = traitlets.Bool(False).tag(sync=True)

    parent_process_func = None
    parent_split_func = None

    @traitlets.default("template")
    def _template(self):
        return _SPLIT_AND_SAMPLE_TEMPLATE

    def vue_process(self, data=None):
        self.parent_process_func()

    def vue_split_func(self, data=None):
        if not (self.register_name or "").strip():
            raise ValueError("There is no name to register the processed data set under.")
        if self.taken_note and not self.override:
            raise ValueError(self.taken_note)
        run_settings = {}
        if self.split:
            run_settings["split"] = {"ratio": self.split_ratio, "random_state": self.split_random_state}
        if self.sample:
            run_settings["sample"] = {"method": self.sample_method, "ratio": self.sample_ratio,
                                      "random_state": self.sample_random_state}
        run_settings["register"] = {"name": self.register_name}
        self.parent_split_func(run_settings)
        self.dialog = False


_DATA_PROCESS_TEMPLATE = """
<template>
  <div style="padding: 5px">
    <v-card>
      <v-container>
        <div v-if="used_rows.length" class="qx-task">
          <h3 class="mb-4">Task Setting</h3>
          <v-row>
            <v-col cols="12" md="4">
              <v-select class="qx-target" v-model="target_feature" :items="target_features"
                  label="Set Target Feature" density="compact" variant="outlined"
                  @update:model-value="set_target($event)"></v-select>
            </v-col>
            <v-col cols="12" md="4">
              <v-select class="qx-task-type" v-model="task_type" :items="task_types"
                  label="Set Task Type" density="compact" variant="outlined"
                  @update:model-value="set_task_type($event)"></v-select>
            </v-col>
            <v-col cols="12" md="4">
              <v-select class="qx-sample-weight" v-model="sample_weight" :items="sample_weights"
                  label="Set Sample Weight" clearable density="compact" variant="outlined"
                  @update:model-value="set_sample_weight($event)"></v-select>
            </v-col>
          </v-row>
          <v-row class="mt-0">
            <v-col cols="12" md="8" class="pt-0">
              <v-select class="qx-protected" v-model="protected_features" :items="protectedChoices"
                  label="Set Protected Features" multiple chips closable-chips clearable density="compact"
                  variant="outlined" persistent-hint
                  hint="The groups the fairness panel compares (they need not be model features)"></v-select>
            </v-col>
          </v-row>
          <v-divider></v-divider>
          <br>
          <v-data-table class="qx-feature-table" :headers="tableHeaders" :items="used_rows"
              item-value="name" return-object show-select select-strategy="all" v-model="selected"
              :items-per-page="5"
              @update:model-value="select_features($event)">
            <template v-slot:header.imputation>
              <jupyter-widget v-if="impute_widget" :widget="impute_widget"></jupyter-widget>
            </template>
            <template v-slot:header.binning>
              <jupyter-widget v-if="binning_widget" :widget="binning_widget"></jupyter-widget>
            </template>
            <template v-slot:header.encoding>
              <jupyter-widget v-if="encoding_widget" :widget="encoding_widget"></jupyter-widget>
            </template>
            <template v-slot:header.scaling>
              <jupyter-widget v-if="scaling_widget" :widget="scaling_widget"></jupyter-widget>
            </template>
            <template v-slot:item.type="{ item }">
              <v-menu>
                <template v-slot:activator="{ props }">
                  <span class="qx-type" v-bind="props" style="cursor: pointer">{{ item.type }}<v-icon
                      size="22">mdi-menu-down</v-icon></span>
                </template>
                <v-list density="compact">
                  <v-list-item @click="change_to_numerical(item)">
                    <v-list-item-title>numerical</v-list-item-title>
                  </v-list-item>
                  <v-list-item @click="change_to_categorical(item)">
                    <v-list-item-title>categorical</v-list-item-title>
                  </v-list-item>
                </v-list>
              </v-menu>
            </template>
          </v-data-table>
          <br>
          <v-row justify="center">
            <jupyter-widget v-if="other_setting_widget" :widget="other_setting_widget"></jupyter-widget>
          </v-row>
        </div>
        <div v-else class="qx-start text-center">Plese select dataset to get started. Or cannot find any valid features in the selected datasets.</div>
        <v-alert v-if="status === 'processing'" class="qx-status" type="info" density="compact">
          Processing dataset...<v-progress-circular indeterminate color="white" size="20"
              style="margin-left: 10px"></v-progress-circular>
        </v-alert>
        <v-alert v-else-if="status === 'success'" class="qx-status" type="success" density="compact">
          Processing done.{{ msg ? ' ' + msg : '' }}
        </v-alert>
        <v-alert v-else-if="status === 'fail'" class="qx-status" type="error" density="compact">
          Processing failed.{{ msg ? ' ' + msg : '' }}
        </v-alert>
      </v-container>
    </v-card>
  </div>
</template>
<script>
export default {
  computed: {
    // a protected feature is neither the target nor the sample weight
    protectedChoices() {
      return (this.target_features || []).filter(n => n !== this.target_feature && n !== this.sample_weight);
    },
    // the owner gives headers as {"text", "value", "align"?, "sortable"?}
    tableHeaders() {
      return (this.headers || []).map(h => {
        const column = { title: h.text !== undefined ? h.text : h.title,
                         key: h.value !== undefined ? h.value : h.key };
        if (h.align !== undefined) column.align = h.align;
        if (h.sortable === false) column.sortable = false;
        return column;
      });
    },
  },
};
</script>
"""


class DataProcessWidget(v.VuetifyTemplate):
    """The data processing tab: task settings, the feature table and the run's status.

    The table shows ``used_rows`` with the columns ``headers``; the settings widgets
    ``impute_widget``, ``binning_widget``, ``encoding_widget`` and ``scaling_widget`` stand
    in the headers of their columns, ``other_setting_widget`` (the split-and-sample
    dialog) below the table.  ``status`` "processing", "success" or "fail" shows an alert
    ("init" none), followed by ``msg``.

    Callbacks, assigned by the owner:

    - ``handle_select_feature_func(rows)``: the rows ticked in the table, at every change;
    - ``handle_change_feature_type(row, "numerical" | "categorical")``: the type menu of a row;
    - ``update_table_func()``: after the target or the sample weight changed; the owner
      rebuilds ``rows`` and ``used_rows``.

    ``settings`` is the task-settings record {"target_feature", "task_type",
    "sample_weight"}, rewritten whenever the target, the task type or the sample weight
    is chosen.  ``protected_features`` are the columns marked protected (the fairness
    panel's groups); the picker offers every column but the target and the sample
    weight, and choosing either of them drops it from the marked ones.
    """

    status = traitlets.Unicode("init").tag(sync=True)
    msg = traitlets.Unicode(None, allow_none=True).tag(sync=True)
    selected = traitlets.List([]).tag(sync=True)
    headers = traitlets.List([]).tag(sync=True)
    rows = traitlets.List([]).tag(sync=True)
    used_rows = traitlets.List([]).tag(sync=True)
    target_feature = traitlets.Unicode(None, allow_none=True).tag(sync=True)
    target_features = traitlets.List([]).tag(sync=True)
    task_type = traitlets.Unicode(None, allow_none=True).tag(sync=True)
    task_types = traitlets.List(traitlets.Unicode(), ["Regression", "Classification"]).tag(sync=True)
    sample_weight = traitlets.Unicode(None, allow_none=True).tag(sync=True)
    sample_weights = traitlets.List([]).tag(sync=True)
    protected_features = traitlets.List([]).tag(sync=True)
    settings = traitlets.Dict({}, allow_none=True).tag(sync=True)
    impute_widget = traitlets.Any(None, allow_none=True).tag(sync=True, **widgets.widget_serialization)
    binning_widget = traitlets.Any(None, allow_none=True).tag(sync=True, **widgets.widget_serialization)
    encoding_widget = traitlets.Any(None, allow_none=True).tag(sync=True, **widgets.widget_serialization)
    scaling_widget = traitlets.Any(None, allow_none=True).tag(sync=True, **widgets.widget_serialization)
    other_setting_widget = traitlets.Any(None, allow_none=True).tag(sync=True, **widgets.widget_serialization)

    handle_select_feature_func = None
    handle_change_feature_type = None
    update_table_func = None

    @traitlets.default("template")
    def _template(self):
        return _DATA_PROCESS_TEMPLATE

    def _write_settings(self):
        self.settings = {"target_feature": self.target_feature, "task_type": self.task_type,
                         "sample_weight": self.sample_weight}

    def vue_select_features(self, features=None):
        self.handle_select_feature_func(features)

    def vue_change_to_numerical(self, feature):
        self.handle_change_feature_type(feature, "numerical")

    def vue_change_to_categorical(self, feature):
        self.handle_change_feature_type(feature, "categorical")

    def _drop_protected(self, feature):
        # a protected feature is neither the target nor the sample weight
        if feature in self.protected_features:
            self.protected_features = [name for name in self.protected_features if name != feature]

    def vue_set_sample_weight(self, feature=None):
        if feature == {}:
            feature = None
        self.sample_weight = feature
        self._drop_protected(feature)
        self.update_table_func()
        self._write_settings()

    def vue_set_target(self, feature=None):
        self.target_feature = feature
        self.sample_weights = [name for name in self.target_features if name != feature]
        # a column cannot be both the target and the sample weight
        if self.sample_weight is not None and self.sample_weight == feature:
            self.sample_weight = None
        self._drop_protected(feature)
        self.update_table_func()
        for row in self.rows:
            if row["name"] == feature:
                self.task_type = "Regression" if row["type"] == "numerical" else "Classification"
        self._write_settings()

    def vue_set_task_type(self, task_type):
        """The task-type picker: the chosen type goes into ``task_type`` and ``settings``."""
        check_exact("task_type", task_type, str)
        self.task_type = task_type
        self._write_settings()
