"""The package's ReLU networks: multilayer perceptrons in PyTorch, trained on the CPU.

A ReLU network is linear on every region of the input space where the on/off pattern of
its hidden units stays the same.  ``_llm_info`` gives, for every row, the id of its
activation pattern and the linear model of that pattern (coefficients and bias in the
raw input units), which the interpretation host ``InterpretReLUDNN`` groups into local
linear models.

Inputs, and the target of a regressor, are standardised inside; predictions and local
linear models are in the caller's units.  One ``random_state`` gives the same fit every
time; training draws from generators of its own, so the caller's NumPy and PyTorch
global generators are left as they were.
"""

from __future__ import annotations

import numpy as np
import pandas as pd
import torch
from sklearn.base import ClassifierMixin, RegressorMixin
from sklearn.exceptions import NotFittedError
from tqdm.auto import tqdm

from quorix.models._common import (CLASSIFICATION_Y_DOC, FIT_DOC, REGRESSION_Y_DOC, binary_target, regression_target,
                                   weight_array)
from quorix.models.base import ModelBaseClassifier, ModelBaseRegressor, _as_float_matrix
from quorix.utils.threads import bounded_torch_threads

__all__ = ["QxReLUDNNRegressor", "QxReLUDNNClassifier"]

# Rows per forward pass when predicting: bounds the memory of the hidden activations.
_PREDICT_BATCH = 65536
# Precision of the products that give the local linear models.
_LLM_DTYPE = torch.float32


def _finite_matrix(X):
    X = _as_float_matrix(X)
    if not np.isfinite(X).all():
        raise ValueError("X holds NaN or infinite values; the network needs finite inputs "
                         "(impute or drop the missing cells first).")
    return X


def _device(device):
    if device is None:
        return torch.device("cpu")
    if isinstance(device, torch.device):
        return device
    if isinstance(device, str):
        try:
            return torch.device(device)
        except (RuntimeError, ValueError):
            pass
    raise ValueError(f"Invalid device: {device}")


def _hidden_sizes(value):
    try:
        sizes = tuple(int(v) for v in value)
    except TypeError:
        raise ValueError(f"hidden_layer_sizes must be a sequence of positive integers, got {value!r}.") from None
    if not sizes or any(s < 1 for s in sizes):
        raise ValueError(f"hidden_layer_sizes must be a sequence of positive integers, got {value!r}.")
    return sizes


def _build_network(n_inputs, sizes):
    layers, width = [], n_inputs
    for size in sizes:
        layers += [torch.nn.Linear(width, size), torch.nn.ReLU()]
        width = size
    layers.append(torch.nn.Linear(width, 1))
    return torch.nn.Sequential(*layers)


def _linear_layers(net):
    return [m for m in net if isinstance(m, torch.nn.Linear)]


def _words(packed):
    """Rows of packed bits (uint8) as rows of 64-bit words."""
    width = -(-packed.shape[1] // 8) * 8
    if width != packed.shape[1]:
        packed = np.pad(packed, ((0, 0), (0, width - packed.shape[1])))
    return np.ascontiguousarray(packed).view(np.uint64)


def _pattern_ids(words):
    """(id of every row, first row of every id): ids 0, 1, ... of the distinct rows of
    ``words``, in order of first appearance.

    Each word column is factorised by hashing and its codes folded into the codes of the
    columns before it, so the cost grows linearly with the rows.
    """
    n = words.shape[0]
    ids = np.zeros(n, dtype=np.int64)
    n_ids = 1 if n else 0
    for j in range(words.shape[1]):
        codes, uniques = pd.factorize(words[:, j])
        ids, found = pd.factorize(ids * len(uniques) + codes)
        n_ids = len(found)
    first = np.empty(n_ids, dtype=np.int64)
    first[ids[::-1]] = np.arange(n - 1, -1, -1)
    return ids.astype(np.int64, copy=False), first


class _QxReLUDNN:
    """Training, prediction and local linear models shared by both networks."""

    def __init__(self, hidden_layer_sizes=(40, 40), n_epochs=200, learning_rate=1e-3, batch_size=500,
                 l1_reg=1e-5, device=None, verbose=True, random_state=0, name=None):
        self.hidden_layer_sizes = hidden_layer_sizes
        self.n_epochs = n_epochs
        self.learning_rate = learning_rate
        self.batch_size = batch_size
        self.l1_reg = l1_reg
        self.device = device
        self.verbose = verbose
        self.random_state = random_state
        self.name = name

    # ------------------------------------------------------------------ fitting
    def _check_params(self):
        sizes = _hidden_sizes(self.hidden_layer_sizes)
        for key in ("n_epochs", "batch_size"):
            value = getattr(self, key)
            if isinstance(value, bool) or not isinstance(value, (int, np.integer)) or value < 1:
                raise ValueError(f"{key} must be a positive integer, got {value!r}.")
        if not float(self.learning_rate) > 0:
            raise ValueError(f"learning_rate must be positive, got {self.learning_rate!r}.")
        if not float(self.l1_reg) >= 0:
            raise ValueError(f"l1_reg must be non-negative, got {self.l1_reg!r}.")
        return sizes

    @bounded_torch_threads
    def _train(self, X, target, sw, loss_fn):
        sizes = self._check_params()
        device = _device(self.device)
        n, p = X.shape
        x_mean = X.mean(axis=0)
        x_scale = X.std(axis=0)
        x_scale[x_scale == 0] = 1.0
        generator = torch.Generator()
        if self.random_state is None:
            seed = int(generator.seed())
        else:
            seed = int(self.random_state)
            generator.manual_seed(seed)
        # The layers draw their initial weights from the global generator: drawn inside a
        # fork, seeded with the model's own seed, the caller's stream is restored after.
        with torch.random.fork_rng(devices=[]):
            torch.manual_seed(seed)
            net = _build_network(p, sizes)
        net = net.to(device)
        xt = torch.as_tensor((X - x_mean) / x_scale, dtype=torch.float32, device=device)
        yt = torch.as_tensor(target, dtype=torch.float32, device=device).reshape(-1, 1)
        wt = torch.as_tensor(sw / sw.mean(), dtype=torch.float32, device=device).reshape(-1, 1)
        weights = [layer.weight for layer in _linear_layers(net)]
        optimizer = torch.optim.Adam(net.parameters(), lr=float(self.learning_rate), fused=True)
        l1 = float(self.l1_reg)
        batch = int(self.batch_size)
        net.train()
        epochs = tqdm(range(int(self.n_epochs)), disable=not self.verbose, desc="Training", unit="epoch")
        for _ in epochs:
            order = torch.randperm(n, generator=generator).to(device)
            total = 0.0
            for start in range(0, n, batch):
                rows = order[start:start + batch]
                optimizer.zero_grad()
                loss = (loss_fn(net(xt[rows]), yt[rows]) * wt[rows]).mean()
                if l1 > 0:
                    loss = loss + l1 * sum(w.abs().sum() for w in weights)
                loss.backward()
                optimizer.step()
                total += float(loss.detach()) * rows.shape[0]
            epochs.set_postfix(loss=total / n)
        net.eval()
        self.net_ = net.cpu()
        self.x_mean_ = x_mean
        self.x_scale_ = x_scale
        self.n_features_in_ = p
        self.is_fitted_ = True

    def _fitted_net(self):
        try:
            return self.__dict__["net_"]
        except KeyError:
            raise NotFittedError(
                f"This {type(self).__name__} instance is not fitted yet. Call 'fit' with "
                "appropriate arguments before using this estimator."
            ) from None

    def _checked_input(self, X):
        net = self._fitted_net()
        X = _finite_matrix(X)
        if X.shape[1] != self.n_features_in_:
            raise ValueError(f"X has {X.shape[1]} features, but the network was fitted on {self.n_features_in_}.")
        return net, X

    def _raw_output(self, X):
        """The network's output on X in its own (standardised) units, one value per row."""
        net, X = self._checked_input(X)
        z = (X - self.x_mean_) / self.x_scale_
        out = np.empty(X.shape[0], dtype=np.float64)
        with torch.no_grad():
            for start in range(0, X.shape[0], _PREDICT_BATCH):
                chunk = torch.as_tensor(z[start:start + _PREDICT_BATCH], dtype=torch.float32)
                out[start:start + chunk.shape[0]] = net(chunk).reshape(-1).double().numpy()
        return out

    # ----------------------------------------------------- local linear models
    def _output_scale(self):
        return 0.0, 1.0

    def _llm_info(self, X):
        """The activation pattern and the local linear model of every row of X.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)

        Returns
        -------
        pattern_ids : ndarray of shape (n_samples,), int64
            Rows with the same id share one activation pattern of the hidden units, and so
            one linear model.
        coefs : ndarray of shape (n_samples, n_features)
            The local coefficients of every row, in the raw units of X.
        bias : ndarray of shape (n_samples,)
            The local bias; ``bias + X @ coef`` is the network's raw output (the
            prediction of a regressor, the logit of a classifier).
        """
        net, X = self._checked_input(X)
        layers = _linear_layers(net)
        # One forward pass, as the network computes it, for the on/off pattern of every
        # hidden unit; the patterns' ids come from their packed bits.
        h = torch.from_numpy(((X - self.x_mean_) / self.x_scale_).astype(np.float32))
        masks, packed = [], []
        with torch.no_grad():
            for layer in layers[:-1]:
                pre = torch.addmm(layer.bias, h, layer.weight.T)
                on = pre > 0
                masks.append(on)
                packed.append(np.packbits(on.numpy(), axis=1))
                h = pre.clamp_min_(0.0)
            ids, first = _pattern_ids(_words(np.concatenate(packed, axis=1)))
            # One linear model per distinct pattern, from the masks of its first row: going
            # from the output back to the inputs, the masked product of the layers gives
            # the coefficients, and each layer's bias enters the local bias through the
            # product above it.  The output's and the inputs' scales are folded into the
            # outer layers, so the products come out in the raw units.
            every_row = first.shape[0] == X.shape[0]
            rep = None if every_row else torch.from_numpy(first)
            shift, scale = self._output_scale()
            weights = [layer.weight.detach().to(_LLM_DTYPE) for layer in layers]
            biases = [layer.bias.detach().to(_LLM_DTYPE) for layer in layers]
            weights[0] = weights[0] / torch.as_tensor(self.x_scale_, dtype=_LLM_DTYPE)
            v = weights[-1] * scale
            local_bias = torch.zeros(first.shape[0], dtype=_LLM_DTYPE)
            for W, b, on in zip(reversed(weights[:-1]), reversed(biases[:-1]), reversed(masks)):
                v = v * (on if rep is None else on.index_select(0, rep))
                local_bias += v @ b
                v = v @ W
            # The shift by the inputs' means in double precision: it may cancel large terms.
            bias = local_bias.numpy().astype(np.float64) - v.numpy().astype(np.float64) @ self.x_mean_
            bias += shift + scale * float(biases[-1])
            if not every_row:
                v = v.index_select(0, torch.from_numpy(ids))
                bias = bias[ids]
        return ids, v.numpy().astype(np.float64), bias

    def interpret(self, dataset):
        """The interpretation host of the network on ``dataset``.

        Parameters
        ----------
        dataset : LocalDataSet

        Returns
        -------
        InterpretReLUDNN
        """
        from quorix.testsuite.interpret.tessimar.base import InterpretReLUDNN

        return InterpretReLUDNN(model=self, dataset=dataset)


_PARAMS_DOC = """
    Parameters
    ----------
    hidden_layer_sizes : tuple of int, default=(40, 40)
        Units of each hidden layer.
    n_epochs : int, default=200
        Passes over the training rows.
    learning_rate : float, default=1e-3
        Step size of the Adam optimiser.
    batch_size : int, default=500
        Rows per optimisation step.
    l1_reg : float, default=1e-5
        Weight of the L1 penalty on the layers' weights.
    device : str or torch.device, optional
        Where to train; the CPU when None.
    verbose : bool, default=True
        Show a progress bar over the epochs.
    random_state : int or None, default=0
        Seed of the initial weights and of the batch order.
    name : str, optional
        The name of the model.
"""


_FIT_DOC = dict(summary="Fit the network.", x_note=" (finite values only)")


def _weights(sample_weight, n):
    sw = weight_array(sample_weight, n)
    return np.ones(n) if sw is None else sw


class QxReLUDNNRegressor(RegressorMixin, _QxReLUDNN, ModelBaseRegressor):
    __doc__ = ("ReLU neural network regressor (PyTorch).\n" + _PARAMS_DOC + """
    Examples
    --------
    >>> model = QxReLUDNNRegressor(hidden_layer_sizes=(20, 20), n_epochs=50, verbose=False)
    >>> model.fit(ds.train_x, ds.train_y)
    >>> host = model.interpret(ds)
    """)

    def fit(self, X, y, sample_weight=None):
        X = _finite_matrix(X)
        y = regression_target(y, X.shape[0])
        if not np.isfinite(y).all():
            raise ValueError("y holds NaN or infinite values.")
        y_mean, y_scale = float(y.mean()), float(y.std()) or 1.0
        self._train(X, (y - y_mean) / y_scale, _weights(sample_weight, X.shape[0]),
                    torch.nn.MSELoss(reduction="none"))
        self.y_mean_, self.y_scale_ = y_mean, y_scale
        return self

    fit.__doc__ = FIT_DOC.format(y_doc=REGRESSION_Y_DOC, **_FIT_DOC)

    def _output_scale(self):
        return self.y_mean_, self.y_scale_

    def _predict(self, X):
        return self.y_mean_ + self.y_scale_ * self._raw_output(X)


class QxReLUDNNClassifier(ClassifierMixin, _QxReLUDNN, ModelBaseClassifier):
    __doc__ = ("ReLU neural network binary classifier (PyTorch).\n" + _PARAMS_DOC + """
    Examples
    --------
    >>> model = QxReLUDNNClassifier(n_epochs=50, verbose=False).fit(ds.train_x, ds.train_y)
    >>> model.predict_proba(ds.test_x)[:, 1]   # probability of the second class
    """)

    def fit(self, X, y, sample_weight=None):
        X = _finite_matrix(X)
        classes, codes = binary_target(y, X.shape[0])
        self._train(X, codes.astype(np.float64), _weights(sample_weight, X.shape[0]),
                    torch.nn.BCEWithLogitsLoss(reduction="none"))
        self.classes_ = classes
        return self

    fit.__doc__ = FIT_DOC.format(y_doc=CLASSIFICATION_Y_DOC, **_FIT_DOC)

    def _decision_function(self, X):
        return self._raw_output(X)

    def _predict_proba(self, X):
        p = 1.0 / (1.0 + np.exp(-self._raw_output(X)))
        return np.column_stack([1.0 - p, p])
