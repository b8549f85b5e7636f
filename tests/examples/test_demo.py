"""The README's demo: it validates a model and writes an offline page whose charts all draw."""

import importlib.util
import os

import pytest

from tests.qxcharts.test_chart_browser import BROWSER, PROBE, REPORT, run_in_browser

DEMO = os.path.join(os.path.dirname(__file__), "..", "..", "examples", "demo.py")


def load_demo():
    spec = importlib.util.spec_from_file_location("quorix_demo", DEMO)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


@pytest.mark.parametrize("data", ["TaiwanCredit", "BikeSharing"])
def test_demo_writes_a_page_that_draws_offline(tmp_path, data, capsys):
    out = tmp_path / "report" / "demo.html"
    assert load_demo().main(["--data", data, "--out", str(out)]) == 0
    assert str(out) in capsys.readouterr().out
    text = out.read_text(encoding="utf-8")
    assert "http://" not in text.replace("http://www.w3.org", "") and "https://" not in text
    n_features = 23 if data == "TaiwanCredit" else 12
    if BROWSER is None:
        pytest.skip("no headless Chromium on this machine (apt-get install chromium)")
    page = text.replace("<head>", "<head>" + PROBE, 1).replace("</body>", REPORT + "</body>", 1)
    result = run_in_browser(tmp_path, page)
    charts = result["charts"]
    assert result["errors"] == [] and result["sets"] == 1
    # correlation, scores, distance summary, one density chart per feature
    assert len(charts) == 3 + n_features
    assert all(c["drawn"] and not c["error"] and c["ink"] > 0 and c["types"] for c in charts)
