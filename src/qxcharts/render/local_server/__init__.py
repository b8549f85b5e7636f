"""Click state of drawn charts (kept in the kernel; no server is started)."""

from . import utils  # noqa: F401
