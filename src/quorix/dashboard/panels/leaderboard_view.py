"""The registered-model leaderboard panel: the models registered for a project's data set,
ranked by their train and test scores, each with its parameters and a delete button.

The panel lists and loads the registered models through its own model zoo, which records
into the tracking-store experiment "<data set>:<project>" and is built anew whenever another
data set is picked.
"""

from __future__ import annotations

import ipyvuetify as v
import pandas as pd  # noqa: F401  (the leaderboards are data frames)

from quorix.dashboard.custom_widgets import QuorixRegisteredDataTable
from quorix.dashboard.panels._leaderboard import LeaderboardMixin, card_row, card_title
from quorix.dashboard.panels.base import BasePanel
from quorix.dashboard.panels.config import MODEL_PARAM_DICT  # noqa: F401  (each panel works on its own copy)
from quorix.models.model_catalog import LocalModelZoo as ModelZoo
from quorix.testsuite.validation_suite import LocalTestSuite as TestSuite  # noqa: F401  (leaderboards)
from quorix.utils.calls import compiled

__all__ = ["ModelLeaderboardPanel"]


class ModelLeaderboardPanel(LeaderboardMixin, BasePanel):
    """Panel for registered models leaderboard"""

    @compiled
    def __init__(self, experiment, data_select_disable: bool = False, param_dict: dict = None):
        super().__init__(experiment=experiment, data_select_disable=data_select_disable, param_dict=param_dict)
        self.get_dataset_select(splitted=True)
        self.model_zoo = self._new_zoo()
        feature_names = self._dataset_info()["feature_names"]
        if param_dict is None:
            self.param_dict = {"leaderboard": {}}
            self.sort_out_param()
        self.switch_dict = {
            "leaderboard": {
                "display_name": "Training",
                "panel_func": self._leaderboard_view,
                "update_func": None,
                "icon": "mdi-application",
                "output_area": [],
                "latest_result": None,
            }
        }
        self.model_param_dict = self._complete_model_param_dict(feature_names)
        self.leaderboard_out = QuorixRegisteredDataTable(style_="width: 100%")

        def delete_model(data):
            # One click deletes: no confirmation is asked.
            self._delete_registered_model(data["Model"])
            self._fill_registered_table(self.leaderboard_out, "items")

        self.leaderboard_out.on_click(delete_model)

    def _new_zoo(self):
        """A zoo on the panel's data set, recording into "<data set>:<project>"."""
        return ModelZoo(self.ds, experiment_name=str(self.ds.name) + ":" + self.experiment.name)

    def _leaderboard_view(self):
        """Build the tab: the registered-model card around the table (once per empty output area)."""
        entry = self.switch_dict["leaderboard"]
        if entry["output_area"]:
            return
        self.register_card = v.Card(class_="px-4 pt-4 my-1", children=[
            card_title("Registered Model Leaderboard"), card_row([self.leaderboard_out])])
        content = [self.register_card, v.Row(align="center")]
        self._fill_registered_table(self.leaderboard_out, "items")
        entry["output_area"] = content

    def show_panel(self):
        """Get whole model panel"""
        nav = self.navigator(title="Model Training", select_list=[self.dataset_select])
        self.panel_template(nav)
        self.navigation_on_top()
        self.initialize_panel()

        def connect_data(widget, event, data):
            self.load_picked_dataset(data)
            self.model_zoo = self._new_zoo()
            self.initialize_panel()

        self.dataset_select.on_event("change", connect_data)
        return self.whole_panel
