"""Outlier detectors on 10^6 rows, and the encoding and row cleaning they rest on.

1. Each detector's run on 10^6 rows x 20 features (3 text categories; "reconst_error" on
   10^5 rows), with the share of the run spent inside the library calls (the clustering,
   projection, forest or regressor and SciPy's distances): the rest is ours (reading the
   split, encoding it twice, cutting, charting, tabling).
2. preprocess_data and its transform against scikit-learn's ColumnTransformer
   (OrdinalEncoder + StandardScaler) on finite data: fit, encode, encode again; both must
   give the same matrix.
3. clean_nan_inf against pandas (isna | isin([inf, -inf])) on a float and an object table.

OpenMP threads wait passively here: on a shared, loaded machine spinning workers slow the
libraries' parallel loops down by orders of magnitude.
"""

import os

os.environ.setdefault("OMP_WAIT_POLICY", "PASSIVE")

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402
from sklearn.compose import ColumnTransformer  # noqa: E402
from sklearn.preprocessing import OrdinalEncoder, StandardScaler  # noqa: E402

from _timing import CallClock, best_of, report  # noqa: E402
import quorix.data.outlier_detection.cblof as cblof  # noqa: E402
import quorix.data.outlier_detection.isolation_forest as iforest  # noqa: E402
import quorix.data.outlier_detection.pca as odpca  # noqa: E402
from quorix.data.local_dataset import LocalDataSet  # noqa: E402
from quorix.data.utils.preprocess import clean_nan_inf, preprocess_data  # noqa: E402


class Clock(CallClock):
    """Wall time spent inside the wrapped library calls (outermost calls only)."""

    def wrap_class(self, cls, methods):
        clock = self
        body = {}
        for name in methods:
            if hasattr(cls, name):
                def method(self, *args, _name=name, **kwargs):
                    return clock.timed(getattr(super(timed_cls, self), _name))(*args, **kwargs)

                body[name] = method
        timed_cls = type(cls.__name__, (cls,), body)
        return timed_cls


METHODS = ("fit", "predict", "fit_transform", "transform", "decision_function")


def instrument(clock):
    """Route the detectors' library calls through the clock."""
    cblof.KMeans = clock.wrap_class(cblof.KMeans, METHODS)
    cblof.GaussianMixture = clock.wrap_class(cblof.GaussianMixture, METHODS)
    cblof.cdist = clock.timed(cblof.cdist)
    odpca.PCA = clock.wrap_class(odpca.PCA, METHODS)
    odpca.SparsePCA = clock.wrap_class(odpca.SparsePCA, METHODS)
    odpca.QxXGBRegressor = clock.wrap_class(odpca.QxXGBRegressor, METHODS)
    iforest.IsolationForest = clock.wrap_class(iforest.IsolationForest, METHODS)


def frame(n, seed=0):
    rng = np.random.default_rng(seed)
    columns = {}
    for j in range(3):
        columns["cat%d" % j] = rng.choice(np.array(["a", "b", "c", "d", "e"][: 3 + j], dtype=object), n)
    for j in range(17):
        columns["num%d" % j] = rng.normal(j, 1 + j % 4, n)
    columns["num0"][rng.random(n) < 0.01] = np.nan
    columns["y"] = rng.normal(size=n)
    return pd.DataFrame(columns)


def bench_detectors():
    library, reading = Clock(), Clock()
    instrument(library)
    big = LocalDataSet()
    big.load_dataframe(frame(1_000_000), name="bench")
    small = LocalDataSet()
    small.load_dataframe(frame(100_000, seed=1), name="bench-small")
    for ds in (big, small):
        ds.get_X_y_data = reading.timed(ds.get_X_y_data)
    cases = [
        ("ODCBLOF (kmeans)", big, cblof.ODCBLOF, {}),
        ("ODPCA (mahalanobis)", big, odpca.ODPCA, {}),
        ("ODIsolationForest", big, iforest.ODIsolationForest, {}),
        ("ODPCA (reconst_error, 10^5 rows)", small, odpca.ODPCA, dict(method="reconst_error")),
    ]
    print("detector runs, 20 features; 'ours' is the run less the library calls and less the data "
          "set's get_X_y_data (shown apart)")
    for name, ds, cls, kwargs in cases:
        library.reset()
        reading.reset()
        np.random.seed(0)
        total, res = best_of(lambda: cls(ds).run(**kwargs), 1)
        ours = total - library.seconds - reading.seconds
        print("  %-33s run %6.2f s | library %6.2f s | data set read %5.2f s | ours %5.2f s = %4.1f %% "
              "(goal < 15 %%) | %d outliers"
              % (name, total, library.seconds, reading.seconds, ours, 100 * ours / total, len(res.table["outliers"])))


def bench_encoding():
    rng = np.random.default_rng(2)
    n = 1_000_000
    X = rng.normal(5.0, 2.0, (n, 20))
    X[:, :3] = rng.integers(0, 6, (n, 3))
    types = ["categorical"] * 3 + ["numerical"] * 17

    def ours():
        matrix, transform = preprocess_data(X, feature_types=types)
        return matrix, transform(X)

    def sklearn():
        ct = ColumnTransformer([("cat", OrdinalEncoder(), [0, 1, 2]), ("num", StandardScaler(), list(range(3, 20)))])
        return ct.fit_transform(X), ct.transform(X)

    t_ours, (m_ours, again) = best_of(ours, 3)
    t_ref, (m_ref, _) = best_of(sklearn, 1)
    assert np.allclose(m_ours, m_ref, rtol=1e-12, atol=1e-12) and np.array_equal(m_ours, again)
    report("preprocess_data + transform, 10^6 x 20 (goal x5)", t_ours, t_ref, "ColumnTransformer")


def bench_cleaning():
    rng = np.random.default_rng(3)
    n = 1_000_000
    numbers = rng.normal(size=(n, 10))
    numbers[rng.random((n, 10)) < 0.001] = np.nan
    numbers[rng.random((n, 10)) < 0.001] = np.inf
    cells = numbers[:200_000].astype(object)
    cells[:, 3] = rng.choice(np.array(["a", "b", None], dtype=object), 200_000)
    cells[:, 4] = pd.Timestamp("2020-01-01")
    cells[rng.random(200_000) < 0.001, 4] = pd.NaT
    for label, table in (("float 10^6 x 10", numbers), ("object 2*10^5 x 10", cells)):
        cols = list(range(table.shape[1]))
        df = pd.DataFrame(table)

        def pandas():
            return df[~(df.isna() | df.isin([np.inf, -np.inf])).any(axis=1)].to_numpy()

        t_ours, got = best_of(lambda: clean_nan_inf(table, clean_features=cols), 3)
        t_ref, ref = best_of(pandas, 1)
        assert got.shape == ref.shape
        report("clean_nan_inf, %s" % label, t_ours, t_ref, "pandas isna/isin")


if __name__ == "__main__":
    bench_encoding()
    bench_cleaning()
    bench_detectors()
