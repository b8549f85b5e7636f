"""The one rule of typed numbers: what each text is as a whole number and as a number."""

import pytest

from quorix.utils import numerals

NOT_WHOLE = '"%s" is not a whole number.'
NOT_NUMBER = '"%s" is not a number.'
NOT_FINITE = '"%s" is not a finite number.'
TOO_LARGE = '"%s" is too large a whole number.'


CASES = [
    ("3", 3, 3.0), ("+3", 3, 3.0), ("-1", -1, -1.0), ("007", 7, 7.0), (" \t7\n", 7, 7.0),
    # a whole number is any number that names one exactly, whatever its notation
    ("3.0", 3, 3.0), ("1e3", 1000, 1000.0), ("3.", 3, 3.0), ("2.50e1", 25, 25.0), ("100e-2", 1, 1.0),
    ("-0.0", 0, -0.0), ("0e999999999", 0, 0.0), ("1e308", 10 ** 308, 1e308),
    ("2.5", NOT_WHOLE, 2.5), (".5", NOT_WHOLE, 0.5), ("1e-1", NOT_WHOLE, 0.1), ("-2.5E-4", NOT_WHOLE, -0.00025),
    # decided on the decimal text, not on its nearest double (1.0)
    ("1.0000000000000001", NOT_WHOLE, 1.0), ("1e-999999999", NOT_WHOLE, 0.0),
    # more digits than int() reads from a text
    ("0" * 4400 + "3", 3, 3.0), ("3." + "0" * 4400, 3, 3.0), ("1" + "0" * 4400 + "e-4400", 1, 1.0),
    ("0." + "0" * 500 + "1e501", 1, 1.0), ("0." + "0" * 500 + "1e500", NOT_WHOLE, 0.1),
    # a number ends where a double ends, a whole number too
    ("1e309", TOO_LARGE, NOT_FINITE), ("1e999999999", TOO_LARGE, NOT_FINITE), ("9" * 4400, TOO_LARGE, NOT_FINITE),
    # Python's int() and float() take these; no number field offers them
    ("1_000", NOT_WHOLE, NOT_NUMBER), ("\u0663", NOT_WHOLE, NOT_NUMBER), ("inf", NOT_WHOLE, NOT_NUMBER),
    ("nan", NOT_WHOLE, NOT_NUMBER), ("Infinity", NOT_WHOLE, NOT_NUMBER), ("0x10", NOT_WHOLE, NOT_NUMBER),
    ("\u00a07", NOT_WHOLE, NOT_NUMBER), ("1 0", NOT_WHOLE, NOT_NUMBER), ("+", NOT_WHOLE, NOT_NUMBER),
    ("e3", NOT_WHOLE, NOT_NUMBER), ("abc", NOT_WHOLE, NOT_NUMBER), ("1e", NOT_WHOLE, NOT_NUMBER),
    ("", None, None), ("  ", None, None), ("None", None, None), (None, None, None),
    (12, 12, 12.0),
]


@pytest.mark.parametrize("text, whole, real", CASES, ids=[repr(case[0])[:24] for case in CASES])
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
    assert numerals.typed("N", "4.5", whole=True, rule=at_least_one, allowed="1 or more") == (
        None, 'N: "4.5" is not a whole number; allowed is 1 or more.')
    assert numerals.typed("N", "1e1", whole=True, rule=at_least_one) == (10, None)
    assert numerals.typed("N", "0" * 4400 + "3", whole=True, rule=at_least_one) == (3, None)
    assert numerals.typed("N", "", whole=True, rule=at_least_one, allowed="1 or more") == (
        None, "N: a value is needed; allowed is 1 or more.")
    assert numerals.typed("N", "", whole=True, rule=lambda value: None) == (None, None)  # the rule takes no value
    assert numerals.typed("N", "", whole=True) == (None, "N: a value is needed.")
