// Small SVG charts of the report pages, drawn by our own code: a trend of one or two series with
// a value grid, thinned axis labels and hover (or touch) values. window.ZbCharts.trend(container,
// points, options) draws into container and redraws when its width changes.
//   points:  [{label: 'May 6', title: '2024-05-06', pv: 12, uv: 7, sessions: 8}, ...]
//   options: {series: [{key: 'pv', label: 'Views', cls: 'pv', area: true}, ...], extra: [{key, label}]}
(function () {
  'use strict';

  var NS = 'http://www.w3.org/2000/svg';
  var PAD = { top: 12, right: 10, bottom: 26, left: 40 };

  function svg(name, attrs, parent) {
    var node = document.createElementNS(NS, name);
    Object.keys(attrs || {}).forEach(function (k) {
      node.setAttribute(k, attrs[k]);
    });
    if (parent) parent.appendChild(node);
    return node;
  }

  // Counts in groups of three ("100,000"), as the server writes them, whatever the browser's
  // language; a figure already grouped is read back first.
  function formatNumber(n) {
    var v = Math.round(Number(String(n).replace(/,/g, '')) || 0);
    var digits = String(Math.abs(v)).replace(/\B(?=(\d{3})+(?!\d))/g, ',');
    return (v < 0 ? '-' : '') + digits;
  }

  // The value axis of counts up to top: a whole step of 1, 2 or 5 times a power of ten, the
  // smallest that covers top in at most four steps, and the number of steps.
  function countAxis(top) {
    var want = Math.max(top, 1) / 4;
    var step = 1;
    for (var p = 1; step < want; p *= 10) {
      var found = [1, 2, 5].map(function (m) { return m * p; }).filter(function (v) { return v >= want; });
      step = found.length ? found[0] : 10 * p;
    }
    return { step: step, steps: Math.max(1, Math.ceil(top / step)) };
  }

  function short(n) {
    if (n >= 1e6) return (n / 1e6).toFixed(n >= 1e7 ? 0 : 1).replace(/\.0$/, '') + 'M';
    if (n >= 1e4) return (n / 1e3).toFixed(0) + 'k';
    return String(n);
  }

  function draw(container, points, options) {
    var old = container.querySelector('svg');
    if (old) old.remove();
    var oldTip = container.querySelector('.tip');
    if (oldTip) oldTip.remove();

    var width = Math.max(container.clientWidth, 240);
    var height = container.clientWidth < 500 ? 200 : 240;
    var plotW = width - PAD.left - PAD.right;
    var plotH = height - PAD.top - PAD.bottom;
    var root = svg('svg', { viewBox: '0 0 ' + width + ' ' + height, width: width, height: height, 'aria-hidden': 'true' });
    container.appendChild(root);

    var top = 0;
    points.forEach(function (p) {
      options.series.forEach(function (s) {
        top = Math.max(top, Number(p[s.key]) || 0);
      });
    });
    var axis = countAxis(top);
    var max = axis.step * axis.steps;
    var n = points.length;
    var x = function (i) {
      return PAD.left + (n === 1 ? plotW / 2 : (i * plotW) / (n - 1));
    };
    var y = function (v) {
      return PAD.top + plotH - ((Number(v) || 0) / max) * plotH;
    };

    // Value grid: a line at every step, with its value.
    for (var g = 0; g <= axis.steps; g++) {
      var gy = PAD.top + (plotH * g) / axis.steps;
      svg('line', { class: 'grid-line', x1: PAD.left, x2: width - PAD.right, y1: gy, y2: gy }, root);
      var label = svg('text', { class: 'axis value-axis', x: PAD.left - 6, y: gy + 4, 'text-anchor': 'end' }, root);
      label.textContent = short(axis.step * (axis.steps - g));
    }
    // Axis labels, thinned so that they never overlap.
    var every = Math.max(1, Math.ceil(n / Math.max(1, Math.floor(plotW / 56))));
    points.forEach(function (p, i) {
      if (i % every !== 0 && i !== n - 1) return;
      if (i === n - 1 && i % every !== 0 && n > 1 && x(i) - x(i - (i % every)) < 56) return;
      var t = svg('text', { class: 'axis', x: x(i), y: height - 8, 'text-anchor': 'middle' }, root);
      t.textContent = p.label;
    });

    options.series.forEach(function (s) {
      var d = points
        .map(function (p, i) {
          return (i ? 'L' : 'M') + x(i).toFixed(1) + ' ' + y(p[s.key]).toFixed(1);
        })
        .join(' ');
      if (s.area && n > 1)
        svg('path', { class: 'area', d: d + ' L' + x(n - 1).toFixed(1) + ' ' + y(0) + ' L' + x(0).toFixed(1) + ' ' + y(0) + ' Z' }, root);
      svg('path', { class: 'line-' + s.cls, d: d }, root);
      if (n <= 40)
        points.forEach(function (p, i) {
          svg('circle', { class: 'dot-' + s.cls, cx: x(i), cy: y(p[s.key]), r: 2.5 }, root);
        });
    });

    // Hover values: a guide, a dot per series and a tip; touch works the same way.
    var guide = svg('line', { class: 'guide', y1: PAD.top, y2: PAD.top + plotH, visibility: 'hidden' }, root);
    var marks = options.series.map(function (s) {
      return svg('circle', { class: 'dot-' + s.cls, r: 4.5, visibility: 'hidden' }, root);
    });
    var hit = svg('rect', { class: 'hit', x: PAD.left - 8, y: 0, width: plotW + 16, height: height }, root);
    var tip = document.createElement('div');
    tip.className = 'tip';
    tip.hidden = true;
    container.appendChild(tip);

    function show(i) {
      var p = points[i];
      guide.setAttribute('x1', x(i));
      guide.setAttribute('x2', x(i));
      guide.setAttribute('visibility', 'visible');
      marks.forEach(function (m, k) {
        m.setAttribute('cx', x(i));
        m.setAttribute('cy', y(p[options.series[k].key]));
        m.setAttribute('visibility', 'visible');
      });
      tip.textContent = '';
      var head = document.createElement('strong');
      head.textContent = p.title || p.label;
      tip.appendChild(head);
      options.series.concat(options.extra || []).forEach(function (s) {
        var line = document.createElement('div');
        if (s.cls) {
          var key = document.createElement('span');
          key.className = 'swatch swatch-' + s.cls;
          line.appendChild(key);
        }
        line.appendChild(document.createTextNode(s.label + ': ' + formatNumber(p[s.key])));
        tip.appendChild(line);
      });
      tip.hidden = false;
      var left = x(i) + 12;
      if (left + tip.offsetWidth > width) left = x(i) - tip.offsetWidth - 12;
      tip.style.left = Math.max(0, left) + 'px';
    }
    function hide() {
      guide.setAttribute('visibility', 'hidden');
      marks.forEach(function (m) {
        m.setAttribute('visibility', 'hidden');
      });
      tip.hidden = true;
    }
    function nearest(ev) {
      var box = root.getBoundingClientRect();
      var px = ((ev.clientX - box.left) * width) / box.width;
      if (n === 1) return 0;
      return Math.max(0, Math.min(n - 1, Math.round(((px - PAD.left) * (n - 1)) / plotW)));
    }
    hit.addEventListener('pointermove', function (ev) {
      show(nearest(ev));
    });
    hit.addEventListener('pointerdown', function (ev) {
      show(nearest(ev));
    });
    hit.addEventListener('pointerleave', hide);
    container.chartShow = show;
  }

  function trend(container, points, options) {
    var width = -1;
    function redraw() {
      if (container.clientWidth === width) return;
      width = container.clientWidth;
      draw(container, points, options);
    }
    redraw();
    if (window.ResizeObserver) new ResizeObserver(redraw).observe(container);
    else window.addEventListener('resize', redraw);
  }

  window.ZbCharts = { trend: trend, countAxis: countAxis, formatNumber: formatNumber };
})();
