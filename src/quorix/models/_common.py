"""Small pieces shared by the package's model classes.

Several models take a fixed set of named parameters plus any further keyword, kept in a
dictionary of their own (hyperparameters of a user's function, extra library keywords).
``get_params`` reports both, the named ones first; ``set_params`` sets a named parameter
as an attribute and stores anything else in the dictionary, so that ``clone`` and the
tuners keep the extras.
"""

from __future__ import annotations


def keyword_params(model, named, extras):
    """The named parameters of ``model`` in the order of ``named``, then ``extras``."""
    params = {key: getattr(model, key) for key in named}
    params.update(extras)
    return params


def set_keyword_params(model, named, extras, params):
    """Set ``params`` on ``model``: named ones as attributes, the rest into ``extras``."""
    for key, value in params.items():
        if key in named:
            setattr(model, key, value)
        else:
            extras[key] = value
    return model
