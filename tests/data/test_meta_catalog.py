import json

import numpy as np
import pytest

from quorix.data.meta_catalog import DataMetaInfo, Feature

TYPE_MSG = "Argument '%s' has incorrect type (expected %s, got %s)"


def meta_ay(last_type="numerical", task_type="Classification"):
    return DataMetaInfo(
        feature_names=["a", "b", "y"], feature_types=["numerical", "categorical", last_type], task_type=task_type
    )


def meta_roles():
    """Five columns: target y, weights w, prediction p, probability q, one input a."""
    m = DataMetaInfo(feature_names=["a", "w", "p", "q", "y"], feature_types=["numerical"] * 5)
    m.set_sample_weight("w")
    m.set_prediction("p")
    m.set_prediction_proba("q")
    return m


def roles(m):
    return (m.target_feature_name, m.sample_weight_name, m.prediction_name, m.prediction_proba_name)


def flags(m):
    return {k: f.to_dict() for k, f in m.features.items()}


# --- column record ---------------------------------------------------------------------


def test_feature_defaults_and_entry():
    f = Feature(0, "a", "numerical")
    assert f.is_active() is True and f.is_feature() is True and f.is_numerical()
    entry = f.to_dict()
    assert list(entry) == ["id", "name", "type", "active", "target", "sample_weight", "prediction", "prediction_proba"]
    assert entry["active"] is True and not any(entry[k] for k in list(entry)[4:])
    assert f.to_dict(light=False) == entry
    assert Feature(**entry).to_dict() == entry


@pytest.mark.parametrize(
    "kwargs, arg, expected, got",
    [
        (dict(id=True, name="a", type="numerical"), "id", "int", "bool"),
        (dict(id=np.int64(0), name="a", type="numerical"), "id", "int", "numpy.int64"),
        (dict(id="0", name="a", type="numerical"), "id", "int", "str"),
        (dict(id=0, name=None, type="numerical"), "name", "str", "NoneType"),
        (dict(id=0, name="a", type=None), "type", "str", "NoneType"),
    ],
)
def test_feature_refuses_wrong_types(kwargs, arg, expected, got):
    with pytest.raises(TypeError, match=r"^%s$" % TYPE_MSG.replace("(", r"\(").replace(")", r"\)") % (arg, expected, got)):
        Feature(**kwargs)


def test_feature_set_type():
    f = Feature(0, "d", "date")  # any text is accepted by the constructor
    assert not (f.is_numerical() or f.is_categorical() or f.is_mixed())
    with pytest.raises(ValueError, match="^Invalid feature type, must be numerical or categorical$"):
        f.set_type("date")
    assert f.type == "date"
    f.set_type("mixed")
    assert f.is_mixed()
    with pytest.raises(TypeError, match="type_value"):
        f.set_type(None)


def test_feature_flags():
    f = Feature(0, "a", "numerical", active=1, target=0)
    assert f.is_active() == 1 and f.to_dict()["active"] == 1 and f.is_feature() is True
    f.deactivate()
    assert f.is_feature() is False
    f.set_as_target()
    assert f.is_active() is True
    f.remove_as_target()
    assert f.is_active() is True and f.is_feature() is True
    f.set_as_target()
    f.set_as_sample_weight()
    assert f.is_feature() is False
    f.remove_all_tags()
    assert f.is_feature() is True


# --- metadata record: construction and views --------------------------------------------


def test_record_from_names():
    m = meta_ay()
    assert m.all_feature_names == ["a", "b", "y"]
    assert m.all_feature_types == ["numerical", "categorical", "numerical"]
    assert (m.target_feature_name, m.target_feature_index, m.target_feature_type) == ("y", 2, "numerical")
    assert m.task_type == "Regression" and m.is_regression() and not m.is_classification()
    assert m.feature_names == ["a", "b"] and m.feature_types == ["numerical", "categorical"]
    assert m.feature_indices == [0, 1]
    assert (m.feature_names_numerical, m.feature_names_categorical, m.feature_names_mixed) == (["a"], ["b"], [])
    assert m.version == 1
    assert (m.sample_weight_index, m.sample_weight_name, m.prediction_name, m.prediction_proba_name) == (None,) * 4


@pytest.mark.parametrize(
    "last_type, task_type, expected",
    [("categorical", "Regression", "Classification"), ("mixed", "Regression", "Regression"), ("date", None, None)],
)
def test_task_type_from_last_column(last_type, task_type, expected):
    assert meta_ay(last_type, task_type).task_type == expected


def test_record_round_trip_with_roles_and_inactive_columns():
    m = meta_roles()
    m.set_inactive_features(["p"])
    idx = np.array([0, 2])
    m.set_train_idx(idx)
    m.set_tags({"k": "v"})
    d = m.to_dict()
    assert list(d) == [
        "name", "description", "tags", "version", "features", "feature_names", "feature_types",
        "train_idx", "test_idx", "inactive_sample_idx", "inactive_sample_idx_train", "inactive_sample_idx_test",
        "task_type",
    ]
    back = DataMetaInfo(**d)
    assert flags(back) == flags(m) and roles(back) == roles(m)
    assert back.raw_train_idx is idx and back.tags is d["tags"]
    assert back.feature_names == ["a"] and back.feature_indices == [0]
    assert "p" in back.all_feature_names and back.sample_weight_index == 1


def test_record_from_dictionary_edge_cases():
    entry = lambda i, n, **kw: dict(
        dict(id=i, name=n, type="numerical", active=True, target=False, sample_weight=False, prediction=False,
             prediction_proba=False), **kw)
    m = DataMetaInfo(features={"a": entry(0, "a"), "b": entry(1, "b", target=True), "c": entry(2, "c", target=True),
                               "d": entry(3, "d", active=False), "e": entry(4, "e")},
                     feature_names=["ignored"], feature_types=["categorical"])
    assert m.target_feature_name == "c" and m.features["b"].is_target()
    assert m.feature_indices == [0, 4] and m.task_type is None
    empty = DataMetaInfo(features={})
    assert empty.all_feature_names == [] and roles(empty) == (None,) * 4 and not empty.has_features()
    with pytest.raises(TypeError, match="'name'"):
        empty.target_feature_index
    with pytest.raises(KeyError, match="prediction_proba"):
        DataMetaInfo(features={"a": {"id": 0, "name": "a", "type": "numerical", "target": True,
                                     "sample_weight": False, "prediction": False}})
    odd = DataMetaInfo(features={5: entry(0, "a")})
    with pytest.raises(TypeError, match="^Expected unicode, got int$"):
        odd.all_feature_names


@pytest.mark.parametrize(
    "kwargs, arg",
    [
        ({}, "feature_names"),
        (dict(feature_names=("a",), feature_types=["numerical"]), "feature_names"),
        (dict(feature_names=["a"], feature_types=None), "feature_types"),
        (dict(feature_names=["a"], feature_types=["numerical"], version=True), "version"),
        (dict(feature_names=["a"], feature_types=["numerical"], version=np.int64(2)), "version"),
        (dict(features={}, tags=[]), "tags"),
        (dict(features={}, name=3), "name"),
    ],
)
def test_record_argument_types(kwargs, arg):
    with pytest.raises(TypeError, match="Argument '%s' has incorrect type" % arg):
        DataMetaInfo(**kwargs)


def test_record_construction_failures():
    assert DataMetaInfo(features={}, version=None).version is None
    with pytest.raises(IndexError):
        DataMetaInfo(feature_names=[], feature_types=[])
    with pytest.raises(ValueError, match="^Invalid feature name$"):
        DataMetaInfo(feature_names=["a", "y"], feature_types=["numerical"])
    assert DataMetaInfo(feature_names=["a", None], feature_types=["numerical", "numerical"]).has_target() is False
    with pytest.raises(TypeError, match="takes at most"):
        DataMetaInfo(*([None] * 14))
    with pytest.raises(TypeError, match="unexpected keyword"):
        DataMetaInfo(features={}, colour="red")
    m = meta_ay()
    with pytest.raises(ValueError, match="^Invalid feature name$"):
        m.get_feature("zz")
    with pytest.raises(TypeError, match="'name'"):
        m.get_feature(None)


# --- role setters -------------------------------------------------------------------


CONFLICTS = [
    ("set_target_feature", "p", "prediction", "target"),
    ("set_target_feature", "q", "prediction_proba", "target"),
    ("set_target_feature", "w", "sample_weight", "target"),
    ("set_sample_weight", "p", "prediction", "sample_weight"),
    ("set_sample_weight", "q", "prediction_proba", "sample_weight"),
    ("set_sample_weight", "y", "target", "sample_weight"),
    ("set_prediction", "w", "sample_weight", "prediction"),
    ("set_prediction", "q", "prediction_proba", "prediction"),
    ("set_prediction", "y", "target", "prediction"),
    ("set_prediction_proba", "p", "prediction", "prediction_proba"),
    ("set_prediction_proba", "w", "sample_weight", "prediction_proba"),
    ("set_prediction_proba", "y", "target", "prediction_proba"),
]


@pytest.mark.parametrize("setter, column, found, role", CONFLICTS)
def test_refused_role_leaves_every_role_in_place(setter, column, found, role):
    m = meta_roles()
    before_roles, before_flags, task = roles(m), flags(m), m.task_type
    msg = (
        "This feature is already assigned to be %s.Please reset %s to be None or another feature "
        "before setting it as %s feature." % (found, found, role)
    )
    with pytest.raises(ValueError) as err:
        getattr(m, setter)(column)
    assert str(err.value) == msg
    assert roles(m) == before_roles and flags(m) == before_flags and m.task_type == task


@pytest.mark.parametrize("setter", ["set_target_feature", "set_sample_weight", "set_prediction", "set_prediction_proba"])
def test_role_setter_unknown_name_and_type(setter):
    m = meta_roles()
    before = roles(m), flags(m)
    with pytest.raises(ValueError, match="^Invalid feature name$"):
        getattr(m, setter)("nope")
    with pytest.raises(TypeError, match="Argument 'feature' has incorrect type"):
        getattr(m, setter)(1)
    assert (roles(m), flags(m)) == before


def test_role_moves_and_task_type():
    m = DataMetaInfo(feature_names=["a", "c", "x", "y"], feature_types=["numerical", "categorical", "mixed", "numerical"])
    m.set_target_feature("c")
    assert m.task_type == "Classification" and not m.features["y"].is_target() and m.features["y"].is_feature()
    m.set_target_feature("x")
    assert m.task_type == "Classification" and m.target_feature_name == "x"
    m.set_target_feature("a")
    assert m.task_type == "Regression"
    m.features["a"].deactivate()
    m.set_target_feature("a")
    assert m.features["a"].is_active() is True and m.features["a"].is_target()
    m.set_target_feature(None)
    assert not m.has_target() and not m.features["a"].is_target() and m.task_type == "Regression"


def test_replacing_probability_column_keeps_prediction():
    m = DataMetaInfo(feature_names=["p", "q", "r", "y"], feature_types=["numerical"] * 4)
    m.set_prediction("p")
    m.set_prediction_proba("q")
    m.set_prediction_proba("r")
    assert m._DataMetaInfo__prediction_feature == "p" and m.features["p"].is_prediction()
    assert not m.features["q"].is_prediction_proba() and m.features["r"].is_prediction_proba()
    assert m.features["q"].is_active() is True


def test_has_features():
    m = DataMetaInfo(feature_names=["w", "y"], feature_types=["numerical", "numerical"])
    m.set_sample_weight("w")
    assert m.has_features() is False and m.has_sample_weight() and m.has_target()
    m.set_sample_weight(None)
    assert m.has_features() is True


# --- setters and dictionary form ---------------------------------------------------------


@pytest.mark.parametrize(
    "setter, value, arg",
    [("set_version", True, "version"), ("set_name", None, "name"), ("set_description", None, "description"),
     ("set_tags", None, "tags"), ("set_task_type", 1, "task"), ("set_active_features", ("a",), "features")],
)
def test_setter_types(setter, value, arg):
    m = meta_ay()
    before = m.to_dict()
    with pytest.raises(TypeError, match="Argument '%s' has incorrect type" % arg):
        getattr(m, setter)(value)
    assert m.to_dict() == before


def test_plain_setters():
    m = meta_ay()
    m.set_version(3)
    m.set_train_idx(None)
    m.set_task_type("Ranking")
    assert m.version == 3 and m.raw_train_idx is None
    assert not m.is_regression() and not m.is_classification()


def test_activity_setters():
    m = meta_roles()
    m.set_active_features([])
    assert not any(f.is_active() for f in m.features.values()) and not m.has_features()
    m.set_active_features(["nothing"])
    assert not any(f.is_active() for f in m.features.values())
    m.set_inactive_features([])
    assert all(f.is_active() for f in m.features.values())
    before = flags(m)
    with pytest.raises(RuntimeError, match="^Cannot set target feature as inactive features$"):
        m.set_inactive_features(["y", "w"])
    with pytest.raises(RuntimeError, match="^Cannot set sample_weight feature as inactive features$"):
        m.set_inactive_features(("w",))
    assert flags(m) == before
    m.set_inactive_features(("p", "a"))
    assert not m.features["p"].is_active() and m.features["y"].is_active()


def test_set_feature_type():
    m = meta_ay()
    m.set_feature_type("y", "categorical")
    assert m.target_feature_type == "categorical" and m.task_type == "Regression"
    with pytest.raises(ValueError, match="^Invalid feature name$"):
        m.set_feature_type("zz", "numerical")
    with pytest.raises(ValueError, match="^Invalid feature type"):
        m.set_feature_type("a", "date")
    with pytest.raises(TypeError, match="'feature_type'"):
        m.set_feature_type("a", None)
    assert m.all_feature_types == ["numerical", "categorical", "categorical"]


def test_empty_record_dictionary():
    d = DataMetaInfo(features={}).to_dict()
    assert d["features"] == {} and d["feature_names"] == [] and d["feature_types"] == []


def test_from_json(tmp_path):
    m = meta_roles()
    m.set_name("demo")
    m.set_description("d")
    m.set_tags({"preprocessing": {"global_settings": {}}})
    m.set_task_type("Classification")  # as stored, not derived again from the target
    m.set_inactive_features(["a"])
    m.set_train_idx(np.array([1, 2]))
    d = m.to_dict()
    d["train_idx"] = d["train_idx"].tolist()
    path = tmp_path / "meta.json"
    path.write_text(json.dumps(d))
    back = DataMetaInfo.from_json(str(path))
    assert type(back) is DataMetaInfo
    assert flags(back) == flags(m) and roles(back) == roles(m)
    assert (back.name, back.description, back.tags, back.version, back.task_type) == (
        "demo", "d", m.tags, 1, "Classification")
    assert back.raw_train_idx == [1, 2]

    names_only = tmp_path / "names.json"
    names_only.write_text(json.dumps({"feature_names": ["a", "y"], "feature_types": ["numerical", "categorical"]}))
    assert DataMetaInfo.from_json(names_only).target_feature_name == "y"
    for content, err in [("null", TypeError), (json.dumps(dict(d, extra=1)), TypeError), ("{", ValueError)]:
        path.write_text(content)
        with pytest.raises(err):
            DataMetaInfo.from_json(path)


def test_repr_html_escapes_user_text():
    m = DataMetaInfo(name="<script>alert(1)</script>", feature_names=["<b>", "y"], feature_types=["numerical"] * 2)
    text = m._repr_html_()
    assert "<script>" not in text and "<b>" not in text and "&lt;script&gt;" in text
