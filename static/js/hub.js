// The update hub on the console dashboard. Notices come from /admin/notices-proxy and are shown
// as text only (never inserted as markup); the update prompt appears when /admin/version-check
// reports a newer version that is not suppressed, and its buttons snooze it for a day or skip
// that version through /admin/version-dismiss. Once a call has settled, the notices box carries
// data-hub-notices ("shown" or "unavailable") and the prompt data-hub-version="checked".
(function () {
  'use strict';

  function getJSON(url) {
    return fetch(url, {
      credentials: 'same-origin',
      headers: { Accept: 'application/json', 'X-Requested-With': 'XMLHttpRequest' }
    }).then(function (res) {
      if (!res.ok) throw new Error('status ' + res.status);
      return res.json();
    });
  }

  function text(v) {
    if (v === null || v === undefined) return '';
    if (typeof v === 'string') return v.trim();
    if (typeof v === 'number' || typeof v === 'boolean') return String(v);
    return '';
  }

  function first(obj, keys) {
    for (var i = 0; i < keys.length; i++) {
      var t = text(obj[keys[i]]);
      if (t) return t;
    }
    return '';
  }

  // Only absolute http and https addresses become links.
  function safeLink(raw) {
    if (!raw) return '';
    try {
      var u = new URL(raw, window.location.href);
      return u.protocol === 'http:' || u.protocol === 'https:' ? u.href : '';
    } catch (e) {
      return '';
    }
  }

  // The notices of a reply: data itself when it is a list, else the first list among its
  // usual members.
  function noticeList(reply) {
    var data = reply && typeof reply === 'object' ? reply.data : null;
    if (Array.isArray(data)) return data;
    if (data && typeof data === 'object') {
      var keys = ['notices', 'list', 'items', 'rows'];
      for (var i = 0; i < keys.length; i++) if (Array.isArray(data[keys[i]])) return data[keys[i]];
    }
    return [];
  }

  function renderNotices(root, reply) {
    var status = root.querySelector('[data-hub-status]');
    var list = root.querySelector('[data-hub-list]');
    var notices = noticeList(reply).filter(function (n) {
      return n && typeof n === 'object';
    });
    list.textContent = '';
    notices.forEach(function (n) {
      var title = first(n, ['title', 'name', 'subject']);
      var body = first(n, ['content', 'summary', 'body', 'message', 'text']);
      var when = first(n, ['date', 'published_at', 'created_at', 'time']);
      var href = safeLink(first(n, ['url', 'link', 'href']));
      if (!title && !body) return;
      var li = document.createElement('li');
      li.className = 'hub-notice';
      var head = document.createElement(href ? 'a' : 'strong');
      head.className = 'hub-notice-title';
      head.textContent = title || body;
      if (href) {
        head.href = href;
        head.target = '_blank';
        head.rel = 'noopener noreferrer';
      }
      li.appendChild(head);
      if (when) {
        var time = document.createElement('span');
        time.className = 'muted hub-notice-date';
        time.textContent = when;
        li.appendChild(time);
      }
      if (title && body) {
        var p = document.createElement('p');
        p.className = 'hub-notice-body';
        p.textContent = body;
        li.appendChild(p);
      }
      list.appendChild(li);
    });
    list.hidden = !list.firstChild;
    status.hidden = !!list.firstChild;
    if (!list.firstChild) status.textContent = root.getAttribute('data-text-empty') || '';
  }

  function showUnavailable(root) {
    var status = root.querySelector('[data-hub-status]');
    root.querySelector('[data-hub-list]').hidden = true;
    status.hidden = false;
    status.textContent = root.getAttribute('data-text-unavailable') || '';
  }

  function fill(pattern, values) {
    var i = 0;
    return pattern.replace(/%s/g, function () {
      return i < values.length ? values[i++] : '';
    });
  }

  function setupPrompt(box, reply) {
    var data = reply && typeof reply === 'object' ? reply.data : null;
    if (!data || typeof data !== 'object' || data.suppress_prompt === true) return;
    var latest = text(data.latest);
    if (!latest || data.has_update !== true) return;
    var current = text(data.current);
    var line = box.querySelector('[data-hub-update-text]');
    line.textContent = fill(line.getAttribute('data-pattern') || '%s', [latest, current]);
    var error = box.querySelector('[data-hub-dismiss-error]');
    Array.prototype.forEach.call(box.querySelectorAll('[data-hub-dismiss]'), function (btn) {
      btn.addEventListener('click', function () {
        var type = btn.getAttribute('data-hub-dismiss');
        var url = '/admin/version-dismiss?type=' + encodeURIComponent(type);
        if (type === 'version') url += '&v=' + encodeURIComponent(latest);
        btn.disabled = true;
        getJSON(url)
          .then(function (res) {
            if (!res || res.success !== true) throw new Error('refused');
            box.hidden = true;
          })
          .catch(function () {
            error.textContent = error.getAttribute('data-text') || '';
            error.hidden = false;
            btn.disabled = false;
          });
      });
    });
    box.hidden = false;
  }

  function start() {
    var root = document.querySelector('[data-hub]');
    if (root) {
      getJSON('/admin/notices-proxy')
        .then(function (reply) {
          renderNotices(root, reply);
          root.setAttribute('data-hub-notices', 'shown');
        })
        .catch(function () {
          showUnavailable(root);
          root.setAttribute('data-hub-notices', 'unavailable');
        });
    }
    var box = document.querySelector('[data-hub-update]');
    if (box) {
      getJSON('/admin/version-check')
        .then(function (reply) {
          setupPrompt(box, reply);
        })
        .catch(function () {})
        .then(function () {
          box.setAttribute('data-hub-version', 'checked');
        });
    }
  }

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
  else start();
})();
