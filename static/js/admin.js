// Console forms: buttons with data-confirm ask first; forms marked data-console-form are sent
// as JSON requests, their answer is shown in the page's [data-flash] box, and a reply asking
// for it reloads the page. The message is kept across the reload and shown where the form was:
// at the head of the form's section or card (the nearest with an id), brought into view once the
// browser has put the page back where it was. Other console scripts keep theirs the same way
// (window.ZBConsole.keepFlash). A form that shows a stored
// row (data-reset-on-refusal) goes back to what is stored when its change is refused, so that
// the row never shows what the server did not do. Without this script the forms post and the
// server redirects back.
(function () {
  'use strict';

  var FLASH_KEY = 'zb_console_flash';
  var NEAR_KEY = 'zb_console_flash_near';

  function each(selector, fn, root) {
    Array.prototype.forEach.call((root || document).querySelectorAll(selector), fn);
  }

  function storage() {
    try {
      return window.sessionStorage;
    } catch (e) {
      return null;
    }
  }

  function flash(text, ok) {
    var box = document.querySelector('[data-flash]');
    if (!box) return;
    box.textContent = text;
    box.className = 'alert ' + (ok ? 'ok' : 'error');
    box.setAttribute('role', ok ? 'status' : 'alert');
    box.hidden = !text;
    if (text) box.scrollIntoView({ block: 'nearest' });
  }

  // Keeps a success message for the page that comes next, with the place of the form it answers.
  function keepFlash(message, form) {
    var s = storage();
    if (!s || !message) return;
    s.setItem(FLASH_KEY, message);
    var near = form && form.closest('section[id], .card[id]');
    if (near) s.setItem(NEAR_KEY, near.id);
    else s.removeItem(NEAR_KEY);
    // The page that comes next shows the message itself; the browser's own return to the old
    // scroll position would come after that and carry it out of view.
    if ('scrollRestoration' in window.history) window.history.scrollRestoration = 'manual';
  }

  function showKeptFlash() {
    var s = storage();
    if (!s) return;
    var kept = s.getItem(FLASH_KEY);
    var near = s.getItem(NEAR_KEY);
    s.removeItem(FLASH_KEY);
    s.removeItem(NEAR_KEY);
    if (!kept) return;
    var box = document.querySelector('[data-flash]');
    var place = near && document.getElementById(near);
    if (box && place) {
      var heading = place.querySelector(':scope > h2');
      place.insertBefore(box, heading ? heading.nextSibling : place.firstChild);
    }
    flash(kept, true);
    function reveal() {
      window.requestAnimationFrame(function () {
        var r = box && box.getBoundingClientRect();
        // Out of view, or at an edge where a sticky bar or the cookie notice may cover it.
        if (r && (r.top < window.innerHeight * 0.15 || r.bottom > window.innerHeight * 0.85))
          box.scrollIntoView({ block: 'center' });
        if ('scrollRestoration' in window.history) window.history.scrollRestoration = 'auto';
      });
    }
    if (document.readyState === 'complete') reveal();
    else window.addEventListener('load', reveal);
  }

  // Pages reached after a redirect carry ok=<count> or err=<code or text> in their address; a
  // [data-query-flash] element gives the texts (data-ok with %d, data-err-<code>).
  function showQueryFlash() {
    var texts = document.querySelector('[data-query-flash]');
    if (!texts || typeof URLSearchParams !== 'function') return;
    var q = new URLSearchParams(window.location.search);
    if (q.has('ok')) {
      flash((texts.getAttribute('data-ok') || '').replace('%d', String(parseInt(q.get('ok'), 10) || 0)), true);
    } else if (q.get('err')) {
      var err = q.get('err');
      flash(/^[a-z_]+$/.test(err) && texts.hasAttribute('data-err-' + err) ? texts.getAttribute('data-err-' + err) : err, false);
    }
  }

  function confirmed(button) {
    var text = button && button.getAttribute('data-confirm');
    return !text || window.confirm(text);
  }

  function send(form, submitter) {
    var body = new FormData(form);
    if (submitter && submitter.name) body.append(submitter.name, submitter.value);
    var buttons = form.querySelectorAll('button');
    each('button', function (b) { b.disabled = true; }, form);
    return fetch(form.getAttribute('action') || window.location.pathname, {
      method: 'POST',
      body: new URLSearchParams(body),
      credentials: 'same-origin',
      headers: { 'X-Requested-With': 'XMLHttpRequest', Accept: 'application/json' }
    }).then(function (res) {
      return res.json().catch(function () {
        return { success: false, message: res.status + ' ' + res.statusText };
      });
    }).then(function (reply) {
      Array.prototype.forEach.call(buttons, function (b) { b.disabled = false; });
      var message = reply.message || '';
      var data = reply.data || {};
      if (reply.success && (data.reload || form.hasAttribute('data-reload-on-success'))) {
        keepFlash(message, form);
        window.location.reload();
        return;
      }
      if (!reply.success && form.hasAttribute('data-reset-on-refusal')) form.reset();
      flash(message, !!reply.success);
      form.dispatchEvent(new CustomEvent('console:answer', { detail: reply }));
    }).catch(function (err) {
      Array.prototype.forEach.call(buttons, function (b) { b.disabled = false; });
      flash(String(err), false);
    });
  }

  function initForms() {
    document.addEventListener('click', function (ev) {
      var button = ev.target.closest && ev.target.closest('button[data-confirm]');
      if (button && !confirmed(button)) {
        ev.preventDefault();
        ev.stopPropagation();
      }
    }, true);
    each('form[data-console-form]', function (form) {
      form.addEventListener('submit', function (ev) {
        if (typeof window.fetch !== 'function') return;
        ev.preventDefault();
        send(form, ev.submitter);
      });
    });
  }

  // The schema section: the status from /admin/schema-status, and the run of pending
  // migrations through /admin/schema-migrate.
  function initSchema() {
    each('[data-schema]', function (box) {
      var csrf = box.getAttribute('data-csrf') || '';
      var button = box.querySelector('[data-schema-migrate]');
      var message = box.querySelector('[data-schema-message]');
      function field(name) {
        return box.querySelector('[data-schema-' + name + ']');
      }
      function say(text, ok) {
        message.textContent = text || '';
        message.className = 'alert ' + (ok ? 'ok' : 'error');
        message.hidden = !text;
      }
      function show(schema) {
        var pending = (schema && schema.pending) || [];
        field('current').textContent = schema ? String(schema.schema_current) : '-';
        field('target').textContent = schema ? String(schema.schema_target) : '-';
        var list = field('pending');
        list.textContent = pending.length
          ? pending.map(function (m) { return m.filename; }).join(', ')
          : list.getAttribute('data-none');
        button.disabled = !pending.length;
      }
      function call(method, url) {
        var headers = { Accept: 'application/json', 'X-Requested-With': 'XMLHttpRequest' };
        if (method === 'POST') headers['X-CSRF-Token'] = csrf;
        return fetch(url, { method: method, credentials: 'same-origin', headers: headers }).then(function (res) {
          return res.json().catch(function () {
            return { success: false, message: res.status + ' ' + res.statusText };
          });
        });
      }
      function load() {
        return call('GET', '/admin/schema-status').then(function (reply) {
          if (!reply.success) return say(reply.message, false);
          show(reply.data && reply.data.schema);
        }).catch(function (err) { say(String(err), false); });
      }
      button.addEventListener('click', function () {
        button.disabled = true;
        call('POST', '/admin/schema-migrate').then(function (reply) {
          say(reply.message, !!reply.success);
          if (reply.success) show(reply.data && reply.data.schema);
          else load();
        }).catch(function (err) {
          say(String(err), false);
          button.disabled = false;
        });
      });
      load();
    });
  }

  // A logo's value field is the text or the picture's address, by the chosen kind; only the
  // field of that kind is shown and sent.
  function initLogoFields() {
    each('[data-logo-fields]', function (set) {
      function sync() {
        var chosen = set.querySelector('[data-logo-type]:checked');
        var kind = chosen ? chosen.value : 'text';
        each('[data-logo-kind]', function (box) {
          var on = box.getAttribute('data-logo-kind') === kind;
          box.hidden = !on;
          each('input', function (i) { i.disabled = !on; }, box);
        }, set);
      }
      each('[data-logo-type]', function (radio) { radio.addEventListener('change', sync); }, set);
    });
  }

  function init() {
    showKeptFlash();
    initLogoFields();
    showQueryFlash();
    initForms();
    initSchema();
  }

  window.ZBConsole = { keepFlash: keepFlash };
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', init);
  else init();
})();
