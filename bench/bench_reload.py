"""How long a page reload takes to show the dashboard again, on an idle and on a throttled page.

The README's dashboard blocks run as a notebook in a real JupyterLab (the browser tests'
server, Chromium through Playwright, offline), the notebook is saved, and the page is
reloaded three times with the browser's CPU as it is ("idle page") and five times with it
throttled 6x ("throttled page", as on a busy machine); ``QUORIX_BENCH_REPEAT`` sets both
counts (1 with ``QUORIX_BENCH_QUICK=1``).  Per reload it prints, in seconds from the
reload: the kernel connected, and, the widget cells scrolled into view in turn, each as soon
as the one before shows its panel (the notebook draws the cells in view), the first and the
last panel shown, with the load average; a row per page kind carries the median time to the
last panel.  Every reload must bring every panel back (it fails otherwise); the reloads in
which the restore's holder found its layout too late (a console error no cell shows) are
counted.  Not a comparison with a peer: the figures are the ones the README states.
"""

from __future__ import annotations

import os
import statistics
import sys
import tempfile
import time
from pathlib import Path

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.dirname(HERE))

from _harness import QUICK, load_average, record  # noqa: E402

# (page kind, CPU throttling rate, reloads)
PAGES = [("idle page", 1, 3), ("throttled page (CPU 6x)", 6, 5)]


def _missing():
    import importlib.util

    from tests.dashboard.conftest import CHROMIUM

    return [what for what, there in (("Chromium", CHROMIUM is not None),
                                     ("JupyterLab", importlib.util.find_spec("jupyterlab") is not None),
                                     ("Playwright", importlib.util.find_spec("playwright") is not None))
            if not there]


def main():
    repeat = 1 if QUICK else os.environ.get("QUORIX_BENCH_REPEAT")
    pages = [(label, rate, int(repeat) if repeat else count) for label, rate, count in PAGES]
    print("\n== page reload: the README notebook's panels shown again (reloads: %s; load average %.1f "
          "on %d cores)" % (", ".join("%d of the %s" % (n, label) for label, _, n in pages), load_average(),
                            os.cpu_count()), flush=True)
    missing = _missing()
    if missing:
        print("skipped: needs %s" % ", ".join(missing))
        return
    from playwright.sync_api import sync_playwright

    from tests.dashboard.conftest import CHROMIUM, LabNotebook, _start_server, _stop
    from tests.dashboard.readme_notebook import readme_cells
    from tests.dashboard.reload_page import SAVED, WIDGET_CELLS, holder_misses, settled, timed_reload, whole
    from tests.dashboard.lab_pages import wait_page
    from tests.slowness import timeout_ms

    with tempfile.TemporaryDirectory(prefix="bench-reload-") as base:
        server = _start_server(Path(base))
        try:
            with sync_playwright() as pw:
                browser = pw.chromium.launch(executable_path=CHROMIUM, headless=True,
                                             args=["--no-sandbox", "--disable-gpu"])
                nb = LabNotebook(server, browser, "bench_reload")
                started = time.time()
                page = nb.run(*readme_cells(), timeout=900)
                cells = wait_page(page, WIDGET_CELLS, None, settled, timeout=120)
                assert whole(cells), cells
                panels = sum(c["expected"] for c in cells)
                print("README notebook: %d cells, %d panels, run in %.0f s" % (page.evaluate(
                    "() => window.jupyterapp.shell.currentWidget.content.widgets.length"), panels,
                    time.time() - started))
                page.evaluate("() => window.jupyterapp.commands.execute('docmanager:save')")
                page.wait_for_function(SAVED, timeout=timeout_ms(30))
                cdp = page.context.new_cdp_session(page)
                print("%-26s %6s %10s %12s %12s %6s" % ("page", "reload", "connected", "first panel", "last panel",
                                                         "load"))
                for label, rate, reloads in pages:
                    cdp.send("Emulation.setCPUThrottlingRate", {"rate": rate})
                    first, last, loads, late_looks = [], [], [], 0
                    for i in range(reloads):
                        times = timed_reload(page, timeout=240)
                        assert whole(times["cells"]), "reload %d of the %s: %s" % (i + 1, label, times["cells"])
                        loads.append(load_average())
                        first.append(times["first"])
                        last.append(times["last"])
                        misses, nb.console_errors[:] = holder_misses(nb.console_errors)
                        late_looks += bool(misses)
                        print("%-26s %6d %9.1fs %11.1fs %11.1fs %6.1f%s" % (
                            label, i + 1, times["connected"], times["first"], times["last"], loads[-1],
                            "  (the holder looked too late)" if misses else ""), flush=True)
                    record({"kernel": "page reload, README notebook (%d panels)" % panels, "size": label,
                            "ours": statistics.median(last), "peer": None, "peer_time": None, "ratio": None,
                            "speedup": None, "threads": None, "mem_ours": None, "mem_peer": None,
                            "load": statistics.median(loads),
                            "note": "median of %d reloads: the first panel shown %.1f s, the last %.1f s after "
                                    "the reload (each: %s s); the holder looked too late in %d"
                                    % (reloads, statistics.median(first), statistics.median(last),
                                       ", ".join("%.1f" % s for s in last), late_looks)})
                cdp.send("Emulation.setCPUThrottlingRate", {"rate": 1})
                problems = nb.blocked + nb.page_errors + nb.console_errors
                nb.close()
                browser.close()
                assert not problems, "the page reported: %s" % problems
        finally:
            _stop(server.proc)


if __name__ == "__main__":
    main()
