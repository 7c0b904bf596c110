// Browser check of the whole intake: a page of a second loopback origin (localhost) embeds the
// real snippet of "sk_e2e", whose script posts to the real collection endpoint (127.0.0.1). The visitor (a desktop
// Chrome, so not a bot) views the page, clicks three elements (one of them a password field,
// which is never sent), scrolls to the end and sends a custom event. Once every batch is stored,
// one aggregation pass runs, and the rows of the event, session, usage, daily, hourly, dimension,
// goal, funnel, element-click, heat and scroll tables must be exactly those of that visit. A
// second reader then scrolls to half, and the owner's heatmap page shows how many reached each
// depth.
//
// Then a retry whose first try was taken: the endpoint accepts the first batch of another page,
// but its reply is cut on the way back (the connection is reset before the page sees it), as a
// proxy time-out or a phone losing its signal would. The script sends the batch again after its
// back-off, under the same id, and the server stores it once: one page view, and the usage counts
// what the table holds.
//
// Last, pages that require Trusted Types for scripts, with the snippet in their head: allowing the
// loader's policy "zembrite" by header (with 'strict-dynamic' and the page's nonce on the snippet)
// or by meta tag, a page view, a click, a scroll and a custom event are stored; a page that allows
// only its own default policy is tracked through it; a page that allows neither gets nothing
// tracked and no uncaught error.
//
// node check_collect.mjs --server COLLECT_SERVER --source SOURCE_DIR --out OUT_DIR --chromium PATH
import { createHash } from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';

import {
  Failures,
  PATIENCE_MS,
  exitWith,
  launchBrowser,
  parseArgs,
  report,
  settled,
  startServer,
  stopServer,
} from './support.mjs';

const args = parseArgs(process.argv.slice(2));
const UA = 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/124.0.0.0 Safari/537.36';
const PATH = '/e2e/one';
const RETRY_PATH = '/e2e/retry';
const BACK_OFF_MS = 5000; // the script's first back-off

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function until(cond, ms) {
  const end = Date.now() + ms;
  while (!cond() && Date.now() < end) await sleep(100);
  return cond();
}
const sha1 = (s) => createHash('sha1').update(s).digest('hex');

async function pass(collect) {
  const res = await fetch(`${collect}/test/pass`);
  return res.json();
}

// Checks rows (objects of text values) against the wanted ones, in order.
function same(f, what, rows, want) {
  const got = JSON.stringify(rows);
  const exp = JSON.stringify(want.map((r) => Object.fromEntries(Object.entries(r).map(([k, v]) => [k, String(v)]))));
  f.check(got === exp, `${what}: ${got}, want ${exp}`);
}

async function visit(context, site, collect, f) {
  const page = await context.newPage();
  const cdp = await context.newCDPSession(page);
  await cdp.send('Network.setUserAgentOverride', { userAgent: UA });
  await page.setViewportSize({ width: 1280, height: 800 });
  page.on('pageerror', (err) => f.check(false, `uncaught exception: ${err.message}`));
  page.on('response', (res) => {
    if (res.status() >= 400) f.check(false, `${res.status()} for ${res.url()}`);
  });

  await page.goto(`${site}${PATH}`);
  await page.waitForFunction(() => window.zembrite && typeof window.zembrite.track === 'function');
  await page.click('#buy');
  await page.click('#pw');
  await page.click('.card >> nth=1');
  for (const y of [1000, 2000, 3000, 5000]) {
    await page.evaluate((top) => window.scrollTo(0, top), y);
    await settled(page); // the script has seen the scroll
  }
  await page.evaluate(() => window.zembrite.track('signup', { plan: 'pro' }));
  // Everything queued leaves now (a hidden page sends at once).
  await page.evaluate(() => {
    Object.defineProperty(document, 'visibilityState', { value: 'hidden', configurable: true });
    document.dispatchEvent(new Event('visibilitychange'));
  });

  // The accepted batches are stored in the background, in any order: wait until every event of
  // the visit is in (the page view, two clicks, four scroll depths and the custom event).
  let rows;
  const visited = (r) => r.events.filter((e) => e.event_type !== 'heartbeat').length >= 8;
  const end = Date.now() + PATIENCE_MS;
  do {
    await sleep(300);
    rows = await pass(collect);
  } while (!visited(rows) && Date.now() < end);
  await page.screenshot({ path: path.join(args.out, 'collect-page.png') });
  await page.close();

  // Heartbeats may join the visit if it ran long; they change none of the counts below.
  const events = rows.events.filter((e) => e.event_type !== 'heartbeat');
  same(f, 'events', events, [
    { event_type: 'pageview', event_name: 'pageview', path: PATH, is_bot: 0 },
    { event_type: 'click', event_name: 'click', path: PATH, is_bot: 0 },
    { event_type: 'click', event_name: 'click', path: PATH, is_bot: 0 },
    ...[25, 50, 75, 100].map(() => ({ event_type: 'scroll', event_name: 'scroll', path: PATH, is_bot: 0 })),
    { event_type: 'custom', event_name: 'signup', path: PATH, is_bot: 0 },
  ]);
  same(f, 'sessions', rows.sessions, [
    { landing_path: PATH, exit_path: PATH, page_count: 1, bounce: 1, is_bot: 0, browser: 'Chrome' },
  ]);
  same(f, 'usage', rows.usage, [{ event_count: rows.events.length }]);

  const day = { pv: 1, uv: 1, ip: 1, sessions: 1, bounce_pct: 100, new_visitors: 1, returning_visitors: 0 };
  same(f, 'daily', rows.daily, [
    { day: rows.today, bots_excluded: 0, ...day },
    { day: rows.today, bots_excluded: 1, ...day },
  ]);
  const hour = rows.hourly.length ? rows.hourly[0].hour_ts : '?';
  f.check(Number(hour) % 3600 === 0 && Math.abs(Number(hour) - Date.now() / 1000) < 7200, `hour ${hour}`);
  const hourly = { pv: 1, uv_approx: 1, ip_approx: 1, sessions: 1 };
  same(f, 'hourly', rows.hourly, [
    { hour_ts: hour, bots_excluded: 0, ...hourly },
    { hour_ts: hour, bots_excluded: 1, ...hourly },
  ]);
  const dims = [
    ['channel', 'direct'],
    ['device', 'desktop'],
    ['device_all', 'desktop'],
    ['entry', PATH],
    ['entry_all', PATH],
    ['event', 'signup'],
    ['event_all', 'signup'],
    ['exit', PATH],
    ['exit_all', PATH],
    ['page', PATH],
    ['page_all', PATH],
  ].map(([dim_type, dim_key]) => ({ dim_type, dim_key, pv: 1, uv: 1 }));
  same(f, 'dimensions', rows.dims, dims);
  same(f, 'goals', rows.goals, [
    { bots_excluded: 0, conversions: 1, sessions: 1, uv: 1 },
    { bots_excluded: 1, conversions: 1, sessions: 1, uv: 1 },
  ]);
  same(f, 'funnels', rows.funnels, [
    { channel: 'all', step_index: 0, users_count: 1 },
    { channel: 'all', step_index: 1, users_count: 1 },
    { channel: 'nobot', step_index: 0, users_count: 1 },
    { channel: 'nobot', step_index: 1, users_count: 1 },
  ]);

  // The button's box as the script measured it (per-mille of the page); the card is too small
  // for the grid, so its row keeps no box.
  const clicks = rows.clicks;
  f.check(clicks.length === 2, `${clicks.length} element rows, want 2: ${JSON.stringify(clicks)}`);
  const buy = clicks.find((c) => c.label === 'Buy now');
  if (f.check(buy, `no element row for the button: ${JSON.stringify(clicks)}`)) {
    f.check(buy.url_template === PATH && buy.selector_hash === sha1('button#buy') && buy.clicks === '1',
      `button row ${JSON.stringify(buy)}`);
    f.check(Number(buy.rect_w) >= 150 && Number(buy.rect_w) <= 165 && Number(buy.rect_h) >= 8,
      `button box ${JSON.stringify(buy)}`);
  }
  const card = clicks.find((c) => c.label === 'Two');
  f.check(card && card.selector_hash === sha1('header>div.cards>span.card:nth-of-type(2)') && card.clicks === '1',
    `card row ${JSON.stringify(card)}`);
  // Sample rate 1: both clicks are in the grid, in the top row of the tall page, left half.
  const cells = rows.heat.map((h) => `${h.url_template} ${h.viewport_bucket} ${h.x_bucket},${h.y_bucket} ${h.clicks}`);
  f.check(rows.heat.reduce((n, h) => n + Number(h.clicks), 0) === 2 &&
    rows.heat.every((h) => h.url_template === PATH && h.viewport_bucket === 'default' && h.y_bucket === '0' &&
      Number(h.x_bucket) < 10), `heat cells ${JSON.stringify(cells)}`);
  same(f, 'scroll', rows.scroll, [{ url_template: PATH, d25: 1, d50: 1, d75: 1, d100: 1 }]);

  // A second pass with no new data writes the same rows.
  const again = await pass(collect);
  for (const k of ['daily', 'hourly', 'dims', 'goals', 'funnels', 'clicks', 'heat', 'scroll'])
    f.check(JSON.stringify(again[k]) === JSON.stringify(rows[k]), `${k} changed on the second pass`);
}

async function retriedVisit(context, site, collect, f) {
  const page = await context.newPage();
  const cdp = await context.newCDPSession(page);
  await cdp.send('Network.setUserAgentOverride', { userAgent: UA });
  page.on('pageerror', (err) => f.check(false, `uncaught exception: ${err.message}`));

  // Every POST of the page to /collect; the first reaches the server, whose answer is dropped.
  const posts = [];
  await page.route('**/collect', async (route) => {
    const req = route.request();
    if (req.method() !== 'POST') return route.continue();
    let body = null;
    try {
      body = JSON.parse(req.postData());
    } catch {}
    const post = { body, cut: posts.length === 0 };
    posts.push(post);
    const res = await route.fetch();
    post.status = res.status();
    return post.cut ? route.abort('connectionreset') : route.fulfill({ response: res });
  });

  await page.goto(`${site}${RETRY_PATH}`);
  await page.waitForFunction(() => window.zembrite && typeof window.zembrite.track === 'function');
  const answered = () => posts.length >= 2 && posts[1].status !== undefined;
  f.check(await until(answered, BACK_OFF_MS + PATIENCE_MS), `${posts.length} posts of the batch, want a retry`);
  const rows = await pass(collect);
  await page.close();

  const [first, again] = posts;
  f.check(first && first.status === 200, `the cut try was answered ${first && first.status} by the server`);
  if (first && again) {
    const id = first.body && first.body.batch_id;
    f.check(typeof id === 'string' && /^[0-9a-f]{32}$/.test(id), `batch id ${JSON.stringify(id)}`);
    f.check(again.body && again.body.batch_id === id, `the retry's id ${again.body && again.body.batch_id}, want ${id}`);
    f.check(JSON.stringify(again.body.events) === JSON.stringify(first.body.events), 'the retry carries other events');
    f.check(again.status === 200, `the retry was answered ${again.status}`);
  }
  const views = rows.events.filter((e) => e.event_type === 'pageview' && e.path === RETRY_PATH);
  f.check(views.length === 1 && views[0].path === RETRY_PATH, `page views stored: ${JSON.stringify(views)}`);
  const usage = rows.usage.length ? Number(rows.usage[0].event_count) : 0;
  f.check(usage === rows.events.length, `usage ${usage}, events stored ${rows.events.length}`);
}

// A second reader scrolls the page to about half and leaves. With the
// first visit (to the end) the roll-up holds 2, 2, 1, 1 visitors for 25, 50, 75 and 100 %, and
// the owner's heatmap page shows exactly that as reached at each depth.
async function scrollDepthShown(browser, site, collect, token, f) {
  // Another visitor (a desktop Chrome too): the script keeps its visitor and session ids in the
  // site's local storage.
  const page = await browser.context.newPage();
  await page.setViewportSize({ width: 1280, height: 800 });
  await page.addInitScript(() => localStorage.clear());
  const cdp = await browser.context.newCDPSession(page);
  await cdp.send('Network.setUserAgentOverride', { userAgent: UA });
  await page.goto(`${site}${PATH}`);
  await page.waitForFunction(() => window.zembrite && typeof window.zembrite.track === 'function');
  const top = await page.evaluate(() => {
    const h = Math.max(document.documentElement.scrollHeight, document.body.scrollHeight);
    return Math.round(h * 0.6 - window.innerHeight);
  });
  await page.evaluate((y) => window.scrollTo(0, y), top);
  await settled(page);
  await page.evaluate(() => {
    Object.defineProperty(document, 'visibilityState', { value: 'hidden', configurable: true });
    document.dispatchEvent(new Event('visibilitychange'));
  });
  let rows;
  const end = Date.now() + PATIENCE_MS;
  const want = JSON.stringify([{ url_template: PATH, d25: '2', d50: '2', d75: '1', d100: '1' }]);
  do {
    await sleep(300);
    rows = await pass(collect);
    rows.scroll = rows.scroll.filter((r) => r.url_template === PATH);
  } while (JSON.stringify(rows.scroll) !== want && Date.now() < end);
  same(f, 'scroll after the second reader', rows.scroll, [{ url_template: PATH, d25: 2, d50: 2, d75: 1, d100: 1 }]);
  await page.close();

  await browser.context.addCookies([
    { name: 'zb_uid', value: '1', url: collect },
    { name: 'zb_token', value: token, url: collect },
  ]);
  const owner = await browser.context.newPage();
  await owner.setViewportSize({ width: 1280, height: 800 });
  await owner.goto(`${collect}/user/heatmap?url_template=${encodeURIComponent(PATH)}`);
  const folds = await owner.locator('.heat-canvas .fold span').allTextContents();
  const shown = folds.map((t) => t.replace(/\s+/g, ' ').trim());
  const expected = ['Reached 25% · 2', 'Reached 50% · 2', 'Reached 75% · 1', 'Reached 100% · 1'];
  f.check(JSON.stringify(shown) === JSON.stringify(expected), `heatmap shows ${JSON.stringify(shown)}, want ${JSON.stringify(expected)}`);
  await owner.screenshot({ path: path.join(args.out, 'collect-heatmap.png'), fullPage: true });
  await owner.close();
}

// A page of the site under a policy that requires Trusted Types (see collect_server.cpp): the
// policy violations the page reports, and its uncaught errors.
async function trustedTypesPage(context, site, mode) {
  const page = await context.newPage();
  const cdp = await context.newCDPSession(page);
  await cdp.send('Network.setUserAgentOverride', { userAgent: UA });
  await page.setViewportSize({ width: 1280, height: 800 });
  const errors = [];
  page.on('pageerror', (err) => errors.push(err.message));
  await page.addInitScript(() => {
    window.__violations = [];
    document.addEventListener('securitypolicyviolation', (e) => window.__violations.push(e.violatedDirective));
  });
  await page.goto(`${site}/e2e/tt/${mode}`);
  return { page, errors, violations: () => page.evaluate(() => window.__violations) };
}

async function trustedTypesSites(context, site, collect, f) {
  for (const mode of ['header', 'meta', 'default']) {
    const where = `trusted types (${mode})`;
    const tt = `/e2e/tt/${mode}`;
    const { page, errors, violations } = await trustedTypesPage(context, site, mode);
    const ran = await page.waitForFunction(() => window.zembrite && typeof window.zembrite.track === 'function')
      .then(() => true, () => false);
    if (!f.check(ran, `${where}: the tracking script never ran (uncaught errors: ${errors.join('; ')})`)) {
      await page.close();
      continue;
    }
    await page.click('#buy');
    await page.evaluate(() => window.scrollTo(0, 5000));
    await settled(page);
    await page.evaluate((name) => window.zembrite.track(name), `tt-${mode}`);
    await page.evaluate(() => {
      Object.defineProperty(document, 'visibilityState', { value: 'hidden', configurable: true });
      document.dispatchEvent(new Event('visibilitychange'));
    });
    const kinds = (r) => new Set(r.events.filter((e) => e.path === tt).map((e) => e.event_type));
    const stored = (r) => ['pageview', 'click', 'scroll', 'custom'].every((k) => kinds(r).has(k));
    let rows;
    const end = Date.now() + PATIENCE_MS;
    do {
      await sleep(300);
      rows = await pass(collect);
    } while (!stored(rows) && Date.now() < end);
    f.check(stored(rows), `${where}: stored ${JSON.stringify([...kinds(rows)])}, want a page view, a click, a scroll and a custom event`);
    const custom = rows.events.find((e) => e.path === tt && e.event_type === 'custom');
    f.check(custom && custom.event_name === `tt-${mode}` && custom.is_bot === '0', `${where}: custom event ${JSON.stringify(custom)}`);
    f.check(errors.length === 0, `${where}: uncaught errors ${errors.join('; ')}`);
    // Allowed by name, the loader's policy breaks no rule of the page; a page that allows only its
    // default policy sees the loader's own refused, and nothing else.
    const seen = await violations();
    const want = mode === 'default' ? ['trusted-types'] : [];
    f.check(JSON.stringify(seen) === JSON.stringify(want), `${where}: policy violations ${JSON.stringify(seen)}, want ${JSON.stringify(want)}`);
    await page.close();
  }

  // Neither the loader's policy nor a default one: the page refuses the script's address, which
  // it reports as a violation of its policy; the loader gives up without a word to the page.
  const { page, errors, violations } = await trustedTypesPage(context, site, 'refused');
  await page.waitForFunction(() => window.__violations.includes('require-trusted-types-for'));
  await settled(page);
  f.check(errors.length === 0, `trusted types (refused): uncaught errors ${errors.join('; ')}`);
  const seen = await violations();
  f.check(JSON.stringify(seen) === JSON.stringify(['trusted-types', 'require-trusted-types-for']),
    `trusted types (refused): policy violations ${JSON.stringify(seen)}`);
  f.check(await page.evaluate(() => window.zembrite === undefined), 'trusted types (refused): the tracking script ran');
  await page.close();
}

async function run() {
  fs.mkdirSync(args.out, { recursive: true });
  const { child, match } = await startServer(args, /^listening (\d+) ([0-9a-f]+)$/);
  const site = `http://localhost:${match[1]}`;
  const collect = `http://127.0.0.1:${match[1]}`;
  let browser;
  const f = new Failures();
  try {
    browser = await launchBrowser(args);
    await visit(browser.context, site, collect, f);
    await retriedVisit(browser.context, site, collect, f);
    await scrollDepthShown(browser, site, collect, match[2], f);
    await trustedTypesSites(browser.context, site, collect, f);
  } catch (err) {
    f.check(false, `error: ${err.stack || err.message}`);
  } finally {
    if (browser) await browser.close();
    await stopServer(child);
  }
  return report('collect', f);
}

exitWith(run(), 'collect check');
