"""SlicingReliability and SlicingRobustness on the reliability and robustness tests."""

import json

import numpy as np
import pytest

pytest.importorskip("quorix.testsuite.diagnose.robustness")
pytest.importorskip("quorix.testsuite.diagnose.reliability")

from quorix.testsuite.diagnose.reliability import ReliabilityTest  # noqa: E402
from quorix.testsuite.diagnose.reliability_slices import SlicingReliability  # noqa: E402
from quorix.testsuite.diagnose.robustness import RobustnessTest  # noqa: E402
from quorix.testsuite.diagnose.robustness_slices import SlicingRobustness  # noqa: E402


def test_robustness_segments_average_the_repeats(reg_data, reg_model):
    result = SlicingRobustness(reg_data, reg_model).run(features="cat", n_repeats=3, noise_levels=(0.2, 0.5))
    X, y, _ = reg_data.get_X_y_data("test")
    perturbed = RobustnessTest(reg_data, reg_model)._repeat_perturb_pred(
        X=X, predict_func=reg_model.predict, n_repeats=3, noise_level=0.2, random_state=0)
    y = y.ravel()
    for record in result.value:
        idx = np.asarray(record["Sample_ID"])
        want = np.mean([np.mean((y[idx] - perturbed[idx, r]) ** 2) for r in range(3)])
        assert record["MSE"] == pytest.approx(want)
    whole = np.mean([np.mean((y - perturbed[:, r]) ** 2) for r in range(3)])
    assert result.value[0]["Threshold"] == pytest.approx(whole)
    assert result.key == "diagnose_robustness_slices" and list(result.inputs) == sorted(result.inputs)
    json.dumps(result.options)


@pytest.mark.parametrize("metric, label", [("width", "Width"), ("coverage", "Coverage")])
def test_reliability_segments_of_the_evaluation_rows(reg_data, reg_model, metric, label):
    result = SlicingReliability(reg_data, reg_model).run(features="cat", metric=metric, max_depth=2)
    interval = ReliabilityTest(reg_data, reg_model).run(max_depth=2).value["interval"]
    position = {p: k for k, p in enumerate(interval["sample_idx"])}
    values = np.asarray(interval[label], dtype=float)
    assert sum(r["Size"] for r in result.value) == len(values)
    for record in result.value:
        rows = [position[p] for p in record["Sample_ID"]]  # positions in the "test" split
        assert record[label] == pytest.approx(values[rows].mean())
        assert record["Threshold"] == pytest.approx(values.mean())
    assert result.key == "diagnose_reliability_slices"
    json.dumps(result.options)


def test_reliability_metric_choices(reg_data, reg_model):
    with pytest.raises(TypeError, match="Argument 'metric'"):
        SlicingReliability(reg_data, reg_model).run(metric=None)
    with pytest.raises(ValueError, match="width"):
        SlicingReliability(reg_data, reg_model).run(metric="depth")
