"""Page scripts and waits shared by the dashboard's browser tests (see ``conftest.py``).

- ``wait_page(page, script, arg, check, timeout=60)``: evaluate ``script`` (with ``arg``) on
  the page until ``check`` accepts what it gives; returns that, fails with the last value.
  ``timeout`` is in seconds of an idle machine, stretched by ``tests.slowness``.
- ``chart_script(body, params="chartId")``: a page function reading the chart drawn in the
  area of a chart id; ``body`` sees ``el``, ``inst`` and ``option``; null while none is drawn.
- ``bar_point(horizontal)``: ``([chartId, index]) =>`` the page pixel of the middle of a bar.
- ``CHART_TITLES``: the titles of every chart drawn on the page.
- ``LINKS_THROUGH`` (argument: a chart id): the label lines of a tree chart that one of its
  links is drawn through (a link passing behind a label's ground does not count).
- ``OVERPRINTS`` (argument: a chart id): the texts a chart draws and the pairs of them
  that cover each other.
- ``CUT_TEXTS``: the texts of panel field labels and alerts that their boxes cut.
- ``UNSEEN`` (argument: [a CSS selector, a text]): null while nothing of the selector shows
  that text, else what keeps the first such element from being seen (empty once it is
  inside the window and inside the visible box of every box around it that scrolls).
- ``AREA_STATE``: what one chart area shows, for ``Array.prototype.map`` over chart areas.
- ``fit_problems(page, dialogs_only=False)``: what does not fit in the last cell's output
  (cards, charts, tables, tab labels, chart titles, row tables, headings, open dialogs).
- ``add_tuned_row(nb, page, parameter, fields)``: in the tuning panel, ADD a tuned row, pick
  ``parameter`` and type ``fields`` ((label, text) pairs) into the row's fields.
"""

import time

from tests.slowness import timeout_s


def wait_page(page, script, arg, check, timeout=60):
    """Evaluate ``script`` on ``page`` until ``check`` accepts its value; returns the value."""
    deadline = time.time() + timeout_s(timeout)
    while True:
        got = page.evaluate(script, arg)
        if check(got):
            return got
        assert time.time() < deadline, "the page gives %r" % (got,)
        time.sleep(0.25)


def add_tuned_row(nb, page, parameter, fields):
    """ADD a tuned row in the tuning panel, pick ``parameter`` and fill its fields."""
    page.locator(".qx-add-tuned").click()
    select = page.locator(".qx-tune-param")
    select.wait_for()
    row = page.locator(".v-row.py-2").filter(has=select)

    def field(label):
        return row.locator(".v-text-field").filter(has=page.get_by_text(label, exact=True)).locator("input")

    # the kernel answers the pick with a new row of fields: fill those, not the first
    # parameter's fields they replace
    replaced = field("Min").element_handle()
    nb.pick(select, parameter)
    page.wait_for_function("el => !el.isConnected", arg=replaced)
    for label, value in fields:
        field(label).fill(value)


def chart_script(body, params="chartId"):
    """A page function of ``params`` (naming ``chartId``) that runs ``body`` on the chart
    drawn in the area of that chart id: ``el`` the area, ``inst`` its ECharts instance,
    ``option`` its option; the function gives null while nothing is drawn there."""
    return """(%s) => {
  const el = document.querySelector('.qx-chart[data-qx-chart-id="' + chartId + '"]');
  const inst = el && window.echarts && window.echarts.getInstanceByDom(el);
  if (!inst) return null;
  const option = inst.getOption();
%s
}""" % (params, body)


def bar_point(horizontal):
    """``([chartId, index]) =>`` the page pixel of the middle of bar ``index`` of the bar
    chart drawn in that area (``horizontal``: the bars lie along the x axis)."""
    point = "[value / 2, option.yAxis[0].data[index]]" if horizontal else "[option.xAxis[0].data[index], value / 2]"
    return chart_script("""  const item = option.series[0].data[index];
  const value = (item && typeof item === 'object') ? item.value : item;
  const point = inst.convertToPixel({seriesIndex: 0}, %s);
  const box = el.getBoundingClientRect();
  return [box.left + point[0], box.top + point[1]];""" % point, params="[chartId, index]")


# What both chart probes below read of a chart: ``shown(e)`` (no hidden element above it),
# ``boxOf(e)`` (its box on the chart) and ``texts``, the [text, box] of every shown line of a
# label.
_DRAWN_TEXTS = """  const list = inst.getZr().storage.getDisplayList(true);
  const shown = e => { for (let p = e; p; p = p.parent) if (p.ignore || p.invisible) return false; return true; };
  const boxOf = e => { const r = e.getBoundingRect().clone(), m = e.getComputedTransform();
                       if (m) r.applyTransform(m); return r; };
  const texts = list.filter(e => e.type === 'tspan' && String(e.style.text || '').trim() && shown(e))
    .map(e => [String(e.style.text), boxOf(e)]);
"""

# The texts drawn on the chart of a chart id (one per line of a label; hidden ones left
# out), the pairs of them that cover each other (their boxes share more than a pixel both
# ways) and whether its first drawing has finished; null while nothing is drawn there.
OVERPRINTS = chart_script(_DRAWN_TEXTS + """  const pairs = [];
  for (let i = 0; i < texts.length; i++) {
    for (let j = i + 1; j < texts.length; j++) {
      const a = texts[i][1], b = texts[j][1];
      const w = Math.min(a.x + a.width, b.x + b.width) - Math.max(a.x, b.x);
      const h = Math.min(a.y + a.height, b.y + b.height) - Math.max(a.y, b.y);
      if (w > 1 && h > 1) pairs.push([texts[i][0], texts[j][0]]);
    }
  }
  return {texts: texts.map(t => t[0]), overprints: pairs, finished: el.getAttribute('data-qx-finished') === '1',
          width: inst.getWidth()};""")

LINKS_THROUGH = chart_script(_DRAWN_TEXTS + """  const grounds = [], links = [];
  list.forEach((e, i) => {
    if (!shown(e)) return;
    if (e.type === 'rect' && e.style.fill && e.style.fill !== 'none' && e.style.fill !== 'transparent') grounds.push([i, boxOf(e)]);
    else if (e.type === 'bezier-curve') links.push([i, e]);
  });
  const through = [];
  links.forEach(([i, e]) => {
    const m = e.getComputedTransform();
    for (let k = 1; k < 40; k++) {
      const p = e.pointAt(k / 40);
      const x = m ? m[0] * p[0] + m[2] * p[1] + m[4] : p[0], y = m ? m[1] * p[0] + m[3] * p[1] + m[5] : p[1];
      const hit = texts.find(t => t[1].contain(x, y));
      // a ground drawn after the link, under the point, hides the link there
      if (hit && !grounds.some(g => g[0] > i && g[1].contain(x, y)) && !through.includes(hit[0])) through.push(hit[0]);
    }
  });
  return links.length ? through : null;""")

# The titles of every chart drawn on the page.
CHART_TITLES = """() => Array.from(document.querySelectorAll('.qx-chart')).map(el => {
  const inst = window.echarts && window.echarts.getInstanceByDom(el);
  const title = inst && inst.getOption().title;
  return title && title.length ? title[0].text : null;
})"""

# What one chart area shows: drawn, error, why it waits, painted pixels and series types;
# a WebGL canvas (3-D charts) counts as painted once the chart library drew it.
AREA_STATE = """el => {
  const inst = window.echarts && window.echarts.getInstanceByDom(el);
  const canvas = el.querySelector('canvas');
  let ink = 0;
  const ctx = canvas && canvas.getContext('2d');
  if (ctx) {
    const d = ctx.getImageData(0, 0, canvas.width, canvas.height).data;
    for (let i = 3; i < d.length; i += 4) if (d[i] > 0) ink++;
  } else if (canvas) { ink = 1000; }
  return {drawn: el.getAttribute('data-qx-drawn'), error: el.getAttribute('data-qx-error'),
          waiting: el.getAttribute('data-qx-waiting'), ink: ink,
          types: inst ? inst.getOption().series.map(s => s.type) : null};
}"""


# What is wrong with the layout of the widgets in the output area of the last code cell
# (``fit_problems(page)`` runs it): a list of texts, empty when everything fits.  Checked:
# - cards, charts and tables end inside the output area, charts and tables inside their card;
# - table header cells and tab labels show their whole text;
# - a chart's title does not run under its toolbox icons, nor beyond the chart;
# - a table that scrolls inside its card shows at least five rows, or all it has;
# - headings and field labels do not overprint each other;
# - an open dialog is no wider than the output area, and nothing in it wider than it.
LAYOUT_PROBLEMS = r"""(dialogsOnly) => {
  const problems = [];
  const cells = document.querySelectorAll('.jp-NotebookPanel:not(.lm-mod-hidden) .jp-CodeCell');
  const out = cells[cells.length - 1].querySelector('.jp-OutputArea-output:last-child')
            || cells[cells.length - 1].querySelector('.jp-OutputArea');
  const limit = out.getBoundingClientRect();
  const shown = el => el.offsetParent !== null && el.getBoundingClientRect().width > 0;
  const name = el => {
    const cls = Array.from(el.classList).filter(c => c.startsWith('qx-') || c.startsWith('v-')).slice(0, 2);
    const text = (el.innerText || '').trim().split('\n')[0].slice(0, 40);
    return el.tagName.toLowerCase() + (cls.length ? '.' + cls.join('.') : '') + (text ? ' "' + text + '"' : '');
  };
  const px = v => Math.round(v);
  const inside = (el, box, what) => {
    const r = el.getBoundingClientRect();
    if (r.left < box.left - 1 || r.right > box.right + 1) {
      problems.push(name(el) + ' [' + px(r.left) + ', ' + px(r.right) + '] leaves ' + what + ' ['
                    + px(box.left) + ', ' + px(box.right) + ']');
    }
  };
  const cardOf = el => el.parentElement && el.parentElement.closest('.v-card');
  const dialogs = () => {
    for (const d of document.querySelectorAll('.v-overlay--active.v-dialog > .v-overlay__content')) {
      if (!shown(d)) continue;
      const r = d.getBoundingClientRect();
      if (r.width > limit.width + 1) problems.push('dialog ' + name(d) + ' is ' + px(r.width) + ' px wide in an output area of ' + px(limit.width));
      for (const el of d.querySelectorAll('.v-input, table, .qx-chart')) if (shown(el)) inside(el, r, 'its dialog');
    }
    return problems;
  };
  // an open dialog locks the page's scrolling boxes: only the dialog is measured then
  if (dialogsOnly) return dialogs();
  for (const card of out.querySelectorAll('.v-card')) if (shown(card)) inside(card, limit, 'the output area');
  for (const el of out.querySelectorAll('.qx-chart, table')) {
    if (!shown(el)) continue;
    inside(el, limit, 'the output area');
    const card = cardOf(el);
    if (card) inside(el, card.getBoundingClientRect(), 'its card');
  }
  // whole texts: header cells and tab labels
  const textBox = el => { const range = document.createRange(); range.selectNodeContents(el);
                          return range.getBoundingClientRect(); };
  for (const el of out.querySelectorAll('th, .v-tab')) {
    if (!shown(el) || !el.innerText.trim()) continue;
    const r = el.getBoundingClientRect();
    const t = textBox(el);
    const clipped = Array.from(el.querySelectorAll('*')).concat([el]).some(
      e => e.innerText && e.innerText.trim() && e.scrollWidth > e.clientWidth + 1
           && getComputedStyle(e).overflowX !== 'visible');
    if (t.left < r.left - 1 || t.right > r.right + 1 || clipped) problems.push(name(el) + ' shows part of its text');
  }
  // chart titles and toolbox icons
  for (const el of out.querySelectorAll('.qx-chart')) {
    const inst = shown(el) && window.echarts && window.echarts.getInstanceByDom(el);
    if (!inst || !inst.getViewOfComponentModel) continue;
    const box = type => {
      const model = inst.getModel().getComponent(type);
      const view = model && inst.getViewOfComponentModel(model);
      if (!view || !view.group || view.group.ignore) return null;
      const rect = view.group.getBoundingRect();
      if (!rect || rect.width <= 0 || rect.height <= 0) return null;
      const copy = rect.clone(); view.group.updateTransform();
      if (view.group.transform) copy.applyTransform(view.group.transform);
      return copy;
    };
    const title = box('title'), tools = box('toolbox');
    const said = 'the title of chart ' + (el.getAttribute('data-qx-chart-id') || '') + ' "'
                 + (title ? inst.getOption().title[0].text : '') + '"';
    if (title && tools && title.intersect(tools)) problems.push(said + ' runs under its icons');
    if (title && (title.x < -1 || title.x + title.width > inst.getWidth() + 1)) problems.push(said + ' is cut');
  }
  // row tables that scroll inside their card
  for (const body of out.querySelectorAll('tbody')) {
    const rows = Array.from(body.rows).filter(shown);
    if (!rows.length) continue;
    // the rows show through every box that clips them: the first scrolling box inside
    // their card, and every box up to the output area that hides what overflows it
    const card = body.closest('.v-card');
    let top = -Infinity, bottom = Infinity, scroller = false, clipped = false;
    for (let e = body.parentElement; e && e !== out; e = e.parentElement) {
      const s = getComputedStyle(e);
      const scrolls = s.overflowY === 'auto' || s.overflowY === 'scroll';
      if (s.overflowY === 'visible' || (scrolls && (scroller || !card || !card.contains(e)))) continue;
      if (scrolls) scroller = true;
      if (e.scrollHeight <= e.clientHeight + 1) continue;
      const b = e.getBoundingClientRect();
      top = Math.max(top, b.top); bottom = Math.min(bottom, b.bottom); clipped = true;
    }
    if (!clipped) continue;
    const seen = rows.filter(r => { const b = r.getBoundingClientRect(); return b.top >= top - 1 && b.bottom <= bottom + 1; });
    if (seen.length < Math.min(5, rows.length)) {
      problems.push('a table of ' + rows.length + ' rows shows ' + seen.length + ' in a box of ' + px(bottom - top) + ' px');
    }
  }
  // headings over field labels
  const headings = Array.from(out.querySelectorAll('h1, h2, h3, h4, h5, h6, .v-card-title, .v-card-subtitle, [class*="text-h"], [class*="text-subtitle"]')).filter(shown);
  const labels = Array.from(out.querySelectorAll('.v-label, .v-field-label')).filter(
    el => shown(el) && getComputedStyle(el).visibility !== 'hidden' && getComputedStyle(el).opacity !== '0');
  for (const h of headings) {
    const a = textBox(h);
    for (const l of labels) {
      if (h.contains(l) || l.contains(h)) continue;
      const b = l.getBoundingClientRect();
      const w = Math.min(a.right, b.right) - Math.max(a.left, b.left), hgt = Math.min(a.bottom, b.bottom) - Math.max(a.top, b.top);
      if (w > 2 && hgt > 2) problems.push(name(h) + ' overprints the label ' + name(l));
    }
  }
  return dialogs();
}"""


# The texts of the page's panel field labels and alerts that their boxes cut (an ellipsis,
# or an end hidden by the box).
CUT_TEXTS = """() => Array.from(document.querySelectorAll('.qx-panel .v-field-label, .qx-panel .v-alert__content'))
  .filter(e => e.offsetParent && getComputedStyle(e).visibility !== 'hidden' && getComputedStyle(e).opacity !== '0')
  .filter(e => e.innerText.trim() && e.scrollWidth > e.clientWidth + 1)
  .map(e => e.innerText.trim())"""


UNSEEN = """([selector, text]) => {
  const seen = Array.from(document.querySelectorAll(selector)).find(a => a.innerText.includes(text));
  if (!seen) return null;
  const px = v => Math.round(v), r = seen.getBoundingClientRect();
  const problems = [];
  const outside = (b, what) => {
    if (r.top < b.top - 1 || r.bottom > b.bottom + 1) {
      problems.push(selector + ' [' + px(r.top) + ', ' + px(r.bottom) + '] leaves ' + what + ' [' + px(b.top) + ', ' + px(b.bottom) + ']');
    }
  };
  outside({top: 0, bottom: window.innerHeight}, 'the window');
  for (let e = seen.parentElement; e; e = e.parentElement) {
    const scrolls = /auto|scroll/.test(getComputedStyle(e).overflowY) && e.scrollHeight > e.clientHeight + 1;
    if (scrolls) outside(e.getBoundingClientRect(), 'the box that scrolls it, ' + e.className.split(' ').filter(c => c.startsWith('qx-') || c.startsWith('jp-')).join('.'));
  }
  return problems;
}"""


def fit_problems(page, dialogs_only=False):
    """What does not fit in the last code cell's output (see ``LAYOUT_PROBLEMS``); with
    ``dialogs_only`` only what does not fit in the open dialogs and around them."""
    return page.evaluate(LAYOUT_PROBLEMS, dialogs_only)
