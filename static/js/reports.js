// Behaviour of the report pages: the dashboard trend chart and split bars, ranking bars, numbers
// and durations in a readable form, the realtime page refreshing itself from its API, the
// heatmap layers, and the funnel form's step rows. Every page shows its figures without it.
(function () {
  'use strict';

  function each(selector, fn, root) {
    Array.prototype.forEach.call((root || document).querySelectorAll(selector), fn);
  }

  function num(v) {
    var n = Number(v);
    return isFinite(n) ? n : 0;
  }

  function pad2(n) {
    return (n < 10 ? '0' : '') + n;
  }

  function duration(sec) {
    var s = Math.round(num(sec));
    if (s < 60) return s + 's';
    var m = Math.floor(s / 60);
    if (m < 60) return m + 'm ' + pad2(s % 60) + 's';
    return Math.floor(m / 60) + 'h ' + pad2(m % 60) + 'm';
  }

  function initNumbers(root) {
    each('[data-num]', function (el) {
      el.textContent = window.ZbCharts ? window.ZbCharts.formatNumber(el.textContent) : el.textContent;
    }, root);
    each('[data-duration]', function (el) {
      el.textContent = duration(el.getAttribute('data-duration'));
    }, root);
  }

  // Bars of a ranking table against its largest value.
  function initRankBars(root) {
    each('[data-rank]', function (table) {
      var cells = table.querySelectorAll('td[data-value]');
      var max = 0;
      Array.prototype.forEach.call(cells, function (td) {
        max = Math.max(max, num(td.getAttribute('data-value')));
      });
      Array.prototype.forEach.call(cells, function (td) {
        var bar = td.parentNode.querySelector('[data-bar]');
        if (bar) bar.style.width = (max > 0 ? (100 * num(td.getAttribute('data-value'))) / max : 0) + '%';
      });
    }, root);
  }

  // A split bar and the percentages of its legend, in the same card.
  function initSplits() {
    each('[data-split]', function (split) {
      var segs = split.querySelectorAll('[data-value]');
      var total = 0;
      Array.prototype.forEach.call(segs, function (s) {
        total += num(s.getAttribute('data-value'));
      });
      var card = split.closest('.card') || split.parentNode;
      var pcts = card.querySelectorAll('[data-pct]');
      Array.prototype.forEach.call(segs, function (s, i) {
        var share = total > 0 ? (100 * num(s.getAttribute('data-value'))) / total : 0;
        s.style.width = share + '%';
        s.title = share.toFixed(1) + '%';
        if (pcts[i]) pcts[i].textContent = share.toFixed(share < 10 ? 1 : 0) + '%';
      });
    });
  }

  // Days from..to (YYYY-MM-DD), computed in UTC so that no daylight-saving change skips a day.
  function daysBetween(from, to) {
    var out = [];
    var a = Date.UTC(+from.slice(0, 4), +from.slice(5, 7) - 1, +from.slice(8, 10));
    var b = Date.UTC(+to.slice(0, 4), +to.slice(5, 7) - 1, +to.slice(8, 10));
    for (var t = a; t <= b && out.length < 400; t += 86400000) {
      var d = new Date(t);
      out.push(d.getUTCFullYear() + '-' + pad2(d.getUTCMonth() + 1) + '-' + pad2(d.getUTCDate()));
    }
    return out;
  }

  // Every day of the range (or every hour of the day) gets a point; missing ones count 0. The
  // hours and their labels are the site's (slots: the day's hours as the server gives them).
  function trendPoints(kind, rows, from, to, slots) {
    var points = [];
    if (kind === 'daily') {
      var byDay = {};
      rows.forEach(function (r) {
        byDay[r.day] = r;
      });
      daysBetween(from, to).forEach(function (day) {
        var r = byDay[day] || {};
        points.push({ label: day.slice(5), title: day, pv: num(r.pv), uv: num(r.uv), sessions: num(r.sessions) });
      });
      return points;
    }
    var byHour = {};
    var labels = {};
    rows.forEach(function (r) {
      byHour[r.hour_ts] = r;
      if (r.hour) labels[r.hour_ts] = r.hour;
    });
    var hours = [];
    if (slots && slots.length) {
      slots.forEach(function (s) {
        hours.push(s.hour_ts);
        labels[s.hour_ts] = s.hour;
      });
    } else {
      var midnight = new Date(+from.slice(0, 4), +from.slice(5, 7) - 1, +from.slice(8, 10)).getTime() / 1000;
      for (var h = Math.floor(midnight / 3600) * 3600; h < midnight + 86400; h += 3600) hours.push(h);
    }
    rows.forEach(function (r) {
      if (hours.indexOf(r.hour_ts) < 0) hours.push(r.hour_ts);
    });
    hours.sort(function (a, b) {
      return a - b;
    });
    hours.forEach(function (hts) {
      var r = byHour[hts] || {};
      var label = labels[hts];
      if (!label) {
        var d = new Date(hts * 1000);
        label = pad2(d.getHours()) + ':' + pad2(d.getMinutes());
      }
      points.push({ label: label, title: from + ' ' + label, pv: num(r.pv), uv: num(r.uv_approx), sessions: num(r.sessions) });
    });
    return points;
  }

  // The list in a box's JSON script element (empty when it is missing or not valid).
  function jsonList(box, selector) {
    var data = box.querySelector(selector);
    try {
      return JSON.parse((data && data.textContent) || 'null') || [];
    } catch (e) {
      return [];
    }
  }

  function initTrend() {
    each('[data-trend]', function (box) {
      var rows = jsonList(box, 'script[data-points]');
      var kind = box.getAttribute('data-trend');
      if (!rows.length) {
        var empty = document.createElement('div');
        empty.className = 'chart-empty';
        empty.textContent = box.getAttribute('data-empty') || '';
        box.appendChild(empty);
        return;
      }
      if (!window.ZbCharts) return;
      var slots = jsonList(box, 'script[data-hours]');
      var points = trendPoints(kind, rows, box.getAttribute('data-day-from'), box.getAttribute('data-day-to'), slots);
      window.ZbCharts.trend(box, points, {
        series: [
          { key: 'pv', label: box.getAttribute('data-label-pv'), cls: 'pv', area: true },
          { key: 'uv', label: box.getAttribute('data-label-uv'), cls: 'uv' },
        ],
        extra: [{ key: 'sessions', label: box.getAttribute('data-label-sessions') }],
      });
    });
  }

  // The realtime page asks its API every few seconds while it is visible.
  function initRealtime() {
    each('[data-realtime]', function (box) {
      var api = box.getAttribute('data-api');
      var every = Math.max(5, num(box.getAttribute('data-every')) || 10) * 1000;
      var status = box.querySelector('[data-status]');
      var tbody = box.querySelector('[data-hot-pages]');
      var timer = null;

      function setText(field, value) {
        each('[data-field="' + field + '"]', function (el) {
          el.textContent = window.ZbCharts ? window.ZbCharts.formatNumber(value) : String(value);
        }, box);
      }
      function renderPages(pages) {
        if (!tbody) return;
        tbody.textContent = '';
        if (!pages.length) {
          var tr = document.createElement('tr');
          var td = document.createElement('td');
          td.colSpan = 3;
          td.className = 'empty';
          td.textContent = box.getAttribute('data-label-empty') || '';
          tr.appendChild(td);
          tbody.appendChild(tr);
          return;
        }
        pages.forEach(function (p) {
          var tr = document.createElement('tr');
          var path = document.createElement('td');
          path.className = 'path';
          path.title = path.textContent = String(p.dim_key);
          var count = document.createElement('td');
          count.className = 'num';
          count.setAttribute('data-value', num(p.pv));
          count.textContent = window.ZbCharts ? window.ZbCharts.formatNumber(p.pv) : String(num(p.pv));
          var share = document.createElement('td');
          share.className = 'share-col';
          share.innerHTML = '<div class="bar"><span data-bar></span></div>';
          tr.appendChild(path);
          tr.appendChild(count);
          tr.appendChild(share);
          tbody.appendChild(tr);
        });
        initRankBars(box);
      }
      function refresh() {
        fetch(api, { credentials: 'same-origin', headers: { Accept: 'application/json' } })
          .then(function (res) {
            return res.json();
          })
          .then(function (body) {
            if (!body || !body.success || !body.data) throw new Error('no data');
            var d = body.data;
            ['online', 'uv_5m', 'today_pv', 'today_uv'].forEach(function (f) {
              setText(f, num(d[f]));
            });
            renderPages(d.hot_pages || []);
            // The server gives the time in the site's zone, the zone the page names.
            if (status) status.textContent = (box.getAttribute('data-label-updated') || '') + ' ' + String(d.updated || '');
            box.setAttribute('data-refreshed', String(d.ts));
          })
          .catch(function () {
            if (status) status.textContent = box.getAttribute('data-label-offline') || '';
          });
      }
      function schedule() {
        clearInterval(timer);
        timer = document.hidden ? null : setInterval(refresh, every);
      }
      document.addEventListener('visibilitychange', function () {
        if (!document.hidden) refresh();
        schedule();
      });
      refresh();
      schedule();
    });
  }

  function initHeatmap() {
    each('[data-heat]', function (canvas) {
      var max = 0;
      each('.cell', function (c) {
        max = Math.max(max, num(c.style.getPropertyValue('--c')));
      }, canvas);
      if (max > 0) canvas.style.setProperty('--max', String(max));
      each('input[data-layer]', function (input) {
        var layer = canvas.querySelector('[data-layer-el="' + input.getAttribute('data-layer') + '"]');
        input.addEventListener('change', function () {
          if (layer) layer.hidden = !input.checked;
        });
      });
    });
    each('[data-bands]', function (card) {
      var spans = card.querySelectorAll('[data-band-value]');
      var max = 0;
      Array.prototype.forEach.call(spans, function (s) {
        max = Math.max(max, num(s.getAttribute('data-band-value')));
      });
      Array.prototype.forEach.call(spans, function (s) {
        s.style.width = (max > 0 ? (100 * num(s.getAttribute('data-band-value'))) / max : 0) + '%';
      });
    });
    each('form[data-autosubmit]', function (form) {
      var button = form.querySelector('[data-autosubmit-button]');
      if (button) button.hidden = true;
      each('select', function (select) {
        select.addEventListener('change', function () {
          form.submit();
        });
      }, form);
    });
  }

  // Step rows: one more row up to the limit; rows left empty are not sent.
  function initFunnelForm() {
    each('form[data-funnel-form]', function (form) {
      var rows = form.querySelector('[data-step-rows]');
      var add = form.querySelector('[data-add-step]');
      var max = num(form.getAttribute('data-max-steps')) || 8;
      if (!rows || !add) return;
      add.hidden = false;
      function count() {
        return rows.querySelectorAll('[data-step-row]').length;
      }
      add.addEventListener('click', function () {
        if (count() >= max) return;
        var last = rows.querySelector('[data-step-row]:last-child');
        var row = last.cloneNode(true);
        var n = count() + 1;
        each('input', function (input) {
          input.value = '';
        }, row);
        each('[id]', function (el) {
          el.id = el.id.replace(/-\d+$/, '-' + n);
        }, row);
        each('label[for]', function (label) {
          label.htmlFor = label.htmlFor.replace(/-\d+$/, '-' + n);
        }, row);
        row.querySelector('[data-step-no]').textContent = String(n);
        rows.appendChild(row);
        add.hidden = count() >= max;
        var first = row.querySelector('select');
        if (first) first.focus();
      });
      form.addEventListener('submit', function () {
        each('[data-step-row]', function (row) {
          var value = row.querySelector('input[name=step_value]');
          if (value && !value.value.trim()) {
            each('select, input', function (field) {
              field.disabled = true;
            }, row);
          }
        }, rows);
      });
    });
  }

  function initConfirm() {
    each('form[data-confirm]', function (form) {
      form.addEventListener('submit', function (ev) {
        if (!window.confirm(form.getAttribute('data-confirm'))) ev.preventDefault();
      });
    });
  }

  // A table wider than its card scrolls sideways; keyboard users reach it with Tab and scroll it
  // with the arrow keys.
  function initScrollRegions() {
    function mark() {
      each('.table-wrap', function (wrap) {
        if (wrap.scrollWidth > wrap.clientWidth + 1) wrap.setAttribute('tabindex', '0');
        else wrap.removeAttribute('tabindex');
      });
    }
    mark();
    window.addEventListener('resize', mark);
  }

  function init() {
    initTrend();
    initSplits();
    initRankBars();
    initNumbers();
    initRealtime();
    initHeatmap();
    initFunnelForm();
    initConfirm();
    initScrollRegions();
  }

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', init);
  else init();
})();
