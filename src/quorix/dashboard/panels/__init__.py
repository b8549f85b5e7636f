"""The dashboard's panels, gathered by name.

Every name loads its module on first use (module ``__getattr__``).  The experiment module
imports thirteen panel classes from here at its own import while the registry panel's
module imports the experiment module, so eager imports would be circular.

Each panel has one fixed module in this package (``PANEL_MODULES``).  A panel whose module
does not exist yet resolves to a placeholder class of the same name: building it raises
``NotImplementedError`` naming the panel and its module.  Adding the module is all it takes
for the name to resolve to the real class (in a new interpreter, or on the next lookup in
this one).  Only a missing panel module gives a placeholder: an import error raised inside
an existing panel module propagates unchanged.
"""

from __future__ import annotations

import importlib
import importlib.util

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
    "is_placeholder",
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

# One placeholder class per name, so that repeated lookups give the same object.
_placeholders = {}


def _placeholder(name, module):
    cls = _placeholders.get(name)
    if cls is not None:
        return cls
    message = "%s is not built yet: its module %s does not exist." % (name, module)

    def __init__(self, *args, **kwargs):
        raise NotImplementedError(message)

    def show_panel(self):
        raise NotImplementedError(message)

    cls = type(
        name,
        (),
        {
            "__init__": __init__,
            "show_panel": show_panel,
            "__module__": __name__,
            "__doc__": "Placeholder of %s: %s" % (name, message),
            "_quorix_placeholder": module,
        },
    )
    _placeholders[name] = cls
    return cls


def is_placeholder(cls):
    """True for the placeholder class of a panel whose module does not exist yet."""
    return isinstance(cls, type) and "_quorix_placeholder" in cls.__dict__


def _module_exists(module):
    try:
        return importlib.util.find_spec(module) is not None
    except ModuleNotFoundError:  # pragma: no cover - the package itself is importable
        return False


def __getattr__(name):
    short = PANEL_MODULES.get(name)
    if short is None:
        raise AttributeError("module %r has no attribute %r" % (__name__, name))
    module = __name__ + "." + short
    if not _module_exists(module):
        return _placeholder(name, module)
    value = getattr(importlib.import_module(module), name)
    globals()[name] = value  # the real class: later lookups find it directly
    return value


def __dir__():
    return sorted(set(globals()) | set(PANEL_MODULES))
