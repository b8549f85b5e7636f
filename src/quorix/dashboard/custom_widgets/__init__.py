"""The dashboard's widget kit.

Names are imported from their modules on first use, so that importing the package
costs nothing and a panel module never triggers a circular import.
"""

import importlib

_MODULES = {
    "QuorixNumberField": "inputs",
    "QuorixRangeSlider": "inputs",
    "QuorixChipSelect": "inputs",
    "QuorixMultiSelect": "inputs",
    "QuorixFileInput": "file_pickers",
    "QuorixSimpleTable": "table",
    "QuorixRowSelectableTable": "table",
    "QuorixRegisterTable": "table",
    "QuorixRegisteredTable": "table",
    "QuorixRegisterDataTable": "table",
    "QuorixRegisteredDataTable": "table",
    "QuorixDatasetTable": "table",
    "QuorixSelectDatasetTable": "table",
    "PanelContainerWidget": "container",
    "RegistryWidget": "registry",
    "BinningWidget": "process",
    "ScalingWidget": "process",
    "EncodingWidget": "process",
    "ImputationWidget": "process",
    "SplitAndSampleWidget": "process",
    "DataProcessWidget": "process",
}

__all__ = list(_MODULES)


def __getattr__(name):
    module = _MODULES.get(name)
    if module is None:
        raise AttributeError("module %r has no attribute %r" % (__name__, name))
    value = getattr(importlib.import_module("." + module, __name__), name)
    globals()[name] = value
    return value


def __dir__():
    return sorted(set(globals()) | set(_MODULES))
