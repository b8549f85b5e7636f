import copy
import json
import os

import numpy as np
import pytest
import qxcharts
from IPython.display import HTML

from quorix.utils.results import ValidationResult

INVALID_NAME = "Invalid name; call result.get_figure_names() to get the feasible names."


def chart(cid, bars=None, labels=None, toolbox=True):
    """A small chart option dictionary; ``bars`` series types, ``labels`` category y-axis labels."""
    opts = {"chart_id": cid, "series": [{"type": t, "data": [1, 2]} for t in (bars or ["line"])]}
    opts["xAxis"] = [{"type": "value"}]
    opts["yAxis"] = [{"type": "value"}]
    if labels is not None:
        opts["yAxis"] = [{"type": "category", "data": list(labels)}, {"type": "value"}]
        opts["xAxis"] = [{"type": "category", "data": list(labels)}]
    if toolbox:
        opts["toolbox"] = {"popup": True, "feature": {}}
    return opts


NESTED = {"A": chart("a"), "B": {"x": chart("bx"), "y": {"p": chart("byp")}}, "C": chart("c")}


class ChartSpy:
    """Records what reaches the chart library, then lets the library draw or write it."""

    def __init__(self, plot, save):
        self._plot, self._save = plot, save
        self.plotted, self.saved, self.html = [], [], []

    def plot(self, options, **kwargs):
        self.plotted.append((copy.deepcopy(options), kwargs))
        self.html.append(self._plot(options, **kwargs))
        return self.html[-1]

    def save(self, options, **kwargs):
        self.saved.append((copy.deepcopy(options), kwargs))
        return self._save(options, **kwargs)


@pytest.fixture
def fake(monkeypatch, tmp_path):
    monkeypatch.chdir(tmp_path)  # default saving goes to "images/" in the current folder
    rec = ChartSpy(qxcharts.qxcharts_plot, qxcharts.qxcharts_save)
    monkeypatch.setattr(qxcharts, "qxcharts_plot", rec.plot)
    monkeypatch.setattr(qxcharts, "qxcharts_save", rec.save)
    return rec


# --- the record -----------------------------------------------------------------------------

def test_constructor_stores_arguments_themselves():
    fields = ["key", "data", "model", "inputs", "value", "table", "func", "options"]
    args = ["k", "d", ["m1", "m2"], {"a": 1}, {"v": [1]}, None, len, {"c": chart("c")}]
    by_pos = ValidationResult(*args)
    by_kw = ValidationResult(**dict(zip(fields, args)))
    for res in (by_pos, by_kw):
        for f, a in zip(fields, args):
            assert getattr(res, f) is a
    only_key = ValidationResult("k")
    assert [getattr(only_key, f) for f in fields[1:]] == [None] * 7
    # The record holds the producer's objects: later changes show through.
    args[7]["d"] = chart("d")
    assert by_pos.get_figure_names() == ["c", "d"]


@pytest.mark.parametrize("args, kwargs", [((), {}), (tuple(range(9)), {}), (("k",), {"colour": 1})])
def test_constructor_bad_calls(args, kwargs):
    with pytest.raises(TypeError):
        ValidationResult(*args, **kwargs)


# --- walking the option tree ------------------------------------------------------------------

c1 = chart("1")


@pytest.mark.parametrize(
    "options, names",
    [
        (None, []),
        (c1, [None]),
        ({}, []),
        ({"a": None, "b": {}, "c": {"d": None, "e": {}}}, []),
        ({"A": None, "B": c1}, ["B"]),
        (NESTED, ["A", ("B", "x"), ("B", "y", "p"), "C"]),
        ({1: c1, 2.5: c1}, [1, 2.5]),
        ({("B", "x"): c1, "B": {"x": c1}}, [("B", "x"), ("B", "x")]),
        ({("a", "b"): {"c": c1}}, [("a", "b", "c")]),
        ({True: {"x": c1}, 3: {"y": {"z": c1}}}, [(True, "x"), (3, "y", "z")]),
        # A group under a key that cannot start a path is skipped; a chart under it is not.
        ({np.int64(1): {"x": c1}, "a": c1}, ["a"]),
        ({np.int64(1): c1}, [np.int64(1)]),
        ({None: {"a": c1, "g": {"b": c1}}}, ["a", ("g", "b")]),
    ],
)
def test_figure_names(options, names):
    res = ValidationResult("k", options=options)
    before = copy.deepcopy(options)
    got = res.get_figure_names()
    assert got == names
    assert [type(n) for n in got] == [type(n) for n in names]
    assert res.options == before


def test_flatten_yields_the_charts_themselves():
    res = ValidationResult("k")
    assert list(res._flatten_options(None)) == [(None, None)]
    assert list(res._flatten_options(c1, parent_key="p")) == [(None, c1)]
    pairs = list(res._flatten_options(NESTED))
    assert pairs[2] == (("B", "y", "p"), NESTED["B"]["y"]["p"])
    assert pairs[2][1] is NESTED["B"]["y"]["p"]
    assert list(res._flatten_options({"x": c1}, parent_key=("a", "b"))) == [(("a", "b", "x"), c1)]
    assert list(res._flatten_options({"x": c1}, parent_key=object())) == []


def test_malformed_member_fails():
    with pytest.raises((TypeError, AttributeError)):
        ValidationResult("k", options={"a": [c1]}).get_figure_names()


# --- plot ------------------------------------------------------------------------------------

def test_plot_draws_every_chart_in_order_on_a_copy(fake):
    res = ValidationResult("k", options=NESTED)
    before = json.loads(json.dumps(NESTED))
    out = res.plot()
    assert isinstance(out, HTML)
    assert len(fake.html) == 4 and out.data == "".join(fake.html)
    assert [o["chart_id"] for o, _ in fake.plotted] == ["a", "bx", "byp", "c"]
    assert [kw for _, kw in fake.plotted] == [{"return_html": True, "silent": True}] * 4
    assert all(o["figsize"] == {"width": 600, "height": 600} for o, _ in fake.plotted)
    assert res.options == before  # nothing drawn touches the stored tree
    res.plot(name="A", figsize=(6.5, 4), display=1)
    opts, kw = fake.plotted[-1]
    assert kw["silent"] is False
    assert opts["figsize"] == {"width": 650.0, "height": 400}
    assert type(opts["figsize"]["height"]) is int


@pytest.mark.parametrize(
    "options, name, drawn",
    [
        (NESTED, None, ["a", "bx", "byp", "c"]),
        (NESTED, "B", ["bx", "byp"]),
        (NESTED, ["B", "y"], ["byp"]),
        (NESTED, ("B", "y", "p"), ["byp"]),
        ({1: chart("one"), 2.5: chart("two")}, 2.5, ["two"]),
        # A tuple that is a key of the top level is taken as that key, not as a path.
        ({("B", "x"): chart("key"), "B": {"x": chart("path")}}, ("B", "x"), ["key"]),
        ({"A": None, "B": c1}, "A", []),
        ({}, None, []),
    ],
)
def test_plot_selects_by_name(fake, options, name, drawn):
    out = ValidationResult("k", options=options).plot(name=name)
    assert [o["chart_id"] for o, _ in fake.plotted] == drawn
    assert out.data == "".join(fake.html)


@pytest.mark.parametrize(
    "options, name, error",
    [
        (NESTED, ("B", "q"), KeyError),
        (NESTED, ["Z"], KeyError),
        (NESTED, "Z", ValueError),
        (NESTED, 5, ValueError),
        (NESTED, {"A": 1}, ValueError),
        (c1, "series", ValueError),  # a single chart's own entries are no figures
        (NESTED, ("A", "series"), ValueError),
        ({"A": None}, ("A", "x"), ValueError),
    ],
)
def test_plot_refuses_bad_names_before_drawing(fake, options, name, error):
    res = ValidationResult("k", options=options)
    with pytest.raises(error) as exc:
        res.plot(name=name)
    if error is ValueError:
        assert str(exc.value) == INVALID_NAME
    with pytest.raises(error):
        res.plot_save(name=name)
    assert fake.plotted == [] and fake.saved == []


def test_no_options_draws_and_writes_nothing(fake):
    res = ValidationResult("k")
    assert res.plot(name="whatever") is None
    assert res.plot_save(name=("x",)) is None
    assert fake.plotted == [] and fake.saved == []


@pytest.mark.parametrize(
    "method, kwargs, message",
    [
        ("plot", {"figsize": [6, 6]}, "Argument 'figsize' has incorrect type (expected tuple, got list)"),
        ("plot", {"figsize": None}, "Argument 'figsize' has incorrect type (expected tuple, got NoneType)"),
        ("plot", {"n_bars": True}, "Argument 'n_bars' has incorrect type (expected int, got bool)"),
        ("plot", {"n_bars": np.int64(3)}, "Argument 'n_bars' has incorrect type (expected int, got numpy.int64)"),
        ("plot", {"n_bars": 2.0}, "Argument 'n_bars' has incorrect type (expected int, got float)"),
        ("plot_save", {"figsize": [6, 6]}, "Argument 'figsize' has incorrect type (expected tuple, got list)"),
        ("plot_save", {"file_name": 3}, "Argument 'file_name' has incorrect type (expected str, got int)"),
        ("plot_save", {"format": None}, "Argument 'format' has incorrect type (expected str, got NoneType)"),
        ("_bar_plot_setting", {"options": None, "n_bars": 1}, "Argument 'options' has incorrect type (expected dict, got NoneType)"),
        ("_bar_plot_setting", {"options": {}, "n_bars": None}, "Argument 'n_bars' has incorrect type (expected int, got NoneType)"),
    ],
)
def test_argument_types(fake, method, kwargs, message):
    # Refused before any work, even on a result without charts.
    for options in (None, NESTED):
        with pytest.raises(TypeError) as exc:
            getattr(ValidationResult("k", options=options), method)(**kwargs)
        assert str(exc.value) == message
    assert fake.plotted == [] and fake.saved == []


@pytest.mark.parametrize("figsize, error", [
    (("6", "6"), TypeError), ((6, "4"), TypeError), ((None, 6), TypeError), ((True, 6), TypeError),
    ((-6, 6), ValueError), ((6, 0), ValueError), ((float("nan"), 6), ValueError), ((6, float("inf")), ValueError),
    ((6,), IndexError), ((), IndexError),
])
@pytest.mark.parametrize("method", ["plot", "plot_save"])
def test_a_figure_size_of_text_or_without_a_positive_size_is_refused(fake, method, figsize, error):
    # text once became "666..." pixels and a negative size a negative width: refused before
    # any chart is drawn or written, even on a result without charts
    for options in (None, NESTED):
        with pytest.raises(error) as exc:
            getattr(ValidationResult("k", options=options), method)(figsize=figsize)
        assert str(exc.value) == ("figsize must hold two positive numbers, the width and the height in inches, "
                                  "got %r." % (figsize,))
    assert fake.plotted == [] and fake.saved == []


@pytest.mark.parametrize("figsize, pixels", [((6.5, 4), (650.0, 400)), ((np.float64(2.5), np.int64(3)), (250.0, 300)),
                                             ((1e-3, 7, "extra"), (0.1, 700))])
def test_figure_sizes_that_are_numbers_keep_their_type(fake, figsize, pixels):
    ValidationResult("k", options=NESTED).plot(name="A", figsize=figsize)
    opts, _ = fake.plotted[0]
    assert (opts["figsize"]["width"], opts["figsize"]["height"]) == pytest.approx(pixels)
    assert type(opts["figsize"]["height"]) is type(figsize[1] * 100)


def test_plot_positional_arguments(fake):
    ValidationResult("k", options=NESTED).plot("A", (2, 3), True, None, False)
    opts, kw = fake.plotted[0]
    assert opts["figsize"] == {"width": 200, "height": 300} and kw["silent"] is False
    assert opts["toolbox"]["popup"] is False
    with pytest.raises(TypeError, match=r"takes at most 6 positional arguments \(7 given\)"):
        ValidationResult("k").plot(None, (6, 6), False, None, True, 1)


LABELS = ["l%d" % i for i in range(10)]


@pytest.mark.parametrize("n_bars, kept", [(3, LABELS[-3:]), (12, LABELS), (0, LABELS), (None, LABELS)])
def test_plot_n_bars_trims_category_y_axes(fake, n_bars, kept):
    opts = chart("bars", bars=["line", "bar"], labels=LABELS)
    ValidationResult("k", options=opts).plot(n_bars=n_bars)
    drawn = fake.plotted[0][0]
    assert drawn["yAxis"][0]["data"] == kept
    assert drawn["yAxis"][1] == {"type": "value"}
    assert drawn["xAxis"][0]["data"] == LABELS  # x axes and series stay whole
    assert drawn["series"] == opts["series"]
    assert opts["yAxis"][0]["data"] == LABELS


def test_plot_n_bars_trims_bar_charts_once_and_only_them(fake, monkeypatch):
    calls = []
    original = ValidationResult._bar_plot_setting

    def spy(self, *args, **kwargs):
        calls.append(kwargs)
        return original(self, *args, **kwargs)

    monkeypatch.setattr(ValidationResult, "_bar_plot_setting", spy)
    options = {"two": chart("two", bars=["bar", "bar"], labels=LABELS), "none": chart("none", labels=LABELS)}
    ValidationResult("k", options=options).plot(n_bars=2)
    assert len(calls) == 1 and set(calls[0]) == {"options", "n_bars"}
    assert fake.plotted[0][0]["yAxis"][0]["data"] == LABELS[-2:]
    assert fake.plotted[1][0]["yAxis"][0]["data"] == LABELS


def test_bar_plot_setting_changes_in_place():
    opts = chart("b", bars=["bar"], labels=LABELS)
    res = ValidationResult("k")
    assert res._bar_plot_setting(opts, 4) is opts
    assert opts["yAxis"][0]["data"] == LABELS[-4:]
    with pytest.raises(KeyError):
        res._bar_plot_setting({"chart_id": "x"}, 1)


def test_plot_popup(fake):
    res = ValidationResult("k", options={"with": chart("w"), "without": chart("wo", toolbox=False)})
    res.plot(name="with", popup=False)
    assert fake.plotted[-1][0]["toolbox"] == {"popup": False, "feature": {}}
    res.plot(name="without", popup=True)
    assert "toolbox" not in fake.plotted[-1][0]
    with pytest.raises(KeyError):
        res.plot(name="without", popup=False)
    with pytest.raises(KeyError):
        ValidationResult("k", options={"chart_id": "x"}).plot(n_bars=1)


def test_plot_needs_html_text_from_the_chart_library(monkeypatch):
    monkeypatch.setattr(qxcharts, "qxcharts_plot", lambda *a, **k: None, raising=False)
    with pytest.raises(TypeError):
        ValidationResult("k", options=c1).plot()


# --- plot_save -------------------------------------------------------------------------------

GROUPED = {"a": chart("a"), "g": {"b": chart("gb")}}


@pytest.mark.parametrize(
    "options, kwargs, paths",
    [
        (c1, {}, ["images/k"]),
        (GROUPED, {}, ["images/k-a", "images/k-g-b"]),
        (GROUPED, {"file_name": "out"}, ["out-a", "out-g-b"]),
        (GROUPED, {"file_name": "some/dir/base"}, ["some/dir/base-a", "some/dir/base-g-b"]),
        (GROUPED, {"name": "a"}, ["images/k"]),
        (GROUPED, {"name": "g", "file_name": "f"}, ["f-b"]),
        (GROUPED, {"name": ("g", "b"), "file_name": "d/f"}, ["d/f"]),
        ({"A": None}, {"name": "A"}, []),
        ({}, {}, []),
        # key paths that meet in one file name: the later charts get a numbered suffix
        ({"a/b": chart("1"), "a_b": chart("2"), "a_b-2": chart("3")}, {"file_name": "d/f"},
         ["d/f-a_b", "d/f-a_b-2", "d/f-a_b-2-2"]),
        ({"density": {"x/y": chart("1"), "x_y": chart("2")}}, {}, ["images/k-density-x_y", "images/k-density-x_y-2"]),
    ],
)
def test_plot_save_file_names(fake, options, kwargs, paths):
    before = copy.deepcopy(options)
    assert ValidationResult("k", options=options).plot_save(**kwargs) is None
    assert [kw["file_name"] for _, kw in fake.saved] == paths
    assert all(kw["format"] == "png" for _, kw in fake.saved)
    assert all(o["figsize"] == {"width": 600, "height": 600} for o, _ in fake.saved)
    assert options == before


def test_plot_save_passes_format_and_figsize(fake):
    ValidationResult("k", options=c1).plot_save(None, (6.5, 4), "x/y", "svg")
    opts, kw = fake.saved[0]
    assert kw == {"file_name": "x/y", "format": "svg"}
    assert opts["figsize"] == {"width": 650.0, "height": 400}


def test_plot_save_numeric_key_paths_fail_after_earlier_files(fake):
    res = ValidationResult("k", options={"a": chart("a"), 1: chart("one"), "b": chart("b")})
    with pytest.raises(ValueError, match="^Invalid key type$"):
        res.plot_save()
    assert [kw["file_name"] for _, kw in fake.saved] == ["images/k-a"]
    with pytest.raises(TypeError):
        ValidationResult("k", options={"g": {2: chart("x")}}).plot_save()


@pytest.mark.parametrize("feature", ["../../etc/x", "a/b", "/abs", "nul\0byte", ".."])
def test_plot_save_key_paths_stay_inside_the_folder(fake, feature):
    res = ValidationResult("k", options={"density": {feature: chart("f")}, feature: chart("g")})
    res.plot_save(file_name="out/base", format="svg")
    for _, kw in fake.saved:
        path = kw["file_name"]
        assert os.path.dirname(path) == "out" and "\0" not in path
        assert os.path.basename(path).startswith("base-")
    written = [os.path.relpath(os.path.join(d, f)) for d, _, files in os.walk(".") for f in files]
    assert sorted(written) == sorted(kw["file_name"] + ".svg" for _, kw in fake.saved)
    assert fake.saved[0][1]["file_name"] == "out/base-density-" + feature.replace("/", "_").replace("\0", "_")


# --- with the real chart library ---------------------------------------------------------------

def real_result():
    bars = qxcharts.barplot(x=["a", "b", "c"], y=[1.0, float("nan"), 3.0], orient="horizontal").render()
    line = qxcharts.lineplot(x=[0, 1, 2], y=[0.5, 0.25, 0.75]).render()
    return ValidationResult("data_drift", data="d", model="m",
                            options={"summary": bars, "density": {"x1": line, "x/2": line}})


def test_real_options_survive_json_and_drawing(tmp_path):
    res = real_result()
    density = res.options["density"]
    assert json.loads(json.dumps(density)) == density  # plain JSON data: no tuples, no NumPy values
    text = json.dumps(res.options)
    out = res.plot(n_bars=2, popup=False)
    assert isinstance(out, HTML) and isinstance(out.data, str)
    assert res.options["summary"]["chart_id"] in out.data
    res.plot_save(file_name=str(tmp_path / "f"), format="svg")
    assert json.dumps(res.options) == text


@pytest.mark.parametrize("fmt, header", [("png", b"\x89PNG\r\n\x1a\n"), ("svg", b"<svg")])
def test_real_files_are_written(tmp_path, fmt, header):
    res = real_result()
    res.plot_save(file_name=str(tmp_path / "sub" / "drift"), format=fmt, figsize=(4, 3))
    names = sorted(p.name for p in (tmp_path / "sub").iterdir())
    assert names == sorted("drift-%s.%s" % (s, fmt) for s in ["summary", "density-x1", "density-x_2"])
    for name in names:
        head = (tmp_path / "sub" / name).read_bytes()[:200]
        if fmt == "png":  # signature, then the IHDR width and height: 4 x 3 inches at 100 px
            assert head.startswith(header)
            assert (int.from_bytes(head[16:20], "big"), int.from_bytes(head[20:24], "big")) == (400, 300)
        else:
            assert header in head and b'width="400"' in head
