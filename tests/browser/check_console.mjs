// Browser check of the console in headless Chromium, in a 1280x800 desktop window and at a phone
// width: the administrator signs in through the console's sign-in page (the form goes to /login
// and comes back to /admin), then the dashboard, the users page (a quota change, the
// administrator's account kept in group 1, a new password for a forgotten-password request), the
// sites page, the settings page (a save, the user-panel logo back to the main one), the event
// tables (a drop of an old month), the IP library (a check against a hub with nothing to offer),
// the software upgrade, the product agreement and the site-pages editor; then every page again in
// Chinese, and the sign-in page in both languages.
// The dashboard shows the stand-in hub's notice as text and its update prompt; the first visit
// skips that version, the next no longer sees the prompt, then the hub goes down and the
// dashboard says the notices are unavailable.
// Every page: translated, in English only (when English), styled, no wider than the window, no
// control cut, no script errors, every input labelled, no serious or critical accessibility
// fault (axe-core). Screenshots of every page go to the output directory.
//
// node check_console.mjs --server SERVER --source SOURCE_DIR --out OUT_DIR --chromium PATH
import path from 'node:path';
import fs from 'node:fs';

import {
  Failures,
  VIEWPORTS,
  checkAccessibility,
  exitWith,
  flashInView,
  launchBrowser,
  parseArgs,
  report,
  signInToConsole,
  startServer,
  stopServer,
  watch,
} from './support.mjs';

const args = parseArgs(process.argv.slice(2));
const en = {};
for (const f of ['common.json', 'accounts.json', 'admin.json'])
  Object.assign(en, JSON.parse(fs.readFileSync(path.join(args.source, 'language/en', f), 'utf8')));
// Texts that only show when a translation key is missing from the language packs.
const RAW_KEY = /\b(admin\.[a-z_]+\.[a-z_0-9]+|admin_[a-z_]+_msg|layout\.[a-z_]+|auth\.[a-z_]+|nav_[a-z]+)\b/;

function leftCaptchaFetch(r) {
  return typeof r.failure === 'function' && r.url().includes('/api/captcha') &&
    r.failure()?.errorText === 'net::ERR_ABORTED';
}

const DESKTOP_WINDOW = { width: 1280, height: 800 };

let hubDown = false;
// Set while the check asks for what the users page must refuse.
let refusalAsked = false;

function askedRefusal(r) {
  return refusalAsked && typeof r.status === 'function' && r.status() === 403 && r.url().endsWith('/admin/users');
}

function hubDownReply(r) {
  return hubDown && typeof r.status === 'function' && r.status() === 502 && r.url().endsWith('/admin/notices-proxy');
}

// Both hub calls of the dashboard have settled.
async function hubSettled(page) {
  await page.waitForSelector('[data-hub][data-hub-notices]', { state: 'attached' });
  await page.waitForSelector('[data-hub-update][data-hub-version]', { state: 'attached' });
}

async function hubChecks(page, base, f, vp) {
  await hubSettled(page);
  f.check((await page.getAttribute('[data-hub]', 'data-hub-notices')) === 'shown', 'dashboard: hub notices not shown');
  const title = await page.textContent('.hub-notice-title');
  f.check(title === '<img src=x onerror="window.hubPwned=1">Maintenance', `dashboard: notice title not shown as text: ${title}`);
  f.check((await page.textContent('.hub-notice-body')) === 'Read <b>this</b> first', 'dashboard: notice text not shown as text');
  f.check((await page.locator('.hub-notices img, .hub-notices b, .hub-notices a').count()) === 0,
    'dashboard: notice markup or a javascript: link reached the page');
  f.check(!(await page.evaluate(() => window.hubPwned)), 'dashboard: a notice ran script');
  const prompt = page.locator('[data-hub-update]');
  if (vp === VIEWPORTS[0]) {
    f.check(await prompt.isVisible(), 'dashboard: no update prompt for 99.0.0');
    f.check((await prompt.textContent()).includes('99.0.0'), 'dashboard: the update prompt does not name 99.0.0');
    await shot(page, 'dashboard-update', vp);
    await Promise.all([
      page.waitForResponse((r) => r.url().includes('/admin/version-dismiss?type=version&v=99.0.0') && r.status() === 200),
      prompt.locator('[data-hub-dismiss=version]').click(),
    ]);
    await prompt.waitFor({ state: 'hidden' });
    await page.reload();
    await hubSettled(page);
  }
  f.check(!(await prompt.isVisible()), 'dashboard: a skipped version still prompts');
  if (vp === VIEWPORTS[VIEWPORTS.length - 1]) {
    hubDown = true;
    await fetch(`${base}/test/hub-down`);
    await page.reload();
    await hubSettled(page);
    const status = page.locator('[data-hub] [data-hub-status]');
    f.check((await page.getAttribute('[data-hub]', 'data-hub-notices')) === 'unavailable', 'dashboard: a hub that is down is not reported');
    f.check(await status.isVisible(), 'dashboard: no word that the notices are unavailable');
    f.check((await status.textContent()) === (await page.getAttribute('[data-hub]', 'data-text-unavailable')),
      'dashboard: the notices box does not say the notices are unavailable');
    f.check((await page.textContent('[data-kpi=users] .value')).trim() === '6', 'dashboard without hub: counts missing');
  }
}

async function pageChecks(page, f, what) {
  const text = await page.evaluate(() => document.body.innerText);
  const raw = RAW_KEY.exec(text);
  f.check(!raw, `${what}: untranslated key on the page: ${raw && raw[0]}`);
  const bg = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
  f.check(bg === 'rgb(244, 246, 251)', `${what}: style sheet not applied (body background ${bg})`);
  await fitChecks(page, f, what);
  const unlabelled = await page.evaluate(() =>
    Array.from(document.querySelectorAll('main input:not([type=hidden]), main select, main textarea'))
      .filter((i) => i.labels.length === 0 && !i.getAttribute('aria-label'))
      .map((i) => i.name));
  f.check(unlabelled.length === 0, `${what}: inputs without a label: ${unlabelled.join(', ')}`);
  const cjk = await page.evaluate(chineseTexts);
  f.check(cjk.length === 0, `${what}: Chinese text in the English console: ${cjk.join(' | ')}`);
  await checkAccessibility(page, args, f, what);
}

// The page as laid out in the window: no wider than it; no control cut; in a desktop window no
// table that scrolls sideways or cuts a column, and no empty badge.
async function fitChecks(page, f, what) {
  const overflow = await page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
  f.check(overflow <= 1, `${what}: page is ${overflow}px wider than the window`);
  const width = page.viewportSize().width;
  const desktop = width >= DESKTOP_WINDOW.width;
  const cut = await page.evaluate(cutControls, desktop);
  f.check(cut.length === 0, `${what}: cut at ${width}px: ${cut.join(' | ')}`);
  const empty = await page.evaluate(() => Array.from(document.querySelectorAll('main .badge, main code'))
    .filter((el) => el.getClientRects().length > 0 && !el.textContent.trim()).map((el) => el.outerHTML.slice(0, 60)));
  f.check(empty.length === 0, `${what}: empty badges shown: ${empty.join(' | ')}`);
  if (!desktop) return;
  const scrolled = await page.evaluate(() => Array.from(document.querySelectorAll('main .table-wrap'))
    .filter((box) => box.getClientRects().length > 0)
    .map((box) => {
      const b = box.getBoundingClientRect();
      const cells = Array.from(box.querySelectorAll('th, td')).filter((c) => c.getBoundingClientRect().right > b.right + 1);
      return { over: box.scrollWidth - box.clientWidth, cells: cells.length, table: box.querySelector('table')?.className };
    })
    .filter((t) => t.over > 1 || t.cells > 0));
  f.check(scrolled.length === 0, `${what}: tables wider than their box at ${width}px: ${JSON.stringify(scrolled)}`);
}

// Texts a visitor reads or hears (text, placeholders, titles, labels) written in Chinese, outside
// the parts marked as another language (the name of a language in its own script).
function chineseTexts() {
  const han = /[\u3000-\u303f\u3400-\u9fff\uff00-\uffef]/;
  const foreign = (el) => {
    const marked = el && el.closest('[lang]');
    return marked && marked !== document.documentElement && !marked.lang.startsWith('en');
  };
  const found = [];
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let n = walker.nextNode(); n; n = walker.nextNode()) {
    const el = n.parentElement;
    if (!el || el.closest('script, style, template, noscript') || foreign(el)) continue;
    if (han.test(n.data)) found.push(n.data.trim());
  }
  for (const el of document.body.querySelectorAll('[placeholder], [title], [aria-label], [alt]')) {
    if (foreign(el)) continue;
    for (const name of ['placeholder', 'title', 'aria-label', 'alt'])
      if (han.test(el.getAttribute(name) || '')) found.push(`${name}="${el.getAttribute(name)}"`);
  }
  return found;
}

// Buttons, inputs and selects whose text does not fit them, or (on a desktop window, where no
// table needs to scroll) that stick out of the box that clips or scrolls them. A number field
// keeps room for its spin buttons.
function cutControls(desktop) {
  const out = [];
  const shown = (el) => el.getClientRects().length > 0 && getComputedStyle(el).visibility !== 'hidden';
  const clipper = (el) => {
    for (let p = el.parentElement; p && p !== document.body; p = p.parentElement)
      if (getComputedStyle(p).overflowX !== 'visible') return p;
    return null;
  };
  const name = (el) => `${el.tagName.toLowerCase()}${el.name ? `[name=${el.name}]` : ''} "${(el.value || el.textContent || '').trim().slice(0, 30)}"`;
  for (const el of document.querySelectorAll('main button, main .btn, main input:not([type=hidden]):not([type=checkbox]):not([type=radio]), main select')) {
    if (!shown(el) || el.closest('.sr-only')) continue;
    if (el.scrollWidth > el.clientWidth + 1) {
      out.push(`${name(el)} (${el.scrollWidth} > ${el.clientWidth})`);
      continue;
    }
    if (el.tagName === 'INPUT' && el.value) {
      const style = getComputedStyle(el);
      const probe = document.createElement('span');
      probe.style.cssText = `position:absolute;visibility:hidden;white-space:pre;font:${style.font};letter-spacing:${style.letterSpacing}`;
      probe.textContent = el.value;
      document.body.appendChild(probe);
      const room = el.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight) - (el.type === 'number' ? 16 : 0);
      const need = probe.getBoundingClientRect().width;
      probe.remove();
      if (need > room + 0.5) {
        out.push(`${name(el)} (text ${Math.ceil(need)}px in ${Math.floor(room)}px)`);
        continue;
      }
    }
    const box = desktop && clipper(el);
    if (!box) continue;
    const r = el.getBoundingClientRect();
    const b = box.getBoundingClientRect();
    if (r.right > b.right + 1 || r.left < b.left - 1) out.push(`${name(el)} outside its box`);
  }
  return out;
}

// The whole page; with top set, also the window's view of the top of the page.
async function shot(page, name, vp, top = false) {
  await page.screenshot({ path: path.join(args.out, `console-${name}-${top ? 'full-' : ''}${vp.name}.png`), fullPage: true });
  if (!top) return;
  await page.evaluate(() => window.scrollTo(0, 0));
  await page.screenshot({ path: path.join(args.out, `console-${name}-${vp.name}.png`) });
}

async function signIn(page, base, f) {
  // The console sends a visitor to the sign-in, and its own page signs in through /login.
  await page.goto(`${base}/admin/users`);
  f.check(page.url() === `${base}/login?redirect=%2Fadmin%2Fusers`, `anonymous console visit went to ${page.url()}`);
  const res = await signInToConsole(page, base);
  f.check(res.status() === 200, `console sign-in page answered ${res.status()}`);
}

async function consoleVisit(page, base, f, vp) {
  page.on('dialog', (d) => d.accept());
  await signIn(page, base, f);
  await pageChecks(page, f, 'dashboard');
  f.check((await page.textContent('[data-kpi=users] .value')).trim() === '6', 'dashboard: accounts are not 6');
  f.check((await page.textContent('[data-kpi=sites] .value')).trim() === '4', 'dashboard: live sites are not 4');
  f.check(Number((await page.textContent('[data-kpi=events] .value')).trim()) > 0, 'dashboard: no events of the last day');
  f.check((await page.locator('.sidenav a.active').getAttribute('href')) === '/admin', 'dashboard: menu entry not marked');
  f.check((await page.locator('.appbar a[href="/user/dashboard"]').count()) === 1, 'dashboard: no way to the user panel');
  await hubChecks(page, base, f, vp);
  await shot(page, 'dashboard', vp);

  // Users: a new quota for mei.lin.
  await page.click('.sidenav a[href="/admin/users"]');
  await page.waitForURL(`${base}/admin/users`);
  await pageChecks(page, f, 'users');
  const row = page.locator('tr[data-user-row="2"]');
  const sites = vp.name === 'desktop' ? '7' : '9';
  await row.locator('input[name=max_sites]').fill(sites);
  await row.locator('input[name=max_events_month]').fill('5000000');
  await Promise.all([page.waitForEvent('load'), row.locator('.quota-form button').click()]);
  await page.waitForSelector('[data-flash]:not([hidden])');
  f.check((await page.textContent('[data-flash]')).trim() === en['admin.users.quota_done'], 'users: no message after the quota change');
  f.check(await flashInView(page), 'users: the message after the quota change is out of view');
  f.check((await page.inputValue('tr[data-user-row="2"] input[name=max_sites]')) === sites, 'users: quota not kept');
  await shot(page, 'users', vp);

  // The administrator's own account: no Disable, and no group but its own on offer.
  const adminRow = page.locator('tr[data-user-row="1"]');
  f.check((await adminRow.locator('input[name=action][value=disable]').count()) === 0, 'users: the administrator can be disabled');
  f.check((await adminRow.locator('select[name=gid]').count()) === 0, 'users: the administrator\'s row offers other groups');
  f.check((await adminRow.locator('.group-fixed').textContent()).trim() === en['admin.users.gid_1'],
    'users: the administrator\'s row does not show its group');
  // A refused change leaves the row showing what is stored (here a form that has expired).
  const third = page.locator('tr[data-user-row="4"]');
  await third.locator('select[name=gid]').selectOption('4');
  await third.locator('form:has(select[name=gid]) input[name=csrf_token]').evaluate((i) => { i.value = 'expired'; });
  refusalAsked = true;
  await Promise.all([
    page.waitForResponse((r) => r.url().endsWith('/admin/users') && r.status() === 403),
    third.locator('select[name=gid] ~ button').click(),
  ]);
  await page.waitForSelector('[data-flash]:not([hidden])');
  refusalAsked = false;
  const refusedText = (await page.textContent('[data-flash]')).trim();
  f.check(refusedText === en['admin.err_csrf'], `users: a refused group change not said in words (${refusedText})`);
  const shown = await third.locator('select[name=gid]').inputValue();
  f.check(shown === '8', `users: after a refused change the row shows group ${shown}, not the stored 8`);

  // A forgotten-password request gets a new password: one account a width.
  const asked = vp.name === 'desktop' ? '3' : '6';
  const request = page.locator(`tr[data-forgot-row="${asked}"]`);
  f.check(await request.isVisible(), `users: the forgotten-password request of user ${asked} is not shown`);
  await request.locator('input[name=new_password]').fill('restored-pass');
  await Promise.all([page.waitForEvent('load'), request.locator('button').click()]);
  await page.waitForSelector('[data-flash]:not([hidden])');
  const setText = (await page.textContent('[data-flash]')).trim();
  f.check(setText === en['admin.users.password_set'], `users: no message after setting a password (${setText})`);
  f.check(await flashInView(page), 'users: the message after setting a password is out of view');
  f.check((await page.locator(`tr[data-forgot-row="${asked}"]`).count()) === 0, 'users: an answered request is still listed');
  await pageChecks(page, f, 'users with requests');
  await shot(page, 'users-password', vp);

  await page.goto(`${base}/admin/sites`);
  await pageChecks(page, f, 'sites');
  f.check((await page.locator('main tbody tr').count()) === 4, 'sites: the list is not the four live sites');
  f.check((await page.textContent('main tbody')).includes('Acme Docs & Help'), 'sites: a name is not shown as text');

  // Settings: a new site name, saved in the background.
  await page.goto(`${base}/admin/settings`);
  await pageChecks(page, f, 'settings');
  const name = `Acme Insights ${vp.name}`;
  await page.fill('#app_name', name);
  await page.press('#app_name', 'Enter');  // the whole save, as the last button would
  await page.waitForSelector('[data-flash]:not([hidden])');
  const savedText = (await page.textContent('[data-flash]')).trim();
  f.check(savedText === en['admin.settings.saved'], `settings: no saved message (${savedText})`);
  await page.waitForFunction(() => document.querySelector('[data-schema-current]').textContent === '1');
  f.check((await page.textContent('[data-schema-pending]')) === en['admin.schema.none'], 'settings: schema pending not "none"');
  await shot(page, 'settings', vp, true);
  await page.reload();
  f.check((await page.inputValue('#app_name')) === name, 'settings: the new site name is not shown');
  f.check((await page.title()).endsWith(name), 'settings: the title does not carry the new name');

  // The user-panel logo: a text of its own, then back to the main logo.
  if (vp === VIEWPORTS[0]) {
    const kind = (k) => `input[name=user_logo_type][value=${k}]`;
    const saveSettings = () => Promise.all([
      page.waitForResponse((r) => r.url() === `${base}/admin/settings` && r.request().method() === 'POST' && r.status() === 200),
      page.press('#app_name', 'Enter'),
    ]);
    f.check(await page.isChecked(kind('main')), 'settings: the user panel does not follow the main logo at first');
    await page.check(kind('text'));
    await page.fill('#user_logo_text', 'Panel');
    await saveSettings();
    await page.reload();
    f.check(await page.isChecked(kind('text')), 'settings: the user-panel text logo is not shown as chosen');
    await page.check(kind('main'));
    await saveSettings();
    await page.reload();
    f.check(await page.isChecked(kind('main')), 'settings: no way back to the main logo for the user panel');
  }

  // Event tables: drop one old month.
  const table = vp.name === 'desktop' ? 'zb_events_202401' : 'zb_events_202402';
  await page.goto(`${base}/admin/event-tables`);
  await pageChecks(page, f, 'event tables');
  await page.check(`input[name=tables][value=${table}]`);
  await Promise.all([page.waitForEvent('load'), page.click('main form button[type=submit]')]);
  await page.waitForSelector('[data-flash]:not([hidden])');
  f.check((await page.textContent('[data-flash]')).trim() === en['admin.tables.dropped_n'].replace('%d', '1'), 'event tables: no message after the drop');
  f.check(await flashInView(page), 'event tables: the message after the drop is out of view');
  f.check((await page.locator(`tr[data-table=${table}]`).count()) === 0, `event tables: ${table} still listed`);
  f.check((await page.locator('input[name=tables]').count()) >= 1 || vp.name === 'mobile', 'event tables: nothing left to drop');
  await shot(page, 'event-tables', vp);

  // The IP library: the stand-in hub has no data files, and says so in the console's language.
  await page.goto(`${base}/admin/ipgeo-upgrade`);
  await page.click('[data-ipgeo-check]');
  const checking = await page.getAttribute('[data-ipgeo]', 'data-t-checking');
  await page.waitForFunction((busy) => {
    const c = document.querySelector('[data-ipgeo-row=v4] [data-hub-state]');
    return c && c.textContent !== '-' && c.textContent !== busy;
  }, checking);
  await pageChecks(page, f, 'IP library');
  await shot(page, 'ipgeo', vp);

  // The software upgrade: before any download no progress figures, and every column named.
  await page.goto(`${base}/admin/software-upgrade`);
  await page.waitForSelector('[data-ota][data-state]', { state: 'attached' });
  await pageChecks(page, f, 'software upgrade');
  f.check(!(await page.isVisible('[data-ota-detail]')), 'software upgrade: progress figures shown before any download');
  const heads = await page.$$eval('main th', (ths) => ths.filter((th) => !th.textContent.trim()).length);
  f.check(heads === 0, `software upgrade: ${heads} table headers without a name`);
  await shot(page, 'upgrade', vp);

  await page.goto(`${base}/admin/product-agreement`);
  await pageChecks(page, f, 'product agreement');

  await page.goto(`${base}/admin/site-pages`);
  await pageChecks(page, f, 'site pages');

  await chineseVisit(page, base, f);

  // Sign out from the account menu.
  await page.click('details.account summary');
  await Promise.all([page.waitForURL(`${base}/login`), page.click('form.sign-out[action="/admin/logout"] button')]);
  await page.goto(`${base}/admin`);
  f.check(page.url().startsWith(`${base}/login?redirect=`), 'signed out, the console still opened');

  // An account that is not the console administrator (in the administrators' group on the
  // desktop visit, a member on the phone) gets a page that says so, in the site's frame.
  const res = await signInToConsole(page, base, vp.name === 'desktop' ? 'j.okafor' : 'elena.r', 'restored-pass');
  f.check(res.status() === 200, `second sign-in page answered ${res.status()}`);
  const denied = await page.goto(`${base}/admin/users`);
  f.check(denied.status() === 403, `console page for another account answered ${denied.status()}`);
  f.check((await page.title()).startsWith(`${en['admin.err_no_access']} - `), `refusal page title: ${await page.title()}`);
  f.check((await page.textContent('main h1')).trim() === en['admin.err_no_access'], 'refusal page: no heading');
  f.check(await page.isVisible('header.topbar'), 'refusal page: not in the site\'s frame');
  f.check(await page.isVisible('main a[href="/user/dashboard"]'), 'refusal page: no way to the account\'s own panel');
  await pageChecks(page, f, 'refusal');
  await shot(page, 'refusal', vp);
  await page.goto(`${base}/logout`);
  await Promise.all([page.waitForURL(`${base}/`), page.click('form.auth-form button[type=submit]')]);

  // The console's own sign-in page, in both languages.
  for (const lang of ['zh-cn', 'en']) {
    await page.goto(`${base}/admin/login?zb_locale=${lang}`);
    await page.waitForSelector('form.auth-form');
    await languageChecks(page, f, `sign-in (${lang})`, lang);
  }
}

// A console page in the given language: every key translated, the page's language named, no wider
// than the window, no control cut, and no serious accessibility fault; in English, no Chinese.
async function languageChecks(page, f, what, lang) {
  const text = await page.evaluate(() => document.body.innerText);
  const raw = RAW_KEY.exec(text);
  f.check(!raw, `${what}: untranslated key on the page: ${raw && raw[0]}`);
  const htmlLang = await page.getAttribute('html', 'lang');
  f.check(htmlLang === (lang === 'en' ? 'en' : 'zh-CN'), `${what}: html lang is ${htmlLang}`);
  await fitChecks(page, f, what);
  if (lang === 'en') {
    const cjk = await page.evaluate(chineseTexts);
    f.check(cjk.length === 0, `${what}: Chinese text in the English console: ${cjk.join(' | ')}`);
  }
  await checkAccessibility(page, args, f, what);
}

// The pages of the console, each as it first shows.
const CONSOLE_PAGES = [
  ['dashboard', '/admin'],
  ['users', '/admin/users'],
  ['sites', '/admin/sites'],
  ['settings', '/admin/settings'],
  ['event tables', '/admin/event-tables'],
  ['IP library', '/admin/ipgeo-upgrade'],
  ['software upgrade', '/admin/software-upgrade'],
  ['product agreement', '/admin/product-agreement'],
  ['site pages', '/admin/site-pages'],
];

// The console in Chinese, page by page, then back to English.
async function chineseVisit(page, base, f) {
  // The dashboard's hub calls settle before the window moves on, on each visit.
  await page.goto(`${base}/admin?zb_locale=zh-cn`);
  await hubSettled(page);
  for (const [name, target] of CONSOLE_PAGES) {
    await page.goto(`${base}${target}`);
    if (target === '/admin') await hubSettled(page);
    if (target === '/admin/software-upgrade') await page.waitForSelector('[data-ota][data-state]', { state: 'attached' });
    await languageChecks(page, f, `${name} (zh-cn)`, 'zh-cn');
  }
  await page.goto(`${base}/admin?zb_locale=en`);
  await hubSettled(page);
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
    for (const vp of VIEWPORTS) {
      const f = new Failures();
      await browser.context.clearCookies();
      const page = await browser.context.newPage();
      // The desktop visit runs in the narrowest desktop window the console is laid out for.
      await page.setViewportSize(vp === VIEWPORTS[0] ? DESKTOP_WINDOW : { width: vp.width, height: vp.height });
      watch(page, base, f, (r) => leftCaptchaFetch(r) || hubDownReply(r) || askedRefusal(r));
      try {
        await consoleVisit(page, base, f, vp);
      } catch (err) {
        f.check(false, `error: ${err.message}`);
        await page.screenshot({ path: path.join(args.out, `console-failure-${vp.name}.png`), fullPage: true });
      }
      await page.close();
      if (report(`console@${vp.name}`, f)) passed++;
      else failed++;
    }
  } finally {
    if (browser) await browser.close();
    await stopServer(child);
  }
  console.log(`screenshots in ${args.out}`);
  console.log(`${passed} passed, ${failed} failed`);
  return failed === 0;
}

exitWith(run(), 'browser check');
