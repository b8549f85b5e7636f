"""Registration of a panel's results in the experiment."""

from __future__ import annotations

import datetime

from quorix.dashboard.panels.component import (
    custom_snackbar,
    custom_widgets_container,
    pending_register_name,
    register_btn_popup,
)
from quorix.dashboard.utils.report import automatic_name

__all__ = ["RegistrationMixin", "registered_model_name"]


def registered_model_name(model):
    """Give a model loaded from the registry its registered name back and return it.

    The zoo names a loaded model "<registered name>-<version>"; a name without a "-" is
    left as it is.
    """
    name = getattr(model, "name", None)
    if isinstance(name, str) and "-" in name:
        model.name = "-".join(name.split("-")[:-1])
    return model


class RegistrationMixin:
    """The "Register" button of ``BasePanel`` and what it registers."""

    def register_navigator(self, title, select_list, register_func=None, tab_area=True):
        """The navigation column (see ``navigator``) whose custom widget is the "Register"
        button with its dialog.

        Confirming the dialog calls ``register_func``, ``register_test_general`` when None
        (see ``register_btn_popup`` for how the typed name is handed over).
        """
        if register_func is None:
            register_func = self.register_test_general
        register_btn = register_btn_popup(experiment=self.experiment.name, register_func=register_func)
        return self.navigator(title=title, tab_area=tab_area, select_list=select_list,
                              custom_widgets=[custom_widgets_container([register_btn])])

    def register_test_general(self):
        """Register the shown tab's "latest_result" in the experiment.

        The name is the one typed in the register dialog, else the result's key followed
        by "-" and the time (YYYYmmddHHMMSS).  Nothing to register shows "Nothing to
        register."; errors of the registration propagate (a click on the register dialog
        shows them in the panel).
        """
        name = self._register_name or pending_register_name()
        self._register_name = None
        entry = self.switch_dict.get(self._current_key()) or {}
        result = entry.get("latest_result")
        if result is None:
            self._notify("Nothing to register.", color="warning")
            return
        if not name:
            name = automatic_name(result.key, datetime.datetime.now())
        self.experiment.register_testsuite(name, result)
        self._notify("Registered " + name + ".", color="success")

    def _notify(self, text, color=None):
        if self._snackbar is None:
            self._snackbar = custom_snackbar(text, color=color)
            self._messages.children = list(self._messages.children) + [self._snackbar]
        self._snackbar.children = [text]
        if color is not None:
            self._snackbar.color = color
        self._snackbar.v_model = True
