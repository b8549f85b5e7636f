"""The model leaderboards shared by the model panels (training, registered models, tuning).

``LeaderboardMixin`` is mixed into a panel class beside ``BasePanel``::

    class ModelLeaderboardPanel(LeaderboardMixin, BasePanel): ...

It computes nothing itself: scores come from the test suite's accuracy comparison, the
model lists and the models from the panel's model zoo, the project's data sets from the
experiment's tags.  It reads four panel attributes and changes none of them:

``ds``
    the panel's current data set (its ``name``; without an experiment also its
    ``list_registered_data``);
``experiment``
    the dashboard project, or None;
``model_zoo``
    the panel's ``LocalModelZoo`` (``list_registered_models``, ``load_registered_model``,
    ``models``, ``get_model``);
``model_param_dict``
    the panel's own parameter table (class name -> parameter name -> row), made by
    ``_complete_model_param_dict``; only its keys are read here.

Leaderboards (data frames):

- ``_get_leaderboard(model_list)``: one row per model, "Model" (the model's name up to
  its last "-", which drops the version a loaded registered model carries), then
  "train <metric>" and "test <metric>" for each of MSE, MAE, AUC and ACC the comparison
  reports; lowest "test MSE" first, else highest "test AUC" first.
- ``_get_registered_leaderboard()``: the project's models on the panel's data set (the
  entries of its "models" tag), when that data set belongs to the project; each scored at
  the last version the project registered there.  Another project's versions of the same
  registered name are not the project's.
- ``_get_trained_leaderboard()``: every model registered on the panel's data set, by any
  project: one row per model and project, with a "Project" column after "Model".

A model that cannot be loaded is left out of a leaderboard (with a warning); an empty
leaderboard is a frame without rows and columns.

Parameter tables (model name -> {"desserts": [[parameter, value text], ...], "headers":
["Parameter", "Value"]}), the ``item_to_edit`` of the model tables:

- ``_get_registered_model_params()``: every model of the registered leaderboard, at the
  version it scores; a model that cannot be loaded gets an empty table.
- ``_get_trained_model_params()``: every model of the panel's zoo, by zoo name.

Table shapes (numbers rounded to 4 decimals, NaN and infinities shown empty):

- ``_leaderboard_rows(frame)`` / ``list(frame.columns)``: list rows and text headers
  (``QuorixRegisterTable``, ``QuorixRegisteredTable``);
- ``_leaderboard_items(frame)`` / ``_leaderboard_headers(frame)``: row mappings and
  header descriptors ending with "Parameter" and "Delete" (``QuorixRegisteredDataTable``);
- ``_fill_registered_table(table, shape)``: the registered leaderboard and its parameter
  tables written into a table widget in either shape ("desserts" or "items"); when the
  project's models change (``project_changed``) the table written last is written again
  if the models it lists are no longer the project's.

Actions and helpers:

- ``_delete_registered_model(name)``: deletes through ``Experiment.delete_model`` with the
  panel's current data-set name, the one the listed models were registered on.
- ``default_model_name(display_name)``: the model name proposed for a model type, one the
  panels accept.
- ``_model_name_problem(name)``: the message refusing a typed model name before anything
  is trained ("There can not be space in model name", or the store's own refusal), or
  None for a usable name.
- ``_complete_model_param_dict(feature_names)``: the panel's own deep copy of
  ``MODEL_PARAM_DICT`` with "output", "label" and the monotonicity choices filled in;
  ``_set_monotone_choices(feature_names)`` refreshes those choices later.
"""

from __future__ import annotations

import copy
import math
import numbers
import warnings

import ipyvuetify as v
import numpy as np
import pandas as pd

from quorix.dashboard.panels.config import MODEL_PARAM_DICT
from quorix.testsuite.validation_suite import LocalTestSuite as TestSuite
from quorix.utils.registry import check_store_name, model_versions_

__all__ = ["LeaderboardMixin", "LEADERBOARD_METRICS", "MONOTONE_ROWS", "SPACE_MESSAGE", "PARAM_HEADERS", "card_title",
           "card_row", "default_model_name"]

# Metrics that become leaderboard columns, when the comparison reports them.
LEADERBOARD_METRICS = ("MSE", "MAE", "AUC", "ACC")
MONOTONE_ROWS = ("mono_increasing_list", "mono_decreasing_list")
SPACE_MESSAGE = "There can not be space in model name"
PARAM_HEADERS = ["Parameter", "Value"]


def default_model_name(display_name):
    """The model name a panel proposes for a model type: its display name with "_" for
    every space (a model name holds no space)."""
    return str(display_name).replace(" ", "_")


def registered_name(name):
    """The name up to its last "-" (a loaded registered model is named "<name>-<version>")."""
    return "-".join(str(name).split("-")[:-1])


def table_cell(value):
    """A cell as the browser gets it: numbers rounded to 4 decimals, NaN and infinities None."""
    if value is None or isinstance(value, str):
        return value
    if isinstance(value, (bool, np.bool_)):
        return bool(value)
    if isinstance(value, numbers.Integral):
        return int(value)
    if isinstance(value, numbers.Real):
        number = float(value)
        if math.isnan(number) or math.isinf(number):
            return None
        return round(number, 4)
    if value is pd.NaT or value is pd.NA:
        return None
    return value


def card_title(text):
    """The title line of a model panel's card."""
    return v.Html(tag="div", class_="text-subtitle1", style_="font-size: 20px", children=[text])


def card_row(children):
    """A card's content row: inside the card's padding, scrolling sideways when a table is wider."""
    return v.Row(align="center", class_="ma-0", style_="overflow-x: auto", children=list(children))


def _value_text(value):
    return value if isinstance(value, str) else str(value)


class LeaderboardMixin:
    """Leaderboards, parameter tables and model-table helpers of the model panels.

    See the module's documentation for the attributes it reads and what each operation
    returns.
    """

    # ----------------------------------------------------------------------------------
    # Parameter table
    # ----------------------------------------------------------------------------------

    def _complete_model_param_dict(self, feature_names):
        """The panel's own copy of ``MODEL_PARAM_DICT``, completed for its data set.

        Every row gets "output" (its default converted by ``render_param``) and a "label"
        (the parameter's name when it has none); the monotonicity rows offer
        ``feature_names``.  The shared table is never written.
        """
        table = copy.deepcopy(MODEL_PARAM_DICT)
        _fill_monotone(table, feature_names)
        for rows in table.values():
            for key, row in rows.items():
                row["output"] = self.render_param(row["default"], row["type"])
                if "label" not in row:
                    row["label"] = key
        return table

    def _set_monotone_choices(self, feature_names):
        """Offer ``feature_names`` in the monotonicity rows of the panel's parameter table."""
        _fill_monotone(self.model_param_dict, feature_names)

    # ----------------------------------------------------------------------------------
    # Leaderboards
    # ----------------------------------------------------------------------------------

    def _get_leaderboard(self, model_list):
        """Train and test scores of fitted models on the panel's data set, best first."""
        model_list = list(model_list)
        suite = TestSuite(self.ds, models=model_list)
        value = suite.compare_accuracy_table(train_dataset="train", test_dataset="test", metric=None).value
        labels = list(value)
        names = labels
        if len(labels) == len(model_list):
            # One entry per model, in list order: show each model's own name (the
            # comparison tells models of equal names apart by a suffix of its own).
            names = [model.name if isinstance(getattr(model, "name", None), str) else label
                     for model, label in zip(model_list, labels)]
        rows, columns = [], ["Model"]
        for name, label in zip(names, labels):
            columns = ["Model"]
            row = [registered_name(name)]
            for metric, scores in value[label].items():
                if metric in LEADERBOARD_METRICS:
                    row += [scores["train"], scores["test"]]
                    columns += ["train " + metric, "test " + metric]
            rows.append(row)
        frame = pd.DataFrame(rows, columns=columns)
        if "test MSE" in frame.columns:
            frame = frame.sort_values("test MSE", ascending=True, na_position="last", kind="stable")
        elif "test AUC" in frame.columns:
            frame = frame.sort_values("test AUC", ascending=False, na_position="last", kind="stable")
        return frame

    def _project_datasets(self):
        """The names of the project's data sets: the raw one, then the processed ones."""
        if self.experiment is None:
            return list(self.ds.list_registered_data()["Name"])
        tags = self.experiment.get_mlflow_experiment().tags
        return [tags.get("raw_dataset", "")] + tags.get("md_datasets", "").split(",")

    def _qualifying_versions(self, datasets=None):
        """Registered name -> the version scored for the panel's data set.

        With ``datasets`` (the project's data sets) and an experiment: the project's own
        models on the panel's data set, when that data set is one of ``datasets``: the
        entries of the project's "models" tag, each at the last version the project
        registered there.  Otherwise every registered model with a version tagged with the
        panel's data set, at the last such version.
        """
        if datasets is not None and self.experiment is not None:
            if self.ds.name not in datasets:
                return {}
            return {record["Name"]: record["Version"] for record in self.experiment.registered_models(
                dataset=str(self.ds.name))}
        return {name: version for name, version, _ in self._dataset_versions()}

    def _dataset_versions(self):
        """(name, version, project) of every model registered on the panel's data set, by
        any project: the last version of each name and project (project None where no
        record names it), in the registry's order."""
        found = {}
        for name, rows in model_versions_(self.model_zoo.mlflow_client).items():
            for row in rows:
                if row["Dataset"] == self.ds.name:
                    found[(name, row["Project"])] = row["Version"]
        return [(name, version, project) for (name, project), version in found.items()]

    def _load_model(self, name, version=None):
        """The registered model, or None (with a warning) when it cannot be loaded."""
        try:
            if version is None:
                return self.model_zoo.load_registered_model(name)
            return self.model_zoo.load_registered_model(name=name, version=version)
        except Exception as error:  # a broken or vanished model must not hide the others
            warnings.warn("Registered model %s cannot be loaded and is not listed: %s" % (name, error),
                          RuntimeWarning, stacklevel=3)
            return None

    def _loaded(self, versions):
        """{name: loaded model} of a version map, leaving out the models that cannot be loaded."""
        loaded = {}
        for name, version in versions.items():
            model = self._load_model(name, version)
            if model is not None:
                loaded[name] = model
        return loaded

    def _leaderboard_of(self, versions):
        models = list(self._loaded(versions).values())
        if not models:
            return pd.DataFrame()
        return self._get_leaderboard(models)

    def _get_registered_leaderboard(self):
        """The project's registered models of the panel's data set, when it belongs to the project."""
        return self._leaderboard_of(self._qualifying_versions(self._project_datasets()))

    def _get_trained_leaderboard(self):
        """The registered models of the panel's data set, whichever project registered them:
        one row per model and project, with the column "Project" after "Model" ("" where
        no record names the project)."""
        models, projects = [], []
        for name, version, project in self._dataset_versions():
            model = self._load_model(name, version)
            if model is not None:
                models.append(model)
                projects.append("" if project is None else project)
        if not models:
            return pd.DataFrame()
        frame = self._get_leaderboard(models)
        frame.insert(1, "Project", [projects[position] for position in frame.index])
        return frame

    # ----------------------------------------------------------------------------------
    # Parameter tables
    # ----------------------------------------------------------------------------------

    def _param_rows(self, model):
        wanted = self.model_param_dict.get(type(model).__name__)
        if wanted is None:
            return []
        return [[key, _value_text(value)] for key, value in model.get_params().items() if key in wanted]

    def _params_of(self, loaded):
        return {name: {"desserts": [] if model is None else self._param_rows(model), "headers": list(PARAM_HEADERS)}
                for name, model in loaded.items()}

    def _get_registered_model_params(self):
        """Parameter table of every model of the registered leaderboard, at the version it scores."""
        versions = self._qualifying_versions(self._project_datasets())
        loaded = self._loaded(versions)
        return self._params_of({name: loaded.get(name) for name in versions})

    def _get_trained_model_params(self):
        """Parameter table of every model of the panel's zoo, by zoo name."""
        result = {}
        for name in list(self.model_zoo.models):
            rows = self._param_rows(self.model_zoo.get_model(name))
            result[name] = {"desserts": rows, "headers": list(PARAM_HEADERS)}
        return result

    # ----------------------------------------------------------------------------------
    # Table shapes
    # ----------------------------------------------------------------------------------

    @staticmethod
    def _leaderboard_rows(frame):
        """The frame's rows as lists of cells (4 decimals)."""
        return [[table_cell(cell) for cell in row] for row in frame.itertuples(index=False, name=None)]

    @staticmethod
    def _leaderboard_items(frame):
        """The frame's rows as mappings from column name to cell (4 decimals)."""
        columns = [str(column) for column in frame.columns]
        return [dict(zip(columns, (table_cell(cell) for cell in row)))
                for row in frame.itertuples(index=False, name=None)]

    @staticmethod
    def _leaderboard_headers(frame):
        """One header per column, then the parameter and delete columns."""
        headers = [{"text": str(column), "value": str(column)} for column in frame.columns]
        return headers + [{"text": "Parameter", "value": "param"}, {"text": "Delete", "value": "delete"}]

    def _fill_registered_table(self, table, shape="desserts"):
        """Write the registered leaderboard and its parameter tables into ``table``.

        ``shape`` "desserts": list rows and text headers; "items": row mappings and header
        descriptors.  The leaderboard is computed before the parameter tables.  A table that
        shows these very models, scored on the same data set, is left as it is.
        """
        versions = self._qualifying_versions(self._project_datasets())
        shown = getattr(self, "_registered_shown", None)
        if shown is not None and shown[0] is table and shown[1] == shape and shown[2] is self.ds and (
                shown[3] == versions):
            return shown[4]
        loaded = self._loaded(versions)  # each model loaded once, for its row and its parameters
        frame = self._get_leaderboard(list(loaded.values())) if loaded else pd.DataFrame()
        if shape == "items":
            table.items = self._leaderboard_items(frame)
            table.headers = self._leaderboard_headers(frame)
        else:
            table.desserts = self._leaderboard_rows(frame)
            table.headers = [str(column) for column in frame.columns]
        table.item_to_edit = self._params_of({name: loaded.get(name) for name in versions})
        self._registered_shown = (table, shape, self.ds, versions, frame)
        return frame

    def project_changed(self):
        """The project's models changed: a registered-model table shown lists them as they are now."""
        super().project_changed()
        shown = getattr(self, "_registered_shown", None)
        if shown is not None:
            self._fill_registered_table(shown[0], shown[1])

    # ----------------------------------------------------------------------------------
    # Actions
    # ----------------------------------------------------------------------------------

    def _delete_registered_model(self, name):
        """Delete the registered model ``name`` of the panel's data set from the project and the store."""
        self.experiment.delete_model(name=name, dataset=self.ds.name)

    @staticmethod
    def _model_name_problem(name):
        """Why a typed model name cannot be used (the text to show), or None."""
        text = "" if name is None else str(name)
        if " " in text:
            return SPACE_MESSAGE
        try:
            check_store_name(text, "Model name")
        except ValueError as refused:
            return str(refused)
        return None


def _fill_monotone(table, feature_names):
    for rows in table.values():
        for key in MONOTONE_ROWS:
            if key in rows:
                rows[key]["info"] = list(feature_names)
