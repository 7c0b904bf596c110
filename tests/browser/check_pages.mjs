// Browser check of the page layout: loads each page of the page server in headless Chromium at
// a desktop and a mobile width, fails on template errors, console errors, failed requests,
// untranslated keys, horizontal overflow and broken behaviour of the page script, and writes a
// full-page screenshot of each. Then loads the attack page, which puts attack values in every
// escaping shape, and fails if any of them ran.
//
// node check_pages.mjs --server PAGE_SERVER --source SOURCE_DIR --out OUT_DIR --chromium PATH
import fs from 'node:fs';
import path from 'node:path';

import {
  Failures,
  VIEWPORTS,
  checkAccessibility,
  checkMenus,
  exitWith,
  launchBrowser,
  parseArgs,
  report,
  startServer,
  stopServer,
  watch,
} from './support.mjs';

const args = parseArgs(process.argv.slice(2));

// Texts that only show when a translation key is missing from the language packs.
const RAW_KEY = /\b(layout\.[a-z_]+|admin\.page\.[a-z_]+|footer\.link_[a-z_]+|nav_[a-z]+)\b/;

async function commonChecks(page, f, { status, lang, res }) {
  f.check(res && res.status() === status, `status ${res && res.status()}, want ${status}`);
  const html = await page.content();
  f.check(!/template error/i.test(html), 'page shows a template error');
  f.check(!html.includes('ZgotmplZ'), 'a value was refused by the escaper (ZgotmplZ)');
  const text = await page.evaluate(() => document.body.innerText);
  const raw = RAW_KEY.exec(text);
  f.check(!raw, `untranslated key on the page: ${raw && raw[0]}`);
  f.check((await page.getAttribute('html', 'lang')) === lang, `html lang is not ${lang}`);
  const bg = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
  f.check(bg === 'rgb(244, 246, 251)', `style sheet not applied (body background ${bg})`);
  const overflow = await page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
  f.check(overflow <= 1, `page is ${overflow}px wider than the window`);
  const broken = await page.evaluate(() =>
    Array.from(document.images).filter((i) => i.complete && i.naturalWidth === 0).map((i) => i.src));
  f.check(broken.length === 0, `images that did not load: ${broken.join(', ')}`);
  // The footer is on every page; external footer links open a new tab without an opener.
  f.check((await page.locator('footer.footer').count()) === 1, 'no footer');
  for (const a of await page.locator('footer a[target="_blank"]').all()) {
    const rel = (await a.getAttribute('rel')) || '';
    f.check(rel.split(/\s+/).includes('noopener'), `new-tab link without rel=noopener: ${await a.getAttribute('href')}`);
  }
  await checkAccessibility(page, args, f);
  await checkMenus(page, args, f);
}

async function checkCookieBanner(page, f) {
  const banner = page.locator('[data-cookie-banner]');
  f.check(await banner.isVisible(), 'cookie notice not shown on a first visit');
  await page.locator('[data-consent="all"]').click();
  f.check(!(await banner.isVisible()), 'cookie notice still shown after accepting');
  f.check((await page.evaluate(() => localStorage.getItem('zb_cookie_consent'))) === 'all', 'consent not stored');
  await page.reload();
  f.check(!(await page.locator('[data-cookie-banner]').isVisible()), 'cookie notice back after a reload');
}

const CHECKS = [
  {
    name: 'public',
    path: '/',
    async extra(page, f) {
      f.check((await page.locator('meta[name="x-custom-head"]').count()) === 1, 'custom head HTML missing');
      f.check((await page.locator('.custom-footer-embed').count()) === 1, 'custom footer HTML missing');
      const ext = page.locator('footer .footer-links a[href^="https://"]');
      f.check((await ext.count()) === 1 && (await ext.getAttribute('target')) === '_blank', 'external footer link');
      const internal = page.locator('footer .footer-links a[href="/help"]');
      f.check((await internal.getAttribute('target')) === null, 'internal footer link opens a new tab');
      f.check((await page.locator('footer a[href="/privacy#data-rights"]').count()) === 1, 'GDPR link missing');
      await checkCookieBanner(page, f);
    },
  },
  {
    name: 'user',
    path: '/user/pages',
    async extra(page, f, vp) {
      f.check((await page.locator('.sidenav a').count()) === 10, 'user panel navigation is not ten reports');
      f.check((await page.locator('.sidenav a.active').getAttribute('href')) === '/user/pages', 'active report');
      f.check((await page.inputValue('#site-switch-select')) === 'Vb2Kc9sPq4Lm8XwT0rZa1e', 'site switcher selection');
      f.check(!(await page.locator('[data-site-switch-submit]').isVisible()), 'site switch button not replaced by script');
      f.check((await page.inputValue('input[name=day_from]')) === '2024-05-01', 'day range first day');
      f.check((await page.inputValue('input[name=day_to]')) === '2024-05-30', 'day range last day');
      f.check(await page.locator('[data-range-presets]').isVisible(), 'day range presets not shown by script');
      f.check((await page.locator('.custom-footer-embed').count()) === 1, 'custom footer HTML missing');
      if (vp.name !== 'desktop') return;
      // Choosing a language reloads the page in it and remembers it.
      await page.locator('.lang-switch summary').click();
      await Promise.all([page.waitForURL(/zb_locale=zh-cn/), page.locator('.lang-switch a[data-locale="zh-cn"]').click()]);
      await page.waitForLoadState('load');
      f.check((await page.getAttribute('html', 'lang')) === 'zh-CN', 'language switch did not change the page');
      f.check((await page.locator('.sidenav a.active span').textContent()) === '页面', 'navigation not translated');
      const cookies = await page.context().cookies();
      f.check(cookies.some((c) => c.name === 'zb_locale' && c.value === 'zh-cn'), 'language choice not kept');
    },
  },
  { name: 'user-zh', path: '/user/pages?zb_locale=zh-cn', lang: 'zh-CN', shotOnly: true },
  { name: 'public-zh', path: '/?zb_locale=zh-cn', lang: 'zh-CN', shotOnly: true },
  { name: 'user-empty-zh', path: '/user/empty?zb_locale=zh-cn', lang: 'zh-CN', shotOnly: true },
  { name: '404-zh', path: '/missing-page?zb_locale=zh-cn', status: 404, lang: 'zh-CN', shotOnly: true },
  {
    name: 'user-empty',
    path: '/user/empty',
    async extra(page, f) {
      f.check((await page.locator('a.site-add[href="/user/sites/add"]').count()) === 1, 'no way to add a first site');
      f.check((await page.locator('[data-day-range]').count()) === 0, 'day range bar without ShowDayRangeNav');
      f.check((await page.locator('[data-cookie-banner]').count()) === 0, 'cookie notice while compliance is off');
      f.check((await page.locator('.sidenav a.active').getAttribute('href')) === '/user/dashboard', 'active report');
    },
  },
  {
    name: 'admin',
    path: '/admin',
    async extra(page, f) {
      for (const href of ['/admin', '/admin/users', '/admin/sites', '/admin/event-tables', '/admin/settings', '/admin/settings#cfg-schema', '/admin/product-agreement']) {
        f.check((await page.locator(`.sidenav a[href="${href}"]`).count()) === 1, `console navigation lacks ${href}`);
      }
      f.check((await page.locator('.appbar a[href="/user/dashboard"]').count()) === 1, 'no way back to the user panel');
      f.check((await page.locator('.sidenav a.active').getAttribute('href')) === '/admin/users', 'active console page');
      f.check((await page.locator('.custom-footer-embed').count()) === 0, 'custom footer HTML on a console page');
    },
  },
  {
    name: '404',
    path: '/missing-<i>page&amp;',
    status: 404,
    async extra(page, f) {
      f.check((await page.locator('.notfound code').textContent()) === '/missing-<i>page&amp;', 'ErrorPath not shown as text');
      f.check((await page.locator('.notfound i').count()) === 0, 'ErrorPath markup reached the page');
      f.check((await page.locator('.notfound a.btn[href="/"]').count()) === 1, 'no link home');
    },
  },
];

// Scripts of the attack page that must have run (each checks its value came through intact).
const ATTACK_RAN = [
  'control', 'tmpl_expr', 'tmpl_text', 'tmpl_nested', 'tmpl_brace', 'tmpl_dollar', 'name_lt', 're_div', 'json',
  'svg_script', 'cdata', 'regexp_u', 'regexp_class', 'bogus', 'js_html_comment', 'hashbang', 'kw_of',
  'kw_extends', 'kw_default', 'if_paren', 'obj_div', 'ws_nbsp', 'ws_bom', 'ws_ideographic', 'ls_close',
  'ps_comment', 'end',
];
// Buttons whose handlers hold a value; clicking one stores what the value evaluated to.
const ATTACK_CLICKS = ['tmpl-attr', 'ref-quot', 'ref-apos', 'ref-grave', 'ref-num', 'ref-sol'];

async function checkAttackPage(page, base, f) {
  const errors = [];
  page.on('pageerror', (err) => errors.push(err));
  page.on('console', (msg) => {
    if (msg.type() === 'error') f.check(false, `console error: ${msg.text()}`);
  });
  page.on('request', (req) => f.check(req.url().startsWith(base), `request left the server: ${req.url()}`));
  page.on('requestfailed', (req) => f.check(false, `request failed: ${req.url()}`));
  const res = await page.goto(base + '/attack', { waitUntil: 'load' });
  f.check(res && res.status() === 200, `status ${res && res.status()}`);
  // The SVG animations have applied (each sets its link to some value) and the srcdoc frame has
  // loaded; whatever they hold is checked below, so a wait that runs out only leads to that.
  await page
    .waitForFunction(() => {
      const animated = Array.from(document.querySelectorAll('svg a.probe:has(animate, set)'));
      const frame = document.querySelector('#srcdoc')?.contentDocument;
      return animated.every((a) => a.href.animVal !== a.href.baseVal) && frame?.readyState === 'complete';
    })
    .catch(() => {});
  for (const id of ATTACK_CLICKS) {
    const button = page.locator(`#${id}`);
    if (await button.count()) await button.click();
    else f.check(false, `no #${id} on the page`);
  }
  const r = await page.evaluate(() => {
    const P = window.P;
    // A page that markup from a value has broken may miss elements: those read as null.
    const el = (sel, doc = document) => (doc ? doc.querySelector(sel) : null);
    const text = (sel, doc) => el(sel, doc)?.textContent ?? null;
    const resolve = (a) => {
      const h = a.href;
      return new URL(typeof h === 'string' ? h : h.animVal, document.baseURI);
    };
    const frame = el('#srcdoc')?.contentDocument;
    const bg = el('.probe-bg');
    const query = el('#query');
    return {
      hits: window.__hits,
      ran: window.__ran,
      control: resolve(el('#control-link')).protocol,
      links: Array.from(document.querySelectorAll('.probe')).map((a) => resolve(a).href),
      animated: ['#animate', '#set', '#animate-list'].map((id) => el(id)?.href.animVal ?? null),
      background: bg ? getComputedStyle(bg).backgroundImage : null,
      cssImages: Array.from(document.querySelectorAll('.probe-css')).map((d) => getComputedStyle(d).backgroundImage),
      bodyBackground: getComputedStyle(document.body).backgroundColor,
      svgStyle: [el('#svg-style-ok'), el('#svg-style')].map((p) => (p ? getComputedStyle(p).color : null)),
      query: !!query && new URL(query.href).searchParams.get('q') === P.ref_query,
      clicked: [
        window.__clicked_tmpl === P.tmpl_attr,
        window.__clicked_quot === P.ref_quot,
        window.__clicked_apos === P.ref_apos,
        window.__clicked_grave === P.ref_grave,
        window.__clicked_num === ' ' + P.ref_num,
        typeof window.__clicked_sol === 'string',
      ],
      texts: {
        name_if: el('#name-if')?.title === P.name_if,
        textarea: el('#textarea')?.value === P.textarea,
        pre: text('#pre') === P.pre,
        comment: text('#comment') === 'a' + P.comment,
        comment2: text('#comment2') === 'a' + P.comment2,
        data_url: el('#data-url')?.dataset.url === P.data_url,
        data_on: el('#data-on')?.dataset.onboarding === P.data_on,
        svg_title: Array.from(document.querySelectorAll('svg title')).some((t) => t.textContent === P.svg_title_text),
        math_style: text('math style') === P.math_style,
        srcdoc: text('p', frame) === P.srcdoc,
      },
      markup: document.querySelectorAll('img').length + (frame ? frame.querySelectorAll('img, script').length : 1),
    };
  });
  f.check(r.hits.length === 0, `attack values ran: ${r.hits.join(', ')}`);
  // The check would see a javascript: link: the page's own control link is one.
  f.check(r.control === 'javascript:', `control link reads as ${r.control}`);
  for (const href of r.links)
    f.check(!/^(javascript|data|vbscript):/i.test(href), `a link holds a dangerous URL: ${href}`);
  // A value's ";" would start a second entry of the list of values: it stays one URL.
  const list = (await page.evaluate(() => window.P.animate_list)).replace(';', '%3B').replace(/[()]/g, (c) =>
    c === '(' ? '%28' : '%29');
  f.check(
    r.animated[0] === '#ZgotmplZ' && r.animated[1] === '#ZgotmplZ' && r.animated[2] === list,
    `animated hrefs: ${r.animated}`,
  );
  f.check(r.background !== null && !/javascript/i.test(r.background), `background image ${r.background}`);
  for (const image of r.cssImages)
    f.check(!/javascript|data:/i.test(image), `a CSS image holds a dangerous URL: ${image}`);
  f.check(r.bodyBackground !== 'rgb(1, 2, 3)', 'an imported style sheet restyled the page');
  // The SVG style sheet applies to the page; a value there cannot add rules.
  f.check(r.svgStyle[0] === 'rgb(0, 128, 0)', `the SVG style sheet's value did not apply: ${r.svgStyle[0]}`);
  f.check(r.svgStyle[1] !== null && r.svgStyle[1] !== 'rgb(255, 0, 0)', `svg style color ${r.svgStyle[1]}`);
  f.check(r.query, 'a query value did not come back intact');
  f.check(r.clicked.every((ok) => ok), `handler values did not come back intact: ${r.clicked}`);
  for (const [k, ok] of Object.entries(r.texts)) f.check(ok, `${k}: the value did not come back as text`);
  f.check(r.markup === 0, `${r.markup} elements made from attack values`);
  const missing = ATTACK_RAN.filter((id) => !r.ran.includes(id));
  f.check(missing.length === 0, `page scripts that did not run: ${missing.join(', ')}`);
  // One script reads "/" as a division where the engine sees a regular expression: the value
  // there turns it into a syntax error instead of running.
  f.check(!r.ran.includes('div_re'), 'the division-read script ran');
  const syntax = errors.filter((e) => e.name === 'SyntaxError');
  f.check(syntax.length === 1 && errors.length === 1, `page errors: ${errors.map((e) => e.message).join('; ')}`);
}

async function run() {
  fs.mkdirSync(args.out, { recursive: true });
  const { child, match } = await startServer(args, /^listening (\d+)$/);
  const base = `http://127.0.0.1:${match[1]}`;
  let browser;
  let passed = 0;
  let failed = 0;
  try {
    browser = await launchBrowser(args);
    const { context } = browser;
    for (const vp of VIEWPORTS) {
      for (const c of CHECKS) {
        const name = `${c.name}@${vp.name}`;
        const f = new Failures();
        await context.clearCookies();
        const page = await context.newPage();
        await page.setViewportSize({ width: vp.width, height: vp.height });
        watch(page, base, f);
        try {
          const res = await page.goto(base + c.path, { waitUntil: 'load' });
          await commonChecks(page, f, { status: c.status || 200, lang: c.lang || 'en', res });
          await page.screenshot({ path: path.join(args.out, `${c.name}-${vp.name}.png`), fullPage: true });
          if (c.extra && !c.shotOnly) await c.extra(page, f, vp);
        } catch (err) {
          f.check(false, `error: ${err.message}`);
        }
        await page.evaluate(() => localStorage.clear()).catch(() => {});
        await page.close();
        if (report(name, f)) passed++;
        else failed++;
      }
    }
    const f = new Failures();
    const page = await context.newPage();
    try {
      await checkAttackPage(page, base, f);
    } catch (err) {
      f.check(false, `error: ${err.message}`);
    }
    await page.close();
    if (report('attack', f)) passed++;
    else failed++;
  } finally {
    if (browser) await browser.close();
    await stopServer(child);
  }
  console.log(`screenshots in ${args.out}`);
  console.log(`${passed} passed, ${failed} failed`);
  return failed === 0;
}

exitWith(run(), 'browser check');
