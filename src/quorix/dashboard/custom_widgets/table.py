"""Table widgets of the dashboard: Vuetify templates whose state lives in synchronised traits.

The tables only show their traits and forward clicks; the panels that own them fill the
traits and decide what a click means.  A click written in the mark-up as
``click_row(idx)`` or ``click_btn(item)`` reaches the kernel object's ``vue_click_row`` /
``vue_click_btn``; ``on_click`` puts the owner's callback in their place.
"""

import textwrap

import ipyvuetify as v
import traitlets

from quorix.dashboard.custom_widgets._shared import VISIBILITY, layout_traits, template_default, with_members


def _row_table_traits():
    """The traits of the tables whose rows are lists of cells (``desserts``)."""
    return {"v_model": traitlets.List([]).tag(sync=True), "selected": traitlets.List([]).tag(sync=True),
            "headers": traitlets.List([]).tag(sync=True), "desserts": traitlets.List([]).tag(sync=True),
            **layout_traits()}


def _parameter_traits():
    """The traits of a table with a parameters dialog per row."""
    return {"open_edit_dialog": traitlets.Bool(False).tag(sync=True),
            "item_to_edit": traitlets.Dict({}).tag(sync=True),
            # the key of the row whose parameters dialog is open, else None
            "open_parameters": traitlets.Any(None).tag(sync=True)}


def _clicks(call, doc):
    """The click forwarding of a table whose mark-up calls ``call(<data>)``.

    Calls before ``on_click`` are ignored; ``on_click(func)`` puts ``func`` in their place
    on this table only (``doc`` says what it receives).
    """

    def ignore(self, data):
        return None

    ignore.__doc__ = "Clicks before ``on_click`` are ignored."

    def on_click(self, func):
        def forward(data):
            func(data)

        setattr(self, "vue_" + call, forward)

    on_click.__doc__ = doc
    return {"vue_" + call: ignore, "on_click": on_click}


# The parameters dialog of a row: its icon button opens the table that ``item_to_edit``
# holds under the row's ``key`` ({"headers": [...], "desserts": [[...], ...]}).  Its content
# is drawn outside the widget's area, where JupyterLab takes Escape for its own shortcuts and
# keys do not travel on to Vuetify's own Escape handling once the dialog holds the focus: the
# content keeps JupyterLab's shortcuts out and closes the dialog on Escape itself.
_PARAMETERS_DIALOG = """<v-dialog width="%(width)s" :model-value="open_parameters === %(key)s"
          @update:model-value="open_parameters = $event ? %(key)s : null"
          :content-props="{'data-lm-suppress-shortcuts': '',
                           onKeydown: e => { if (e.key === 'Escape') open_parameters = null; }}">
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
          <th v-for="(header, h) in ((item_to_edit[%(key)s] || {}).headers || [])" :key="h"
              class="text-left">{{ header }}</th>
        </tr>
      </thead>
      <tbody>
        <tr v-for="(row, p) in ((item_to_edit[%(key)s] || {}).desserts || [])" :key="p">
          <td v-for="(cell, c) in row" :key="c">{{ cell }}</td>
        </tr>
      </tbody>
    </v-table>
  </v-card>
</v-dialog>"""


def _parameters_dialog(key, width, indent):
    return textwrap.indent(_PARAMETERS_DIALOG % {"key": key, "width": width}, " " * indent)


@with_members(_row_table_traits)
class QuorixSimpleTable(v.VuetifyTemplate):
    """A read-only table: one header cell per entry of ``headers``, one row per entry of ``desserts``."""

    dense = traitlets.Bool(False).tag(sync=True)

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


@with_members(_row_table_traits, _clicks("click_row", "Call ``func`` with the zero-based position of every clicked row."))
class QuorixRowSelectableTable(v.VuetifyTemplate):
    """A table whose rows can be clicked; the row at ``selected_idx`` is highlighted.

    A click reports the row's position to the callback given to ``on_click``; the
    highlight moves only when the owner assigns ``selected_idx``.
    """

    selected_idx = traitlets.Int(0).tag(sync=True)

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
          style="cursor: pointer" @click="click_row(idx)">
        <td v-for="(cell, c) in row" :key="c" class="simple-row"
            style="height: 40px !important">{{ cell }}</td>
      </tr>
    </tbody>
  </v-table>
</template>
"""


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
%(dialog)s
        </td>
        <td>
          %(button)s
        </td>
      </tr>
    </tbody>
  </v-table>
</template>
"""


def _action_table(title, button):
    """The members of a register or registered table whose action column is ``title``."""
    markup = _ACTION_TABLE % {"title": title, "button": button, "dialog": _parameters_dialog("item[0]", "500", 10)}
    return {"_MARKUP": markup, "_template": template_default(markup), **VISIBILITY,
            **_clicks("click_btn", "Call ``func`` with the row (list of its cell values) whose button was clicked.")}


@with_members(_row_table_traits, _parameter_traits, _action_table(
    "Register", '<v-btn icon variant="text" class="mx-0" :disabled="disable_click" '
                '@click="click_btn(item)"><v-icon color="blue">mdi-file-edit-outline</v-icon></v-btn>'))
class QuorixRegisterTable(v.VuetifyTemplate):
    """Candidate models: per row a parameters dialog and a Register button.

    ``item_to_edit`` maps each row's first cell (the model name) to its parameter table,
    {"headers": [...], "desserts": [[...], ...]}; ``disable_click`` disables every
    Register button.
    """

    disable_click = traitlets.Bool(False).tag(sync=True)


@with_members(_row_table_traits, _parameter_traits, _action_table(
    "Delete", '<v-btn icon variant="text" class="mx-0" @click="click_btn(item)">'
              '<v-icon color="red">mdi-delete</v-icon></v-btn>'))
class QuorixRegisteredTable(v.VuetifyTemplate):
    """Registered models: per row the parameters dialog and a Delete button."""


# The four data tables below are Vuetify data tables: paged (five rows a page at first) and
# sortable by a header click.  Their ``headers`` are column descriptors {"text", "value"}
# and their ``items`` row mappings; a descriptor whose "value" is "delete", "register" or
# "param" makes that column show the row's action instead of a value.  Every action hands
# the whole row mapping back to the kernel.
_DATA_HEADERS = ':headers="headers.map(h => ({title: h.text, key: h.value}))"'

# Kernel-side settings of the model tables' sort are applied again whenever they change; a
# header click re-sorts the page without writing them back.
_SORT_SCRIPT = """
<script>
module.exports = {
  data() {
    return {sorting: []};
  },
  watch: {
    sort_metric: {handler() { this.apply_sort(); }, immediate: true},
    sort_asc: {handler() { this.apply_sort(); }},
  },
  methods: {
    apply_sort() {
      this.sorting = this.sort_metric ? [{key: this.sort_metric, order: this.sort_asc ? 'desc' : 'asc'}] : [];
    },
  },
};
</script>
"""


def _data_table_traits():
    """The traits of the data tables whose rows are mappings (``items``)."""
    return {"headers": traitlets.List([]).tag(sync=True),
            "items": traitlets.List(default_value=None, allow_none=True).tag(sync=True),
            "item": traitlets.Any(None).tag(sync=True),
            "title": traitlets.Unicode("Datasets").tag(sync=True),
            **layout_traits()}


def _model_table_traits():
    """The sort and the action switch of the model tables."""
    return {"sort_metric": traitlets.Unicode("").tag(sync=True),
            "sort_asc": traitlets.Bool(True).tag(sync=True),
            "disable_btn": traitlets.Bool(False).tag(sync=True)}


def _delete_item(self, item=None):
    """The delete icon of a row: hand the row to ``handle_delete_item``."""
    self.handle_delete_item(item)


_DELETE_ITEM = {"handle_delete_item": None, "vue_delete_item": _delete_item}


@with_members(_data_table_traits, _DELETE_ITEM)
class QuorixSelectDatasetTable(v.VuetifyTemplate):
    """Data sets of which one row at a time can be ticked, with a delete icon per row.

    Rows are told apart by their "name".  A tick or untick calls
    ``handle_select_dataset_func`` with {"item": row, "value": ticked?}; the ticks shown
    follow ``selected`` (rows matched by "name"), which only the kernel side writes.  The
    delete icon calls ``handle_delete_item`` with the row.
    """

    selected = traitlets.List([]).tag(sync=True)

    handle_select_dataset_func = None

    def vue_select_dataset(self, ds=None):
        """A tick or untick of a row: hand it to ``handle_select_dataset_func``."""
        self.handle_select_dataset_func(ds)

    @traitlets.default("template")
    def _template(self):
        return """
<template>
  <v-data-table %s :items="items || []" :class="class_" :style="style_" :items-per-page="5"
                show-select select-strategy="single" item-value="name" v-model="ticked"
                @update:model-value="on_tick">
    <template v-slot:item.delete="{ item }">
      <v-icon color="red" @click="delete_item(item)">mdi-delete</v-icon>
    </template>
  </v-data-table>
</template>
<script>
module.exports = {
  data() {
    return {ticked: []};
  },
  watch: {
    selected: {handler(rows) { this.ticked = (rows || []).map(row => row.name); }, immediate: true,
               deep: true},
  },
  methods: {
    on_tick(names) {
      const rows = this.items || [];
      if (names.length > 0) {
        const name = names[names.length - 1];
        this.select_dataset({item: rows.find(row => row.name === name), value: true});
      } else {
        const before = (this.selected || []).map(row => row.name);
        const row = rows.find(row => before.includes(row.name));
        this.select_dataset({item: row, value: false});
      }
      // the ticks shown follow `selected`: the handler decides whether they change
      this.$nextTick(() => { this.ticked = (this.selected || []).map(row => row.name); });
    },
  },
};
</script>
""" % _DATA_HEADERS


@with_members(_data_table_traits, _DELETE_ITEM)
class QuorixDatasetTable(v.VuetifyTemplate):
    """Data sets with a delete icon per row (``handle_delete_item`` gets the row)."""

    @traitlets.default("template")
    def _template(self):
        return """
<template>
  <v-data-table %s :items="items || []" :class="class_" :style="style_" :items-per-page="5"
                item-value="name">
    <template v-slot:item.delete="{ item }">
      <v-icon color="red" @click="delete_item(item)">mdi-delete</v-icon>
    </template>
  </v-data-table>
</template>
""" % _DATA_HEADERS


@with_members(_data_table_traits, _model_table_traits,
              _clicks("click_btn", "Call ``func`` with the row mapping whose register icon was clicked."))
class QuorixRegisterDataTable(v.VuetifyTemplate):
    """A sortable result table with a register icon per row.

    ``sort_metric`` names the column to sort by; ``sort_asc`` true sorts it in descending
    order (the name is kept as the panels use it).  While ``disable_btn`` is true the icons
    are disabled and send nothing.  ``on_click`` receives the clicked row mapping.
    """

    @traitlets.default("template")
    def _template(self):
        return """
<template>
  <v-data-table %s :items="items || []" :class="class_" :style="style_" :items-per-page="5"
                v-model:sort-by="sorting">
    <template v-slot:item.register="{ item }">
      <v-icon color="blue" :disabled="disable_btn"
              @click="!disable_btn && click_btn(item)">mdi-file-edit-outline</v-icon>
    </template>
  </v-data-table>
</template>
""" % _DATA_HEADERS + _SORT_SCRIPT


@with_members(_data_table_traits, _model_table_traits, _parameter_traits,
              _clicks("click_btn", "Call ``func`` with the row mapping whose delete icon was clicked."))
class QuorixRegisteredDataTable(v.VuetifyTemplate):
    """A sortable table of models with a parameters dialog and a delete icon per row.

    The dialog of a row shows the table that ``item_to_edit`` holds under the row's
    "Model" value ({"headers": [...], "desserts": [[...], ...]}).  ``disable_btn``
    disables the delete icons only; ``on_click`` receives the clicked row mapping.
    """

    @traitlets.default("template")
    def _template(self):
        return """
<template>
  <v-data-table %s :items="items || []" :class="class_" :style="style_" :items-per-page="5"
                v-model:sort-by="sorting">
    <template v-slot:item.param="{ item }">
%s
    </template>
    <template v-slot:item.delete="{ item }">
      <v-icon color="red" :disabled="disable_btn"
              @click="!disable_btn && click_btn(item)">mdi-delete</v-icon>
    </template>
  </v-data-table>
</template>
""" % (_DATA_HEADERS, _parameters_dialog("item.Model", "500px", 6)) + _SORT_SCRIPT
