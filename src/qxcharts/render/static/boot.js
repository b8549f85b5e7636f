/* qxcharts page loader: every chart output carries it; defined once per page.
   The chart library (ECharts and the drawing runtime, ECharts-GL for 3-D charts) travels
   in one output of the page only, packed (gzip, base64).  Every chart waits for the
   libraries it needs, whichever output of the page brings them and in whatever order the
   outputs are rendered; a page whose outputs bring none (their carrier was cleared) takes
   them from this browser's own store, where every page that loaded them left a copy.
   Nothing is fetched from the network. */
(function (w) {
  "use strict";
  if (w.__qxBoot && w.__qxBoot.v === 1) return;
  var B = { v: 1, libs: {}, patience: 4000 };
  var AFTER = { gl: "echarts" };
  function has(name) {
    if (name === "echarts") return typeof w.echarts !== "undefined";
    if (name === "runtime") return !!(w.__qxcharts && w.__qxcharts.version === 1);
    if (name === "gl") return !!w.__qx_gl;
    return false;
  }
  // state 0: nobody brought it yet, 1: loading, 2: loaded
  function slot(name) {
    var s = B.libs[name];
    if (!s) {
      s = B.libs[name] = { state: 0 };
      s.promise = new Promise(function (ok) { s.ok = ok; });
    }
    if (!s.state && has(name)) { s.state = 2; s.ok(); }
    return s;
  }
  B.slot = slot;
  function unpack(b64) {
    var raw = atob(b64), bytes = new Uint8Array(raw.length);
    for (var i = 0; i < raw.length; i++) bytes[i] = raw.charCodeAt(i);
    var stream = new Blob([bytes]).stream().pipeThrough(new DecompressionStream("gzip"));
    return new Response(stream).text();
  }
  // One transaction on this browser's store of the libraries; resolves null on any failure.
  function idb(mode, work) {
    return new Promise(function (done) {
      try {
        var rq = w.indexedDB.open("qxcharts", 1);
        rq.onupgradeneeded = function () { rq.result.createObjectStore("lib"); };
        rq.onerror = function (e) { if (e && e.preventDefault) e.preventDefault(); done(null); };
        rq.onblocked = function () { done(null); };
        rq.onsuccess = function () {
          var db = rq.result, req = null;
          try {
            var tx = db.transaction("lib", mode);
            req = work(tx.objectStore("lib"));
            tx.oncomplete = function () { db.close(); done(req ? req.result : null); };
            tx.onerror = tx.onabort = function (e) {
              if (e && e.preventDefault) e.preventDefault();
              db.close(); done(null);
            };
          } catch (err) { db.close(); done(null); }
        };
      } catch (err) { done(null); }
    });
  }
  function keep(name, ver, b64) {
    idb("readonly", function (st) { return st.get(name); }).then(function (old) {
      if (!old || old.ver !== ver) {
        idb("readwrite", function (st) { return st.put({ ver: ver, b64: b64 }, name); });
      }
    });
  }
  // Loads a packed library unless the page has it or is loading it already.
  B.provide = function (name, ver, b64, fromStore) {
    var s = slot(name);
    if (s.state) return s.promise;
    s.state = 1;
    var before = AFTER[name] ? slot(AFTER[name]).promise : Promise.resolve();
    before.then(function () { return unpack(b64); }).then(function (src) {
      if (!has(name)) {
        if (name === "gl") w.__qx_gl = 1;
        // AMD/CommonJS loaders hidden (classic Notebook's RequireJS): the library sets its global
        (new Function("define", "module", "exports", src)).call(w);
      }
      s.state = 2; s.error = null; s.ok();
      if (!fromStore) keep(name, ver, b64);
    }).catch(function (err) {
      s.state = 0; s.error = String((err && err.message) || err);
    });
    return s.promise;
  };
  B.fromStore = function (name, ver) {
    var s = slot(name);
    if (s.state || s.looked) return;
    s.looked = true;
    idb("readonly", function (st) { return st.get(name); }).then(function (v) {
      if (v && v.b64 && v.ver === ver && !slot(name).state) B.provide(name, v.ver, v.b64, true);
    });
  };
  B.need = function (names, vers) {
    var slots = names.map(slot);
    setTimeout(function () { names.forEach(function (n) { B.fromStore(n, vers && vers[n]); }); }, 0);
    return Promise.all(slots.map(function (s) { return s.promise; }));
  };
  B.missing = function (names) {
    return names.filter(function (n) { return !slot(n).state; });
  };
  // Draws the chart `uid` of the output holding `here` once its libraries are on the page.
  B.draw = function (uid, gl, vers, here) {
    var root = here && here.parentNode;
    function find(id) { return (root && root.querySelector("#" + id)) || document.getElementById(id); }
    var holder = find("qx-" + uid), dataEl = find("qx-data-" + uid);
    if (!holder || !dataEl) return;
    var names = gl ? ["echarts", "runtime", "gl"] : ["echarts", "runtime"];
    var drawn = false;
    B.need(names, vers).then(function () {
      drawn = true;
      if (holder.getAttribute("data-qx-waiting")) {
        holder.removeAttribute("data-qx-waiting");
        holder.textContent = "";
      }
      w.__qxcharts.draw(uid, holder, dataEl);
    });
    setTimeout(function () {
      if (drawn) return;
      var why = names.map(function (n) { return slot(n).error; }).filter(Boolean)[0];
      holder.setAttribute("data-qx-waiting", why ? "error" : "library");
      holder.textContent = why ? "The chart library could not be loaded: " + why
        : "The chart waits for the chart library, which no output of this page holds: " +
          "run this cell again to draw it.";
    }, B.patience);
  };
  w.__qxBoot = B;
})(window);
