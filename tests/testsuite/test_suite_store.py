"""Registered results and models under kills and concurrent deletes: every listed entry
loads, and an entry that is gone (or going) gets the answer of a name never registered."""

import os
import time
import uuid

import numpy as np
import pytest

from quorix.testsuite.validation_suite import LocalTestSuite
from tests.models import zoo_workers
from tests.store_processes import forkserver, home  # noqa: F401 (the store fixture)
from tests.testsuite import suite_workers as workers


@pytest.fixture(scope="module")
def ctx():
    return forkserver(workers.PRELOAD + zoo_workers.PRELOAD)


def check_results(suite):
    """Every listed result loads whole, with the table it was registered with."""
    listed = suite.list_registered_tests()["Name"].tolist()
    for name in listed:
        record = suite.load_registered_test(name)
        i = record["value"]["i"]
        assert record["table"]["i"].tolist() == [float(i)] * 200, name
        assert name == "r%d" % i
    return listed


def test_kills_inside_delete_leave_every_listed_result_loadable(ctx, home):
    suite = LocalTestSuite(name="kills")
    rng = np.random.default_rng(0)
    count = 0
    for round_ in range(10):
        names = ["r%d" % i for i in range(count, count + 4)]
        for i, name in enumerate(names):
            suite.register(name, workers.result(count + i))
        count += 4
        ready, seconds = ctx.Event(), ctx.Value("d", 0.0)
        deleter = ctx.Process(target=workers.delete_until_killed,
                              args=(home, "kills", names, ready, seconds))
        deleter.start()
        assert ready.wait(300)
        time.sleep(rng.uniform(0.0, 2.5) * seconds.value)  # inside one of the next deletes
        deleter.kill()
        deleter.join()
        listed = check_results(suite)
        assert names[0] not in listed
    # The next writer finishes the deletes that were cut short: no folder of a deleted run stays.
    suite.register("r%d" % count, workers.result(count))
    check_results(suite)
    client = suite.mlflow_client
    from mlflow.entities import ViewType

    deleted = client.search_runs([suite.experiment_id], run_view_type=ViewType.DELETED_ONLY)
    folders = os.listdir(os.path.join(home, "mlruns", suite.experiment_id))
    assert not {r.info.run_id for r in deleted} & set(folders)
    assert os.listdir(os.path.join(home, "mlruns", ".quorix", "deleting")) == []


def test_reading_while_another_process_deletes(ctx, home):
    suite = LocalTestSuite(name="readers")
    writer = ctx.Process(target=workers.register_and_delete, args=(home, "readers", 60))
    writer.start()
    seen = set()
    while writer.is_alive():
        record = suite.load_registered_test("x")
        seen.add(None if record is None else "record")
        if record is not None:
            assert record["value"] == {"i": record["inputs"]["i"]} and len(record["table"]) == 20
        for name in suite.list_registered_tests()["Name"]:
            loaded = suite.load_registered_test(name)
            assert loaded is None or loaded["key"] == "k"
    writer.join()
    assert writer.exitcode == 0
    assert "record" in seen or None in seen


def test_loading_a_model_while_another_process_deletes_it(ctx, home):
    from quorix.models.model_catalog import LocalModelZoo

    name = "m" + uuid.uuid4().hex[:6]
    writer = ctx.Process(target=zoo_workers.register_and_delete, args=(home, "zoo", name, 15))
    writer.start()
    zoo = LocalModelZoo(zoo_workers.small_dataset(), experiment_name="zoo")
    while writer.is_alive():
        try:
            model = zoo.load_registered_model(name)
        except ValueError as error:
            assert str(error) == "Cannot find registered model %s." % name
        else:
            assert model.name.startswith(name + "-")
    writer.join()
    assert writer.exitcode == 0


def test_kills_inside_model_register_and_delete_leave_loadable_models(ctx, home):
    from quorix.models.model_catalog import LocalModelZoo

    rng = np.random.default_rng(1)
    zoo = LocalModelZoo(zoo_workers.small_dataset(), experiment_name="zoo-kills")
    for i in range(10):
        ready, seconds = ctx.Event(), ctx.Value("d", 0.0)
        writer = ctx.Process(target=zoo_workers.register_and_delete,
                             args=(home, "zoo-kills", "k%d" % (i % 3), None, ready, seconds))
        writer.start()
        assert ready.wait(300)
        time.sleep(rng.uniform(0.0, 1.0) * seconds.value)
        writer.kill()
        writer.join()
        for row in zoo.list_registered_models(format="list"):
            assert zoo.load_registered_model(row["Name"]).name == "%s-%d" % (row["Name"], row["Version"])
            for version in zoo.list_registered_models(name=row["Name"])["Version"]:
                zoo.load_registered_model(row["Name"], int(version))
        for name in ("k0", "k1", "k2"):
            try:
                zoo.load_registered_model(name)
            except ValueError as error:
                assert str(error) == "Cannot find registered model %s." % name
