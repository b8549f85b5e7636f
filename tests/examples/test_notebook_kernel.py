"""The README's notebook example, run as written in the virtual environment's Jupyter kernel."""

import os
import re
import subprocess
import sys

import pytest

README = os.path.join(os.path.dirname(__file__), "..", "..", "README.md")


def notebook_example():
    text = open(README, encoding="utf-8").read()
    section = text[text.index("## In a notebook"):]
    return re.search(r"```python\n(.*?)```", section, re.S).group(1)


def test_the_readme_example_runs_in_the_quorix_kernel(tmp_path):
    from jupyter_client.kernelspec import KernelSpecManager
    from jupyter_client.manager import start_new_kernel

    spec = KernelSpecManager().get_kernel_spec("quorix")
    assert os.path.samefile(spec.argv[0], sys.executable)  # the kernel is this environment's Python
    assert "make lab" in open(README, encoding="utf-8").read()

    env = dict(os.environ, MLFLOW_HOME=str(tmp_path / "store"), OMP_NUM_THREADS="2",
               JUPYTER_RUNTIME_DIR=str(tmp_path / "runtime"))
    manager, client = start_new_kernel(kernel_name="quorix", env=env, cwd=str(tmp_path), startup_timeout=180)
    outputs = []
    try:
        reply = client.execute_interactive(notebook_example(), timeout=600, output_hook=outputs.append)
    finally:
        client.stop_channels()
        manager.shutdown_kernel(now=True)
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
