"""Processes that change one project's tags side by side, for the concurrency tests.

A worker opens the project, waits at the barrier with the others and then runs its
steps in order.  With ``slow`` every read of the project's record takes a little longer,
so that two writers' read-modify-write steps overlap whenever nothing keeps them apart.
The steps "signal" and "wait" order two workers exactly: after "signal" a worker's reads
of the record set the shared event (and take longer), and "wait" waits for it.
"""

import os
import time

PRELOAD = ["numpy", "pandas", "sklearn.tree", "mlflow", "mlflow.tracking.client",
           "mlflow.store.tracking.sqlalchemy_store", "mlflow.store.model_registry.sqlalchemy_store",
           "quorix.data.local_dataset", "quorix.models.model_catalog", "quorix.dashboard.experiment"]

SLOW_READ = 0.03  # seconds added to every read of the project's record with ``slow``


def _slowed(client, event, reads):
    """Every read of ``client`` takes ``reads["delay"]`` seconds longer, and sets ``event``
    while ``reads["signal"]``."""
    read = client.get_experiment

    def get_experiment(*args, **kwargs):
        record = read(*args, **kwargs)
        if reads["signal"]:
            event.set()
        time.sleep(reads["delay"])
        return record

    client.get_experiment = get_experiment


def _zoo(project, dataset, names):
    """A model zoo of small trained trees ``names`` on the registered ``dataset``, recording
    into the experiment "<dataset>:<project>" as the panels' zoos do."""
    from quorix.data.local_dataset import LocalDataSet
    from quorix.models import QxDecisionTreeRegressor
    from quorix.models.model_catalog import LocalModelZoo

    ds = LocalDataSet().load_registered_data(dataset)
    zoo = LocalModelZoo(ds, experiment_name=dataset + ":" + project)
    for name in names:
        zoo.add_model(QxDecisionTreeRegressor(max_depth=2, name=name), name=name)
        zoo.train(name)
    return zoo


def register_models(exp, dataset, names):
    """Register the models ``names`` (small trees trained on ``dataset``) for the project."""
    zoo = _zoo(exp.name, dataset, names)
    for name in names:
        exp.register_model(name, modelzoo=zoo)


def run_steps(home, project, steps, barrier, event, slow=True):
    """Open ``project`` and run ``steps``: (operation, arguments) pairs, where an operation is
    "register" (data set, model names), "delete" (data set, model names), "link" or "unlink"
    (processed data-set names), "raw" (a raw data-set name), "load" (a registered data-set
    name, a file that gets "bound" or the refusal's message), "clear" (), "pause" (seconds),
    "signal" (seconds every later read takes; each sets ``event``) or "wait" () for
    ``event``."""
    os.environ["MLFLOW_HOME"] = home
    from quorix.dashboard.experiment import Experiment

    exp = Experiment(project)
    zoos = {}
    for operation, args in steps:  # models are trained before the start
        if operation == "register":
            zoos[args] = _zoo(project, *args)
    reads = {"delay": SLOW_READ if slow else 0.0, "signal": False}
    _slowed(exp.mlflow_client, event, reads)
    barrier.wait(timeout=300)
    for operation, args in steps:
        if operation == "register":
            for name in args[1]:
                exp.register_model(name, modelzoo=zoos[args])
        elif operation == "delete":
            for name in args[1]:
                exp.delete_model(name, args[0])
        elif operation in ("link", "unlink"):
            for name in args:
                getattr(exp, operation + "_dataset")(name, md=True)
        elif operation == "raw":
            exp.link_dataset(args)
        elif operation == "load":
            name, outcome = args
            try:
                exp.data_load(name)
                said = "bound"
            except ValueError as refusal:
                said = str(refusal)
            with open(outcome, "w") as out:
                out.write(said)
        elif operation == "clear":
            exp.clear()
        elif operation == "pause":
            time.sleep(args)
        elif operation == "signal":
            reads.update(delay=args, signal=True)
        elif operation == "wait":
            if not event.wait(timeout=120):
                raise TimeoutError("no signalled read")
        else:
            raise ValueError("unknown step %r" % (operation,))
