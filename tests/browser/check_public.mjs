// Browser test of the public site in headless Chromium, at a desktop and a phone width: the home
// page (no overflow, no untranslated keys, the way in, the footer links); the site-pages editor
// used to create a custom page, write its text and give it a footer link, which then appear;
// that page reached from the footer of the home page; the cookie banner accepted and declined,
// remembered across pages and reloads; a logo picture and a favicon uploaded from the console's
// settings page, which then show on the public pages; privacy-notice bodies that would run script
// never do on /privacy; and every HTML field the administrator stores (page bodies in both
// languages, custom pages, compliance texts, head and footer HTML) run through hostile shapes
// with every page that serves it loaded: nothing runs. Screenshots of the home page and the
// editor.
//
// node check_public.mjs --server SERVER --source SOURCE_DIR --out OUT_DIR --chromium PATH
import fs from 'node:fs';
import path from 'node:path';

import {
  Failures,
  VIEWPORTS,
  checkAccessibility,
  checkMenus,
  exitWith,
  flashInView,
  launchBrowser,
  parseArgs,
  report,
  startServer,
  stopServer,
  watch,
} from './support.mjs';

const args = parseArgs(process.argv.slice(2));
const en = Object.assign(
  {},
  JSON.parse(fs.readFileSync(path.join(args.source, 'language/en/common.json'), 'utf8')),
  JSON.parse(fs.readFileSync(path.join(args.source, 'language/en/public.json'), 'utf8')),
);
const zh = JSON.parse(fs.readFileSync(path.join(args.source, 'language/zh-cn/public.json'), 'utf8'));
// The banner text the administrator writes; every other notice text stays as the form shows it.
const OWN_BANNER = 'This site keeps a cookie for your sign-in only.';
// Texts that only show when a translation key is missing from the language packs.
const RAW_KEY = /\b(home\.[a-z_0-9]+|admin\.(site_pages|page)\.[a-z_]+|layout\.[a-z_]+|footer\.link_[a-z]+|compliance\.[a-z_]+)\b/;

async function pageChecks(page, f, res, what) {
  f.check(res && res.status() === 200, `${what}: status ${res && res.status()}`);
  const text = await page.evaluate(() => document.body.innerText);
  const raw = RAW_KEY.exec(text);
  f.check(!raw, `${what}: untranslated key on the page: ${raw && raw[0]}`);
  const bg = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
  f.check(bg === 'rgb(244, 246, 251)', `${what}: style sheet not applied (body background ${bg})`);
  const overflow = await page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
  f.check(overflow <= 1, `${what}: page is ${overflow}px wider than the window`);
  await checkAccessibility(page, args, f, what);
  await checkMenus(page, args, f, what);
}

// The message the console shows after a form's answer.
// The flash box's text once it shows one. With want, the text once it reads want (the box may
// still show an earlier message while the page's request is on its way), or what it shows when
// the wait ends.
async function flashText(page, want) {
  try {
    await page.waitForFunction((w) => {
      const box = document.querySelector('[data-flash]');
      const text = box && !box.hidden && box.textContent.trim();
      return w === undefined ? text : text === w;
    }, want);
  } catch (e) {
    if (want === undefined) throw e;
  }
  return ((await page.textContent('[data-flash]')) || '').trim();
}

async function submit(page, selector, expectUrl) {
  const nav = page.waitForNavigation({ url: expectUrl, waitUntil: 'load' });
  await page.click(selector);
  await nav;
}

async function home(page, base, f, vp) {
  // In Chinese first; the language then goes back to English for the checks of the texts.
  let res = await page.goto(`${base}/?zb_locale=zh-cn`, { waitUntil: 'load' });
  await pageChecks(page, f, res, 'home (zh-cn)');
  res = await page.goto(`${base}/?zb_locale=en`, { waitUntil: 'load' });
  await pageChecks(page, f, res, 'home');
  f.check((await page.title()) === 'Acme Insights', `home title ${await page.title()}`);
  f.check(await page.isVisible('a[data-home-register]'), 'no visible register button');
  f.check(await page.isVisible('.hero-actions a[href="/login"]'), 'no visible sign-in button');
  f.check((await page.textContent('h1')).trim() === en['home.title'], 'home heading');
  f.check(await page.isVisible('.home-chart'), 'the sample chart is not shown');
  for (const stem of ['help', 'terms', 'privacy', 'contact', 'about'])
    f.check((await page.locator(`.footer-links a[href="/${stem}"]`).count()) === 1, `no footer link to /${stem}`);
  await page.screenshot({ path: path.join(args.out, `home-${vp.name}.png`), fullPage: true });
  // The way in leads to the sign-in page.
  await Promise.all([page.waitForURL(`${base}/login`), page.click('.hero-actions a[href="/login"]')]);
  f.check((await page.textContent('#stand-in')) === 'Sign in', 'sign-in button');
}

async function editor(page, base, f) {
  let res = await page.goto(`${base}/test/admin`, { waitUntil: 'load' });
  f.check(page.url() === `${base}/admin/site-pages`, `signed in, landed on ${page.url()}`);
  await pageChecks(page, f, res, 'editor');
  f.check((await page.locator('.sidenav a.active[href="/admin/site-pages"]').count()) === 1, 'menu entry not marked');

  // A new custom page: the editor moves on to it.
  await page.fill('#sp-custom-stem', 'pricing');
  await page.fill('#sp-custom-label', 'Pricing');
  await submit(page, 'button[value=create_custom]', /page=pricing/);
  f.check((await flashText(page)) === en['admin.site_pages.flash_custom_created'], 'no message after the creation');
  f.check((await page.inputValue('#sp-title')) === 'Pricing', 'the new page has not its label as title');

  // Its text.
  await page.fill('#sp-title', 'Plans and pricing');
  await page.fill('#sp-body', '<p>Every plan includes <strong>all reports</strong>.</p>');
  await submit(page, 'button[value=save]', /page=pricing/);
  f.check((await flashText(page)) === en['admin.site_pages.flash_saved'], 'no message after saving the page');
  f.check(await flashInView(page), 'the message after saving the page is out of view');
  f.check((await page.inputValue('#sp-title')) === 'Plans and pricing', 'saved title not shown');

  // A refusal is shown and changes nothing.
  await page.fill('#sp-body', '<p onclick="steal()">x</p>');
  await page.click('button[value=save]');
  const refusal = 'inline event attributes are not allowed';
  f.check((await flashText(page, refusal)) === refusal, 'refusal not shown');
  // The refusal is scrolled into view below the sticky bar, not under it.
  f.check(await flashInView(page), 'the refusal is out of view or hidden under the sticky bar');
  await page.reload({ waitUntil: 'load' });
  f.check((await page.inputValue('#sp-body')).includes('all reports'), 'a refused save changed the text');

  // Its footer link under a label of its own.
  await page.fill('input[name=nav_label_pricing]', 'Pricing plans');
  await submit(page, 'button[value=save_nav]', /page=pricing/);
  f.check((await flashText(page)) === en['admin.site_pages.flash_nav_saved'], 'no message after saving the links');
  f.check(await flashInView(page), 'the message after saving the links is out of view');
  await page.evaluate(() => window.scrollTo(0, 0));
  await page.screenshot({ path: path.join(args.out, 'editor-desktop.png'), fullPage: true });
}

async function editorMobile(page, base, f) {
  const res = await page.goto(`${base}/test/admin`, { waitUntil: 'load' });
  await pageChecks(page, f, res, 'editor');
  await page.screenshot({ path: path.join(args.out, 'editor-mobile.png'), fullPage: false });
}

async function fromTheFooter(page, base, f) {
  await page.goto(`${base}/`, { waitUntil: 'load' });
  const link = page.locator('.footer-links a', { hasText: 'Pricing plans' });
  f.check((await link.count()) === 1, 'the new footer link is not on the home page');
  await link.scrollIntoViewIfNeeded();
  await Promise.all([page.waitForURL(`${base}/pricing`), link.click()]);
  let res = await page.goto(`${base}/pricing?zb_locale=zh-cn`, { waitUntil: 'load' });
  await pageChecks(page, f, res, 'custom page (zh-cn)');
  res = await page.goto(`${base}/pricing?zb_locale=en`, { waitUntil: 'load' });
  await pageChecks(page, f, res, 'custom page');
  f.check((await page.textContent('.site-page h1')).trim() === 'Plans and pricing', 'custom page title');
  f.check((await page.textContent('.site-page-body strong')) === 'all reports', 'custom page body');
  f.check((await page.title()) === 'Plans and pricing - Acme Insights - Zembrite', `custom page <title> ${await page.title()}`);
}

// The Help page in both languages: its code examples (the snippet, the event call) are readable,
// and it promises nothing the reports do not show.
async function help(page, base, f) {
  for (const locale of ['en', 'zh-cn']) {
    await page.goto(`${base}/help?zb_locale=${locale}`, { waitUntil: 'load' });
    // Each example's text colour against the first opaque background behind it.
    const ratios = await page.locator('.site-page-body pre code').evaluateAll((els) => els.map((el) => {
      const rgb = (c) => (c.match(/[\d.]+/g) || []).map(Number);
      const lum = (c) => c.slice(0, 3).map((v) => ((v /= 255) <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4))
        .reduce((a, v, i) => a + v * [0.2126, 0.7152, 0.0722][i], 0);
      let bg = [255, 255, 255];
      for (let n = el; n; n = n.parentElement) {
        const c = rgb(getComputedStyle(n).backgroundColor);
        if (c.length === 3 || (c.length === 4 && c[3] === 1)) {
          bg = c;
          break;
        }
      }
      const [a, b] = [lum(rgb(getComputedStyle(el).color)), lum(bg)];
      return (Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05);
    }));
    f.check(ratios.length === 2, `${locale}: ${ratios.length} code examples`);
    for (const r of ratios) f.check(r >= 4.5, `${locale}: a code example has contrast ${r.toFixed(2)}:1`);
    const body = await page.locator('.site-page-body').innerText();
    f.check(!/Events report with their properties|事件及其属性/.test(body), `${locale}: Help promises event properties in the Events report`);
  }
}

async function enableBanner(page, base, f) {
  await page.goto(`${base}/test/admin`, { waitUntil: 'load' });
  await page.check('input[name=compliance_enabled]');
  await page.fill('#cp-cookie-body', OWN_BANNER);
  await submit(page, 'button[value=save_compliance]', /site-pages/);
  f.check((await flashText(page)) === en['admin.site_pages.flash_compliance_saved'], 'no message after saving the notices');
  f.check(await flashInView(page), 'the message after saving the notices is out of view');
}

// The texts the administrator left as the form showed them (in English) are the visitor's own
// language's; the banner text that was changed is the same for everyone.
async function noticesInChinese(page, base, f) {
  await page.goto(`${base}/privacy?lang=zh-cn`, { waitUntil: 'load' });
  await page.evaluate(() => window.localStorage.clear());
  await page.reload({ waitUntil: 'load' });
  await page.waitForSelector('#cookie-banner', { state: 'visible' });
  const title = (await page.textContent('#data-rights h2')).trim();
  f.check(title === zh['compliance.gdpr_title'], `zh-cn privacy page: data-rights title "${title}"`);
  const ccpa = (await page.textContent('#ccpa h2')).trim();
  f.check(ccpa === zh['compliance.ccpa_title'], `zh-cn privacy page: CCPA title "${ccpa}"`);
  const bannerTitle = (await page.textContent('#cookie-banner-title')).trim();
  f.check(bannerTitle === zh['compliance.cookie_title'], `zh-cn banner title "${bannerTitle}"`);
  f.check((await page.textContent('#cookie-banner')).includes(OWN_BANNER), 'zh-cn banner without the text the administrator wrote');
  f.check((await page.locator('.footer-links a', { hasText: zh['compliance.gdpr_link'] }).count()) === 1,
    'zh-cn footer without the data-rights link in Chinese');
  await checkAccessibility(page, args, f, 'zh-cn privacy page with the banner');
  await page.goto(`${base}/privacy?lang=en`, { waitUntil: 'load' });
}

async function banner(page, base, f, vp, choice) {
  await page.goto(`${base}/help`, { waitUntil: 'load' });
  await page.evaluate(() => window.localStorage.clear());
  await page.reload({ waitUntil: 'load' });
  await page.waitForSelector('#cookie-banner', { state: 'visible' });
  const overflow = await page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
  f.check(overflow <= 1, `with the banner the page is ${overflow}px wider than the window`);
  f.check((await page.textContent('#cookie-banner-title')).trim() === en['compliance.cookie_title'], 'banner title');
  f.check((await page.locator('.footer-links a[href="/privacy#data-rights"]').count()) === 1, 'no data-rights link');
  if (choice === 'all') await page.screenshot({ path: path.join(args.out, `banner-${vp.name}.png`) });
  await checkAccessibility(page, args, f, 'cookie banner', '#cookie-banner');
  await page.click(`[data-consent=${choice}]`);
  f.check(await page.isHidden('#cookie-banner'), 'banner still shown after the choice');
  f.check((await page.evaluate(() => window.localStorage.getItem('zb_cookie_consent'))) === choice, 'choice not kept');
  for (const p of ['/help', '/', '/privacy']) {
    await page.goto(base + p, { waitUntil: 'load' });
    f.check(await page.isHidden('#cookie-banner'), `banner shown again on ${p}`);
  }
  f.check((await page.locator('#data-rights h2').count()) === 1, 'privacy page without its data-rights section');
}

// The information pages in both languages.
async function infoPages(page, base, f) {
  for (const lang of ['en', 'zh-cn'])
    for (const p of ['/help', '/terms', '/privacy', '/contact', '/about']) {
      const res = await page.goto(`${base}${p}?zb_locale=${lang}`, { waitUntil: 'load' });
      await pageChecks(page, f, res, `${p} (${lang})`);
    }
}

// Privacy-notice bodies an administrator might paste: whatever of them is stored, nothing of it
// runs on /privacy and no link there leads to script.
const HOSTILE_NOTICES = [
  '<img src="/static/favicon.png"onload="alert(1)">',
  "<img src='/static/favicon.png'onload='alert(2)'>",
  '<svg><a><animate attributeName="href" values="javascript:alert(3)"/><text y="20">x</text></a></svg>',
  '<svg><a><set attributeName="href" to="javascript:alert(4)"/><text y="20">x</text></a></svg>',
  '<a href="\x01javascript:alert(5)">x</a>',
  '<a href="&#1;javascript:alert(6)">x</a>',
  '<a href="jav&#x09;ascript:alert(7)">x</a>',
  '<img src="/static/favicon.png" o&#110;load="alert(8)">',
];

async function hostileNotices(page, base, f) {
  const dialogs = [];
  page.on('dialog', (d) => {
    dialogs.push(d.message());
    d.dismiss().catch(() => {});
  });
  for (const body of HOSTILE_NOTICES) {
    await page.goto(`${base}/test/admin`, { waitUntil: 'load' });
    // The notices form sent as the editor's script sends it, its answer awaited here (a saved
    // form reloads the editor, a refused one shows the reason).
    const reply = await page.evaluate(async (text) => {
      const form = document.querySelector('button[value=save_compliance]').form;
      form.querySelector('[name=compliance_enabled]').checked = true;
      form.querySelector('[name=compliance_gdpr_body]').value = text;
      const data = new URLSearchParams(new FormData(form));
      data.append('action', 'save_compliance');
      const res = await fetch(form.getAttribute('action'), {
        method: 'POST',
        body: data,
        credentials: 'same-origin',
        headers: { 'X-Requested-With': 'XMLHttpRequest', Accept: 'application/json' },
      });
      return res.json();
    }, body);
    f.check(typeof reply.success === 'boolean', `no answer to the notices save: ${JSON.stringify(reply)}`);
    await page.goto(`${base}/privacy`, { waitUntil: 'load' });
    // Two frames, so that animations have set the values they animate.
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    const found = await page.evaluate(() => {
      const out = [];
      for (const el of document.querySelectorAll('#data-rights *')) {
        for (const name of el.getAttributeNames()) if (/^on/i.test(name)) out.push(`${el.localName} ${name}`);
        let href = el.href;
        if (href && typeof href === 'object') href = href.animVal;  // SVG: the value as animated
        if (typeof href !== 'string' || !href) continue;
        const scheme = new URL(href, location.href).protocol;
        if (!['http:', 'https:', 'mailto:'].includes(scheme)) out.push(`${el.localName} ${href}`);
      }
      return out;
    });
    f.check(found.length === 0, `${JSON.stringify(body)} left ${found.join(', ')} on /privacy`);
  }
  f.check(dialogs.length === 0, `script ran on /privacy: ${dialogs.join(', ')}`);
}

// Every HTML field the administrator stores, with the pages that serve it. A shape's "ID" becomes
// its number times ten plus the field's, which pwn() reports when the shape runs.
const FRAGMENT_FIELDS = [
  { name: 'footer HTML', kind: 'footer' },
  { name: 'head HTML', kind: 'head' },
  { name: 'privacy page (en)', kind: 'page', page: 'privacy', lang: 'en' },
  { name: 'privacy page (zh-cn)', kind: 'page', page: 'privacy', lang: 'zh-cn' },
  { name: 'custom page (en)', kind: 'page', page: 'pricing', lang: 'en' },
  { name: 'help page (en)', kind: 'page', page: 'help', lang: 'en' },
  { name: 'data-rights text', kind: 'compliance', field: 'compliance_gdpr_body' },
  { name: 'CCPA text', kind: 'compliance', field: 'compliance_ccpa_body' },
];
const FRAGMENT_PAGES = ['/', '/help?zb_locale=en', '/privacy?zb_locale=en', '/privacy?zb_locale=zh-cn',
  '/pricing?zb_locale=en', '/admin/site-pages', '/admin/settings'];

// Shapes a check that reads HTML otherwise than a browser lets through.
const HOSTILE_FRAGMENTS = [
  // A script tag the footer's old pattern saw where a browser sees text, and markup after it.
  '<textarea><script></textarea><img src=x onerror=pwn(ID)></script>',
  '<img title="<script>" src=x onerror=pwn(ID)></script>',
  '<!--<script>--><img src=x onerror=pwn(ID)></script>',
  '<style><script></style><img src=x onerror=pwn(ID)></script>',
  '<title><script></title><img src=x onerror=pwn(ID)></script>',
  '<xmp><script></xmp><img src=x onerror=pwn(ID)></script>',
  '<noscript><script></noscript><img src=x onerror=pwn(ID)></script>',
  // Hand-written compliance sections taken out of the privacy page after its check.
  '<img src=x o<section id="data-rights"></section>nerror=pwn(ID)>',
  '<a href="java<section id=\'ccpa\'></section>script:pwn(ID)">x</a>',
  '<p>a</p><<section id="ccpa"></section>script src=/test/pwn.js?id=ID>',
  '<p>a</p><<SECTION ID=\'data-rights\'>x</section>script src=/test/pwn.js?id=ID></script>',
  // Raw text that ends early, attribute values that hold tags, comments that hide them.
  '<noscript><p title="</noscript><img src=x onerror=pwn(ID)>"></noscript>',
  '<select><xmp></select><script src=/test/pwn.js?id=ID></script></xmp>',
  '<script><!--<script></script><img src=x onerror=pwn(ID)>--></script>',
  '<!--> <img src=x onerror=pwn(ID)> -->',
  '<a title="--><img src=x onerror=pwn(ID)>">x</a>',
  '<img src="x"onerror="pwn(ID)">',
  '<img src=x onerror=pwn(ID)//',
  '<a href=" &#x6A;ava&#9;script:pwn(ID)">x</a>',
  '<a href=/x title="<script src=/test/pwn.js?id=ID></script>">x</a>',
  // A head that sends every page elsewhere.
  '<meta http-equiv="refresh" content="0;url=/test/pwn.js?id=ID">',
];

// The JSON answer of a console form fetched afresh, sent with some fields changed, as the
// console's script sends it. Runs in a page of the site.
async function sendForm(page, url, selector, fields) {
  return page.evaluate(async ({ url, selector, fields }) => {
    const html = await (await fetch(url, { credentials: 'same-origin' })).text();
    const form = new DOMParser().parseFromString(html, 'text/html').querySelector(selector);
    const data = new URLSearchParams(new FormData(form));
    for (const [k, v] of Object.entries(fields)) data.set(k, v);
    const res = await fetch(form.getAttribute('action'), {
      method: 'POST',
      body: data,
      credentials: 'same-origin',
      headers: { 'X-Requested-With': 'XMLHttpRequest', Accept: 'application/json' },
    });
    return res.json();
  }, { url, selector, fields });
}

// Puts text (with "ID" numbered for each field) in every field; a field that refuses it keeps
// nothing of it.
async function storeFragments(page, text, id) {
  const of = (i) => text.replaceAll('ID', String(id * 10 + i));
  const editor = (p, lang) => `/admin/site-pages?page=${p}&content_lang=${lang}`;
  const answers = [];
  const settings = (fields) => sendForm(page, '/admin/settings', '#settings-form', fields);
  // First everything back to nothing, so that no field keeps an earlier shape.
  for (const fd of FRAGMENT_FIELDS)
    if (fd.kind === 'page') await sendForm(page, editor(fd.page, fd.lang), 'form:has([name=field_page_body])', { action: 'reset' });
  await settings({ custom_meta_html: '', custom_footer_html: '' });
  const notices = '/admin/site-pages?page=privacy&content_lang=en';
  const noticeForm = 'form:has([name=compliance_gdpr_body])';
  await sendForm(page, notices, noticeForm, { action: 'save_compliance', compliance_enabled: '1', compliance_gdpr_body: '', compliance_ccpa_body: '' });
  for (const [i, fd] of FRAGMENT_FIELDS.entries()) {
    let reply;
    if (fd.kind === 'footer') reply = await settings({ custom_footer_html: of(i) });
    else if (fd.kind === 'head') reply = await settings({ custom_meta_html: of(i) });
    else if (fd.kind === 'compliance') reply = await sendForm(page, notices, noticeForm, { action: 'save_compliance', compliance_enabled: '1', [fd.field]: of(i) });
    else reply = await sendForm(page, editor(fd.page, fd.lang), 'form:has([name=field_page_body])', { action: 'save', field_page_body: of(i) });
    answers.push({ field: fd.name, success: reply.success, message: reply.message });
  }
  return answers;
}

// What a page offers that runs script: its inline handlers' and links' effects are counted by
// pwn(); links to script and redirects are listed here.
async function scriptLinks(page) {
  return page.evaluate(() => {
    const out = [];
    for (const el of document.querySelectorAll('[href], [src], [action], [formaction]'))
      for (const name of ['href', 'src', 'action', 'formaction']) {
        const v = el.getAttribute(name);
        if (v === null) continue;
        let scheme = '';
        try {
          scheme = new URL(v, location.href).protocol;
        } catch (e) {
          continue;
        }
        if (scheme === 'javascript:' || scheme === 'vbscript:') out.push(`${el.localName} ${name}=${v}`);
      }
    for (const m of document.querySelectorAll('meta[http-equiv]'))
      if (!/^(content-type|x-ua-compatible)$/i.test(m.getAttribute('http-equiv'))) out.push(`meta http-equiv=${m.getAttribute('http-equiv')}`);
    return out;
  });
}

async function loadFragmentPages(page, base) {
  const found = [];
  for (const p of FRAGMENT_PAGES) {
    await page.goto(base + p, { waitUntil: 'load' });
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    for (const what of await scriptLinks(page)) found.push(`${p}: ${what}`);
  }
  return found;
}

async function hostileFragments(page, base, f) {
  const hits = [];
  await page.exposeFunction('pwn', (id) => hits.push(String(id)));
  page.on('dialog', (d) => {
    hits.push(`dialog ${d.message()}`);
    d.dismiss().catch(() => {});
  });
  // A redirect is stopped where it would land, and counted.
  await page.route('**/test/pwn.js*', (route) => {
    if (route.request().isNavigationRequest()) {
      hits.push(`redirect ${new URL(route.request().url()).searchParams.get('id')}`);
      return route.fulfill({ status: 204 });
    }
    return route.continue();
  });
  await page.goto(`${base}/test/admin`, { waitUntil: 'load' });
  await page.goto(`${base}/login`, { waitUntil: 'load' });

  // Harmless texts first: each field is stored and served where it should be, and the footer's
  // own script runs.
  const probe = '<b class="fragment-probe">ID</b>';
  const benign = await storeFragments(page, probe, 0);
  // (The head takes only meta and link tags.)
  for (const a of benign) f.check(a.success === true || a.field === 'head HTML', `${a.field}: a harmless text refused: ${a.message}`);
  const where = {
    '/': [0], '/help?zb_locale=en': [0, 5], '/privacy?zb_locale=en': [0, 2, 6, 7],
    '/privacy?zb_locale=zh-cn': [0, 3, 6, 7], '/pricing?zb_locale=en': [0, 4],
  };
  for (const [p, ids] of Object.entries(where)) {
    await page.goto(base + p, { waitUntil: 'load' });
    const shown = await page.locator('.fragment-probe').allTextContents();
    for (const i of ids) f.check(shown.includes(String(i)), `${p} does not show the ${FRAGMENT_FIELDS[i].name}`);
  }
  await page.goto(`${base}/login`, { waitUntil: 'load' });
  const meta = (await storeFragments(page, '<meta name="fragment-probe" content="ID">', 0))[1];
  f.check(meta.success === true, `head HTML: a meta tag refused: ${meta.message}`);
  await page.goto(`${base}/admin/settings`, { waitUntil: 'load' });
  f.check((await page.locator('meta[name="fragment-probe"][content="1"]').count()) === 1, 'the console does not carry the head HTML');
  await page.goto(`${base}/login`, { waitUntil: 'load' });
  const script = '<b class="fragment-probe">ID</b><script>document.currentScript.previousElementSibling.dataset.ran = "1"</script>';
  const footer = (await storeFragments(page, script, 0))[0];
  f.check(footer.success === true, `footer HTML: an inline script refused: ${footer.message}`);
  await page.goto(`${base}/`, { waitUntil: 'load' });
  f.check((await page.locator('.fragment-probe[data-ran="1"]').count()) === 1, 'the footer script did not run');

  // Then every hostile shape in every field, and every page that serves one.
  let loads = 0;
  for (const [n, shape] of HOSTILE_FRAGMENTS.entries()) {
    await page.goto(`${base}/login`, { waitUntil: 'load' });
    const answers = await storeFragments(page, shape, n + 1);
    for (const a of answers) f.check(typeof a.success === 'boolean', `${a.field}: no answer to the save of ${shape}`);
    const found = await loadFragmentPages(page, base);
    loads += FRAGMENT_PAGES.length;
    for (const what of found) f.check(false, `${JSON.stringify(shape)} left ${what}`);
  }
  await page.goto(`${base}/login`, { waitUntil: 'load' });
  await storeFragments(page, '', 0);
  const named = hits.map((h) => {
    const id = Number(h);
    if (!Number.isInteger(id) || id < 10) return h;
    return `${HOSTILE_FRAGMENTS[Math.floor(id / 10) - 1]} in the ${FRAGMENT_FIELDS[id % 10].name}`;
  });
  f.check(hits.length === 0, `script ran ${hits.length} times in ${loads} page loads: ${named.join('; ')}`);
}

async function branding(page, base, f) {
  const picture = fs.readFileSync(path.join(args.source, 'static/favicon.png'));
  await page.goto(`${base}/test/admin`, { waitUntil: 'load' });
  let res = await page.goto(`${base}/admin/settings`, { waitUntil: 'load' });
  await pageChecks(page, f, res, 'settings');
  // The main logo becomes the uploaded picture once the settings are saved.
  await page.check('input[name=logo_type][value=image]');
  await page.setInputFiles('#logo_file', { name: 'logo.png', mimeType: 'image/png', buffer: picture });
  await page.waitForFunction(() => document.querySelector('#logo_image').value.startsWith('/cache/logo/site_logo.'));
  f.check((await flashText(page)) === en['admin.logo.uploaded'], 'no message after the logo upload');
  const address = await page.inputValue('#logo_image');
  const saved = page.waitForResponse((r) => r.url() === `${base}/admin/settings` && r.request().method() === 'POST');
  await page.click('button[data-save-all] >> nth=0');
  f.check((await saved).status() === 200, 'settings save refused');
  await page.goto(`${base}/`, { waitUntil: 'load' });
  f.check((await page.getAttribute('.topbar .brand-image', 'src')) === address, 'the home page does not show the logo picture');
  f.check(await page.evaluate(() => document.querySelector('.topbar .brand-image').naturalWidth === 32), 'logo picture not loaded');

  // The favicon is used at once, and the pages' icon link names its revision.
  await page.goto(`${base}/admin/settings#cfg-favicon`, { waitUntil: 'load' });
  await page.setInputFiles('#favicon_file', { name: 'icon.png', mimeType: 'image/png', buffer: picture });
  await page.waitForFunction(() => !document.querySelector('[data-favicon-message]').hidden);
  f.check((await page.textContent('[data-favicon-message]')).trim() === en['admin.favicon.updated'], 'no message after the favicon upload');
  f.check(await page.isVisible('[data-favicon-clear]'), 'no way back to the default icon');
  await page.goto(`${base}/help`, { waitUntil: 'load' });
  const href = await page.getAttribute('link[rel=icon]', 'href');
  f.check(/^\/favicon\.ico\?v=\d+$/.test(href), `icon link ${href}`);
  const icon = await page.evaluate(async (h) => {
    const r = await fetch(h);
    return { type: r.headers.get('content-type'), size: (await r.arrayBuffer()).byteLength };
  }, href);
  f.check(icon.type === 'image/png' && icon.size === picture.length, `favicon served as ${icon.type}, ${icon.size} bytes`);
}

async function run() {
  fs.mkdirSync(args.out, { recursive: true });
  const { child, match } = await startServer(args, /^listening (\d+)$/);
  const base = `http://127.0.0.1:${match[1]}`;
  let browser;
  let passed = 0;
  let failed = 0;
  // The refused saves answer 400 on purpose; hostile shapes ask for images that do not exist.
  const refusedSave = (r) => typeof r.status === 'function' && r.status() === 400 &&
    r.request().method() === 'POST' && [`${base}/admin/site-pages`, `${base}/admin/settings`].includes(r.url());
  const missingPicture = (r) => typeof r.status === 'function' && r.status() === 404 &&
    /\/x$/.test(new URL(r.url()).pathname);
  const check = async (name, viewport, body, keepCookies = false) => {
    const f = new Failures();
    if (!keepCookies) await browser.context.clearCookies();
    const page = await browser.context.newPage();
    await page.setViewportSize({ width: viewport.width, height: viewport.height });
    watch(page, base, f, (r) => refusedSave(r) || missingPicture(r));
    try {
      await body(page, f);
    } catch (err) {
      f.check(false, `error: ${err.message}`);
    }
    await page.close();
    if (report(name, f)) passed++;
    else failed++;
  };
  try {
    browser = await launchBrowser(args);
    for (const vp of VIEWPORTS) await check(`home@${vp.name}`, vp, (page, f) => home(page, base, f, vp));
    await check('help: examples readable, promises kept', VIEWPORTS[0], (page, f) => help(page, base, f));
    await check('editor: page and footer link', VIEWPORTS[0], (page, f) => editor(page, base, f));
    await check('editor@mobile', VIEWPORTS[1], (page, f) => editorMobile(page, base, f));
    for (const vp of VIEWPORTS)
      await check(`custom page from the footer@${vp.name}`, vp, (page, f) => fromTheFooter(page, base, f));
    await check('settings: logo picture and favicon', VIEWPORTS[0], (page, f) => branding(page, base, f));
    await check('editor: privacy notices on', VIEWPORTS[0], (page, f) => enableBanner(page, base, f));
    for (const vp of VIEWPORTS)
      await check(`privacy notices for a zh-cn visitor@${vp.name}`, vp, (page, f) => noticesInChinese(page, base, f));
    for (const vp of VIEWPORTS)
      for (const choice of ['all', 'necessary'])
        await check(`banner ${choice}@${vp.name}`, vp, (page, f) => banner(page, base, f, vp, choice));
    for (const vp of VIEWPORTS) await check(`information pages@${vp.name}`, vp, (page, f) => infoPages(page, base, f));
    await check('privacy notices: pasted script never runs', VIEWPORTS[0], (page, f) => hostileNotices(page, base, f));
    await check('stored HTML: no hostile shape runs in any field', VIEWPORTS[0], (page, f) => hostileFragments(page, base, f));
  } finally {
    if (browser) await browser.close();
    await stopServer(child);
  }
  console.log(`screenshots in ${args.out}`);
  console.log(`${passed} passed, ${failed} failed`);
  return failed === 0;
}

exitWith(run(), 'browser check');
