"""The test suite, its facades and its test classes.

Importing the package declares the constraint table of the suite's test operations
(:mod:`quorix.utils.constraints`), which the test classes check by as well.
"""

from quorix.testsuite import _rules  # noqa: F401  (declares the family)
