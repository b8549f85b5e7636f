"""The README's dashboard blocks as a notebook, for the browser tests.

``readme_cells()`` gives the cells: a setup cell that registers a small table of the
user's own as "loans" (the table the second block uploads through the registry hub) and
bounds the numeric libraries to one thread, then every top-level statement of the Python
blocks of the README's section "The dashboard", in order, one cell each, as a reader who
runs them one by one has it.  The cells follow the README as it is edited.
"""

from __future__ import annotations

import ast
import os
import re

README = os.path.join(os.path.dirname(__file__), "..", "..", "README.md")

SETUP_CELL = """
import io
import pandas as pd
from quorix.data.local_dataset import LocalDataSet
from tests.dashboard.project_store import one_thread, own_csv

_limits = one_thread()
_limits.__enter__()
if "loans" not in list(LocalDataSet().list_registered_data()["Name"]):
    LocalDataSet().load_dataframe(pd.read_csv(io.BytesIO(own_csv()))).register("loans")
"""


def dashboard_blocks():
    """The Python blocks of the README's section "The dashboard" (its subsections included)."""
    text = open(README, encoding="utf-8").read()
    start = text.index("\n## The dashboard")
    end = text.find("\n## ", start + 1)
    section = text[start:end if end > 0 else len(text)]
    return re.findall(r"```python\n(.*?)```", section, re.S)


def statements(block):
    """The top-level statements of a block, each as its own source lines (comments kept)."""
    lines = block.splitlines()
    return ["\n".join(lines[node.lineno - 1:node.end_lineno]) for node in ast.parse(block).body]


def readme_cells():
    """The setup cell, then one cell per top-level statement of the README's dashboard blocks."""
    return [SETUP_CELL] + [source for block in dashboard_blocks() for source in statements(block)]
