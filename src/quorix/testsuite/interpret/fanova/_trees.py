"""Leaf boxes of fitted trees and the effect tables built from them.

Every fitted tree ensemble is read into the same flat form: the node arrays of all its
trees laid end to end (``TreeArrays``), walked by the native core into leaf boxes
(``LeafBoxes``: the feature bounds that lead to each leaf and the leaf's value).  The
boxes go onto effect grids, are purified and looked up again, all in ``quorix._native``.

The per-leaf dictionaries of the extractors (``{"splits": {"f3": {"upper", "lower"}},
"values": v}``) convert to and from leaf boxes, so that both forms describe one model.
"""

from __future__ import annotations

import numpy as np

from quorix import _native
from quorix.testsuite.interpret.fanova.constants import EFFECT_NAME

__all__ = [
    "LeafBoxes",
    "TreeArrays",
    "feature_key",
    "key_feature",
    "sample_rows",
    "as_matrix",
    "resolve_effect",
    "check_columns",
    "grid_cells",
    "left_out_share",
    "TreeEffects",
]

_MAIN, _PAIR = EFFECT_NAME[1], EFFECT_NAME[2]

_INF = float("inf")


def feature_key(j):
    """The record key of column ``j``: "f" and the index."""
    return "f" + str(int(j))


def key_feature(key):
    """The column index written after a record key's first character."""
    return int(key[1:])


def as_matrix(X, name="X"):
    """``X`` as a C-contiguous float64 matrix."""
    X = np.ascontiguousarray(np.asarray(X, dtype=np.float64))
    if X.ndim != 2:
        raise ValueError(f"{name} must be a 2-D array, got {X.ndim} dimension(s).")
    return X


def sample_rows(X, sample_size, random_state=0):
    """At most ``sample_size`` rows of ``X``: all of them, or a seeded draw in row order."""
    n = X.shape[0]
    if sample_size is None or n <= sample_size:
        return X
    rng = np.random.default_rng(random_state)
    keep = np.sort(rng.choice(n, size=int(sample_size), replace=False))
    return np.ascontiguousarray(X[keep])


class LeafBoxes:
    """Leaves of a tree ensemble in compressed rows.

    ``value[l]`` is what leaf ``l`` adds to the output; its bounds are the entries
    ``offsets[l]:offsets[l + 1]`` of ``feature``, ``lower`` and ``upper``, one per feature
    its path tests, in the order the path first tests them.  ``tree`` and ``node`` tell
    where each leaf comes from (-1 when unknown).
    """

    __slots__ = ("tree", "node", "value", "offsets", "feature", "lower", "upper")

    def __init__(self, tree, node, value, offsets, feature, lower, upper):
        self.tree = np.asarray(tree, dtype=np.int64)
        self.node = np.asarray(node, dtype=np.int64)
        self.value = np.asarray(value, dtype=np.float64)
        self.offsets = np.asarray(offsets, dtype=np.int64)
        self.feature = np.asarray(feature, dtype=np.int64)
        self.lower = np.asarray(lower, dtype=np.float64)
        self.upper = np.asarray(upper, dtype=np.float64)

    @classmethod
    def from_native(cls, d):
        return cls(d["tree"], d["node"], d["value"], d["offsets"], d["feature"], d["lower"], d["upper"])

    @classmethod
    def empty(cls):
        z = np.zeros(0)
        return cls(z, z, z, [0], z, z, z)

    @classmethod
    def from_records(cls, records):
        """Boxes of flat leaf records (``"values"``, or ``"intercept"`` for linear leaves)."""
        offsets, feature, lower, upper, value = [0], [], [], [], []
        for rec in records:
            for key, b in rec["splits"].items():
                feature.append(key_feature(key))
                lower.append(b["lower"])
                upper.append(b["upper"])
            offsets.append(len(feature))
            value.append(rec["values"] if "values" in rec else rec["intercept"])
        n = len(value)
        return cls(np.full(n, -1), np.full(n, -1), value, offsets, feature, lower, upper)

    def __len__(self):
        return int(self.value.shape[0])

    def n_bounds(self):
        return np.diff(self.offsets)

    def splits(self, leaf):
        """The ``"splits"`` dictionary of one leaf."""
        b, e = self.offsets[leaf], self.offsets[leaf + 1]
        return {
            feature_key(f): {"upper": float(u), "lower": float(lo)}
            for f, lo, u in zip(self.feature[b:e], self.lower[b:e], self.upper[b:e])
        }

    def to_records(self):
        """Flat leaf records, one per leaf, in order."""
        return [{"splits": self.splits(leaf), "values": float(v)} for leaf, v in enumerate(self.value)]

    def take(self, leaves):
        """The boxes of the given leaves, in the given order."""
        leaves = np.asarray(leaves, dtype=np.int64)
        counts = self.n_bounds()[leaves]
        offsets = np.concatenate([[0], np.cumsum(counts)]).astype(np.int64)
        idx = np.repeat(self.offsets[:-1][leaves] - offsets[:-1], counts) + np.arange(offsets[-1])
        return LeafBoxes(self.tree[leaves], self.node[leaves], self.value[leaves], offsets, self.feature[idx],
                         self.lower[idx], self.upper[idx])

    def effects(self, X, right_include, purify, tolerance, max_iter=1000):
        """The native effect build over the sample rows ``X`` (see ``tree_effects``)."""
        return _native.tree_effects(self.offsets, self.feature, self.lower, self.upper, self.value, X,
                                    right_include=bool(right_include), purify=bool(purify),
                                    tolerance=float(tolerance), max_iter=int(max_iter))


class TreeArrays:
    """Node arrays of several trees, collected one tree (or one block of trees) at a time.

    Every tree gives its per-node ``feature`` (-2 marks a leaf), ``threshold``, child
    indices counted from its own first node, node ``value`` and a weight ``lr``; the
    trees are walked together in one native call.
    """

    def __init__(self):
        self._blocks = []  # (sizes, (feature, threshold, left, right, value), lr)

    @classmethod
    def joined(cls, sizes, feature, threshold, left, right, value, lr=None):
        """Trees whose node arrays are already laid end to end (``sizes`` nodes each)."""
        arrays = cls()
        sizes = np.asarray(sizes, dtype=np.int64)
        lr = np.ones(sizes.shape[0]) if lr is None else np.asarray(lr, dtype=np.float64)
        arrays._blocks.append((sizes, (feature, threshold, left, right, value), lr))
        return arrays

    def add(self, feature, threshold, left, right, value, lr=1.0):
        feature = np.asarray(feature)
        self._blocks.append((np.array([feature.shape[0]], dtype=np.int64),
                             (feature, threshold, left, right, value), np.array([float(lr)])))

    def __len__(self):
        return int(sum(b[0].shape[0] for b in self._blocks))

    def walk(self, start=None, roots=None):
        """Leaf boxes of every tree, trees in the order they were added.

        ``start`` are (feature, lower, upper) bounds every path begins with; ``roots`` the
        node each tree's walk starts at (default 0).
        """
        if not self._blocks:
            return LeafBoxes.empty()
        sizes = np.concatenate([b[0] for b in self._blocks])
        offsets = np.concatenate([[0], np.cumsum(sizes)]).astype(np.int64)
        dtypes = (np.int64, np.float64, np.int64, np.int64, np.float64)
        cols = [np.ascontiguousarray(np.concatenate([np.asarray(b[1][i], dtype=dt) for b in self._blocks]))
                for i, dt in enumerate(dtypes)]
        lr = np.ascontiguousarray(np.concatenate([b[2] for b in self._blocks]))
        kwargs = {}
        if start:
            kwargs = dict(start_feature=np.array([f for f, _, _ in start], dtype=np.int64),
                          start_lower=np.array([lo for _, lo, _ in start], dtype=np.float64),
                          start_upper=np.array([u for _, _, u in start], dtype=np.float64))
        if roots is not None:
            kwargs["roots"] = np.asarray(roots, dtype=np.int64)
        out = _native.tree_walk(offsets, *cols, lr=lr, **kwargs)
        return LeafBoxes.from_native(out)


def left_out_share(decomposed, residual):
    """Share of the variance of an output that the effects leave out.

    ``decomposed`` is the sum of the effects and ``residual`` what they leave out, per
    row, so that the output is their sum; returns Var(residual) / Var(output) over the
    rows (0 when nothing is left out).
    """
    residual = np.asarray(residual, dtype=np.float64)
    left = float(np.var(residual)) if residual.size else 0.0
    if not left > 0:
        return 0.0
    total = float(np.var(np.asarray(decomposed, dtype=np.float64) + residual))
    return left / total if total > 0 else 1.0


def grid_cells(grid, x, right_include):
    """Cell of each value of ``x`` on ``grid`` (-1 for a missing value)."""
    return _native.tree_cell_index(np.ascontiguousarray(grid, dtype=np.float64),
                                   np.ascontiguousarray(x, dtype=np.float64), bool(right_include))


def resolve_effect(fidx, main_names, pair_names):
    """("main", j) or ("pair", (a, b)) for a position, a list of positions or an effect name.

    ``main_names`` and ``pair_names`` map effect names to their column index or pair.  A
    pair is given by its two positions in any order and is named by the smaller first.
    """
    if isinstance(fidx, str):
        if fidx in main_names:
            return "main", main_names[fidx]
        if fidx in pair_names:
            return "pair", pair_names[fidx]
        raise ValueError(f"fidx: the model has no effect named {fidx!r}.")
    if isinstance(fidx, (bool, np.bool_)):
        raise TypeError("fidx must be a column position, a list of one or two positions or an effect name.")
    if isinstance(fidx, (int, np.integer)):
        return "main", int(fidx)
    try:
        items = [int(v) for v in fidx if not isinstance(v, (bool, np.bool_))] if not isinstance(fidx, dict) else None
    except (TypeError, ValueError):
        items = None
    if items is None or len(items) != len(fidx) or len(items) not in (1, 2):
        raise TypeError("fidx must be a column position, a list of one or two positions or an effect name.")
    if len(items) == 1 or items[0] == items[1]:
        return "main", items[0]
    return "pair", (min(items), max(items))


def check_feature_lists(names, types, n_columns):
    """Refuse feature names or types that do not describe every column."""
    if names is None or len(names) != n_columns:
        raise ValueError("feature_names must name every column of X.")
    if types is None or len(types) != n_columns:
        raise ValueError("feature_types must give the type of every column of X.")


def check_columns(X, columns):
    for j in columns:
        if j < 0 or j >= X.shape[1]:
            raise ValueError(f"fidx: column {j} is not a column of X ({X.shape[1]} columns).")


class TreeEffects:
    """Effect tables on grids of cells and their lookup at new rows."""

    def __init__(self, feature_names, feature_types, right_include):
        self.feature_names = list(feature_names)
        self.feature_types = list(feature_types)
        self.right_include = bool(right_include)
        self.mains = {}  # column -> entry
        self.pairs = {}  # (a, b) -> entry, a < b

    @staticmethod
    def pair_name(names, a, b):
        return names[a] + " & " + names[b]

    def add_main(self, j, grid, values, weights, **extra):
        name = self.feature_names[j]
        entry = {"fidx": [int(j)], "type": self.feature_types[j], "splits": grid, "values": values,
                 "weights": weights}
        entry.update(extra)
        entry["coefs"] = values
        entry["feature_names_out"] = [name]
        self.mains[int(j)] = entry
        return entry

    def add_pair(self, a, b, grid1, grid2, values, weights, **extra):
        name = self.pair_name(self.feature_names, a, b)
        entry = {"fidx": [int(a), int(b)], "type": [self.feature_types[a], self.feature_types[b]],
                 "splits1": grid1, "splits2": grid2, "values": values, "weights": weights}
        entry.update(extra)
        entry["coefs"] = np.asarray(values).ravel()
        entry["feature_names_out"] = [name]
        self.pairs[(int(a), int(b))] = entry
        return entry

    def table(self):
        """The effect table: main effects in column order, then pairs in column order."""
        names = self.feature_names
        return {
            _MAIN: {names[j]: self.mains[j] for j in sorted(self.mains)},
            _PAIR: {self.pair_name(names, a, b): self.pairs[(a, b)] for a, b in sorted(self.pairs)},
        }

    def _names(self):
        names = self.feature_names
        mains = {names[j]: j for j in self.mains}
        pairs = {self.pair_name(names, a, b): (a, b) for a, b in self.pairs}
        return mains, pairs

    def values(self, fidx, X, evaluate):
        """The effect named or indexed by ``fidx`` at the rows of ``X`` (0 where absent)."""
        kind, key = resolve_effect(fidx, *self._names())
        X = as_matrix(X)
        check_columns(X, [key] if kind == "main" else key)
        entry = (self.mains if kind == "main" else self.pairs).get(key)
        if entry is None:
            return np.zeros(X.shape[0])
        return evaluate([(kind, key, entry)], X)[:, 0]

    def all_values(self, X, evaluate):
        """(effect names, rows x effects matrix) of every effect, in table order."""
        X = as_matrix(X)
        items = [("main", j, self.mains[j]) for j in sorted(self.mains)]
        items += [("pair", k, self.pairs[k]) for k in sorted(self.pairs)]
        names = [e["feature_names_out"][0] for _, _, e in items]
        if not items:
            return names, np.zeros((X.shape[0], 0))
        check_columns(X, [j for _, k, _ in items for j in ([k] if isinstance(k, int) else k)])
        return names, evaluate(items, X)

    @staticmethod
    def _constant_tables(items):
        """The grids, tables and columns of constant-valued effects, as the native core reads them."""
        g1, g2, tables, fa, fb = [], [], [], [], []
        empty = np.zeros(0)
        for kind, key, entry in items:
            if kind == "main":
                g1.append(entry["splits"])
                g2.append(empty)
                fa.append(key)
                fb.append(-1)
            else:
                g1.append(entry["splits1"])
                g2.append(entry["splits2"])
                fa.append(key[0])
                fb.append(key[1])
            tables.append(np.ascontiguousarray(entry["values"], dtype=np.float64))
        return g1, g2, tables, np.array(fa, dtype=np.int64), np.array(fb, dtype=np.int64)

    def evaluate_constant(self, items, X):
        """Cell values of constant-valued effects (one native call for all of them)."""
        return _native.tree_effect_values(*self._constant_tables(items), X, self.right_include)

    def constant_variances(self, fidxs, X):
        """The variance of each effect of ``fidxs`` (as ``values`` takes them) at the rows of
        ``X``: ``running_variances`` of the effects' ``values`` (0 for an absent effect), the
        rows placed on the grids once for all of them and the values never made."""
        X = as_matrix(X)
        out = np.zeros(len(fidxs))
        names = self._names()
        present, items = [], []
        for q, fidx in enumerate(fidxs):
            kind, key = resolve_effect(fidx, *names)
            check_columns(X, [key] if kind == "main" else key)
            entry = (self.mains if kind == "main" else self.pairs).get(key)
            if entry is not None:
                present.append(q)
                items.append((kind, key, entry))
        if items and X.shape[0]:
            out[present] = _native.tree_effect_variances(*self._constant_tables(items), X, self.right_include)
        return out
