"""Input widgets of the dashboard: a number field, a range slider and two multiple-choice boxes.

Each is a Vuetify template whose state lives in synchronised traits.  The mark-up makes one
call, ``change_func(<value>)``, whenever the user changes the value; it reaches the kernel
object's ``vue_change_func``.  ``on_event("change", func)`` puts a handler there that calls
``func(widget, "change", value)``; ``clean_event`` makes the widget silent again.  By the time
the handler runs, the value trait already holds the new value.

``hide`` and ``show`` add and remove the text " d-none" (Vuetify's hiding class, with its
leading blank) in ``class_``; the test is on the text, not on whole class names.
"""

import ipyvuetify as v
import traitlets

from quorix.dashboard.custom_widgets._shared import VISIBILITY, layout_traits, with_members


def _input_traits():
    """The traits every input widget has."""
    return {"label": traitlets.Unicode("").tag(sync=True),
            "hide_details": traitlets.Bool(True).tag(sync=True),
            "dense": traitlets.Bool(True).tag(sync=True),
            **layout_traits(),
            "disabled": traitlets.Bool(False).tag(sync=True)}


def _ignore_change(self, data):
    """Changes before ``on_event`` reach nothing."""
    return None


def _on_event(self, event, func):
    """Call ``func(widget, "change", value)`` on every change of the value the user makes."""
    if event != "change":
        raise ValueError("Only the event 'change' is supported, got %r." % (event,))

    def change_func(data):
        func(self, event, data)

    self.vue_change_func = change_func


def _clean_event(self):
    """Let later changes reach no callback."""

    def change_func(data):
        return None

    self.vue_change_func = change_func


# The change event and the visibility of an input widget.
_CHANGE_EVENT = {"vue_change_func": _ignore_change, "on_event": _on_event, "clean_event": _clean_event,
                 **VISIBILITY}


@with_members(_input_traits, _CHANGE_EVENT)
class QuorixNumberField(v.VuetifyTemplate):
    """A one-line entry for a number; ``v_model`` holds the entry as text.

    The mark-up is the text field alone (inside the ``template`` element that a Vue
    single-file component needs); the change is reported when the entry is committed
    (Enter or leaving the field).
    """

    v_model = traitlets.Unicode("").tag(sync=True)
    min = traitlets.Any(None).tag(sync=True)
    max = traitlets.Any(None).tag(sync=True)
    step = traitlets.Float(0.1).tag(sync=True)
    outlined = traitlets.Bool(True).tag(sync=True)

    @traitlets.default("template")
    def _template(self):
        return """
<template>
  <v-text-field :label="label" :class="class_" :style="style_"
                :variant="outlined ? 'outlined' : 'filled'" :density="dense ? 'compact' : 'default'"
                :hide-details="hide_details" :disabled="disabled" :min="min" :max="max" :step="step"
                type="number" v-model="v_model" @change="change_func(v_model)"
                @keydown.enter="$event.target.blur()">
  </v-text-field>
</template>
"""


@with_members(_input_traits, _CHANGE_EVENT)
class QuorixRangeSlider(v.VuetifyTemplate):
    """A two-thumb slider with a number box at each end; ``v_model`` is [low, high]."""

    v_model = traitlets.List([]).tag(sync=True)
    min = traitlets.Float(0).tag(sync=True)
    max = traitlets.Float(1).tag(sync=True)
    step = traitlets.Float(0.1).tag(sync=True)

    # The slider reports a change when a thumb is let go (its "end" event); typing in a
    # number box moves that end of v_model, and with it the thumb, without a call.
    @traitlets.default("template")
    def _template(self):
        return """
<template>
  <v-range-slider :label="label" :class="class_" :style="style_" :hide-details="hide_details"
                  :density="dense ? 'compact' : 'default'" :disabled="disabled"
                  :max="max" :min="min" :step="step" v-model="v_model"
                  @end="v_model = $event; change_func(v_model)">
    <template v-slot:prepend>
      <v-text-field v-model.number="v_model[0]" density="compact" style="width: 70px" type="number"
                    variant="outlined" :step="step" hide-details single-line></v-text-field>
    </template>
    <template v-slot:append>
      <v-text-field v-model.number="v_model[1]" style="width: 70px" type="number"
                    variant="outlined" :step="step" hide-details single-line></v-text-field>
    </template>
  </v-range-slider>
</template>
"""


@with_members(_input_traits, _CHANGE_EVENT)
class QuorixChipSelect(v.VuetifyTemplate):
    """A multiple-choice combobox showing the chosen values as closable chips.

    At most ``max_display`` chips are drawn, then a caption counting the others.  Closing a
    chip removes that value from ``v_model`` and reports the change like any other.
    """

    v_model = traitlets.Any(None).tag(sync=True)
    items = traitlets.List([]).tag(sync=True)
    max_display = traitlets.Int(6).tag(sync=True)
    outlined = traitlets.Bool(True).tag(sync=True)

    # The chip slot's props carry the combobox's own close handler: closing a chip takes
    # its value out of the selection, which the combobox reports as a model update.
    @traitlets.default("template")
    def _template(self):
        return """
<template>
  <v-combobox v-model="v_model" :items="items" :label="label" :class="class_" :style="style_"
              :density="dense ? 'compact' : 'default'" :hide-details="hide_details"
              :disabled="disabled" variant="solo" chips clearable closable-chips multiple
              @update:model-value="v_model = $event; change_func(v_model)">
    <template v-slot:chip="{ props, item, index }">
      <v-chip v-if="index < max_display" v-bind="props" :model-value="true" color="primary"
              size="small" closable>
        <span><b>{{ item.title }}</b>&nbsp;</span>
      </v-chip>
      <span v-else-if="index === max_display" class="text-grey text-caption align-self-center">
        (+{{v_model.length - max_display }} others)
      </span>
    </template>
  </v-combobox>
</template>
"""


@with_members(_input_traits, _CHANGE_EVENT)
class QuorixMultiSelect(v.VuetifyTemplate):
    """A multiple-choice combobox showing the chosen values as short grey texts.

    ``v_models`` holds the chosen values; each is drawn cut to ``max_text_length``
    characters, at most ``max_display`` of them, then a count of the others.  ``clearable``
    offers the clear control (on by default).
    """

    v_models = traitlets.Any(None).tag(sync=True)
    items = traitlets.List([]).tag(sync=True)
    max_display = traitlets.Int(6).tag(sync=True)
    max_text_length = traitlets.Int(8).tag(sync=True)
    outlined = traitlets.Bool(True).tag(sync=True)
    clearable = traitlets.Bool(True).tag(sync=True)

    @traitlets.default("template")
    def _template(self):
        return """
<template>
  <v-combobox @update:model-value="v_models = $event; change_func(v_models)" v-model="v_models"
              :items="items" :label="label" :class="class_" :style="style_"
              :density="dense ? 'compact' : 'default'" :disabled="disabled" :hide-details="hide_details"
              variant="solo" :clearable="clearable" multiple>
    <template v-slot:selection="{ item, index }">
      <span v-if="index < max_display">
        <span v-if="String(item.title).length > max_text_length"
              class="text-grey text-caption align-self-center"
        >&nbsp;{{ String(item.title).slice(0,max_text_length) }}...&nbsp;</span>
        <span v-else class="text-grey text-caption align-self-center">&nbsp;{{ item.title }}&nbsp;</span>
      </span>
      <span v-else-if="index === max_display" class="text-grey text-caption align-self-center"
      >(+{{v_models.length - max_display }})</span>
    </template>
  </v-combobox>
</template>
"""
