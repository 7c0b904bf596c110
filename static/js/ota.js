// The software-upgrade page: follows the package download (polling its status while it runs),
// starts, cancels and clears it, and lists, verifies and deletes the stored packages. Answers
// of the JSON routes are shown in the page's [data-flash] box.
(function () {
  'use strict';

  var box = document.querySelector('[data-ota]');
  if (!box) return;
  var csrf = box.getAttribute('data-csrf') || '';
  var timer = null;
  var running = false;  // the latest status shown was a running download

  function $(sel) {
    return box.querySelector(sel);
  }
  function text(name) {
    return box.getAttribute('data-' + name) || '';
  }

  function flash(message, ok) {
    var f = document.querySelector('[data-flash]');
    if (!f) return;
    f.textContent = message || '';
    f.className = 'alert ' + (ok ? 'ok' : 'error');
    f.hidden = !message;
  }

  function call(method, url, form) {
    var headers = { Accept: 'application/json', 'X-Requested-With': 'XMLHttpRequest' };
    var body;
    if (method === 'POST') {
      headers['X-CSRF-Token'] = csrf;
      headers['Content-Type'] = 'application/x-www-form-urlencoded';
      body = new URLSearchParams(form || {}).toString();
    }
    return fetch(url, { method: method, credentials: 'same-origin', headers: headers, body: body }).then(function (res) {
      return res.json().then(
        function (j) {
          j.httpStatus = res.status;
          return j;
        },
        function () {
          return { success: false, httpStatus: res.status, message: 'HTTP ' + res.status };
        }
      );
    });
  }

  function bytes(n) {
    n = Number(n) || 0;
    if (n < 1024) return n + ' B';
    if (n < 1048576) return (n / 1024).toFixed(1) + ' KiB';
    if (n < 1073741824) return (n / 1048576).toFixed(1) + ' MiB';
    return (n / 1073741824).toFixed(2) + ' GiB';
  }

  function show(s) {
    if (!s) return;
    var state = s.state || 'idle';
    box.setAttribute('data-state', state);
    $('[data-ota-state]').textContent = text('state-' + state) || state;
    var file = $('[data-ota-file]');
    file.textContent = s.filename || '';
    file.hidden = !s.filename;
    $('[data-ota-progress]').value = s.percent || 0;
    $('[data-ota-percent]').textContent = (s.percent || 0) + '%';
    $('[data-ota-bytes]').textContent = bytes(s.received) + (s.total ? ' / ' + bytes(s.total) : '');
    $('[data-ota-speed]').textContent = state === 'running' ? bytes(s.speed_bps) + '/s' : '';
    // Before any download there is nothing to measure: the line shows once a transfer began.
    $('[data-ota-detail]').hidden = state === 'idle' && !s.received;
    var err = $('[data-ota-error]');
    err.textContent = s.error || '';
    err.hidden = !s.error;
    var notice = $('[data-ota-notice]');
    notice.textContent = s.no_range_notice || '';
    notice.hidden = !s.no_range_notice;
    $('[data-ota-start]').disabled = state === 'running';
    $('[data-ota-cancel]').disabled = state !== 'running';
    $('[data-ota-dismiss]').disabled = state === 'running';
    if (state === 'running') {
      running = true;
      poll();
    } else if (running) {
      running = false;
      list();
    }
  }

  function poll() {
    if (timer) return;
    timer = setTimeout(function () {
      timer = null;
      status();
    }, 1000);
  }

  function status() {
    return call('GET', '/admin/ota-download-status').then(function (j) {
      if (j.success && j.data) show(j.data.status);
    });
  }

  function start(overwrite) {
    return call('POST', '/admin/ota-download', overwrite ? { overwrite: '1' } : {}).then(function (j) {
      if (j.success) {
        flash('', true);
        return show(j.data.status);
      }
      if (j.httpStatus === 409 && j.data && j.data.need_overwrite) {
        if (window.confirm(j.message + '\n' + text('confirm-overwrite'))) return start(true);
        return;
      }
      flash(j.message, false);
    });
  }

  function simple(url) {
    return call('POST', url).then(function (j) {
      if (j.success) show(j.data.status);
      else flash(j.message, false);
    });
  }

  function row(f) {
    var tr = document.createElement('tr');
    tr.setAttribute('data-file', f.filename);
    function cell(t, cls) {
      var td = document.createElement('td');
      if (cls) td.className = cls;
      td.textContent = t;
      tr.appendChild(td);
      return td;
    }
    var name = cell(f.filename);
    if (f.is_partial) {
      var badge = document.createElement('span');
      badge.className = 'badge warn';
      badge.textContent = text('partial');
      name.appendChild(document.createTextNode(' '));
      name.appendChild(badge);
    }
    cell(f.version);
    cell(bytes(f.size_bytes), 'num');
    cell(new Date(f.modified_at * 1000).toLocaleString());
    var sum = cell('');
    sum.setAttribute('data-sha', '');
    var actions = document.createElement('td');
    var verify = document.createElement('button');
    verify.type = 'button';
    verify.className = 'btn small secondary';
    verify.textContent = text('verify');
    verify.addEventListener('click', function () {
      var expected = window.prompt(text('ask-sha'), '');
      if (expected === null) return;
      call('POST', '/admin/ota-verify', { filename: f.filename, sha256: expected.trim() }).then(function (j) {
        sum.textContent = (j.data && j.data.sha256) || '';
        flash(j.message || '', j.success);
      });
    });
    var del = document.createElement('button');
    del.type = 'button';
    del.className = 'btn small danger';
    del.textContent = text('delete');
    del.addEventListener('click', function () {
      if (!window.confirm(text('confirm-delete'))) return;
      call('POST', '/admin/ota-delete', { filename: f.filename }).then(function (j) {
        flash(j.message || '', j.success);
        list();
      });
    });
    actions.appendChild(verify);
    actions.appendChild(document.createTextNode(' '));
    actions.appendChild(del);
    tr.appendChild(actions);
    return tr;
  }

  function list() {
    return call('GET', '/admin/ota-list').then(function (j) {
      var body = document.querySelector('[data-ota-files]');
      if (!j.success) return flash(j.message, false);
      document.querySelector('[data-ota-root]').textContent = j.data.root || '';
      body.textContent = '';
      if (!j.data.files.length) {
        var tr = document.createElement('tr');
        var td = document.createElement('td');
        td.colSpan = 6;
        td.className = 'empty';
        td.textContent = text('empty');
        tr.appendChild(td);
        body.appendChild(tr);
        return;
      }
      j.data.files.forEach(function (f) {
        body.appendChild(row(f));
      });
    });
  }

  $('[data-ota-start]').addEventListener('click', function () {
    start(false);
  });
  $('[data-ota-cancel]').addEventListener('click', function () {
    simple('/admin/ota-download-cancel');
  });
  $('[data-ota-dismiss]').addEventListener('click', function () {
    simple('/admin/ota-download-dismiss');
  });
  status();
  list();
})();
