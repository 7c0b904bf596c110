// The sign-in family of pages: the captcha picture and the sign-in form's quick answers.
//
// Each [data-captcha] block fetches a code picture from /api/captcha on load and fetches a new
// one when the picture or its button is clicked; the key goes into the hidden captcha_key field.
// A form marked [data-auth-json] (the sign-in form) is sent in the background: on success the
// browser goes to the answer's target, on failure the message shows above the form and a new
// captcha is fetched, since every check uses the code up. Without this script the forms still
// post normally, and every page answer brings a new picture.
(function () {
  'use strict';

  function Captcha(box) {
    this.img = box.querySelector('[data-captcha-img]');
    this.key = box.querySelector('[data-captcha-key]');
    this.input = box.querySelector('input[name=captcha]');
    this.error = box.querySelector('[data-captcha-error]');
    this.pending = null;
    var self = this;
    Array.prototype.forEach.call(box.querySelectorAll('[data-captcha-refresh]'), function (b) {
      b.addEventListener('click', function () {
        self.refresh().then(function () {
          if (self.input) self.input.focus();
        });
      });
    });
  }

  Captcha.prototype.refresh = function () {
    var self = this;
    if (this.pending) return this.pending;
    if (this.input) this.input.value = '';
    this.pending = fetch('/api/captcha', {
      cache: 'no-store',
      credentials: 'same-origin',
      headers: { Accept: 'application/json' },
    })
      .then(function (res) {
        return res.json();
      })
      .then(function (body) {
        if (!body || body.success !== true || !body.image || !body.key) throw new Error('captcha');
        self.key.value = body.key;
        self.img.src = body.image;
        self.img.hidden = false;
        self.error.hidden = true;
      })
      .catch(function () {
        self.key.value = '';
        self.img.hidden = true;
        self.error.hidden = false;
      })
      .then(function () {
        self.pending = null;
      });
    return this.pending;
  };

  function initJSONForm(form, captcha) {
    var errorBox = form.parentNode.querySelector('[data-auth-error]');
    var button = form.querySelector('button[type=submit]');
    function showError(text) {
      if (!errorBox) return;
      errorBox.textContent = text;
      errorBox.hidden = !text;
    }
    form.addEventListener('submit', function (ev) {
      if (!window.fetch || !window.URLSearchParams || !window.FormData) return;
      ev.preventDefault();
      if (button) button.disabled = true;
      fetch(form.action, {
        method: 'POST',
        credentials: 'same-origin',
        headers: {
          Accept: 'application/json',
          'X-Requested-With': 'XMLHttpRequest',
          'Content-Type': 'application/x-www-form-urlencoded;charset=UTF-8',
        },
        body: new URLSearchParams(new FormData(form)).toString(),
      })
        .then(function (res) {
          return res.json().catch(function () {
            return { success: false, message: res.statusText || String(res.status) };
          });
        })
        .then(function (body) {
          if (body && body.success) {
            window.location.assign(body.redirect || '/');
            return;
          }
          showError((body && body.message) || '');
          if (button) button.disabled = false;
          if (captcha) captcha.refresh();
        })
        .catch(function () {
          // The network failed: send the form the ordinary way.
          form.submit();
        });
    });
  }

  Array.prototype.forEach.call(document.querySelectorAll('[data-captcha]'), function (box) {
    var captcha = new Captcha(box);
    captcha.refresh();
    var form = box.closest('form');
    if (form && form.hasAttribute('data-auth-json')) initJSONForm(form, captcha);
  });
})();
