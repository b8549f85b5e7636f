"""Rows of the weakness slicing panel (``quorix.dashboard.panels.weak_spots_panel``): the
Weakness tab's update (what Apply runs) for each weakness type, and a click on a row of
the segment table.  Skipped while the panel is not built.

The slicing object keeps the suite's operations bound when it is built (in ``prepare``,
before the library clock is installed), so its ``slicing_diagnose`` is clocked as the
library call: it only dispatches to those suite operations."""

from _panels import PanelCase, built_panel


def cases(bench):
    WeaknessSlicingPanel = built_panel("WeaknessSlicingPanel")
    from quorix.dashboard.utils.weak_spots import WeaknessSlicing

    slicing = [(WeaknessSlicing, "slicing_diagnose")]

    shown = {}

    def panel():
        """One shown panel on the bench project, built once (its first display slices too)."""
        if "panel" not in shown:
            made = WeaknessSlicingPanel(experiment=bench.experiment, data_select_disable=True)
            made.show_panel()
            shown["panel"] = made
        return shown["panel"]

    def with_weakness(weakness):
        def prepare():
            made = panel()
            made.param_dict["diagnose"]["weakness_type"]["output"] = weakness
            return made

        return prepare

    for weakness in ("Performance", "Overfit", "Reliability", "Robustness"):
        yield PanelCase("Weakness: apply (%s, test)" % weakness, lambda made: made._update_diagnose(),
                        prepare=with_weakness(weakness), extra_targets=slicing, repeat=2)

    def clicked_table():
        made = with_weakness("Performance")()
        made._update_diagnose()
        return made

    # the segment table's row click: the marginal chart of the third segment
    yield PanelCase("Weakness: segment row click (3rd row)", lambda made: made.data_grid.vue_click_row(2),
                    prepare=clicked_table, note="no library call: the chart is an edited copy of the slicing result")
