"""A real JupyterLab, driven headless through Playwright and the system's Chromium.

One lab server and one browser serve the whole test session; each test gets its own
notebook file and browser context.  The page may reach the lab server only: every other
request is refused and fails the test, as do page errors and console errors.  Cells run
through JupyterLab's own "run all cells" command, so their outputs (widgets included)
render as they do for a user.  The kernels of one session share one tracking store
(``MLFLOW_HOME`` of the server).

Without Chromium, JupyterLab or Playwright the browser tests are skipped, except when the
environment variable ``CI`` is "true": there they fail, so that a green CI run always means
the widgets were driven in a real browser.

Every wait is written for an idle machine and stretched by the machine's measured slowness
(``tests/slowness.py``): the helpers below take their ``timeout`` in such seconds, and a
test's own Playwright waits give ``timeout_ms(seconds)``; a wait without a timeout gets
Playwright's 30 s, stretched.  No wait reaches past the test's ceiling (``LAB_TEST_SECONDS``
stretched, and never past the run's end).

Helpers of ``lab_notebook`` (a ``LabNotebook``) for the panels' browser tests:

- ``run(*cells)``: write the cells as a notebook, open it, run all cells; returns the page.
  The browser window is ``viewport`` ({"width": 1400, "height": 1800} unless the test
  sets another before ``run``).
- ``value(expression)``: evaluate a Python expression in the notebook's kernel (silently,
  no output) and return its value (``ast.literal_eval`` of its repr, else the repr text).
  The request waits behind the widget messages sent before it, so it also reads what a
  click's handler did.
- ``wait_value(expression, expected, timeout=30)``: poll ``value`` until it equals
  ``expected`` (or until ``expected(value)`` is true when ``expected`` is callable);
  returns the last value, fails with it on timeout.
- ``wait_text(text, timeout=30)``: wait until the page shows ``text``.
- ``start_cell(source)``: add a cell at the end of the notebook and run it, without waiting
  for it to finish; ``interrupt()``: Kernel ▸ Interrupt, as from the menu.
- ``click_tab(label)``: click the entry ``label`` of a panel's tab selector.
- ``pick(select, item)``: open a Vuetify select/combobox (a locator or a CSS selector) and
  click its menu entry ``item``.
- ``chart_areas()``: what every chart area of the page shows.
"""

from __future__ import annotations

import ast
import importlib.metadata
import importlib.util
import json
import os
import re
import secrets
import shutil
import signal
import socket
import subprocess
import sys
import time
import urllib.error
import urllib.request
from urllib.parse import urlparse

import pytest

from tests.slowness import begin_test, end_test
from tests.slowness import factor as slowness
from tests.slowness import timeout_ms, timeout_s

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
CHROMIUM = shutil.which("chromium") or shutil.which("chromium-browser")
LOOPBACK = {"127.0.0.1", "localhost", "::1", "[::1]"}
# Longest a browser test may run, in seconds of an idle machine (stretched, and never past the
# run's end: tests/slowness.py); its waits end by then.
LAB_TEST_SECONDS = int(os.environ.get("QUORIX_LAB_TEST_SECONDS", "900"))
# The alarm that ends a test stuck outside any wait comes this long after its ceiling.
ALARM_GRACE_SECONDS = 30


def _free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class LabServer:
    def __init__(self, root, port, token, proc):
        self.root, self.port, self.token, self.proc = root, port, token, proc
        self.base = "http://127.0.0.1:%d" % port

    def api(self, method, path, body=None):
        req = urllib.request.Request(self.base + path, method=method,
                                     headers={"Authorization": "token " + self.token},
                                     data=None if body is None else json.dumps(body).encode())
        with urllib.request.urlopen(req, timeout=timeout_s(30)) as resp:
            text = resp.read()
        return json.loads(text) if text else None


def _start_server(base):
    root, conf = base / "root", base / "config"
    for d in (root, conf / "labconfig", base / "runtime", base / "data", base / "settings",
              base / "workspaces"):
        d.mkdir(parents=True, exist_ok=True)
    # no news feed and no update check: nothing outside the machine is asked for
    (conf / "labconfig" / "page_config.json").write_text(json.dumps({"disabledExtensions": {
        "@jupyterlab/apputils-extension:announcements": True}}))
    port, token = _free_port(), secrets.token_hex(16)
    env = dict(os.environ, JUPYTER_CONFIG_DIR=str(conf), JUPYTER_RUNTIME_DIR=str(base / "runtime"),
               JUPYTER_DATA_DIR=str(base / "data"), JUPYTERLAB_SETTINGS_DIR=str(base / "settings"),
               JUPYTERLAB_WORKSPACES_DIR=str(base / "workspaces"),
               MLFLOW_HOME=str(base / "mlflow"), OMP_NUM_THREADS="1",
               # the kernels import the tests' own helpers (tests.dashboard.fake_suite)
               PYTHONPATH=os.pathsep.join(p for p in (REPO, os.environ.get("PYTHONPATH")) if p))
    cmd = [sys.executable, "-m", "jupyterlab", "--no-browser", "--ip=127.0.0.1", "--port=%d" % port,
           "--ServerApp.token=" + token, "--ServerApp.password=", "--ServerApp.root_dir=" + str(root),
           "--ServerApp.open_browser=False", "--LabApp.expose_app_in_browser=True",
           "--ServerApp.port_retries=0",
           # the server keeps a page's kernel connection while the page does not answer its
           # pings (by default it closes it after 90 s): a machine short of memory can hold
           # the browser still for that long, and the tests' own waits bound every test
           "--ServerApp.websocket_ping_timeout=0"]
    if hasattr(os, "geteuid") and os.geteuid() == 0:
        cmd.append("--allow-root")
    log = open(base / "server.log", "wb")
    proc = subprocess.Popen(cmd, env=env, stdout=log, stderr=subprocess.STDOUT, start_new_session=True)
    server = LabServer(root, port, token, proc)
    deadline = time.time() + timeout_s(120)
    while time.time() < deadline:
        if proc.poll() is not None:
            break
        try:
            server.api("GET", "/api/status")
            return server
        except (urllib.error.URLError, ConnectionError, OSError):
            time.sleep(0.5)
    _stop(proc)
    raise RuntimeError("JupyterLab did not start:\n" + (base / "server.log").read_text(errors="replace")[-3000:])


def _stop(proc):
    if proc.poll() is None:
        os.killpg(proc.pid, signal.SIGTERM)
        try:
            proc.wait(20)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait(10)


@pytest.fixture(scope="session")
def lab_browser(request, tmp_path_factory):
    """(server, browser): one JupyterLab server and one headless Chromium for the session."""
    missing = [what for what, there in (
        ("Chromium (apt-get install chromium)", CHROMIUM is not None),
        ("JupyterLab", importlib.util.find_spec("jupyterlab") is not None),
        ("Playwright", importlib.util.find_spec("playwright") is not None),
    ) if not there]
    if missing:
        message = "browser tests need " + ", ".join(missing)
        if os.environ.get("CI", "").lower() == "true":
            pytest.fail(message + " (required when CI=true)")
        pytest.skip(message)
    base = tmp_path_factory.mktemp("lab")
    server = _start_server(base)
    try:
        pw = request.getfixturevalue("playwright_driver")
        browser = pw.chromium.launch(executable_path=CHROMIUM, headless=True,
                                     args=["--no-sandbox", "--disable-gpu"])
        reporter = request.config.pluginmanager.get_plugin("terminalreporter")
        if reporter is not None:
            reporter.write_line("JupyterLab tests: Chromium %s, Playwright %s, waits stretched %.1f times"
                                % (browser.version, importlib.metadata.version("playwright"), slowness()))
        yield server, browser
        browser.close()
    finally:
        _stop(server.proc)


CHART_AREAS = """() => Array.from(document.querySelectorAll('.qx-chart')).map(el => {
  const inst = window.echarts && window.echarts.getInstanceByDom(el);
  const canvas = el.querySelector('canvas');
  let ink = 0;
  if (canvas) {
    const d = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data;
    for (let i = 3; i < d.length; i += 4) if (d[i] > 0) ink++;
  }
  return {drawn: el.getAttribute('data-qx-drawn'), error: el.getAttribute('data-qx-error'), ink: ink,
          types: inst ? inst.getOption().series.map(s => s.type) : null};
})"""


class LabNotebook:
    """One test's notebook: written as a file, opened in JupyterLab, run through the UI."""

    def __init__(self, server, browser, name):
        self.server, self.browser, self.name = server, browser, name
        self.blocked, self.page_errors, self.console_errors = [], [], []
        self.viewport = {"width": 1400, "height": 1800}
        self.context = browser.new_context(viewport=self.viewport)
        self.context.set_default_timeout(timeout_ms(30))
        self.context.set_default_navigation_timeout(timeout_ms(60))
        self.context.route("**/*", self._route)
        self.page = None

    def _route(self, route):
        url = route.request.url
        parts = urlparse(url)
        if parts.scheme in ("http", "https", "ws", "wss") and parts.hostname not in LOOPBACK:
            self.blocked.append(url)
            route.abort()
        else:
            route.continue_()

    def _console(self, msg):
        if msg.type == "error":
            self.console_errors.append(msg.text)

    def run(self, *cells, timeout=120):
        """Write the cells as a notebook, open it, run all cells; return the page."""
        path = self.server.root / (self.name + ".ipynb")
        nb = {"nbformat": 4, "nbformat_minor": 5,
              "metadata": {"kernelspec": {"name": "python3", "display_name": "Python 3",
                                          "language": "python"}},
              "cells": [{"cell_type": "code", "id": "c%d" % i, "metadata": {}, "outputs": [],
                         "execution_count": None, "source": src} for i, src in enumerate(cells)]}
        path.write_text(json.dumps(nb))
        page = self.page = self.context.new_page()
        page.set_viewport_size(self.viewport)
        page.on("pageerror", lambda err: self.page_errors.append(str(err)))
        page.on("console", self._console)
        # a workspace of its own, reset: nothing of an earlier test's layout is restored
        page.goto("%s/lab/workspaces/%s/tree/%s?reset&token=%s"
                  % (self.server.base, self.name, path.name, self.server.token))
        page.wait_for_function(
            """(path) => { const app = window.jupyterapp; const w = app && app.shell.currentWidget;
                       return !!(w && w.sessionContext && w.context && w.context.path === path
                                 && w.context.isReady
                                 && w.sessionContext.session && w.sessionContext.session.kernel
                                 && w.sessionContext.session.kernel.connectionStatus === 'connected'
                                 && w.sessionContext.session.kernel.status === 'idle'); }""",
            arg=path.name, timeout=timeout_ms(timeout))
        page.evaluate("() => window.jupyterapp.commands.execute('notebook:run-all-cells')")
        page.wait_for_function(
            """(n) => { const w = window.jupyterapp.shell.currentWidget;
                        const cells = w.content.widgets;
                        // done when every cell ran, or when one failed (the cells after it never run)
                        const failed = cells.some(c => c.model.outputs.toJSON().some(o => o.output_type === 'error'));
                        return cells.length === n && w.sessionContext.session.kernel.status === 'idle'
                               && (failed || cells.every(c => c.model.executionCount !== null)); }""",
            arg=len(cells), timeout=timeout_ms(timeout))
        errors = page.evaluate(
            """() => window.jupyterapp.shell.currentWidget.content.widgets.flatMap(
                   c => c.model.outputs.toJSON().filter(o => o.output_type === 'error')
                          .map(o => o.ename + ': ' + o.evalue + '\\n' + (o.traceback || []).join('\\n')))""")
        assert errors == [], "a cell failed:\n" + re.sub(r"\x1b\[[0-9;]*m", "", "\n".join(errors))
        return page

    def chart_areas(self):
        """What every chart area of the page shows: drawn series, error, painted pixels."""
        return self.page.evaluate(CHART_AREAS)

    def value(self, expression, timeout=120):
        """The value of a Python expression in the notebook's kernel (read without any output).

        The reply waits behind the kernel's earlier work; a kernel that stays busy longer than
        ``timeout`` seconds fails the test instead of hanging it (a page evaluation has no
        timeout of its own).
        """
        text = self.page.evaluate(
            """async ([expr, ms]) => {
                   const kernel = window.jupyterapp.shell.currentWidget.sessionContext.session.kernel;
                   const future = kernel.requestExecute({code: "", silent: true, store_history: false,
                                                         user_expressions: {value: expr}});
                   const late = new Promise(done => setTimeout(() => done(null), ms));
                   const reply = await Promise.race([future.done, late]);
                   if (reply === null) { return {error: "no reply within " + ms / 1000 + " s"}; }
                   const result = reply.content.user_expressions.value;
                   if (result.status !== "ok") { return {error: result.ename + ": " + result.evalue}; }
                   return {text: result.data["text/plain"]};
               }""", [expression, timeout_ms(timeout)])
        if "error" in text:
            raise AssertionError("%s failed in the kernel: %s" % (expression, text["error"]))
        try:
            return ast.literal_eval(text["text"])
        except (ValueError, SyntaxError):
            return text["text"]

    def wait_value(self, expression, expected, timeout=30):
        """Poll ``value(expression)`` until it equals ``expected`` (or satisfies it, if callable)."""
        deadline = time.time() + timeout_s(timeout)
        while True:
            got = self.value(expression)
            if (expected(got) if callable(expected) else got == expected):
                return got
            if time.time() > deadline:
                raise AssertionError("%s is %r, expected %r" % (expression, got, expected))
            time.sleep(0.2)

    def wait_text(self, text, timeout=30):
        """Wait until the page shows ``text``."""
        self.page.wait_for_function("(t) => document.body.innerText.includes(t)", arg=text,
                                    timeout=timeout_ms(timeout))

    def start_cell(self, source):
        """Add a code cell at the end of the notebook and start it (its run is not waited for)."""
        self.page.evaluate(
            """(source) => { const nb = window.jupyterapp.shell.currentWidget.content;
                             nb.model.sharedModel.insertCell(nb.model.cells.length,
                                                             {cell_type: 'code', source: source});
                             nb.activeCellIndex = nb.widgets.length - 1;
                             window.jupyterapp.commands.execute('notebook:run-cell'); }""", source)

    def interrupt(self):
        """Interrupt the notebook's kernel, as Kernel ▸ Interrupt does."""
        self.page.evaluate("() => window.jupyterapp.commands.execute('kernelmenu:interrupt')")

    def click_tab(self, label):
        """Click the entry ``label`` of a panel's tab selector."""
        self.page.locator(".qx-tab-selector .v-tab", has_text=label).first.click()

    def pick(self, select, item):
        """Open a Vuetify select or combobox and click its menu entry ``item``."""
        locator = self.page.locator(select) if isinstance(select, str) else select
        locator.click()
        entries = self.page.locator(".v-overlay__content .v-list-item")
        entries.filter(has=self.page.get_by_text(item, exact=True)).first.click()

    def check_clean(self):
        assert self.blocked == [], "the page asked for outside resources: %s" % self.blocked
        assert self.page_errors == [], "page errors: %s" % self.page_errors
        assert self.console_errors == [], "console errors: %s" % self.console_errors

    def close(self):
        self.context.close()
        try:
            for session in self.server.api("GET", "/api/sessions") or []:
                if session.get("path", "").endswith(self.name + ".ipynb"):
                    self.server.api("DELETE", "/api/sessions/" + session["id"])
        except (urllib.error.URLError, OSError):
            pass


@pytest.fixture
def lab_notebook(lab_browser, request):
    """A fresh notebook in the session's JupyterLab; fails on outside requests and page errors."""
    server, browser = lab_browser
    name = re.sub(r"[^A-Za-z0-9_]+", "_", request.node.name)[:80]
    # A stuck kernel or page must fail its test, never hang the whole run: every wait of the
    # test ends by the test's ceiling (and fails with what it saw); the alarm, a little later,
    # ends what has no wait of its own (a page evaluation).
    seconds = begin_test(LAB_TEST_SECONDS)
    try:
        nb = LabNotebook(server, browser, name)
    except BaseException:
        end_test()
        raise

    def too_long(signum, frame):
        raise TimeoutError("the browser test ran past its ceiling of %d s" % seconds)

    previous = signal.signal(signal.SIGALRM, too_long)
    signal.alarm(int(seconds) + ALARM_GRACE_SECONDS)
    try:
        yield nb
        nb.check_clean()
    finally:
        signal.alarm(0)
        signal.signal(signal.SIGALRM, previous)
        end_test()
        nb.close()


# Kernel-side fixtures of the dashboard tests: a store with the demonstration data sets per
# module, small data sets and small models (see tests/dashboard/project_store.py).
from tests.dashboard.project_store import (  # noqa: E402,F401
    demo_store,
    demo_store_template,
    one_thread_panels,
    small_datasets,
)
