"""Neural tree models: boosted GLM trees turned into a differentiable network and fine-tuned.

Training runs in two stages.  Stage 1 takes a fitted boosted GLM tree of depth one (fitting
it when it is not) and lays it out as a network, ``BoostGLMTreeModule``: every hard split
becomes a sigmoid gate of the signed distance from its threshold divided by a temperature,
the leaf models become one linear map and the learning rates the weights of the output
layer.  Stage 2 fine-tunes every threshold, leaf coefficient, intercept and rate by Adam
steps on mini-batches, with validation-based early stopping and an optional penalty on
partial derivatives of the wrong sign for features declared monotone.
"""

from __future__ import annotations

from copy import deepcopy

import numpy as np
import torch
from sklearn.base import BaseEstimator, ClassifierMixin, RegressorMixin, clone
from sklearn.model_selection import train_test_split
from sklearn.utils import check_array
from sklearn.utils.extmath import softmax
from sklearn.utils.validation import check_is_fitted

from quorix.models.base import ModelBaseClassifier, ModelBaseRegressor
from quorix.models.glmtree.glmtreeboost import QxGLMTreeBoostClassifier, QxGLMTreeBoostRegressor
from quorix.models.utils import FastTensorDataLoader, get_torch_device, set_seed
from quorix.testsuite.interpret.fanova.base import InterpretFANOVA
from quorix.testsuite.interpret.fanova.tree_linear.extractor.nn_tree import InterpretNeuralTree
from quorix.utils.calls import check_exact
from quorix.utils.threads import bounded_torch_threads

__all__ = ["BoostGLMTreeModule", "NeuralTree", "QxNeuralTreeRegressor", "QxNeuralTreeClassifier"]

_NO_FEATURES = ()
_REG_MONO_GROWTH = 1.2
_REG_MONO_MAX = 100000.0
_CERTIFY_SAMPLES = 10000

# The parameter keys that get_params reports and set_params sets on the model itself.
_OWN_KEYS = ("name", "estimator", "val_ratio", "verbose", "device", "random_state", "nn_temperature", "nn_lr",
             "nn_max_epochs", "nn_n_epoch_no_change", "nn_batch_size")
# Every constructor parameter, for cloning.
_CONSTRUCTOR_KEYS = ("name", "estimator", "val_ratio", "verbose", "device", "random_state", "feature_names",
                     "nn_temperature", "nn_lr", "nn_max_epochs", "nn_n_epoch_no_change", "nn_batch_size",
                     "reg_mono", "mono_sample_size", "mono_increasing_list", "mono_decreasing_list")

_XFAIL = {"check_sample_weights_invariance": "zero sample_weight is not equivalent to removing samples"}


class BoostGLMTreeModule(torch.nn.Module):
    def __init__(self, n_features, n_estimators, split_feature_indice_list, split_threshold_list, coefs_list,
                 intercepts_list, lr_list, activation_func, temperature, mono_increasing_list,
                 mono_decreasing_list, device):
        super().__init__()
        self.n_features = n_features
        self.n_estimators = n_estimators
        self.activation_func = activation_func
        self.mono_increasing_list = mono_increasing_list
        self.mono_decreasing_list = mono_decreasing_list
        self.max_pred = torch.tensor(np.inf, dtype=torch.float, device=device, requires_grad=False)
        self.min_pred = torch.tensor(-np.inf, dtype=torch.float, device=device, requires_grad=False)
        self.split_weight = torch.zeros((n_features, n_estimators), dtype=torch.float, device=device,
                                        requires_grad=False)
        self.split_weight[np.asarray(split_feature_indice_list, dtype=np.int64), np.arange(n_estimators)] = 1
        self.split_threshold = torch.nn.Parameter(
            torch.tensor(np.asarray(split_threshold_list, dtype=np.float32), dtype=torch.float, device=device),
            requires_grad=True)
        self.w = torch.nn.Parameter(
            torch.tensor(np.hstack(coefs_list).astype(np.float32), dtype=torch.float, device=device),
            requires_grad=True)
        self.b = torch.nn.Parameter(
            torch.tensor(np.vstack(intercepts_list).ravel().astype(np.float32), dtype=torch.float, device=device),
            requires_grad=True)
        self.temperature = torch.tensor(temperature, dtype=torch.float, device=device, requires_grad=False)
        self.output_layer = torch.nn.Linear(n_estimators, 1, bias=False, device=device)
        with torch.no_grad():
            self.output_layer.weight.copy_(
                torch.tensor(np.asarray(lr_list, dtype=np.float32), dtype=torch.float).reshape(1, -1))

    def get_segment_indicator(self, inputs):
        xb = torch.matmul(inputs, self.split_weight) - self.split_threshold
        xb_temperature = xb / self.temperature
        gates = self.activation_func(torch.dstack([xb_temperature, -xb_temperature]))
        return gates.reshape(-1, 2 * self.n_estimators)

    def update_pred_minmax(self, inputs):
        segment_indicator = self.get_segment_indicator(inputs)
        local_linear_output = torch.matmul(inputs, self.w) + self.b
        glmtree_output = local_linear_output * segment_indicator
        self.max_pred.data = torch.max(glmtree_output, dim=0).values.detach()
        self.min_pred.data = torch.min(glmtree_output, dim=0).values.detach()

    def get_mono_loss(self, inputs, outputs=None, monotonicity=False, sample_weight=None):
        mono_loss = torch.tensor(0.0, requires_grad=True)
        if not monotonicity:
            return mono_loss
        grad = torch.autograd.grad(outputs=torch.sum(outputs), inputs=inputs, create_graph=True)[0]
        relu = torch.nn.ReLU()
        weight = None if sample_weight is None else sample_weight.reshape(-1, 1)
        for columns, sign in ((self.mono_increasing_list, -1.0), (self.mono_decreasing_list, 1.0)):
            if len(columns) > 0:
                wrong = relu(sign * grad[:, list(columns)])
                if weight is not None:
                    wrong = wrong * weight
                mono_loss = mono_loss + torch.mean(wrong)
        return mono_loss

    def forward(self, inputs, monotonicity=False, sample_weight=None):
        inputs.requires_grad = True
        segment_indicator = self.get_segment_indicator(inputs)
        local_linear_output = torch.clip(torch.matmul(inputs, self.w) + self.b, self.min_pred, self.max_pred)
        glmtree_output = (local_linear_output * segment_indicator).reshape(-1, self.n_estimators, 2).sum(-1)
        outputs = self.output_layer(glmtree_output)
        self.mono_loss = self.get_mono_loss(inputs, outputs, monotonicity, sample_weight)
        return outputs


def _as_tensor(values, device):
    return torch.tensor(np.asarray(values, dtype=np.float32), dtype=torch.float32, device=device)


class NeuralTree(BaseEstimator):
    def __init__(self, loss_fn, estimator, feature_names, nn_temperature, nn_lr, nn_max_epochs,
                 nn_n_epoch_no_change, nn_batch_size, reg_mono, mono_sample_size, mono_increasing_list,
                 mono_decreasing_list, val_ratio, verbose, device, random_state):
        super().__init__()
        self.loss_fn = loss_fn
        self.estimator = estimator
        self.feature_names = feature_names
        self.nn_temperature = nn_temperature
        self.nn_lr = nn_lr
        self.nn_max_epochs = nn_max_epochs
        self.nn_n_epoch_no_change = nn_n_epoch_no_change
        self.nn_batch_size = nn_batch_size
        self.reg_mono = reg_mono
        self.mono_sample_size = mono_sample_size
        self.mono_increasing_list = mono_increasing_list
        self.mono_decreasing_list = mono_decreasing_list
        self.val_ratio = val_ratio
        self.verbose = verbose
        self.device = get_torch_device(device)
        self.random_state = random_state

    def _evaluate(self):
        x, y, w = self.validation_generator_.tensors
        pred = self.get_aggregate_output(x)
        loss = self.loss_fn(pred.ravel(), y.ravel())
        mean_loss = torch.mean(loss * w.ravel())
        return mean_loss.cpu().detach().numpy().ravel()[0]

    def _init_fit(self, X, y, sample_weight=None):
        X, y, sample_weight = self._validate_fit_inputs(X, y, sample_weight)
        if self.feature_names is None:
            self.feature_names_ = ["X" + str(i) for i in range(self.n_features_in_)]
        else:
            self.feature_names_ = deepcopy(self.feature_names)
        self.min_value_ = torch.tensor(np.min(X, axis=0), dtype=torch.float32, device=self.device)
        self.max_value_ = torch.tensor(np.max(X, axis=0), dtype=torch.float32, device=self.device)
        self.monotonicity_ = (len(list(self.mono_increasing_list) + list(self.mono_decreasing_list)) > 0
                              and self.reg_mono > 0)
        self.mono_increasing_list_index_ = [self.feature_names_.index(f) for f in self.mono_increasing_list]
        self.mono_decreasing_list_index_ = [self.feature_names_.index(f) for f in self.mono_decreasing_list]

        try:
            check_is_fitted(self.estimator)
            if self.verbose:
                print("#### #### QxNeuralTree Training Stage 1: Use Fitted QxGLMTreeBoost ####")
        except Exception:
            if self.verbose:
                print("#### QxNeuralTree Training Stage 1: Train QxGLMTreeBoost ####")
            self.estimator.fit(X, y, sample_weight)

        tr_x, val_x, tr_y, val_y, tr_sw, val_sw = train_test_split(
            X, y, sample_weight, test_size=self.val_ratio, random_state=self.random_state)
        batch_size = min(self.nn_batch_size, tr_x.shape[0])
        self.training_generator_ = FastTensorDataLoader(
            _as_tensor(tr_x, self.device), _as_tensor(tr_y, self.device), _as_tensor(tr_sw, self.device),
            batch_size=batch_size, shuffle=True)
        self.validation_generator_ = FastTensorDataLoader(
            _as_tensor(val_x, self.device), _as_tensor(val_y, self.device), _as_tensor(val_sw, self.device),
            batch_size=self.nn_batch_size * 10, shuffle=False)
        set_seed(self.random_state)

        self.coefs_list_ = []
        self.intercepts_list_ = []
        self.split_threshold_list_ = []
        self.split_feature_indice_list_ = []
        self.n_estimators_ = len(self.estimator.estimators_)
        self.lr_list_ = self.estimator.learning_rates_[:self.n_estimators_]
        for est in self.estimator.estimators_:
            if len(est.tree_) == 3:
                self.split_feature_indice_list_.append(est.tree_[1]["feature"])
                self.split_threshold_list_.append(est.tree_[1]["threshold"])
                leaves = [m for m in est.leaf_estimators_.values() if m is not None]
                self.coefs_list_.append(np.vstack([np.ravel(m.coef_) for m in leaves]).T)
                self.intercepts_list_.append(np.vstack([np.ravel(m.intercept_) for m in leaves]))
            else:
                leaf = est.leaf_estimators_[1]
                self.split_feature_indice_list_.append(0)
                self.split_threshold_list_.append(0)
                self.coefs_list_.append(np.vstack([np.ravel(leaf.coef_)] * 2).T)
                self.intercepts_list_.append(np.vstack([np.ravel(leaf.intercept_)] * 2))
        self.net_ = BoostGLMTreeModule(
            self.n_features_in_, self.n_estimators_, self.split_feature_indice_list_, self.split_threshold_list_,
            self.coefs_list_, self.intercepts_list_, self.lr_list_, activation_func=torch.sigmoid,
            temperature=self.nn_temperature, mono_increasing_list=self.mono_increasing_list_index_,
            mono_decreasing_list=self.mono_decreasing_list_index_, device=self.device)
        self.best_loss_ = np.inf
        self.no_improved_count_ = 0
        self.train_epoch_loss_ = []
        self.valid_epoch_loss_ = []

    def _check_improvement(self):
        if self.best_loss_ > self.valid_epoch_loss_[-1]:
            self.best_loss_ = self.valid_epoch_loss_[-1]
            self.no_improved_count_ = 0
        else:
            self.no_improved_count_ += 1

    def get_mono_loss(self, x, sample_weight=None):
        self.net_.eval()
        xx = torch.tensor(np.asarray(x).reshape(-1, self.n_features_in_).astype(np.float32), device=self.device)
        batch_size = min(self.nn_batch_size, xx.shape[0])
        data_generator = FastTensorDataLoader(xx, batch_size=batch_size, shuffle=False)
        weights = None
        if sample_weight is not None:
            weights = torch.tensor(np.asarray(sample_weight, dtype=np.float32).ravel(), device=self.device)
        mono_loss = 0.0
        start = 0
        for (batch_xx,) in data_generator:
            n = batch_xx.shape[0]
            batch_sw = None if weights is None else weights[start:start + n]
            self.net_(batch_xx, monotonicity=True, sample_weight=batch_sw)
            mono_loss = mono_loss + n * self.net_.mono_loss.detach().cpu().numpy()
            start += n
        return mono_loss / data_generator.dataset_len

    def certify_mono(self, n_samples=_CERTIFY_SAMPLES):
        rng = np.random.default_rng(self.random_state)
        x = rng.uniform(self.min_value_.cpu().numpy(), self.max_value_.cpu().numpy(),
                        size=(n_samples, self.n_features_in_))
        mono_loss = self.get_mono_loss(x)
        mono_status = mono_loss <= 0
        return np.bool_(mono_status)

    def _weighted_loss(self, x, y, w):
        pred = self.get_aggregate_output(x).ravel()
        return torch.mean(self.loss_fn(pred, y.ravel()) * w.ravel()).cpu().numpy()

    @bounded_torch_threads
    def fit(self, X, y, sample_weight=None):
        self._init_fit(X, y, sample_weight)
        opt = torch.optim.Adam(self.net_.parameters(), lr=self.nn_lr)
        if self.verbose:
            train_loss = self._weighted_loss(*self.training_generator_.tensors)
            val_loss = self._weighted_loss(*self.validation_generator_.tensors)
            print("#### QxNeuralTree Training Stage 2: Fine-tuning via Gradient Descent ####")
            print("Initial training and validation loss: %.4f and %.4f" % (np.round(train_loss, 4),
                                                                          np.round(val_loss, 4)))
        for epoch in range(self.nn_max_epochs):
            self.net_.train()
            accumulated_loss = 0.0
            accumulated_size = 0.0
            for batch_no, batch_data in enumerate(self.training_generator_):
                opt.zero_grad(set_to_none=True)
                batch_xx = batch_data[0].to(self.device)
                batch_yy = batch_data[1].to(self.device).ravel()
                batch_sw = batch_data[2].to(self.device).ravel()
                pred = self.net_(batch_xx, sample_weight=batch_sw, monotonicity=self.monotonicity_).ravel()
                if self.monotonicity_:
                    if self.random_state is not None:
                        rng = np.random.default_rng(self.random_state * epoch + batch_no)
                    else:
                        rng = np.random.default_rng()
                    mono_loss_reg = self.reg_mono * self.net_.mono_loss
                    simu_inputs = rng.uniform(self.min_value_.cpu().numpy(), self.max_value_.cpu().numpy(),
                                              size=(self.mono_sample_size, len(self.max_value_)))
                    simu_inputs = torch.tensor(simu_inputs, dtype=torch.float32, device=self.device)
                    self.net_(simu_inputs, monotonicity=self.monotonicity_)
                    mono_loss_reg = mono_loss_reg + self.reg_mono * self.net_.mono_loss
                    mono_loss_reg.backward(retain_graph=True)
                loss = torch.mean(self.loss_fn(pred, batch_yy) * batch_sw)
                loss.backward()
                opt.step()
                accumulated_size += batch_xx.shape[0]
                accumulated_loss += loss.detach().cpu().item() * batch_xx.shape[0]
            val_loss = self._evaluate()
            train_loss = accumulated_loss / accumulated_size
            self.train_epoch_loss_.append(train_loss)
            self.valid_epoch_loss_.append(val_loss)
            self._check_improvement()
            if self.verbose:
                if self.monotonicity_:
                    print("Epoch %d: Train loss %.4f, Validation loss %.4f, Monotonicity loss %.4f"
                          % (epoch, train_loss, val_loss, float(mono_loss_reg)))
                else:
                    print("Epoch %d: Train loss %.4f, Validation loss %.4f" % (epoch, train_loss, val_loss))
            if self.no_improved_count_ > self.nn_n_epoch_no_change:
                if self.verbose:
                    print("Training is terminated as validation loss stops decreasing.")
                if not self.monotonicity_:
                    break
                if self.certify_mono():
                    break
                self.reg_mono = min(self.reg_mono * _REG_MONO_GROWTH, _REG_MONO_MAX)
        else:
            if self.verbose:
                print("Training is terminated as max_epoch is reached.")
        return self

    @torch.no_grad()
    def get_aggregate_output(self, X):
        outputs = []
        self.net_.eval()
        if torch.is_tensor(X):
            xx = X
        else:
            xx = torch.from_numpy(X.astype(np.float32)).to(self.device)
        batch_size = int(np.minimum(self.nn_batch_size * 10, X.shape[0]))
        data_generator = FastTensorDataLoader(xx, batch_size=batch_size, shuffle=False)
        for batch in data_generator:
            outputs.append(self.net_(batch[0]).detach())
        return torch.vstack(outputs)

    def get_sparsity(self, x):
        self.net_.eval()
        inputs = torch.tensor(x, dtype=torch.float).to(self.device)
        segment_indicator = self.net_.get_segment_indicator(inputs).cpu().detach().numpy()
        return np.mean((segment_indicator == 0) | (segment_indicator == 1))

    def extract_model_info(self, X, feature_names, feature_types):
        test_obj = InterpretNeuralTree(model=self, feature_names=feature_names, feature_types=feature_types,
                                       purification=True)
        test_obj.fit(X)
        self.quorix_effects_ = test_obj.effects_
        self.quorix_intercept_ = test_obj.intercept_
        self.predict_effect = test_obj._predict_effect
        return None

    def interpret(self, dataset):
        self.extract_model_info(X=dataset.train_x, feature_names=dataset.feature_names,
                                feature_types=dataset.feature_types)
        return InterpretFANOVA(model=self, dataset=dataset)

    def _raw_prediction(self, X):
        # The prediction hooks: the network's raw output per row.
        X = check_array(X)
        check_is_fitted(self)
        return self.get_aggregate_output(X).detach().cpu().numpy().ravel()

    def _neural_tree_params(self, deep=True):
        params = {}
        for key in _OWN_KEYS:
            try:
                params[key] = getattr(self, key)
            except AttributeError:
                params[key] = None
        params.update(self.estimator.get_params())
        return params

    def _set_neural_tree_params(self, **params):
        for key, value in params.items():
            if key in _OWN_KEYS:
                setattr(self, key, value)
            else:
                self.estimator.set_params(**{key: value})
        return self

    def __sklearn_clone__(self):
        # A clone is built from every constructor parameter (the monotonicity settings
        # included, which get_params does not report) with an unfitted copy of the
        # boosted GLM tree; the device object is passed on as it is.
        params = {}
        for key in _CONSTRUCTOR_KEYS:
            value = getattr(self, key)
            if key == "estimator":
                params[key] = clone(value)
            elif key == "device":
                params[key] = value
            else:
                params[key] = deepcopy(value)
        return type(self)(**params)


_GET_PARAMS_DOC = """Get parameters for this estimator.

        Parameters
        ----------
        deep : bool, default=True
            If True, will return the parameters for this estimator and
            contained subobjects that are estimators.

        Returns
        -------
        params : dict
            Parameter names mapped to their values.
        """

_CLASS_DOC = """A neural network-based {task} model that combines GLM trees with monotonicity constraints.

    The model first fits a depth-1 boosted GLM tree, converts it to an equivalent neural
    network and then fine-tunes the network parameters. It supports monotonicity
    constraints and provides interpretability through feature-effects analysis.

    Parameters
    ----------
    name : str, default=None
        Custom identifier for the model instance.
    estimator : {tree}, default=None
        Pre-fitted or unfitted GLMTree {kind} for initialization. If None, creates a new instance.
    feature_names : list of str, default=None
        Names of input features for interpretability.
    val_ratio : float, default=0.2
        Proportion of data used for validation during training (0 to 1).
    device : str, default=None
        Computing device for training ('cpu', 'cuda', etc.).
    verbose : bool, default=False
        If True, prints training progress and statistics.
    random_state : int, default=0
        Seed for reproducible random operations.
    nn_temperature : float, default=0.0001
        Smoothing parameter for neural network activation.
    nn_lr : float, default=0.0001
        Learning rate for neural network optimization.
    nn_max_epochs : int, default=200
        Maximum number of training epochs.
    nn_batch_size : int, default=200
        Number of samples per training batch.
    nn_n_epoch_no_change : int, default=10
        Early stopping patience - number of epochs without improvement.
    reg_mono : float, default=0.1
        Strength of monotonicity regularization.
    mono_sample_size : int, default=1000
        Number of random samples for monotonicity regularization.
    mono_increasing_list : tuple of str, default=()
        Features that should have monotonically increasing relationships.
    mono_decreasing_list : tuple of str, default=()
        Features that should have monotonically decreasing relationships.
    **kwargs
        Additional parameters passed to {tree}.

    Attributes
    ----------
    net_ : object
        The internal Pytorch network object.
    """


def _public_init(model, tree_class, loss_fn, name, estimator, kwargs, **settings):
    """The constructor of both public classes: the name, the boosted GLM tree (created, or
    checked to be of ``tree_class``), the loss, then the ``NeuralTree`` settings."""
    check_exact("name", name, str, none_ok=True)
    model.name = name
    if estimator is None:
        estimator = tree_class(max_depth=1, val_ratio=settings["val_ratio"], verbose=settings["verbose"],
                               random_state=settings["random_state"], **kwargs)
    elif not isinstance(estimator, tree_class):
        raise ValueError("estimator must be an instance of %s." % tree_class.__name__)
    NeuralTree.__init__(model, estimator=estimator, loss_fn=loss_fn(reduction="none"), **settings)


class QxNeuralTreeRegressor(RegressorMixin, NeuralTree, ModelBaseRegressor):
    __doc__ = _CLASS_DOC.format(task="regression", tree="QxGLMTreeBoostRegressor", kind="regressor")

    def __init__(self, name: str = None, estimator: QxGLMTreeBoostRegressor = None, val_ratio=0.2,
                 verbose=False, device=None, random_state=0, feature_names=None, nn_temperature=0.0001,
                 nn_lr=0.0001, nn_max_epochs=200, nn_n_epoch_no_change=10, nn_batch_size=200, reg_mono=0.1,
                 mono_sample_size=1000, mono_increasing_list=_NO_FEATURES, mono_decreasing_list=_NO_FEATURES,
                 **kwargs):
        settings = dict(locals())  # every parameter by its name, for the shared constructor
        _public_init(settings.pop("self"), QxGLMTreeBoostRegressor, torch.nn.MSELoss, **settings)

    def _more_tags(self):
        return {"_xfail_checks": dict(_XFAIL)}

    def set_params(self, **params):
        return self._set_neural_tree_params(**params)

    def get_params(self, deep=True):
        return self._neural_tree_params(deep)

    get_params.__doc__ = _GET_PARAMS_DOC

    def _predict(self, X):
        return self._raw_prediction(X)


class QxNeuralTreeClassifier(ClassifierMixin, NeuralTree, ModelBaseClassifier):
    __doc__ = _CLASS_DOC.format(task="classification", tree="QxGLMTreeBoostClassifier", kind="classifier")

    def __init__(self, name: str = None, estimator: QxGLMTreeBoostClassifier = None, feature_names=None,
                 val_ratio=0.2, verbose=False, device=None, random_state=0, nn_temperature=0.0001,
                 nn_lr=0.0001, nn_max_epochs=200, nn_n_epoch_no_change=10, nn_batch_size=200, reg_mono=0.1,
                 mono_sample_size=1000, mono_increasing_list=_NO_FEATURES, mono_decreasing_list=_NO_FEATURES,
                 **kwargs):
        settings = dict(locals())  # every parameter by its name, for the shared constructor
        _public_init(settings.pop("self"), QxGLMTreeBoostClassifier, torch.nn.BCEWithLogitsLoss, **settings)

    def _more_tags(self):
        return {"binary_only": True, "_xfail_checks": dict(_XFAIL)}

    def set_params(self, **params):
        return self._set_neural_tree_params(**params)

    def get_params(self, deep=True):
        return self._neural_tree_params(deep)

    get_params.__doc__ = _GET_PARAMS_DOC

    def _decision_function(self, X):
        return self._raw_prediction(X)

    def _predict_proba(self, X):
        pred = self._decision_function(X)
        pred_proba = np.vstack([-pred, pred]).T / 2
        return softmax(pred_proba, copy=False)
