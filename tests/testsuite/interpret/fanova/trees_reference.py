"""Plain Python / NumPy forms of the tree kernels, for the kernel tests and the benchmark.

A leaf is (bounds, value) with bounds a list of (feature, lower, upper) in the order the
path first tests each feature.
"""

import numpy as np

INF = np.inf


def walk(feature, threshold, left, right, value, lr=1.0, root=0, start=()):
    """Leaves of one tree, depth first, low side first; contradicting paths left out."""
    out = []

    def visit(node, path):
        if feature[node] == -2:
            out.append(([tuple(b) for b in path], float(value[node]) * lr))
            return
        f, t = int(feature[node]), float(threshold[node])
        for child, low in ((left[node], True), (right[node], False)):
            p = [list(b) for b in path]
            entry = next((b for b in p if b[0] == f), None)
            if entry is None:
                entry = [f, -INF, INF]
                p.append(entry)
            if low:
                entry[2] = min(entry[2], t)
            else:
                entry[1] = max(entry[1], t)
            if entry[2] < entry[1]:
                continue
            visit(int(child), p)

    visit(root, [list(b) for b in start])
    return out


def leaves_of(boxes):
    """(bounds, value) leaves of native leaf boxes."""
    out = []
    for leaf in range(len(boxes)):
        b, e = boxes.offsets[leaf], boxes.offsets[leaf + 1]
        out.append(([(int(f), float(lo), float(u)) for f, lo, u in
                     zip(boxes.feature[b:e], boxes.lower[b:e], boxes.upper[b:e])], float(boxes.value[leaf])))
    return out


def fits(x, lo, hi, right_include):
    return (lo < x) & (x <= hi) if right_include else (lo <= x) & (x < hi)


def leaves_output(leaves, X, right_include):
    """Sum of the leaves' values at the rows of X."""
    out = np.zeros(X.shape[0])
    for bounds, v in leaves:
        inside = np.ones(X.shape[0], dtype=bool)
        for f, lo, hi in bounds:
            inside &= fits(X[:, f], lo, hi, right_include)
        out += v * inside
    return out


def cells(grid, x, right_include):
    k = np.searchsorted(grid, x, side="left" if right_include else "right") - 1
    k = np.clip(k, 0, len(grid) - 2)
    return np.where(np.isnan(x), -1, k)


def _grid(points):
    pts = [p for p in points if np.isfinite(p)]
    return np.unique(np.array(pts + [-INF, INF], dtype=float))


def _counts(grid, x, right_include):
    k = cells(grid, x, right_include)
    return np.bincount(k[k >= 0], minlength=len(grid) - 1).astype(float)


def purify_pair(table, weight, tol, max_iter):
    """Mass moving, row means then column means per sweep."""
    T = table.astype(float).copy()
    rm, cm = np.zeros(T.shape[0]), np.zeros(T.shape[1])
    scale = np.abs(T).max() if T.size else 0.0
    if scale == 0:
        return T, rm, cm
    rw, cw = weight.sum(axis=1), weight.sum(axis=0)
    for _ in range(max_iter):
        largest = 0.0
        for r in range(T.shape[0]):
            if rw[r] > 0:
                m = (weight[r] * T[r]).sum() / rw[r]
                T[r] -= m
                rm[r] += m
                largest = max(largest, abs(m))
        for c in range(T.shape[1]):
            if cw[c] > 0:
                m = (weight[:, c] * T[:, c]).sum() / cw[c]
                T[:, c] -= m
                cm[c] += m
                largest = max(largest, abs(m))
        if largest <= tol * scale:
            break
    return T, rm, cm


def effects(leaves, X, right_include=True, purify=True, tol=1e-3, max_iter=1000):
    """Intercept, main tables {f: (grid, values, weights)} and pair tables {(a, b): ...}."""
    intercept = 0.0
    mains, pairs = {}, {}
    for bounds, v in leaves:
        if not bounds:
            intercept += v
        elif len(bounds) == 1:
            f, lo, hi = bounds[0]
            mains.setdefault(f, []).append((lo, hi, v))
        elif len(bounds) == 2:
            (a, la, ha), (b, lb, hb) = sorted(bounds)
            pairs.setdefault((a, b), []).append((la, ha, lb, hb, v))
        else:
            raise ValueError("the reference reads leaves of at most two features")
    points = {f: [p for lo, hi, _ in bx for p in (lo, hi)] for f, bx in mains.items()}
    if purify:
        for (a, b), bx in pairs.items():
            points.setdefault(a, []).extend(p for lo, hi, _, _, _ in bx for p in (lo, hi))
            points.setdefault(b, []).extend(p for _, _, lo, hi, _ in bx for p in (lo, hi))
    main_out = {}
    for f in sorted(points):
        grid = _grid(points[f])
        values = np.zeros(len(grid) - 1)
        for lo, hi, v in mains.get(f, []):
            values[np.searchsorted(grid, lo):np.searchsorted(grid, hi)] += v
        main_out[f] = [grid, values, _counts(grid, X[:, f], right_include)]
    pair_out = {}
    for (a, b) in sorted(pairs):
        bx = pairs[(a, b)]
        g1 = _grid([p for lo, hi, _, _, _ in bx for p in (lo, hi)])
        g2 = _grid([p for _, _, lo, hi, _ in bx for p in (lo, hi)])
        values = np.zeros((len(g1) - 1, len(g2) - 1))
        for la, ha, lb, hb, v in bx:
            values[np.searchsorted(g1, la):np.searchsorted(g1, ha), np.searchsorted(g2, lb):np.searchsorted(g2, hb)] += v
        ka, kb = cells(g1, X[:, a], right_include), cells(g2, X[:, b], right_include)
        w = np.zeros_like(values)
        ok = (ka >= 0) & (kb >= 0)
        np.add.at(w, (ka[ok], kb[ok]), 1.0)
        pair_out[(a, b)] = [g1, g2, values, w]
    if not purify:
        return intercept, main_out, pair_out
    for (a, b), entry in pair_out.items():
        g1, g2, values, w = entry
        entry[2], rm, cm = purify_pair(values, w, tol, max_iter)
        for f, g, moved in ((a, g1, rm), (b, g2, cm)):
            mg = main_out[f][0]
            for r, m in enumerate(moved):
                main_out[f][1][np.searchsorted(mg, g[r]):np.searchsorted(mg, g[r + 1])] += m
    for f, (grid, values, w) in main_out.items():
        if w.sum() > 0:
            mean = (w * values).sum() / w.sum()
            values -= mean
            intercept += mean
    return intercept, main_out, pair_out


def effect_values(grid1, table, x1, right_include, grid2=None, x2=None):
    """An effect's values at the rows (0 where a value is missing)."""
    k1 = cells(grid1, x1, right_include)
    if grid2 is None:
        return np.where(k1 >= 0, table[np.maximum(k1, 0)], 0.0)
    k2 = cells(grid2, x2, right_include)
    return np.where((k1 >= 0) & (k2 >= 0), table[np.maximum(k1, 0), np.maximum(k2, 0)], 0.0)


def random_tree(rng, n_features, depth, thresholds, leaf_prob=0.25):
    """Node arrays of a random binary tree (pre-order; leaves have feature -2)."""
    feature, threshold, left, right, value = [], [], [], [], []

    def grow(d):
        nid = len(feature)
        feature.append(-2)
        threshold.append(-2.0)
        left.append(-1)
        right.append(-1)
        value.append(float(rng.normal()))
        if d < depth and (d == 0 or rng.random() > leaf_prob):
            feature[nid] = int(rng.integers(n_features))
            threshold[nid] = float(rng.choice(thresholds))
            left[nid] = grow(d + 1)
            right[nid] = grow(d + 1)
        return nid

    grow(0)
    return (np.array(feature), np.array(threshold), np.array(left), np.array(right), np.array(value))
