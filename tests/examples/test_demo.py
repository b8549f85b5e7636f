"""The README's demo: one suite runs every test family, registers them and exports an offline page
whose charts all draw."""

import importlib.util
import os

import pytest

import quorix
from tests.qxcharts.test_chart_browser import BROWSER, PROBE, REPORT, run_in_browser

DEMO = os.path.join(os.path.dirname(__file__), "..", "..", "examples", "demo.py")


def load_demo():
    spec = importlib.util.spec_from_file_location("quorix_demo", DEMO)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def charts_of(options):
    """The chart option dictionaries of a registered result, as the report shows them."""
    if not options:
        return []
    if "chart_id" in options:
        return [options]
    out = []
    for value in options.values():
        out.extend([value] if "chart_id" in value else list(value.values()))
    return out


@pytest.fixture(scope="module")
def demo():
    return load_demo()


def test_every_family_has_a_test(demo):
    ds = demo.load_dataset("TaiwanCredit", rows=500)
    operations = [op for _, op, _ in demo.demo_tests(ds)]
    for family in ("diagnose_accuracy_table", "diagnose_residual_analysis", "diagnose_robustness",
                   "diagnose_reliability", "diagnose_resilience", "diagnose_slicing_accuracy",
                   "diagnose_fairness", "compare_accuracy_table", "explain_pfi", "explain_shap",
                   "interpret_fi", "interpret_effects"):
        assert family in operations
    labels = [label for label, _, _ in demo.demo_tests(ds)]
    assert len(set(labels)) == len(labels)
    # no protected column, no fairness test
    assert "diagnose_fairness" not in [op for _, op, _ in demo.demo_tests(demo.load_dataset("BikeSharing", 500))]


def test_demo_writes_a_page_that_draws_offline(tmp_path, demo, capsys):
    out = tmp_path / "report" / "demo.html"
    argv = ["--data", "TaiwanCredit", "--rows", "3000", "--out", str(out)]
    assert demo.main(argv) == 0
    printed = capsys.readouterr().out
    assert str(out) in printed
    ds = demo.load_dataset("TaiwanCredit", rows=3000)
    tests = demo.demo_tests(ds)
    for label, operation, _ in tests:
        assert label in printed and operation in printed

    # A second run replaces the first one's registrations: one record per test.
    assert demo.main(argv) == 0
    suite = quorix.TestSuite(name="quorix-demo-TaiwanCredit")
    names = list(suite.list_registered_tests()["Name"])
    assert sorted(names) == sorted(label for label, _, _ in tests)
    expected = sum(len(charts_of(suite.load_registered_test(name)["options"])) for name in names)
    assert expected > len(tests)

    text = out.read_text(encoding="utf-8")
    assert "http://" not in text.replace("http://www.w3.org", "") and "https://" not in text
    if BROWSER is None:
        pytest.skip("no headless Chromium on this machine (apt-get install chromium)")
    page = text.replace("<head>", "<head>" + PROBE, 1).replace("</body>", REPORT + "</body>", 1)
    result = run_in_browser(tmp_path, page)
    charts = result["charts"]
    assert result["errors"] == [] and result["sets"] == 1
    assert len(charts) == expected
    assert all(c["drawn"] and not c["error"] and c["ink"] > 0 and c["types"] for c in charts), \
        [c for c in charts if not (c["drawn"] and not c["error"] and c["ink"] > 0 and c["types"])]
