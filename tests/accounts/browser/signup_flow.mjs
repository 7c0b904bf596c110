// Browser test of the account pages in headless Chromium: the sign-in, registration and
// forgotten-password pages at a desktop and a phone width (labels, captcha picture and its
// refresh, no overflow, no untranslated keys, no script errors), then a whole visit: register
// (after one wrong captcha), land signed in, sign out, fail one sign-in, sign in through /login,
// open the password page. The captcha answers come from the test server's own hook.
//
// node signup_flow.mjs --server SERVER --source SOURCE_DIR --out OUT_DIR --chromium PATH
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';

function parseArgs(argv) {
  const out = {};
  for (let i = 0; i < argv.length; i += 2) {
    if (!argv[i].startsWith('--') || i + 1 >= argv.length) throw new Error(`bad argument ${argv[i]}`);
    out[argv[i].slice(2)] = argv[i + 1];
  }
  for (const k of ['server', 'source', 'out', 'chromium']) if (!out[k]) throw new Error(`missing --${k}`);
  return out;
}

const args = parseArgs(process.argv.slice(2));
const require = createRequire(path.join(args.source, 'package.json'));
const { chromium } = require('playwright-core');
const en = Object.assign(
  {},
  JSON.parse(fs.readFileSync(path.join(args.source, 'language/en/common.json'), 'utf8')),
  JSON.parse(fs.readFileSync(path.join(args.source, 'language/en/accounts.json'), 'utf8')),
);

const VIEWPORTS = [
  { name: 'desktop', width: 1366, height: 900 },
  { name: 'mobile', width: 390, height: 844 },
];
const RAW_KEY = /\b(auth\.[a-z_]+|err_[a-z_]+|msg_[a-z_]+|nav_[a-z]+|layout\.[a-z_]+)\b/;

function startServer() {
  return new Promise((resolve, reject) => {
    const child = spawn(args.server, [args.source], { stdio: ['pipe', 'pipe', 'inherit'] });
    const timer = setTimeout(() => reject(new Error('server did not start in 30 s')), 30000);
    child.on('error', reject);
    child.on('exit', (code) => reject(new Error(`server exited with ${code}`)));
    readline.createInterface({ input: child.stdout }).on('line', (line) => {
      const m = /^listening (\d+)$/.exec(line);
      if (m) {
        clearTimeout(timer);
        resolve({ child, base: `http://127.0.0.1:${m[1]}` });
      }
    });
  });
}

class Failures {
  constructor() {
    this.list = [];
  }
  check(cond, what) {
    if (!cond) this.list.push(what);
  }
}

function watch(page, base, f) {
  page.on('console', (msg) => {
    if (msg.type() === 'error' && !msg.text().startsWith('Failed to load resource'))
      f.check(false, `console error: ${msg.text()}`);
  });
  page.on('pageerror', (err) => f.check(false, `uncaught exception: ${err.message}`));
  page.on('requestfailed', (req) => f.check(false, `request failed: ${req.url()} (${req.failure()?.errorText})`));
  page.on('response', (res) => {
    const req = res.request();
    if (req.resourceType() !== 'document' && res.status() >= 400) f.check(false, `${res.status()} for ${res.url()}`);
    if (!res.url().startsWith(base) && !res.url().startsWith('data:')) f.check(false, `request left the server: ${res.url()}`);
  });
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

async function pageChecks(page, f, res) {
  f.check(res && res.status() === 200, `status ${res && res.status()}`);
  const text = await page.evaluate(() => document.body.innerText);
  const raw = RAW_KEY.exec(text);
  f.check(!raw, `untranslated key on the page: ${raw && raw[0]}`);
  f.check((await page.getAttribute('html', 'lang')) === 'en', 'html lang is not en');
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
}

async function checkFormPage(page, base, f, pathname, vp) {
  const res = await page.goto(base + pathname, { waitUntil: 'load' });
  const key = await captchaShown(page);
  await pageChecks(page, f, res);
  await page.screenshot({ path: path.join(args.out, `${pathname.slice(1)}-${vp.name}.png`), fullPage: true });
  // A click on the picture shows a new one.
  await page.click('button.captcha-image');
  await page.waitForFunction((old) => document.querySelector('[data-captcha-key]').value !== old, key);
  await captchaShown(page);
  f.check((await page.evaluate(() => document.activeElement && document.activeElement.name)) === 'captcha',
    'the captcha field has no focus after a new picture');
}

async function visit(page, base, f) {
  const name = `browser_${Date.now() % 100000}`;
  // Registration, first with a wrong captcha: the page says so and keeps the typed name.
  await page.goto(`${base}/register`, { waitUntil: 'load' });
  await page.fill('#register-username', name);
  await page.fill('#register-email', `${name}@example.test`);
  await page.fill('#register-password', 'browser-secret');
  const first = await captchaShown(page);
  await page.fill('input[name=captcha]', 'zzzz');
  await Promise.all([page.waitForNavigation(), page.click('form.auth-form button[type=submit]')]);
  f.check((await page.textContent('[data-auth-error]')).trim() === en.err_captcha, 'wrong captcha not reported on the form');
  f.check((await page.inputValue('#register-username')) === name, 'user name not kept after a failed attempt');
  f.check((await captchaShown(page)) !== first, 'no new captcha after a failed attempt');
  await page.fill('#register-password', 'browser-secret');
  await solveCaptcha(page, base);
  await Promise.all([page.waitForURL(`${base}/user/dashboard`), page.click('form.auth-form button[type=submit]')]);
  f.check((await page.textContent('#who')) === name, 'not signed in after registering');

  // Sign out.
  await Promise.all([page.waitForURL(`${base}/`), page.click('#sign-out')]);
  let res = await page.goto(`${base}/user/dashboard`);
  f.check(page.url().startsWith(`${base}/login?redirect=`), `signed out, the dashboard went to ${page.url()}`);

  // Sign in through /login: a wrong password first (answered in the page, new captcha).
  res = await page.goto(`${base}/login`, { waitUntil: 'load' });
  f.check(res.status() === 200, 'sign-in page');
  await page.fill('#login-username', name);
  await page.fill('#login-password', 'not-the-password');
  const used = await solveCaptcha(page, base);
  await page.click('form.auth-form button[type=submit]');
  await page.waitForFunction(() => !document.querySelector('[data-auth-error]').hidden);
  f.check((await page.textContent('[data-auth-error]')) === en.err_login, 'wrong password not reported next to the form');
  f.check(page.url() === `${base}/login`, 'a failed sign-in left the page');
  await page.waitForFunction((old) => document.querySelector('[data-captcha-key]').value !== old, used);
  f.check((await page.inputValue('input[name=captcha]')) === '', 'captcha field not cleared after a failed attempt');
  await page.fill('#login-password', 'browser-secret');
  await solveCaptcha(page, base);
  await Promise.all([page.waitForURL(`${base}/user/dashboard`), page.click('form.auth-form button[type=submit]')]);
  f.check((await page.textContent('#who')) === name, 'not signed in through /login');

  // The password page of the signed-in user.
  res = await page.goto(`${base}/user/password`, { waitUntil: 'load' });
  await pageChecks(page, f, res);
  f.check((await page.locator('#password-old').count()) === 1, 'no password form');
  await page.screenshot({ path: path.join(args.out, 'password-desktop.png'), fullPage: true });
}

async function run() {
  fs.mkdirSync(args.out, { recursive: true });
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'zb-chromium-'));
  const { child, base } = await startServer();
  let context;
  let passed = 0;
  let failed = 0;
  const report = (name, f) => {
    if (f.list.length === 0) {
      passed++;
      console.log(`ok      ${name}`);
    } else {
      failed++;
      console.log(`FAILED  ${name}`);
      for (const m of f.list) console.log(`          ${m}`);
    }
  };
  try {
    context = await chromium.launchPersistentContext(profile, {
      executablePath: args.chromium,
      headless: true,
      args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
        '--disable-background-networking', '--disable-component-update', '--disable-sync'],
    });
    for (const vp of VIEWPORTS) {
      for (const p of ['/login', '/register', '/forgot']) {
        const f = new Failures();
        await context.clearCookies();
        const page = await context.newPage();
        await page.setViewportSize({ width: vp.width, height: vp.height });
        watch(page, base, f);
        try {
          await checkFormPage(page, base, f, p, vp);
        } catch (err) {
          f.check(false, `error: ${err.message}`);
        }
        await page.close();
        report(`${p}@${vp.name}`, f);
      }
    }
    const f = new Failures();
    await context.clearCookies();
    const page = await context.newPage();
    await page.setViewportSize(VIEWPORTS[0]);
    watch(page, base, f);
    try {
      await visit(page, base, f);
    } catch (err) {
      f.check(false, `error: ${err.message}`);
    }
    await page.close();
    report('register, sign out, sign in', f);
  } finally {
    if (context) await context.close();
    child.removeAllListeners('exit');
    const exited = new Promise((resolve) => child.once('exit', resolve));
    child.stdin.end();
    const timer = setTimeout(() => child.kill('SIGKILL'), 10000);
    await exited;
    clearTimeout(timer);
    fs.rmSync(profile, { recursive: true, force: true });
  }
  console.log(`screenshots in ${args.out}`);
  console.log(`${passed} passed, ${failed} failed`);
  return failed === 0;
}

run().then(
  (ok) => process.exit(ok ? 0 : 1),
  (err) => {
    console.error(`browser test: ${err.stack || err}`);
    process.exit(1);
  },
);
