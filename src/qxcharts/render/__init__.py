"""Drawing, saving and click linking of option trees."""

from . import local_server, utils  # noqa: F401
from .events import add_share_data, get_resource  # noqa: F401
from .utils import qxcharts_plot  # noqa: F401
