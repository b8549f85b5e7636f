"""The navigation frame of a dashboard panel.

A light grey card with a permanent drawer on its left (logo, title, an optional data-set
select, the menu entries and an optional settings entry) and, right of the drawer, one
scrolling area showing the widget in ``right_widget``.  The frame holds no logic: its owner
fills the traits and answers the two events through ``handle_select_dataset_func`` (called
with the newly chosen data set) and ``handle_switch_tab`` (called with the position of the
clicked menu entry); while a handler is None its event does nothing.
"""

import ipyvuetify as v
import traitlets
from ipywidgets import widget_serialization


class PanelContainerWidget(v.VuetifyTemplate):
    """Drawer with title, data-set select and menu, beside a scrolling area for one widget."""

    title = traitlets.Unicode("Panel", allow_none=True).tag(sync=True)
    menus = traitlets.List([]).tag(sync=True)
    settings = traitlets.List([]).tag(sync=True)
    active_menu = traitlets.Int(0, allow_none=True).tag(sync=True)
    navigator_height = traitlets.Unicode("600px", allow_none=True).tag(sync=True)
    open_snackbar = traitlets.Bool(False, allow_none=True).tag(sync=True)
    status = traitlets.Unicode("init", allow_none=True).tag(sync=True)
    show_dataset_selection = traitlets.Bool(True, allow_none=True).tag(sync=True)
    datasets = traitlets.List([]).tag(sync=True)
    selected_dataset = traitlets.Unicode(None, allow_none=True).tag(sync=True)
    disable_dataset_selection = traitlets.Bool(False, allow_none=True).tag(sync=True)
    right_widget = traitlets.Any(None, allow_none=True).tag(sync=True, **widget_serialization)
    logo_widget = traitlets.Any(None, allow_none=True).tag(sync=True, **widget_serialization)

    handle_select_dataset_func = None
    handle_switch_tab = None

    def vue_select_dataset(self, dataset=None):
        """The select's change: hand the newly chosen data set to the owner (if it has a handler)."""
        if self.handle_select_dataset_func is not None:
            self.handle_select_dataset_func(dataset)

    def vue_click_menu(self, menu_idx):
        """A menu click: hand the entry's position to the owner (if it has a handler)."""
        if self.handle_switch_tab is not None:
            self.handle_switch_tab(menu_idx)

    # The drawer takes 21 % of the card, the scrolling area the rest.  The settings entry
    # shows the fixed text "title" whenever ``settings`` has any entry.
    @traitlets.default("template")
    def _template(self):
        return """
<template>
  <v-card :height="navigator_height" style="margin: 0px 1px 1px 1px;" class="m-1" color="#F4F4F4">
    <v-layout style="height: 100%">
      <v-navigation-drawer absolute permanent location="left" width="21%" color="#F4F4F4">
        <template v-slot:prepend>
          <v-list-item>
            <template v-slot:prepend>
              <v-avatar><jupyter-widget v-if="logo_widget" :widget="logo_widget"></jupyter-widget></v-avatar>
            </template>
            <v-list-item-title>{{ title }}</v-list-item-title>
          </v-list-item>
        </template>
        <v-divider></v-divider>
        <v-container v-if="show_dataset_selection" class="pb-0">
          <v-list-subheader class="pl-0" style="height: 30px;">Dataset</v-list-subheader>
          <v-select :items="datasets" v-model="selected_dataset" label="Select Dataset"
                    :disabled="disable_dataset_selection" variant="outlined" density="compact"
                    class="m-0"
                    @update:model-value="selected_dataset = $event; select_dataset(selected_dataset)">
          </v-select>
        </v-container>
        <template v-if="menus.length > 0">
          <v-divider></v-divider>
          <v-list density="compact">
            <v-list-item v-for="(menu, idx) in menus" :key="idx" link active-class="" color="primary"
                         :active="active_menu === idx" @click="active_menu = idx; click_menu(idx)">
              <template v-slot:prepend><v-icon>{{ menu.icon }}</v-icon></template>
              <v-list-item-title>{{ menu.text }}</v-list-item-title>
            </v-list-item>
          </v-list>
        </template>
        <template v-if="settings.length > 0">
          <v-divider></v-divider>
          <v-list density="compact">
            <v-list-item link>
              <template v-slot:prepend><v-icon>mdi-check</v-icon></template>
              <v-list-item-title>title</v-list-item-title>
            </v-list-item>
          </v-list>
        </template>
      </v-navigation-drawer>
      <div :style="{height: navigator_height, marginLeft: '21%', overflowY: 'scroll', padding: '5px',
                    width: '79%'}">
        <jupyter-widget v-if="right_widget" :widget="right_widget"></jupyter-widget>
      </div>
    </v-layout>
  </v-card>
</template>
"""
