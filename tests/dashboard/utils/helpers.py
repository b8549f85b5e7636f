"""Helpers of the dashboard view tests."""

import json
import re

_PAYLOAD = re.compile(r'<script type="application/json" id="qx-data-[0-9a-f]+">(.*?)</script>', re.S)


def chart_of(html):
    """The {"option", "meta"} description embedded in a chart's HTML."""
    found = _PAYLOAD.search(html)
    assert found is not None, html[:200]
    return json.loads(found.group(1))
