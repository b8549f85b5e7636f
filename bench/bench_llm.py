"""Local linear models of a ReLU network: ``_llm_info`` against two ways of getting them.

ROWS rows (default 10^5) x 20 features, a (40, 40) network:
 - ours: ``QxReLUDNNRegressor._llm_info`` (one forward pass for the activation patterns,
   pattern ids from packed mask bits, one masked product back through the layers per
   distinct pattern);
 - per-sample loop: the masks and the masked product of every row, one row at a time
   (NumPy); it runs on LOOP_ROWS rows and its time is scaled to ROWS;
 - vmap(jacrev): ``torch.func.vmap(torch.func.jacrev(net))`` for the coefficients, the
   masks from a forward pass and ``np.unique(axis=0)`` for the pattern ids.
Coefficients and biases are compared in the raw units (equal to 1e-5) and the pattern
ids as partitions of the rows.  Prints times and ratios reference / ours (above 1: ours
is faster); the goal is at least 5 against the best reference.
"""

import os
import warnings

import numpy as np
import torch

from _timing import best_of
from quorix.models import QxReLUDNNRegressor

ROWS = int(os.environ.get("QUORIX_BENCH_LLM_ROWS", 100_000))
LOOP_ROWS = int(os.environ.get("QUORIX_BENCH_LLM_LOOP_ROWS", 5_000))
FEATURES = 20
HIDDEN = (40, 40)
# The machine is shared: a few threads time more steadily than all cores.
THREADS = int(os.environ.get("QUORIX_BENCH_THREADS", 4))


def network(rows):
    rng = np.random.default_rng(0)
    X = rng.normal(size=(rows, FEATURES)) * rng.uniform(0.5, 3.0, FEATURES) + rng.normal(size=FEATURES)
    y = np.sin(X[:, 0]) + X[:, 1] * X[:, 2] + np.abs(X[:, 3]) + 0.1 * rng.normal(size=rows)
    fit_rows = min(rows, 20_000)
    model = QxReLUDNNRegressor(hidden_layer_sizes=HIDDEN, n_epochs=3, verbose=False)
    model.fit(X[:fit_rows], y[:fit_rows])
    return model, X


def layers(model):
    lin = [m for m in model.net_ if isinstance(m, torch.nn.Linear)]
    return [m.weight.detach().double().numpy() for m in lin], [m.bias.detach().double().numpy() for m in lin]


def to_raw(model, coef_z, bias_z):
    """Coefficients and bias on the standardised inputs -> raw inputs and raw output."""
    coef = coef_z / model.x_scale_ * model.y_scale_
    bias = model.y_mean_ + model.y_scale_ * bias_z - coef @ model.x_mean_
    return coef, bias


def per_sample_loop(model, X):
    Ws, bs = layers(model)
    Z = (X - model.x_mean_) / model.x_scale_
    n = Z.shape[0]
    coef_z = np.empty((n, Z.shape[1]))
    bias_z = np.empty(n)
    keys = {}
    ids = np.empty(n, dtype=np.int64)
    for i in range(n):
        h, masks = Z[i], []
        for W, b in zip(Ws[:-1], bs[:-1]):
            pre = W @ h + b
            on = pre > 0
            masks.append(on)
            h = pre * on
        out = Ws[-1] @ h + bs[-1]
        back = Ws[-1][0]
        for W, m in zip(reversed(Ws[:-1]), reversed(masks)):
            back = (back * m) @ W
        coef_z[i] = back
        bias_z[i] = out[0] - back @ Z[i]
        key = np.concatenate(masks).tobytes()
        ids[i] = keys.setdefault(key, len(keys))
    coef, bias = to_raw(model, coef_z, bias_z)
    return ids, coef, bias


def vmap_jacrev(model, X):
    net = model.net_
    Z = torch.as_tensor((X - model.x_mean_) / model.x_scale_, dtype=torch.float32)
    masks = []
    hooks = [m.register_forward_hook(lambda mod, inp, out: masks.append((out > 0).numpy()))
             for m in net if isinstance(m, torch.nn.ReLU)]
    with torch.no_grad():
        out = net(Z).reshape(-1).double().numpy()
    for h in hooks:
        h.remove()
    _, ids = np.unique(np.concatenate(masks, axis=1), axis=0, return_inverse=True)

    def f(z):
        return net(z.unsqueeze(0)).reshape(())

    jac = torch.func.vmap(torch.func.jacrev(f))(Z).detach().double().numpy()
    bias_z = out - (jac * Z.double().numpy()).sum(axis=1)
    coef, bias = to_raw(model, jac, bias_z)
    return ids.ravel(), coef, bias


def same_partition(a, b):
    pairs = np.unique(np.column_stack([a, b]), axis=0)
    return pairs.shape[0] == np.unique(a).shape[0] == np.unique(b).shape[0]


def check(name, ours, ref, rows):
    ids, coef, bias = ours
    rids, rcoef, rbias = ref
    scale = max(1.0, float(np.abs(rcoef).max()))
    ok = (same_partition(ids[:rows], rids)
          and np.allclose(coef[:rows], rcoef, rtol=1e-5, atol=1e-5 * scale)
          and np.allclose(bias[:rows], rbias, rtol=1e-5, atol=1e-5 * max(1.0, float(np.abs(rbias).max()))))
    diff = float(np.abs(coef[:rows] - rcoef).max())
    print(f"  {name}: equal output {ok} (max coefficient difference {diff:.2e})")
    if not ok:
        raise SystemExit(f"{name} gives other local linear models")


def main():
    warnings.simplefilter("ignore")
    torch.set_num_threads(THREADS)
    model, X = network(ROWS)
    print(f"_llm_info on {ROWS} rows x {FEATURES} features, hidden layers {HIDDEN}, "
          f"{torch.get_num_threads()} torch threads")
    t_ours, ours = best_of(lambda: model._llm_info(X), warmup=True)
    ids, coef, bias = ours
    print(f"  distinct activation patterns: {np.unique(ids).shape[0]}")
    pred = model.predict(X)
    print(f"  bias + X @ coef reproduces predict: {np.allclose(bias + (X * coef).sum(axis=1), pred, atol=1e-4)}")

    loop_rows = min(LOOP_ROWS, ROWS)
    t_loop, loop = best_of(lambda: per_sample_loop(model, X[:loop_rows]), repeat=1)
    t_loop *= ROWS / loop_rows
    check("per-sample loop", ours, loop, loop_rows)
    t_vmap, vmap = best_of(lambda: vmap_jacrev(model, X), warmup=True)
    check("vmap(jacrev) + np.unique(axis=0)", ours, vmap, ROWS)

    print(f"  ours                              {t_ours * 1e3:9.1f} ms")
    print(f"  per-sample loop (scaled from {loop_rows} rows) {t_loop * 1e3:9.1f} ms   ratio x{t_loop / t_ours:7.2f}")
    print(f"  vmap(jacrev) + np.unique(axis=0)  {t_vmap * 1e3:9.1f} ms   ratio x{t_vmap / t_ours:7.2f}")
    best = min(t_loop, t_vmap)
    print(f"_llm_info: ratio against the best peer x{best / t_ours:.2f} (goal >= 5)")


if __name__ == "__main__":
    main()
