import inspect

import pytest

from quorix.exceptions import InvalidArgument
from quorix.utils.arg_checks import validate_features

NAMES = ["x1", "x2", "x3"]
COUNT = "features tuple must contain 1 or 2 elements."
FORM = "features must be a string, tuple, or None."


def missing(name):
    return "Feature '" + name + "' is not in the provided feature_names list."


def bad_element(element):
    return (
        "Invalid element " + str(element)
        + " in features tuple. Elements must be strings or single-element string tuples."
    )


@pytest.mark.parametrize(
    "features",
    [
        None,
        "x1",
        (),
        ("x1",),
        (("x1",),),
        ("x1", "x2"),
        (("x1",), ("x2",)),
        (("x1",), ("x2",), ("x3",), ("x1",)),
        ("x1", "x2", ("x3",)),
    ],
)
def test_valid_forms(features):
    assert validate_features(features, NAMES) is None
    assert validate_features(features=features, feature_names=NAMES) is None


@pytest.mark.parametrize(
    "features, message",
    [
        ("X1", missing("X1")),
        (" x1", missing(" x1")),
        (("x1", "x2", "x3"), COUNT),
        (("x1", "x2", "nope"), missing("nope")),  # the name check comes before the count
        (("x1", 123), "Invalid type int in features tuple."),
        (("x1", None), "Invalid type NoneType in features tuple."),
        (("x1", ["x2"]), "Invalid type list in features tuple."),
        (("x1", ("x2", "x3")), bad_element(("x2", "x3"))),
        (("x1", ()), bad_element(())),
        (((1,),), bad_element((1,))),
        ((("nope",), 5), missing("nope")),
        (["x1", "x2"], FORM),
        (3, FORM),
        ({"x1"}, FORM),
    ],
)
def test_refusals(features, message):
    with pytest.raises(InvalidArgument) as err:
        validate_features(features, NAMES)
    assert str(err.value) == message


@pytest.mark.parametrize("feature_names, got", [(None, "NoneType"), (("x1",), "tuple")])
def test_feature_names_must_be_a_list(feature_names, got):
    with pytest.raises(TypeError) as err:
        validate_features(None, feature_names)
    assert str(err.value) == "Argument 'feature_names' has incorrect type (expected list, got %s)" % got


def test_signature_and_arguments_untouched():
    sig = inspect.signature(validate_features)
    assert list(sig.parameters) == ["features", "feature_names"]
    assert sig.parameters["features"].annotation == "Union[str, Tuple]"
    names, features = list(NAMES), ("x1", ("x2",))
    validate_features(features, names)
    assert names == NAMES and features == ("x1", ("x2",))
    with pytest.raises(TypeError, match="takes exactly 2 positional arguments"):
        validate_features("x1")
