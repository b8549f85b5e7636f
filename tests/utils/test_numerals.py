"""The one rule of typed numbers: what each text is as a whole number and as a number."""

import pytest

from quorix.utils import numerals

NOT_WHOLE = '"%s" is not a whole number.'
NOT_NUMBER = '"%s" is not a number.'


@pytest.mark.parametrize("text, whole, real", [
    ("3", 3, 3.0), ("+3", 3, 3.0), ("-1", -1, -1.0), ("007", 7, 7.0), (" \t7\n", 7, 7.0),
    ("3.0", NOT_WHOLE, 3.0), ("1e3", NOT_WHOLE, 1000.0), ("2.5", NOT_WHOLE, 2.5), (".5", NOT_WHOLE, 0.5),
    ("3.", NOT_WHOLE, 3.0), ("-2.5E-4", NOT_WHOLE, -0.00025),
    # Python's int() and float() take these; no number field offers them
    ("1_000", NOT_WHOLE, NOT_NUMBER), ("\u0663", NOT_WHOLE, NOT_NUMBER), ("inf", NOT_WHOLE, NOT_NUMBER),
    ("nan", NOT_WHOLE, NOT_NUMBER), ("Infinity", NOT_WHOLE, NOT_NUMBER), ("0x10", NOT_WHOLE, NOT_NUMBER),
    ("\u00a07", NOT_WHOLE, NOT_NUMBER), ("1 0", NOT_WHOLE, NOT_NUMBER), ("+", NOT_WHOLE, NOT_NUMBER),
    ("e3", NOT_WHOLE, NOT_NUMBER), ("abc", NOT_WHOLE, NOT_NUMBER),
    ("1e309", NOT_WHOLE, '"%s" is not a finite number.'),
    ("", None, None), ("  ", None, None), ("None", None, None), (None, None, None),
    (12, 12, 12.0),
])
def test_what_a_typed_text_is(text, whole, real):
    for wanted, expected in ((True, whole), (False, real)):
        if isinstance(expected, str):
            with pytest.raises(numerals.NotANumber) as refused:
                numerals.number(text, whole=wanted)
            assert str(refused.value) == expected % text and isinstance(refused.value, ValueError)
        else:
            got = numerals.number(text, whole=wanted)
            assert got == expected and type(got) is type(expected)


def test_typed_names_the_field_and_lets_the_rule_decide():
    def at_least_one(value):
        if value is None:
            return ""
        return None if value >= 1 else "N must be at least 1, got %r." % value

    assert numerals.typed("N", " 4 ", whole=True, rule=at_least_one) == (4, None)
    assert numerals.typed("N", "0", whole=True, rule=at_least_one) == (None, "N must be at least 1, got 0.")
    assert numerals.typed("N", "4.0", whole=True, rule=at_least_one, allowed="1 or more") == (
        None, 'N: "4.0" is not a whole number; allowed is 1 or more.')
    assert numerals.typed("N", "", whole=True, rule=at_least_one, allowed="1 or more") == (
        None, "N: a value is needed; allowed is 1 or more.")
    assert numerals.typed("N", "", whole=True, rule=lambda value: None) == (None, None)  # the rule takes no value
    assert numerals.typed("N", "", whole=True) == (None, "N: a value is needed.")
