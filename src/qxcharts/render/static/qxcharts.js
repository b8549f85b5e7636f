/* qxcharts page runtime: draws the option trees embedded as JSON blocks. Defined once per page. */
(function () {
  "use strict";
  if (window.__qxcharts && window.__qxcharts.version === 1) return;
  var qx = { version: 1, charts: {}, clicks: {} };

  function encode(text) {
    return String(text).replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;")
      .replace(/"/g, "&quot;").replace(/'/g, "&#39;");
  }
  function fmtNumber(v, p) {
    if (typeof v !== "number" || !isFinite(v) || p === null || p === undefined) return v;
    return Number(v.toFixed(p)).toString();
  }
  function fmtValue(v, p) {
    if (Array.isArray(v)) return v.map(function (e) { return fmtNumber(e, p); }).join(", ");
    if (v && typeof v === "object" && "value" in v) return fmtValue(v.value, p);
    return fmtNumber(v, p);
  }
  function tooltipFormatter(p) {
    return function (params) {
      var list = Array.isArray(params) ? params : [params];
      var out = [];
      for (var i = 0; i < list.length; i++) {
        var e = list[i];
        var head = (i === 0 && e.seriesName && e.seriesName.indexOf("series") !== 0)
          ? encode(e.seriesName) + "<br/>" : "";
        var name = (e.name !== undefined && e.name !== null && e.name !== "") ? encode(e.name) + ": " : "";
        var value = (e.seriesType === "heatmap" && Array.isArray(e.value))
          ? fmtNumber(e.value[e.value.length - 1], p) : fmtValue(e.value, p);
        out.push(head + (e.marker || "") + name + encode(value));
      }
      return out.join("<br/>");
    };
  }
  function findArea(chartId, except) {
    var all = document.querySelectorAll(".qx-chart");
    var found = null;
    for (var i = 0; i < all.length; i++) {
      if (all[i] !== except && all[i].getAttribute("data-qx-chart-id") === chartId) found = all[i];
    }
    return found;
  }
  function applyFormatters(option, meta) {
    (meta.formatters || []).forEach(function (f) {
      var axes = option[f.axis];
      var ax = f.index === null ? axes : (axes || [])[f.index];
      if (!ax) return;
      ax.axisLabel = ax.axisLabel || {};
      try {
        ax.axisLabel.formatter = Function.apply(null, f.arguments.concat([f.body]));
      } catch (err) { console.error("qxcharts: bad axis formatter", err); }
    });
  }
  // `pristine` is the option as JSON text, taken before any function was put in.
  function popupFeature(pristine, meta) {
    return {
      show: true, title: "Pop out",
      icon: "path://M4,4H20V20H4Z M10,4V2H22V14H20",
      onclick: function () {
        var back = document.createElement("div");
        back.style.cssText = "position:fixed;left:0;top:0;right:0;bottom:0;z-index:10000;" +
          "background:rgba(0,0,0,0.4);display:flex;align-items:center;justify-content:center";
        var box = document.createElement("div");
        box.style.cssText = "background:#fff;width:90vw;height:85vh;position:relative;padding:8px";
        var close = document.createElement("button");
        close.textContent = "\u00d7";
        close.style.cssText = "position:absolute;right:6px;top:4px;z-index:2;font-size:18px";
        var area = document.createElement("div");
        area.style.cssText = "width:100%;height:100%";
        box.appendChild(close); box.appendChild(area); back.appendChild(box);
        document.body.appendChild(back);
        var copy = JSON.parse(pristine);
        build(copy, meta, false);
        var inner = draw(area, copy, null);
        close.onclick = function () { inner.dispose(); back.remove(); };
      }
    };
  }
  function build(option, meta, withPopup) {
    var pristine = JSON.stringify(option);
    applyFormatters(option, meta);
    if (option.tooltip && meta.precision !== null && meta.precision !== undefined) {
      option.tooltip.formatter = tooltipFormatter(meta.precision);
    }
    if (option.toolbox && option.toolbox.feature) {
      if (withPopup && meta.popup) option.toolbox.feature.myQxPopup = popupFeature(pristine, meta);
    }
    return option;
  }
  // Draws a built option into `target`: trees fitted to the size drawn, again on resizes.
  function draw(target, option, renderer) {
    var chart = null;
    __qxTrees.prepare(option, function () { return chart; });
    chart = window.echarts.init(target, null, renderer ? { renderer: renderer } : undefined);
    chart.setOption(option);
    __qxTrees.fit(chart, option);
    if (window.ResizeObserver) {
      var watch = new ResizeObserver(function () {
        // a chart drawn again in its area is disposed of: its watch ends
        if (chart.isDisposed()) { watch.disconnect(); return; }
        chart.resize();
        __qxTrees.fit(chart, option);
      });
      watch.observe(target);
    }
    return chart;
  }
  function clickInput(params) {
    var selected = params.name;
    if ((selected === undefined || selected === "") && Array.isArray(params.value)) selected = params.value[0];
    return { selected: selected, value: params.value, seriesName: params.seriesName,
             name: params.name, dataIndex: params.dataIndex };
  }
  // Draws one {option, meta} description into `target`; returns the ECharts instance.
  qx.renderSpec = function (target, spec, onClick) {
    var meta = spec.meta || {}, option = spec.option || {};
    var old = window.echarts.getInstanceByDom(target);
    if (old) old.dispose();
    build(option, meta, true);
    var chart = draw(target, option, "canvas");
    if (meta.event) {
      chart.on("click", function (params) {
        var input = clickInput(params);
        qx.clicks[meta.event.event_id] = input;
        if (onClick) onClick(meta.event, input);
        target.dispatchEvent(new CustomEvent("qxcharts-click", {
          bubbles: true, detail: { event_id: meta.event.event_id, link_id: meta.event.link_id, input: input } }));
      });
    }
    var drawn = chart.getOption().series;
    target.setAttribute("data-qx-drawn", String(drawn ? drawn.length : 0));
    // Marked once the first drawing, animation included, is complete.
    chart.on("finished", function () { target.setAttribute("data-qx-finished", "1"); });
    return chart;
  };
  // `holder` and `dataEl` may be given by the caller: a notebook may detach an output
  // from the document (windowed notebooks) before the library has loaded.
  qx.draw = function (uid, holder, dataEl) {
    holder = holder || document.getElementById("qx-" + uid);
    dataEl = dataEl || document.getElementById("qx-data-" + uid);
    if (!holder || !dataEl) return;
    try {
      if (typeof window.echarts === "undefined") throw new Error("ECharts is not loaded");
      var spec = JSON.parse(dataEl.textContent);
      var target = holder;
      if (spec.meta.link_id !== null && spec.meta.link_id !== undefined) {
        var area = findArea(String(spec.meta.link_id), holder);
        if (area) { holder.parentNode.style.display = "none"; target = area; }
      }
      qx.charts[uid] = qx.renderSpec(target, spec, null);
    } catch (err) {
      holder.setAttribute("data-qx-error", String(err && err.message || err));
      holder.textContent = "Chart could not be drawn: " + (err && err.message || err);
      console.error("qxcharts:", err);
    }
  };
  // Draws once the page's library promise (see the loader) has settled.
  qx.whenLoaded = function (uid, gl) {
    var q = window.__qxLoad || {};
    var ready = (gl ? q.gl : q.echarts) || Promise.resolve();
    var holder = document.getElementById("qx-" + uid);
    var dataEl = document.getElementById("qx-data-" + uid);
    ready.then(function () { qx.draw(uid, holder, dataEl); }, function (err) {
      if (holder) {
        holder.setAttribute("data-qx-error", "ECharts could not be loaded: " + err);
        holder.textContent = "ECharts could not be loaded: " + (err && err.message || err);
      }
    });
  };
  qx.encode = encode;
  window.__qxcharts = qx;
})();
