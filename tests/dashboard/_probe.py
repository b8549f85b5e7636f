import traceback
from tests.dashboard.test_fairness_view import *  # noqa
import quorix.utils.calls as calls

def test_probe(projects, shown, monkeypatch):
    panel = open_panel(projects.cls, ["my-gbm"])
    add_line(panel, "gender", "F", "M")
    open_tab(panel, "thresholding")
    check = calls._check
    def counting(spec, values):
        if spec.func_name in ("get_X_y_data",):
            traceback.print_stack(limit=12)
        return check(spec, values)
    monkeypatch.setattr(calls, "_check", counting)
    panel._apply()
