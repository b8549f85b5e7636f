"""Members that several widgets of the kit have in common, written once.

Every widget of the kit derives from ``ipyvuetify.VuetifyTemplate`` directly; the panels and
their tests rely on that.  ``with_members`` puts a shared group of traits and methods into
such a class as if the class body had declared them, so each widget's own body only holds
what is its own.
"""

import traitlets


def with_members(*groups):
    """Class decorator: declare the members of ``groups`` on the decorated widget class.

    A group is a mapping of member names to members, or a callable returning one (a trait
    object belongs to one class, so a group holding traits must make new ones for every
    class).  What the class body itself declares wins.  The traits, ``traitlets.default``
    handlers and observers among the members work as if the class body had declared them.
    """

    def declare(cls):
        own = set(vars(cls))
        for group in groups:
            members = group() if callable(group) else group
            for name, member in members.items():
                if name not in own:
                    setattr(cls, name, member)
        # let traitlets take in the added traits, as it does with a class body
        type(cls).setup_class(cls, dict(vars(cls)))
        return cls

    return declare


def template_default(text):
    """The ``template`` default of a widget whose mark-up is the fixed ``text``."""

    def _template(self):
        return text

    return traitlets.default("template")(_template)


def layout_traits():
    """``class_`` and ``style_``: the class and style texts of the widget's outer element."""
    return {"class_": traitlets.Unicode("").tag(sync=True), "style_": traitlets.Unicode("").tag(sync=True)}


# ``hide`` and ``show`` add and remove the text " d-none" (Vuetify's hiding class, with its
# leading blank) in ``class_``; the test is on the text, not on whole class names.
def hide(self):
    if " d-none" not in self.class_:
        self.class_ = self.class_ + " d-none"


def show(self):
    self.class_ = self.class_.replace(" d-none", "")


VISIBILITY = {"hide": hide, "show": show}
