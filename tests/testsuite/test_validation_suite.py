"""The test suite's core: construction, gates, and the registry of test results."""

import json
import os
import subprocess
import sys
import textwrap
import uuid

import numpy as np
import pandas as pd
import pytest

import quorix
from quorix.exceptions import ComparisonNotEnable, EmptyDataset, EmptyModel  # noqa: F401
from quorix.testsuite import validation_suite
from quorix.testsuite.validation_suite import LocalTestSuite
from quorix.utils.mlflow import get_mlflow_config
from quorix.utils.results import ValidationResult

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


@pytest.fixture(scope="module")
def home(tmp_path_factory):
    """One temporary store for the module's suites (each test uses suites of its own name)."""
    old = os.environ.get("MLFLOW_HOME")
    path = str(tmp_path_factory.mktemp("suite-store"))
    os.environ["MLFLOW_HOME"] = path
    yield path
    if old is None:
        del os.environ["MLFLOW_HOME"]
    else:
        os.environ["MLFLOW_HOME"] = old


@pytest.fixture
def suite(home):
    return LocalTestSuite(name="suite-" + uuid.uuid4().hex[:8])


def result(table=None, value=None, options=None, key="diagnose_accuracy_table"):
    return ValidationResult(key=key, data="toy", model="xgb", inputs={"dataset": "test", "alpha": 0.1},
                            value={"score": 0.5} if value is None else value, table=table,
                            options={} if options is None else options, func=lambda: None)


def frame():
    return pd.DataFrame({("train", "MSE"): [1.5, np.nan], ("test", 1): [np.inf, 2.0]})


def names(suite):
    return suite.list_registered_tests()["Name"].tolist()


# ---------------------------------------------------------------------------------------
# Construction and gates
# ---------------------------------------------------------------------------------------


def test_root_alias_and_a_suite_without_arguments(home):
    assert quorix.TestSuite is LocalTestSuite
    ts = LocalTestSuite()
    assert (ts.name, ts.experiment_name) == ("testsuite", "testsuite")
    assert ts.get_dataset() is None and ts.get_model() is None
    assert not hasattr(ts, "_LocalTestSuite__explainer") and not hasattr(ts, "_LocalTestSuite__comparer")
    again = LocalTestSuite()
    assert again.experiment_id == ts.experiment_id


def test_a_name_of_none_draws_an_experiment_name(home):
    ts = LocalTestSuite(name=None)
    assert ts.name is None
    assert ts.experiment_name.startswith("testsuite-") and len(ts.experiment_name) == len("testsuite-") + 8
    int(ts.experiment_name[len("testsuite-"):], 16)
    assert ts.experiment_name in LocalTestSuite.list()["Name"].tolist()


@pytest.mark.parametrize("kwargs, message", [
    ({"models": ("a", "b")}, "Argument 'models' has incorrect type (expected list, got tuple)"),
    ({"name": 5}, "Argument 'name' has incorrect type (expected str, got int)"),
    ({"models": ("a",), "name": 5}, "Argument 'models' has incorrect type (expected list, got tuple)"),
])
def test_constructor_argument_types(home, kwargs, message):
    with pytest.raises(TypeError) as err:
        LocalTestSuite(**kwargs)
    assert str(err.value) == message


DATASET_MESSAGE = ("Dataset cannot be empty. Set the dataset using set_dataset or load registered dataset "
                   "using load_dataset.")
MODEL_MESSAGE = "Model cannot be empty. Set the model using set_model or load registered model using load_model."


class Facade:
    """Stands in for a facade class and records how it was built."""

    built = []

    def __init__(self, dataset, model):
        Facade.built.append((dataset, model))


@pytest.fixture
def fake_facades(monkeypatch):
    Facade.built = []
    for name in ("Explainer", "Diagnoser", "Interpreter", "Comparer"):
        monkeypatch.setattr(validation_suite, name, type(name, (Facade,), {}))


@pytest.mark.parametrize("dataset, model, models, error, message, facades", [
    (None, None, None, EmptyDataset, DATASET_MESSAGE, ()),
    (None, "m", None, EmptyDataset, DATASET_MESSAGE, ()),
    ("d", None, None, EmptyModel, MODEL_MESSAGE, ()),
    ("d", None, ["m1"], EmptyModel, MODEL_MESSAGE, ("Comparer",)),
    ("d", None, [], EmptyModel, MODEL_MESSAGE, ("Comparer",)),
    ("d", "m", None, None, None, ("Explainer", "Diagnoser", "Interpreter")),
    ("d", "m", ["m1"], None, None, ("Explainer", "Diagnoser", "Interpreter", "Comparer")),
])
def test_gates_and_facades_built(home, fake_facades, dataset, model, models, error, message, facades):
    ts = LocalTestSuite(dataset=dataset, model=model, models=models, name="gates")
    built = [n for n in ("Explainer", "Diagnoser", "Interpreter", "Comparer")
             if hasattr(ts, "_LocalTestSuite__" + n.lower())]
    assert tuple(built) == facades
    if error is None:
        assert ts._validate() is None
    else:
        with pytest.raises(error) as err:
            ts._validate()
        assert str(err.value) == message


def test_setters_rebuild_and_never_clear(home, fake_facades):
    ts = LocalTestSuite(dataset="d", models=["m1"], name="gates")
    ts.set_model("m")
    assert ts._LocalTestSuite__explainer.__class__.__name__ == "Explainer"
    comparer = ts._LocalTestSuite__comparer
    ts.set_dataset(None)
    with pytest.raises(EmptyDataset):
        ts._validate()
    assert ts._LocalTestSuite__comparer is comparer  # kept from the earlier data set
    ts.set_dataset("d2")
    assert ts._LocalTestSuite__comparer is not comparer and Facade.built[-1] == ("d2", ["m1"])
    with pytest.raises(TypeError, match=r"set_model\(\) takes exactly 2 positional arguments \(1 given\)"):
        ts.set_model()


# ---------------------------------------------------------------------------------------
# Registration, loading, listing, deletion
# ---------------------------------------------------------------------------------------


@pytest.mark.parametrize("name", [
    "acc",
    "it's",
    "both ' and \" quotes",
    "x' OR attributes.run_name LIKE '%",
    "naïve, résumé: ü",
])
def test_register_load_list_delete_round_trip(suite, name):
    suite.register(name, result(table=frame()), tags={"kind": "unit"})
    suite.register("other", result())
    listing = suite.list_registered_tests()
    assert list(listing.columns) == ["Experiment Id", "Id", "Name", "Start Time", "Tags"]
    assert names(suite) == [name, "other"]
    row = listing.iloc[0]
    assert row["Tags"] == {"kind": "unit"}
    assert suite.list_registered_tests(name)["Id"].tolist() == [row["Id"]]

    record = suite.load_registered_test(name)
    assert list(record) == ["key", "inputs", "model", "data", "value", "options", "table", "name"]
    start = suite.mlflow_client.get_run(row["Id"]).info.start_time
    assert record["name"] == "%s-%d" % (name, start)
    assert record["inputs"] == {"dataset": "test", "alpha": 0.1} and record["value"] == {"score": 0.5}
    table = record["table"]
    assert list(table.columns) == [("train", "MSE"), ("test", "1")] and list(table.index) == ["0", "1"]
    assert table[("train", "MSE")].iloc[0] == 1.5 and np.isnan(table[("train", "MSE")].iloc[1])
    assert table[("test", "1")].iloc[0] == np.inf
    assert suite.load_registered_test(name, run_id=row["Id"])["name"] == record["name"]

    _, _, artifacts = get_mlflow_config()
    folder = os.path.join(artifacts, str(suite.experiment_id), row["Id"])
    assert os.path.isdir(folder)
    suite.delete_registed_test(name, run_id=row["Id"])
    assert not os.path.exists(folder)
    assert names(suite) == ["other"] and suite.load_registered_test(name) is None


def test_stored_record_format(suite):
    suite.register("acc", result(table=frame(), value={"v": np.arange(2), "t": (1, 2)}), register_name="acc-2")
    run_id = suite.list_registered_tests("acc-2")["Id"].iloc[0]
    _, _, artifacts = get_mlflow_config()
    path = os.path.join(artifacts, str(suite.experiment_id), run_id, "artifacts", "acc-2.json")
    text = open(path).read()
    assert text.startswith('{"key": "diagnose_accuracy_table", "inputs": ')
    assert '"train_-_-_MSE": {"0": 1.5, "1": NaN}' in text and '"test_-_-_1": {"0": Infinity' in text
    assert '"value": {"v": [0, 1], "t": [1, 2]}' in text and "func" not in text
    assert suite.load_registered_test("acc") is None


@pytest.mark.parametrize("table, expected", [
    (None, None),
    ({}, {}),
    (pd.DataFrame(), {}),
    ({"summary": pd.DataFrame({"a": [1]}), "empty": pd.DataFrame()}, {"summary": ["a"], "empty": []}),
    ({"summary": pd.DataFrame({"a": [1]}), "detail": pd.DataFrame({"b": [2], "c": [3]})},
     {"summary": ["a"], "detail": ["b", "c"]}),
])
def test_tables_come_back_as_frames(suite, table, expected):
    suite.register("t", result(table=table))
    loaded = suite.load_registered_test("t")["table"]
    if expected is None:
        assert loaded is None
    elif expected == {}:
        assert loaded == {}
    else:
        assert list(loaded) == list(expected)
        for key, columns in expected.items():
            assert isinstance(loaded[key], pd.DataFrame) and list(loaded[key].columns) == columns


@pytest.mark.parametrize("kwargs, argument", [
    ({"name": ""}, "name"),
    ({"name": "."}, "name"),
    ({"name": ".."}, "name"),
    ({"name": "a/b"}, "name"),
    ({"name": "../../x"}, "name"),
    ({"name": "a\\b"}, "name"),
    ({"name": "a\x00b"}, "name"),
    ({"name": "ok", "register_name": "../escape"}, "register_name"),
    ({"name": "ok", "register_name": ".."}, "register_name"),
])
def test_refused_register_names_create_nothing(suite, kwargs, argument):
    with pytest.raises(ValueError, match="^%s must be a plain name" % argument):
        suite.register(test_result=result(), **kwargs)
    assert names(suite) == []
    if argument == "name":
        with pytest.raises(ValueError, match="^name must be a plain name"):
            suite.load_registered_test(kwargs["name"])


@pytest.mark.parametrize("kwargs, message", [
    ({"name": 1}, "Argument 'name' has incorrect type (expected str, got int)"),
    ({"name": "a", "tags": ["x"]}, "Argument 'tags' has incorrect type (expected dict, got list)"),
    ({"name": "a", "description": 3}, "Argument 'description' has incorrect type (expected str, got int)"),
    ({"name": "a", "run_id": 3}, "Argument 'run_id' has incorrect type (expected str, got int)"),
])
def test_register_argument_types_before_any_run(suite, kwargs, message):
    with pytest.raises(TypeError) as err:
        suite.register(test_result=result(), **kwargs)
    assert str(err.value) == message
    assert names(suite) == []


def test_a_record_that_cannot_be_encoded_leaves_no_run(suite, monkeypatch, tmp_path):
    suite.register("good", result())
    with pytest.raises(TypeError):
        suite.register("bad", result(value={("a", "b"): 1}))
    assert names(suite) == ["good"]
    runs = suite.mlflow_client.search_runs([suite.experiment_id])
    assert [r.info.run_name for r in runs] == ["good"]
    seen = []
    monkeypatch.setattr(validation_suite, "create_html_reprt", lambda name, entries: seen.extend(entries) or "x")
    suite.export_report(str(tmp_path / "r.html"))
    assert [e["name"] for e in seen] == ["good"]


@pytest.mark.parametrize("run_id", [
    "x' OR '1'='1",
    "0" * 31,
    "G" * 32,
    "A" * 32,
])
def test_malformed_run_ids_match_nothing(suite, run_id):
    suite.register("acc", result())
    assert suite.load_registered_test("acc", run_id=run_id) is None
    assert suite.delete_registed_test("acc", run_id=run_id) is None
    assert names(suite) == ["acc"]


def test_run_id_of_another_name_and_unknown_names(suite):
    suite.register("a", result())
    suite.register("b", result())
    other = suite.list_registered_tests("b")["Id"].iloc[0]
    assert suite.load_registered_test("a", run_id=other) is None
    suite.delete_registed_test("a", run_id=other)
    suite.delete_registed_test("missing")
    assert names(suite) == ["a", "b"]
    with pytest.raises(TypeError, match=r"Argument 'run_id' has incorrect type \(expected str, got int\)"):
        suite.delete_registed_test("a", run_id=5)
    with pytest.raises(TypeError, match=r"Argument 'name' has incorrect type \(expected str, got int\)"):
        suite.list_registered_tests(5)


def test_duplicate_names_first_run_of_the_search_wins(suite):
    suite.register("acc", result(value={"n": 1}))
    suite.register("acc", result(value={"n": 2}))
    ids = suite.list_registered_tests("acc")["Id"].tolist()
    searched = [r.info.run_id for r in suite.mlflow_client.search_runs([suite.experiment_id])]
    assert suite.load_registered_test("acc")["value"] == {"n": 2} and searched[0] == ids[1]
    suite.delete_registed_test("acc")
    assert suite.list_registered_tests("acc")["Id"].tolist() == [ids[0]]
    suite.delete_registed_test("acc")
    assert names(suite) == []


def test_an_integer_name_is_deleted_by_its_text(suite):
    suite.register("12", result())
    suite.delete_registed_test(12)
    assert names(suite) == []


def test_register_into_an_existing_run(suite):
    run = suite.mlflow_client.create_run(suite.experiment_id, run_name="mine")
    suite.register("mine", result(value={"n": 7}), run_id=run.info.run_id)
    assert names(suite) == ["mine"]
    assert suite.load_registered_test("mine")["value"] == {"n": 7}


def test_a_run_whose_folder_was_removed_by_hand_is_still_deleted(suite):
    import shutil

    suite.register("acc", result())
    run_id = suite.list_registered_tests()["Id"].iloc[0]
    _, _, artifacts = get_mlflow_config()
    shutil.rmtree(os.path.join(artifacts, str(suite.experiment_id), run_id))
    suite.delete_registed_test("acc")
    assert names(suite) == []


# ---------------------------------------------------------------------------------------
# Report
# ---------------------------------------------------------------------------------------


@pytest.fixture
def captured(monkeypatch):
    calls = []

    def writer(name, entries):
        calls.append((name, entries))
        return "<html>%d</html>" % len(entries)

    monkeypatch.setattr(validation_suite, "create_html_reprt", writer)
    return calls


def test_export_report_entries(suite, captured, tmp_path):
    chart = {"chart_id": "c1", "xAxis": {"nameGap": "auto", "name": "Nancy"}, "data": [1.0, float("nan")]}
    table = pd.DataFrame({"financial": ["financial", "Nancy"], "x": [np.nan, np.inf], "y": [1.23456789, 2.0]})
    suite.register("A", result(table=table, options=chart))
    suite.register("B", result(options={"one": dict(chart, chart_id="c2"), "group": {"f": dict(chart, chart_id="c3")}},
                               table={"t1": table, "t2": table}))
    suite.register("C", result(options=None, table=None))
    suite.register("A", result(options={}, table=table))
    path = tmp_path / "deep" / "er" / "report.html"
    suite.export_report(str(path))
    assert path.read_text(encoding="utf-8") == "<html>3</html>"
    (name, entries), = captured
    assert name == suite.name
    assert [e["name"] for e in entries] == ["C", "B", "A"]
    assert all(list(e) == ["name", "data", "model", "inputs", "tables", "plots"] for e in entries)
    c, b, a = entries
    assert (c["plots"], c["tables"]) == ("[]", "[]")
    assert c["data"] == '"toy"' and c["model"] == '"xgb"'
    assert json.loads(c["inputs"]) == {"dataset": "test", "alpha": 0.1}
    assert [p["chart_id"] for p in json.loads(b["plots"])] == ["c2", "c3"]
    assert len(json.loads(b["tables"])) == 2
    plots = json.loads(b["plots"])
    assert plots[0]["xAxis"] == {"nameGap": 40, "name": "Nancy"} and plots[0]["data"] == [1.0, None]
    # The last registration of A has no charts; its table keeps every text as it is.
    assert a["plots"] == "[]"
    split = json.loads(a["tables"])[0]
    assert split["columns"] == ["financial", "x", "y"] and split["index"] == ["0", "1"]
    assert split["data"] == [["financial", None, 1.234568], ["Nancy", float("inf"), 2.0]]
    assert "Infinity" in a["tables"] and "NaN" not in a["tables"] and "finullcial" not in a["tables"]


def test_export_report_says_and_returns_where_it_wrote(suite, tmp_path, monkeypatch, capsys):
    monkeypatch.chdir(tmp_path)
    suite.register("A", result())
    capsys.readouterr()
    written = suite.export_report(os.path.join("out", "r.html"))
    assert written == os.path.abspath(os.path.join("out", "r.html")) and os.path.isfile(written)
    assert capsys.readouterr().out == "Report written to %s\n" % written


def test_export_report_of_an_empty_suite_and_bad_paths(suite, captured, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    suite.export_report()
    assert (tmp_path / "report.html").exists() and captured[-1][1] == []
    (tmp_path / "keep.html").write_text("old")
    with pytest.raises(TypeError, match=r"Argument 'path' has incorrect type \(expected str, got NoneType\)"):
        suite.export_report(None)

    def failing(name, entries):
        raise RuntimeError("writer failed")

    monkeypatch.setattr(validation_suite, "create_html_reprt", failing)
    with pytest.raises(RuntimeError):
        suite.export_report("keep.html")
    assert (tmp_path / "keep.html").read_text() == "old"


def test_display_test_results_uses_the_named_suite(suite, monkeypatch):
    suite.register("A", result())
    suite.register("B", result())
    suite.register("A", result())
    shown = []

    class Template:
        def __init__(self, **kwargs):
            shown.append(kwargs)

        def show_panel(self, **kwargs):
            shown.append(kwargs)
            return "panel"

    monkeypatch.setattr(validation_suite, "ReportTemplate", Template)
    other = LocalTestSuite(name="unrelated-" + uuid.uuid4().hex[:6])
    assert other.display_test_results(suite.name) == "panel"
    assert shown[0]["ts"].experiment_id == suite.experiment_id
    assert shown[1] == {"component_list": ["A", "B"]}
    other.display_test_results(suite.name, [])
    assert shown[3] == {"component_list": []}


# ---------------------------------------------------------------------------------------
# Several processes
# ---------------------------------------------------------------------------------------


def _python(code, home):
    env = dict(os.environ, MLFLOW_HOME=home, OMP_NUM_THREADS="1", PYTHONPATH=ROOT)
    return subprocess.Popen([sys.executable, "-c", textwrap.dedent(code)], env=env, cwd=home,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def _finish(process):
    out, err = process.communicate(timeout=300)
    assert process.returncode == 0, err[-3000:]
    return out


def test_two_processes_register_at_once_into_a_fresh_store(tmp_path):
    home = str(tmp_path / "fresh")
    code = """
        import sys
        from quorix.testsuite.validation_suite import LocalTestSuite
        from quorix.utils.results import ValidationResult
        ts = LocalTestSuite(name="shared")
        for i in range(4):
            ts.register("%s-%d" % (sys.argv[1], i), ValidationResult(key="k", value={"i": i}))
        """
    procs = []
    for tag in ("p", "q"):
        env = dict(os.environ, MLFLOW_HOME=home, OMP_NUM_THREADS="1")
        procs.append(subprocess.Popen([sys.executable, "-c", textwrap.dedent(code), tag], env=env, cwd=str(tmp_path),
                                      stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True))
    for p in procs:
        _finish(p)
    check = _python("""
        from quorix.testsuite.validation_suite import LocalTestSuite
        ts = LocalTestSuite(name="shared")
        print(sorted(ts.list_registered_tests()["Name"]))
        print([ts.load_registered_test(n)["value"]["i"] for n in ["p-3", "q-3"]])
        print(LocalTestSuite.list()["Name"].tolist())
        """, home)
    lines = _finish(check).strip().splitlines()
    assert lines[0] == str(sorted("%s-%d" % (t, i) for t in "pq" for i in range(4)))
    assert lines[1] == "[3, 3]"
    assert lines[2] == "['shared']"


def test_list_in_a_fresh_process_reads_the_configured_store(suite, home):
    listing = _finish(_python("""
        from quorix.testsuite.validation_suite import LocalTestSuite
        print(LocalTestSuite.list()["Name"].tolist())
        """, home))
    assert repr(suite.experiment_name) in listing


def test_a_result_without_data_and_model_names_is_reported(suite, captured, tmp_path):
    # The local tree view has neither; its record and report entry carry null.
    suite.register("local", ValidationResult(key="interpret_tree_local", options={"chart_id": "t"}))
    record = suite.load_registered_test("local")
    assert record["data"] is None and record["model"] is None and record["table"] is None
    suite.export_report(str(tmp_path / "r.html"))
    entry, = captured[0][1]
    assert (entry["data"], entry["model"], entry["inputs"]) == ("null", "null", "null")
    assert entry["plots"] == '[{"chart_id": "t"}]'


def test_a_failing_artifact_upload_leaves_no_run(suite, monkeypatch):
    def refuse(*args, **kwargs):
        raise OSError("disk full")

    monkeypatch.setattr(suite.mlflow_client, "log_artifacts", refuse)
    with pytest.raises(OSError, match="disk full"):
        suite.register("acc", result())
    monkeypatch.undo()
    assert names(suite) == [] and suite.load_registered_test("acc") is None
    assert [r.info.run_name for r in suite.mlflow_client.search_runs([suite.experiment_id])] == []


def test_exported_report_of_a_hostile_suite_draws_offline(home, tmp_path):
    # the real report writer, end to end: every text arrives escaped, every chart is drawn
    import qxcharts
    from tests.browser_pages import BROWSER, NO_BROWSER, PROBE, REPORT, run_in_browser

    if BROWSER is None:
        pytest.skip(NO_BROWSER)
    hostile = "</script><script>window.__injected=1</script>"
    ts = LocalTestSuite(name=hostile + uuid.uuid4().hex[:6])
    chart = qxcharts.barplot(["a", hostile], [1.0, 2.0]).set_title(hostile)
    ts.register("bars", ValidationResult(key="k", data=hostile, model=hostile, inputs={"x": hostile},
                                         value={}, table=pd.DataFrame({hostile: [1.0, np.nan]}),
                                         options={"one": chart.render(), "two": chart.render()}))
    path = str(tmp_path / "report.html")
    ts.export_report(path)
    page = open(path, encoding="utf-8").read()
    assert hostile not in page
    page = page.replace("<head>", "<head>" + PROBE, 1).replace("</body>", REPORT + "</body>", 1)
    found = run_in_browser(tmp_path, page)
    assert found["errors"] == [] and found["injected"] is False and found["sets"] == 1
    assert len(found["charts"]) == 2 and all(c["drawn"] and c["ink"] > 500 for c in found["charts"])


# ---------------------------------------------------------------------------------------
# What a result may hold
# ---------------------------------------------------------------------------------------


def _same_frame(loaded, given):
    """A loaded table equals the registered one (row labels come back as texts)."""
    expected = given.copy()
    expected.index = [str(i) for i in expected.index]
    pd.testing.assert_frame_equal(loaded, expected, check_dtype=False, check_column_type=False)


@pytest.mark.parametrize("table", [
    [pd.DataFrame({"Value": [0.5, 1.5], "Effect": [0.1, -0.2]}), pd.DataFrame({"Value": [1.0], "Effect": [np.nan]})],
    [],
    (pd.DataFrame({"a": [1.0]}),),
    {"x": pd.DataFrame({"a": [1.0, 2.0]}), "y": pd.DataFrame({"b": [np.inf]})},
    pd.DataFrame({("train", "MSE"): [1.0]}),
], ids=["list", "empty-list", "tuple", "dict", "frame"])
def test_batch_tables_register_load_and_export(suite, captured, tmp_path, table):
    value = [{"Value": np.arange(2), "Effect": np.ones(2)}] * 2 if isinstance(table, (list, tuple)) else {"n": 1}
    suite.register("batch", result(table=table, value=value))
    suite.register("plain", result(table=pd.DataFrame({"a": [1]})))
    record = suite.load_registered_test("batch")
    loaded = record["table"]
    if isinstance(table, (list, tuple)):
        assert isinstance(loaded, list) and len(loaded) == len(table)
        for back, given in zip(loaded, table):
            _same_frame(back, given)
        assert record["value"] == [{"Value": [0, 1], "Effect": [1.0, 1.0]}] * 2
    elif isinstance(table, dict):
        assert list(loaded) == list(table)
        for key in table:
            _same_frame(loaded[key], table[key])
    else:
        assert list(loaded.columns) == [("train", "MSE")]
    suite.export_report(str(tmp_path / "r.html"))
    entries = {e["name"]: e for e in captured[0][1]}
    assert len(json.loads(entries["batch"]["tables"])) == (len(table) if not isinstance(table, pd.DataFrame) else 1)
    assert suite.load_registered_test("plain")["table"]["a"].tolist() == [1]


@pytest.mark.parametrize("table, message", [
    ("text", "got a str"),
    ({"a": pd.DataFrame(), "b": [1, 2]}, "a dictionary whose member 'b' is a list"),
    ([pd.DataFrame(), {"a": 1}], "a list holding a dict"),
    (np.zeros(3), "got a ndarray"),
])
def test_tables_that_cannot_be_stored_are_refused_before_any_run(suite, table, message):
    suite.register("good", result())
    with pytest.raises(TypeError, match="The result's table cannot be registered: .*" + message):
        suite.register("bad", result(table=table))
    assert names(suite) == ["good"]
    assert [r.info.run_name for r in suite.mlflow_client.search_runs([suite.experiment_id])] == ["good"]


def test_objects_in_a_value_are_stored_as_type_names_with_one_warning(suite):
    class Fitted:
        pass

    with pytest.warns(UserWarning) as caught:
        suite.register("obj", result(value={"model": Fitted(), "n": 2, "deep": {"f": len}}))
    messages = [str(w.message) for w in caught if issubclass(w.category, UserWarning)]
    assert len(messages) == 1
    assert "value['model']" in messages[0] and "value['deep']" in messages[0] and "value['n']" not in messages[0]
    assert "<Fitted>" in messages[0]
    assert suite.load_registered_test("obj")["value"] == {"model": "<Fitted>", "n": 2,
                                                         "deep": {"f": "<builtin_function_or_method>"}}
    import warnings

    with warnings.catch_warnings():
        warnings.simplefilter("error")
        suite.register("plain", result(value={"n": np.int64(2), "a": np.arange(2)}))
