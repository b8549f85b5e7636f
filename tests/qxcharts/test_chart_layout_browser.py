"""Representative charts drawn by Chromium at two notebook widths, measured on the page.

Each chart is drawn across the notebook and in a half-width card (as the panels place
them).  On every 2-D chart no title touches the toolbox icons, no text leaves the drawing
and no two texts overlap (the lines of a tree's node labels included); every category of
a bar chart that has room for its names is named; the 3-D box stays inside its area.  A screenshot of every chart
is kept under build/screenshots/.
"""

import importlib.util
import io
import json
import os
import pathlib
import shutil
import time

import numpy as np
import pytest
from sklearn.tree import DecisionTreeClassifier

import qxcharts
from quorix.data.exploration._common import scatter_3d_axes
from quorix.dashboard.utils.shift_summary import distance_chart
from quorix.data.exploration.pca_explore import EDAPCA
from quorix.testsuite.diagnose.accuracy import AccuracyTable
from quorix.testsuite.interpret.decision_tree import InterpretDecisionTree
from quorix.testsuite.interpret.fanova.fi_pointwise import sample_bars
from tests.slowness import timeout_ms, timeout_s

CHROMIUM = shutil.which("chromium") or shutil.which("chromium-browser")
SHOTS = pathlib.Path(__file__).resolve().parents[2] / "build" / "screenshots"
_missing = [what for what, there in (("Chromium", CHROMIUM is not None),
                                     ("Playwright", importlib.util.find_spec("playwright") is not None))
            if not there]
if _missing and os.environ.get("CI", "").lower() == "true":
    raise RuntimeError("the chart layout browser test needs " + ", ".join(_missing))
pytestmark = pytest.mark.skipif(bool(_missing), reason="needs " + ", ".join(_missing))

RNG = np.random.default_rng(3)
EFFECTS = ["FEATURE_%d & FEATURE_%d" % (i, i + 1) for i in range(160)]
FEATURES = ["A_LONGER_FEATURE_NAME_%02d" % i for i in range(24)]


def _charts():
    titled = qxcharts.barplot(["train", "test"] * 3, RNG.uniform(size=6),
                              label=["Model One", "Model One", "Model Two", "Model Two",
                                     "Model Three", "Model Three"])
    titled.set_title("Accuracy of every model on the train and test parts, side by side")
    titled.set_legend().set_xaxis(axis_name="Data part").set_yaxis(axis_name="Accuracy")
    scores = RNG.normal(size=160) * np.linspace(0.01, 1, 160)
    order = np.argsort(np.abs(scores))
    cube = qxcharts.scatter3Dplot(*RNG.normal(size=(3, 300)) * 1e5)
    scatter_3d_axes(cube, "LIMIT_BAL", "BILL_AMT1", "PAY_AMT1")
    cube.set_title("PC Scatter Plot")
    # the distance chart of the model test panel's weak-sample tabs: a short card, turned names
    distances = distance_chart(["credit limit", "months on book", "years employed", "home owner", "region"],
                               [0.93, 0.41, 0.22, 0.08, 0.02], "PSI", (4.5, 2.7))
    # a model's training and test scores, as the report shows them in a half-width card
    accuracy = AccuracyTable._visualize(["ACC", "AUC", "F1", "LogLoss", "Brier"], ["train", "test"],
                                        {m: {"train": 0.9, "test": 0.8} for m in ("ACC", "AUC", "F1", "LogLoss",
                                                                                   "Brier")})
    # decision trees of the default depth and deeper: labels of four and three lines, leaves
    # closer than their labels are wide
    X = RNG.normal(size=(300, 4))
    y = (X[:, 0] + X[:, 1] * X[:, 2] > 0).astype(int)
    trees = {"tree-%d" % depth: qxcharts.treeplot(InterpretDecisionTree._extract_tree_diagram(
        DecisionTreeClassifier(max_depth=depth, random_state=0).fit(X, y), feature_names=["x1", "x2", "x3", "x4"]))
        for depth in (3, 4)}
    return {
        "accuracy-table": accuracy,
        **{name: tree.render() for name, tree in trees.items()},
        "title-legend": titled.render(),
        "short-distances": distances.render(),
        "pca-loadings": EDAPCA._visualize_pca_loadings(
            components=RNG.normal(size=(5, 24)), feature_names=FEATURES, n_components=5,
            explained_variance=np.array([0.4, 0.3, 0.1, 0.1, 0.1])),
        "local-effects": sample_bars(np.asarray(EFFECTS)[order], RNG.integers(0, 90000, 160)[order],
                                     scores[order], np.array(1.0), np.array(0.9464)),
        "heatmap": qxcharts.heatmap(RNG.normal(size=(24, 24)), col_names=FEATURES,
                                    row_names=FEATURES).set_title("H-statistic").render(),
        "cube": cube.render(),
    }


# Rectangles (in the chart's pixels) of the titles, the toolbox and every drawn text.
MEASURE = """el => {
  const inst = window.echarts.getInstanceByDom(el);
  const rect = e => {
    const r = e.getBoundingRect().clone(), m = e.getComputedTransform();
    if (m) r.applyTransform(m);
    return [r.x, r.y, r.width, r.height];
  };
  const parts = {title: [], toolbox: []};
  inst._componentsViews.forEach(v => {
    const m = v.__model;
    if (!m || !parts[m.mainType] || !v.group || v.group.ignore || !v.group.childCount()) return;
    parts[m.mainType].push(rect(v.group));  // the toolbox's box holds its icons and padding
  });
  const texts = [];
  inst.getZr().storage.getDisplayList(true).forEach(e => {
    if (e.type !== 'tspan' || !String(e.style.text || '').trim()) return;
    for (let p = e; p; p = p.parent) if (p.ignore || p.invisible) return;
    const local = e.getBoundingRect(), m = e.getComputedTransform() || [1, 0, 0, 1, 0, 0];
    texts.push(rect(e).concat([String(e.style.text), [local.x, local.y, local.width, local.height],
                               Array.from(m)]));
  });
  return {width: inst.getWidth(), height: inst.getHeight(), parts: parts, texts: texts};
}"""


def _overlap(a, b):
    w = min(a[0] + a[2], b[0] + b[2]) - max(a[0], b[0])
    h = min(a[1] + a[3], b[1] + b[3]) - max(a[1], b[1])
    return max(w, 0) * max(h, 0)


def _box(text):
    """A text's own rectangle (at least a 12-px line high: the library reports less for
    shortened texts) and the matrix that places it on the chart."""
    x, y, w, h = text[5]
    if h < 12:
        y, h = y + h / 2 - 6, 12.0
    return [x, y, w, h], np.array(text[6]).reshape(3, 2).T


def _corners(rect, matrix):
    x, y, w, h = rect
    return matrix[:, :2] @ np.array([[x, x + w, x, x + w], [y, y, y + h, y + h]]) + matrix[:, 2:3]


def _texts_overlap(a, b):
    """Whether two drawn texts cover each other (by more than a tenth of the smaller one),
    compared in the frame of the first when both are turned alike."""
    (ra, ma), (rb, mb) = _box(a), _box(b)
    if min(ra[2] * ra[3], rb[2] * rb[3]) <= 0:
        return False
    if np.allclose(ma[:, :2], mb[:, :2], atol=1e-6):
        inside = np.linalg.solve(ma[:, :2], _corners(rb, mb) - ma[:, 2:3])
        lo, hi = inside.min(axis=1), inside.max(axis=1)
        return _overlap(ra, [lo[0], lo[1], hi[0] - lo[0], hi[1] - lo[1]]) > 0.1 * min(
            ra[2] * ra[3], rb[2] * rb[3])
    boxes = []
    for c in (_corners(ra, ma), _corners(rb, mb)):
        lo, hi = c.min(axis=1), c.max(axis=1)
        boxes.append([lo[0], lo[1], hi[0] - lo[0], hi[1] - lo[1]])
    return _overlap(*boxes) > 0.1 * min(r[2] * r[3] for r in boxes)


def _ticks_crowd(a, b):
    """Whether two upright one-line texts of an axis (one above the other, as a vertical
    axis's tick labels stand) touch: their lines (12 px at least) share a pixel row."""
    (ra, ma), (rb, mb) = _box(a), _box(b)
    upright = np.eye(2)
    if not (np.allclose(ma[:, :2], upright) and np.allclose(mb[:, :2], upright)):
        return False
    ya, yb = ra[1] + ma[1, 2], rb[1] + mb[1, 2]
    xa, xb = ra[0] + ma[0, 2], rb[0] + mb[0, 2]
    across = min(xa + ra[2], xb + rb[2]) - max(xa, xb)
    along = min(ya + ra[3], yb + rb[3]) - max(ya, yb)
    return across > 0 and along > 0 and abs(ya - yb) > 1


def _stable(locator, timeout=60):
    """The measurement once two readings a moment apart agree (animations have ended)."""
    deadline, last = time.time() + timeout_s(timeout), None
    while True:
        got = locator.evaluate(MEASURE)
        if got == last:
            return got
        assert time.time() < deadline, "the chart never settled"
        last = got
        time.sleep(0.5)


def _page(charts, notebook):
    cells = []
    for name, option in charts.items():
        kinds = (("full", notebook), ("half", notebook // 2 - 24))
        if name.startswith("accuracy"):
            kinds += (("report", 330),)  # the report's chart beside its table
        for kind, width in kinds:
            html = qxcharts.qxcharts_plot(option, return_html=True, silent=True)
            cells.append("<div class='cell' data-name='%s-%s' style='width:%dpx;margin:8px 0'>%s</div>"
                         % (name, kind, width, html))
    return "<!DOCTYPE html><html><head><meta charset='utf-8'></head><body style='margin:0'>%s</body></html>" \
        % "".join(cells)


@pytest.fixture(scope="module")
def browser(playwright_driver):
    chromium = playwright_driver.chromium.launch(executable_path=CHROMIUM, headless=True,
                                                 args=["--no-sandbox", "--disable-gpu",
                                                       "--enable-unsafe-swiftshader"])
    yield chromium
    chromium.close()


@pytest.mark.parametrize("window", [1280, 1920])
def test_charts_are_readable_at_notebook_widths(browser, tmp_path, window):
    from PIL import Image

    SHOTS.mkdir(parents=True, exist_ok=True)
    charts = _charts()
    path = tmp_path / "charts.html"
    path.write_text(_page(charts, window - 150), encoding="utf-8")
    context = browser.new_context(viewport={"width": window, "height": 1000})
    context.route("**/*", lambda route: route.continue_() if route.request.url.startswith("file:")
                  else route.abort())
    page = context.new_page()
    errors = []
    page.on("pageerror", lambda exc: errors.append(str(exc)))
    page.goto(path.as_uri())
    cells = page.locator(".cell")
    assert cells.count() == 2 * len(charts) + 1
    problems = []
    for i in range(cells.count()):
        cell = cells.nth(i)
        name = cell.get_attribute("data-name")
        area = cell.locator(".qx-chart")
        area.wait_for()
        page.wait_for_function("el => el.getAttribute('data-qx-drawn') !== null", arg=area.element_handle(),
                               timeout=timeout_ms(60))
        found = _stable(area)
        shot = area.screenshot()
        (SHOTS / ("chart-%d-%s.png" % (window, name))).write_bytes(shot)
        if name.startswith("cube"):
            # nothing of the box is cut at the area's edges: the outer band is background
            image = np.asarray(Image.open(io.BytesIO(shot)).convert("L"), dtype=int)
            band = np.concatenate([image[-3:].ravel(), image[60:, :3].ravel(), image[60:, -3:].ravel()])
            if (band < 200).mean() > 0.002:
                problems.append((name, "the 3-D box reaches the edge of its area"))
            continue
        toolbox = found["parts"]["toolbox"]
        for title in found["parts"]["title"]:
            if any(_overlap(title, icons) > 0 for icons in toolbox):
                problems.append((name, "a title under the toolbox"))
        w, h = found["width"], found["height"]
        texts = found["texts"]
        for t in texts:
            if t[0] < -2 or t[1] < -2 or t[0] + t[2] > w + 2 or t[1] + t[3] > h + 2:
                problems.append((name, "text cut at the edge", t[4]))
        for a in range(len(texts)):
            for b in range(a + 1, len(texts)):
                if _texts_overlap(texts[a], texts[b]):
                    problems.append((name, "texts overlap", texts[a][4], texts[b][4]))
                elif _ticks_crowd(texts[a], texts[b]):
                    problems.append((name, "texts touch", texts[a][4], texts[b][4]))
        if name.startswith("accuracy"):
            missing = {"ACC", "AUC", "F1", "LogLoss", "Brier"} - {t[4] for t in texts}
            if missing:
                problems.append((name, "categories left unnamed", sorted(missing)))
        titles = [t[4] for t in texts if t[4] == "PCA Loadings"]
        if name.startswith("pca"):
            assert titles == ["PCA Loadings"], name
    context.close()
    assert errors == []
    assert problems == [], json.dumps(problems[:20])
