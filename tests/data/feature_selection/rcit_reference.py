"""A plain NumPy version of the RCIT tests, step by step, for checking the native kernels.

Every matrix is materialised (the n x q features, the n x p*p products, the bandwidth's
distance matrix), which is what the native core avoids.  Shared by the tests and the
benchmark.
"""

import numpy as np
from momentchi2 import hbe, lpb4
from scipy.spatial import distance_matrix

import quorix.data.feature_selection.rcit  # noqa: F401  (gives momentchi2 its math module)


def normalize(x):
    std_ = np.std(x, axis=0)
    std_[std_ == 0] = 1
    return (x - np.mean(x, axis=0)) / std_


def fourier(x, n_fourier, sigma, random_state):
    if sigma == 0:
        sigma = 1
    x = np.asarray(x)
    rng = np.random.default_rng(random_state)
    w = (1 / sigma) * rng.standard_normal((n_fourier, x.shape[1]))
    b = 2 * np.pi * rng.random(n_fourier)
    return np.sqrt(2) * np.cos(x @ w.T + b)


def bandwidth(a, r1):
    d = distance_matrix(a[:r1], a[:r1])
    return float(np.median(d[np.tril_indices(r1, -1)]))


def pvalue(res, r, stat):
    cov = 1.0 / r * res.T @ res
    eig_val = np.sort(np.linalg.eigh(cov)[0])[::-1]
    eig_val = eig_val[eig_val > 0]
    try:
        pval = 1 - lpb4(eig_val, stat)
    except Exception:
        pval = 1 - hbe(eig_val, stat)
    pval = float(pval)
    return 0.0 if pval < 0 else pval


def products(res_x, res_y):
    return np.hstack([res_x * res_y[:, [j]] for j in range(res_y.shape[1])])


def rit(x, y, n_fourier2=5, random_state=0):
    r = np.shape(x)[0]
    r1 = min(r, 500)
    x = np.asarray(x, dtype=float).reshape(-1, 1)
    y = np.asarray(y, dtype=float).reshape(-1, 1)
    if not (np.var(x) > 0 and np.var(y) > 0):
        return 1.0, 0.0
    x, y = normalize(x), normalize(y)
    f_x = normalize(fourier(x, n_fourier2, bandwidth(x, r1), random_state))
    f_y = normalize(fourier(y, n_fourier2, bandwidth(y, r1), random_state))
    p = n_fourier2
    c_xy = np.cov(f_x, f_y, rowvar=False)[:p, p:]
    stat = r * np.sum(c_xy**2)
    res = products(f_x - f_x.mean(axis=0), f_y - f_y.mean(axis=0))
    return pvalue(res, r, stat), float(stat)


def rcit(x, y, z=None, n_fourier=25, n_fourier2=5, random_state=0):
    r = np.shape(x)[0]
    r1 = min(r, 500)
    x = np.asarray(x, dtype=float).reshape(-1, 1)
    y = np.asarray(y, dtype=float).reshape(-1, 1)
    if z is None:
        return rit(x, y, n_fourier2, random_state)
    z = np.asarray(z, dtype=float)
    z = z[:, np.std(z, axis=0) > 0]
    if z.shape[1] == 0:
        return rit(x, y, random_state=random_state)
    if not (np.var(x) > 0 and np.var(y) > 0):
        return 1.0, 0.0
    x, y, z = normalize(x), normalize(y), normalize(z)
    y = np.hstack([y, z])
    sx, sy, sz = bandwidth(x, r1), bandwidth(y, r1), bandwidth(z, r1)
    p, q = n_fourier2, n_fourier
    f_z = normalize(fourier(z, q, sz, random_state))
    f_x = normalize(fourier(x, p, sx, random_state))
    f_y = normalize(fourier(y, p, sy, random_state))
    c_xy = np.cov(f_x, f_y, rowvar=False)[:p, p:]
    c_zz = np.cov(f_z, rowvar=False)
    c_xz = np.cov(f_x, f_z, rowvar=False)[:p, p:]
    c_zy = np.cov(f_z, f_y, rowvar=False)[:q, q:]
    i_czz = np.linalg.pinv(c_zz + 1e-10 * np.eye(q))
    z_i_czz = f_z @ i_czz
    res_x = f_x - z_i_czz @ c_xz.T
    res_y = f_y - z_i_czz @ c_zy
    c_xy_z = c_xy - c_xz @ (i_czz @ c_zy)
    stat = r * np.sum(c_xy_z**2)
    return pvalue(products(res_x, res_y), r, stat), float(stat)
