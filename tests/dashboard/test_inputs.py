"""Input widgets: traits, hiding, change callbacks driven through the widget library's events."""

import pytest
import traitlets

from quorix.dashboard.custom_widgets import inputs
from quorix.dashboard.custom_widgets.inputs import (
    QuorixChipSelect,
    QuorixMultiSelect,
    QuorixNumberField,
    QuorixRangeSlider,
)

CLASSES = [QuorixNumberField, QuorixRangeSlider, QuorixChipSelect, QuorixMultiSelect]
# (class, value trait, a value the browser sends, the call the mark-up makes)
VALUES = [
    (QuorixNumberField, "v_model", "7", "change_func(v_model)"),
    (QuorixRangeSlider, "v_model", [0.2, 0.8], "change_func(v_model)"),
    (QuorixChipSelect, "v_model", ["a", "b"], "change_func(v_model)"),
    (QuorixMultiSelect, "v_models", ["alpha", "b"], "change_func(v_models)"),
]


def browser_change(widget, trait, value):
    """What the browser does on a change: sync the value trait, then make the call."""
    widget.set_state({trait: value})
    widget._handle_event(None, {"event": "change_func", "data": value}, [])


def test_declared_traits_and_defaults():
    own = {cls: sorted(cls.class_own_traits()) for cls in CLASSES}
    common = ["class_", "dense", "disabled", "hide_details", "label", "style_"]
    assert own[QuorixNumberField] == sorted(common + ["v_model", "min", "max", "step", "outlined"])
    assert own[QuorixRangeSlider] == sorted(common + ["v_model", "min", "max", "step"])
    assert own[QuorixChipSelect] == sorted(common + ["v_model", "items", "max_display", "outlined"])
    assert own[QuorixMultiSelect] == sorted(common + ["v_models", "items", "max_display", "max_text_length",
                                                      "outlined", "clearable"])
    nf, rs, cs, ms = (cls() for cls in CLASSES)
    assert (nf.v_model, nf.min, nf.max, nf.step, nf.outlined, nf.dense, nf.hide_details) == (
        "", None, None, 0.1, True, True, True)
    assert (rs.v_model, rs.min, rs.max, rs.step) == ([], 0.0, 1.0, 0.1)
    assert (cs.v_model, cs.items, cs.max_display) == (None, [], 6)
    assert (ms.v_models, ms.max_display, ms.max_text_length, ms.clearable) == (None, 6, 8, True)
    for w in (nf, rs, cs, ms):
        assert (w.class_, w.style_, w.disabled, w.label) == ("", "", False, "")
        assert type(w).__bases__ == (inputs.v.VuetifyTemplate,)
        assert w.template == w._template() and w.template.lstrip().startswith("<template>")
    with pytest.raises(traitlets.TraitError):
        nf.v_model = 3  # the entry is text
    with pytest.raises(traitlets.TraitError):
        cs.max_display = "6"


@pytest.mark.parametrize("cls, trait, value, call", VALUES)
def test_change_reaches_the_last_callback_with_the_value(cls, trait, value, call):
    w = cls()
    assert call in w.template
    browser_change(w, trait, value)  # silent before on_event
    first, second = [], []
    assert w.on_event("change", lambda *a: first.append(a)) is None
    w.on_event("change", lambda *a: second.append(a) or "dropped")
    browser_change(w, trait, value)
    assert first == [] and second == [(w, "change", value)]
    assert getattr(w, trait) == value
    w.clean_event()
    browser_change(w, trait, value)
    assert len(second) == 1
    w.on_event("change", lambda *a: first.append(a))  # may follow clean_event
    browser_change(w, trait, value)
    assert first == [(w, "change", value)]


@pytest.mark.parametrize("cls", CLASSES)
def test_refusals_leave_the_handler_in_place(cls):
    w, got = cls(), []
    w.on_event("change", lambda *a: got.append(a[2]))
    with pytest.raises(ValueError):
        w.on_event("click", print)
    with pytest.raises(TypeError):
        w.on_event("change")
    with pytest.raises(TypeError):
        w.clean_event(1)
    with pytest.raises(TypeError):
        w.hide(True)
    w.vue_change_func(5)
    assert got == [5]


def test_callback_errors_are_not_swallowed():
    w = QuorixChipSelect()

    def broken(widget, event, data):
        raise KeyError("owner's error")

    w.on_event("change", broken)
    with pytest.raises(KeyError):
        browser_change(w, "v_model", ["a"])
    assert w.v_model == ["a"]  # the value arrived; the handler stays
    with pytest.raises(KeyError):
        w.vue_change_func(["b"])


@pytest.mark.parametrize("start, after_hide, after_show", [
    ("", " d-none", ""),
    ("a d-none b d-none", "a d-none b d-none", "a b"),
    ("d-none", "d-none d-none", "d-none"),  # only " d-none" with its blank counts
    ("x d-nonex", "x d-nonex", "xx"),
    ("px-2", "px-2 d-none", "px-2"),
])
@pytest.mark.parametrize("cls", CLASSES)
def test_hide_and_show_edit_the_class_text(cls, start, after_hide, after_show):
    w = cls(class_=start, label="kept")
    w.on_event("change", print)
    handler = w.vue_change_func
    w.hide()
    assert w.class_ == after_hide
    w.hide()
    assert w.class_ == after_hide
    w.show()
    assert w.class_ == after_show
    assert w.label == "kept" and w.vue_change_func is handler


def test_selection_markup_counts_and_cuts():
    chips, multi = QuorixChipSelect().template, QuorixMultiSelect().template
    assert "(+{{v_model.length - max_display }} others)" in chips
    assert "closable" in chips and "v-bind=\"props\"" in chips  # the combobox's own close handler
    assert "(+{{v_models.length - max_display }})" in multi
    assert "slice(0,max_text_length) }}..." in multi
    for markup in (chips, multi):
        assert "v-html" not in markup
