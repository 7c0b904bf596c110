// Browser test of single sign-on in headless Chromium: the provider's button on /login leads to
// the fake identity provider's own sign-in page; signing in there lands on the dashboard as the
// new account; the password page shows the identity as linked, unlinks it in place and links it
// again through the provider (which remembers the browser's sign-in, as a real one does); signing
// out reaches the provider's own sign-out, so that the next "Sign in" on the browser asks the
// provider again rather than landing in the previous user's panel. The console administrator,
// signed in through the provider, signs out from the console's account menu: that too reaches
// the provider's sign-out, and the next "Sign in" is asked at the provider who it is. At a desktop
// and a phone width in both languages, every page and notice of it checked for accessibility
// faults as it shows.
//
// node check_oauth.mjs --server SERVER --source SOURCE_DIR --out OUT_DIR --chromium PATH
import fs from 'node:fs';
import path from 'node:path';

import {
  Failures,
  VIEWPORTS,
  checkAccessibility,
  exitWith,
  launchBrowser,
  parseArgs,
  report,
  startServer,
  stopServer,
  watch,
} from './support.mjs';

const args = parseArgs(process.argv.slice(2));
// The texts of each language, by key.
const PACKS = {};
for (const lang of ['en', 'zh-cn']) {
  PACKS[lang] = {};
  for (const file of ['common.json', 'accounts.json', 'oauth.json'])
    Object.assign(PACKS[lang], JSON.parse(fs.readFileSync(path.join(args.source, 'language', lang, file), 'utf8')));
}
const RAW_KEY = /\b(auth\.[a-z_]+|oauth\.[a-z_]+|err_[a-z_]+|msg_[a-z_]+|nav_[a-z]+|layout\.[a-z_]+)\b/;

// A captcha fetch cut off by leaving the page is no fault.
function leftCaptchaFetch(r) {
  return typeof r.failure === 'function' && r.url().includes('/api/captcha') &&
    r.failure()?.errorText === 'net::ERR_ABORTED';
}

async function signInAtProvider(page, provider, login) {
  await page.waitForURL((u) => u.toString().startsWith(`${provider}/oauth/authorize?`));
  await page.fill('input[name=login]', login);
  await page.click('button[type=submit]');
}

async function visible(page, selector) {
  return page.evaluate((s) => {
    const el = document.querySelector(s);
    return !!el && !el.closest('[hidden]') && el.getBoundingClientRect().height > 0;
  }, selector);
}

async function flow(page, base, provider, f, vp, lang) {
  const words = PACKS[lang];
  const shot = (name) => page.screenshot({ path: path.join(args.out, `${name}-${lang}-${vp.name}.png`), fullPage: true });
  const login = `carol_${vp.name}_${lang.replace('-', '')}`;
  let res = await page.goto(`${base}/login?zb_locale=${lang}`, { waitUntil: 'load' });
  f.check(res.status() === 200, 'sign-in page');
  const button = page.locator('[data-oauth-start]');
  f.check((await button.textContent()).trim() === words['auth.sso_button'], 'no provider button on /login');
  await checkAccessibility(page, args, f, 'sign-in page');
  await shot('login-sso');
  await button.click();
  await signInAtProvider(page, provider, login);
  await page.waitForURL(`${base}/user/dashboard`);
  f.check((await page.textContent('#who')) === login, 'not signed in as the provider identity');

  // The password page: linked, unlink in place, link again through the provider.
  res = await page.goto(`${base}/user/password`, { waitUntil: 'load' });
  f.check(res.status() === 200, 'password page');
  const text = await page.evaluate(() => document.body.innerText);
  const raw = RAW_KEY.exec(text);
  f.check(!raw, `untranslated key on the page: ${raw && raw[0]}`);
  f.check(await visible(page, '[data-oauth-unlink]'), 'no unlink button for a linked account');
  const overflow = await page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
  f.check(overflow <= 1, `password page is ${overflow}px wider than the window`);
  await checkAccessibility(page, args, f, 'password page, linked');
  await shot('password-linked');
  await page.click('[data-oauth-unlink]');
  await page.waitForFunction(() => !document.querySelector('[data-oauth-message]').hidden);
  f.check((await page.textContent('[data-oauth-message]')) === words['oauth.unlink_ok'], 'no unlink message');
  f.check(await visible(page, '[data-oauth-unlinked] a'), 'no link button after unlinking');
  await checkAccessibility(page, args, f, 'password page, unlinked');
  const status = await page.evaluate(() => fetch('/api/user/oauth/status').then((r) => r.json()));
  f.check(status.data && status.data.linked === false && status.data.provider === 'acme-sso',
    `status after unlinking: ${JSON.stringify(status)}`);

  await page.click('[data-oauth-unlinked] a');
  await page.waitForURL(`${base}/user/password?oauth_link=1`);  // the provider remembered carol
  f.check((await page.textContent('.oauth-link .alert.ok')).trim() === words['oauth.link_ok'], 'no link message');
  f.check(await visible(page, '[data-oauth-unlink]'), 'not linked again');
  await checkAccessibility(page, args, f, 'password page, linked again');
  await shot('password-relinked');

  // Sign-out goes on to the provider's sign-out and back home. The page that leads there is
  // shown without its refresh, so that it stays to be checked; its own link then goes on.
  const signOuts = [];
  const onRequest = (r) => {
    if (r.url().startsWith(`${provider}/oauth/logout?`)) signOuts.push(r.url());
  };
  page.on('request', onRequest);
  await page.route(`${base}/logout`, async (route) => {
    const reply = await route.fetch();
    const body = (await reply.text()).replace(/<meta http-equiv="refresh"[^>]*>/, '');
    await route.fulfill({ response: reply, body });
  });
  res = await page.goto(`${base}/logout`, { waitUntil: 'load' });
  f.check(res.status() === 200, 'sign-out page');
  await checkAccessibility(page, args, f, 'sign-out page');
  await Promise.all([page.waitForURL(`${base}/logout`), page.click('form.auth-form button[type=submit]')]);
  await page.unrouteAll();
  const onward = page.locator('[data-provider-sign-out]');
  f.check((await onward.count()) === 1, 'no way on to the provider\'s sign-out');
  await checkAccessibility(page, args, f, 'sign-out at the provider');
  await shot('logout-provider');
  await Promise.all([page.waitForURL(`${base}/`), onward.click()]);
  page.off('request', onRequest);
  f.check(signOuts.length === 1, `provider sign-out asked ${signOuts.length} times`);
  f.check(signOuts.length === 1 &&
    new URL(signOuts[0]).searchParams.get('post_logout_redirect_uri') === `${base}/`,
    `provider sign-out: ${signOuts[0]}`);
  res = await page.goto(`${base}/user/dashboard`, { waitUntil: 'load' });
  f.check(!page.url().startsWith(`${base}/user/dashboard`), 'still signed in after signing out');

  // The next person at this browser is asked by the provider who they are.
  const next = `dave_${vp.name}_${lang.replace('-', '')}`;
  await page.goto(`${base}/login`, { waitUntil: 'load' });
  await page.locator('[data-oauth-start]').click();
  await signInAtProvider(page, provider, next);
  await page.waitForURL(`${base}/user/dashboard`);
  f.check((await page.textContent('#who')) === next, 'signed in as the previous identity');
}

// The console administrator signs in through the provider (as "boss", the identity linked to the
// account) and signs out from the console's account menu.
async function consoleFlow(page, base, provider, f, vp, lang) {
  await page.context().clearCookies();
  await page.goto(`${base}/login?redirect=%2Fadmin%2Fusers&zb_locale=${lang}`, { waitUntil: 'load' });
  await page.locator('[data-oauth-start]').click();
  await signInAtProvider(page, provider, 'boss');
  await page.waitForURL(`${base}/admin/users`);
  await page.goto(`${base}/admin/users?zb_locale=${lang}`, { waitUntil: 'load' });
  f.check((await page.textContent('details.account .account-name')) === 'admin', 'console: not signed in as the administrator');

  const signOuts = [];
  const onRequest = (r) => {
    if (r.url().startsWith(`${provider}/oauth/logout?`)) signOuts.push(r.url());
  };
  page.on('request', onRequest);
  await page.click('details.account summary');
  await page.click('form.sign-out[action="/admin/logout"] button');
  await page.waitForURL((u) => u.origin === base && (u.pathname === '/' || u.pathname === '/login'));
  page.off('request', onRequest);
  f.check(signOuts.length === 1, `console sign-out: provider sign-out asked ${signOuts.length} times`);
  f.check(page.url() === `${base}/`, `console sign-out ended at ${page.url()}`);
  await page.goto(`${base}/admin`, { waitUntil: 'load' });
  f.check(!page.url().startsWith(`${base}/admin`), 'console: still signed in after signing out');

  // The next "Sign in" at this browser is asked at the provider, not let into the console.
  await page.goto(`${base}/login?redirect=%2Fadmin%2Fusers`, { waitUntil: 'load' });
  await page.locator('[data-oauth-start]').click();
  await page.waitForURL((u) => u.toString().startsWith(`${provider}/oauth/authorize?`) || u.origin === base && u.pathname !== '/login');
  f.check(page.url().startsWith(`${provider}/oauth/authorize?`) && await page.isVisible('input[name=login]'),
    `after the console's sign-out, "Sign in" went to ${page.url()} without the provider asking`);
}

async function run() {
  fs.mkdirSync(args.out, { recursive: true });
  const { child, match } = await startServer(args, /^listening (\d+) (\d+)$/);
  const base = `http://127.0.0.1:${match[1]}`;
  const provider = `http://127.0.0.1:${match[2]}`;
  let browser;
  let passed = 0;
  let failed = 0;
  try {
    browser = await launchBrowser(args);
    for (const lang of Object.keys(PACKS)) for (const vp of VIEWPORTS) {
      const f = new Failures();
      await browser.context.clearCookies();
      const page = await browser.context.newPage();
      await page.setViewportSize({ width: vp.width, height: vp.height });
      watch(page, [base, provider], f, leftCaptchaFetch);
      try {
        await flow(page, base, provider, f, vp, lang);
        await consoleFlow(page, base, provider, f, vp, lang);
      } catch (err) {
        f.check(false, `error: ${err.message}`);
      }
      await page.close();
      if (report(`single sign-on ${lang}@${vp.name}`, f)) passed++;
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
