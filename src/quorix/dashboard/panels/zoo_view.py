"""The model-training panel: train models of the package's types on a project's data set,
rank them, register them for the project and delete registered ones.

The panel has one tab, "Training": a card of the chosen model type's parameters, the model
name with the Train button, the leaderboard of the models trained in this panel (each with
its parameters and a register button) and the leaderboard of the models registered for the
data set (each with its parameters and a delete button).  Training runs in the panel's own
model zoo, which records into the tracking-store experiment "<data set>:<project>" and is
replaced by an empty one whenever another data set is picked.
"""

from __future__ import annotations

import ipyvuetify as v
import pandas as pd  # noqa: F401  (the leaderboards are data frames)

from quorix.dashboard.custom_widgets import QuorixRegisteredTable, QuorixRegisterTable
from quorix.dashboard.panels._leaderboard import LeaderboardMixin, card_row, card_title, default_model_name
from quorix.dashboard.panels.base import BasePanel
from quorix.dashboard.panels.component import Select, TextField, build_alert, custom_snackbar, get_param_widget
from quorix.dashboard.panels.config import (
    MODEL_DICT,
    MODEL_NAME_DICT,
    MISSING_VALUE_TYPES,
    MODEL_NAME_GENERAL,
    MODEL_PARAM_DICT,  # noqa: F401  (each panel works on its own copy)
    MONOTONE_CLASSES,
)
from quorix.models.model_catalog import LocalModelZoo as ModelZoo
from quorix.testsuite.validation_suite import LocalTestSuite as TestSuite  # noqa: F401  (leaderboards)
from quorix.utils.calls import compiled

__all__ = ["ModelZooPanel"]

# Classes that are told the data set's feature names and types.
_FEATURE_AWARE = ("QxElasticNet", "QxLogisticRegression", "QxGAMINetRegressor", "QxGAMINetClassifier")

# Trained-model leaderboard layouts: the zoo's columns taken, in order, and the sort.
_REGRESSION_LAYOUT = ("index", "start_time", "Duration", "train MSE", "test MSE", "train MAE", "test MAE")
_CLASSIFICATION_LAYOUT = ("index", "start_time", "Duration", "train AUC", "test AUC", "train ACC", "test ACC")


class ModelZooPanel(LeaderboardMixin, BasePanel):
    """Panel for training and registering models"""

    @compiled
    def __init__(self, experiment, data_select_disable: bool = False, param_dict: dict = None):
        super().__init__(experiment=experiment, data_select_disable=data_select_disable, param_dict=param_dict)
        self.get_dataset_select(splitted=True)
        self.model_zoo = self._new_zoo()
        self.inverse_name_dict = {name: key for key, name in MODEL_NAME_GENERAL.items()}
        self.model_type_select = Select(class_="my-2", required=True, density="compact", variant="outlined",
                                        hide_details=True, v_model="XGBoost", label="Model Type",
                                        items=list(MODEL_NAME_GENERAL.values()))
        info = self._dataset_info()
        task_type, feature_names = info["task_type"], info["feature_names"]
        self.model_type = self.inverse_name_dict[self.model_type_select.v_model]
        self.model_obj = MODEL_NAME_DICT[self.model_type][0 if task_type == "Regression" else 1]
        self.model_name = default_model_name(MODEL_NAME_GENERAL[self.model_type])
        if param_dict is None:
            self.param_dict = {"train": {}}
            self.sort_out_param()
        self.switch_dict = {
            "train": {
                "display_name": "Training",
                "panel_func": self._train_panel,
                "update_func": None,
                "icon": "mdi-application",
                "output_area": [],
                "latest_result": None,
            }
        }
        if self.ds.data is not None:
            # The constraints are built over the panel's data set: offer its features.
            feature_names = self.ds.feature_names
        self.model_param_dict = self._complete_model_param_dict(feature_names)
        self.name_wid = TextField(label="Model Name", class_="ml-3 mr-3", v_model=self.model_name, required=True,
                                  hide_details=True, density="compact", variant="outlined")
        self.distribution_msg = None
        self.initial_params = []
        self.leaderboard_out = QuorixRegisteredTable(style_="width: 100%")

        def delete_model(data):
            self._delete_registered_model(data[0])
            self._fill_registered_table(self.leaderboard_out, "desserts")
            if not self.leaderboard_out.desserts:
                self.register_card.hide()

        self.leaderboard_out.on_click(delete_model)
        self.repeated_model_dict = {}
        self._train_alerts = []  # the refusals the last Train click showed

    def _new_zoo(self):
        """An empty zoo on the panel's data set, recording into "<data set>:<project>"."""
        return ModelZoo(self.ds, experiment_name=str(self.ds.name) + ":" + self.experiment.name)

    def _class_for(self, model_type):
        pair = MODEL_NAME_DICT[model_type]
        return pair[0] if self.ds.task_type == "Regression" else pair[1]

    # ----------------------------------------------------------------------------------
    # Model parameters
    # ----------------------------------------------------------------------------------

    def _update_model_params(self):
        """One input widget per parameter of the current class, each in its own column."""
        widgets = []
        for key, row in self.model_param_dict[self.model_obj].items():
            widgets.append(get_param_widget(label=row["label"], default=row["default"], type=row["type"],
                                            info=row.get("info"), hide_details=True, class_="my-2"))
        columns = [v.Col(class_="d-flex py-0", cols="12", sm="4", children=[widget]) for widget in widgets]
        self.initial_params = widgets
        return columns

    def _number_problems(self):
        """Why number fields of the model's parameters hold no usable number (the base's rule)."""
        rows = self.model_param_dict[self.model_obj]
        return self.field_problems(rows, dict(zip(rows, self.initial_params)))

    def _render_params(self):
        """The widgets' values as the keyword arguments of the model class."""
        changed_params = {}
        if self.model_obj in _FEATURE_AWARE:
            changed_params["feature_names"] = self.ds.feature_names
            changed_params["feature_types"] = self.ds.feature_types
        for position, (key, row) in enumerate(self.model_param_dict[self.model_obj].items()):
            value = self.initial_params[position].v_model
            if row["type"] is list:
                if self.model_obj in MONOTONE_CLASSES:
                    increasing = list(self.initial_params[-2].v_model or [])
                    decreasing = list(self.initial_params[-1].v_model or [])
                    changed_params["monotone_constraints"] = tuple(
                        1 if name in increasing else (-1 if name in decreasing else 0)
                        for name in self.ds.feature_names)
                else:
                    changed_params[key] = list(value or [])
            elif isinstance(value, str) and value == "None":
                changed_params[key] = None
            else:
                changed_params[key] = self.render_param(value, row["type"])
        if self.model_type == "catboost":
            changed_params["silent"] = True
        if self.model_type == "lgbm":
            changed_params["verbose"] = -1
        return changed_params

    # ----------------------------------------------------------------------------------
    # The training tab
    # ----------------------------------------------------------------------------------

    def _train_panel(self):
        """Build the training tab's content (once per empty output area)."""
        entry = self.switch_dict["train"]
        if entry["output_area"]:
            return
        model_train_progress = v.ProgressLinear(indeterminate=True, style_="width: 80%; margin: 20px")
        model_train_progress.hide()
        train_btn = v.Btn(color="primary", class_="my-6 ml-3 mr-3", style_="width: 100%", children=["Train"])
        param_columns = self._update_model_params()
        table_out = QuorixRegisterTable(style_="width: 100%")

        def register_model(data):
            table_out.disable_click = True
            self.register_card.show()
            self.experiment.register_model(name=data[0], modelzoo=self.model_zoo)
            self._fill_registered_table(self.leaderboard_out, "desserts")
            self.snackbar.v_model = True
            table_out.disable_click = False

        table_out.on_click(register_model)
        self.param_row = card_row(param_columns)
        param_card = v.Card(class_="my-1 px-4 pt-4", children=[card_title("Model Parameters"), self.param_row])
        trained_card = v.Card(class_="my-2 px-4 pt-4", children=[
            card_title("Trained Model Leaderboard"), card_row([table_out])])
        self.register_card = v.Card(class_="mb-2 px-4 pt-4 mt-4", children=[
            card_title("Registered Model Leaderboard"), card_row([self.leaderboard_out])])
        content = [
            param_card,
            v.Row(align="center", children=[
                v.Col(class_="d-flex pt-2 pb-0", cols="12", sm="3", children=[self.name_wid]),
                v.Col(class_="d-flex pt-2 pb-0", cols="12", sm="3", children=[train_btn]),
            ]),
            v.Row(align="center", children=[model_train_progress]),
            trained_card,
            self.register_card,
            v.Row(align="center"),
        ]
        trained_card.hide()
        self._fill_registered_table(self.leaderboard_out, "desserts")
        if self.leaderboard_out.desserts:
            self.register_card.show()
        else:
            self.register_card.hide()

        def train_model(widget, event, data):
            model_train_progress.show()
            try:
                self._train(table_out, trained_card, model_train_progress)
            finally:
                model_train_progress.hide()

        train_btn.on_event("click", train_model)
        # The widgets of the shown tab, for the panel's own handlers and for tests.
        self.train_btn, self.table_out, self.trained_card = train_btn, table_out, trained_card
        self.model_train_progress = model_train_progress
        entry["output_area"] = content

    def _message(self, widget):
        """Add ``widget`` to the panel's message container."""
        container = self.whole_panel.children[0].children[-2]
        container.children = list(container.children) + [widget]

    def _train_alert(self, alert):
        """Show a refusal of the Train click; it stays until the next click of Train."""
        alert.closable = True
        self._train_alerts.append(alert)
        self._message(alert)

    def _clear_train_alerts(self):
        container = self.whole_panel.children[0].children[-2]
        gone = {id(alert) for alert in self._train_alerts}
        container.children = [child for child in container.children if id(child) not in gone]
        self._train_alerts = []

    def _train(self, table_out, trained_card, model_train_progress):
        """One click of Train: build, name, train, and show every model of the zoo."""
        self._clear_train_alerts()  # the refusals of the previous click are answered or repeated now
        missing = self.get_loading_error()
        if missing:  # no data set to train on: say so instead of failing inside the zoo
            for alert in missing:
                self._train_alert(alert)
            return
        problems = self._number_problems()
        if problems:  # nothing is built or trained
            model_train_progress.hide()
            self.show_alert(" ".join(problems))
            return
        params = self._render_params()
        self.model = MODEL_DICT[self.model_obj](**params)
        typed = self.name_wid.v_model
        problem = self._missing_cells_problem() or self._model_name_problem(typed)
        if problem is not None:
            model_train_progress.hide()
            self._train_alert(build_alert(problem, class_="my-0"))
            return
        if typed in self.model_zoo.list_model_names():
            self.repeated_model_dict[typed] = self.repeated_model_dict.get(typed, 1) + 1
            final_name = typed + "_v" + str(self.repeated_model_dict[typed])
        else:
            final_name = typed
        self.model_zoo.add_model(self.model, name=final_name)
        try:
            self.model_zoo.train(final_name)
        except BaseException:  # nothing untrained stays in the zoo; the click shows the error
            self.model_zoo.models.pop(final_name, None)
            raise
        model_train_progress.hide()
        frame = self._trained_layout(self.model_zoo.leaderboard())
        table_out.desserts = self._leaderboard_rows(frame)
        table_out.headers = [str(column) for column in frame.columns]
        table_out.item_to_edit = self._get_trained_model_params()
        trained_card.show()

    def _missing_cells_problem(self):
        """Why the chosen model type cannot train on the data set's missing cells, or None."""
        if self.model_type in MISSING_VALUE_TYPES:
            return None
        features = list(self.ds.feature_names)
        missing = [name for name in features if self.ds.data[name].isna().any()]
        if not missing:
            return None
        able = ", ".join(MODEL_NAME_GENERAL[key] for key in MISSING_VALUE_TYPES if key in MODEL_NAME_GENERAL)
        return ("%s cannot train on missing cells, and %s %s them. Impute them in the data processing panel "
                "(exp.data_process(), Imputation) and process the data set again, or train %s."
                % (MODEL_NAME_GENERAL[self.model_type], ", ".join(missing), "has" if len(missing) == 1 else "have",
                   able))

    @staticmethod
    def _trained_layout(board):
        """The zoo's leaderboard in the shown layout: name, start, duration, two metrics."""
        board = board.rename_axis("index").reset_index()
        if "test MSE" in board.columns:
            layout, sort_by, ascending = _REGRESSION_LAYOUT, "test MSE", True
        elif "test AUC" in board.columns:
            layout, sort_by, ascending = _CLASSIFICATION_LAYOUT, "test AUC", False
        else:  # no metric the layouts know: the scores as recorded, unsorted
            layout = ("index", "start_time", "Duration") + tuple(
                c for c in board.columns if str(c).startswith(("train ", "test ")))
            sort_by, ascending = None, True
        frame = board[[c for c in layout if c in board.columns]].copy()
        for column in frame.columns[2:]:
            frame[column] = pd.to_numeric(frame[column], errors="coerce").astype(float).round(4)
        if sort_by is not None:
            frame = frame.sort_values(sort_by, ascending=ascending, na_position="last", kind="stable")
        return frame.rename(columns={"index": "Model", "start_time": "Start Time"})

    # ----------------------------------------------------------------------------------
    # Showing the panel
    # ----------------------------------------------------------------------------------

    def show_panel(self):
        """Get whole model panel"""
        nav = self.navigator(title="Model Training", select_list=[self.dataset_select, self.model_type_select])
        self.panel_template(nav)
        self.navigation_on_top()
        self.initialize_panel()
        self.snackbar = custom_snackbar("Model Registered")
        self._message(self.snackbar)

        def connect_data(widget, event, data):
            if self.load_picked_dataset(data) is not None:
                # The monotonicity choices follow the data set the constraints are built for.
                self._set_monotone_choices(self.ds.feature_names)
            self.model_zoo = self._new_zoo()
            self.model = None
            self.model_obj = self._class_for(self.model_type)
            self.initialize_panel()

        def change_model_type(widget, event, data):
            self.model = None
            self.model_type = self.inverse_name_dict[data]
            self.model_obj = self._class_for(self.model_type)
            self.model_name = default_model_name(MODEL_NAME_GENERAL[self.model_type])
            self.param_row.children = self._update_model_params()
            self.name_wid.v_model = self.model_name

        self.dataset_select.on_event("change", connect_data)
        self.model_type_select.on_event("change", change_model_type)
        return self.whole_panel
