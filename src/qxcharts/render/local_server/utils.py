"""Click state lookup."""

from ..events import get_resource

__all__ = ["get_resource"]
