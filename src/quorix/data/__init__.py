"""Data sets and the tools on them.

Importing the package declares the constraint tables of the data set's tool operations
and of its setters (:mod:`quorix.utils.constraints`).
"""

from quorix.data import _dataset_rules, _tool_rules  # noqa: F401  (declare the families)
