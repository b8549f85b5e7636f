"""Helpers for laying out charts."""

from . import utils  # noqa: F401
