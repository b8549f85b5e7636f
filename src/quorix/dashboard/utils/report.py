"""The HTML report of a test suite."""

import html

__all__ = ["create_html_reprt"]


def create_html_reprt(name, entries):
    """The report page of the suite ``name`` with one section per entry."""
    parts = ["<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>%s</title></head><body>"
             % html.escape("testsuite-generated Report: %s" % (name,))]
    for entry in entries:
        parts.append("<section><h2>%s</h2></section>" % html.escape(str(entry["name"])))
    parts.append("</body></html>")
    return "".join(parts)
