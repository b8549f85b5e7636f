"""Chart rendering: a 10^6-point scatter drawn to offline HTML.

Ours: scatterplot, then the HTML of qxcharts_plot (the points go to JSON straight from
the NumPy array).  A scatter of more points than the screen shows is drawn from a sample
that keeps its extremes; the peers get the points the chart holds, found once before
anything is timed (their time leaves the sampling out): json.dumps and orjson.dumps of
those points as plain lists (the encoding alone, before any HTML).  Also render() (the
plain option dictionary, lists of Python numbers by contract) against building those
lists with NumPy's tolist from the sampled rows.
"""

import json
import re

import numpy as np
import orjson

import qxcharts
from _harness import compare, header, sizes


def payload_points(html):
    text = re.search(r'<script type="application/json" id="qx-data-[0-9a-f]+">(.*?)</script>', html, re.S).group(1)
    return json.loads(text)["option"]["series"][0]["data"]


def main():
    header("charts")
    rng = np.random.default_rng(0)
    for n in sizes(100_000, 1_000_000):
        x, y = rng.normal(size=n), rng.normal(size=n)
        lists = qxcharts.scatterplot(x, y).render()["series"][0]["data"]  # the points the chart holds
        position = {(a, b): i for i, (a, b) in enumerate(zip(x.tolist(), y.tolist()))}
        rows = np.array([position[a, b] for a, b in lists])

        def html():
            return qxcharts.qxcharts_plot(qxcharts.scatterplot(x, y), return_html=True, silent=True)

        def check(a, b):
            points = payload_points(a)
            assert points == json.loads(b), "the HTML holds other points"

        compare("scatter to HTML", "%.0e points" % n, html,
                {"json.dumps of lists": lambda: json.dumps(lists, separators=(",", ":")),
                 "orjson.dumps of lists": lambda: orjson.dumps(lists).decode()},
                check=check, speedup=False,
                note="peers encode the points only; ours also builds the chart and its page")
        compare("scatter render()", "%.0e points" % n, lambda: qxcharts.scatterplot(x, y).render(),
                {"numpy tolist": lambda: {"series": [{"data": np.column_stack([x[rows], y[rows]]).tolist()}]}},
                check=lambda a, b: None if a["series"][0]["data"] == b["series"][0]["data"] else 1 / 0,
                speedup=False)


if __name__ == "__main__":
    main()
