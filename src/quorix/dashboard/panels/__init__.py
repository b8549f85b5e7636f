"""The dashboard's panels, gathered by name.

Every name loads its module on first use (module ``__getattr__``).  The experiment module
imports thirteen panel classes from here at its own import while the registry panel's
module imports the experiment module, so eager imports would be circular.

Each panel has one fixed module in this package (``PANEL_MODULES``); an import error raised
inside a panel module propagates unchanged.
"""

from __future__ import annotations

import importlib

__all__ = [
    "BasePanel",
    "RegistryPanel",
    "ModelZooPanel",
    "ModelLeaderboardPanel",
    "ModelTunePanel",
    "ModelTestPanel",
    "FairnessPanel",
    "ExplainabilityPanel",
    "WeaknessSlicingPanel",
    "ModelComparePanel",
    "DataSummaryPanel",
    "DataProcessingPanel",
    "EDAMultivariatePanel",
    "BI2DPanel",
    "Scatter3DPanel",
    "PANEL_MODULES",
]

# Exported name -> module of this package that defines it.
PANEL_MODULES = {
    "BasePanel": "base",
    "RegistryPanel": "registry_view",
    "ModelZooPanel": "zoo_view",
    "ModelLeaderboardPanel": "leaderboard_view",
    "ModelTunePanel": "tuning_view",
    "ModelTestPanel": "testing_view",
    "FairnessPanel": "fairness_view",
    "ExplainabilityPanel": "explain_view",
    "WeaknessSlicingPanel": "weak_spots_panel",
    "ModelComparePanel": "comparison_view",
    "DataSummaryPanel": "summary_view",
    "DataProcessingPanel": "prep_view",
    "EDAMultivariatePanel": "multivar_view",
    "BI2DPanel": "bi2d_panel",
    "Scatter3DPanel": "cloud3d_view",
}


def __getattr__(name):
    short = PANEL_MODULES.get(name)
    if short is None:
        raise AttributeError("module %r has no attribute %r" % (__name__, name))
    value = getattr(importlib.import_module(__name__ + "." + short), name)
    globals()[name] = value  # the real class: later lookups find it directly
    return value


def __dir__():
    return sorted(set(globals()) | set(PANEL_MODULES))
