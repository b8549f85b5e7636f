import numpy as np
import pytest
import torch

from quorix.models.glmtree.nn_tree import QxNeuralTreeClassifier, QxNeuralTreeRegressor
from quorix.testsuite.interpret.fanova.tree_linear.extractor.nn_tree import InterpretNeuralTree

NAMES, TYPES = ["a", "b", "c"], ["numerical"] * 3


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(0)
    X = rng.uniform(-1, 1, size=(300, 3))
    y = np.where(X[:, 0] > 0, X[:, 1], -X[:, 2]) + 0.05 * rng.normal(size=300)
    return X, y


@pytest.fixture(scope="module")
def fitted(data):
    # Soft gates and a few fine-tuning steps: the halves of every tree differ everywhere.
    torch.set_num_threads(1)
    X, y = data
    reg = QxNeuralTreeRegressor(nn_max_epochs=3, nn_lr=1e-2, nn_temperature=0.05).fit(X, y)
    clf = QxNeuralTreeClassifier(nn_max_epochs=3, nn_lr=1e-2, nn_temperature=0.05).fit(X, (y > 0).astype(int))
    return {"regressor": (reg, reg.predict), "classifier": (clf, clf.decision_function)}


@pytest.mark.parametrize("kind", ["regressor", "classifier"])
@pytest.mark.parametrize("purification", [True, False])
def test_intercept_and_effects_reproduce_the_network(data, fitted, kind, purification):
    X, _ = data
    model, raw = fitted[kind]
    it = InterpretNeuralTree(model=model, feature_names=NAMES, feature_types=TYPES, purification=purification).fit(X)
    assert list(it.effects_["main_effect"]) == NAMES
    assert set(it.effects_["interaction"]) <= {"a & b", "a & c", "b & c"} and it.effects_["interaction"]
    total = it.intercept_ + sum(it._predict_effect(fidx=e["fidx"] if len(e["fidx"]) == 2 else e["fidx"][0], X=X)
                                for table in it.effects_.values() for e in table.values())
    np.testing.assert_allclose(total, raw(X), rtol=1e-5, atol=1e-5)
    names, values = it.predict_effects(X)
    assert names[:3] == NAMES and values.shape == (len(X), len(names))
    means = values.mean(axis=0)
    if purification:
        np.testing.assert_allclose(means, 0, atol=1e-10)
    else:
        assert it.intercept_ == 0.0
    for entry in it.effects_["main_effect"].values():
        assert {"fidx", "type", "coefs", "feature_names_out"} <= set(entry)


def test_effects_are_found_by_position_pair_or_name(data, fitted):
    X, _ = data
    model, _ = fitted["regressor"]
    it = InterpretNeuralTree(model=model, feature_names=NAMES, feature_types=TYPES).fit(X)
    pair = next(iter(it.effects_["interaction"].values()))
    a, b = pair["fidx"]
    by_name = it._predict_effect(fidx=pair["feature_names_out"][0], X=X)
    np.testing.assert_array_equal(it._predict_effect(fidx=[b, a], X=X), by_name)
    np.testing.assert_array_equal(it._predict_effect(fidx=[a, b], X=X), by_name)
    np.testing.assert_array_equal(it._predict_effect(fidx="b", X=X), it._predict_effect(fidx=1, X=X))
    with pytest.raises(ValueError, match="no effect named"):
        it._predict_effect(fidx="nothing", X=X)


def test_extract_model_info_fills_the_effect_members(data, fitted):
    X, y = data
    model = QxNeuralTreeRegressor(nn_max_epochs=0).fit(X, y)
    assert not hasattr(model, "quorix_effects_") and not hasattr(model, "predict_effect")
    assert model.extract_model_info(X, NAMES, TYPES) is None
    assert list(model.quorix_effects_["main_effect"]) == NAMES
    total = model.quorix_intercept_ + sum(model.predict_effect(fidx=j, X=X) for j in range(3))
    total += sum(model.predict_effect(fidx=name, X=X) for name in model.quorix_effects_["interaction"])
    keep = np.ones(len(X), dtype=bool)
    for f, t in zip(model.split_feature_indice_list_, model.split_threshold_list_):
        keep &= np.abs(X[:, f] - t) > 1e-3
    np.testing.assert_allclose(total[keep], model.predict(X)[keep], rtol=1e-5, atol=1e-5)


def test_interpret_returns_the_host_on_the_train_split():
    import pandas as pd

    from quorix.data.local_dataset import LocalDataSet
    from quorix.testsuite.interpret.fanova.base import InterpretFANOVA

    rng = np.random.default_rng(1)
    df = pd.DataFrame(rng.uniform(-1, 1, size=(200, 3)), columns=NAMES)
    df["y"] = np.where(df.a > 0, df.b, -df.c) + 0.05 * rng.normal(size=200)
    ds = LocalDataSet().load_dataframe(df, name="nt")
    ds.set_random_split(test_ratio=0.25, random_state=0)
    X, y, _ = ds.get_X_y_data(dataset="train")
    model = QxNeuralTreeRegressor(nn_max_epochs=2, nn_lr=1e-2, nn_temperature=0.05, name="nt").fit(X, y)
    host = model.interpret(ds)
    assert isinstance(host, InterpretFANOVA) and host.model is model and host.dataset is ds
    means = [model.predict_effect(fidx=j, X=ds.train_x).mean() for j in range(3)]
    np.testing.assert_allclose(means, 0, atol=1e-10)  # centred on the train split
    X_test = ds.get_X_y_data(dataset="test")[0]
    contributions = host.run_fi_pointwise(sample_index=3, centered=False).value["Importance"]
    assert contributions.sum() + model.quorix_intercept_ == pytest.approx(model.predict(X_test[[3]])[0], abs=1e-4)
    assert host.run_fi().table["Score"].sum() == pytest.approx(1.0)
    assert host.get_main_effects() == NAMES
