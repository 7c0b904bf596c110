// The site-pages editor: its forms are sent as JSON requests. A refusal is shown in the page's
// [data-flash] box and the form keeps what was typed; a success goes to the address the server
// names (or reloads the page) and the console script (admin.js) shows the message there, where
// the form was. Without this script the forms post and the server redirects back to the editor.
(function () {
  'use strict';

  function flash(text) {
    var box = document.querySelector('[data-flash]');
    if (!box) return;
    box.textContent = text;
    box.className = 'alert error';
    box.hidden = !text;
    if (text) box.scrollIntoView({ block: 'nearest' });
  }

  function go(target) {
    var here = window.location.pathname + window.location.search;
    if (!target) return window.location.reload();
    var url = new URL(target, window.location.href);
    if (url.pathname + url.search === here) {
      if (url.hash) window.location.hash = url.hash;
      return window.location.reload();
    }
    window.location.assign(url.href);
  }

  function send(form, submitter) {
    var body = new URLSearchParams(new FormData(form));
    if (submitter && submitter.name) body.append(submitter.name, submitter.value);
    var buttons = form.querySelectorAll('button');
    Array.prototype.forEach.call(buttons, function (b) { b.disabled = true; });
    fetch(form.getAttribute('action'), {
      method: 'POST',
      body: body,
      credentials: 'same-origin',
      headers: { 'X-Requested-With': 'XMLHttpRequest', Accept: 'application/json' }
    }).then(function (res) {
      return res.json().catch(function () {
        return { success: false, message: res.status + ' ' + res.statusText };
      });
    }).then(function (reply) {
      Array.prototype.forEach.call(buttons, function (b) { b.disabled = false; });
      if (!reply.success) return flash(reply.message || 'error');
      if (window.ZBConsole) window.ZBConsole.keepFlash(reply.message, form);
      go(reply.data && reply.data.redirect);
    }).catch(function (err) {
      Array.prototype.forEach.call(buttons, function (b) { b.disabled = false; });
      flash(String(err));
    });
  }

  Array.prototype.forEach.call(document.querySelectorAll('form[data-site-pages-form]'), function (form) {
    form.addEventListener('submit', function (ev) {
      if (typeof window.fetch !== 'function') return;
      ev.preventDefault();
      send(form, ev.submitter);
    });
  });
})();
