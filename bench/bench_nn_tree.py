"""Neural-tree fine-tuning speed against a plain PyTorch MLP of equal parameter count.

Both train on the same data loader (same batches), with Adam and a weighted squared-error
loss, and compute the validation loss after every epoch; the neural tree starts from a fitted boosted GLM tree (stage 1 is done beforehand),
once without and once with the monotonicity penalty.  Prints epochs per second.
"""

import numpy as np
import torch

from _timing import best_of
from quorix.models.glmtree.glmtreeboost import QxGLMTreeBoostRegressor
from quorix.models.glmtree.nn_tree import QxNeuralTreeRegressor
from quorix.models.utils import FastTensorDataLoader

EPOCHS = 20


def data(n=10_000, p=8, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.uniform(-1, 1, size=(n, p))
    y = 2 * X[:, 0] + np.sin(3 * X[:, 1]) + X[:, 2] * X[:, 3] + 0.1 * rng.normal(size=n)
    return X, y


def neural_tree(tree, X, y, penalty):
    model = QxNeuralTreeRegressor(estimator=tree, nn_max_epochs=EPOCHS, nn_n_epoch_no_change=10 ** 6, nn_lr=1e-3,
                                  mono_increasing_list=("X0",) if penalty else (), reg_mono=0.1)
    return model.fit(X, y)


def mlp_epochs(loader, validation, p, hidden, lr=1e-3):
    torch.manual_seed(0)
    net = torch.nn.Sequential(torch.nn.Linear(p, hidden), torch.nn.ReLU(), torch.nn.Linear(hidden, 1))
    opt = torch.optim.Adam(net.parameters(), lr=lr)
    loss_fn = torch.nn.MSELoss(reduction="none")
    for _ in range(EPOCHS):
        net.train()
        for xb, yb, wb in loader:
            opt.zero_grad(set_to_none=True)
            loss = torch.mean(loss_fn(net(xb).ravel(), yb.ravel()) * wb.ravel())
            loss.backward()
            opt.step()
        # The validation loss of every epoch, as the neural tree computes it for early stopping.
        net.eval()
        with torch.no_grad():
            xv, yv, wv = validation.tensors
            torch.mean(loss_fn(net(xv).ravel(), yv.ravel()) * wv.ravel()).item()
    return net


def main():
    torch.set_num_threads(1)
    X, y = data()
    tree = QxGLMTreeBoostRegressor(max_depth=1).fit(X, y, np.ones(len(X)))
    results = {}
    for penalty in (False, True):
        t, model = best_of(lambda: neural_tree(tree, X, y, penalty), 1, warmup=True)
        results[penalty] = (t, model)
    model = results[False][1]
    n_params = sum(p.numel() for p in model.net_.parameters())
    p = X.shape[1]
    hidden = max(1, round((n_params - 1) / (p + 2)))
    loader = model.training_generator_
    t_mlp, mlp = best_of(lambda: mlp_epochs(loader, model.validation_generator_, p, hidden), 1, warmup=True)
    mlp_params = sum(q.numel() for q in mlp.parameters())
    print(f"neural tree: {model.n_estimators_} trees, {n_params} parameters; MLP: {hidden} hidden units, "
          f"{mlp_params} parameters; {loader.n_batches} batches of {loader.batch_size} rows per epoch")
    mlp_rate = EPOCHS / t_mlp
    for penalty, (t, _) in results.items():
        rate = EPOCHS / t
        print(f"fine-tuning, penalty {'on ' if penalty else 'off'}: {rate:8.2f} epochs/s | MLP {mlp_rate:8.2f} "
              f"epochs/s | ratio x{rate / mlp_rate:5.2f}")


if __name__ == "__main__":
    main()
