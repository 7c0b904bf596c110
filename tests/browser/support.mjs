// Shared pieces of the browser checks: arguments, the test server process, headless Chromium
// through playwright-core, and the failure list of one check.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';

// How long a check waits for something that takes moments on an idle machine: long enough for one
// whose every core is busy (it only decides how long a failing check takes). Every wait of a check
// is for a condition; Playwright's own waits default to this too.
export const PATIENCE_MS = 60000;

// The window sizes every page is checked at.
export const VIEWPORTS = [
  { name: 'desktop', width: 1280, height: 800 },
  { name: 'mobile', width: 390, height: 844 },
];

// --server SERVER --source SOURCE_DIR --out OUT_DIR --chromium PATH
export function parseArgs(argv) {
  const out = {};
  for (let i = 0; i < argv.length; i += 2) {
    if (!argv[i].startsWith('--') || i + 1 >= argv.length) throw new Error(`bad argument ${argv[i]}`);
    out[argv[i].slice(2)] = argv[i + 1];
  }
  for (const k of ['server', 'source', 'out', 'chromium']) if (!out[k]) throw new Error(`missing --${k}`);
  return out;
}

export class Failures {
  constructor() {
    this.list = [];
  }
  check(cond, what) {
    if (!cond) this.list.push(what);
    return cond;
  }
}

// Starts the test server (its one argument is the source directory) and resolves with the child
// and the match of its first standard-output line that matches ready.
export function startServer(args, ready) {
  return new Promise((resolve, reject) => {
    const child = spawn(args.server, [args.source], { stdio: ['pipe', 'pipe', 'inherit'] });
    const timer = setTimeout(
      () => reject(new Error(`test server did not start in ${PATIENCE_MS / 1000} s`)),
      PATIENCE_MS,
    );
    child.on('error', reject);
    child.on('exit', (code) => reject(new Error(`test server exited with ${code}`)));
    readline.createInterface({ input: child.stdout }).on('line', (line) => {
      const m = ready.exec(line);
      if (m) {
        clearTimeout(timer);
        resolve({ child, match: m });
      }
    });
  });
}

// Closing its input stops the server, which then removes its temporary files.
export async function stopServer(child) {
  child.removeAllListeners('exit');
  const exited = new Promise((resolve) => child.once('exit', resolve));
  child.stdin.end();
  const timer = setTimeout(() => child.kill('SIGKILL'), PATIENCE_MS);
  await exited;
  clearTimeout(timer);
}

// Headless Chromium with a fresh profile; close() also removes the profile.
// options: more options of the browser context (such as timezoneId).
export async function launchBrowser(args, options = {}) {
  const require = createRequire(path.join(args.source, 'package.json'));
  const { chromium } = require('playwright-core');
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'zb-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: args.chromium,
    headless: true,
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
    ...options,
  });
  context.setDefaultTimeout(PATIENCE_MS);
  context.setDefaultNavigationTimeout(PATIENCE_MS);
  return {
    context,
    async close() {
      await context.close();
      fs.rmSync(profile, { recursive: true, force: true });
    },
  };
}

// Resolves once the page has drawn two frames since the call (with its fonts loaded): what a
// script changed before has been laid out, and the scroll events of a scroll before have been
// dispatched.
export async function settled(page) {
  await page.evaluate(() =>
    document.fonts.ready.then(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)))));
}

// Whether the console's flash box ([data-flash]) shows in the window, whole, below the sticky bar
// and not under anything else (the cookie notice).
export async function flashInView(page) {
  await settled(page);
  return page.evaluate(() => {
    const box = document.querySelector('[data-flash]');
    const r = box.getBoundingClientRect();
    const top = document.elementFromPoint(r.left + 8, r.top + 4);
    const bottom = document.elementFromPoint(r.left + 8, r.bottom - 4);
    return !box.hidden && r.top >= 0 && r.bottom <= window.innerHeight && !!top && !!top.closest('[data-flash]') &&
      !!bottom && !!bottom.closest('[data-flash]');
  });
}

// Watches a page for console errors, uncaught exceptions, failed sub-requests and requests that
// leave the test server (base: one origin or a list; data: URLs stay on the page). allowed(r)
// names the refused responses and failed requests that a check expects (both have url()).
export function watch(page, base, f, allowed = () => false) {
  const bases = Array.isArray(base) ? base : [base];
  page.on('console', (msg) => {
    // Chromium reports every HTTP error as "Failed to load resource"; sub-requests are checked
    // below and the document's own status by the page check (the not-found page is a 404).
    if (msg.type() === 'error' && !msg.text().startsWith('Failed to load resource'))
      f.check(false, `console error: ${msg.text()}`);
  });
  page.on('pageerror', (err) => f.check(false, `uncaught exception: ${err.message}`));
  // A fetch still running when the page moves on to another document (a reload, a new address)
  // is cut off by the browser (net::ERR_ABORTED): no fault of the page. The navigation's own
  // request is seen before the fetches it cuts, so each fetch carries the count of navigations
  // begun before it. The browser's own fetch of the page icon is also cut off when the page
  // closes.
  let navigations = 0;
  const navigationsBefore = new WeakMap();
  page.on('request', (req) => {
    if (req.isNavigationRequest() && req.frame() === page.mainFrame()) navigations++;
    else navigationsBefore.set(req, navigations);
  });
  const cutOff = (req) =>
    req.failure()?.errorText === 'net::ERR_ABORTED' &&
    (navigationsBefore.get(req) < navigations || new URL(req.url()).pathname === '/favicon.ico');
  page.on('requestfailed', (req) => {
    if (!allowed(req) && !cutOff(req))
      f.check(false, `request failed: ${req.url()} (${req.failure()?.errorText})`);
  });
  page.on('response', (res) => {
    const req = res.request();
    if (req.resourceType() !== 'document' && res.status() >= 400 && !allowed(res))
      f.check(false, `${res.status()} for ${res.url()}`);
    if (!bases.some((b) => res.url().startsWith(b)) && !res.url().startsWith('data:'))
      f.check(false, `request left the server: ${res.url()}`);
  });
}

// Runs axe-core (the copy in node_modules, pinned by package-lock.json) over the page as it is
// and resolves with its violations, each as "rule: n nodes (first target)". With impacts, only
// the violations of those impacts; with within, a selector, only those inside what it matches.
export async function accessibilityViolations(page, args, { impacts, within } = {}) {
  const require = createRequire(path.join(args.source, 'package.json'));
  // Evaluated through the debugging protocol, which the page's content security policy does not
  // govern (a script element would be refused).
  if (!(await page.evaluate(() => typeof window.axe === 'object')))
    await page.evaluate(fs.readFileSync(require.resolve('axe-core/axe.min.js'), 'utf8'));
  const found = await page.evaluate(async (within) => {
    const result = await window.axe.run(within ?? document, { resultTypes: ['violations'] });
    return result.violations.map((v) => ({
      id: v.id,
      impact: v.impact,
      nodes: v.nodes.length,
      target: String(v.nodes[0]?.target ?? ''),
      summary: v.nodes[0]?.failureSummary ?? '',
    }));
  }, within);
  return found
    .filter((v) => !impacts || impacts.includes(v.impact))
    .map((v) => `${v.id}: ${v.nodes} node(s), first ${v.target} (${v.summary.replace(/\s+/g, ' ').trim()})`);
}

// Fails the check on every serious or critical accessibility violation of the page as it is (or
// of the part within matches); what, when given, names the page in the messages.
export async function checkAccessibility(page, args, f, what, within) {
  for (const v of await accessibilityViolations(page, args, { impacts: ['serious', 'critical'], within }))
    f.check(false, `${what ? `${what}: ` : ''}accessibility: ${v}`);
}

// Opens each menu of the page's frame (the account and language menus) in turn and fails the
// check on every serious or critical accessibility violation of what the open menu shows.
export async function checkMenus(page, args, f, what) {
  const menus = await page.locator('details.account, details.lang-switch').all();
  for (const [i, menu] of menus.entries()) {
    if (!(await menu.isVisible())) continue;
    await menu.evaluate((d) => (d.open = true));
    await checkAccessibility(page, args, f, `${what ? `${what}, ` : ''}open menu ${i + 1}`, 'details[open]');
    await menu.evaluate((d) => (d.open = false));
  }
}

// Prints the outcome of one check; true when it passed.
export function report(name, f) {
  if (f.list.length === 0) {
    console.log(`ok      ${name}`);
    return true;
  }
  console.log(`FAILED  ${name}`);
  for (const m of f.list) console.log(`          ${m}`);
  return false;
}

export function exitWith(promise, what) {
  promise.then(
    (ok) => process.exit(ok ? 0 : 1),
    (err) => {
      console.error(`${what}: ${err.stack || err}`);
      process.exit(1);
    },
  );
}

// Signs the console administrator ("admin", "console-secret"), or the account given, in through
// /admin/login, reading the captcha from the server's /test/captcha peek; answers the sign-in
// page's response.
export async function signInToConsole(page, base, username = 'admin', password = 'console-secret') {
  const res = await page.goto(`${base}/admin/login`, { waitUntil: 'load' });
  await page.waitForFunction(() => {
    const key = document.querySelector('[data-captcha-key]');
    const img = document.querySelector('[data-captcha-img]');
    return key && key.value.length === 32 && img && !img.hidden && img.complete;
  });
  const key = await page.inputValue('[data-captcha-key]');
  const answer = await fetch(`${base}/test/captcha?key=${key}`);
  await page.fill('#login-username', username);
  await page.fill('#login-password', password);
  await page.fill('input[name=captcha]', (await answer.text()).toLowerCase());
  await Promise.all([page.waitForURL(`${base}/admin`), page.click('form.auth-form button[type=submit]')]);
  return res;
}
