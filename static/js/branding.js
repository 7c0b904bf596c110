// The branding widgets of the console's settings page: logo picture uploads (the address of the
// uploaded picture goes into the logo's image field, the settings save stores it) and the
// favicon card (an upload or a reset is saved at once). Answers are shown next to the widget.
(function () {
  'use strict';

  function csrf() {
    var field = document.querySelector('#settings-form input[name=csrf_token]');
    var card = document.querySelector('[data-favicon]');
    return (field && field.value) || (card && card.getAttribute('data-csrf')) || '';
  }

  function post(url, body) {
    body.append('csrf_token', csrf());
    return fetch(url, {
      method: 'POST',
      body: body,
      credentials: 'same-origin',
      headers: { 'X-Requested-With': 'XMLHttpRequest', Accept: 'application/json', 'X-CSRF-Token': csrf() }
    }).then(function (res) {
      return res.json().catch(function () {
        return { success: false, message: res.status + ' ' + res.statusText };
      });
    });
  }

  function say(box, text, ok) {
    if (!box) return;
    box.textContent = text || '';
    box.className = 'alert ' + (ok ? 'ok' : 'error');
    box.hidden = !text;
  }

  function flashBox() {
    return document.querySelector('[data-flash]');
  }

  Array.prototype.forEach.call(document.querySelectorAll('[data-logo-upload]'), function (box) {
    var input = box.querySelector('input[type=file]');
    var button = box.querySelector('[data-logo-upload-button]');
    var preview = box.querySelector('[data-logo-preview]');
    button.addEventListener('click', function () {
      if (!input.files || !input.files[0]) return input.click();
      var body = new FormData();
      body.append('surface', box.getAttribute('data-surface'));
      body.append('logo', input.files[0]);
      button.disabled = true;
      post('/api/admin/logo-upload', body).then(function (reply) {
        button.disabled = false;
        say(flashBox(), reply.message, !!reply.success);
        if (!reply.success) return;
        var address = reply.data.logo;
        var fields = box.closest('[data-logo-fields]') || document;
        var target = document.getElementById(box.getAttribute('data-target'));
        if (target) {
          target.value = address;
          target.disabled = false;
        }
        var radio = fields.querySelector('input[type=radio][value=image]');
        if (radio && !radio.checked) {
          radio.checked = true;
          radio.dispatchEvent(new Event('change', { bubbles: true }));
        }
        preview.src = address;
        preview.hidden = false;
        input.value = '';
      }, function (err) {
        button.disabled = false;
        say(flashBox(), String(err), false);
      });
    });
    input.addEventListener('change', function () {
      if (input.files && input.files[0]) button.click();
    });
  });

  Array.prototype.forEach.call(document.querySelectorAll('[data-favicon]'), function (card) {
    var input = card.querySelector('input[type=file]');
    var upload = card.querySelector('[data-favicon-upload]');
    var clear = card.querySelector('[data-favicon-clear]');
    var preview = card.querySelector('[data-favicon-preview]');
    var message = card.querySelector('[data-favicon-message]');
    function done(reply) {
      upload.disabled = clear.disabled = false;
      say(message, reply.message, !!reply.success);
      if (!reply.success) return;
      preview.src = reply.data.href;
      clear.hidden = !reply.data.custom;
      var link = document.querySelector('link[rel=icon]');
      if (link) {
        link.href = reply.data.href;
        link.type = reply.data.type;
      }
      input.value = '';
    }
    function failed(err) {
      upload.disabled = clear.disabled = false;
      say(message, String(err), false);
    }
    upload.addEventListener('click', function () {
      if (!input.files || !input.files[0]) return input.click();
      var body = new FormData();
      body.append('favicon', input.files[0]);
      upload.disabled = clear.disabled = true;
      post('/api/admin/favicon', body).then(done, failed);
    });
    input.addEventListener('change', function () {
      if (input.files && input.files[0]) upload.click();
    });
    clear.addEventListener('click', function () {
      upload.disabled = clear.disabled = true;
      post('/api/admin/favicon/clear', new FormData()).then(done, failed);
    });
  });
})();
