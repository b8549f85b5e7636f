import inspect
from typing import Tuple, Union

import numpy as np
import pytest

from quorix.utils.calls import compiled, sorted_inputs, to_double, type_name


class Suite:
    @compiled
    def explain_pfi(
        self,
        dataset: str = "test",
        n_repeats: int = 10,
        sample_size: int = 2000,
        random_state: int = 0,
    ):
        return dict(dataset=dataset, n_repeats=n_repeats, sample_size=sample_size, random_state=random_state)

    @compiled
    def diagnose(self, group_config, dataset: str = "test", alpha: float = 0.1,
                 features: Tuple = None, bins: Union[int, dict] = 10, metric: str = None):
        return dict(group_config=group_config, dataset=dataset, alpha=alpha, features=features,
                    bins=bins, metric=metric)

    @compiled
    def both(self, a, b):
        return a, b

    @compiled
    def collect(self, n_estimators: int = 100, **xgb_kwargs):
        return n_estimators, xgb_kwargs


S = Suite()


@pytest.mark.parametrize(
    "call, message",
    [
        # positional counts are given with the object itself, as compiled methods count them
        (lambda: S.explain_pfi("test", 1, 2, 3, 4),
         "explain_pfi() takes at most 5 positional arguments (6 given)"),
        (lambda: S.diagnose(), "diagnose() takes at least 2 positional arguments (1 given)"),
        (lambda: S.both(1), "both() takes exactly 3 positional arguments (2 given)"),
        (lambda: S.both(1, 2, 3), "both() takes exactly 3 positional arguments (4 given)"),
        # a required parameter missing while others come by keyword counts up to it
        (lambda: S.both(b=2), "both() takes exactly 3 positional arguments (1 given)"),
        (lambda: S.explain_pfi(foo=1), "explain_pfi() got an unexpected keyword argument 'foo'"),
        (lambda: S.explain_pfi("test", dataset="train"),
         "explain_pfi() got multiple values for keyword argument 'dataset'"),
        # exact built-in types
        (lambda: S.explain_pfi(n_repeats=True),
         "Argument 'n_repeats' has incorrect type (expected int, got bool)"),
        (lambda: S.explain_pfi(n_repeats=np.int64(3)),
         "Argument 'n_repeats' has incorrect type (expected int, got numpy.int64)"),
        (lambda: S.explain_pfi(n_repeats=3.0),
         "Argument 'n_repeats' has incorrect type (expected int, got float)"),
        (lambda: S.explain_pfi(dataset=None),
         "Argument 'dataset' has incorrect type (expected str, got NoneType)"),
        (lambda: S.diagnose({}, features=["a"]),
         "Argument 'features' has incorrect type (expected tuple, got list)"),
        # the first failing parameter in parameter order is reported
        (lambda: S.explain_pfi(random_state="x", dataset=1),
         "Argument 'dataset' has incorrect type (expected str, got int)"),
        # floats are converted before any exact test, so their error comes first
        # (naming the parameter and "float")
        (lambda: S.diagnose({}, dataset=1, alpha="0.1"), "Argument 'alpha' has incorrect type (expected float, got str)"),
        (lambda: S.diagnose({}, alpha=None), "Argument 'alpha' has incorrect type (expected float, got NoneType)"),
    ],
)
def test_refusals_carry_compiled_module_messages(call, message):
    with pytest.raises(TypeError) as err:
        call()
    assert str(err.value) == message


def test_accepted_values_are_forwarded():
    out = S.diagnose({"g": 1}, "train", 1, None, {"x": 3}, None)
    assert out["alpha"] == 1.0 and type(out["alpha"]) is float
    assert out["bins"] == {"x": 3}  # unions are not tested
    out = S.diagnose({}, alpha=np.float32(0.5), features=("a", "b"), metric="AUC")
    assert type(out["alpha"]) is float and out["features"] == ("a", "b")
    assert S.explain_pfi() == dict(dataset="test", n_repeats=10, sample_size=2000, random_state=0)
    assert S.collect(5, max_depth=3, eta=0.1) == (5, {"max_depth": 3, "eta": 0.1})
    with pytest.raises(TypeError, match=r"collect\(\) takes at most 2 positional arguments \(3 given\)"):
        S.collect(5, 6)


def test_signature_and_declarations_stay_visible():
    sig = inspect.signature(Suite.diagnose)
    assert list(sig.parameters) == ["self", "group_config", "dataset", "alpha", "features", "bins", "metric"]
    assert sig.parameters["alpha"].default == 0.1
    assert sig.parameters["dataset"].annotation is str
    spec = Suite.diagnose.__quorix_args__
    kinds = {name: p.kind for name, p in spec.params.items()}
    assert kinds == {"self": "any", "group_config": "any", "dataset": "exact", "alpha": "float",
                     "features": "exact", "bins": "any", "metric": "exact"}


def test_string_annotations_and_overrides():
    @compiled(exact={"name": str}, none_ok=("label",), untested=("k",))
    def f(name=None, label: "str" = "x", k: "int" = 1, t: "Optional[str]" = "a"):
        return name, label, k, t

    assert f(None, None, "not an int", None) == (None, None, "not an int", None)
    with pytest.raises(TypeError, match=r"expected str, got int"):
        f(3)
    assert inspect.signature(f).parameters["label"].annotation == "str"


@pytest.mark.parametrize("value, expected", [(1, 1.0), (True, 1.0), (np.int32(2), 2.0), (np.float16(0.5), 0.5)])
def test_to_double_accepts_real_numbers(value, expected):
    out = to_double(value)
    assert out == expected and type(out) is float


def test_sorted_inputs_orders_keys():
    assert list(sorted_inputs(dataset="test", alpha=0.1, bins=10)) == ["alpha", "bins", "dataset"]


class Plain:
    pass


@pytest.mark.parametrize(
    "value, name",
    [
        # C types outside the builtins carry their module, as compiled modules print them
        (np.int64(5), "numpy.int64"),
        (np.str_("test"), "numpy.str_"),
        (np.float32(1.0), "numpy.float32"),
        (np.zeros(2), "numpy.ndarray"),
        # builtins and classes from class statements keep their bare name
        (True, "bool"),
        (None, "NoneType"),
        (5.0, "float"),
        (Plain(), "Plain"),
    ],
)
def test_type_names_in_messages(value, name):
    assert type_name(value) == name

    @compiled
    def f(n: int = 1):
        return n

    with pytest.raises(TypeError) as err:
        f(value)
    assert str(err.value) == "Argument 'n' has incorrect type (expected int, got %s)" % name
