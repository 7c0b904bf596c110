// Tracking script, run by the site's loader after it set ZembriteSiteKey, ZembriteEndpoint and
// ZembriteHosts (the site's allowed hosts). Sends page views (also on pushState, replaceState and
// popstate), heartbeats while visible, clicks, scroll depths and zembrite.track(name, props)
// events in batches, each under an id of its own that its retries keep. Every event of a visit
// carries the visit's first referrer, and only when it is another site's (not the page's host,
// not one of the site's hosts, not under one of them), so moving between pages of the site never
// counts as a referral. Nothing here throws into the host page. This is the readable source:
// the build minifies it into static/js/zembrite-sdk.js, the file that is served.
(function (w, d) {
  'use strict';
  var KEY = w.ZembriteSiteKey, END = w.ZembriteEndpoint;
  if (!KEY || !END || (w.zembrite && w.zembrite.v)) return;
  var IDLE = 18e5, MAX_BYTES = 65536; // 30 min idle ends a visit; the endpoint's body limit
  var maxEvents = 50; // the endpoint's batch limit; halved when a batch is refused as too big
  var queue = [], held = [], timer = 0, backoff = 0, until = 0, stopped = false, landing = true;
  var mem = {}, lastPath, depths;
  var HOSTS = [location.hostname].concat(w.ZembriteHosts || []);

  function safe(f) {
    return function () {
      try {
        return f.apply(this, arguments);
      } catch (e) {}
    };
  }
  function load(k) {
    try {
      var v = JSON.parse(localStorage.getItem(k));
      if (v != null) return v;
    } catch (e) {}
    return mem[k];
  }
  function save(k, v) {
    mem[k] = v;
    try {
      localStorage.setItem(k, JSON.stringify(v));
    } catch (e) {}
  }
  function now() {
    return Date.now();
  }
  function rid() {
    var s = '';
    crypto.getRandomValues(new Uint8Array(16)).forEach(function (b) {
      s += (b | 256).toString(16).slice(1);
    });
    return s;
  }
  function path() {
    return location.pathname + location.search;
  }
  // The host is the page's or one of the site's, or lies under one ("www." aside).
  function own(h) {
    h = h.toLowerCase();
    return HOSTS.some(function (o) {
      o = String(o).toLowerCase().replace(/^www\./, '');
      return o && (h === o || h.slice(-o.length - 1) === '.' + o);
    });
  }

  // The visit, renewed after IDLE; only a visit begun by a page load takes the page's
  // referrer (when another host) and campaign values.
  function visit() {
    var s = load('zb_ses'), t = now();
    if (!s || !s.id || !(t - s.t < IDLE)) {
      s = { id: rid(), r: '', u: {} };
      if (landing) {
        try {
          if (d.referrer && !own(new URL(d.referrer).hostname)) s.r = d.referrer;
          new URLSearchParams(location.search).forEach(function (v, k) {
            if (v && /^utm_(source|medium|campaign|term|content)$/.test(k)) s.u[k] = v;
          });
        } catch (e) {}
      }
    }
    landing = false;
    s.t = t;
    save('zb_ses', s);
    return s;
  }

  function event(type, extra) {
    var s = visit(), v = load('zb_vid'), k;
    if (typeof v !== 'string' || !v) save('zb_vid', (v = rid()));
    var e = { type: type, path: path(), referrer: s.r || '', ts: Math.floor(now() / 1000), visitor_id: v, session_id: s.id };
    for (k in s.u) e[k] = String(s.u[k]);
    for (k in extra) e[k] = extra[k];
    return e;
  }

  function push(e) {
    if (stopped) return;
    queue.push(e);
    if (queue.length > 500) queue.shift();
    if (queue.length >= maxEvents) flush();
    else if (!timer) timer = setTimeout(safe(flush), 1500);
  }

  // The next batch: at most maxEvents events and MAX_BYTES bytes; an event too large alone is
  // dropped. A batch has an id of its own, which every try of it carries: the server stores it
  // once, however many of its tries reach it (a reply cut on the way is no answer).
  function take() {
    var out = [], text = '', t, id = rid();
    while (queue.length && out.length < maxEvents) {
      out.push(queue[0]);
      t = JSON.stringify({ site_key: KEY, sent_at: Math.floor(now() / 1000), batch_id: id, events: out });
      if (new Blob([t]).size > MAX_BYTES) {
        out.pop();
        if (!out.length) queue.shift();
        break;
      }
      text = t;
      queue.shift();
    }
    return { events: out, text: text };
  }

  // Keeps a batch to be sent again as it is (its id with it) and waits before the next try: 5 s,
  // doubled up to 5 minutes. At most 500 events wait with the queue; the oldest batches go first.
  function retry(b) {
    var n = queue.length;
    held.push(b);
    held.forEach(function (h) {
      n += h.events.length;
    });
    while (n > 500 && held.length) n -= held.shift().events.length;
    backoff = Math.min(Math.max(backoff * 2, 5000), 3e5);
    until = now() + backoff;
    clearTimeout(timer);
    timer = setTimeout(safe(flush), backoff);
  }

  // text/plain POSTs (no preflight): a beacon when the page is hidden, else a keepalive fetch.
  // 403 stops the script for this page; 429, 503 and network failures back off.
  function send(b, hidden) {
    try {
      if (hidden && navigator.sendBeacon(END, b.text)) return;
    } catch (e) {}
    fetch(END, { method: 'POST', body: b.text, keepalive: true, credentials: 'omit' }).then(
      safe(function (res) {
        var s = res.status, n = b.events.length;
        if (s === 403) {
          stopped = true;
          queue = [];
          held = [];
        } else if (s === 429 || s === 503) {
          retry(b);
        } else if ((s === 400 || s === 413) && n > 1) {
          // Refused as it is, so stored under no id: its events go again in smaller batches.
          maxEvents = n >> 1;
          queue = b.events.concat(queue);
          flush();
        } else backoff = 0;
      }),
      safe(function () {
        retry(b);
      })
    );
  }

  function flush(hidden) {
    clearTimeout(timer);
    timer = 0;
    if (stopped || !(queue.length || held.length)) return;
    if (!hidden && until > now()) {
      timer = setTimeout(safe(flush), until - now());
      return;
    }
    while (held.length) send(held.shift(), hidden);
    while (queue.length) {
      var b = take();
      if (b.events.length) send(b, hidden);
    }
  }

  function pageview() {
    var p = path();
    if (p === lastPath) return;
    lastPath = p;
    depths = {};
    push(event('pageview'));
  }

  function pageSize() {
    var e = d.documentElement, b = d.body || e;
    return [Math.max(e.scrollWidth, b.scrollWidth, 1), Math.max(e.scrollHeight, b.scrollHeight, 1)];
  }

  function esc(s) {
    return w.CSS && CSS.escape ? CSS.escape(s) : s;
  }

  // Up to five steps (tag, id or two classes, position among same tags), ending at an id.
  function selector(el) {
    var parts = [], n, s, i, same, at, sib;
    for (n = el; n && n.nodeType === 1 && parts.length < 5; n = n.parentElement) {
      s = n.tagName.toLowerCase();
      if (s === 'body' || s === 'html') break;
      if (n.id) {
        parts.unshift(s + '#' + esc(n.id));
        break;
      }
      if (s === 'input') s += '[type=' + (n.getAttribute('type') || 'text') + ']';
      var cls = typeof n.className === 'string' ? n.className.trim().split(/\s+/).slice(0, 2) : [];
      if (cls[0]) s += '.' + cls.map(esc).join('.');
      sib = n.parentElement ? n.parentElement.children : [];
      for (i = same = at = 0; i < sib.length; i++) {
        if (sib[i].tagName === n.tagName) same++;
        if (sib[i] === n) at = same;
      }
      parts.unshift(same > 1 ? s + ':nth-of-type(' + at + ')' : s);
    }
    return parts.join('>').slice(0, 200);
  }

  // Visible text; for form fields only their label attributes, never their value.
  function label(el) {
    var t = /^(INPUT|TEXTAREA|SELECT|OPTION)$/.test(el.tagName) || el.isContentEditable
      ? el.getAttribute('aria-label') || el.getAttribute('title') || ''
      : el.innerText || '';
    return t.replace(/\s+/g, ' ').trim().slice(0, 80);
  }

  function onClick(ev) {
    var t = ev.target;
    if (t && t.nodeType !== 1) t = t.parentElement;
    if (!t || !t.closest) return;
    var el = t.closest('a,button,input,select,textarea,label,summary,[role=button]') || t;
    if (el.type === 'password' && el.tagName === 'INPUT') return;
    var size = pageSize(), r = el.getBoundingClientRect();
    function pm(v, i) {
      return Math.round((v / size[i]) * 1000);
    }
    push(event('click', {
      selector: selector(el),
      text: label(el),
      rx: pm(r.left + w.scrollX, 0),
      ry: pm(r.top + w.scrollY, 1),
      rw: pm(r.width, 0),
      rh: pm(r.height, 1),
      vw: w.innerWidth,
      x: pm(ev.pageX, 0) / 1000,
      y: pm(ev.pageY, 1) / 1000,
    }));
  }

  function onScroll() {
    var pct = ((w.scrollY + w.innerHeight + 2) / pageSize()[1]) * 100;
    [25, 50, 75, 100].forEach(function (m) {
      if (pct >= m && !depths[m]) {
        depths[m] = 1;
        push(event('scroll', { depth: m }));
      }
    });
  }

  function track(name, props) {
    if (!name) return;
    var extra = { event_name: String(name).slice(0, 64) };
    try {
      if (props && typeof props === 'object') extra.props = JSON.parse(JSON.stringify(props));
    } catch (e) {}
    push(event('custom', extra));
  }

  try {
    w.zembrite = { v: 1, track: safe(track) };
    var nav = safe(pageview);
    ['pushState', 'replaceState'].forEach(function (m) {
      var orig = history[m];
      if (typeof orig === 'function')
        history[m] = function () {
          var r = orig.apply(this, arguments);
          nav();
          return r;
        };
    });
    w.addEventListener('popstate', nav);
    d.addEventListener('click', safe(onClick), true);
    w.addEventListener('scroll', safe(onScroll), { passive: true });
    d.addEventListener('visibilitychange', safe(function () {
      if (d.visibilityState === 'hidden') flush(true);
    }));
    w.addEventListener('pagehide', safe(function () {
      flush(true);
    }));
    setInterval(safe(function () {
      if (d.visibilityState === 'visible') push(event('heartbeat'));
    }), 15000);
    pageview();
  } catch (e) {}
})(window, document);
