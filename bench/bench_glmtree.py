"""Boosted GLM trees: the native split search against NumPy, and a whole fit against LightGBM.

1. One round's split search (every feature, every candidate threshold, a ridge model on
   both sides): quorix._native.glmtree_split against two NumPy forms of the same
   algorithm on the same candidates: the refit of both sides per candidate (the test
   reference, on a few features only, since it is slow) and a vectorised form (per-bin Gram
   matrices by sorting and cumulative sums, batched solves).  Every form must pick the same
   split with the same leaves.
2. A whole fit of QxGLMTreeBoostRegressor against LightGBM's linear trees with two leaves
   per tree, for the same number of rounds (context only: LightGBM fits its leaves on
   gradients in its own way).
"""

import numpy as np

from _timing import best_of, report
from quorix import _native
from quorix.models.glmtree.glmtreeboost import QxGLMTreeBoostRegressor


def ridge_objectives(G, r, yy, lam):
    """Batched ridge solves: G (k, q, q), r (k, q) -> betas (k, q), objectives (k,)."""
    q = G.shape[-1]
    D = np.eye(q)
    D[-1, -1] = 0
    beta = np.linalg.solve(G + lam * D, r[..., None])[..., 0]
    return beta, yy - np.einsum("kq,kq->k", beta, r)


def numpy_vectorised_split(X, y, w, codes, offsets, lam, min_leaf):
    n, p = X.shape
    Z = np.column_stack([X, np.ones(n)])
    best = (np.inf, -1, -1, None, None)
    for f in range(p):
        nc = offsets[f + 1] - offsets[f]
        if nc == 0:
            continue
        order = np.argsort(codes[:, f], kind="stable")
        zs, ys, ws = Z[order], y[order], w[order]
        cs = codes[order, f]
        wz = ws[:, None] * zs
        G = np.cumsum(wz[:, :, None] * zs[:, None, :], axis=0)
        R = np.cumsum(wz * ys[:, None], axis=0)
        YY = np.cumsum(ws * ys * ys)
        CNT = np.cumsum(ws > 0)
        ends = np.searchsorted(cs, np.arange(nc), side="right") - 1  # last row of bins <= c
        valid = ends >= 0
        e = np.where(valid, ends, 0)
        zero = ~valid
        Gl, Rl, YYl, Cl = G[e], R[e], YY[e], CNT[e]
        Gl[zero], Rl[zero], YYl[zero], Cl[zero] = 0, 0, 0, 0
        Gh, Rh, YYh, Ch = G[-1] - Gl, R[-1] - Rl, YY[-1] - YYl, CNT[-1] - Cl
        ok = (Cl >= min_leaf) & (Ch >= min_leaf)
        if not ok.any():
            continue
        bl, ll = ridge_objectives(Gl[ok], Rl[ok], YYl[ok], lam)
        bh, lh = ridge_objectives(Gh[ok], Rh[ok], YYh[ok], lam)
        k = int(np.argmin(ll + lh))
        if ll[k] + lh[k] < best[0]:
            best = (ll[k] + lh[k], f, int(np.flatnonzero(ok)[k]), bh[k], bl[k])
    return best


def numpy_refit_split(X, y, w, thresholds, offsets, lam, min_leaf, features):
    Z = np.column_stack([X, np.ones(len(X))])
    D = np.eye(Z.shape[1])
    D[-1, -1] = 0

    def fit(rows):
        Zs, ws = Z[rows], w[rows]
        beta = np.linalg.solve(Zs.T @ (ws[:, None] * Zs) + lam * D, Zs.T @ (ws * y[rows]))
        return beta, np.sum(ws * (y[rows] - Zs @ beta) ** 2) + lam * beta[:-1] @ beta[:-1]

    best = (np.inf, -1, -1, None, None)
    for f in features:
        for c, t in enumerate(thresholds[offsets[f]:offsets[f + 1]]):
            low = X[:, f] <= t
            if low.sum() < min_leaf or (~low).sum() < min_leaf:
                continue
            bl, ll = fit(low)
            bh, lh = fit(~low)
            if ll + lh < best[0]:
                best = (ll + lh, f, c, bh, bl)
    return best


def check_same(native, ref, what):
    assert (native["feature"], native["candidate"]) == (ref[1], ref[2]), what
    np.testing.assert_allclose(native["beta_above"], ref[3], rtol=1e-7, atol=1e-8, err_msg=what)
    np.testing.assert_allclose(native["beta_below"], ref[4], rtol=1e-7, atol=1e-8, err_msg=what)


def data(n, p, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, p))
    y = np.where(X[:, 0] > 0.4, X[:, 1:].sum(1), -X[:, 1]) + 0.5 * rng.normal(size=n)
    return X, y, rng.uniform(0.5, 2.0, n)


def bench_split(n, p, max_bins=256, lam=0.1, min_leaf=20):
    X, y, w = data(n, p)
    thresholds, offsets, codes = _native.glmtree_bins(X, max_bins)
    t_nat, nat = best_of(lambda: _native.glmtree_split(X, codes, thresholds, offsets, y, w, lam, min_leaf, True),
                         warmup=True)
    t_vec, vec = best_of(lambda: numpy_vectorised_split(X, y, w, codes, offsets, lam, min_leaf), 1)
    check_same(nat, vec, "vectorised NumPy")
    report(f"glmtree_split n={n} p={p} bins={max_bins}", t_nat, t_vec, "NumPy vectorised")
    # The per-candidate refit, on two features (feature 0 holds the true split), against
    # the native search restricted to the same two features.
    X2 = np.ascontiguousarray(X[:, :2])
    th2, off2, codes2 = _native.glmtree_bins(X2, max_bins)
    t_nat2, nat2 = best_of(lambda: _native.glmtree_split(X2, codes2, th2, off2, y, w, lam, min_leaf, True),
                           warmup=True)
    t_ref, ref = best_of(lambda: numpy_refit_split(X2, y, w, th2, off2, lam, min_leaf, range(2)), 1)
    check_same(nat2, ref, "NumPy refit")
    report(f"glmtree_split n={n} p=2 bins={max_bins}", t_nat2, t_ref, "NumPy refit per candidate")


def bench_fit(n, p, rounds):
    import lightgbm

    X, y, _ = data(n, p, seed=1)
    ours = lambda: QxGLMTreeBoostRegressor(n_estimators=rounds, val_ratio=0, n_iter_no_change=None,
                                           min_samples_leaf=20).fit(X, y)
    lgb = lambda: lightgbm.LGBMRegressor(n_estimators=rounds, num_leaves=2, linear_tree=True,
                                         learning_rate=0.1, min_child_samples=20, verbose=-1).fit(X, y)
    t_ours, m = best_of(ours, 1, warmup=True)
    t_lgb, _ = best_of(lgb, 1, warmup=True)
    report(f"fit n={n} p={p} rounds={len(m.estimators_)}", t_ours, t_lgb, "LightGBM linear trees")


def main():
    bench_split(20_000, 10)
    bench_split(50_000, 16)
    bench_fit(20_000, 10, 50)


if __name__ == "__main__":
    main()
