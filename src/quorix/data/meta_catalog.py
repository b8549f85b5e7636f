"""Column metadata of a data set: the column record and the metadata record."""

from __future__ import annotations

import html
import json
from typing import Optional

import numpy as np

from quorix.utils.calls import compiled
from quorix.utils.constants import CATEGORICAL, CLASSIFICATION, MIXED, NUMERICAL, REGRESSION

__all__ = ["Feature", "DataMetaInfo"]


class Feature:
    """One column of a data set: its position, name, type, activity and role flags."""

    @compiled
    def __init__(
        self,
        id: int,
        name: str,
        type: str,
        active=True,
        target=False,
        sample_weight=False,
        prediction=False,
        prediction_proba=False,
    ):
        self.__id = id
        self.__name = name
        self.__type = type
        self.__active = active
        self.__target = target
        self.__sample_weight = sample_weight
        self.__prediction = prediction
        self.__prediction_proba = prediction_proba

    @property
    def id(self):
        return self.__id

    @property
    def name(self):
        return self.__name

    @property
    def type(self):
        return self.__type

    # Queries -----------------------------------------------------------------------

    def is_active(self):
        return self.__active

    def is_target(self):
        return self.__target

    def is_sample_weight(self):
        return self.__sample_weight

    def is_prediction(self):
        return self.__prediction

    def is_prediction_proba(self):
        return self.__prediction_proba

    def is_feature(self):
        """True when the column is a model input: active and holding no role."""
        if not self.is_active():
            return False
        if self.is_target() or self.is_prediction_proba() or self.is_prediction() or self.is_sample_weight():
            return False
        return True

    def is_numerical(self):
        return self.__type == NUMERICAL

    def is_categorical(self):
        return self.__type == CATEGORICAL

    def is_mixed(self):
        return self.__type == MIXED

    # Setters -----------------------------------------------------------------------

    def set_as_target(self):
        self.__active = True
        self.__target = True

    def remove_as_target(self):
        self.__target = False

    def set_as_sample_weight(self):
        self.__active = True
        self.__sample_weight = True

    def remove_as_sample_weight(self):
        self.__sample_weight = False

    def set_as_prediction(self):
        self.__active = True
        self.__prediction = True

    def remove_as_prediction(self):
        self.__prediction = False

    def set_as_prediction_proba(self):
        self.__active = True
        self.__prediction_proba = True

    def remove_as_prediction_proba(self):
        self.__prediction_proba = False

    def remove_all_tags(self):
        self.__target = False
        self.__sample_weight = False
        self.__prediction = False
        self.__prediction_proba = False

    def activate(self):
        self.__active = True

    def deactivate(self):
        self.__active = False

    @compiled
    def set_type(self, type_value: str):
        """Change the feature type to "numerical", "categorical" or the mixed type."""
        if type_value != NUMERICAL and type_value != CATEGORICAL and type_value != MIXED:
            raise ValueError("Invalid feature type, must be numerical or categorical")
        self.__type = type_value

    @compiled
    def to_dict(self, light=True):
        """The column entry: the eight constructor arguments with their stored values."""
        return {
            "id": self.__id,
            "name": self.__name,
            "type": self.__type,
            "active": self.__active,
            "target": self.__target,
            "sample_weight": self.__sample_weight,
            "prediction": self.__prediction,
            "prediction_proba": self.__prediction_proba,
        }


class DataMetaInfo:
    """Dataset MetaInfo

    Attributes
    ----------
    name : str
        dataset name
    description : str
        dataset description
    tags : dict
        dataset tags
    version : int
        dataset version
    features : dict
        dictionary of all the features with summary

    Properties
    ----------
    all_feature_names : list
        list of all the feature names
    feature_indices : list
        active features index (without target feature index)
    feature_names : list
        active feature names (without target feature)
    feature_types : list
        active feature types (without target feature)
    target_feature_index : int
        target feature index
    target_feature_name : str
        target feature name
    """

    # The four roles: (field, flag test, set operation, remove operation).
    _ROLES = {
        "target": ("_DataMetaInfo__target_feature", "is_target", "set_as_target", "remove_as_target"),
        "sample_weight": (
            "_DataMetaInfo__sample_weight_feature",
            "is_sample_weight",
            "set_as_sample_weight",
            "remove_as_sample_weight",
        ),
        "prediction": ("_DataMetaInfo__prediction_feature", "is_prediction", "set_as_prediction", "remove_as_prediction"),
        "prediction_proba": (
            "_DataMetaInfo__prediction_proba_feature",
            "is_prediction_proba",
            "set_as_prediction_proba",
            "remove_as_prediction_proba",
        ),
    }

    # Conflict tests of each role setter, in the order they are asked.
    _CONFLICTS = {
        "target": ("prediction", "prediction_proba", "sample_weight"),
        "sample_weight": ("prediction", "prediction_proba", "target"),
        "prediction": ("sample_weight", "prediction_proba", "target"),
        "prediction_proba": ("prediction", "sample_weight", "target"),
    }

    @staticmethod
    def _expect(value, expected_type, label):
        # Result check of the typed views: index views give integers, name views texts.
        if value is not None and type(value) is not expected_type:
            raise TypeError("Expected %s, got %.200s" % (label, type(value).__name__))
        return value

    @compiled(none_ok=("version",))
    def __init__(
        self,
        name: str = None,
        description: str = None,
        features: dict = None,
        feature_names: list = None,
        feature_types: list = None,
        tags: dict = None,
        train_idx=None,
        test_idx=None,
        inactive_sample_idx=None,
        inactive_sample_idx_train=None,
        inactive_sample_idx_test=None,
        task_type: str = None,
        version: int = 1,
    ):
        self.__name = name
        self.__description = description
        self.__tags = tags
        self.__version = version
        self.__raw_train_idx = train_idx
        self.__raw_test_idx = test_idx
        self.__inactive_sample_idx = inactive_sample_idx
        self.__inactive_sample_idx_train = inactive_sample_idx_train
        self.__inactive_sample_idx_test = inactive_sample_idx_test
        self.__task_type = task_type
        self.__clear_table()
        if type(features) is dict:
            self._init_from_dict(features)
        else:
            self._init_from_scratch(feature_names, feature_types)

    # Filling the column table ----------------------------------------------------------

    def __clear_table(self):
        self.__features = {}
        self.__target_feature = None
        self.__sample_weight_feature = None
        self.__prediction_feature = None
        self.__prediction_proba_feature = None

    @compiled
    def _init_from_dict(self, features: dict):
        self.__clear_table()
        for key, entry in features.items():
            # Plain lookups: an entry without one of the four flags is refused here.
            if entry["sample_weight"]:
                self.__sample_weight_feature = key
            if entry["target"]:
                self.__target_feature = key
            if entry["prediction"]:
                self.__prediction_feature = key
            if entry["prediction_proba"]:
                self.__prediction_proba_feature = key
            self.__features[key] = Feature(**entry)

    @compiled
    def _init_from_scratch(self, feature_names: list, feature_types: list):
        self.__clear_table()
        for i, (n, t) in enumerate(zip(feature_names, feature_types)):
            self.__features[n] = Feature(id=i, name=str(n), type=str(t))
        self.set_target_feature(feature_names[-1])

    # Lookup ----------------------------------------------------------------------

    @compiled
    def _validate_feature_name_(self, feature_name: str):
        if feature_name not in list(self.__features.keys()):
            raise ValueError("Invalid feature name")

    @compiled
    def get_feature(self, name: str):
        self._validate_feature_name_(name)
        return self.__features[name]

    def is_regression(self):
        return self.__task_type == REGRESSION

    def is_classification(self):
        return self.__task_type == CLASSIFICATION

    # Role setters --------------------------------------------------------------------

    def _set_role(self, role, feature):
        # The whole request is checked before the role moves, so a refused call leaves
        # every role where it was.
        new = None
        if feature is not None:
            new = self.get_feature(feature)
            for other in self._CONFLICTS[role]:
                if getattr(new, self._ROLES[other][1])():
                    raise ValueError(
                        "This feature is already assigned to be %s.Please reset %s to be None or another "
                        "feature before setting it as %s feature." % (other, other, role)
                    )
        field, _, set_op, remove_op = self._ROLES[role]
        old_key = getattr(self, field)
        if old_key is not None:
            getattr(self.get_feature(old_key), remove_op)()
            setattr(self, field, None)
        if new is None:
            return
        getattr(new, set_op)()
        setattr(self, field, feature)
        if role == "target":
            if new.type == NUMERICAL:
                self.__task_type = REGRESSION
            elif new.type == CATEGORICAL:
                self.__task_type = CLASSIFICATION

    @compiled
    def set_target_feature(self, feature: Optional[str]):
        """Make ``feature`` the target (None: no target); the task type follows its type."""
        self._set_role("target", feature)

    @compiled
    def set_sample_weight(self, feature: Optional[str]):
        """Make ``feature`` the sample-weight column (None: no weights)."""
        self._set_role("sample_weight", feature)

    @compiled
    def set_prediction(self, feature: Optional[str]):
        """Make ``feature`` the stored-prediction column (None: none)."""
        self._set_role("prediction", feature)

    @compiled
    def set_prediction_proba(self, feature: Optional[str]):
        """Make ``feature`` the stored-probability column (None: none)."""
        self._set_role("prediction_proba", feature)

    # has_ tests -------------------------------------------------------------------------

    def has_features(self):
        return len(self.feature_indices) > 0

    def has_target(self):
        return self.__target_feature is not None

    def has_sample_weight(self):
        return self.__sample_weight_feature is not None

    def has_prediction(self):
        return self.__prediction_feature is not None

    def has_prediction_proba(self):
        return self.__prediction_proba_feature is not None

    # Views -------------------------------------------------------------------------

    @property
    def name(self):
        return self.__name

    @property
    def version(self):
        return self.__version

    @property
    def description(self):
        return self.__description

    @property
    def tags(self):
        return self.__tags

    @property
    def task_type(self):
        return self.__task_type

    @property
    def features(self):
        return self.__features

    @property
    def raw_train_idx(self):
        return self.__raw_train_idx

    @property
    def raw_test_idx(self):
        return self.__raw_test_idx

    @property
    def inactive_sample_idx(self):
        return self.__inactive_sample_idx

    @property
    def inactive_sample_idx_train(self):
        return self.__inactive_sample_idx_train

    @property
    def inactive_sample_idx_test(self):
        return self.__inactive_sample_idx_test

    @property
    def all_feature_names(self):
        return [self._expect(k, str, "unicode") for k in self.__features]

    @property
    def all_feature_types(self):
        return [self._expect(f.type, str, "unicode") for f in self.__features.values()]

    @property
    def feature_indices(self):
        return [self._expect(f.id, int, "int") for f in self.__features.values() if f.is_feature()]

    @property
    def feature_names(self):
        return [self._expect(k, str, "unicode") for k, f in self.__features.items() if f.is_feature()]

    @property
    def feature_types(self):
        return [self._expect(f.type, str, "unicode") for f in self.__features.values() if f.is_feature()]

    @property
    def feature_names_numerical(self):
        return [self._expect(k, str, "unicode") for k, f in self.__features.items() if f.is_feature() and f.is_numerical()]

    @property
    def feature_names_categorical(self):
        return [
            self._expect(k, str, "unicode") for k, f in self.__features.items() if f.is_feature() and f.is_categorical()
        ]

    @property
    def feature_names_mixed(self):
        return [self._expect(k, str, "unicode") for k, f in self.__features.items() if f.is_feature() and f.is_mixed()]

    @property
    def target_feature_index(self):
        return self._expect(self.get_feature(self.__target_feature).id, int, "int")

    @property
    def target_feature_name(self):
        return self._expect(self.__target_feature, str, "unicode")

    @property
    def target_feature_type(self):
        return self._expect(self.get_feature(self.__target_feature).type, str, "unicode")

    @property
    def sample_weight_index(self):
        if not self.has_sample_weight():
            return None
        return self._expect(self.get_feature(self.__sample_weight_feature).id, int, "int")

    @property
    def sample_weight_name(self):
        return self._expect(self.__sample_weight_feature, str, "unicode")

    @property
    def prediction_name(self):
        return self._expect(self.__prediction_feature, str, "unicode")

    @property
    def prediction_proba_name(self):
        return self._expect(self.__prediction_proba_feature, str, "unicode")

    # Plain setters -----------------------------------------------------------------

    @compiled
    def set_name(self, name: str):
        self.__name = name

    @compiled
    def set_version(self, version: int):
        self.__version = version

    @compiled
    def set_description(self, description: str):
        self.__description = description

    @compiled
    def set_tags(self, tags: dict):
        self.__tags = tags

    @compiled
    def set_train_idx(self, train_idx):
        self.__raw_train_idx = train_idx

    @compiled
    def set_test_idx(self, test_idx):
        self.__raw_test_idx = test_idx

    @compiled
    def set_inactive_sample_idx(self, inactive_sample_idx):
        self.__inactive_sample_idx = inactive_sample_idx

    @compiled
    def set_inactive_sample_idx_train(self, inactive_sample_idx_train):
        self.__inactive_sample_idx_train = inactive_sample_idx_train

    @compiled
    def set_inactive_sample_idx_test(self, inactive_sample_idx_test):
        self.__inactive_sample_idx_test = inactive_sample_idx_test

    @compiled
    def set_task_type(self, task: str):
        self.__task_type = task

    # Column setters ----------------------------------------------------------------

    @compiled
    def set_active_features(self, features: list):
        """Activate the listed columns and deactivate every other one (role columns too)."""
        for key, feature in self.__features.items():
            if key in features:
                feature.activate()
            else:
                feature.deactivate()

    @compiled
    def set_inactive_features(self, features):
        """Deactivate the listed columns and activate every other one."""
        target = self.__target_feature
        if target is not None and target in features:
            raise RuntimeError("Cannot set target feature as inactive features")
        weight = self.__sample_weight_feature
        if weight is not None and weight in features:
            raise RuntimeError("Cannot set sample_weight feature as inactive features")
        for key, feature in self.__features.items():
            if key in features:
                feature.deactivate()
            else:
                feature.activate()

    @compiled
    def set_feature_type(self, feature: str, feature_type: str):
        """Change one column's type; the task type is left as it is."""
        self.get_feature(feature).set_type(feature_type)

    # Dictionary form -------------------------------------------------------------------

    def features_to_dict(self):
        return {key: feature.to_dict() for key, feature in self.__features.items()}

    def to_dict(self):
        """The dictionary form: the thirteen constructor arguments with the record's values."""
        return {
            "name": self.__name,
            "description": self.__description,
            "tags": self.__tags,
            "version": self.__version,
            "features": self.features_to_dict(),
            "feature_names": self.all_feature_names,
            "feature_types": self.all_feature_types,
            "train_idx": self.raw_train_idx,
            "test_idx": self.raw_test_idx,
            "inactive_sample_idx": self.inactive_sample_idx,
            "inactive_sample_idx_train": self.inactive_sample_idx_train,
            "inactive_sample_idx_test": self.inactive_sample_idx_test,
            "task_type": self.task_type,
        }

    @classmethod
    def from_json(cls, path):
        """Read a record from a JSON file holding its dictionary form."""
        with open(path, "r") as f:
            content = json.load(f)
        return DataMetaInfo(**content)

    def _repr_html_(self):
        # Every key and value is escaped: names, descriptions and tags are user text.
        rows = []
        for key, value in self.to_dict().items():
            if isinstance(value, np.ndarray):
                value = value.tolist()
            if key == "features" and isinstance(value, dict):
                inner = "".join(
                    "<tr><td>%s</td><td>%s</td></tr>" % (html.escape(str(k)), html.escape(str(v)))
                    for k, v in value.items()
                )
                text = "<table>%s</table>" % inner
            else:
                text = html.escape(str(value))
            rows.append("<tr><th style='text-align:left'>%s</th><td>%s</td></tr>" % (html.escape(str(key)), text))
        return "<table>%s</table>" % "".join(rows)
