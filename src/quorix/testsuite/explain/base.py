"""The explanation facade of the test suite."""

from __future__ import annotations

from quorix.testsuite._facade import FacadeBase

__all__ = ["Explainer"]

_M = "quorix.testsuite.explain."

_OPERATIONS = (
    ("explain_pfi", _M + "pfi", "PFIExplainer", None),
    ("explain_hstatistic", _M + "hstatistic", "HStatistics", None),
    ("explain_pdp", _M + "pdp", "PDPExplainer", None),
    ("explain_ale", _M + "ale", "ALEExplainer", None),
    ("explain_lime", _M + "lime", "LIMEExplainer", None),
    ("explain_shap", _M + "shap", "SHAPExplainer", None),
)


class Explainer(FacadeBase):
    """Post-hoc explanations of one model on one data set.

    Parameters
    ----------
    dataset : LocalDataSet
    model : ModelBase
    """


Explainer._install(_OPERATIONS)
