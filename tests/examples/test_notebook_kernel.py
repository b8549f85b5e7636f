"""The README's notebook example, run as written in the virtual environment's Jupyter kernel."""

import contextlib
import os
import re
import subprocess
import sys

import pytest

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
README = os.path.join(REPO, "README.md")


def notebook_example():
    text = open(README, encoding="utf-8").read()
    section = text[text.index("## In a notebook"):]
    return re.search(r"```python\n(.*?)```", section, re.S).group(1)


def dashboard_blocks():
    """The code blocks of the README's dashboard section (its own-table road included), in order."""
    text = open(README, encoding="utf-8").read()
    section = text[text.index("## The dashboard"):]
    section = section[:section.index("\n## ")]
    return re.findall(r"```python\n(.*?)```", section, re.S)


@contextlib.contextmanager
def quorix_kernel(tmp_path):
    """A client of a fresh "Python (quorix)" kernel on a store of its own in ``tmp_path``."""
    from jupyter_client.manager import start_new_kernel

    env = dict(os.environ, MLFLOW_HOME=str(tmp_path / "store"), OMP_NUM_THREADS="2",
               JUPYTER_RUNTIME_DIR=str(tmp_path / "runtime"),
               PYTHONPATH=os.pathsep.join(p for p in (REPO, os.environ.get("PYTHONPATH")) if p))
    manager, client = start_new_kernel(kernel_name="quorix", env=env, cwd=str(tmp_path), startup_timeout=180)
    try:
        yield client
    finally:
        client.stop_channels()
        manager.shutdown_kernel(now=True)


def run_cell(client, code, timeout=600):
    """Run ``code`` as one cell: (reply status, the cell's output messages)."""
    outputs = []
    reply = client.execute_interactive(code, timeout=timeout, output_hook=outputs.append)
    return reply["content"]["status"], outputs


def test_the_readme_example_runs_in_the_quorix_kernel(tmp_path):
    from jupyter_client.kernelspec import KernelSpecManager

    spec = KernelSpecManager().get_kernel_spec("quorix")
    assert os.path.samefile(spec.argv[0], sys.executable)  # the kernel is this environment's Python
    assert "make lab" in open(README, encoding="utf-8").read()

    with quorix_kernel(tmp_path) as client:
        status, outputs = run_cell(client, notebook_example())
    reply = {"content": {"status": status}}
    errors = [m["content"] for m in outputs if m["msg_type"] == "error"]
    assert reply["content"]["status"] == "ok", errors
    printed = "".join(m["content"]["text"] for m in outputs if m["msg_type"] == "stream")
    assert 0.5 < float(printed.split()[-1]) <= 1.0  # the test AUC
    shown = [m["content"]["data"] for m in outputs if m["msg_type"] == "execute_result"]
    assert len(shown) == 1 and "echarts" in shown[0]["text/html"]
    html = shown[0]["text/html"].replace("http://www.w3.org", "")
    assert "http://" not in html and "https://" not in html  # drawn offline


def test_the_readme_builds_a_data_set_from_a_data_frame_before_the_built_in_one():
    example = notebook_example()
    steps = [example.index(s) for s in ("load_dataframe(", "set_target(", "set_random_split(", '.load("')]
    assert steps == sorted(steps)


@pytest.mark.parametrize("user_id, flag", [("0", True), ("1000", False)])
def test_make_lab_passes_allow_root_only_as_root(user_id, flag):
    repo = os.path.dirname(README)
    done = subprocess.run(["make", "-n", "lab", "USER_ID=" + user_id], cwd=repo, capture_output=True,
                          text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    (command,) = [line for line in done.stdout.splitlines() if "jupyter lab" in line]
    assert ("--allow-root" in command) is flag


# The panels a block opens: the launchers of the project (not its data and report calls)
# and the registry hub.
PANEL_CALL = re.compile(r"\bexp\.(?!data_load\(|export_report\(|clear\()\w+\(\)|\.show_panel\(\)")
WIDGET = "application/vnd.jupyter.widget-view+json"
# The top widgets of the panels (a panel's own displays go into its output areas).
PANEL_WIDGETS = ("_PanelRow(", "Card(")

# What the registry hub's upload dialog does with the reader's file (the own-table road's
# first cell), so that the road's next cells find "loans".
UPLOAD = """
import io
import pandas as pd
from quorix.data.local_dataset import LocalDataSet
from tests.dashboard.project_store import own_csv

LocalDataSet().load_dataframe(pd.read_csv(io.BytesIO(own_csv()))).register(name="loans")
"""


def test_each_dashboard_block_of_the_readme_runs_as_one_cell(tmp_path):
    """Every dashboard block runs as one cell and shows every panel it opens; a block that
    binds the project's data set runs again (as in a second notebook) without a refusal."""
    blocks = dashboard_blocks()
    assert len(blocks) >= 2 and all(block.strip() for block in blocks)
    with quorix_kernel(tmp_path) as client:
        for block in blocks:
            if 'data_load("loans")' in block:
                assert run_cell(client, UPLOAD)[0] == "ok"
            for _ in range(2 if "data_load(" in block else 1):
                status, outputs = run_cell(client, block)
                errors = [m["content"] for m in outputs if m["msg_type"] == "error"]
                assert status == "ok" and not errors, (block, errors)
                shown = [m for m in outputs if m["msg_type"] in ("display_data", "execute_result")
                         and WIDGET in m["content"]["data"]
                         and m["content"]["data"]["text/plain"].startswith(PANEL_WIDGETS)]
                code = re.sub(r"#.*", "", block)
                assert len(shown) == len(PANEL_CALL.findall(code)), block


def readme_blocks():
    """Every Python block of the README, in the order printed."""
    return re.findall(r"```python\n(.*?)```", open(README, encoding="utf-8").read(), re.S)


_TRACEBACK = re.compile(r"Traceback \(most recent call last\)|^\w*(Error|Exception): ", re.M)


def error_outputs(messages):
    """What went wrong in a cell: its error messages, tracebacks written to its stderr, and
    the errors that the output areas of its widgets received."""
    found = []
    for message in messages:
        kind, content = message["msg_type"], message["content"]
        if kind == "error":
            found.append("%s: %s" % (content["ename"], content["evalue"]))
        elif kind == "stream" and content["name"] == "stderr" and _TRACEBACK.search(content["text"]):
            found.append(content["text"])
        elif kind == "comm_msg":
            state = (content.get("data") or {}).get("state") or {}
            for output in state.get("outputs") or ():
                if output.get("output_type") == "error":
                    found.append("%s: %s (in a widget)" % (output.get("ename"), output.get("evalue")))
                elif output.get("name") == "stderr" and _TRACEBACK.search(output.get("text", "")):
                    found.append(output["text"])
    return found


def test_every_python_block_of_the_readme_runs_as_printed_in_one_kernel(tmp_path):
    """The README's Python blocks, read from the README itself, run one after the other in
    one fresh kernel with a store of its own, as a reader runs them: no block may raise or
    write an error, in its cell or in the output area of a panel it shows."""
    blocks = readme_blocks()
    firsts = [block.strip().splitlines()[0] for block in blocks]
    # the notebook block, the test suite, the dashboard and the five own-table cells
    assert firsts[:3] == ["import pandas as pd", "import quorix", "from IPython.display import display"]
    assert [re.match(r"# Cell \d", f).group() for f in firsts[3:]] == ["# Cell %d" % k for k in range(1, 6)]
    with quorix_kernel(tmp_path) as client:
        for block in blocks:
            if 'data_load("loans")' in block:
                # the reader's clicks of the step before: the upload dialog registers loans.csv
                status, outputs = run_cell(client, UPLOAD)
                assert status == "ok", error_outputs(outputs)
            status, outputs = run_cell(client, block, timeout=1200)
            assert status == "ok" and not error_outputs(outputs), (block, error_outputs(outputs))
        status, outputs = run_cell(client, "import os; print(os.path.getsize('credit-review.html') > 0, "
                                           "sorted(rob.value), os.path.isfile('reports/loans.html'))")
    printed = "".join(m["content"]["text"] for m in outputs if m["msg_type"] == "stream")
    assert status == "ok" and printed.split() == ["True", "[0.1,", "0.2]", "True"]


def test_the_error_finder_sees_errors_in_cells_and_in_widget_output_areas():
    def message(kind, **content):
        return {"msg_type": kind, "content": content}

    assert error_outputs([message("stream", name="stdout", text="ValueError: printed, not raised")]) == []
    assert error_outputs([message("stream", name="stderr", text="UserWarning: a warning\n")]) == []
    assert error_outputs([message("error", ename="ValueError", evalue="bad")]) == ["ValueError: bad"]
    assert len(error_outputs([message("stream", name="stderr", text="Traceback (most recent call last):\n")])) == 1
    widget = message("comm_msg", data={"state": {"outputs": [{"output_type": "error", "ename": "KeyError",
                                                               "evalue": "'x'", "traceback": []}]}})
    assert error_outputs([widget]) == ["KeyError: 'x' (in a widget)"]
