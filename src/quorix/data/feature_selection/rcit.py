"""Feature selection by the randomized conditional independence test (RCIT).

A feature is kept when the test rejects its independence of the target given the
features chosen so far.  The search is FBEDk: up to ``n_forwards`` forward passes with
early dropping, then one backward pass that removes features made redundant.  The
kernels of the tests (median pairwise distance, the random Fourier features with their
moments and the second moment of the residual products) run in the native core; the
random draws, the small matrix algebra and the chi-square approximations stay here.
"""

from __future__ import annotations

import math
import types

import momentchi2.methods
import momentchi2.utilities
import numpy as np
import pandas as pd
import qxcharts
from momentchi2 import hbe, lpb4

from quorix import _native
from quorix.utils.calls import compiled, sorted_inputs
from quorix.utils.progress import progress
from quorix.utils.results import ValidationResult

__all__ = ["FeatureSelectRCIT"]


class _NumpyWithMath(types.ModuleType):
    """NumPy as momentchi2 expects it: everything of NumPy, plus the ``math`` module that
    NumPy 2 no longer carries.  NumPy itself is left untouched."""

    def __getattr__(self, name):
        return getattr(np, name)


def _give_momentchi2_math():
    if hasattr(np, "math"):
        return
    proxy = _NumpyWithMath("numpy")
    proxy.math = math
    for module in (momentchi2.utilities, momentchi2.methods):
        if getattr(module, "np", None) is np:
            module.np = proxy


_give_momentchi2_math()

_NO_COLUMNS = np.empty((0, 0))
_SQRT2 = np.sqrt(2)
_RIDGE = 1e-10
_BANDWIDTH_ROWS = 500


def _fourier_draws(n_fourier, n_features, sigma, random_state):
    """The weights w (n_fourier x n_features) and offsets b of one feature draw."""
    if sigma == 0:
        sigma = 1
    rng = np.random.default_rng(random_state)
    w = (1 / sigma) * rng.standard_normal((n_fourier, n_features))
    b = 2 * np.pi * rng.random(n_fourier)
    return w, b


def _median_distance(a, rows):
    return float(_native.rcit_median_distance(np.ascontiguousarray(a, dtype=np.float64), rows))


def _pvalue(eig_val, stat):
    try:
        pval = 1 - lpb4(eig_val, stat)
    except Exception:
        pval = 1 - hbe(eig_val, stat)
    if pval < 0:
        pval = 0.0
    return pval


def _kernel_test(r, x, y, z, n_fourier, n_fourier2, sigmas, random_state):
    """(p-value, statistic) of the test on normalized x, y and z (z None: no conditioning).

    The features are never materialised: the native core recomputes them row block by
    row block, once for their moments and covariances and once for the residual
    products.
    """
    p = n_fourier2
    n = x.shape[0]
    sigmax, sigmay, sigmaz = sigmas
    if z is None:
        z = np.empty((n, 0))
        wz, bz = _NO_COLUMNS, np.empty(0)
    else:
        wz, bz = _fourier_draws(n_fourier, z.shape[1], sigmaz, random_state)
    wx, bx = _fourier_draws(p, x.shape[1], sigmax, random_state)
    wy, by = _fourier_draws(p, y.shape[1], sigmay, random_state)
    return _drawn_test(r, _contiguous(x, wx, bx), _contiguous(y, wy, by), _contiguous(z, wz, bz), n_fourier, p)


def _contiguous(*arrays):
    return tuple(np.ascontiguousarray(a, dtype=np.float64) for a in arrays)


def _drawn_test(r, xs, ys, zs, n_fourier, p):
    """The test of ``_kernel_test`` once the draws are made: ``xs``, ``ys`` and ``zs`` are
    (values, weights, offsets) of x, y and z, C-contiguous float64."""
    (x, wx, bx), (y, wy, by), (z, wz, bz) = xs, ys, zs
    arrays = [x, y, z, wx, bx, wy, by, wz, bz]
    mean, sd, cov = _native.rcit_feature_moments(*arrays)
    c_xy = cov[:p, p : 2 * p]
    if zs[1].shape[0]:
        c_zz = cov[2 * p :, 2 * p :]
        c_xz = cov[:p, 2 * p :]
        c_zy = cov[2 * p :, p : 2 * p]
        i_czz = np.linalg.pinv(c_zz + _RIDGE * np.eye(n_fourier))
        a_x = i_czz @ c_xz.T
        a_y = i_czz @ c_zy
        c_xy_z = c_xy - c_xz @ a_y
    else:
        a_x = a_y = np.empty((0, p))
        c_xy_z = c_xy
    stat = r * np.sum(c_xy_z**2)
    moment = _native.rcit_residual_moment(
        *arrays, mean, sd, np.ascontiguousarray(a_x), np.ascontiguousarray(a_y)
    )
    eig_val = np.sort(np.linalg.eigh(moment)[0])[::-1]
    eig_val = eig_val[eig_val > 0]
    return float(_pvalue(eig_val, stat)), float(stat)


class _Tests:
    """The tests of one search over the columns of ``x``: ``tests(fidx, conditioning)`` is
    ``FeatureSelectRCIT._test(x, y, fidx, conditioning, ...)``, the same numbers.

    What a test computes from the target, from one column or from the conditioning set
    alone is computed once and kept (a pass of the search tests every candidate on one
    conditioning set): the normalized target and columns, their bandwidths and their
    Fourier draws, the normalized conditioning columns joined to the target.  Each test
    advances the progress ``bar`` (when given) by one step.
    """

    def __init__(self, x, y, n_fourier, n_fourier2, random_state, bar=None):
        self.x, self.n_fourier, self.n_fourier2, self.random_state = x, n_fourier, n_fourier2, random_state
        self.bar = bar
        self.stage = ""
        self.r = np.shape(x)[0]
        self.r1 = self.r if self.r < _BANDWIDTH_ROWS else _BANDWIDTH_ROWS
        self.y_given = y
        self.y = np.asarray(y, dtype=np.float64).reshape(-1, 1)
        self.y_varies = bool(np.var(self.y) > 0)
        self._y_plain = None
        self._columns = {}
        self._draws = {}
        self._condition = (None, None)

    def __call__(self, fidx, conditioning):
        if FeatureSelectRCIT.__dict__["rcit"] is _OWN_RCIT:
            result = self._test(fidx, conditioning)
        else:  # the test itself replaced (a scripted search): each test goes through it
            result = FeatureSelectRCIT._test(self.x, self.y_given, fidx, conditioning, self.n_fourier,
                                             self.n_fourier2, self.random_state)
        if self.bar is not None:
            self.bar.advance(detail=self.stage)
        return result

    def _test(self, fidx, conditioning):
        varies, column = self._column(fidx)
        condition = self._conditioning(tuple(conditioning))
        if condition is None:  # no varying column of z: the unconditional test, with its own defaults
            if not (varies and self.y_varies):
                return 1.0, 0.0
            p = 5
            sigmay, ys = self._plain_target()
            return _drawn_test(self.r, self._x_draws(fidx, column, p), ys, _contiguous(np.empty((self.r, 0)),
                               _NO_COLUMNS, np.empty(0)), None, p)
        if not (varies and self.y_varies):
            return 1.0, 0.0
        ys, zs = condition
        return _drawn_test(self.r, self._x_draws(fidx, column, self.n_fourier2), ys, zs, self.n_fourier,
                           self.n_fourier2)

    def _column(self, fidx):
        """(whether column ``fidx`` varies, its normalized values)."""
        kept = self._columns.get(fidx)
        if kept is None:
            x = np.asarray(self.x[:, [fidx]], dtype=np.float64).reshape(-1, 1)
            varies = bool(np.var(x) > 0)
            kept = self._columns[fidx] = (varies, FeatureSelectRCIT.normalize(x) if varies else None)
        return kept

    def _x_draws(self, fidx, column, p):
        kept = self._draws.get((fidx, p))
        if kept is None:
            sigma = _median_distance(column, self.r1)
            w, b = _fourier_draws(p, column.shape[1], sigma, self.random_state)
            kept = self._draws[(fidx, p)] = _contiguous(column, w, b)
        return kept

    def _plain_target(self):
        if self._y_plain is None:
            y = FeatureSelectRCIT.normalize(self.y)
            sigma = _median_distance(y, self.r1)
            w, b = _fourier_draws(5, y.shape[1], sigma, self.random_state)
            self._y_plain = (sigma, _contiguous(y, w, b))
        return self._y_plain

    def _conditioning(self, conditioning):
        """(target side, z side) of the conditioning set, or None when none of its columns
        varies; the last set asked for is kept."""
        key, kept = self._condition
        if key == conditioning:
            return kept
        z = np.asarray(self.x[:, list(conditioning)], dtype=np.float64)
        if z.ndim == 1:
            z = z.reshape(-1, 1)
        z = z[:, np.std(z, axis=0) > 0]
        kept = None
        if z.shape[1] and self.y_varies:
            y = FeatureSelectRCIT.normalize(self.y)
            z = FeatureSelectRCIT.normalize(z)
            y = np.hstack([y, z])
            sigmay, sigmaz = _median_distance(y, self.r1), _median_distance(z, self.r1)
            wz, bz = _fourier_draws(self.n_fourier, z.shape[1], sigmaz, self.random_state)
            wy, by = _fourier_draws(self.n_fourier2, y.shape[1], sigmay, self.random_state)
            kept = (_contiguous(y, wy, by), _contiguous(z, wz, bz))
        elif z.shape[1]:
            kept = ()  # a target that does not vary: every test gives (1, 0)
        self._condition = (conditioning, kept)
        return kept


def _forward(tests, n_features, selected, threshold):
    """One forward pass with early dropping (``FeatureSelectRCIT.forward``) by ``tests``."""
    candidate_features = [i for i in range(n_features) if i not in selected]
    step_logs = []
    while candidate_features:
        results = np.full((n_features, 3), np.nan)
        conditioning = sorted(selected)
        tests.stage = "%d selected, %d candidates" % (len(selected), len(candidate_features))
        for fidx in candidate_features:
            pval, stat = tests(fidx, conditioning)
            results[fidx] = (fidx, pval, stat)
        pvals = results[:, 1].copy()
        stats = results[:, 2].copy()
        kept = results[results[:, 1] <= threshold]
        if kept.shape[0] == 0:
            break
        kept = kept[np.argsort(kept[:, 2], kind="stable")[::-1]]
        selected.append(int(kept[0, 0]))
        step_logs.append({"selected": list(selected), "p-value": pvals, "statistic": stats})
        candidate_features = [int(i) for i in kept[1:, 0]]
    return selected, step_logs


def _forward_k(tests, n_features, n_forwards, threshold):
    selected = []
    step_logs_forward = []
    for _ in range(n_forwards):
        selected_new, logs_new = _forward(tests, n_features, list(selected), threshold)
        step_logs_forward.extend(logs_new)
        if len(selected_new) == len(selected):
            break
        selected = selected_new
    return selected, step_logs_forward


def _backward(tests, n_features, selected, threshold):
    step_logs_backward = []
    for fidx in list(reversed(selected)):
        selected_temp = sorted(i for i in selected if i != fidx)
        tests.stage = "backward pass, %d selected" % len(selected)
        pval, stat = tests(fidx, selected_temp)
        if pval > threshold:
            pvals = np.full(n_features, np.nan)
            stats = np.full(n_features, np.nan)
            pvals[fidx] = pval
            stats[fidx] = stat
            selected.remove(fidx)
            step_logs_backward.append({"selected": list(selected), "p-value": pvals, "statistic": stats})
    return selected, step_logs_backward


def _fbedk(tests, n_features, n_forwards, threshold):
    selected, logs_forward = _forward_k(tests, n_features, n_forwards, threshold)
    selected, logs_backward = _backward(tests, n_features, selected, threshold)
    return selected, logs_forward + logs_backward


class FeatureSelectRCIT:
    """Feature selection by RCIT inside a forward-backward (FBEDk) search.

    Parameters
    ----------
    dataset : LocalDataSet
        The data set whose active features are selected.
    """

    @compiled
    def __init__(self, dataset):
        self.dataset = dataset
        self.key = "data_fs_rcit"

    # ------------------------------------------------------------------ building blocks
    @staticmethod
    @compiled
    def normalize(x):
        """Centre every column of ``x`` on its mean and divide it by its population deviation (0 counts as 1)."""
        # The deviations are computed once and serve both the deviation and the result
        # (the same operations as np.std, so the same numbers).
        dev = x - np.mean(x, axis=0)
        std_ = np.sqrt(np.sum(dev * dev, axis=0) / np.shape(x)[0])
        std_[std_ == 0] = 1
        return dev / std_

    @staticmethod
    @compiled
    def random_fourier_features(x, n_fourier=25, sigma=1, random_state=None):
        """Random Fourier features sqrt(2) cos(x w^T + b) of a Gaussian kernel of bandwidth ``sigma``.

        ``w`` holds standard normal draws divided by ``sigma`` (0 counts as 1) and ``b``
        uniform draws on [0, 2 pi), both from a generator seeded with ``random_state``
        at every call.
        """
        if sigma == 0:
            sigma = 1
        x = np.asarray(x)
        n_samples, n_features = x.shape
        w, b = _fourier_draws(n_fourier, n_features, sigma, random_state)
        return _SQRT2 * np.cos(x @ w.T + b)

    @staticmethod
    @compiled
    def rit(x, y, n_fourier2=5, random_state=0):
        """Randomized independence test of two samples of one variable each.

        Returns (p-value, statistic); (1, 0) when either sample does not vary.
        """
        r = np.shape(x)[0]
        r1 = r if r < _BANDWIDTH_ROWS else _BANDWIDTH_ROWS
        x = np.asarray(x, dtype=np.float64).reshape(-1, 1)
        y = np.asarray(y, dtype=np.float64).reshape(-1, 1)
        if not (np.var(x) > 0 and np.var(y) > 0):
            return 1.0, 0.0
        x = FeatureSelectRCIT.normalize(x)
        y = FeatureSelectRCIT.normalize(y)
        sigmas = (_median_distance(x, r1), _median_distance(y, r1), None)
        return _kernel_test(r, x, y, None, None, n_fourier2, sigmas, random_state)

    @staticmethod
    @compiled
    def rcit(x, y, z=None, n_fourier=25, n_fourier2=5, random_state=0):
        """Randomized conditional independence test of x and y given z.

        Returns (p-value, statistic).  Without a varying column of z the unconditional
        test answers.
        """
        r = np.shape(x)[0]
        r1 = r if r < _BANDWIDTH_ROWS else _BANDWIDTH_ROWS
        x = np.asarray(x, dtype=np.float64).reshape(-1, 1)
        y = np.asarray(y, dtype=np.float64).reshape(-1, 1)
        if z is None:
            return FeatureSelectRCIT.rit(x, y, n_fourier2=n_fourier2, random_state=random_state)
        z = np.asarray(z, dtype=np.float64)
        if z.ndim == 1:
            z = z.reshape(-1, 1)
        z = z[:, np.std(z, axis=0) > 0]
        if z.shape[1] == 0:
            return FeatureSelectRCIT.rit(x, y, random_state=random_state)
        if not (np.var(x) > 0 and np.var(y) > 0):
            return 1.0, 0.0
        x = FeatureSelectRCIT.normalize(x)
        y = FeatureSelectRCIT.normalize(y)
        z = FeatureSelectRCIT.normalize(z)
        y = np.hstack([y, z])
        sigmas = (_median_distance(x, r1), _median_distance(y, r1), _median_distance(z, r1))
        return _kernel_test(r, x, y, z, n_fourier, n_fourier2, sigmas, random_state)

    # ------------------------------------------------------------------ the search
    @staticmethod
    def _test(x, y, fidx, conditioning, n_fourier, n_fourier2, random_state):
        return FeatureSelectRCIT.rcit(
            x=x[:, [fidx]],
            y=y,
            z=x[:, list(conditioning)],
            n_fourier=n_fourier,
            n_fourier2=n_fourier2,
            random_state=random_state,
        )

    @staticmethod
    @compiled
    def forward(x, y, selected, n_fourier=25, n_fourier2=5, threshold=0.01, random_state=0):
        """One forward pass with early dropping; extends ``selected`` in place.

        Returns (selected, step log of the pass).
        """
        return _forward(_Tests(x, y, n_fourier, n_fourier2, random_state), x.shape[1], selected, threshold)

    @staticmethod
    @compiled
    def forward_k(x, y, n_forwards=2, n_fourier=25, n_fourier2=5, threshold=0.01, random_state=0):
        """Up to ``n_forwards`` forward passes, each starting from the selection so far.

        Returns (selection, step log of all passes).
        """
        return _forward_k(_Tests(x, y, n_fourier, n_fourier2, random_state), x.shape[1], n_forwards, threshold)

    @staticmethod
    @compiled
    def backward(x, y, selected, n_fourier=25, n_fourier2=5, threshold=0.01, random_state=0):
        """One backward pass, last added first; removes features from ``selected`` in place.

        Returns (selected, step log of the pass).
        """
        return _backward(_Tests(x, y, n_fourier, n_fourier2, random_state), x.shape[1], selected, threshold)

    @staticmethod
    @compiled
    def fbedk(x, y, n_forwards=2, n_fourier=25, n_fourier2=5, threshold=0.01, random_state=0):
        """Forward passes (``forward_k``) followed by one backward pass.

        Returns (selection, step log): feature indices in the order they were added, and
        the records of every accepted step, forward steps first.
        """
        return _fbedk(_Tests(x, y, n_fourier, n_fourier2, random_state), x.shape[1], n_forwards, threshold)

    # ------------------------------------------------------------------ the tool
    @compiled(checks="feature_select_rcit")
    def run(
        self,
        dataset: str = "train",
        threshold: float = 1e-6,
        n_fourier: int = 25,
        n_fourier2: int = 5,
        n_forwards: int = 2,
        random_state: int = 0,
    ):
        """Select features by RCIT in a forward-backward search.

        Parameters
        ----------
        dataset : str, default="train"
            The split to read: "main", "train" or "test".
        threshold : float, default=1e-6
            The p-value bound for retaining features: a candidate stays while its
            p-value is at most the threshold, and a selected feature is removed when its
            p-value exceeds it.
        n_fourier : int, default=25
            Random Fourier features of the conditioning set.
        n_fourier2 : int, default=5
            Random Fourier features of the tested feature and of the target.
        n_forwards : int, default=2
            Largest number of forward passes.
        random_state : int, default=0
            Seed of every test.

        Returns
        -------
        ValidationResult
            - key : "data_fs_rcit"
            - data : the data set's name
            - inputs : the arguments of the run
            - value : {"step_logs": the record of every accepted step ({"selected":
              feature indices, "p-value", "statistic"}), "selected": the names of the
              selected features, in the order they were added}
            - table : the status ("Selected", "Candidate" or "Pruned") of every feature
              (rows "Names") after every step (columns "Steps")
            - options : the feature-selection heat map; draw it with the result's
              ``plot``
        """
        inputs = sorted_inputs(
            dataset=dataset,
            n_forwards=n_forwards,
            n_fourier=n_fourier,
            n_fourier2=n_fourier2,
            random_state=random_state,
            threshold=threshold,
        )
        X, y, _ = self.dataset.get_X_y_data(dataset=dataset)
        x = np.asarray(X, dtype=np.float64)
        # the number of tests depends on their outcomes: the progress counts them
        with progress(None, "RCIT feature selection", unit="tests") as bar:
            tests = _Tests(x, np.asarray(y, dtype=np.float64), n_fourier, n_fourier2, random_state, bar=bar)
            selected, step_logs = _fbedk(tests, x.shape[1], n_forwards, threshold)
        feature_names = self.dataset.feature_names
        value = {"step_logs": step_logs, "selected": [feature_names[i] for i in selected]}

        status = pd.DataFrame(
            np.zeros((len(step_logs), X.shape[1])), index=range(len(step_logs)), columns=feature_names
        ).astype(object)
        for i, record in enumerate(step_logs):
            pvals = np.asarray(record["p-value"])
            row = np.full(X.shape[1], None, dtype=object)
            row[pvals <= threshold] = "Candidate"
            row[pvals > threshold] = "Pruned"
            row[np.isnan(pvals)] = "Pruned"
            row[list(record["selected"])] = "Selected"
            status.iloc[i] = row

        codes = {"Candidate": 0.0, "Selected": -1.0, "Pruned": 1.0}
        matrix = np.array([codes[v] for v in status.to_numpy().ravel()], dtype=np.float64).reshape(status.shape)
        chart = qxcharts.heatmap(matrix)
        chart.set_yaxis(data=self.dataset.feature_names)
        chart.set_xaxis("Steps")
        chart.set_tooltip(precision=4)
        chart.set_title("Feature Selection (RCIT)")
        options = chart.render()

        table = status.T
        table.index.name = "Names"
        table.columns.name = "Steps"
        return ValidationResult(
            key=self.key, data=self.dataset.name, inputs=inputs, table=table, value=value, options=options
        )


# the class's own test: a search reuses what its tests share only while this is the test
_OWN_RCIT = FeatureSelectRCIT.__dict__["rcit"]
