"""The panel's pickers: the data set, the part of it and the registered models, and their loading.

A panel computes on a data set object of its own: the one its data-set picker shows,
loaded from the registry (or copied from the project's raw data set), never an object it
shares with the project or another panel, so that a change made in one panel (a run of
the processing panel, a feature's type or role) reaches no other.  When the project's data
sets or models change (``project_changed``, told by the project), the pickers offer what
the project holds now; what they show, and what the panel computes on, stay until the user
picks another entry.  A data-set picker that shows nothing (a panel opened before the
project had a data set it could offer, such as the first train-test split set a processing
run makes) takes the first one offered, says so in the panel's message area, and the
panel goes on as after a pick by the user.  The model pickers offer the project's own models (its "models" tag)
in the order they were registered; a single model picker starts on the one registered last.
They offer what the project holds now: a model that left the project (deleted, or gone
with the data set a processing run replaced) leaves the pickers and their choice, and the
panel goes on as after the user's change.  The panel's main model picker, when it shows
no model, takes the one registered last as soon as a model appears (as a fresh panel
starts on it) and says so; a choice the user made stays.

``get_loading_error`` says what is missing before a panel can show its tabs (no data set,
no model chosen, no protected feature), as warnings with what the user can do about it.
"""

from __future__ import annotations

import copy

import pandas as pd

from quorix.dashboard.panels._registration import registered_model_name
from quorix.dashboard.panels.component import ParamMultiSelect, Select, build_alert
from quorix.dashboard.utils.project_events import listen

__all__ = ["PickersMixin"]


def own_copy(ds):
    """A data-set object of its own. Its frames are pandas copy-on-write copies: they share
    the original's memory until either side writes, so a panel on a large set costs no
    second copy of it. Everything else is copied deeply."""
    memo = {}
    for value in vars(ds).values():
        if isinstance(value, (pd.DataFrame, pd.Series)) and id(value) not in memo:
            memo[id(value)] = value.copy(deep=False)
    return copy.deepcopy(ds, memo)


def _alert(text, way_out=None):
    """A loading-error warning: ``text``, then (when given) what the user can do about it."""
    return build_alert(text, kind="warning", way_out=way_out, dismissible=False, class_="ma-2 qx-loading-error")


def _pick_handler(picker):
    """The call that runs ``picker``'s change handler with its current value, as the
    browser's change does; None while no handler is connected."""
    if isinstance(picker, Select):
        return None if getattr(picker, "_change_handler", None) is None else picker.fire_change
    if "vue_change_func" not in vars(picker):  # the multiple choice's own handler is connected per widget
        return None
    return lambda: picker.vue_change_func(list(picker.v_models or []))


class PickersMixin:
    """Data-set, data and model pickers of ``BasePanel`` and the loading behind them."""

    def _experiment_datasets(self):
        """The project's data-set names: the raw one, then the processed ones."""
        tags = self.experiment.get_mlflow_experiment().tags
        names = [tags.get("raw_dataset", "")] + tags.get("md_datasets", "").split(",")
        result = []
        for name in names:
            if name and name != "{}" and name not in result:
                result.append(name)
        return result

    def _use_dataset(self, name):
        """Make the registered data set ``name`` the panel's ``ds``: an object of its own (a
        copy of the project's raw data set when it is that one, else loaded from the registry)."""
        own = getattr(self.experiment, "ds", None)
        if self.ds is not None and self.ds is not own and self.ds.name == name and self.ds.data is not None:
            return
        if own is not None and own.name == name and own.data is not None:
            self.ds = own_copy(own)
        else:
            self.load_experiment_data(name=name)

    def _listen_to_project(self):
        name = getattr(self.experiment, "name", None)
        if isinstance(name, str):
            listen(name, self)

    def _picker_names(self, splitted):
        """The data-set names the picker offers: the project's, only the split ones with
        ``splitted`` (the others kept in ``_unsplit_datasets``)."""
        names = self._experiment_datasets()
        self._unsplit_datasets = []
        if splitted and names:
            from quorix.data.local_dataset import LocalDataSet

            registry = LocalDataSet().list_registered_data()
            split = {row["Name"] for row in registry.to_dict("records")
                     if (row.get("Tags") or {}).get("splitted") == "True"}
            self._unsplit_datasets = [name for name in names if name not in split]
            names = [name for name in names if name in split]
        return names

    def _picker_disabled(self, names):
        """A single-data-set project's picker is disabled while it has no choice to offer."""
        return bool(self.data_select_disable) and len(names) <= 1

    def get_dataset_select(self, splitted=False):
        """The data-set picker, kept as ``dataset_select``: one entry per data set of the project.

        By default every data set of the project is offered, the raw one first (the panels
        that describe or prepare data work on it).  With ``splitted`` only the data sets
        registered with a train-test split are offered (the panels that train and test
        models need one), the processed ones included.  The first entry becomes the
        panel's ``ds``.  Its "change" event carries the picked name.  With
        ``data_select_disable`` the picker is disabled while it offers one data set at most.
        """
        self._picker_splitted = splitted
        names = self._picker_names(splitted)
        self.dataset_list = names
        self.dataset_select = Select(label="Dataset", items=list(names), v_model=names[0] if names else None,
                                     disabled=self._picker_disabled(names), variant="outlined",
                                     density="compact", hide_details=True, class_="my-2 qx-dataset-select")
        if names:
            self._use_dataset(names[0])
        return self.dataset_select

    def project_changed(self):
        """The project's data sets or models changed: the pickers offer what it holds now.

        What a picker shows stays (also when the project no longer holds it), and so does
        the data set and the model the panel computes on.
        """
        picker = getattr(self, "dataset_select", None)
        if picker is not None:
            names = self._picker_names(getattr(self, "_picker_splitted", False))
            if picker.v_model is not None and picker.v_model not in names:
                names.append(picker.v_model)
            self.dataset_list = names
            picker.items = list(names)
            picker.disabled = self._picker_disabled(names)
            if picker.v_model is None and names:
                self._take_offered_dataset(picker, names[0])
        relate_data = getattr(self, "_model_data", None)
        if relate_data:
            before = list(self.model_list)
            self.model_list, self.related_models = self._registered_models(relate_data)
            appeared = [name for name in self.model_list if name not in before]
            # the target picker first: the pickers of other models follow the target
            for name in ("target_model_select", "model_select"):
                model_picker = getattr(self, name, None)
                if model_picker is not None:
                    self._follow_models(model_picker, name == self._taking_model_picker, appeared)

    # The picker that takes the model registered last when it shows none and a model appears.
    _taking_model_picker = "model_select"

    def _follow_models(self, picker, taking, appeared):
        """Offer the project's models in ``picker``: a chosen model the project no longer
        holds leaves the choice; a taking picker left without a model takes the one
        registered last when one appeared (a single one also when its model left). The
        panel's handler runs as after the user's change."""
        multiple = not isinstance(picker, Select)
        shown = list(picker.v_models or []) if multiple else ([] if picker.v_model in (None, []) else [picker.v_model])
        kept = [name for name in shown if name in self.model_list]
        picker.items = list(self.model_list)
        lost = kept != shown
        handler = _pick_handler(picker)
        if taking and handler is not None and not kept and self.model_list and (appeared or (lost and not multiple)):
            name = self.default_model()
            self._say_taken("%s is selected: the project's model registered last." % name, "qx-model-taken")
            kept, lost = [name], True
        if not lost:
            return
        if multiple:
            picker.v_models = kept
        else:
            picker.v_model = kept[0] if kept else None
        if handler is not None:
            self._run_pick_handler(handler)

    def _say_taken(self, text, note_class):
        """Say in the message area what a picker took by itself (in place of its earlier note)."""
        note = build_alert(text, kind="info", class_="ma-2 " + note_class)
        self._messages.children = [note] + [child for child in self._messages.children
                                            if note_class not in (getattr(child, "class_", "") or "")]

    def _run_pick_handler(self, handler):
        """Run a picker's handler as after the user's change; a failure shows in the panel."""
        try:
            handler()
        except (Exception, KeyboardInterrupt) as error:  # raised through a handler of another panel's click
            self._recover()
            self.show_failure(error)

    def _take_offered_dataset(self, picker, name):
        """Show ``name`` in the data-set picker that showed nothing, and say so: the panel's
        handler of a pick runs as for a pick by the user (a failure of it shows in the panel)."""
        text = ("%s is selected: the project's first data set with a train-test split." if self._picker_splitted
                else "%s is selected: the project's data set.") % name
        self._say_taken(text, "qx-dataset-taken")
        picker.v_model = name
        handler = _pick_handler(picker)
        if handler is None:
            self._use_dataset(name)  # no handler yet (the panel is not shown): the set is all there is to take
            self._refill_data_select()
            return
        self._run_pick_handler(handler)

    def _dataset_info(self):
        """Task type, feature names and target name of the panel's data set ("all_feature_names",
        "task_type", "feature_names", "target_name"); the project's, as ``get_dataset_info``
        gives them, while the panel holds no data."""
        if self.ds is not None and self.ds.data is not None:
            return {"all_feature_names": list(self.ds.all_feature_names), "task_type": self.ds.task_type,
                    "feature_names": list(self.ds.feature_names), "target_name": self.ds.target_feature_name}
        return self.experiment.get_dataset_info()

    def get_data_select(self, default="test", exclude=None):
        """The picker of a part of the data set ("main", "train", "test", extra data sets)."""
        if exclude is None:
            exclude = []
        elif isinstance(exclude, str):
            exclude = [exclude]
        items = [name for name in self.ds.get_data_list() if name not in exclude]
        value = default if default in items else (items[0] if items else None)
        select = Select(label="Data", items=items, v_model=value, variant="outlined", density="compact",
                        hide_details=True, class_="my-2 qx-data-select")
        select._qx_parts = (default, list(exclude))  # how the picker follows another data set
        return select

    def _refill_data_select(self):
        """The data-part picker ``data_select`` offers the parts of the panel's data set now.

        The part shown stays when the set has it, unless it was shown only for want of the
        picker's default part (a set without a split offers no "test"), which then takes
        its place; a part the set lacks gives way to the default, or to the first part.
        """
        select = getattr(self, "data_select", None)
        rule = getattr(select, "_qx_parts", None)
        if rule is None:
            return
        default, exclude = rule
        before = list(select.items or [])
        items = [name for name in self.ds.get_data_list() if name not in exclude]
        value = select.v_model
        if value not in items or (value != default and default not in before and default in items):
            value = default if default in items else (items[0] if items else None)
        select.items = items
        select.v_model = value

    def _registered_models(self, relate_data):
        """(names, name -> version) of the project's models registered on ``relate_data``:
        the entries of its "models" tag, oldest registration first, each at the last version
        the project registered there."""
        if not relate_data:
            return [], {}
        project_models = getattr(self.experiment, "registered_models", None)
        if project_models is not None:
            records = sorted(project_models(dataset=str(relate_data)), key=lambda record: record["Created"] or 0)
            return [record["Name"] for record in records], {record["Name"]: record["Version"] for record in records}
        # an experiment without a models listing: every model registered on the data set
        names, versions = [], {}
        frame = self.model_zoo.list_registered_models()
        for name in list(frame["Name"]) if len(frame) else []:
            rows = self.model_zoo.list_registered_models(name=name)
            matching = [int(row["Version"]) for row in rows.to_dict("records")
                        if (row.get("Tags") or {}).get("dataset") == relate_data]
            if matching:
                names.append(name)
                versions[name] = max(matching)
        return names, versions

    def default_model(self):
        """The model a single model picker starts on: the one registered last (None without models)."""
        return self.model_list[-1] if self.model_list else None

    def get_model_select(self, relate_data=None, multiple_select=True, load_model=True):
        """The picker of the registered models trained on ``relate_data``, kept as ``model_select``.

        Fills ``model_list`` and ``related_models`` (name -> version; see
        ``_registered_models``).  Multiple: a multiple choice (``v_models``, nothing chosen
        at first; ``models`` is []).  Single: a select of ``default_model()``, the model
        registered last, which is loaded as ``model`` (None when there is no model); with
        ``load_model`` false nothing is loaded and ``model`` stays as it is (for a panel
        that loads the chosen model itself).

        Called again with the same ``multiple_select``, it refills the picker it made
        before in place (items and value), so that a shown picker keeps its place in the
        navigation and its change handler.
        """
        self._model_data = relate_data  # the data set whose models the pickers offer
        self.model_list, self.related_models = self._registered_models(relate_data)
        existing = getattr(self, "model_select", None)
        if multiple_select:
            if type(existing) is ParamMultiSelect:
                existing.items = list(self.model_list)
                existing.v_models = []
            else:
                self.model_select = ParamMultiSelect(label="Models", items=list(self.model_list), v_models=[],
                                                     class_="my-2 qx-model-select")
            self.models = []
        else:
            first = self.default_model()
            if type(existing) is Select:
                existing.items = list(self.model_list)
                existing.v_model = first
            else:
                self.model_select = Select(label="Model", items=list(self.model_list), v_model=first,
                                           variant="outlined", density="compact", hide_details=True,
                                           class_="my-2 qx-model-select")
            if load_model:
                self.model = None if first is None else self.model_zoo.load_registered_model(
                    first, self.related_models[first])
        return self.model_select

    def load_related_model(self, name):
        """Load the registered model ``name`` at its latest version for the panel's data set
        (``related_models``), under its registered name."""
        return registered_model_name(self.model_zoo.load_registered_model(name=name,
                                                                          version=self.related_models[name]))

    def connect_pickers(self, dataset=None, data=None, model=None, model_picker=None, tab=None):
        """Connect the pickers' "change" events to handlers called as (widget, event, data).

        ``dataset`` goes to ``dataset_select``, ``data`` to ``data_select`` and ``model`` to
        ``model_picker`` (``model_select`` when None); ``tab`` replaces the tab selector's
        own handler, which shows the picked tab.  A handler left None is not connected.
        """
        if tab is not None:
            self.selected_item.on_event("change", tab)
        if dataset is not None:
            self.dataset_select.on_event("change", dataset)
        if data is not None:
            self.data_select.on_event("change", data)
        if model is not None:
            (self.model_select if model_picker is None else model_picker).on_event("change", model)

    def get_registered_data_name(self, item):
        """The registered data-set name behind a data-set picker entry, or None."""
        if isinstance(item, str) and item in self.dataset_list:
            return item
        return None

    def load_picked_dataset(self, item):
        """Load the registered data set behind a data-set picker entry as ``ds`` and return
        its name; an entry that names none returns None and ``ds`` stays."""
        name = self.get_registered_data_name(item)
        if name is not None:
            self.load_experiment_data(name=name)
            self._refill_data_select()
        return name

    def load_experiment_data(self, name):
        """Load the registered data set ``name`` as the panel's ``ds``."""
        from quorix.data.local_dataset import LocalDataSet

        ds = LocalDataSet()
        ds.load_registered_data(name)
        self.ds = ds
        return ds

    def get_loading_error(self, model_selected=None, require_protected=False):
        """Warnings to show instead of the tabs; empty when the panel can work.

        "Please select a registered dataset." when the panel has no data set (followed by
        where to make one when the picker left out the project's data sets for want of a
        train-test split);
        "Please select a model." when ``model_selected`` is given but empty (or holds
        None); "The dataset has no protected features." with ``require_protected`` when
        the data set has none (followed by where to mark them).
        """
        picker = getattr(self, "dataset_select", None)
        if self.ds is None or self.ds.data is None or (picker is not None and picker.v_model is None):
            if picker is not None and picker.v_model is None and self._unsplit_datasets:
                return [_alert("Please select a registered dataset.", (
                    "No data set of the project has a train-test split yet (%s): process one in the data "
                    "processing panel (exp.data_process()) with \"Train-Test Split\" ticked."
                    % ", ".join(self._unsplit_datasets)))]
            return [_alert("Please select a registered dataset.")]
        errors = []
        if model_selected is not None:
            chosen = list(model_selected) if isinstance(model_selected, (list, tuple)) else [model_selected]
            if not chosen or any(item is None or item == "" for item in chosen):
                errors.append(_alert("Please select a model."))
        if require_protected and not list(self.ds.protected_feature_names or []):
            errors.append(_alert("The dataset has no protected features.", (
                "Mark them with \"Set Protected Features\" in the data processing panel "
                "(exp.data_process()) and process the data set again.")))
        return errors
