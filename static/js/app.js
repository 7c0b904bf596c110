// Page behaviour shared by every page: the cookie notice, the language switcher, the site
// switcher and the day-range presets. Everything works without it except the cookie notice,
// which stays hidden.
(function () {
  'use strict';

  var CONSENT_KEY = 'zb_cookie_consent';

  function storageGet(key) {
    try {
      return window.localStorage.getItem(key);
    } catch (e) {
      return null;
    }
  }

  function storageSet(key, value) {
    try {
      window.localStorage.setItem(key, value);
    } catch (e) {
      // Storage may be disabled; the notice then shows again on the next page.
    }
  }

  function each(selector, fn, root) {
    Array.prototype.forEach.call((root || document).querySelectorAll(selector), fn);
  }

  function initCookieBanner() {
    each('[data-cookie-banner]', function (banner) {
      if (storageGet(CONSENT_KEY)) return;
      banner.hidden = false;
      each('[data-consent]', function (button) {
        button.addEventListener('click', function () {
          storageSet(CONSENT_KEY, button.getAttribute('data-consent'));
          banner.hidden = true;
        });
      }, banner);
    });
  }

  // Menus built on <details>: close on a click elsewhere or on Escape.
  function initMenus() {
    var menus = document.querySelectorAll('details.lang-switch, details.account');
    if (!menus.length) return;
    document.addEventListener('click', function (ev) {
      Array.prototype.forEach.call(menus, function (d) {
        if (d.open && !d.contains(ev.target)) d.open = false;
      });
    });
    document.addEventListener('keydown', function (ev) {
      if (ev.key !== 'Escape') return;
      Array.prototype.forEach.call(menus, function (d) {
        if (d.open) {
          d.open = false;
          var s = d.querySelector('summary');
          if (s) s.focus();
        }
      });
    });
  }

  // The links already choose the language; the cookie keeps the choice for pages reached
  // without the query parameter.
  function initLangSwitch() {
    each('details.lang-switch', function (details) {
      var cookie = details.getAttribute('data-cookie') || '';
      if (!/^[A-Za-z0-9_]+$/.test(cookie)) return;
      each('a[data-locale]', function (a) {
        a.addEventListener('click', function () {
          var code = a.getAttribute('data-locale') || '';
          if (!/^[a-z0-9_-]{1,32}$/.test(code)) return;
          document.cookie = cookie + '=' + code + '; path=/; max-age=31536000; samesite=lax';
        });
      }, details);
    });
  }

  function initSiteSwitch() {
    each('form[data-site-switch]', function (form) {
      var select = form.querySelector('select');
      var button = form.querySelector('[data-site-switch-submit]');
      if (!select) return;
      if (button) button.hidden = true;
      select.addEventListener('change', function () {
        form.submit();
      });
    });
  }

  // The presets carry their days as the server counts them for the site (its today, not the
  // browser's): a click only puts them in the fields.
  function initDayRange() {
    each('form[data-day-range]', function (form) {
      var from = form.querySelector('input[name=day_from]');
      var to = form.querySelector('input[name=day_to]');
      var presets = form.querySelector('[data-range-presets]');
      if (!from || !to || !presets) return;
      presets.hidden = false;
      each('[data-range-from]', function (button) {
        button.addEventListener('click', function () {
          from.value = button.getAttribute('data-range-from');
          to.value = button.getAttribute('data-range-to');
          form.submit();
        });
      }, presets);
    });
  }

  // On narrow screens the side navigation is a scrolling strip: bring the current entry into it.
  function initSideNav() {
    each('.sidenav', function (nav) {
      var active = nav.querySelector('a.active');
      if (!active || nav.scrollWidth <= nav.clientWidth) return;
      var a = active.getBoundingClientRect();
      var n = nav.getBoundingClientRect();
      nav.scrollLeft += a.left - n.left - (nav.clientWidth - a.width) / 2;
    });
  }

  function init() {
    initSideNav();
    initCookieBanner();
    initMenus();
    initLangSwitch();
    initSiteSwitch();
    initDayRange();
  }

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', init);
  else init();
})();
