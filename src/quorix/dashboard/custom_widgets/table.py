"""Table widgets of the dashboard: Vuetify templates whose state lives in synchronised traits.

The tables only show their traits and forward clicks; the panels that own them fill the
traits and decide what a click means.  A click written in the mark-up as
``click_row(idx)`` or ``click_btn(item)`` reaches the kernel object's ``vue_click_row`` /
``vue_click_btn``; ``on_click`` puts the owner's callback in their place.
"""

import ipyvuetify as v
import traitlets


class QuorixSimpleTable(v.VuetifyTemplate):
    """A read-only table: one header cell per entry of ``headers``, one row per entry of ``desserts``."""

    v_model = traitlets.List([]).tag(sync=True)
    selected = traitlets.List([]).tag(sync=True)
    headers = traitlets.List([]).tag(sync=True)
    desserts = traitlets.List([]).tag(sync=True)
    dense = traitlets.Bool(False).tag(sync=True)
    class_ = traitlets.Unicode("").tag(sync=True)
    style_ = traitlets.Unicode("").tag(sync=True)

    @traitlets.default("template")
    def _template(self):
        return """
<template>
  <v-table :density="dense ? 'compact' : 'default'" :class="class_" :style="style_">
    <thead>
      <tr>
        <th v-for="(header, h) in headers" :key="h" class="text-left">{{ header }}</th>
      </tr>
    </thead>
    <tbody>
      <tr v-for="(row, r) in desserts" :key="r">
        <td v-for="(cell, c) in row" :key="c">{{ cell }}</td>
      </tr>
    </tbody>
  </v-table>
</template>
"""


class QuorixRowSelectableTable(v.VuetifyTemplate):
    """A table whose rows can be clicked; the row at ``selected_idx`` is highlighted.

    A click reports the row's position to the callback given to ``on_click``; the
    highlight moves only when the owner assigns ``selected_idx``.
    """

    v_model = traitlets.List([]).tag(sync=True)
    selected = traitlets.List([]).tag(sync=True)
    headers = traitlets.List([]).tag(sync=True)
    desserts = traitlets.List([]).tag(sync=True)
    selected_idx = traitlets.Int(0).tag(sync=True)
    class_ = traitlets.Unicode("").tag(sync=True)
    style_ = traitlets.Unicode("").tag(sync=True)

    @traitlets.default("template")
    def _template(self):
        return """
<template>
  <v-table :class="class_" :style="style_">
    <thead>
      <tr>
        <th v-for="(header, h) in headers" :key="h" class="text-left">{{ header }}</th>
      </tr>
    </thead>
    <tbody>
      <tr v-for="(row, idx) in desserts" :key="idx" :class="{selected: idx==selected_idx}"
          @click="click_row(idx)">
        <td v-for="(cell, c) in row" :key="c" class="simple-row"
            style="height: 40px !important">{{ cell }}</td>
      </tr>
    </tbody>
  </v-table>
</template>
"""

    def vue_click_row(self, data):
        """Row clicks before ``on_click`` are ignored."""
        return None

    def on_click(self, func):
        """Call ``func`` with the zero-based position of every clicked row."""

        def click_row(data):
            func(data)

        self.vue_click_row = click_row


# The mark-up shared by the register and registered tables: the parameters dialog of each
# row and its action cell.  The action's title and button are filled in once, when the
# classes are made; at run time every dynamic part is a binding to a trait.
_ACTION_TABLE = """
<template>
  <v-table :class="class_" :style="style_">
    <thead>
      <tr>
        <th v-for="(header, h) in headers" :key="h" class="text-left">{{ header }}</th>
        <th>Parameters</th>
        <th>%(title)s</th>
      </tr>
    </thead>
    <tbody>
      <tr v-for="(item, r) in desserts" :key="r">
        <td v-for="(cell, c) in item" :key="c">{{ cell }}</td>
        <td>
          <v-dialog width="500">
            <template v-slot:activator="{ props }">
              <v-btn icon variant="text" class="mx-2" v-bind="props">
                <v-icon color="blue">mdi-text-box-search-outline</v-icon>
              </v-btn>
            </template>
            <v-card>
              <v-card-title class="text-h5 grey lighten-2 bg-grey-lighten-2"
                            style="padding-left: 10px">Model Parameters:</v-card-title>
              <v-divider></v-divider>
              <v-table :class="class_" :style="style_">
                <thead>
                  <tr>
                    <th v-for="(header, h) in ((item_to_edit[item[0]] || {}).headers || [])" :key="h"
                        class="text-left">{{ header }}</th>
                  </tr>
                </thead>
                <tbody>
                  <tr v-for="(row, p) in ((item_to_edit[item[0]] || {}).desserts || [])" :key="p">
                    <td v-for="(cell, c) in row" :key="c">{{ cell }}</td>
                  </tr>
                </tbody>
              </v-table>
            </v-card>
          </v-dialog>
        </td>
        <td>
          %(button)s
        </td>
      </tr>
    </tbody>
  </v-table>
</template>
"""


class QuorixRegisterTable(v.VuetifyTemplate):
    """Candidate models: per row a parameters dialog and a Register button.

    ``item_to_edit`` maps each row's first cell (the model name) to its parameter table,
    {"headers": [...], "desserts": [[...], ...]}; ``disable_click`` disables every
    Register button.
    """

    v_model = traitlets.List([]).tag(sync=True)
    selected = traitlets.List([]).tag(sync=True)
    headers = traitlets.List([]).tag(sync=True)
    desserts = traitlets.List([]).tag(sync=True)
    open_edit_dialog = traitlets.Bool(False).tag(sync=True)
    item_to_edit = traitlets.Dict({}).tag(sync=True)
    class_ = traitlets.Unicode("").tag(sync=True)
    style_ = traitlets.Unicode("").tag(sync=True)
    disable_click = traitlets.Bool(False).tag(sync=True)

    _MARKUP = _ACTION_TABLE % {
        "title": "Register",
        "button": '<v-btn icon variant="text" class="mx-0" :disabled="disable_click" '
                  '@click="click_btn(item)"><v-icon color="blue">mdi-file-edit-outline</v-icon></v-btn>',
    }

    @traitlets.default("template")
    def _template(self):
        return self._MARKUP

    def vue_click_btn(self, data):
        """Button clicks before ``on_click`` are ignored."""
        return None

    def on_click(self, func):
        """Call ``func`` with the row (list of its cell values) whose button was clicked."""

        def click_btn(data):
            func(data)

        self.vue_click_btn = click_btn

    def hide(self):
        if " d-none" not in self.class_:
            self.class_ = self.class_ + " d-none"

    def show(self):
        self.class_ = self.class_.replace(" d-none", "")


class QuorixRegisteredTable(v.VuetifyTemplate):
    """Registered models: per row the parameters dialog and a Delete button."""

    v_model = traitlets.List([]).tag(sync=True)
    selected = traitlets.List([]).tag(sync=True)
    headers = traitlets.List([]).tag(sync=True)
    desserts = traitlets.List([]).tag(sync=True)
    open_edit_dialog = traitlets.Bool(False).tag(sync=True)
    item_to_edit = traitlets.Dict({}).tag(sync=True)
    class_ = traitlets.Unicode("").tag(sync=True)
    style_ = traitlets.Unicode("").tag(sync=True)

    _MARKUP = _ACTION_TABLE % {
        "title": "Delete",
        "button": '<v-btn icon variant="text" class="mx-0" @click="click_btn(item)">'
                  '<v-icon color="red">mdi-delete</v-icon></v-btn>',
    }

    @traitlets.default("template")
    def _template(self):
        return self._MARKUP

    def vue_click_btn(self, data):
        """Button clicks before ``on_click`` are ignored."""
        return None

    def on_click(self, func):
        """Call ``func`` with the row (list of its cell values) whose button was clicked."""

        def click_btn(data):
            func(data)

        self.vue_click_btn = click_btn

    def hide(self):
        if " d-none" not in self.class_:
            self.class_ = self.class_ + " d-none"

    def show(self):
        self.class_ = self.class_.replace(" d-none", "")
