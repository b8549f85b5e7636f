"""Several processes change one project's tags at once: every change lands, no removed
entry comes back, and a model's tag entry and its registered versions agree.

Each worker reads the project's record a little more slowly than the store alone would
(see ``tag_workers``), so that writers that are not kept apart overlap on every step.
"""

import uuid

import pytest

from quorix.dashboard.experiment import Experiment
from quorix.utils.store import open_client
from tests.dashboard import tag_workers as workers
from tests.dashboard.project_store import project_tags, register_small_dataset
from tests.store_processes import forkserver

PLACEHOLDERS = ("{}", "")


@pytest.fixture(scope="module")
def names(small_datasets):
    """The registered data set the models train on, and nine small registered data sets."""
    sets = [register_small_dataset(name="tags-%d" % i, rows=40, seed=i) for i in range(9)]
    return {"model_data": small_datasets["regression"], "sets": sets}


@pytest.fixture
def project():
    return Experiment("tags-" + uuid.uuid4().hex[:8])


def run_side_by_side(home, project, plans):
    """Run one worker process per plan of steps on ``project``, all starting together."""
    ctx = forkserver(workers.PRELOAD)
    barrier, event = ctx.Barrier(len(plans)), ctx.Event()
    processes = [ctx.Process(target=workers.run_steps, args=(home, project.name, steps, barrier, event))
                 for steps in plans]
    for process in processes:
        process.start()
    for process in processes:
        process.join(300)
    assert [p.exitcode for p in processes] == [0] * len(plans)


def entries(project, tag):
    """The entries of a list tag in stored order, placeholders left out."""
    return [item for item in project_tags(project)[tag].split(",") if item not in PLACEHOLDERS]


def model_names(prefix, n):
    return tuple("%s-%d" % (prefix, i) for i in range(n))


def has_version_on(name, dataset):
    """Whether the registered model ``name`` has a version trained on ``dataset``."""
    versions = open_client().search_model_versions("name='%s'" % name)
    return any(v.tags.get("dataset") == dataset for v in versions)


def test_registrations_and_links_side_by_side_all_land(demo_store, names, project):
    """Two processes register four models each; three link two processed data sets each and
    set the raw data set: all eight models and six data sets are listed, each once."""
    data, sets, uid = names["model_data"], names["sets"], uuid.uuid4().hex[:6]
    first, second = model_names("a" + uid, 4), model_names("b" + uid, 4)
    run_side_by_side(demo_store, project, [
        [("register", (data, first))],
        [("register", (data, second))],
        [("link", tuple(sets[0:2])), ("raw", sets[0])],
        [("link", tuple(sets[2:4])), ("raw", sets[2])],
        [("link", tuple(sets[4:6])), ("raw", sets[4])],
    ])
    models = entries(project, "models")
    assert sorted(models) == sorted(data + ":" + name for name in first + second)
    assert sorted(entries(project, "md_datasets")) == sorted(sets[:6])
    assert project_tags(project)["raw_dataset"] in (sets[0], sets[2], sets[4])


def test_removals_side_by_side_with_additions(demo_store, names, project):
    """One process deletes three models and unlinks three processed data sets while another
    registers three models and links three data sets: nothing deleted comes back, nothing
    added is lost, and the models registered on an unlinked data set go with it."""
    data, sets, uid = names["model_data"], names["sets"], uuid.uuid4().hex[:6]
    old, new = model_names("old" + uid, 3), model_names("new" + uid, 3)
    workers.register_models(project, data, old)
    for name in sets[:3]:
        project.link_dataset(name, md=True)
    listed = project_tags(project)["models"]
    project.mlflow_client.set_experiment_tag(project.experiment_id, "models",
                                             listed + "," + ",".join(s + ":m" for s in sets[:3]))
    run_side_by_side(demo_store, project, [
        [("delete", (data, old)), ("unlink", tuple(sets[:3]))],
        [("register", (data, new)), ("link", tuple(sets[3:6]))],
    ])
    assert entries(project, "models") == [data + ":" + name for name in new]
    assert entries(project, "md_datasets") == list(sets[3:6])
    assert not any(has_version_on(name, data) for name in old)
    assert all(has_version_on(name, data) for name in new)


def test_a_delete_racing_a_register_of_the_same_model(demo_store, names, project):
    """Deleting three models while they are registered again: for each, the project lists
    it exactly when the registry holds a version of it on the data set."""
    data, uid = names["model_data"], uuid.uuid4().hex[:6]
    both = model_names("same" + uid, 3)
    workers.register_models(project, data, both)
    run_side_by_side(demo_store, project, [
        [("delete", (data, both))],
        [("register", (data, both))],
    ])
    listed = entries(project, "models")
    for name in both:
        assert (data + ":" + name in listed) == has_version_on(name, data), name


def test_clear_racing_additions_leaves_no_earlier_entry(demo_store, names, project):
    """A project is cleared while another process, which has just read the project's tags,
    links a data set, and links one more a while later: no entry from before the clear
    comes back, so the project keeps the last link only."""
    sets = names["sets"]
    for name in sets[6:9]:
        project.link_dataset(name, md=True)
    added = list(sets[:3])
    run_side_by_side(demo_store, project, [
        [("wait", ()), ("clear", ())],
        [("link", added[:1]), ("signal", 0.5), ("link", added[1:2]), ("pause", 2.0), ("link", added[2:])],
    ])
    kept = entries(project, "md_datasets")
    assert kept == added[2:]
    assert project_tags(project)["raw_dataset"] == ""


def test_two_loads_of_an_empty_project_bind_one_set(demo_store, names, project, tmp_path):
    """Two processes load a data set into the same empty project at once: one binds its set,
    the other is refused as a load into a project that holds one is, and the project holds
    the set that was bound."""
    sets = names["sets"][:2]
    outcomes = [str(tmp_path / ("load-%d" % i)) for i in range(2)]
    run_side_by_side(demo_store, project, [[("load", (name, out))] for name, out in zip(sets, outcomes)])
    said = [open(out).read() for out in outcomes]
    assert sorted(said) == ["bound", "run exp.clear() or set override to True first"]
    assert project_tags(project)["raw_dataset"] == sets[said.index("bound")]
