"""A stand-in for a test suite's registry: stored results with tables and charts.

It offers what the report side reads of a suite: ``name``, ``load_registered_test`` and
``list_registered_tests``.  The kernel of the JupyterLab tests imports it too.
"""

import copy

import numpy as np
import pandas as pd

import qxcharts

HOSTILE = "</script><script>window.__injected=1</script>"


class FakeSuite:
    def __init__(self, name="S", results=None):
        self.name = name
        self.results = dict(results or {})
        self.calls = []

    def load_registered_test(self, name, run_id=None):
        self.calls.append((name, run_id))
        record = self.results.get(name)
        if record is None or (run_id is not None and record.get("run_id") != run_id):
            return None
        out = copy.deepcopy({k: val for k, val in record.items() if k != "run_id"})
        out["name"] = "%s-%d" % (name, 1700000000000)
        return out

    def list_registered_tests(self, name=None):
        rows = [{"Name": n, "Id": r.get("run_id", "r%d" % i)} for i, (n, r) in enumerate(self.results.items())
                if name is None or n == name]
        return pd.DataFrame(rows, columns=["Name", "Id"])


def record(table=None, options=None, data="credit", model="XGB", inputs=None):
    return {"key": "diagnose_accuracy_table", "inputs": {"dataset": "test"} if inputs is None else inputs,
            "model": model, "data": data, "value": {}, "options": options, "table": table}


def charts():
    """Three rendered charts of different kinds (one with a shown colour scale)."""
    rng = np.random.default_rng(0)
    return {
        "bar": qxcharts.barplot(["a", "b", HOSTILE], [1, 2, 3]).set_title(HOSTILE).render(),
        "heat": qxcharts.heatmap(np.arange(6.0).reshape(2, 3)).render(),
        "density": qxcharts.kdeplot(rng.normal(size=200)).render(),
    }


def demo_suite():
    """A suite with one result of each shape the report shows."""
    frame = pd.DataFrame({"MSE": [0.1234567, np.nan], "feature": [HOSTILE, "financial"]}, index=["0", "1"])
    many = charts()
    return FakeSuite("S", {
        "acc-" + HOSTILE + "-1": record(table=frame, options=many["bar"], data="credit_md_S"),
        "effects": record(table={"main": frame, "pairs": frame.iloc[:1]},
                          options={"group": {"heat": many["heat"], "density": many["density"]}}),
        "broken": record(options={"good": many["bar"], "bad": {"chart_id": "x", "series": []}}),
    })
