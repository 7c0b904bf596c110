// The IP-library page: the data files from /admin/ipgeo-status, the hub's offers from
// /admin/ipgeo-check, and a download started with /admin/ipgeo-download whose progress bar follows
// /admin/ipgeo-download-status until the task ends. Every text from a reply is set as text.
(function () {
  'use strict';

  var POLL_MS = 1000;

  function init(box) {
    var csrf = box.getAttribute('data-csrf') || '';
    var panel = document.querySelector('[data-ipgeo-progress]');
    var flashBox = document.querySelector('[data-flash]');
    var pollTimer = null;
    var offers = {};
    var running = false;

    function t(name) {
      return box.getAttribute('data-t-' + name) || '';
    }
    function flash(text, ok) {
      if (!flashBox) return;
      flashBox.textContent = text || '';
      flashBox.className = 'alert ' + (ok ? 'ok' : 'error');
      flashBox.hidden = !text;
    }
    function row(kind) {
      return box.querySelector('[data-ipgeo-row="' + kind + '"]');
    }
    function cell(kind, name) {
      var r = row(kind);
      return r && r.querySelector('[data-' + name + ']');
    }
    function call(method, url, body) {
      var headers = { Accept: 'application/json', 'X-Requested-With': 'XMLHttpRequest' };
      var init = { method: method, credentials: 'same-origin', headers: headers };
      if (method === 'POST') {
        headers['X-CSRF-Token'] = csrf;
        headers['Content-Type'] = 'application/x-www-form-urlencoded';
        init.body = body || '';
      }
      return fetch(url, init).then(function (res) {
        return res.json().catch(function () {
          return { success: false, message: res.status + ' ' + res.statusText };
        });
      });
    }
    function time(seconds) {
      return seconds > 0 ? new Date(seconds * 1000).toLocaleString() : '-';
    }
    function bytes(n) {
      if (!(n > 0)) return '0 B';
      var units = ['B', 'KiB', 'MiB', 'GiB'];
      var i = 0;
      while (n >= 1024 && i < units.length - 1) {
        n /= 1024;
        i++;
      }
      return (i ? n.toFixed(1) : String(n)) + ' ' + units[i];
    }
    function badge(text, kind) {
      var b = document.createElement('span');
      b.className = 'badge ' + kind;
      b.textContent = text;
      return b;
    }

    function showFile(kind, info) {
      if (!info || !row(kind)) return;
      cell(kind, 'file-path').textContent = info.path || '';
      var state = cell(kind, 'file-state');
      state.textContent = '';
      state.appendChild(info.exists ? badge(t('present'), 'ok') : badge(t('missing'), 'warn'));
      cell(kind, 'file-size').textContent = info.exists ? bytes(info.size_bytes) : '-';
      cell(kind, 'file-modified').textContent = time(info.modified_at);
    }

    function showOffer(kind, result) {
      var c = cell(kind, 'hub-state');
      if (!c) return;
      var button = row(kind).querySelector('[data-ipgeo-download]');
      offers[kind] = result;
      c.textContent = '';
      if (result.error) {
        c.textContent = result.error;
        button.disabled = true;
        return;
      }
      if (!result.available || !result.hub) {
        c.textContent = t('none');
        button.disabled = true;
        return;
      }
      var label = { latest: t('latest'), outdated: t('outdated'), missing: t('status-missing') }[result.status] || '';
      c.appendChild(badge(label, result.status === 'latest' ? 'ok' : 'warn'));
      var detail = document.createElement('div');
      detail.className = 'muted';
      detail.textContent = [result.hub.title, result.hub.release_date, bytes(result.hub.size_bytes)]
        .filter(function (x) { return x; }).join(' · ');
      c.appendChild(detail);
      button.disabled = !result.updatable || running;
    }

    function showDownload(d) {
      if (!panel || !d) return;
      running = d.state === 'running';
      Array.prototype.forEach.call(box.querySelectorAll('[data-ipgeo-download]'), function (b) {
        var o = offers[b.getAttribute('data-ipgeo-download')];
        b.disabled = running || !(o && o.updatable);
      });
      if (d.state === 'idle') {
        panel.hidden = true;
        return;
      }
      panel.hidden = false;
      var percent = Math.max(0, Math.min(100, d.percent || 0));
      var bar = panel.querySelector('[data-progress-bar]');
      bar.setAttribute('aria-valuenow', String(percent));
      panel.querySelector('[data-progress-fill]').style.width = percent + '%';
      panel.querySelector('[data-progress-label]').textContent =
        (t(d.state) || d.state) + ' · ' + (d.kind || '') + ' ' + (d.filename || '') + ' · ' + percent + '%';
      var detail = bytes(d.received) + (d.total > 0 ? ' / ' + bytes(d.total) : '');
      if (running && d.speed_bps > 0) detail += ' · ' + t('speed').replace('%s', bytes(d.speed_bps));
      panel.querySelector('[data-progress-detail]').textContent = detail;
      var err = panel.querySelector('[data-progress-error]');
      err.textContent = d.error || '';
      err.hidden = !d.error;
      panel.querySelector('[data-ipgeo-dismiss]').hidden = running;
      panel.setAttribute('data-state', d.state);
    }

    function poll() {
      clearTimeout(pollTimer);
      call('GET', '/admin/ipgeo-download-status').then(function (reply) {
        if (!reply.success) return flash(reply.message, false);
        var d = reply.data && reply.data.download;
        showDownload(d);
        if (d && d.state === 'running') pollTimer = setTimeout(poll, POLL_MS);
        else loadStatus();
      }).catch(function () { pollTimer = setTimeout(poll, POLL_MS * 3); });
    }

    function loadStatus() {
      return call('GET', '/admin/ipgeo-status').then(function (reply) {
        if (!reply.success) return flash(reply.message, false);
        var data = reply.data || {};
        showFile('v4', data.v4);
        showFile('v6', data.v6);
        showDownload(data.download);
        if (data.download && data.download.state === 'running') poll();
      });
    }

    function check() {
      ['v4', 'v6'].forEach(function (k) {
        var c = cell(k, 'hub-state');
        if (c) c.textContent = t('checking');
      });
      return call('GET', '/admin/ipgeo-check').then(function (reply) {
        if (!reply.success) return flash(reply.message, false);
        showOffer('v4', (reply.data || {}).v4 || {});
        showOffer('v6', (reply.data || {}).v6 || {});
      }).catch(function (err) { flash(String(err), false); });
    }

    box.querySelector('[data-ipgeo-check]').addEventListener('click', check);
    Array.prototype.forEach.call(box.querySelectorAll('[data-ipgeo-download]'), function (b) {
      b.addEventListener('click', function () {
        b.disabled = true;
        call('POST', '/admin/ipgeo-download', 'kind=' + encodeURIComponent(b.getAttribute('data-ipgeo-download')))
          .then(function (reply) {
            flash(reply.message, !!reply.success);
            if (reply.success) {
              showDownload(reply.data && reply.data.download);
              poll();
            } else {
              b.disabled = false;
            }
          }).catch(function (err) {
            flash(String(err), false);
            b.disabled = false;
          });
      });
    });
    if (panel) {
      panel.querySelector('[data-ipgeo-dismiss]').addEventListener('click', function () {
        call('POST', '/admin/ipgeo-download-dismiss').then(function (reply) {
          if (!reply.success) return flash(reply.message, false);
          showDownload(reply.data && reply.data.download);
        });
      });
    }

    loadStatus().then(check);
  }

  function start() {
    if (typeof window.fetch !== 'function') return;
    Array.prototype.forEach.call(document.querySelectorAll('[data-ipgeo]'), init);
  }

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
  else start();
})();
