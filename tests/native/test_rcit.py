import os
import subprocess
import sys
import warnings

import numpy as np
import pytest
from scipy.spatial import distance_matrix

from quorix import _native
from quorix.data.feature_selection.rcit import FeatureSelectRCIT

sys.path.insert(0, os.path.join(os.path.dirname(__file__), os.pardir, "data", "feature_selection"))
import rcit_reference as ref  # noqa: E402

warnings.filterwarnings("ignore", message="Pathological case")


def sample(n, dz, seed=0, ties=False):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 1))
    if ties:
        x = np.round(x)
    z = rng.normal(size=(n, dz))
    y = 0.3 * np.sin(2 * x[:, 0]) + z.sum(axis=1) * 0.5 + rng.normal(size=n)
    return x, y, z


@pytest.mark.parametrize("n", [1, 2, 50, 600, 100_000])
@pytest.mark.parametrize("dz", [0, 4, 8])
def test_rcit_matches_the_numpy_steps(n, dz):
    x, y, z = sample(n, dz, seed=n + dz)
    got = FeatureSelectRCIT.rcit(x, y, z if dz else None)
    want = ref.rcit(x, y, z if dz else None)
    if n == 2 and dz:
        # Two rows cannot support a covariance of 25 features: Czz is singular and the
        # statistic is zero up to rounding, whatever the order of summation.
        np.testing.assert_allclose(got[1], want[1], atol=1e-6)
        return
    np.testing.assert_allclose(got, want, rtol=1e-8, atol=1e-8)


@pytest.mark.parametrize(
    "case",
    ["ties", "constant z column", "nan z column", "nan in x", "constant y", "one near-singular z column"],
)
def test_rcit_edge_inputs_match_the_numpy_steps(case):
    # Six conditioning columns, so that dropping one leaves Czz well conditioned.
    x, y, z = sample(600, 6, seed=7, ties=case == "ties")
    if case == "constant z column":
        z[:, 1] = 2.0
    elif case == "nan z column":
        z[5, 0] = np.nan
    elif case == "nan in x":
        x[3, 0] = np.nan
    elif case == "constant y":
        y = np.ones_like(y)
    elif case == "one near-singular z column":
        z = z[:, :1]
    got = FeatureSelectRCIT.rcit(x, y, z)
    want = ref.rcit(x, y, z)
    if case == "one near-singular z column":
        # With one conditioning column Czz + 1e-10 I is close to singular: correct
        # summation orders differ noticeably there.
        np.testing.assert_allclose(got[1], want[1], rtol=1e-2)
    else:
        np.testing.assert_allclose(got, want, rtol=1e-8, atol=1e-8)
    if case in ("nan in x", "constant y"):
        assert got == (1.0, 0.0)


@pytest.mark.parametrize("rows, d, ties", [(2, 1, False), (3, 2, False), (500, 6, False), (40, 1, True)])
def test_median_distance_matches_the_distance_matrix(rows, d, ties):
    rng = np.random.default_rng(rows)
    a = rng.normal(size=(rows + 7, d))
    if ties:
        a = (rng.random((rows + 7, d)) < 0.1).astype(float)  # mostly equal rows: median 0
    got = _native.rcit_median_distance(a, rows)
    want = ref.bandwidth(a, rows)
    assert got == pytest.approx(want, rel=1e-14, abs=0)
    assert _native.rcit_median_distance(a[:rows], rows + 100) == got  # rows beyond the data are ignored
    assert np.isnan(_native.rcit_median_distance(a, 1))


def test_feature_moments_include_arguments_beyond_the_fast_range():
    # Arguments of 1e6 and more take the library cosine; the result must not show the switch.
    rng = np.random.default_rng(3)
    n = 3000
    x = rng.normal(size=(n, 1)) * 1e6
    y = rng.normal(size=(n, 2))
    z = rng.normal(size=(n, 3))
    draws = [(rng.normal(size=(k, a.shape[1])), rng.random(k) * 2 * np.pi) for k, a in ((4, x), (3, y), (6, z))]
    args = [x, y, z] + [v for pair in draws for v in pair]
    wx, bx, wy, by, wz, bz = args[3:]
    feats = np.hstack([np.sqrt(2) * np.cos(a @ w.T + b) for a, w, b in ((x, wx, bx), (y, wy, by), (z, wz, bz))])
    mean, sd, cov = _native.rcit_feature_moments(x, y, z, wx, bx, wy, by, wz, bz)
    np.testing.assert_allclose(mean, feats.mean(axis=0), rtol=0, atol=1e-13)
    np.testing.assert_allclose(sd, feats.std(axis=0), rtol=1e-12)
    np.testing.assert_allclose(cov, np.cov(ref.normalize(feats), rowvar=False), rtol=0, atol=1e-12)


def test_bindings_refuse_bad_arrays():
    x, y, z = np.zeros((5, 1)), np.zeros((5, 1)), np.zeros((5, 0))
    w, b, wz, bz = np.zeros((2, 1)), np.zeros(2), np.zeros((0, 0)), np.zeros(0)
    with pytest.raises(TypeError, match="x: expected a 2-D float64"):
        _native.rcit_feature_moments(x.astype(np.float32), y, z, w, b, w, b, wz, bz)
    with pytest.raises(ValueError, match="y has length 4 but x has length 5"):
        _native.rcit_feature_moments(x, y[:4], z, w, b, w, b, wz, bz)
    with pytest.raises(ValueError, match="wy: expected 1 columns"):
        _native.rcit_feature_moments(x, y, z, w, b, np.zeros((2, 3)), b, wz, bz)
    with pytest.raises(ValueError, match="A: expected 0 rows"):
        _native.rcit_residual_moment(x, y, z, w, b, w, b, wz, bz, np.zeros(4), np.ones(4),
                                     np.zeros((1, 2)), np.zeros((0, 2)))


_THREAD_SCRIPT = """
import numpy as np, warnings
warnings.simplefilter("ignore")
from quorix.data.feature_selection.rcit import FeatureSelectRCIT
rng = np.random.default_rng(5)
x = rng.normal(size=(9000, 1)); z = rng.normal(size=(9000, 4))
y = np.sin(x[:, 0]) + z[:, 0] + rng.normal(size=9000)
print(repr(FeatureSelectRCIT.rcit(x, y, z)), repr(FeatureSelectRCIT.rit(x, y)))
"""


def test_results_do_not_depend_on_the_thread_count():
    outputs = set()
    for threads in ("1", "4"):
        env = dict(os.environ, QUORIX_NUM_THREADS=threads)
        done = subprocess.run([sys.executable, "-c", _THREAD_SCRIPT], env=env, capture_output=True, text=True,
                              check=True)
        outputs.add(done.stdout)
    assert len(outputs) == 1
