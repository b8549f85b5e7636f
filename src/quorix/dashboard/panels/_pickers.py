"""The panel's pickers: the data set, the part of it and the registered models, and their loading.

``get_loading_error`` says what is missing before a panel can show its tabs (no data set,
no model chosen, no protected feature), as warnings with what the user can do about it.
"""

from __future__ import annotations

import ipyvuetify as v

from quorix.dashboard.panels._registration import registered_model_name
from quorix.dashboard.panels.component import ParamMultiSelect, Select

__all__ = ["PickersMixin"]


def _alert(text, way_out=None):
    """A loading-error alert: ``text``, then (when given) what the user can do about it."""
    children = [text]
    if way_out is not None:
        children.append(v.Html(tag="div", class_="text-caption qx-way-out", children=[way_out]))
    return v.Alert(type="warning", children=children, density="compact", variant="tonal",
                   class_="ma-2 qx-loading-error")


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
        """Make the registered data set ``name`` the panel's ``ds`` (the project's own when it is that one)."""
        if self.ds is not None and self.ds.name == name and self.ds.data is not None:
            return
        own = self.experiment.ds
        if own.name == name and own.data is not None:
            self.ds = own
        else:
            self.load_experiment_data(name=name)

    def get_dataset_select(self, splitted=False):
        """The data-set picker, kept as ``dataset_select``: one entry per data set of the project.

        By default every data set of the project is offered, the raw one first (the panels
        that describe or prepare data work on it).  With ``splitted`` only the data sets
        registered with a train-test split are offered (the panels that train and test
        models need one).  The first entry becomes the panel's ``ds``.  Its "change" event
        carries the picked name.
        """
        names = self._experiment_datasets()
        self._unsplit_datasets = []
        if splitted and names:
            from quorix.data.local_dataset import LocalDataSet

            registry = LocalDataSet().list_registered_data()
            split = {row["Name"] for row in registry.to_dict("records")
                     if (row.get("Tags") or {}).get("splitted") == "True"}
            self._unsplit_datasets = [name for name in names if name not in split]
            names = [name for name in names if name in split]
        self.dataset_list = names
        self.dataset_select = Select(label="Dataset", items=list(names), v_model=names[0] if names else None,
                                     disabled=bool(self.data_select_disable), variant="outlined",
                                     density="compact", hide_details=True, class_="my-2 qx-dataset-select")
        if names:
            self._use_dataset(names[0])
        return self.dataset_select

    def get_data_select(self, default="test", exclude=None):
        """The picker of a part of the data set ("main", "train", "test", extra data sets)."""
        if exclude is None:
            exclude = []
        elif isinstance(exclude, str):
            exclude = [exclude]
        items = [name for name in self.ds.get_data_list() if name not in exclude]
        value = default if default in items else (items[0] if items else None)
        return Select(label="Data", items=items, v_model=value, variant="outlined", density="compact",
                      hide_details=True, class_="my-2 qx-data-select")

    def _registered_models(self, relate_data):
        """(names, name -> latest version) of the registered models trained on ``relate_data``."""
        if not relate_data:
            return [], {}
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

    def get_model_select(self, relate_data=None, multiple_select=True, load_model=True):
        """The picker of the registered models trained on ``relate_data``, kept as ``model_select``.

        Fills ``model_list`` and ``related_models`` (name -> latest version).  Multiple:
        a multiple choice (``v_models``, nothing chosen at first; ``models`` is []).
        Single: a select of the first model, which is loaded as ``model`` (None when
        there is no model); with ``load_model`` false nothing is loaded and ``model``
        stays as it is (for a panel that loads the chosen model itself).

        Called again with the same ``multiple_select``, it refills the picker it made
        before in place (items and value), so that a shown picker keeps its place in the
        navigation and its change handler.
        """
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
            first = self.model_list[0] if self.model_list else None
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
