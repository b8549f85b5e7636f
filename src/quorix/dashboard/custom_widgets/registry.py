"""The registry widget: one paged table with a title, breadcrumbs and row actions.

The registry panel draws every page of a tab on one ``RegistryWidget``: it assigns the
columns (``headers``: mappings with "text" and "value", optionally "align" and
"sortable"), the rows (``items``: mappings; a key no column names is ignored, a missing
key shows an empty cell), the ``breadcrumbs`` (mappings with "text", "disabled" and
"href") and the ``title``, and installs the callbacks it needs.

A column whose "value" is one of the action keys shows a button per row instead of a
value; a click calls the matching callback with the whole row:

========================  ============================  =====================
column "value"            callback                      row flag hiding it
========================  ============================  =====================
"view_detail"             ``handle_view_detail_item``    "disable_detail"
"view_processing"         ``handle_view_processing_item``  "disable_processing"
"view_model"              ``handle_view_model_item``     "disable_model"
"view_testsuite"          ``handle_view_testsuite_item``  "disable_testsuite"
"delete"                  ``handle_delete_item``         "disable_delete"
========================  ============================  =====================

Choosing an enabled crumb calls ``handle_go_back`` with its "text".  A callback left at
None makes its click do nothing; an error raised by a callback reaches the widget
library's event handling unchanged.  Cells are shown as text: nothing in a row is read as
mark-up.
"""

import ipyvuetify as v
import traitlets


def _forward(attribute):
    """A template event handler calling the callback held in ``attribute`` with the event's data."""

    def handler(self, data=None):
        callback = getattr(self, attribute)
        if callback is not None:
            callback(data)

    return handler


class RegistryWidget(v.VuetifyTemplate):
    """A titled, paged table whose action cells call back with their row."""

    headers = traitlets.List([]).tag(sync=True)
    items = traitlets.List([]).tag(sync=True)
    breadcrumbs = traitlets.List([]).tag(sync=True)
    title = traitlets.Unicode("").tag(sync=True)

    handle_go_back = None
    handle_view_detail_item = None
    handle_view_processing_item = None
    handle_view_model_item = None
    handle_view_testsuite_item = None
    handle_delete_item = None

    vue_go_back = _forward("handle_go_back")
    vue_view_detail_item = _forward("handle_view_detail_item")
    vue_view_processing_item = _forward("handle_view_processing_item")
    vue_view_model_item = _forward("handle_view_model_item")
    vue_view_testsuite_item = _forward("handle_view_testsuite_item")
    vue_delete_item = _forward("handle_delete_item")

    # Crumbs are buttons, never links: following an "href" would leave the notebook page.
    @traitlets.default("template")
    def _template(self):
        return """
<template>
  <v-card flat class="qx-registry">
    <v-card-title v-if="title" class="text-h6">{{ title }}</v-card-title>
    <div v-if="breadcrumbs.length > 0" class="v-breadcrumbs v-breadcrumbs--density-default">
      <template v-for="(crumb, i) in breadcrumbs" :key="i">
        <span v-if="i > 0" class="v-breadcrumbs-divider">/</span>
        <span v-if="crumb.disabled" class="v-breadcrumbs-item v-breadcrumbs-item--disabled">{{ crumb.text }}</span>
        <a v-else class="v-breadcrumbs-item v-breadcrumbs-item--link text-primary" href="#"
           @click.prevent="go_back(crumb.text)">{{ crumb.text }}</a>
      </template>
    </div>
    <v-data-table :items="items" :items-per-page="10"
                  :headers="headers.map(h => ({title: h.text, key: h.value, align: h.align,
                                               sortable: h.sortable !== false}))">
      <template v-slot:item.view_detail="{ item }">
        <v-btn v-if="!item.disable_detail" icon size="small" variant="text" class="qx-view-detail"
               @click="view_detail_item(item)"><v-icon color="blue">mdi-information-outline</v-icon></v-btn>
      </template>
      <template v-slot:item.view_processing="{ item }">
        <v-btn v-if="!item.disable_processing" icon size="small" variant="text" class="qx-view-processing"
               @click="view_processing_item(item)"><v-icon color="blue">mdi-cog-outline</v-icon></v-btn>
      </template>
      <template v-slot:item.view_model="{ item }">
        <v-btn v-if="!item.disable_model" icon size="small" variant="text" class="qx-view-model"
               @click="view_model_item(item)"><v-icon color="blue">mdi-cube-outline</v-icon></v-btn>
      </template>
      <template v-slot:item.view_testsuite="{ item }">
        <v-btn v-if="!item.disable_testsuite" icon size="small" variant="text" class="qx-view-testsuite"
               @click="view_testsuite_item(item)"><v-icon color="blue">mdi-clipboard-list-outline</v-icon></v-btn>
      </template>
      <template v-slot:item.delete="{ item }">
        <v-btn v-if="!item.disable_delete" icon size="small" variant="text" class="qx-delete"
               @click="delete_item(item)"><v-icon color="red">mdi-delete</v-icon></v-btn>
      </template>
    </v-data-table>
  </v-card>
</template>
"""
