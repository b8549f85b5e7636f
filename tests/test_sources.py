"""The package sources compile without a warning: a notebook that imports them first (no
cached byte code yet) shows no "invalid escape sequence" under its cell."""

import os
import warnings

import qxcharts
import quorix


def test_every_source_compiles_without_a_warning():
    noisy = []
    for package in (quorix, qxcharts):
        for folder, _, files in os.walk(os.path.dirname(package.__file__)):
            for name in sorted(f for f in files if f.endswith(".py")):
                path = os.path.join(folder, name)
                with open(path, encoding="utf-8") as source, warnings.catch_warnings(record=True) as caught:
                    warnings.simplefilter("always")
                    compile(source.read(), path, "exec")
                noisy += ["%s: %s" % (path, w.message) for w in caught]
    assert noisy == []
