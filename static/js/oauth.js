// Single sign-on on the account pages.
//
// Session probe (sign-in and registration pages, [data-oauth-probe]): a hidden frame loads the
// identity provider's probe page (data-embed, with "?origin=" and this site's origin added) and
// waits for one message from the provider's origin (data-origin) whose data is
// {"type": "session", "active": true}; the note with its link to the provider's sign-in is then
// shown. Anything else, or no answer, leaves the page as it is. Frames over plain http are not
// loaded (the pages' content policy refuses them).
//
// Identity link (password page, [data-oauth-link]): the unlink button posts to
// /api/user/oauth/unlink with the form token and shows the answer's message; on success the
// block turns to its unlinked state.
(function () {
  'use strict';

  function initProbe(box) {
    var embed = box.getAttribute('data-embed');
    var origin = box.getAttribute('data-origin');
    if (!embed || !origin || embed.indexOf('https:') !== 0) return;
    var frame = document.createElement('iframe');
    frame.hidden = true;
    frame.title = '';
    frame.setAttribute('aria-hidden', 'true');
    frame.tabIndex = -1;
    window.addEventListener('message', function (ev) {
      if (ev.origin !== origin || ev.source !== frame.contentWindow) return;
      var d = ev.data;
      if (d && typeof d === 'object' && d.type === 'session' && d.active === true) box.hidden = false;
    });
    var sep = embed.indexOf('?') === -1 ? '?' : '&';
    frame.src = embed + sep + 'origin=' + encodeURIComponent(window.location.origin);
    document.body.appendChild(frame);
  }

  function initLink(box) {
    var button = box.querySelector('[data-oauth-unlink]');
    if (!button) return;
    var message = box.querySelector('[data-oauth-message]');
    var error = box.querySelector('[data-oauth-error]');
    var linked = box.querySelector('[data-oauth-linked]');
    var unlinked = box.querySelector('[data-oauth-unlinked]');
    function show(el, text) {
      message.hidden = true;
      error.hidden = true;
      el.textContent = text;
      el.hidden = false;
    }
    button.addEventListener('click', function () {
      button.disabled = true;
      fetch('/api/user/oauth/unlink', {
        method: 'POST',
        credentials: 'same-origin',
        headers: { Accept: 'application/json', 'X-CSRF-Token': box.getAttribute('data-csrf') || '' },
      })
        .then(function (res) {
          return res.json();
        })
        .then(function (body) {
          if (body && body.success === true) {
            show(message, body.message || '');
            linked.hidden = true;
            unlinked.hidden = false;
          } else {
            show(error, (body && body.message) || '');
          }
        })
        .catch(function () {
          show(error, box.getAttribute('data-failed') || '');
        })
        .then(function () {
          button.disabled = false;
        });
    });
  }

  function init() {
    Array.prototype.forEach.call(document.querySelectorAll('[data-oauth-probe]'), initProbe);
    Array.prototype.forEach.call(document.querySelectorAll('[data-oauth-link]'), initLink);
  }

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', init);
  else init();
})();
