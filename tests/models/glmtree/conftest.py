import numpy as np
import pytest
from sklearn.model_selection import train_test_split

from quorix.data.utils.loading import load_builtin_data


@pytest.fixture(scope="session")
def california():
    """Standardised numeric CaliforniaHousing, 1600 rows: (X_train, X_test, y_train, y_test)."""
    df = load_builtin_data("CaliforniaHousing").drop(columns=["OceanProximity"]).dropna().sample(1600, random_state=0)
    X = df.iloc[:, :-1].to_numpy()
    y = df.iloc[:, -1].to_numpy()
    X = (X - X.mean(0)) / X.std(0)
    y = (y - y.mean()) / y.std()
    return train_test_split(X, y, test_size=0.25, random_state=0)


@pytest.fixture
def step_data():
    """A step in feature 0 at 0.3, a different linear model on each side."""
    rng = np.random.default_rng(0)
    X = rng.normal(size=(400, 3))
    y = np.where(X[:, 0] > 0.3, 2 * X[:, 1] + 1, -X[:, 2]) + 0.05 * rng.normal(size=400)
    return X, y
