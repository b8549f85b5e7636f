"""The tracking store under concurrency, kills and interrupts: every entry that is listed
loads, once, with the table it was given."""

import os
import time

import numpy as np
import pandas as pd
import pytest

from quorix.data.local_dataset import LocalDataSet
from quorix.utils import store
from quorix.utils.constants import QUORIX_DATASET_TAG
from tests.store_processes import forkserver, home  # noqa: F401 (the store fixture)
from tests.utils import store_workers as workers


@pytest.fixture(scope="module")
def ctx():
    """Writers forked from a server that has imported everything once: they start fast."""
    return forkserver(workers.PRELOAD)


def run(ctx, target, *args, timeout=300):
    process = ctx.Process(target=target, args=args)
    process.start()
    process.join(timeout)
    assert process.exitcode == 0, "writer failed or hung (exit code %r)" % (process.exitcode,)


def check_entries(names=None):
    """Each listed name once; each listed entry loads the table it was registered with."""
    listed = LocalDataSet().list_registered_data()["Name"].tolist()
    assert len(listed) == len(set(listed)), listed
    versions = {}
    for name in listed if names is None else [n for n in names if n in listed]:
        back = LocalDataSet().load_registered_data(name)
        version = back.data["v"].iloc[0]
        expected = workers.data_set(version).data
        assert back.data.equals(expected) and back.data.dtypes.equals(expected.dtypes), name
        versions[name] = version
    return listed, versions


def store_runs():
    client = store.open_client()
    experiment_id = store.ensure_experiment(client, QUORIX_DATASET_TAG)
    return client.search_runs([experiment_id], max_results=50000)


def staging_left(home):
    folder = os.path.join(home, "mlruns", ".quorix", "staging")
    return sorted(os.listdir(folder)) if os.path.isdir(folder) else []


def test_concurrent_first_registers_into_a_new_store(ctx, home):
    barrier = ctx.Barrier(8)
    processes = [ctx.Process(target=workers.register, args=(home, "d%d" % i, i, barrier)) for i in range(8)]
    for p in processes:
        p.start()
    for p in processes:
        p.join(300)
    assert [p.exitcode for p in processes] == [0] * 8
    listed, versions = check_entries()
    assert sorted(listed) == ["d%d" % i for i in range(8)]
    assert versions == {"d%d" % i: i for i in range(8)}


def test_writers_killed_at_random_points_leave_old_or_new_entries(ctx, home):
    run(ctx, workers.register, home, "k", 0)
    rng = np.random.default_rng(0)
    seen = set()
    for i in range(32):
        ready, seconds = ctx.Event(), ctx.Value("d", 0.0)
        base = 1000 * (i + 1)
        writer = ctx.Process(target=workers.register_until_killed, args=(home, ready, seconds, "n%d" % i, base))
        writer.start()
        assert ready.wait(300)
        time.sleep(rng.uniform(0.0, 1.5) * seconds.value)  # the kill lands anywhere in the next registers
        writer.kill()
        writer.join()
        listed, versions = check_entries(["k"] + ["n%d-%d" % (i, base + v) for v in range(1, 5)])
        assert versions["k"] > base and "n%d-%d" % (i, base + 1) in listed
        seen.add(versions["k"])
    assert len(seen) == 32
    # The next register cleans up after the killed writers.
    run(ctx, workers.register, home, "after", 1)
    check_entries()
    assert all(r.info.status == "FINISHED" for r in store_runs())
    assert staging_left(home) == []


def _interrupt_on(monkeypatch, owner, name, at=1):
    original = getattr(owner, name)
    calls = []

    def interrupted(*args, **kwargs):
        calls.append(1)
        if len(calls) == at:
            raise KeyboardInterrupt
        return original(*args, **kwargs)

    monkeypatch.setattr(owner, name, interrupted)


@pytest.mark.parametrize(
    "owner, name, at, survivor",
    [
        ("tables", "write_table", 2, 1),  # while the files are written
        ("client", "create_run", 1, 1),
        ("client", "log_artifacts", 1, 1),
        ("client", "set_terminated", 1, 1),
        ("store", "delete_record", 1, 2),  # the new entry is complete, the old one not yet gone
    ],
)
def test_an_interrupted_override_keeps_a_complete_entry(home, monkeypatch, owner, name, at, survivor):
    from mlflow.tracking import MlflowClient

    from quorix.utils import tables

    workers.data_set(1).register("k")
    target = {"tables": tables, "client": MlflowClient, "store": store}[owner]
    with monkeypatch.context() as patch:
        _interrupt_on(patch, target, name, at)
        with pytest.raises(KeyboardInterrupt):
            workers.data_set(2).register("k", override=True)
    listed, versions = check_entries()
    assert listed == ["k"] and versions == {"k": survivor}
    workers.data_set(3).register("other")
    assert all(r.info.status == "FINISHED" for r in store_runs())
    assert staging_left(home) == []
    workers.data_set(4).register("k", override=True)
    assert check_entries()[1] == {"k": 4, "other": 3}
    assert len([r for r in store_runs() if r.info.run_name == "k"]) == 1


def test_a_live_writer_is_not_cleaned_up(home):
    client = store.open_client()
    experiment_id = store.ensure_experiment(client, "live")
    with store.write_record(client, experiment_id, "r", tags={"t": "1"}) as record:
        with open(record.path("a.txt"), "w") as f:
            f.write("x")
        store.clean_incomplete(client)
        assert os.path.exists(record.path("a.txt"))
        assert store.complete_runs(client, experiment_id) == []
    (run,) = store.complete_runs(client, experiment_id, "r")
    assert run.info.run_id == record.run_id and store.public_tags(run) == {"t": "1"}
    assert os.listdir(store.artifact_folder(run)) == ["a.txt"]
    assert staging_left(home) == []


def test_a_failing_record_writes_nothing(home):
    client = store.open_client()
    experiment_id = store.ensure_experiment(client, "failing")
    with pytest.raises(TypeError, match="Column 'c' holds a value of type object"):
        with store.write_record(client, experiment_id, "r") as record:
            from quorix.utils.tables import write_table

            write_table(pd.DataFrame({"c": [object()]}), record.path("t.parquet"))
    assert client.search_runs([experiment_id]) == [] and staging_left(home) == []


def test_experiments_are_created_once_and_restored(home):
    client = store.open_client()
    first = store.ensure_experiment(client, "e", tags={"type": "x"})
    assert store.ensure_experiment(client, "e") == first
    client.delete_experiment(first)
    assert store.ensure_experiment(client, "e") == first
    assert client.get_experiment(first).lifecycle_stage == "active"
    assert client.get_experiment(first).tags["type"] == "x"


def test_delete_record_keeps_to_the_store(home, tmp_path):
    client = store.open_client()
    experiment_id = store.ensure_experiment(client, "d")
    with store.write_record(client, experiment_id, "r") as record:
        open(record.path("a.txt"), "w").close()
    run = record.run
    folder = os.path.dirname(store.artifact_folder(run))
    store.delete_record(client, run)
    assert not os.path.exists(folder) and store.complete_runs(client, experiment_id) == []
    # A run whose artifact address points outside the store loses its run, never that folder.
    outside = tmp_path / "outside" / "artifacts"
    outside.mkdir(parents=True)
    run = client.create_run(experiment_id, run_name="x")
    run.info._artifact_uri = outside.as_uri()
    store.delete_record(client, run)
    assert outside.is_dir()


@pytest.mark.parametrize("first_use", [
    "from quorix.utils import store; store.open_client()",
    "import quorix; quorix.TestSuite(name='quiet')",
], ids=["open_client", "suite"])
def test_starting_a_new_store_prints_no_schema_messages(tmp_path, first_use):
    # A notebook shows whatever reaches stderr under the cell: MLflow's INFO lines about
    # creating its tables must not get there; the store must still be complete.
    import subprocess
    import sys

    env = dict(os.environ, MLFLOW_HOME=str(tmp_path / "store"))
    done = subprocess.run([sys.executable, "-c", first_use + "; print('started')"], env=env,
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip().endswith("started")
    assert "MLflow database tables" not in done.stderr and "INFO" not in done.stderr, done.stderr
    assert os.path.getsize(tmp_path / "store" / "quorix.db") > 0
