// Browser test of the account pages in headless Chromium: the sign-in, registration and
// forgotten-password pages at a desktop and a phone width in both languages (labels, captcha
// picture and its refresh, no overflow, no untranslated keys, no script errors, no accessibility
// faults), then a whole visit in each language and at each width: register (after one wrong
// captcha), land signed in, sign out, fail one sign-in, sign in through /login, have the session
// ended by a second sign-in, open the password page; the forgotten-password page's refusal and
// its answer. Every notice these show is checked for accessibility faults where it shows. The
// captcha answers come from the test server's own hook.
//
// node check_accounts.mjs --server SERVER --source SOURCE_DIR --out OUT_DIR --chromium PATH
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
// The texts of one language, by key.
const pack = (lang) => Object.assign(
  {},
  JSON.parse(fs.readFileSync(path.join(args.source, `language/${lang}/common.json`), 'utf8')),
  JSON.parse(fs.readFileSync(path.join(args.source, `language/${lang}/accounts.json`), 'utf8')),
);
const LANGS = { en: { pack: pack('en'), html: 'en' }, 'zh-cn': { pack: pack('zh-cn'), html: 'zh-CN' } };
// Texts that only show when a translation key is missing from the language packs.
const RAW_KEY = /\b(auth\.[a-z_]+|err_[a-z_]+|msg_[a-z_]+|nav_[a-z]+|layout\.[a-z_]+)\b/;

// A captcha fetch still in flight when the page navigates away (after a sign-in, say) is
// cancelled by the browser; the page it was for is gone, so that is no fault.
function leftCaptchaFetch(r) {
  return typeof r.failure === 'function' && r.url().includes('/api/captcha') &&
    r.failure()?.errorText === 'net::ERR_ABORTED';
}

// The captcha picture has loaded for the key now in the form; returns that key.
async function captchaShown(page) {
  await page.waitForFunction(() => {
    const img = document.querySelector('[data-captcha-img]');
    const key = document.querySelector('[data-captcha-key]');
    return img && !img.hidden && img.complete && img.naturalWidth === 160 && key && key.value.length === 32;
  });
  return page.inputValue('[data-captcha-key]');
}

async function solveCaptcha(page, base) {
  const key = await captchaShown(page);
  const res = await fetch(`${base}/test/captcha?key=${key}`);
  if (res.status !== 200) throw new Error(`no captcha answer for ${key}`);
  await page.fill('input[name=captcha]', (await res.text()).toLowerCase());
  return key;
}

async function pageChecks(page, f, res, lang = 'en') {
  f.check(res && res.status() === 200, `status ${res && res.status()}`);
  const text = await page.evaluate(() => document.body.innerText);
  const raw = RAW_KEY.exec(text);
  f.check(!raw, `untranslated key on the page: ${raw && raw[0]}`);
  const want = LANGS[lang].html;
  f.check((await page.getAttribute('html', 'lang')) === want, `html lang is not ${want}`);
  const bg = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
  f.check(bg === 'rgb(244, 246, 251)', `style sheet not applied (body background ${bg})`);
  const overflow = await page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
  f.check(overflow <= 1, `page is ${overflow}px wider than the window`);
  const unlabelled = await page.evaluate(() =>
    Array.from(document.querySelectorAll('form input:not([type=hidden]):not([hidden])'))
      .filter((i) => i.labels.length === 0)
      .map((i) => i.name));
  f.check(unlabelled.length === 0, `inputs without a label: ${unlabelled.join(', ')}`);
  const small = await page.evaluate(() =>
    Array.from(document.querySelectorAll('form input:not([type=hidden]):not([hidden]), form button'))
      .filter((e) => e.getBoundingClientRect().height < 30)
      .map((e) => e.name || e.textContent.trim()));
  f.check(small.length === 0, `controls too small to tap: ${small.join(', ')}`);
  await checkAccessibility(page, args, f);
  await checkMenus(page, args, f);
}

async function checkFormPage(page, base, f, pathname, vp, lang) {
  const res = await page.goto(`${base}${pathname}?zb_locale=${lang}`, { waitUntil: 'load' });
  const key = await captchaShown(page);
  await pageChecks(page, f, res, lang);
  await page.screenshot({ path: path.join(args.out, `${pathname.slice(1)}-${lang}-${vp.name}.png`), fullPage: true });
  // A click on the picture shows a new one.
  await page.click('button.captcha-image');
  await page.waitForFunction((old) => document.querySelector('[data-captcha-key]').value !== old, key);
  await captchaShown(page);
  f.check((await page.evaluate(() => document.activeElement && document.activeElement.name)) === 'captcha',
    'the captcha field has no focus after a new picture');
}

let visits = 0;

async function visit(page, base, f, lang, vp) {
  const text = LANGS[lang].pack;
  const name = `browser_${Date.now() % 100000}_${visits++}`;
  // The language chosen once is kept (in its cookie) for the pages that follow.
  await page.goto(`${base}/login?zb_locale=${lang}`, { waitUntil: 'load' });
  // Registration, first with a wrong captcha: the page says so and keeps the typed name.
  await page.goto(`${base}/register`, { waitUntil: 'load' });
  await page.fill('#register-username', name);
  await page.fill('#register-email', `${name}@example.test`);
  await page.fill('#register-password', 'browser-secret');
  const first = await captchaShown(page);
  await page.fill('input[name=captcha]', 'zzzz');
  await Promise.all([page.waitForNavigation(), page.click('form.auth-form button[type=submit]')]);
  f.check((await page.textContent('[data-auth-error]')).trim() === text.err_captcha, 'wrong captcha not reported on the form');
  await captchaShown(page);
  await checkAccessibility(page, args, f, 'registration refused');
  f.check((await page.inputValue('#register-username')) === name, 'user name not kept after a failed attempt');
  f.check((await captchaShown(page)) !== first, 'no new captcha after a failed attempt');
  await page.fill('#register-password', 'browser-secret');
  await solveCaptcha(page, base);
  await Promise.all([page.waitForURL(`${base}/user/dashboard`), page.click('form.auth-form button[type=submit]')]);
  f.check((await page.textContent('#who')) === name, 'not signed in after registering');

  // The sign-out page asks before it signs out.
  let res = await page.goto(`${base}/logout`, { waitUntil: 'load' });
  await pageChecks(page, f, res, lang);
  await page.screenshot({ path: path.join(args.out, `logout-${lang}-${vp.name}.png`), fullPage: true });

  // Sign out.
  await page.goto(`${base}/user/dashboard`, { waitUntil: 'load' });
  await Promise.all([page.waitForURL(`${base}/`), page.click('#sign-out')]);
  res = await page.goto(`${base}/user/dashboard`);
  f.check(page.url().startsWith(`${base}/login?redirect=`), `signed out, the dashboard went to ${page.url()}`);
  f.check((await page.locator('.alert.ok').count()) === 0, 'a notice on the sign-in page after signing out');

  // Sign in through /login: a wrong password first (answered in the page, new captcha).
  res = await page.goto(`${base}/login`, { waitUntil: 'load' });
  f.check(res.status() === 200, 'sign-in page');
  await page.fill('#login-username', name);
  await page.fill('#login-password', 'not-the-password');
  const used = await solveCaptcha(page, base);
  await page.click('form.auth-form button[type=submit]');
  await page.waitForFunction(() => !document.querySelector('[data-auth-error]').hidden);
  f.check((await page.textContent('[data-auth-error]')) === text.err_login, 'wrong password not reported next to the form');
  f.check(page.url() === `${base}/login`, 'a failed sign-in left the page');
  await page.waitForFunction((old) => document.querySelector('[data-captcha-key]').value !== old, used);
  f.check((await page.inputValue('input[name=captcha]')) === '', 'captcha field not cleared after a failed attempt');
  await captchaShown(page);
  await checkAccessibility(page, args, f, 'sign-in refused');
  await page.fill('#login-password', 'browser-secret');
  await solveCaptcha(page, base);
  await Promise.all([page.waitForURL(`${base}/user/dashboard`), page.click('form.auth-form button[type=submit]')]);
  f.check((await page.textContent('#who')) === name, 'not signed in through /login');

  // A sign-in on a second device ends the first one's session: the first device lands on the
  // sign-in page, which says why.
  const firstDevice = await page.context().cookies(base);
  await page.context().clearCookies();
  await page.goto(`${base}/login?zb_locale=${lang}`, { waitUntil: 'load' });
  await page.fill('#login-username', name);
  await page.fill('#login-password', 'browser-secret');
  await solveCaptcha(page, base);
  await Promise.all([page.waitForURL(`${base}/user/dashboard`), page.click('form.auth-form button[type=submit]')]);
  const secondDevice = await page.context().cookies(base);
  await page.context().clearCookies();
  await page.context().addCookies(firstDevice);
  await page.goto(`${base}/user/dashboard`, { waitUntil: 'load' });
  f.check(page.url().startsWith(`${base}/login?`), `the ended session went to ${page.url()}`);
  const ended = page.locator('.alert.ok[role=status]');
  f.check((await ended.count()) === 1 && (await ended.textContent()).trim() === text.msg_session_ended,
    `no notice of the ended session: ${(await ended.count()) ? await ended.textContent() : 'none'}`);
  await captchaShown(page);
  await checkAccessibility(page, args, f, 'session ended');
  await page.context().clearCookies();
  await page.context().addCookies(secondDevice);

  // The password page of the signed-in user.
  res = await page.goto(`${base}/user/password`, { waitUntil: 'load' });
  await pageChecks(page, f, res, lang);
  f.check((await page.locator('#password-old').count()) === 1, 'no password form');
  await page.screenshot({ path: path.join(args.out, `password-${lang}-${vp.name}.png`), fullPage: true });
  // A wrong current password is refused on the page.
  await page.fill('#password-old', 'not-the-password');
  await page.fill('#password-new', 'browser-secret-2');
  await page.fill('#password-confirm', 'browser-secret-2');
  await Promise.all([page.waitForNavigation(), page.click('form.auth-form button[type=submit]')]);
  f.check(await page.isVisible('[data-auth-error]'), 'a wrong current password is not reported');
  await checkAccessibility(page, args, f, 'password refused');
}

// The forgotten-password page's refusal (a wrong captcha) and its answer.
async function forgot(page, base, f, lang) {
  const text = LANGS[lang].pack;
  await page.goto(`${base}/forgot?zb_locale=${lang}`, { waitUntil: 'load' });
  await page.fill('#forgot-email', 'nobody@example.test');
  await captchaShown(page);
  await page.fill('input[name=captcha]', 'zzzz');
  await Promise.all([page.waitForNavigation(), page.click('form.auth-form button[type=submit]')]);
  f.check((await page.textContent('[data-auth-error]')).trim() === text.err_captcha, 'wrong captcha not reported');
  await captchaShown(page);
  await checkAccessibility(page, args, f, 'forgot refused');
  await solveCaptcha(page, base);
  await Promise.all([page.waitForNavigation(), page.click('form.auth-form button[type=submit]')]);
  const answer = page.locator('.alert.ok[role=status]');
  f.check((await answer.count()) === 1 && (await answer.textContent()).trim() === text.msg_forgot_submitted,
    `no answer to the request: ${(await answer.count()) ? await answer.textContent() : 'none'}`);
  await checkAccessibility(page, args, f, 'forgot answered');
}

async function run() {
  fs.mkdirSync(args.out, { recursive: true });
  const { child, match } = await startServer(args, /^listening (\d+)$/);
  const base = `http://127.0.0.1:${match[1]}`;
  let browser;
  let passed = 0;
  let failed = 0;
  // One check on a fresh page of the viewport's size, without cookies.
  const check = async (name, viewport, body) => {
    const f = new Failures();
    await browser.context.clearCookies();
    const page = await browser.context.newPage();
    await page.setViewportSize({ width: viewport.width, height: viewport.height });
    watch(page, base, f, leftCaptchaFetch);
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
    for (const lang of Object.keys(LANGS))
      for (const vp of VIEWPORTS) {
        for (const p of ['/login', '/register', '/forgot'])
          await check(`${p} ${lang}@${vp.name}`, vp, (page, f) => checkFormPage(page, base, f, p, vp, lang));
        await check(`register, sign out, sign in ${lang}@${vp.name}`, vp, (page, f) => visit(page, base, f, lang, vp));
        await check(`forgotten password ${lang}@${vp.name}`, vp, (page, f) => forgot(page, base, f, lang));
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
