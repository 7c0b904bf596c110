// Browser check of the software-upgrade page in headless Chromium: the administrator signs in,
// opens the page from the console menu, starts the package download from the stand-in hub and
// the progress bar follows it (values part way, never going back) to 100 % and the verified
// state; the stored package is then listed and its digest computed from the list.
//
// node check_upgrade.mjs --server SERVER --source SOURCE_DIR --out OUT_DIR --chromium PATH
import path from 'node:path';
import fs from 'node:fs';

import {
  Failures,
  PATIENCE_MS,
  VIEWPORTS,
  exitWith,
  launchBrowser,
  parseArgs,
  report,
  signInToConsole,
  startServer,
  stopServer,
  watch,
} from './support.mjs';

const args = parseArgs(process.argv.slice(2));
const en = JSON.parse(fs.readFileSync(path.join(args.source, 'language/en/ota.json'), 'utf8'));

async function upgradeVisit(page, base, f) {
  page.on('dialog', (d) => d.accept(''));
  await signInToConsole(page, base);
  await page.click('.sidenav a[href="/admin/software-upgrade"]');
  await page.waitForURL(`${base}/admin/software-upgrade`);
  f.check((await page.locator('.sidenav a.active').getAttribute('href')) === '/admin/software-upgrade',
    'menu entry not marked');
  f.check((await page.textContent('h1')).trim() === en.admin_ota_title, 'page title not translated');
  f.check(!(await page.textContent('main')).includes('{bin}'), 'guide step 4 still holds {bin}');
  await page.waitForFunction((t) => document.querySelector('[data-ota-files] td')?.textContent === t, en.admin_ota_files_empty);

  // Record every value the bar shows until the download ends.
  await page.evaluate(() => {
    window.__seen = [];
    const bar = document.querySelector('[data-ota-progress]');
    new MutationObserver(() => window.__seen.push(Number(bar.value))).observe(bar, { attributes: true });
    setInterval(() => window.__seen.push(Number(bar.value)), 50);
  });
  await page.click('[data-ota-start]');
  await page.waitForFunction(() => document.querySelector('[data-ota]').getAttribute('data-state') === 'running');
  await page.waitForFunction(() => document.querySelector('[data-ota]').getAttribute('data-state') !== 'running',
    null, { timeout: PATIENCE_MS * 3 });
  const state = await page.getAttribute('[data-ota]', 'data-state');
  f.check(state === 'done', `download ended in state ${state}: ${await page.textContent('[data-ota-error]')}`);
  f.check((await page.textContent('[data-ota-state]')).trim() === en.admin_ota_state_done, 'done state not shown');
  const seen = await page.evaluate(() => window.__seen);
  f.check(seen.some((v) => v > 0 && v < 100), `the bar never showed a value part way (${seen.slice(0, 20)})`);
  f.check(seen.every((v, i) => i === 0 || v >= seen[i - 1]), 'the bar went back');
  f.check((await page.getAttribute('[data-ota-progress]', 'value')) === '100', 'the bar did not end at 100');
  f.check((await page.textContent('[data-ota-percent]')).trim() === '100%', 'the percentage did not end at 100%');
  await page.screenshot({ path: path.join(args.out, 'upgrade-done.png'), fullPage: true });

  // The stored package in the list, and its digest.
  const row = page.locator('[data-ota-files] tr[data-file$="-9.8.7.zip"]');
  await row.waitFor();
  f.check((await row.locator('td').nth(1).textContent()) === '9.8.7', 'listed version is not 9.8.7');
  await row.locator('button', { hasText: en.admin_ota_btn_verify }).click();
  await page.waitForFunction(() => /^[0-9a-f]{64}$/.test(document.querySelector('[data-ota-files] [data-sha]')?.textContent || ''));
}

async function run() {
  fs.mkdirSync(args.out, { recursive: true });
  const { child, match } = await startServer(args, /^listening (\d+)$/);
  const base = `http://127.0.0.1:${match[1]}`;
  let browser;
  let ok = false;
  try {
    browser = await launchBrowser(args);
    const vp = VIEWPORTS[0];
    const f = new Failures();
    const page = await browser.context.newPage();
    await page.setViewportSize({ width: vp.width, height: vp.height });
    watch(page, base, f);
    try {
      await upgradeVisit(page, base, f);
    } catch (err) {
      f.check(false, `error: ${err.message}`);
      await page.screenshot({ path: path.join(args.out, 'upgrade-failure.png'), fullPage: true });
    }
    await page.close();
    ok = report(`software-upgrade@${vp.name}`, f);
  } finally {
    if (browser) await browser.close();
    await stopServer(child);
  }
  console.log(`screenshots in ${args.out}`);
  return ok;
}

exitWith(run(), 'browser check');
