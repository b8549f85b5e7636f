"""The distribution-shift view: the drift test on the weak-sample record, the distance
chart, its click handler and the refusals."""

import copy

import numpy as np
import pytest

import qxcharts
from qxcharts.render.events import handle_click
from quorix.dashboard.utils.shift_summary import DistributionShift
from quorix.testsuite.validation_suite import LocalTestSuite
from quorix.utils.results import ValidationResult

from .helpers import chart_of

HOSTILE = "</script><script>window.__injected=1</script>"


class StubData:
    """A data set whose drift test records its keywords and ranks ``names`` as given."""

    def __init__(self, names):
        self.names = list(names)
        self.calls = []

    def drift_check_test(self, **kwargs):
        self.calls.append(kwargs)
        scores = {name: float(len(self.names) - i) for i, name in enumerate(self.names)}
        density = {}
        for name in self.names:
            chart = qxcharts.kdeplot(np.linspace(0, 1, 20)).set_title("Density of " + name)
            chart.set_legend()
            density[name] = chart.render()
        return ValidationResult(key="data_drift_test", value={"Distance_Scores": scores},
                                options={"summary": {}, "density": density})


class StubSuite:
    def __init__(self, data):
        self.data = data

    def get_dataset(self):
        return self.data


RECORD = {"dataset1": "test", "dataset2": "test", "sample_idx1": [0, 1], "sample_idx2": [2, 3],
          "name1": "Unreliable", "name2": "Remaining"}


@pytest.mark.parametrize("n_features, n_bars", [(25, 10), (3, 3)])
def test_chart_shows_the_first_ten_and_value_lists_all(n_features, n_bars):
    names = ["f%02d" % i for i in range(n_features)]
    data = StubData(names)
    record = copy.deepcopy(RECORD)
    result = DistributionShift(StubSuite(data)).shift_summary(record, additional_info={"figsize": (4, 3),
                                                                                        "link_id": "L"})
    assert result.key == "" and result.value["features"] == names
    assert result.value["value"] == [float(n_features - i) for i in range(n_features)]
    bars = result.options["series"][0]["data"]
    assert len(bars) == n_bars and result.options["xAxis"][0]["data"] == names[:n_bars]
    assert [b["itemStyle"].get("color") for b in bars] == ["#ff7f0e"] + [None] * (n_bars - 1)
    assert result.options["title"]["text"] == "PSI (Worst vs. Base)"
    assert result.options["yAxis"][0]["name"] == "PSI"
    assert result.options["figsize"] == {"width": 800, "height": 600}
    # the drift test sees "Worst" and "Base"; the caller's record keeps its own names
    assert data.calls == [dict(RECORD, name1="Worst", name2="Base", distance_metric="PSI")]
    assert record == RECORD
    assert (result.data, result.model, result.inputs, result.table, result.func) == (None,) * 5


def test_click_shows_the_density_chart_of_the_clicked_feature(ds, models):
    suite = LocalTestSuite(ds, model=models["xgb"])
    record = suite.diagnose_reliability().value["data_info"]
    kept = copy.deepcopy(record)
    view = DistributionShift(suite)
    info = {"figsize": (450, 300), "link_id": "shift_summary1"}
    result = view.shift_summary(data_info=record, distance_metric="PSI", figsize=(4.5, 3),
                                link_id="shift_summary1", additional_info=info)
    assert record == kept
    assert info["options"] is view.options_all and set(view.options_all["density"]) >= {"x1", "x2", "c"}
    assert result.options["figsize"] == {"width": 450, "height": 300}
    assert result.options["event"]["link_id"] == "shift_summary1"
    scores = result.value["value"]
    assert scores == sorted(scores, reverse=True)

    feature = result.value["features"][-1]
    html = handle_click(result.options["event"]["event_id"], {"selected": feature}, "shift_summary1")
    drawn = chart_of(html)
    assert drawn["meta"]["link_id"] == "shift_summary1" and drawn["meta"]["auto_size"] is False
    assert drawn["option"]["legend"]["data"] == ["Worst", "Base"]
    density = view.options_all["density"][feature]
    assert density["figsize"] == {"width": 450, "height": 300} and density["auto_size"] is False
    assert density["link_id"] == "shift_summary1"

    # a failing click is shown in the chart area, never raised, and changes nothing
    before = copy.deepcopy(view.options_all)
    text = handle_click(result.options["event"]["event_id"], {"selected": "no such feature"}, "shift_summary1")
    assert text.startswith("Error in the click callback") and view.options_all == before


def test_click_html_escapes_feature_names():
    view = DistributionShift(StubSuite(StubData(["a", HOSTILE])))
    result = view.shift_summary(RECORD, additional_info={"figsize": (400, 300), "link_id": "L"})
    html = handle_click(result.options["event"]["event_id"], {"selected": HOSTILE}, "L")
    assert HOSTILE not in html and "<script>window.__injected" not in html
    assert chart_of(html)["option"]["title"]["text"] == "Density of " + HOSTILE


def test_without_hand_over_record_the_call_sizes_the_density_chart():
    view = DistributionShift(StubSuite(StubData(["a", "b"])))
    result = view.shift_summary(RECORD, figsize=(5, 4), link_id="L", distance_metric="KS")
    assert result.options["title"]["text"] == "KS (Worst vs. Base)"
    handle_click(result.options["event"]["event_id"], {"selected": "b"}, "L")
    assert view.options_all["density"]["b"]["figsize"] == {"width": 5, "height": 4}


@pytest.mark.parametrize("kwargs, argument", [
    (dict(data_info=list(RECORD.items())), "data_info"),
    (dict(data_info=RECORD, figsize=[8, 6]), "figsize"),
    (dict(data_info=RECORD, distance_metric=None), "distance_metric"),
    (dict(data_info=RECORD, link_id=1), "link_id"),
    (dict(data_info=RECORD, additional_info=[("figsize", (8, 6))]), "additional_info"),
])
def test_wrong_argument_kinds_are_refused_before_the_drift_test(kwargs, argument):
    data = StubData(["a"])
    with pytest.raises(TypeError, match=argument):
        DistributionShift(StubSuite(data)).shift_summary(**kwargs)
    assert data.calls == []


def test_a_record_subclass_is_refused():
    from collections import OrderedDict

    with pytest.raises(TypeError, match="data_info"):
        DistributionShift(StubSuite(StubData(["a"]))).shift_summary(OrderedDict(RECORD))
    with pytest.raises(TypeError):
        DistributionShift()
