"""ReLU networks: reproducible training, input checks and their local linear models."""

import pickle

import numpy as np
import pytest
import torch
from sklearn.base import clone

from quorix.models import QxReLUDNNClassifier, QxReLUDNNRegressor

SMALL = {"hidden_layer_sizes": (6, 5), "n_epochs": 4, "batch_size": 64, "verbose": False}


pytestmark = pytest.mark.usefixtures("one_torch_thread")


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(0)
    # Columns on very different scales: the network standardises them inside.
    X = rng.normal(size=(300, 3)) * [1.0, 50.0, 0.01] + [0.0, 1000.0, 0.0]
    y = np.abs(X[:, 0]) + X[:, 1] / 50.0 + 100 * X[:, 2] + 0.1 * rng.normal(size=300)
    return X, y


def reference_llm(model, X):
    """Per-row local linear models from the layer weights, in NumPy."""
    lin = [m for m in model.net_ if isinstance(m, torch.nn.Linear)]
    Ws = [m.weight.detach().double().numpy() for m in lin]
    bs = [m.bias.detach().double().numpy() for m in lin]
    out_scale = getattr(model, "y_scale_", 1.0)
    out_shift = getattr(model, "y_mean_", 0.0)
    coefs, biases, keys = [], [], []
    for x in X:
        h, masks = (x - model.x_mean_) / model.x_scale_, []
        for W, b in zip(Ws[:-1], bs[:-1]):
            pre = W @ h + b
            masks.append(pre > 0)
            h = pre * masks[-1]
        A, c = np.eye(len(x)) / model.x_scale_, -model.x_mean_ / model.x_scale_  # z = A x + c
        for W, b, m in zip(Ws[:-1], bs[:-1], masks):
            A, c = (W @ A) * m[:, None], (W @ c + b) * m
        A, c = Ws[-1] @ A, Ws[-1] @ c + bs[-1]
        coefs.append(out_scale * A[0])
        biases.append(out_shift + out_scale * c[0])
        keys.append(np.concatenate(masks).tobytes())
    return keys, np.array(coefs), np.array(biases)


@pytest.mark.parametrize("cls", [QxReLUDNNRegressor, QxReLUDNNClassifier])
def test_local_linear_models(cls, data):
    X, y = data
    target = y if cls is QxReLUDNNRegressor else (y > np.median(y)).astype(int)
    model = cls(**SMALL).fit(X, target)
    ids, coef, bias = model._llm_info(X)
    assert ids.shape == (300,) and coef.shape == (300, 3) and bias.shape == (300,)
    keys, ref_coef, ref_bias = reference_llm(model, X)
    # Same patterns, same partition of the rows.
    assert len({(k, i) for k, i in zip(keys, ids)}) == len(set(keys)) == len(set(ids.tolist()))
    np.testing.assert_allclose(coef, ref_coef, rtol=1e-4, atol=1e-6)
    np.testing.assert_allclose(bias, ref_bias, rtol=1e-4, atol=1e-4)
    for k in np.unique(ids):
        rows = ids == k
        assert (coef[rows] == coef[rows][0]).all() and (bias[rows] == bias[rows][0]).all()
    raw = model.predict(X) if cls is QxReLUDNNRegressor else model.decision_function(X)
    np.testing.assert_allclose(bias + (X * coef).sum(axis=1), raw, rtol=1e-4, atol=1e-4)
    empty = model._llm_info(X[:0])
    assert empty[0].shape == (0,) and empty[1].shape == (0, 3)


def test_one_seed_one_fit_and_global_generators_untouched(data):
    X, y = data
    np.random.seed(11)
    torch.manual_seed(11)
    expected = (np.random.rand(), torch.rand(1).item())
    np.random.seed(11)
    torch.manual_seed(11)
    a = QxReLUDNNRegressor(random_state=5, **SMALL).fit(X, y)
    assert (np.random.rand(), torch.rand(1).item()) == expected
    b = QxReLUDNNRegressor(random_state=5, **SMALL).fit(X, y)
    c = QxReLUDNNRegressor(random_state=6, **SMALL).fit(X, y)
    np.testing.assert_array_equal(a.predict(X), b.predict(X))
    assert not np.array_equal(a.predict(X), c.predict(X))
    copy = clone(a)
    assert copy.get_params() == a.get_params() and not hasattr(copy, "net_")
    np.testing.assert_array_equal(copy.fit(X, y).predict(X), a.predict(X))
    np.testing.assert_array_equal(pickle.loads(pickle.dumps(a)).predict(X), a.predict(X))


@pytest.mark.parametrize("bad", [np.nan, np.inf])
def test_non_finite_inputs_are_refused(data, bad):
    X, y = data
    broken = X.copy()
    broken[3, 1] = bad
    with pytest.raises(ValueError, match="^X holds NaN or infinite values"):
        QxReLUDNNRegressor(**SMALL).fit(broken, y)
    model = QxReLUDNNRegressor(**SMALL).fit(X, y)
    for call in (model.predict, model._llm_info):
        with pytest.raises(ValueError, match="^X holds NaN or infinite values"):
            call(broken)


def test_classifier_labels_and_refusals(data):
    X, y = data
    labels = np.where(y > np.median(y), "high", "low")
    model = QxReLUDNNClassifier(**SMALL).fit(X, labels)
    assert list(model.classes_) == ["high", "low"] and set(model.predict(X)) <= {"high", "low"}
    p = model.predict_proba(X)
    np.testing.assert_allclose(p.sum(axis=1), 1.0)
    np.testing.assert_allclose(np.log(p[:, 1] / p[:, 0]), model.decision_function(X), rtol=1e-5, atol=1e-5)
    with pytest.raises(ValueError, match="exactly two classes"):
        QxReLUDNNClassifier(**SMALL).fit(X, np.arange(300) % 3)
    with pytest.raises(ValueError, match="hidden_layer_sizes"):
        QxReLUDNNRegressor(hidden_layer_sizes=(), verbose=False).fit(X, y)
    with pytest.raises(ValueError, match="X has 2 features, but the network was fitted on 3"):
        model.predict(X[:, :2])


@pytest.mark.parametrize("verbose, shown", [(True, True), (False, False)])
def test_progress_bar(data, capsys, verbose, shown):
    X, y = data
    QxReLUDNNRegressor(**dict(SMALL, verbose=verbose)).fit(X, y)
    assert ("Training" in capsys.readouterr().err) is shown
