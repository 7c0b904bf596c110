// The sites page: the add and edit dialog (posted as a JSON request, errors shown in place), the
// snippet box with its copy button, and the delete confirmation. The query opens them after a
// redirect: action=add (with err=1 after a failed save), edit=REF, embed=REF.
(function () {
  'use strict';

  var JSON_HEADERS = { Accept: 'application/json', 'X-Requested-With': 'XMLHttpRequest' };

  function $(sel, root) {
    return (root || document).querySelector(sel);
  }

  function each(sel, fn, root) {
    Array.prototype.forEach.call((root || document).querySelectorAll(sel), fn);
  }

  function open(dialog) {
    if (!dialog.open) {
      if (typeof dialog.showModal === 'function') dialog.showModal();
      else dialog.setAttribute('open', '');
    }
  }

  function close(dialog) {
    if (typeof dialog.close === 'function') dialog.close();
    else dialog.removeAttribute('open');
  }

  function getJSON(url) {
    return fetch(url, { headers: JSON_HEADERS, credentials: 'same-origin' }).then(function (res) {
      return res.json().then(function (body) {
        if (!res.ok || !body || !body.success) throw new Error((body && body.message) || String(res.status));
        return body.data;
      });
    });
  }

  // A reference as it may appear in a path: the 22 URL-safe characters of a site reference.
  function safeRef(ref) {
    return /^[A-Za-z0-9_-]{1,64}$/.test(ref || '') ? ref : '';
  }

  function initSiteDialog() {
    var dialog = $('#site-dialog');
    if (!dialog) return null;
    var form = $('form[data-site-form]', dialog);
    var error = $('[data-form-error]', dialog);
    var title = $('#site-dialog-title', dialog);
    var submit = $('[data-submit]', form);
    var saveLabel = submit.textContent;

    function showError(text) {
      error.textContent = text;
      error.hidden = !text;
    }

    function fill(site) {
      form.elements.name.value = site.name || '';
      form.elements.domain.value = site.domain || '';
      form.elements.origins.value = site.origins || '';
      form.elements.sample_rate.value = site.sample_rate != null ? site.sample_rate : 1;
      form.elements.heat_sample_rate.value = site.heat_sample_rate != null ? site.heat_sample_rate : 0.2;
      form.elements.timezone.value = site.timezone || '';
      form.elements.collect_enabled.checked = site.collect_enabled !== 0;
      form.elements.exclude_bots_default.checked = site.exclude_bots_default !== 0;
    }

    function browserZone() {
      try {
        return Intl.DateTimeFormat().resolvedOptions().timeZone || '';
      } catch (e) {
        return '';
      }
    }

    function openAdd(message) {
      form.reset();
      form.setAttribute('action', '/user/sites/add');
      form.removeAttribute('data-ref');
      form.elements.timezone.value = browserZone();
      title.textContent = dialog.getAttribute('data-title-add');
      showError(message || '');
      open(dialog);
      form.elements.name.focus();
    }

    function openEdit(ref) {
      ref = safeRef(ref);
      if (!ref) return;
      getJSON('/api/user/sites/' + ref).then(
        function (data) {
          form.reset();
          fill(data.site || {});
          form.setAttribute('action', '/user/sites/' + ref + '/edit');
          form.setAttribute('data-ref', ref);
          title.textContent = dialog.getAttribute('data-title-edit');
          showError('');
          open(dialog);
          form.elements.name.focus();
        },
        function () {
          window.alert(dialog.getAttribute('data-err-load'));
        }
      );
    }

    form.addEventListener('submit', function (ev) {
      ev.preventDefault();
      showError('');
      submit.disabled = true;
      submit.textContent = dialog.getAttribute('data-saving');
      var adding = !form.getAttribute('data-ref');
      fetch(form.getAttribute('action'), {
        method: 'POST',
        body: new URLSearchParams(new FormData(form)),
        headers: JSON_HEADERS,
        credentials: 'same-origin',
      })
        .then(function (res) {
          return res.json().then(function (body) {
            if (!body || !body.success) {
              showError((body && body.message) || dialog.getAttribute('data-err-generic'));
              return;
            }
            var ref = safeRef(body.data && body.data.site_ref);
            var edited = safeRef(form.getAttribute('data-ref'));
            if (adding) window.location.assign(ref ? '/user/sites?embed=' + ref : '/user/sites');
            else window.location.assign(edited ? '/user/sites?saved=' + edited : '/user/sites');
          });
        })
        .catch(function () {
          showError(dialog.getAttribute('data-err-network'));
        })
        .then(function () {
          submit.disabled = false;
          submit.textContent = saveLabel;
        });
    });

    each('[data-site-add]', function (a) {
      a.addEventListener('click', function (ev) {
        ev.preventDefault();
        openAdd('');
      });
    });
    each('[data-site-edit]', function (a) {
      a.addEventListener('click', function (ev) {
        ev.preventDefault();
        openEdit(a.getAttribute('data-site-edit'));
      });
    });
    return { openAdd: openAdd, openEdit: openEdit, errGeneric: dialog.getAttribute('data-err-generic') };
  }

  function copyText(text) {
    if (navigator.clipboard && window.isSecureContext) return navigator.clipboard.writeText(text);
    return new Promise(function (resolve, reject) {
      var area = document.createElement('textarea');
      area.value = text;
      area.setAttribute('readonly', '');
      area.style.position = 'fixed';
      area.style.opacity = '0';
      document.body.appendChild(area);
      area.select();
      var ok = false;
      try {
        ok = document.execCommand('copy');
      } catch (e) {}
      document.body.removeChild(area);
      if (ok) resolve();
      else reject(new Error('copy'));
    });
  }

  function initSnippetDialog() {
    var dialog = $('#snippet-dialog');
    if (!dialog) return null;
    var code = $('[data-snippet-code]', dialog);
    var button = $('[data-copy-snippet]', dialog);
    var error = $('[data-snippet-error]', dialog);

    button.addEventListener('click', function () {
      copyText(code.textContent).then(
        function () {
          button.textContent = dialog.getAttribute('data-copied');
          setTimeout(function () {
            button.textContent = dialog.getAttribute('data-copy');
          }, 2000);
        },
        function () {
          var range = document.createRange();
          range.selectNodeContents(code);
          var sel = window.getSelection();
          sel.removeAllRanges();
          sel.addRange(range);
          error.textContent = dialog.getAttribute('data-copy-failed');
          error.hidden = false;
        }
      );
    });

    function show(ref) {
      ref = safeRef(ref);
      if (!ref) return;
      getJSON('/api/user/sites/' + ref + '/embed').then(
        function (data) {
          code.textContent = data.embed_code || '';
          $('[data-snippet-name]', dialog).textContent = data.site_name || '';
          $('[data-snippet-key]', dialog).textContent = data.site_key || '';
          $('[data-snippet-url]', dialog).textContent = data.sdk_url || '';
          button.textContent = dialog.getAttribute('data-copy');
          error.hidden = true;
          open(dialog);
        },
        function () {
          window.alert(dialog.getAttribute('data-err-load'));
        }
      );
    }

    each('[data-site-embed]', function (a) {
      a.addEventListener('click', function (ev) {
        ev.preventDefault();
        show(a.getAttribute('data-site-embed'));
      });
    });
    return { show: show };
  }

  function initDialogs() {
    each('dialog.dialog', function (dialog) {
      each('[data-dialog-close]', function (b) {
        b.addEventListener('click', function () {
          close(dialog);
        });
      }, dialog);
      // A click on the backdrop closes the dialog.
      dialog.addEventListener('click', function (ev) {
        if (ev.target === dialog) close(dialog);
      });
    });
  }

  function initDelete() {
    each('form[data-site-delete]', function (form) {
      form.addEventListener('submit', function (ev) {
        if (!window.confirm(form.getAttribute('data-confirm') || '')) ev.preventDefault();
      });
    });
  }

  function init() {
    initDialogs();
    initDelete();
    var site = initSiteDialog();
    var snippet = initSnippetDialog();
    var q = new URLSearchParams(window.location.search);
    // The confirmation of an edit shows once: the address loses it, so that a reload or a way
    // back to this page does not confirm again.
    if (q.has('saved') && window.history.replaceState) {
      var rest = new URLSearchParams(q);
      rest.delete('saved');
      window.history.replaceState(null, '', window.location.pathname + (rest.toString() ? '?' + rest : '') + window.location.hash);
    }
    if (site && q.get('action') === 'add') site.openAdd(q.get('err') ? site.errGeneric : '');
    else if (site && q.get('edit')) site.openEdit(q.get('edit'));
    else if (snippet && q.get('embed')) snippet.show(q.get('embed'));
  }

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', init);
  else init();
})();
