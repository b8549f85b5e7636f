import pickle

import numpy as np
import pytest
import torch
from scipy.special import expit
from sklearn.base import clone
from sklearn.exceptions import NotFittedError
from sklearn.metrics import r2_score
from sklearn.model_selection import GridSearchCV

from quorix.models.glmtree.glmtreeboost import QxGLMTreeBoostClassifier, QxGLMTreeBoostRegressor
from quorix.models.glmtree.nn_tree import BoostGLMTreeModule, QxNeuralTreeClassifier, QxNeuralTreeRegressor

OWN_KEYS = ["name", "estimator", "val_ratio", "verbose", "device", "random_state", "nn_temperature", "nn_lr",
            "nn_max_epochs", "nn_n_epoch_no_change", "nn_batch_size"]


@pytest.fixture(autouse=True)
def one_thread():
    before = torch.get_num_threads()
    torch.set_num_threads(1)
    yield
    torch.set_num_threads(before)


@pytest.fixture(scope="module")
def small():
    rng = np.random.default_rng(0)
    X = rng.uniform(-1, 1, size=(300, 3))
    y = np.where(X[:, 0] > 0, X[:, 1], -X[:, 2]) + 0.05 * rng.normal(size=300)
    return X, y


def away_from_thresholds(model, X, margin=1e-3):
    keep = np.ones(len(X), dtype=bool)
    for f, t in zip(model.split_feature_indice_list_, model.split_threshold_list_):
        keep &= np.abs(X[:, f] - t) > margin
    return keep


# -- construction and parameters -----------------------------------------------------------


def test_defaults_and_positional_order():
    m = QxNeuralTreeRegressor()
    assert m.name is None and isinstance(m.estimator, QxGLMTreeBoostRegressor)
    est = m.estimator.get_params()
    assert (est["max_depth"], est["val_ratio"], est["verbose"], est["random_state"]) == (1, 0.2, False, 0)
    assert isinstance(m.loss_fn, torch.nn.MSELoss) and m.loss_fn.reduction == "none"
    assert m.nn_lr == m.nn_temperature == 0.0001 and m.device == torch.device("cpu")
    assert m.mono_increasing_list == () and m.mono_increasing_list is m.mono_decreasing_list
    c = QxNeuralTreeClassifier()
    assert isinstance(c.loss_fn, torch.nn.BCEWithLogitsLoss) and c.loss_fn.reduction == "none"
    assert QxNeuralTreeClassifier("n", None, ["a"]).feature_names == ["a"]
    assert QxNeuralTreeRegressor("n", None, 0.3).val_ratio == 0.3


@pytest.mark.parametrize(
    "cls, kwargs, error, message",
    [
        (QxNeuralTreeRegressor, dict(name=1), TypeError,
         r"^Argument 'name' has incorrect type \(expected str, got int\)$"),
        (QxNeuralTreeRegressor, dict(estimator=QxGLMTreeBoostClassifier()), ValueError,
         r"^estimator must be an instance of QxGLMTreeBoostRegressor\.$"),
        (QxNeuralTreeClassifier, dict(estimator=QxGLMTreeBoostRegressor()), ValueError,
         r"^estimator must be an instance of QxGLMTreeBoostClassifier\.$"),
        (QxNeuralTreeRegressor, dict(max_depth=2), TypeError, "multiple values for keyword argument 'max_depth'"),
        (QxNeuralTreeRegressor, dict(device="no such device"), ValueError, "^Invalid device: no such device$"),
    ],
)
def test_constructor_refusals(cls, kwargs, error, message):
    with pytest.raises(error, match=message):
        cls(**kwargs)


def test_extra_keywords_reach_only_a_created_tree():
    class Sub(QxGLMTreeBoostRegressor):
        pass

    given = Sub(n_estimators=7)
    m = QxNeuralTreeRegressor(estimator=given, val_ratio=0.5, learning_rate=0.3)
    assert m.estimator is given and given.val_ratio == 0.2 and given.learning_rate == 0.1
    created = QxNeuralTreeRegressor(learning_rate=0.3, verbose=True).estimator
    assert created.learning_rate == 0.3 and created.verbose is True


def test_get_params_and_set_params():
    m = QxNeuralTreeRegressor(name="nt", reg_mono=0.5)
    params = m.get_params()
    assert list(params)[:11] == OWN_KEYS and params == m.get_params(deep=False)
    assert "reg_mono" not in params and params["n_estimators"] == 100 and params["name"] == "nt"
    assert isinstance(params["device"], torch.device)
    assert m.set_params(val_ratio=0.5) is m and m.val_ratio == 0.5
    assert m.get_params()["val_ratio"] == 0.2  # the estimator's value wins
    m.set_params(reg_mono=3.0)  # not an own key: forwarded to the estimator
    assert m.reg_mono == 0.5 and m.estimator.get_params()["reg_mono"] == 3.0
    new = QxGLMTreeBoostRegressor()
    old = m.estimator
    m.set_params(estimator=new, n_estimators=5)
    assert new.n_estimators == 5 and old.n_estimators == 100
    m.set_params(n_estimators=6, estimator=old)
    assert new.n_estimators == 6 and m.estimator is old
    assert m.set_params() is m


def test_clone_keeps_every_setting():
    m = QxNeuralTreeRegressor(name="nt", feature_names=["a", "b", "c"], mono_increasing_list=("a",),
                              mono_decreasing_list=("c",), reg_mono=0.7, mono_sample_size=50, nn_lr=0.01)
    c = clone(m)
    for key in ("name", "feature_names", "mono_increasing_list", "mono_decreasing_list", "reg_mono",
                "mono_sample_size", "nn_lr", "device"):
        assert getattr(c, key) == getattr(m, key), key
    assert c.device is m.device and c.estimator is not m.estimator
    assert c.estimator.get_params() == m.estimator.get_params()


# -- the network -----------------------------------------------------------------------------


def tiny_module(temperature=1e-4):
    # Two trees over two features: tree 0 splits feature 1 at 0.5, tree 1 did not split.
    coefs = [np.array([[1.0, -1.0], [2.0, 0.5]]), np.array([[0.3, 0.3], [0.0, 0.0]])]
    intercepts = [np.array([[1.0], [-1.0]]), np.array([[0.2], [0.2]])]
    return BoostGLMTreeModule(2, 2, [1, 0], [0.5, 0.0], coefs, intercepts, [0.5, 1.0], torch.sigmoid,
                              temperature, [0], [1], torch.device("cpu"))


def test_module_output_gates_and_penalty():
    net = tiny_module()
    x = torch.tensor([[0.2, 0.9], [0.4, 0.5], [-1.0, 0.1]])
    seg = net.get_segment_indicator(x)
    assert seg.shape == (3, 4)
    np.testing.assert_allclose((seg[:, 0] + seg[:, 1]).detach(), 1.0, atol=1e-6)
    assert seg[1, 0].item() == pytest.approx(0.5) and seg[1, 1].item() == pytest.approx(0.5)
    out = net(x)
    assert out.shape == (3, 1) and x.requires_grad and net.mono_loss.item() == 0.0
    xn = x.detach().numpy()
    above = np.array([1 + 1 * r[0] + 2 * r[1] for r in xn])
    below = np.array([-1 - 1 * r[0] + 0.5 * r[1] for r in xn])
    expected = 0.5 * np.where(xn[:, 1] > 0.5, above, np.where(xn[:, 1] < 0.5, below, (above + below) / 2))
    expected += 0.3 * xn[:, 0] + 0.2
    np.testing.assert_allclose(out.detach().numpy().ravel(), expected, rtol=1e-5, atol=1e-5)
    # Increasing in feature 0, decreasing in feature 1: below the threshold the slope of
    # feature 0 is 0.5 * -1 + 0.3 < 0, and feature 1's slope is positive everywhere.
    xs = torch.tensor([[0.1, 0.2], [0.3, 0.9]])
    sw = torch.tensor([1.0, 3.0])
    net(xs, monotonicity=True)
    plain = net.mono_loss.item()
    assert plain == pytest.approx(np.mean([0.2, 0.0]) + np.mean([0.25, 1.0]), rel=1e-5)
    xs = torch.tensor([[0.1, 0.2], [0.3, 0.9]])
    net(xs, monotonicity=True, sample_weight=sw)
    assert net.mono_loss.item() == pytest.approx(np.mean([0.2, 0.0]) + np.mean([0.25, 3.0]), rel=1e-5)


def test_prediction_bounds_clip_the_leaves():
    net = tiny_module()
    ref = torch.tensor([[0.0, 0.9], [0.0, 0.1]])
    net.update_pred_minmax(ref)
    assert net.max_pred.shape == (4,)
    big = torch.tensor([[5.0, 0.9]])
    clipped = net(big).item()
    unclipped = tiny_module()(torch.tensor([[5.0, 0.9]])).item()
    assert clipped < unclipped


# -- fitting and prediction ----------------------------------------------------------------


@pytest.mark.parametrize("classification", [False, True])
def test_untrained_network_reproduces_its_glm_tree(small, classification):
    X, y = small
    if classification:
        model = QxNeuralTreeClassifier(nn_max_epochs=0).fit(X, (y > 0).astype(int))
        ours, ref = model.decision_function(X), model.estimator.decision_function(X)
    else:
        model = QxNeuralTreeRegressor(nn_max_epochs=0).fit(X, y)
        ours, ref = model.predict(X), model.estimator.predict(X)
    keep = away_from_thresholds(model, X)
    assert keep.mean() > 0.9 and ours.dtype == np.float32
    np.testing.assert_allclose(ours[keep], ref[keep], rtol=1e-5, atol=1e-5)
    assert model.train_epoch_loss_ == [] and model.valid_epoch_loss_ == []


def test_classifier_outputs(small):
    X, y = small
    m = QxNeuralTreeClassifier(nn_max_epochs=2, nn_lr=1e-3).fit(X, (y > 0).astype(int))
    d = m.decision_function(X)
    proba = m.predict_proba(X)
    assert proba.dtype == np.float32 and proba.shape == (len(X), 2)
    np.testing.assert_allclose(proba[:, 1], expit(d), rtol=1e-5, atol=1e-6)
    np.testing.assert_allclose(proba.sum(1), 1, atol=1e-6)
    np.testing.assert_array_equal(m.predict(X), (proba[:, 1] >= 0.5).astype(int))
    assert m._more_tags() == {"binary_only": True, "_xfail_checks": {
        "check_sample_weights_invariance": "zero sample_weight is not equivalent to removing samples"}}


def test_prediction_input_checks(small):
    X, y = small
    m = QxNeuralTreeRegressor()
    bad = X[:3].copy()
    bad[0, 0] = np.nan
    with pytest.raises(ValueError, match="NaN"):
        m.predict(bad)  # the input check comes before the fitted check
    with pytest.raises(NotFittedError):
        m.predict(X[:3])


def test_patience_counts_epochs_without_a_lower_validation_loss(small, capsys):
    X, y = small
    # A zero learning rate keeps the validation loss equal: the first epoch improves on
    # infinity, then every epoch counts as no improvement.
    m = QxNeuralTreeRegressor(nn_lr=0.0, nn_n_epoch_no_change=2, nn_max_epochs=50, verbose=True).fit(X, y)
    assert len(m.valid_epoch_loss_) == 4 and m.no_improved_count_ == 3
    out = capsys.readouterr().out.splitlines()
    assert out[0] == "#### QxNeuralTree Training Stage 1: Train QxGLMTreeBoost ####"
    assert "#### QxNeuralTree Training Stage 2: Fine-tuning via Gradient Descent ####" in out
    assert out[-1] == "Training is terminated as validation loss stops decreasing."
    assert [line.split(":")[0] for line in out if line.startswith("Epoch")] == ["Epoch 0", "Epoch 1", "Epoch 2",
                                                                               "Epoch 3"]
    m.set_params(nn_max_epochs=0)
    m.fit(X, y)
    out = capsys.readouterr().out.splitlines()
    assert out[0] == "#### #### QxNeuralTree Training Stage 1: Use Fitted QxGLMTreeBoost ####"
    assert out[-1] == "Training is terminated as max_epoch is reached."


def test_failed_certifications_grow_the_penalty_weight(small):
    X, y = small
    # The target falls along "a" while "a" is declared increasing; the weights stay put.
    m = QxNeuralTreeRegressor(feature_names=["a", "b", "c"], mono_increasing_list=("a",), nn_lr=0.0,
                              nn_n_epoch_no_change=0, nn_max_epochs=3, mono_sample_size=20)
    m.fit(X, -2 * X[:, 0])
    assert m.monotonicity_ and m.mono_increasing_list_index_ == [0]
    assert not m.certify_mono() and m.reg_mono == pytest.approx(0.144)
    with pytest.raises(ValueError):
        QxNeuralTreeRegressor(mono_increasing_list=("missing",), reg_mono=0).fit(X, y)


def test_monotone_feature_is_certified_and_never_falls():
    rng = np.random.default_rng(0)
    X = rng.uniform(-1, 1, size=(500, 3))
    y = 2 * X[:, 0] + np.sin(3 * X[:, 1]) + 0.1 * rng.normal(size=500)
    m = QxNeuralTreeRegressor(feature_names=["a", "b", "c"], mono_increasing_list=("a",), reg_mono=1.0,
                              nn_temperature=0.01, nn_lr=0.01, nn_max_epochs=60, mono_sample_size=500).fit(X, y)
    assert m.certify_mono()
    grid = np.linspace(-1, 1, 2001)
    for row in np.random.default_rng(5).uniform(-1, 1, size=(30, 3)):
        G = np.tile(row, (len(grid), 1))
        G[:, 0] = grid
        assert np.diff(m.predict(G)).min() >= -1e-6


def test_sparsity_counts_saturated_gates(small):
    X, y = small
    m = QxNeuralTreeRegressor(nn_max_epochs=0).fit(X, y)
    far = X[away_from_thresholds(m, X, margin=0.05)][:20]
    assert m.get_sparsity(far) == 1.0
    m.net_.temperature = torch.tensor(1e6)
    assert m.get_sparsity(far) == 0.0


def test_california_fine_tuning_clone_and_pickle(california):
    X_tr, X_te, y_tr, y_te = california
    m = QxNeuralTreeRegressor(nn_max_epochs=8, nn_lr=1e-3, mono_increasing_list=("X0",), reg_mono=0.0)
    m.fit(X_tr, y_tr)
    tree = r2_score(y_te, m.estimator.predict(X_te))
    assert abs(r2_score(y_te, m.predict(X_te)) - tree) < 0.02
    c = clone(m).fit(X_tr, y_tr)
    np.testing.assert_array_equal(c.predict(X_te), m.predict(X_te))
    assert c.mono_increasing_list == ("X0",)
    back = pickle.loads(pickle.dumps(m))
    np.testing.assert_array_equal(back.predict(X_te), m.predict(X_te))


def test_grid_search_over_the_learning_rate(small):
    X, y = small
    search = GridSearchCV(QxNeuralTreeRegressor(nn_max_epochs=2, n_estimators=5), {"nn_lr": [1e-4, 1e-3]}, cv=2)
    search.fit(X, y)
    assert search.best_params_["nn_lr"] in (1e-4, 1e-3)
    assert search.best_estimator_.nn_lr == search.best_params_["nn_lr"]
