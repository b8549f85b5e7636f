"""Placeholder so that drawing works before the widget layer is present."""


def available():
    return False


def display_chart(options, text):  # pragma: no cover - replaced by the widget module
    raise NotImplementedError
