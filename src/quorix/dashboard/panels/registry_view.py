"""The registry hub: the data sets of the data-set registry and the dashboard's experiments.

``RegistryPanel`` is built without arguments and shown with ``show_panel``.  It has two
tabs, each drawn on one ``RegistryWidget``:

"DataSet"
    An "Upload Data" dialog (a CSV file registered as a new data set, or as an extra data
    set of a registered one; a registration closes it, as do Escape and its close button,
    and "Data Registered" shows beside the list; a closed dialog opens again with an empty
    form, nothing of an earlier pick kept) above the list of registered data sets, newest
    first.  A row's "Detail" shows the data set's parts with their sizes ("Data Details"), a part's
    "Preview" its first ten rows; "Delete" removes an extra data set or a whole data set.

"Experiment"
    The dashboard's projects with their raw data set; a row opens the project's data
    details, its processing steps, its registered models (with their parameters) and its
    registered test results, and "Delete" clears and deletes the project.

Every page of a tab replaces its widget's columns, rows, breadcrumbs, title and row
callbacks; list pages read the tracking store each time they are shown, and the page a tab
shows is read again when a project it lists changes its data sets or models in this
process (a processing run that replaces a data set, a model registered or deleted), so
that it never lists what the projects no longer hold.  Deletions take effect at once.
Registering a main data set under a name, or deleting a data set, resets every project
whose raw data set has that name, and says so on standard output.
"""

from __future__ import annotations

import ast
import copy
import math
from io import StringIO

import ipyvuetify as v
import mlflow
import numpy as np
import pandas as pd
from mlflow.tracking import MlflowClient

from quorix.dashboard.custom_widgets import QuorixFileInput, RegistryWidget
from quorix.dashboard.experiment import Experiment, project_models
from quorix.dashboard.panels.base import BasePanel
from quorix.dashboard.panels.component import Select, close_on_escape, custom_snackbar
from quorix.dashboard.panels.config import MODEL_PARAM_DICT
from quorix.dashboard.utils.project_events import listen
from quorix.data.local_dataset import LocalDataSet as DataSet
from quorix.models.model_catalog import LocalModelZoo as ModelZoo
from quorix.testsuite.validation_suite import LocalTestSuite as TestSuite
from quorix.utils.calls import incorrect_type
from quorix.utils.constants import QUORIX_DATASET_TAG
from quorix.utils.helper import convert_timestamp_to_datetime
from quorix.utils.mlflow import get_mlflow_config

__all__ = ["RegistryPanel"]

# The built-in demonstration data sets: always listed, never deleted from this panel.
DEMO_DATASETS = ("Demo-BikeShare", "Demo-CalHouse", "Demo-SimuCredit", "Demo-TwCredit")

# The parts every data set has of itself; only extra data sets can be deleted one by one.
_OWN_PARTS = ("main", "train", "test")

_PROJECT_TAGS = ("md_datasets", "raw_dataset", "models", "single_dataset")

_NAME_TAKEN = 'This name is registered before. Please check "Override" to register.'

# The name field's text before a file is picked.
_DEFAULT_NAME = "Dataset"

_ALL_CRUMB = {"text": "All", "disabled": False, "href": "all"}


def _read_csv(raw):
    """The table of an uploaded CSV file's bytes; a file that is no UTF-8 CSV text raises a
    ``ValueError`` saying why."""
    try:
        return pd.read_csv(StringIO(raw.decode("utf-8")))
    except UnicodeDecodeError as error:
        raise ValueError("The file cannot be read as a CSV table: it is not UTF-8 text (%s)." % error) from error
    except (pd.errors.ParserError, pd.errors.EmptyDataError) as error:
        raise ValueError("The file cannot be read as a CSV table: %s" % error) from error


def _crumb(text, disabled):
    return {"text": text, "disabled": disabled, "href": text}


def _cell(value):
    """A table cell as the browser can take it: plain Python values, missing values empty."""
    if isinstance(value, np.generic):
        value = value.item()
    if isinstance(value, float) and not math.isfinite(value):
        return None
    if value is None or isinstance(value, (str, bool, int, float)):
        return value
    if value is pd.NaT:
        return None
    return str(value)


def _inputs_of(tags):
    """The test inputs recorded in a run's "inputs" tag; {} when the tag cannot be read."""
    try:
        inputs = ast.literal_eval(tags.get("inputs", ""))
    except (ValueError, TypeError, SyntaxError, MemoryError, RecursionError):
        return {}
    return inputs if isinstance(inputs, dict) else {}


class RegistryPanel(BasePanel):
    """Panel for managing registry

    Examples
    --------
    >>> from quorix.dashboard.panels import RegistryPanel
    >>> RegistryPanel().show_panel()
    """

    def __init__(self):
        experiment = Experiment(name=QUORIX_DATASET_TAG)
        super().__init__(experiment=experiment, panel_height=300)
        _, tracking_uri, _ = get_mlflow_config()
        mlflow.set_tracking_uri(tracking_uri)
        self.mlflow_client = MlflowClient()
        self.exp = None
        self.exp_dict = None
        self.dataset_list = []
        self.all_dataset_list = []
        self.fs_list = []
        self.models = []
        self.param_dict = {"datasets": {}, "experiments": {}}
        self.sort_out_param()
        self.switch_dict = {
            "datasets": {
                "panel_func": self._datasets_panel,
                "update_func": None,
                "icon": "mdi-grid",
                "display_name": "DataSet",
                "output_area": [],
                "latest_result": None,
            },
            "experiments": {
                "panel_func": self._experiments_panel,
                "update_func": None,
                "icon": "mdi-test-tube",
                "display_name": "Experiment",
                "output_area": [],
                "latest_result": None,
            },
        }
        self.exp_registry_widget = RegistryWidget()
        self.ds_registry_widget = RegistryWidget()
        # The upload form's widgets, once the "DataSet" tab is built.
        self._upload_form = None
        # How each tab's page is shown again (see ``project_changed``).
        self._redraws = {}
        self._index_page_()
        self._dataset_page_()

    def _showing(self, widget, redraw):
        """Note how the page now shown on ``widget`` is shown again."""
        self._redraws[id(widget)] = redraw

    def project_changed(self):
        """A project the hub lists changed its data sets or models: each tab shows its page
        read afresh (its list when the page's subject is gone)."""
        for widget, fallback in ((self.exp_registry_widget, self._index_page_),
                                 (self.ds_registry_widget, self._dataset_page_)):
            redraw = self._redraws.get(id(widget), fallback)
            try:
                redraw()
            except Exception:  # the project or data set the page showed is gone
                fallback()

    # ----------------------------------------------------------------------------------
    # DataSet tab: upload and registration
    # ----------------------------------------------------------------------------------

    def _datasets_panel(self):
        entry = self.switch_dict["datasets"]
        if entry["output_area"]:
            return
        self._get_all_datasets()

        register_btn = v.Btn(color="primary", class_="mt-3 qx-register-data", style_="width: 100%",
                             children=["Register"], disabled=True)
        data_type_select = Select(class_="my-2 qx-data-type", density="compact", variant="outlined",
                                  hide_details=True, v_model="Main", label="Data Type", items=["Main", "Extra"])
        parent_dataset_wid = v.Select(class_="my-2 qx-parent-dataset", density="compact", variant="outlined",
                                      hide_details=True, v_model=None, label="Dataset",
                                      items=[row["Name"] for row in self.all_dataset_list])
        register_name_wid = v.TextField(label="Data Name", class_="qx-data-name", v_model=_DEFAULT_NAME,
                                        hide_details=True, density="compact", variant="outlined")
        override = v.Checkbox(label="Override", hide_details=True, density="compact", v_model=False,
                              class_="qx-override")
        file_input_wid = QuorixFileInput(label="CSV File", style_="width: 100%", loading=False, hide_details=True,
                                         placeholder="Select a csv file", class_="qx-csv-file")
        snackbar = custom_snackbar("Data Registered", absolute=True, left=False)
        error_snackbar = custom_snackbar(_NAME_TAKEN, color="error", absolute=True, left=False)
        snackbar.class_ = "qx-registered"
        error_snackbar.class_ = "qx-register-error"

        def show_error(error):
            error_snackbar.children = [str(error)]
            snackbar.v_model = False
            error_snackbar.v_model = True

        def register_data(widget, event, data):
            # the error of an earlier try goes at once: while this one runs the dialog shows
            # nothing it does not answer for, and at most one error shows when it fails
            error_snackbar.v_model = False
            name = register_name_wid.v_model
            try:
                files = file_input_wid.get_files()
                data = _read_csv(files[0]["file_obj"].read())
                ds = DataSet()
                if data_type_select.v_model == "Main":
                    ds.load_dataframe(data)
                    ds.register(name=name, override=override.v_model)
                    self._reset_experiments(name)
                else:
                    parent = parent_dataset_wid.v_model
                    ds.load_registered_data(parent)
                    if name in ds.get_data_list():
                        if override.v_model:
                            ds.delete_extra_data(name)
                        else:
                            raise ValueError(_NAME_TAKEN)
                    ds.set_raw_extra_data(data=data, name=name)
                    ds.register(name=parent, override=True)
                self._get_all_datasets()
                self.ds_registry_widget.items = self.all_dataset_list
                error_snackbar.v_model = False
                # done: the dialog closes and the confirmation shows beside the list
                popup_widget.v_model = False
                snackbar.v_model = True
                parent_dataset_wid.items = [row["Name"] for row in self.all_dataset_list]
            except Exception as error:
                show_error(error)
            return None

        register_btn.on_event("click", register_data)
        fix_widgets = [file_input_wid, data_type_select]
        # Under JupyterLab the column is sized content-box: its padding stays inside the dialog only with border-box.
        row_widgets = v.Col(style_="padding: 10px 24px 20px 24px; box-sizing: border-box;", children=fix_widgets)

        def observe_data_load(widget, event, data):
            if data == "Main":
                register_name_wid.label = "Data Name"
                row_widgets.children = fix_widgets + [register_name_wid, override, register_btn]
            elif data == "Extra":
                register_name_wid.label = "Extra Data Name"
                row_widgets.children = fix_widgets + [parent_dataset_wid, register_name_wid, override,
                                                      register_btn]

        def observe_upload(widget, event, data):
            if not data:
                register_btn.disabled = True
            else:
                register_name_wid.v_model = data[0]["name"][:-4]
                register_btn.disabled = False

        observe_data_load(None, "change", "Main")
        data_type_select.on_event("change", observe_data_load)
        file_input_wid.on_event("change", observe_upload)

        upload_btn = v.Btn(v_on="x.on", color="info", class_="my-1 qx-upload-data", children=["Upload Data"])
        # the icon as the button's child: a widget always hands the button a default slot (its
        # children), which Vuetify draws in place of the icon its "icon" property names
        close_btn = v.Btn(icon=True, variant="text", density="comfortable", class_="qx-upload-close",
                          attributes={"title": "Close", "aria-label": "Close"},
                          children=[v.Icon(children=["mdi-close"])])
        popup_widget = close_on_escape(v.Dialog(
            width="450px",
            v_model=False,
            v_slots=[{"name": "activator", "variable": "x", "children": upload_btn}],
            children=[
                v.Card(class_="qx-upload-dialog", children=[
                    v.CardTitle(class_="headline gray lighten-2 d-flex align-center", children=[
                        "Upload Data", v.Spacer(), close_btn]),
                    row_widgets,
                ]),
                error_snackbar,
            ],
        ))

        def close_dialog(widget, event, data):
            popup_widget.v_model = False

        def start_clean(change):
            # a closed dialog forgets its pick (the view holding the file is gone with it),
            # so the next opening starts from an empty form whatever the last try did
            if change["new"]:
                return
            file_input_wid.clear()
            register_name_wid.v_model = _DEFAULT_NAME
            override.v_model = False
            register_btn.disabled = True
            error_snackbar.v_model = False

        close_btn.on_event("click", close_dialog)
        popup_widget.observe(start_clean, "v_model")
        self._upload_form = {
            "register_btn": register_btn, "data_type_select": data_type_select,
            "parent_dataset_wid": parent_dataset_wid, "register_name_wid": register_name_wid,
            "override": override, "file_input_wid": file_input_wid, "snackbar": snackbar,
            "error_snackbar": error_snackbar, "row_widgets": row_widgets, "popup_widget": popup_widget,
            "upload_btn": upload_btn, "close_btn": close_btn,
        }
        card = v.Card(style_="padding: 20px", class_="qx-datasets-tab", children=[popup_widget,
                                                                                 self.ds_registry_widget, snackbar])
        entry["output_area"] = [card]

    def _reset_experiments(self, dataset_name):
        """Clear every project whose raw data set is ``dataset_name``, saying so on standard output."""
        self._get_experiments_()
        for row in self.exps:
            # The row was read just now; only the projects it names are opened and checked.
            if row["dataset"] != dataset_name:
                continue
            experiment = Experiment(name=row["name"])
            tags = experiment.get_mlflow_experiment().tags
            if "raw_dataset" in tags and dataset_name == tags["raw_dataset"]:
                experiment.clear()
                print("Experiment " + experiment.name + " is reset because it is related to data " + dataset_name)

    # ----------------------------------------------------------------------------------
    # Experiment tab: list pages and navigation
    # ----------------------------------------------------------------------------------

    @staticmethod
    def _show_page(widget, headers, items, go_back, breadcrumbs=None, title=None, **handlers):
        """Show a page on a registry widget: its columns and rows, then its breadcrumbs (when
        given), its go-back callback, its row callbacks (``handle_*`` keywords) and its title
        (when given)."""
        widget.headers = headers
        widget.items = items
        if breadcrumbs is not None:
            widget.breadcrumbs = breadcrumbs
        widget.handle_go_back = go_back
        for name, handler in handlers.items():
            setattr(widget, name, handler)
        if title is not None:
            widget.title = title

    def _experiment_crumbs(self):
        """The breadcrumbs of a project page: "All", then the open project's name."""
        return [dict(_ALL_CRUMB), _crumb(self.exp.name, True)]

    def _experiments_panel(self):
        entry = self.switch_dict["experiments"]
        if not entry["output_area"]:
            entry["output_area"] = [self.exp_registry_widget]
        self._index_page_()

    def _index_page_(self):
        self._showing(self.exp_registry_widget, self._index_page_)
        self._get_experiments_()
        self._show_page(self.exp_registry_widget, [
            {"text": "Name", "align": "start", "sortable": False, "value": "name"},
            {"text": "Last Update Time", "value": "last_update_time"},
            {"text": "DataSet", "value": "dataset"},
            {"text": "Detail", "value": "view_detail"},
            {"text": "Processing", "value": "view_processing"},
            {"text": "Model", "value": "view_model"},
            {"text": "Testsuite", "value": "view_testsuite"},
            {"text": "Delete", "value": "delete"},
        ], self.exps, self._go_back_,
            handle_view_detail_item=self._view_detail_, handle_view_processing_item=self._view_processing_,
            handle_view_model_item=self._view_model_, handle_view_testsuite_item=self._view_testsuite_,
            handle_delete_item=self._delete_experiment_)

    def _dataset_page_(self):
        self._showing(self.ds_registry_widget, self._dataset_page_)
        self._get_all_datasets()
        self._show_page(self.ds_registry_widget, [
            {"text": "Name", "align": "start", "sortable": False, "value": "Name"},
            {"text": "Updated Time", "value": "Updated Time"},
            {"text": "Detail", "value": "view_detail"},
            {"text": "Delete", "value": "delete"},
        ], self.all_dataset_list, self._go_back2_,
            handle_view_detail_item=self._view_dataset_, handle_delete_item=self._delete_dataset_)
        if self._upload_form is not None:
            # A deleted data set is no parent to choose any more.
            self._upload_form["parent_dataset_wid"].items = [row["Name"] for row in self.all_dataset_list]

    def _go_back_(self, page=None):
        if page == "All":
            self._index_page_()
        elif page == "DataSets":
            self._dataset_page_()
        else:
            for row in self.exps:
                if row["name"] == page:
                    self._view_model_(row)
                    break

    def _go_back2_(self, page=None):
        if page == "All":
            self._dataset_page_()
        elif getattr(self, "dataset_name", None) is not None:
            self._view_dataset_(self.dataset_name)

    # ----------------------------------------------------------------------------------
    # Experiment list
    # ----------------------------------------------------------------------------------

    def _search_experiments(self):
        records, token = [], None
        while True:
            if token:
                page = self.mlflow_client.search_experiments(page_token=token)
            else:
                page = self.mlflow_client.search_experiments()
            records.extend(page)
            token = getattr(page, "token", None)
            if not token:
                return records

    def _get_experiments_(self):
        self.exps = []
        for record in self._search_experiments():
            tags = dict(record.tags)
            if "register_purpose" in tags or record.name == QUORIX_DATASET_TAG or record.name == "Default":
                continue
            # An experiment that no project made has none of the project tags: nothing to open.
            dataset = tags.get("raw_dataset", "")
            md_datasets = tags.get("md_datasets", "")
            models = tags.get("models", "")
            for key in _PROJECT_TAGS:
                tags.pop(key, None)
            creation_time = convert_timestamp_to_datetime(record.creation_time)
            last_update_time = convert_timestamp_to_datetime(record.last_update_time)
            registered = TestSuite(name=record.name).list_registered_tests()
            listen(record.name, self)  # its changes redraw the pages shown
            self.exps.append({
                "id": record.experiment_id,
                "name": record.name,
                "creation_time": creation_time,
                "last_update_time": last_update_time,
                "dataset": dataset,
                "tags": str(tags),
                "disable_detail": dataset == "",
                "disable_processing": md_datasets in ("{}", ""),
                "disable_model": models in ("{}", ""),
                "disable_testsuite": registered.shape[0] == 0,
            })

    # ----------------------------------------------------------------------------------
    # Experiment views: test results and processing steps
    # ----------------------------------------------------------------------------------

    def _view_testsuite_(self, exp):
        self._showing(self.exp_registry_widget, lambda: self._view_testsuite_(exp))
        self.exp = self.mlflow_client.get_experiment(exp["id"])
        self.exp_dict = exp
        self._get_testsuite_()
        self._show_page(self.exp_registry_widget, [
            {"text": "Name", "align": "start", "sortable": False, "value": "Name"},
            {"text": "Update Time", "value": "update_time"},
            {"text": "DataSet", "value": "dataset"},
            {"text": "Model", "value": "model"},
            {"text": "Data", "value": "data"},
            {"text": "Delete", "value": "delete"},
        ], self.fs_list, self._go_back_, breadcrumbs=self._experiment_crumbs(), title="Testsuite",
            handle_delete_item=self._delete_testsuite_)

    def _view_processing_(self, exp):
        self._showing(self.exp_registry_widget, lambda: self._view_processing_(exp))
        self.exp = self.mlflow_client.get_experiment(exp["id"])
        rows = self._get_process_steps(exp)
        self._show_page(self.exp_registry_widget, [
            {"text": "Name", "align": "start", "sortable": False, "value": "name"},
            {"text": "Type", "value": "type"},
            {"text": "Active", "value": "active"},
            {"text": "Imputation", "value": "imputation"},
            {"text": "Binning", "value": "binning"},
            {"text": "Encoding", "value": "encoding"},
            {"text": "Scaling", "value": "scaling"},
            {"text": "Target", "value": "target_feature"},
            {"text": "Sample Weight", "value": "sample_weight"},
        ], rows, self._go_back_, breadcrumbs=self._experiment_crumbs(), title="Processing")

    def _delete_experiment_(self, item=None):
        # the rows listed when the click came (clearing redraws the list)
        listed = [row["id"] for row in self.exps if row["name"] == item["name"]]
        experiment = Experiment(name=item["name"])
        experiment.clear()
        for experiment_id in listed[:1]:
            self.mlflow_client.delete_experiment(experiment_id)
        self._index_page_()

    # ----------------------------------------------------------------------------------
    # DataSet list
    # ----------------------------------------------------------------------------------

    def _get_all_datasets(self, splitted: bool = False):
        ds = DataSet()
        self.all_dataset_list = []
        listing = ds.list_registered_data().sort_values("Updated Time", ascending=False)
        for record in listing.to_dict(orient="records"):
            # The listing holds each entry's own tags (those of its latest registration).
            tags = record.get("Tags") or {}
            record["disable_detail"] = False
            demo = record["Name"] in DEMO_DATASETS
            if demo:
                record["disable_delete"] = True
            # The demonstration sets are registered split; they are listed all the same.
            if "splitted" in tags and tags["splitted"] != str(splitted) and not demo:
                continue
            self.all_dataset_list.append(record)

    def _get_testsuite_(self):
        suite = TestSuite(name=self.exp.name)
        table = suite.list_registered_tests()
        self.fs_list = []
        for i in range(table.shape[0]):
            row = table.iloc[i]
            tags = row["Tags"] if isinstance(row["Tags"], dict) else {}
            inputs = _inputs_of(tags)
            test = {
                "ID": row["Id"],
                "Name": row["Name"],
                "update_time": row["Start Time"],
                "dataset": str(tags.get("dataset", "")).replace("_md_" + self.exp.name, "_md"),
                "model": tags.get("model", ""),
            }
            if "dataset" in inputs:
                test["data"] = _cell(inputs["dataset"])
            elif "test_dataset" in inputs:
                test["data"] = _cell(inputs["test_dataset"])
            self.fs_list.append(test)

    # ----------------------------------------------------------------------------------
    # Experiment views: models
    # ----------------------------------------------------------------------------------

    def _view_model_(self, exp):
        self._showing(self.exp_registry_widget, lambda: self._view_model_(exp))
        self.exp = self.mlflow_client.get_experiment(exp["id"])
        self.exp_dict = exp
        self.ds_name = exp["dataset"] + "_md_" + exp["name"]
        self._get_models_()
        self._show_page(self.exp_registry_widget, [
            {"text": "Name", "align": "start", "sortable": False, "value": "Name"},
            {"text": "Dataset", "align": "start", "sortable": False, "value": "Dataset"},
            {"text": "Parameters", "value": "view_model"},
            {"text": "Delete", "value": "delete"},
        ], self.models, self._go_back_, breadcrumbs=self._experiment_crumbs(), title="Model",
            handle_view_model_item=self._view_parameter_, handle_delete_item=self._delete_model_)

    def _view_detail_(self, exp):
        self._showing(self.exp_registry_widget, lambda: self._view_detail_(exp))
        self.exp = self.mlflow_client.get_experiment(exp["id"])
        if exp["disable_processing"]:
            name = exp["dataset"]
        else:
            name = exp["dataset"] + "_md_" + exp["name"]
        self._show_page(self.exp_registry_widget, [
            {"text": "Data", "align": "start", "sortable": False, "value": "Name"},
            {"text": "Sample Size", "value": "sample_size"},
        ], self._get_data_splits(ds_name=name), self._go_back_, breadcrumbs=self._experiment_crumbs(),
            title="Data Details")

    # ----------------------------------------------------------------------------------
    # DataSet views: details and preview
    # ----------------------------------------------------------------------------------

    def _view_dataset_(self, dataset):
        self._showing(self.ds_registry_widget, lambda: self._view_dataset_(dataset))
        self.dataset_name = dataset
        self._show_page(self.ds_registry_widget, [
            {"text": "Data", "align": "start", "sortable": False, "value": "Name"},
            {"text": "Sample Size", "value": "sample_size"},
            {"text": "Preview", "value": "view_processing"},
            {"text": "Delete", "value": "delete"},
        ], self._get_data_splits(ds_name=dataset["Name"]), self._go_back2_,
            breadcrumbs=[dict(_ALL_CRUMB), _crumb(dataset["Name"], True)], title="Data Details",
            handle_view_processing_item=self._view_perview_, handle_delete_item=self._delete_detail_)

    def _view_perview_(self, dataset):
        self._showing(self.ds_registry_widget, lambda: self._view_perview_(dataset))
        ds = DataSet()
        ds.load_registered_data(self.dataset_name["Name"])
        headers = [{"text": str(column), "value": str(column)} for column in ds.raw_data.columns]
        # The first ten rows by position; only those are turned into a frame.
        frame = pd.DataFrame(ds.get_data(dataset=dataset["Name"])[:10], columns=ds.all_feature_names).iloc[:10]
        items = [{str(key): _cell(value) for key, value in row.items()} for row in frame.to_dict(orient="records")]
        self._show_page(self.ds_registry_widget, headers, items, self._go_back2_, title="Preview",
                        breadcrumbs=[dict(_ALL_CRUMB), _crumb(self.dataset_name["Name"], False),
                                     _crumb(dataset["Name"], True)])

    def _view_parameter_(self, model):
        self._showing(self.exp_registry_widget, lambda: self._redraw_parameters(model))
        table = self.params[model.get("Entry", model["Name"])]
        self._show_page(self.exp_registry_widget, table["headers"], table["desserts"], self._go_back_,
                        breadcrumbs=[dict(_ALL_CRUMB), _crumb(self.exp.name, False), _crumb(model["Name"], True)],
                        title="Parameters")

    def _redraw_parameters(self, model):
        """The parameters of ``model`` read afresh; the project's models when it left them."""
        self._view_model_(self.exp_dict)
        if model.get("Entry", model["Name"]) in self.params:
            self._view_parameter_(model)

    # ----------------------------------------------------------------------------------
    # Parts, processing steps and models of a data set
    # ----------------------------------------------------------------------------------

    def _get_process_steps(self, exp):
        ds = DataSet()
        ds.load_registered_data(exp["dataset"] + "_md_" + exp["name"])
        preprocessing = ds.meta_catalog.tags["preprocessing"]
        settings = preprocessing["global_settings"]
        features = copy.deepcopy(preprocessing["features"])
        active = settings["active"]
        rows = []
        for feature in features:
            del feature["missing"]
            del feature["unique"]
            feature["active"] = "Yes" if feature["name"] in active else "-"
            feature["sample_weight"] = (
                "Yes" if "sample_weight" in settings and settings["sample_weight"] == feature["name"] else "-")
            feature["target_feature"] = (
                "Yes" if "target_feature" in settings and settings["target_feature"] == feature["name"] else "-")
            rows.append({key: _cell(value) for key, value in feature.items()})
        return rows

    def _get_data_splits(self, ds_name: str):
        if type(ds_name) is not str:
            raise incorrect_type("ds_name", "str", ds_name)
        try:
            rows = []
            ds = DataSet()
            tags = ds.list_registered_data(ds_name)["Tags"].iloc[0]
            splits = ast.literal_eval(tags["data_splits"])
            for name, size in splits.items():
                # A data set's own parts stay; its extra data sets can be deleted.
                rows.append({"Name": name, "sample_size": size, "disable_delete": name in _OWN_PARTS})
            return rows
        except Exception:
            return []

    def _get_models_(self):
        """The project's models: one row per entry of its "models" tag (the model and the
        data set it was registered on), at the last version the project registered."""
        tags = self.exp.tags if self.exp is not None else {}
        self.models = [{"Name": record["Name"], "Dataset": record["Dataset"], "Version": record["Version"],
                        "Entry": record["Dataset"] + ":" + record["Name"]}
                       for record in project_models(self.mlflow_client, self.exp.name, tags.get("models", ""))]
        self.params = self._get_registered_model_params()

    def _get_registered_model_params(self):
        result = {}
        zoo = ModelZoo(DataSet())
        headers = [{"text": "Parameter", "value": "Parameter"}, {"text": "Value", "value": "Value"}]
        for record in self.models:
            entry = record.get("Entry", record["Name"])
            try:
                model = zoo.load_registered_model(record["Name"], version=record.get("Version"))
            except Exception:
                # A model that cannot be loaded stays listed, with no parameters.
                result[entry] = {"desserts": [], "headers": copy.deepcopy(headers)}
                continue
            known = MODEL_PARAM_DICT.get(type(model).__name__)
            rows = [{"Parameter": key, "Value": str(value)} for key, value in model.get_params().items()
                    if known is None or key in known]
            result[entry] = {"desserts": rows, "headers": copy.deepcopy(headers)}
        return result

    # ----------------------------------------------------------------------------------
    # Deletions
    # ----------------------------------------------------------------------------------

    def _delete_model_(self, model):
        experiment = Experiment(name=self.exp.name)
        experiment.delete_model(name=model["Name"], dataset=model.get("Dataset", self.ds_name))
        self._view_model_(self.exp_dict)

    def _delete_testsuite_(self, fs):
        experiment = Experiment(name=self.exp.name)
        experiment.delete_testsuite(name=fs["Name"], run_id=fs["ID"])
        self._view_testsuite_(self.exp_dict)

    def _delete_detail_(self, detail):
        ds = DataSet()
        ds.load_registered_data(self.dataset_name["Name"])
        if detail["Name"] in ds.get_data_list() and detail["Name"] not in _OWN_PARTS:
            ds.delete_extra_data(detail["Name"])
        ds.register(name=self.dataset_name["Name"], override=True)
        self._view_dataset_(self.dataset_name)

    def _delete_dataset_(self, dataset):
        self._reset_experiments(dataset["Name"])
        ds = DataSet()
        ds.delete_registered_data(dataset["Name"])
        self._dataset_page_()

    # ----------------------------------------------------------------------------------
    # Showing the panel
    # ----------------------------------------------------------------------------------

    def show_panel(self):
        """Build the panel: the "Registry Hub" navigation with its two tabs.

        Returns
        -------
        ipyvuetify.Row
            The panel's top widget, to be displayed by the caller; the "DataSet" tab is
            shown when it is first displayed.
        """
        nav = self.navigator(title="Registry Hub", tab_area=True, select_list=[])
        self.panel_template(nav)

        def switch_btn(widget, event, data):
            self.switch_tab_general(data)

        self.selected_item.on_event("change", switch_btn)
        return self.whole_panel
