"""Checks of argument values shared by several tests."""

from __future__ import annotations

from typing import Tuple, Union

from quorix.exceptions import InvalidArgument
from quorix.utils.calls import compiled

__all__ = ["validate_features"]


def _check_name(name, feature_names):
    if name not in feature_names:
        raise InvalidArgument("Feature '" + name + "' is not in the provided feature_names list.")


@compiled
def validate_features(features: Union[str, Tuple], feature_names: list) -> None:
    """Check a ``features`` argument against the data set's feature names.

    Valid: None; a single name ("x1"); a one-element tuple of a name (("x1",)); a tuple
    holding one one-name tuple ((("x1",),)); a pair of names (("x1", "x2")); a pair of
    one-name tuples ((("x1",), ("x2",))).  Any number of one-name tuples may be given,
    but at most two plain names.

    Invalid: a number (invalid type); a triple of names (too many elements); a pair of
    a name and a number (invalid element type); a name that is not in
    ``feature_names``.  Every refusal raises ``InvalidArgument``.
    """
    if features is None:
        return None
    if isinstance(features, str):
        _check_name(features, feature_names)
        return None
    if isinstance(features, tuple):
        n_plain = 0
        for element in features:
            if isinstance(element, str):
                _check_name(element, feature_names)
                n_plain += 1
            elif isinstance(element, tuple):
                if len(element) == 1 and isinstance(element[0], str):
                    _check_name(element[0], feature_names)
                else:
                    raise InvalidArgument(
                        "Invalid element "
                        + str(element)
                        + " in features tuple. Elements must be strings or single-element string tuples."
                    )
            else:
                raise InvalidArgument(
                    "Invalid type " + type(element).__name__ + " in features tuple."
                )
        if n_plain > 2:
            raise InvalidArgument("features tuple must contain 1 or 2 elements.")
        return None
    raise InvalidArgument("features must be a string, tuple, or None.")
