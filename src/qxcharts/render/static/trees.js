/* qxcharts runtime, trees: the node labels of a top-down tree stand apart.  A depth whose
   labels are wider than the room between its nodes has them turned to run along the
   tree's depth (a leaf's down from the leaf, an inner node's up towards its parent); the
   margin under the tree grows to hold the turned leaf labels; a label that still meets
   another is hidden (the node's tooltip names it).  Used by the page runtime and by the
   image export, so it needs nothing of a page. */
var __qxTrees = (function () {
  "use strict";
  var GAP = 6;       // room kept between two labels side by side
  var OFFSET = 4;    // from a node's symbol to its turned label
  var VERTICAL = ["TB", "BT", "vertical"];

  function isVertical(s) {
    return !!s && s.type === "tree" && VERTICAL.indexOf(s.orient) >= 0;
  }

  function labelOf(el) {
    if (!el) return null;
    var path = el.getSymbolPath ? el.getSymbolPath() : null;
    return (path && path.getTextContent && path.getTextContent()) || (el.getTextContent && el.getTextContent());
  }

  function isLeaf(node) {
    return !node.children || !node.children.length || node.isExpand === false;
  }

  // {data, depths: {depth: "flat" | "turn"}} of series `index` as drawn now.
  function arrangement(chart, index, cache) {
    var model = chart.getModel().getSeriesByIndex(index);
    if (!model) return null;
    var data = model.getData();
    var key = chart.getWidth() + "x" + chart.getHeight();
    if (cache.data === data && cache.key === key) return cache;
    var levels = {};
    data.tree.root.eachNode(function (node) {
      var at = data.getItemLayout(node.dataIndex);
      var label = labelOf(data.getItemGraphicEl(node.dataIndex));
      if (!at || !label) return;
      var box = label.getBoundingRect();
      (levels[node.depth] = levels[node.depth] || []).push({ x: at.x, width: box.width });
    });
    var depths = {};
    Object.keys(levels).forEach(function (depth) {
      var row = levels[depth].sort(function (a, b) { return a.x - b.x; });
      var turn = false;
      for (var i = 1; i < row.length && !turn; i++) {
        turn = row[i].x - row[i - 1].x < (row[i].width + row[i - 1].width) / 2 + GAP;
      }
      depths[depth] = turn ? "turn" : "flat";
    });
    cache.data = data; cache.key = key; cache.depths = depths;
    return cache;
  }

  // The labelLayout of a tree series: its labels turned where their depth needs it.
  function layout(getChart, index) {
    var cache = {};
    return function (params) {
      var chart = getChart();
      var found = chart && !(chart.isDisposed && chart.isDisposed()) && arrangement(chart, index, cache);
      var node = found && found.data.tree.getNodeByDataIndex(params.dataIndex);
      if (!node || found.depths[node.depth] !== "turn") return { hideOverlap: true };
      var r = params.rect, x = r.x + r.width / 2;
      return isLeaf(node)
        ? { x: x, y: r.y + r.height + OFFSET, rotate: -90, align: "left", verticalAlign: "middle", hideOverlap: true }
        : { x: x, y: r.y - OFFSET, rotate: -90, align: "right", verticalAlign: "middle", hideOverlap: true };
    };
  }

  // Before the option is set: every top-down tree gets its label layout.
  function prepare(option, getChart) {
    (option.series || []).forEach(function (s, index) {
      if (isVertical(s) && s.labelLayout === undefined) s.labelLayout = layout(getChart, index);
    });
  }

  function pixels(value, whole) {
    if (typeof value === "number") return value;
    if (typeof value === "string" && /%$/.test(value)) return parseFloat(value) * whole / 100;
    var n = parseFloat(value);
    return isNaN(n) ? 0 : n;
  }

  // After the option is drawn (again after every resize): the margins above and under
  // each top-down tree hold the root's label and the leaf labels, and are never less than
  // the chart gave it.  Returns whether a margin changed (drawn again then).
  // ``slack`` (default 1) stretches the measured labels, for a renderer that draws text
  // wider than it measures it.
  var margins = new WeakMap();  // option -> {series index: the margins it was given}
  function fit(chart, option, slack) {
    if (chart.isDisposed && chart.isDisposed()) return false;
    slack = slack || 1;
    var changes = [], changed = false, height = chart.getHeight();
    var given = margins.get(option) || {};
    margins.set(option, given);
    (option.series || []).forEach(function (s, index) {
      changes.push({});
      if (!isVertical(s) || s.orient === "BT") return;
      var found = arrangement(chart, index, {});
      if (!found) return;
      if (!(index in given)) given[index] = { top: s.top === undefined ? "12%" : s.top,
                                              bottom: s.bottom === undefined ? "12%" : s.bottom };
      var data = found.data, top = pixels(s.top === undefined ? "12%" : s.top, height);
      var bottom = pixels(s.bottom === undefined ? "12%" : s.bottom, height);
      var over = -Infinity, below = -Infinity, radius = (typeof s.symbolSize === "number" ? s.symbolSize : 7) / 2;
      // where the nodes come to rest (the elements may still be on their way there)
      data.tree.root.eachNode(function (node) {
        var at = data.getItemLayout(node.dataIndex), label = labelOf(data.getItemGraphicEl(node.dataIndex));
        if (!at || !label) return;
        var y = top + at.y, box = label.getBoundingRect().clone();
        box.width *= slack; box.height *= slack;
        if (node.parentNode === data.tree.root && !isLeaf(node)) {
          // how far the root's label reaches above the chart (the root moves with the margin;
          // the data's own root is a virtual one above the drawn root)
          var turned = found.depths[node.depth] === "turn";
          over = Math.max(over, radius + OFFSET + (turned ? box.width : box.height) + GAP - y);
        } else if (isLeaf(node)) {
          // how far a leaf's label reaches below the chart (the deepest leaves move with
          // the margin)
          var long = found.depths[node.depth] === "turn" ? box.width : box.height;
          below = Math.max(below, y + radius + OFFSET + long + GAP - height);
        }
      });
      var want = {
        top: Math.max(pixels(given[index].top, height), over === -Infinity ? 0 : top + over),
        bottom: Math.max(pixels(given[index].bottom, height), below === -Infinity ? 0 : bottom + below)
      };
      [["top", top], ["bottom", bottom]].forEach(function (side) {
        if (Math.abs(want[side[0]] - side[1]) > 1) {
          s[side[0]] = changes[index][side[0]] = Math.ceil(want[side[0]]);
          changed = true;
        }
      });
    });
    if (changed) chart.setOption({ series: changes });
    return changed;
  }

  return { prepare: prepare, fit: fit };
})();
