// Console forms: buttons with data-confirm ask first; forms marked data-console-form are sent
// as JSON requests, their answer is shown in the page's [data-flash] box, and a reply asking
// for it reloads the page (the message is kept across the reload). Without this script the
// forms post and the server redirects back.
(function () {
  'use strict';

  var FLASH_KEY = 'zb_console_flash';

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

  function showKeptFlash() {
    var s = storage();
    if (!s) return;
    var kept = s.getItem(FLASH_KEY);
    if (!kept) return;
    s.removeItem(FLASH_KEY);
    flash(kept, true);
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
      if (reply.success && data.reload) {
        var s = storage();
        if (s && message) s.setItem(FLASH_KEY, message);
        window.location.reload();
        return;
      }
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

  function init() {
    showKeptFlash();
    initForms();
  }

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', init);
  else init();
})();
