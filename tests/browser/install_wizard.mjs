// Browser test of the install wizard in headless Chromium, as a person installs: the first page
// redirects to the wizard, the language is switched to Chinese, the agreement accepted, the
// prefilled database tested, the tables created, a mistyped password refused and then the
// administrator created; the wizard waits for the restarted program and opens its home page.
// The wizard at a phone width is checked for overflow and labels before, and every step of it,
// with the notices it shows, is walked at both widths in both languages for accessibility faults
// and cut texts; the database step's Next follows its latest test.
//
// node install_wizard.mjs --server SERVER --source SOURCE_DIR --out OUT_DIR --chromium PATH
import fs from 'node:fs';
import path from 'node:path';

import {
  Failures,
  PATIENCE_MS,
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
const zh = JSON.parse(fs.readFileSync(path.join(args.source, 'language/zh-cn/install.json'), 'utf8'));
const en = JSON.parse(fs.readFileSync(path.join(args.source, 'language/en/install.json'), 'utf8'));
const RAW_KEY = /\binstall\.[a-z_]+\.[a-z_.]+\b/;

async function visibleText(page, selector) {
  return (await page.locator(selector).innerText()).trim();
}

async function layoutChecks(page, f, where) {
  const text = await page.evaluate(() => document.body.innerText);
  const raw = RAW_KEY.exec(text);
  f.check(!raw, `${where}: untranslated key ${raw && raw[0]}`);
  const overflow = await page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
  f.check(overflow <= 1, `${where}: page is ${overflow}px wider than the window`);
  const unlabelled = await page.evaluate(() =>
    Array.from(document.querySelectorAll('section:not([hidden]) input:not([type=radio]):not([type=checkbox])'))
      .filter((i) => i.labels.length === 0)
      .map((i) => i.id));
  f.check(unlabelled.length === 0, `${where}: inputs without a label: ${unlabelled.join(', ')}`);
  // Nothing cut: the step chips, the buttons and the fields show their whole text.
  const cut = await page.evaluate(() =>
    Array.from(document.querySelectorAll('#steps li, button, .langs label, section:not([hidden]) input'))
      .filter((el) => el.getClientRects().length > 0 && el.scrollWidth > el.clientWidth + 1)
      .map((el) => `${el.id || el.tagName.toLowerCase()} "${el.textContent.trim()}" (${el.scrollWidth} > ${el.clientWidth})`));
  f.check(cut.length === 0, `${where}: cut at ${page.viewportSize().width}px: ${cut.join(' | ')}`);
}

let restarting = false;

// After a good test of the database settings: a failed test disables Next again, a good one
// enables it, and a field changed without an input event (as a password manager may) is caught
// when Next is pressed. Ends with the settings tested good.
async function retests(page, f) {
  f.check(!(await page.isDisabled('#db-next')), 'database Next disabled after a good test');
  await page.fill('#db-pass', 'not-the-password');
  await page.click('#db-test');
  await page.waitForSelector('#db-status.error');
  f.check(await page.isDisabled('#db-next'), 'database Next enabled after a failed test that followed a good one');
  await checkAccessibility(page, args, f, 'database step, failed');
  await page.fill('#db-pass', '');
  await page.click('#db-test');
  await page.waitForSelector('#db-status.ok');
  f.check(!(await page.isDisabled('#db-next')), 'database Next disabled after a good test again');
  const host = await page.inputValue('#db-host');
  await page.evaluate(() => { document.getElementById('db-host').value = 'elsewhere.invalid'; });
  await page.click('#db-next');
  f.check(await page.isVisible('#step-database'), 'database Next went on with settings never tested');
  f.check(await page.isDisabled('#db-next'), 'database Next enabled for settings never tested');
  await page.fill('#db-host', host);
  await page.click('#db-test');
  await page.waitForSelector('#db-status.ok');
}

// Every step of the wizard up to the administrator's form in one language, each checked for
// accessibility faults as it first shows and again with the notice its action shows: the
// agreement, the tested database, the created tables (created again: the statements keep what
// exists) and a refused administrator. Nothing is installed.
async function walkSteps(page, base, f, lang) {
  const step = async (name) => {
    await page.waitForSelector(`#step-${name}:not([hidden])`);
    await layoutChecks(page, f, `${name} step`);
    await checkAccessibility(page, args, f, `${name} step`);
  };
  await page.goto(`${base}/install?lang=${lang}`);
  await page.waitForFunction(() => document.getElementById('version').textContent !== '');
  await step('language');
  await page.click('#language-next');
  await page.waitForSelector('#agreement-text h3');
  await step('agreement');
  await page.check('#agreement-accept');
  await page.click('#agreement-next');
  await page.waitForFunction(() => document.getElementById('db-host').value !== '');
  await step('database');
  await page.click('#db-test');
  await page.waitForSelector('#db-status.ok');
  await checkAccessibility(page, args, f, 'database step, tested');
  await retests(page, f);
  await page.click('#db-next');
  await step('schema');
  await page.click('#schema-import');
  await page.waitForSelector('#schema-status.ok');
  await checkAccessibility(page, args, f, 'schema step, imported');
  await page.click('#schema-next');
  await step('admin');
  await page.fill('#admin-password', 'wizard-pass-1');
  await page.fill('#admin-password2', 'wizard-pass-2');
  await page.click('#admin-submit');
  await page.waitForSelector('#admin-status.error');
  await checkAccessibility(page, args, f, 'admin step, refused');
}

async function checks(base, check) {
  await check('wizard@mobile', VIEWPORTS[1], async (page, f) => {
    const res = await page.goto(`${base}/install?lang=en`);
    f.check(res.status() === 200, `status ${res.status()}`);
    f.check((await visibleText(page, '#step-language h2')) === en['install.language.heading'], 'English heading');
    await layoutChecks(page, f, 'language step');
    await page.screenshot({ path: path.join(args.out, 'language-mobile.png'), fullPage: true });
  });

  // The last walk, in Chinese at the desktop width, is the installation below.
  for (const vp of VIEWPORTS)
    for (const lang of ['en', 'zh-cn'])
      if (vp !== VIEWPORTS[0] || lang !== 'zh-cn')
        await check(`steps ${lang}@${vp.name}`, vp, (page, f) => walkSteps(page, base, f, lang));

  await check('install@desktop', VIEWPORTS[0], async (page, f) => {
    const shot = (name) => page.screenshot({ path: path.join(args.out, `${name}.png`), fullPage: true });

    // Not installed: every page leads to the wizard.
    const res = await page.goto(`${base}/`);
    f.check(new URL(page.url()).pathname === '/install', `/ led to ${page.url()}`);
    f.check(res.status() === 200, `wizard status ${res.status()}`);
    const labels = await page.locator('#langs label').allInnerTexts();
    f.check(labels.map((l) => l.trim()).join('|') === 'English|简体中文', `languages ${labels.join('|')}`);

    // Language: choosing Chinese reloads the wizard in Chinese and remembers the choice.
    await Promise.all([page.waitForURL(/lang=zh-cn/), page.locator('#langs label', { hasText: '简体中文' }).click()]);
    f.check((await visibleText(page, '#step-language h2')) === zh['install.language.heading'], 'Chinese heading');
    f.check((await page.getAttribute('html', 'lang')) === 'zh-CN', 'html lang');
    const cookies = await page.context().cookies();
    f.check(cookies.some((c) => c.name === 'zb_install_lang' && c.value === 'zh-cn'), 'language cookie');
    await layoutChecks(page, f, 'language step');
    await checkAccessibility(page, args, f, 'language step');
    await shot('1-language');
    await page.click('#language-next');

    // Agreement: Next only once accepted.
    await page.waitForFunction(() => document.querySelector('#agreement-text h3')?.textContent === '产品协议');
    f.check(await page.isDisabled('#agreement-next'), 'agreement Next enabled before accepting');
    await checkAccessibility(page, args, f, 'agreement step');
    await page.check('#agreement-accept');
    await shot('2-agreement');
    await page.click('#agreement-next');

    // Database: prefilled from the configuration, the password never sent back.
    await page.waitForFunction(() => document.getElementById('db-host').value !== '');
    f.check((await page.inputValue('#db-host')) === process.env.ZB_TEST_MYSQL_HOST, 'host prefilled');
    f.check((await page.inputValue('#db-port')) === process.env.ZB_TEST_MYSQL_PORT, 'port prefilled');
    f.check((await page.inputValue('#db-user')) === process.env.ZB_TEST_MYSQL_USER, 'user prefilled');
    f.check((await page.inputValue('#db-pass')) === '', 'password field filled');
    f.check((await page.getAttribute('#db-pass', 'placeholder')) === zh['install.db.password_kept'], 'kept-password hint');
    f.check(!(await page.content()).includes(process.env.ZB_TEST_MYSQL_PASSWORD), 'password on the page');
    const dbName = await page.inputValue('#db-name');
    f.check(await page.isDisabled('#db-next'), 'database Next enabled before the test');
    await page.click('#db-test');
    await page.waitForSelector('#db-status.ok');
    f.check((await visibleText(page, '#db-status')) === zh['install.db.ok'].replace('{name}', dbName), 'connection message');
    await layoutChecks(page, f, 'database step');
    await checkAccessibility(page, args, f, 'database step');
    await shot('3-database');
    await page.click('#db-next');

    // Tables.
    await page.click('#schema-import');
    await page.waitForSelector('#schema-status.ok');
    f.check((await visibleText(page, '#schema-records')) === '✓ applied install/database.sql', 'import records');
    await checkAccessibility(page, args, f, 'schema step');
    await shot('4-schema');
    await page.click('#schema-next');

    // Administrator: a mistyped repetition is refused in the page.
    f.check((await page.inputValue('#admin-site-url')) === `${base}/`, 'site address prefilled');
    await page.fill('#admin-password', 'wizard-pass-1');
    await page.fill('#admin-password2', 'wizard-pass-2');
    await page.click('#admin-submit');
    f.check((await visibleText(page, '#admin-status')) === zh['install.err.password_mismatch'], 'mismatch refused');
    await page.fill('#admin-password2', 'wizard-pass-1');
    await page.fill('#admin-email', 'owner@example.com');
    await layoutChecks(page, f, 'administrator step');
    await checkAccessibility(page, args, f, 'administrator step');
    await shot('5-admin');
    restarting = true;
    await page.click('#admin-submit');

    // Done: the wizard waits for the restarted program before it offers the home page.
    await page.waitForSelector('#step-done:not([hidden])');
    f.check((await visibleText(page, '#done-username')) === 'admin', 'user name shown');
    f.check((await visibleText(page, '#done-email')) === 'owner@example.com', 'e-mail shown');
    f.check((await page.inputValue('#admin-password')) === '', 'password left in the form');
    // The program stops and its successor starts.
    await page.waitForSelector('#done-home:not([hidden])', { timeout: 2 * PATIENCE_MS });
    f.check((await visibleText(page, '#done-status')) === zh['install.done.ready'], 'ready message');
    await checkAccessibility(page, args, f, 'done step');
    await shot('6-done');

    // The home page of the installed program (whatever it shows, it is no longer the wizard).
    await Promise.all([page.waitForURL(`${base}/`), page.click('#done-home')]);
    f.check(new URL(page.url()).pathname === '/', `home led to ${page.url()}`);
    await shot('7-home');
    const check = await fetch(`${base}/api/install/check`);
    f.check(check.status === 404, `install API still open (${check.status})`);
    const again = await fetch(`${base}/install`, { redirect: 'manual' });
    f.check(again.status === 302 && again.headers.get('location') === '/', `wizard still served (${again.status})`);
  });
}

async function main() {
  fs.mkdirSync(args.out, { recursive: true });
  const { child, match } = await startServer(args, /^listening (\d+)$/);
  const base = `http://127.0.0.1:${match[1]}`;
  let browser;
  let ok = true;
  try {
    browser = await launchBrowser(args);
    // Each check runs on a fresh page of its size with no cookies.
    const check = async (name, viewport, fn) => {
      const f = new Failures();
      await browser.context.clearCookies();
      const page = await browser.context.newPage();
      await page.setViewportSize({ width: viewport.width, height: viewport.height });
      // While the program restarts, the wizard's polls of /install meet refused connections and
      // the redirect to "/" that a poll does not follow (Chromium reports it as aborted).
      restarting = false;
      watch(page, base, f, (r) => restarting && [`${base}/install`, `${base}/`].includes(r.url()));
      try {
        await fn(page, f);
      } catch (err) {
        f.check(false, `error: ${err.message}`);
      }
      await page.close();
      ok = report(name, f) && ok;
    };
    await checks(base, check);
  } finally {
    if (browser) await browser.close();
    await stopServer(child);
  }
  console.log(`screenshots in ${args.out}`);
  return ok;
}

exitWith(main(), 'install wizard');
