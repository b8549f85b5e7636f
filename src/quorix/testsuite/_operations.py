"""The test operations of the test suite (installed on the class when it is created)."""


def install_operations(cls):
    """Bind the suite's test operations on ``cls``."""
    return None
