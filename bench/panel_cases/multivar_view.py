"""Rows of the multivariate exploration panel (``quorix.dashboard.panels.multivar_view``):
opening it (the Correlation tab computes at once), opening the PCA tab (fit and both charts),
a display change of the PCA tab (redrawn from the kept fit), a new number of components
(fitted again), and the UMAP tab's fit and redraw (the embedding of every row of the data
part, one worker)."""

from _panels import PanelCase, built_panel


def cases(bench):
    EDAMultivariatePanel = built_panel("EDAMultivariatePanel")
    from quorix.data.exploration.pca_explore import EDAPCA
    from quorix.data.exploration.umap_explore import EDAUMAP

    # the scatter views draw the charts of the exploration tools: library work too
    views = [(EDAPCA, "visualize_pca_scatter"), (EDAUMAP, "visualize_umap_scatter")]
    exp = bench.experiment

    def built():
        return EDAMultivariatePanel(experiment=exp)

    def shown(tab=None):
        def prepare():
            panel = built()
            panel.show_panel()
            if tab is not None:
                panel.switch_tab_general(tab)
            return panel
        return prepare

    def redraw(panel):
        rows = panel.param_dict[panel._current_key()]
        rows["feature_x"]["output"] = "PC3" if panel._current_key() == "pca" else "C3"
        rows["feature_color"]["output"] = bench.dataset.all_feature_names[0]
        panel._apply()

    def refit(panel):
        panel.param_dict["pca"]["n_components"]["output"] = 8
        panel._apply()

    def umap_shown():
        panel = shown("umap")()  # the first showing computes nothing
        return panel

    def umap_fitted():
        panel = umap_shown()
        panel.switch_tab_general("umap")
        return panel

    yield PanelCase("EDA Multivariate: open (Correlation)", lambda panel: panel.show_panel(), prepare=built,
                    extra_targets=views)
    yield PanelCase("EDA Multivariate PCA: open tab (fit)", lambda panel: panel.switch_tab_general("pca"),
                    prepare=shown(), extra_targets=views)
    yield PanelCase("EDA Multivariate PCA: Apply display change", redraw, prepare=shown("pca"), extra_targets=views)
    yield PanelCase("EDA Multivariate PCA: Apply 8 components (fit)", refit, prepare=shown("pca"),
                    extra_targets=views)
    yield PanelCase("EDA Multivariate UMAP: open tab (fit)", lambda panel: panel.switch_tab_general("umap"),
                    prepare=umap_shown, extra_targets=views, repeat=1,
                    note="UMAP embeds every row of the data part with one worker")
    yield PanelCase("EDA Multivariate UMAP: Apply display change", redraw, prepare=umap_fitted,
                    extra_targets=views, repeat=1)
