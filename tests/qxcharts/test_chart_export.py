import io
import os

import numpy as np
import pytest

import qxcharts
from qxcharts.render import export


def _chart():
    chart = qxcharts.barplot(["a", "b", "c"], [1, 3, 2], label=["u", "u", "v"]).set_title("Bars")
    chart.set_legend().set_figsize((4, 3))
    return chart.render()


def test_png_jpeg_svg_and_html_files_open_as_images(tmp_path):
    from PIL import Image

    tree = _chart()
    base = str(tmp_path / "images" / "nested" / "chart")  # parent folders do not exist yet
    for fmt in ("png", "jpg", "jpeg", "svg", "html"):
        assert qxcharts.qxcharts_save(tree, file_name=base, format=fmt) is None
    png = open(base + ".png", "rb").read()
    assert png[:8] == b"\x89PNG\r\n\x1a\n" and len(png) > 2000
    with Image.open(io.BytesIO(png)) as img:
        assert img.size == (400, 300)
        # something besides the white background was drawn
        assert len(img.convert("RGB").getcolors(maxcolors=1 << 20)) > 20
    for fmt in ("jpg", "jpeg"):
        data = open(base + "." + fmt, "rb").read()
        assert data[:3] == b"\xff\xd8\xff"
        with Image.open(io.BytesIO(data)) as img:
            assert img.format == "JPEG" and img.size == (400, 300)
    svg = open(base + ".svg", encoding="utf-8").read()
    assert svg.startswith("<svg") and 'width="400"' in svg and "Bars" in svg
    page = open(base + ".html", encoding="utf-8").read()
    assert page.startswith("<!DOCTYPE html>") and "qx-data-" in page
    assert not [f for f in os.listdir(os.path.dirname(base)) if f.endswith(".part")]


def test_export_from_inside_a_running_event_loop(tmp_path):
    # A notebook cell runs inside the kernel's asyncio loop.
    import asyncio

    async def cell():
        path = str(tmp_path / "c")
        qxcharts.qxcharts_save(qxcharts.barplot(["a", "b"], [1, 2]).render(), file_name=path,
                               format="svg")
        return open(path + ".svg", encoding="utf-8").read()

    # on a thread of its own, so that no loop of an earlier test is in the way
    from concurrent.futures import ThreadPoolExecutor

    with ThreadPoolExecutor(1) as pool:
        assert pool.submit(asyncio.run, cell()).result().startswith("<svg")


def test_user_text_in_svg_is_escaped(tmp_path):
    chart = qxcharts.barplot(["<script>alert(1)</script>"], [1]).set_title("a & <b>")
    qxcharts.qxcharts_save(chart.render(), file_name=str(tmp_path / "x"), format="svg")
    svg = open(str(tmp_path / "x.svg"), encoding="utf-8").read()
    assert "<script>" not in svg and "&lt;b&gt;" in svg


@pytest.mark.parametrize("name", ["heatmap", "kde", "box", "scatter", "tree", "subplots"])
def test_every_kind_of_chart_exports(tmp_path, name):
    rng = np.random.default_rng(0)
    chart = {
        "heatmap": lambda: qxcharts.heatmap(rng.normal(size=(4, 3))),
        "kde": lambda: qxcharts.kdeplot(rng.normal(size=200), fill_area=True),
        "box": lambda: qxcharts.boxplot(["a", "b"] * 20, rng.normal(size=40)),
        "scatter": lambda: qxcharts.scatterplot(rng.normal(size=50), rng.normal(size=50),
                                                samples_color=rng.normal(size=50)),
        "tree": lambda: qxcharts.treeplot([{"name": "r", "id": "0",
                                            "children": [{"name": "c", "id": "1"}]}]),
        "subplots": lambda: qxcharts.SubPlots([qxcharts.lineplot([1, 2], [1, 2]),
                                               qxcharts.histplot([1, 2, 2, 3])]),
    }[name]()
    tree = chart.render()
    tree["xAxis"] and tree["xAxis"][0].setdefault("axisLabel", {}).update(
        formatter_func={"arguments": ["v"], "body": "return 'L' + v;"})
    qxcharts.qxcharts_save(tree, file_name=str(tmp_path / name), format="png")
    assert os.path.getsize(str(tmp_path / name) + ".png") > 1000


def test_bad_format_and_missing_tools_are_clear_errors(tmp_path, monkeypatch):
    with pytest.raises(ValueError, match="unsupported image format 'bmp'"):
        qxcharts.qxcharts_save(_chart(), file_name=str(tmp_path / "x"), format="bmp")
    with pytest.raises(TypeError):
        qxcharts.qxcharts_save(_chart(), file_name=None)

    def no_engine():
        raise ImportError("no mini-racer")

    monkeypatch.setattr(export, "_ssr_engine", no_engine)
    monkeypatch.setattr(export, "find_browser", lambda: None)
    with pytest.raises(export.ExportError, match="mini-racer.*chromium"):
        qxcharts.qxcharts_save(_chart(), file_name=str(tmp_path / "y"), format="png")
    assert not os.path.exists(str(tmp_path / "y.png"))


@pytest.mark.skipif(export.find_browser() is None, reason="no headless Chromium installed")
def test_browser_fallback_writes_png(tmp_path, monkeypatch):
    def no_engine():
        raise ImportError("no mini-racer")

    monkeypatch.setattr(export, "_ssr_engine", no_engine)
    qxcharts.qxcharts_save(_chart(), file_name=str(tmp_path / "b"), format="png")
    data = open(str(tmp_path / "b.png"), "rb").read()
    assert data[:8] == b"\x89PNG\r\n\x1a\n" and len(data) > 2000


@pytest.mark.skipif(export.find_browser() is None, reason="no headless Chromium installed")
def test_three_d_charts_are_exported_through_the_browser(tmp_path):
    rng = np.random.default_rng(2)
    tree = qxcharts.scatter3Dplot(*rng.normal(size=(3, 30))).render()
    qxcharts.qxcharts_save(tree, file_name=str(tmp_path / "c"), format="jpg")
    assert open(str(tmp_path / "c.jpg"), "rb").read()[:3] == b"\xff\xd8\xff"
    with pytest.raises(export.ExportError, match="3-D"):
        qxcharts.qxcharts_save(tree, file_name=str(tmp_path / "c"), format="svg")


def test_rendering_failures_and_runaway_formatters_are_export_errors(tmp_path, monkeypatch):
    tree = _chart()
    tree["xAxis"][0]["axisLabel"]["formatter_func"] = {"arguments": ["v"],
                                                       "body": "throw new Error('boom');"}
    with pytest.raises(export.ExportError, match="boom"):
        qxcharts.qxcharts_save(tree, file_name=str(tmp_path / "e"), format="png")
    monkeypatch.setattr(export, "SSR_TIMEOUT", 0.5)
    tree["xAxis"][0]["axisLabel"]["formatter_func"]["body"] = "while (true) {}"
    with pytest.raises(export.ExportError, match="longer than"):
        qxcharts.qxcharts_save(tree, file_name=str(tmp_path / "e"), format="svg")
    assert not list(tmp_path.iterdir())
    tree["xAxis"][0]["axisLabel"].pop("formatter_func")
    qxcharts.qxcharts_save(tree, file_name=str(tmp_path / "e"), format="svg")  # engine still works


EXPORT_AND_EXIT = """
import sys, qxcharts
chart = qxcharts.histplot([1.0, 2.0, 2.5, 3.0], bins=3)
qxcharts.qxcharts_save(chart.render(), file_name=sys.argv[1], format="svg")
"""


def test_processes_that_exported_an_image_exit(tmp_path):
    # The embedded JavaScript engine must not keep a process from exiting.
    import subprocess
    import sys
    from concurrent.futures import ThreadPoolExecutor

    def export_and_exit(path):
        proc = subprocess.Popen([sys.executable, "-c", EXPORT_AND_EXIT, path], stderr=subprocess.PIPE)
        try:
            _, err = proc.communicate(timeout=120)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.communicate()
            return path, "hung"
        if proc.returncode != 0 or not os.path.isfile(path + ".svg"):
            return path, err.decode()[-500:]
        return path, None

    with ThreadPoolExecutor(8) as pool:
        outcomes = list(pool.map(export_and_exit, [str(tmp_path / ("c%d" % i)) for i in range(30)]))
    assert [o for o in outcomes if o[1] is not None] == []


def _left_behind(folder):
    return sorted(f for f in os.listdir(folder) if f.endswith(".part"))


@pytest.mark.parametrize("failure", ["target is a folder", "text that cannot be encoded", "kept earlier file"])
@pytest.mark.parametrize("fmt", ["svg", "html", "png"])
def test_a_failed_save_leaves_no_partial_file_and_the_earlier_file_whole(tmp_path, monkeypatch, failure, fmt):
    # written beside the target and renamed over it once whole: a failure removes the
    # partial file (it was left as "<name>.svg.part") and leaves the target as it was
    base = str(tmp_path / "out")
    target = base + "." + fmt
    if failure == "target is a folder":
        os.mkdir(target)
        error = OSError
    else:
        bad = "<svg>\ud800</svg>"  # a lone surrogate: no UTF-8 text holds it
        monkeypatch.setattr(export, "render_svg", lambda options: bad)
        monkeypatch.setattr("qxcharts.render.utils.chart_html", lambda options: bad)
        monkeypatch.setattr(export, "_png_from_svg", lambda svg: svg)  # bytes never come: text reaches the writer
        error = UnicodeEncodeError
        if failure == "kept earlier file":
            with open(target, "wb") as fh:
                fh.write(b"earlier")
    with pytest.raises(error):
        qxcharts.qxcharts_save(_chart(), file_name=base, format=fmt)
    assert _left_behind(tmp_path) == []
    if failure == "target is a folder":
        assert os.path.isdir(target) and os.listdir(target) == []
    elif failure == "kept earlier file":
        assert open(target, "rb").read() == b"earlier"
    else:
        assert not os.path.exists(target)


def test_a_plot_save_that_fails_leaves_no_partial_file(tmp_path):
    from quorix.utils.results import ValidationResult

    os.mkdir(tmp_path / "drift.svg")
    with pytest.raises(OSError):
        ValidationResult("k", options=_chart()).plot_save(file_name=str(tmp_path / "drift"), format="svg")
    assert _left_behind(tmp_path) == [] and os.listdir(tmp_path / "drift.svg") == []


@pytest.mark.parametrize("file_name, fmt, written", [
    ("out", ".png", "out.png"),      # the format's name is the extension, whatever dot it is given with
    ("out", "..svg", "out.svg"),
    ("out.", "png", "out..png"),     # a plain name of the caller's own (one path component), kept as given
    ("out..x", "svg", "out..x.svg"),
    ("out", "SVG", "out.SVG"),
])
def test_file_names_of_the_saved_charts(tmp_path, file_name, fmt, written):
    qxcharts.qxcharts_save(_chart(), file_name=str(tmp_path / file_name), format=fmt)
    assert sorted(os.listdir(tmp_path)) == [written]


def test_a_saved_tree_keeps_every_label_line_and_turns_crowded_leaf_labels():
    import re

    from sklearn.tree import DecisionTreeClassifier

    from quorix.testsuite.interpret.decision_tree import InterpretDecisionTree

    rng = np.random.default_rng(0)
    X = rng.normal(size=(300, 4))
    tree = DecisionTreeClassifier(max_depth=3, random_state=0).fit(X, (X[:, 0] + X[:, 1] * X[:, 2] > 0).astype(int))
    diagram = InterpretDecisionTree._extract_tree_diagram(tree, feature_names=["x1", "x2", "x3", "x4"])
    option = qxcharts.treeplot(diagram).render()
    option["figsize"] = {"width": 560, "height": 600}  # a half-width card
    svg = export.render_svg(option)

    def lines(nodes):
        return sum(n["name"].count("\n") + 1 + lines(n.get("children", [])) for n in nodes)

    texts = re.findall(r"<text[^>]*>", svg)
    assert len(texts) == lines(diagram)  # none hidden, none merged
    turned = [t for t in texts if "matrix(0,1,-1,0," in t]
    assert len(turned) == 8 * 3  # the eight leaves, three lines each, run down from their leaf
    # the root's label (its first line the highest text) begins inside the picture
    tops = [float(base) + float(dy or 0) - 6 for dy, base in
            re.findall(r'<text[^>]*?(?:y="(-?[\d.]+)")?[^>]*transform="translate\([\d.]+ ([\d.]+)\)"', svg)]
    assert tops and min(tops) >= 0, tops
