"""How results name the models they were computed on.

A result names its model in its ``model`` field and, for comparisons, in its value keys,
table columns and chart legends.  A model without a name (``name`` None, the default of
every built-in model) is labelled by its class name; within one comparison, labels that
meet get "-2", "-3"… in model order, so that no model's numbers hide behind another's.
The models' own ``name`` is never changed.
"""

from __future__ import annotations

__all__ = ["model_label", "model_labels"]


def model_label(model):
    """The label of one model: its name, or its class name when it has none."""
    name = getattr(model, "name", None)
    if name is None:
        return type(model).__name__
    return name if isinstance(name, str) else str(name)


def model_labels(models):
    """One distinct label per model, in model order.

    A label already taken gets the first free suffix "-2", "-3"…; a suffixed form that
    another model of the list carries as its own label is skipped, so a model named
    "m-2" keeps that label beside two models named "m".
    """
    labels = [model_label(m) for m in models]
    own = set(labels)
    taken = set()
    out = []
    for label in labels:
        if label in taken:
            k = 2
            while "%s-%d" % (label, k) in taken or "%s-%d" % (label, k) in own:
                k += 1
            label = "%s-%d" % (label, k)
        taken.add(label)
        out.append(label)
    return out
