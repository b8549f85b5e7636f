"""The report panel of registered test results."""

__all__ = ["ReportTemplate"]


class ReportTemplate:
    """Cards of registered test results of a suite."""

    def __init__(self, ts=None, height=None, overflow=None):
        self.ts = ts
        self.height = height
        self.overflow = overflow

    def show_panel(self, component_list):
        for entry in component_list:
            name = entry["name"] if isinstance(entry, dict) else entry
            run_id = entry.get("run_id") if isinstance(entry, dict) else None
            if self.ts.load_registered_test(name, run_id=run_id) is None:
                raise ValueError("No registered testsuite " + str(name))
        return list(component_list)
