// Browser check of the sites page and the tracking script. The sites page: add a site (with an
// error shown in place first), its snippet with the copy button, edit, connection state, delete.
// The tracking script: a page of a second loopback origin embeds the real snippet; the visitor arrives from another host with campaign values, clicks, scrolls, sends a
// custom event, navigates with pushState and back, hides the page, follows a link, stays for a
// heartbeat and leaves. The batches that reached the recording /collect must carry exactly that,
// in the batch format of the collection endpoint. Three more sites check the stop on 403 and the
// back-off on 429 and on 503, and two more that the script works on a page whose
// Content-Security-Policy allows the analytics host.
//
// node check_sdk.mjs --server SDK_SERVER --source SOURCE_DIR --out OUT_DIR --chromium PATH
import fs from 'node:fs';
import path from 'node:path';

import {
  Failures,
  PATIENCE_MS,
  VIEWPORTS,
  accessibilityViolations,
  exitWith,
  launchBrowser,
  parseArgs,
  report,
  settled,
  startServer,
  stopServer,
  watch,
} from './support.mjs';

const args = parseArgs(process.argv.slice(2));
const STARTED_S = Math.floor(Date.now() / 1000); // no event of the check can be older

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function records(analytics) {
  const res = await fetch(`${analytics}/test/batches`);
  return res.json();
}

// Waits until the recorded batches satisfy cond (or the time is up); returns the last state.
async function waitFor(analytics, cond, ms = PATIENCE_MS) {
  const end = Date.now() + ms;
  let state;
  do {
    state = await records(analytics);
    if (cond(state)) return state;
    await sleep(200);
  } while (Date.now() < end);
  return state;
}

function eventsOf(state, key) {
  const out = [];
  for (const b of state.batches) if (b.body && b.body.site_key === key) out.push(...b.body.events);
  return out;
}

// Refusals of /collect are expected where a site is refused, and a batch sent while a page
// unloads shows as aborted to that page (the browser still delivers it: the checks below see it).
const collectRefusal = (res) => res.url().endsWith('/collect');

async function hostErrors(page) {
  return page.evaluate(() => window.__errors || []);
}

async function waitForSDK(page) {
  await page.waitForFunction(() => window.zembrite && typeof window.zembrite.track === 'function');
}

function checkBatchFormat(state, site, f) {
  f.check(state.preflights === 0, `${state.preflights} CORS preflights: the batches are not simple text/plain POSTs`);
  for (const b of state.batches) {
    const body = b.body;
    f.check(body && typeof body === 'object' && !Array.isArray(body), 'a batch is not a JSON object');
    if (!body || typeof body !== 'object') continue;
    f.check(/^text\/plain/i.test(b.content_type), `batch content type ${b.content_type}`);
    f.check(b.origin === site, `batch origin ${b.origin}, want ${site}`);
    f.check(b.bytes <= 65536, `batch of ${b.bytes} bytes`);
    f.check(Number.isInteger(body.sent_at) && body.sent_at > 1.6e9, `sent_at ${body.sent_at}`);
    f.check(typeof body.batch_id === 'string' && /^[0-9a-f]{32}$/.test(body.batch_id), `batch id ${body.batch_id}`);
    f.check(Array.isArray(body.events) && body.events.length >= 1 && body.events.length <= 50,
      `batch of ${body.events && body.events.length} events`);
    for (const e of body.events || []) {
      f.check(typeof e.type === 'string' && e.type !== '', 'event without type');
      f.check(Number.isInteger(e.ts) && e.ts >= STARTED_S && e.ts <= Date.now() / 1000 + 1, `event ts ${e.ts}`);
      f.check(typeof e.visitor_id === 'string' && e.visitor_id.length >= 16 && e.visitor_id.length <= 64,
        `visitor id ${e.visitor_id}`);
      f.check(typeof e.session_id === 'string' && e.session_id.length >= 16 && e.session_id.length <= 64,
        `session id ${e.session_id}`);
      f.check(typeof e.path === 'string' && e.path.startsWith('/'), `path ${e.path}`);
    }
  }
}

async function visit(context, analytics, sitePort, f) {
  const site = `http://127.0.0.1:${sitePort}`;
  const page = await context.newPage();
  await page.setViewportSize({ width: 1280, height: 800 });
  watch(page, [analytics, site, `http://localhost:${sitePort}`], f, collectRefusal);

  // From another host (localhost) to the site with campaign values.
  await page.goto(`http://localhost:${sitePort}/external`);
  await Promise.all([page.waitForURL(/\/page\/one/), page.click('#go')]);
  await waitForSDK(page);
  const landing = '/page/one?utm_source=news&utm_medium=email';

  await page.click('#buy');
  await page.click('#q');
  await page.click('#pw');
  await page.click('.card >> nth=1');
  for (const y of [1000, 2000, 3000, 5000]) {
    await page.evaluate((top) => window.scrollTo(0, top), y);
    await settled(page); // the script has seen the scroll
  }
  const cyclic = await page.evaluate(() => {
    const props = { plan: 'pro', seats: 3 };
    window.zembrite.track('signup', props);
    const loop = {};
    loop.self = loop;
    window.zembrite.track('odd', loop); // unserialisable props: sent without them, never throws
    window.zembrite.track('');
    return 'ok';
  });
  f.check(cyclic === 'ok', 'track threw into the page');
  await page.evaluate(() => window.scrollTo(0, 0));
  await settled(page);
  await page.evaluate(() => history.pushState({}, '', '/page/two?x=1'));
  await page.evaluate(() => history.replaceState({ a: 1 }, '', '/page/two?x=1'));
  await page.evaluate(() => history.back());
  await page.waitForURL(/\/page\/one/);
  await settled(page); // the popstate has been handled

  // The page goes hidden: what is queued leaves at once by beacon.
  // The event and the hiding in one step, so that the flush timer cannot send the event first;
  // then wait for the batch that carries it, however slow the machine.
  const before = (await records(analytics)).batches.length;
  await page.evaluate(() => {
    window.zembrite.track('before-hide');
    Object.defineProperty(document, 'visibilityState', { value: 'hidden', configurable: true });
    document.dispatchEvent(new Event('visibilitychange'));
  });
  const carries = (b) => b.body && Array.isArray(b.body.events) && b.body.events.some((e) => e.event_name === 'before-hide');
  const hidden = await waitFor(analytics, (s) => s.batches.slice(before).some(carries));
  const carrier = hidden.batches.slice(before).find(carries);
  f.check(carrier, 'nothing was sent when the page went hidden');
  f.check(!carrier || carrier.fetch_mode === 'no-cors', 'the hidden page did not use sendBeacon');
  f.check((await hostErrors(page)).length === 0, `host page errors: ${await hostErrors(page)}`);

  // A link to another page of the site: the same visit, still credited to the outside referrer.
  await Promise.all([page.waitForURL(/\/page\/three/), page.click('#next')]);
  await waitForSDK(page);
  await page.screenshot({ path: path.join(args.out, 'sdk-page.png') });
  // A heartbeat every 15 s.
  const beat = await waitFor(analytics, (s) => eventsOf(s, 'sk_track').some((e) => e.type === 'heartbeat'),
    15000 + PATIENCE_MS);
  f.check(eventsOf(beat, 'sk_track').some((e) => e.type === 'heartbeat'), 'no heartbeat');
  await page.goto('about:blank');
  const state = await waitFor(analytics, (s) => eventsOf(s, 'sk_track').filter((e) => e.type === 'pageview').length >= 4);
  await page.close();

  const tracked = state.batches.filter((b) => b.body.site_key === 'sk_track');
  checkBatchFormat({ ...state, batches: tracked }, site, f);
  f.check(new Set(tracked.map((b) => b.body.batch_id)).size === tracked.length, 'two batches share an id');
  const events = eventsOf(state, 'sk_track');
  const all = JSON.stringify(state.batches);
  f.check(!all.includes('secret-value') && !all.includes('hunter2'), 'a form field value was sent');

  const views = events.filter((e) => e.type === 'pageview').map((e) => e.path);
  f.check(JSON.stringify(views) === JSON.stringify([landing, '/page/two?x=1', landing, '/page/three']),
    `page views ${JSON.stringify(views)}`);
  f.check(new Set(events.map((e) => e.visitor_id)).size === 1, 'more than one visitor id');
  f.check(new Set(events.map((e) => e.session_id)).size === 1, 'more than one session id');
  f.check(events.every((e) => e.referrer === `http://localhost:${sitePort}/`),
    `referrers ${JSON.stringify([...new Set(events.map((e) => e.referrer))])}`);
  f.check(events.every((e) => e.utm_source === 'news' && e.utm_medium === 'email'), 'campaign values not on every event');

  const clicks = events.filter((e) => e.type === 'click');
  f.check(clicks.length === 4, `${clicks.length} clicks, want 4 (the password field is never sent)`);
  const buy = clicks.find((e) => e.selector === 'button#buy');
  if (f.check(buy, `no click on button#buy: ${JSON.stringify(clicks.map((c) => c.selector))}`)) {
    f.check(buy.text === 'Buy now', `button text ${JSON.stringify(buy.text)}`);
    f.check(buy.vw === 1280, `viewport width ${buy.vw}`);
    f.check(buy.rw >= 150 && buy.rw <= 165 && buy.rh >= 8 && buy.rx >= 0 && buy.ry >= 0, `box ${JSON.stringify(buy)}`);
    f.check(buy.x > 0 && buy.x < 0.2 && buy.y > 0 && buy.y < 0.05, `position ${buy.x} ${buy.y}`);
  }
  const field = clicks.find((e) => e.selector.startsWith('input#q'));
  f.check(field && field.selector === 'input#q' && field.text === 'Search', `text field click ${JSON.stringify(field)}`);
  const card = clicks.find((e) => e.text === 'Two');
  f.check(card && card.selector === 'header>div.cards>span.card:nth-of-type(2)', `card click ${JSON.stringify(card)}`);

  const depths = events.filter((e) => e.type === 'scroll').map((e) => e.depth);
  f.check(JSON.stringify(depths) === '[25,50,75,100]', `scroll depths ${JSON.stringify(depths)}`);
  const custom = events.filter((e) => e.type === 'custom');
  f.check(custom.length === 3, `${custom.length} custom events, want 3`);
  const signup = custom.find((e) => e.event_name === 'signup');
  f.check(signup && signup.props && signup.props.plan === 'pro' && signup.props.seats === 3, `signup ${JSON.stringify(signup)}`);
  const odd = custom.find((e) => e.event_name === 'odd');
  f.check(odd && odd.props === undefined, `odd ${JSON.stringify(odd)}`);
}

// 403 stops the script for the page; 429 and 503 delay the next try and the batch is sent again.
async function refusals(context, analytics, sitePort, f) {
  const site = `http://127.0.0.1:${sitePort}`;
  const stop = await context.newPage();
  watch(stop, [analytics, site], f, collectRefusal);
  const refused = stop.waitForResponse((r) => r.url().endsWith('/collect') && r.status() === 403);
  await stop.goto(`${site}/k/sk_stop`);
  await waitForSDK(stop);
  await waitFor(analytics, (s) => s.batches.some((b) => b.body.site_key === 'sk_stop'));
  await refused;
  await settled(stop); // the script has read the 403
  // A batch sent after the 403 would follow each click in 1.5 s.
  for (let i = 0; i < 3; i++) {
    await stop.click('#buy');
    await sleep(1800);
  }
  const stopped = (await records(analytics)).batches.filter((b) => b.body.site_key === 'sk_stop');
  f.check(stopped.length === 1, `${stopped.length} batches after a 403, want 1`);
  f.check((await hostErrors(stop)).length === 0, 'host page errors on sk_stop');
  await stop.close();

  // A refused batch is sent again after a back-off: 429 (too many requests) and 503 (the server
  // cannot take it now, e.g. its database is down), side by side.
  const backOff = async (key, status) => {
    const page = await context.newPage();
    watch(page, [analytics, site], f, collectRefusal);
    await page.goto(`${site}/k/${key}`);
    await waitForSDK(page);
    // The second try comes after a back-off of 5 s.
    const state = await waitFor(analytics, (s) => s.batches.filter((b) => b.body.site_key === key).length >= 2,
      5000 + PATIENCE_MS);
    const tries = state.batches.filter((b) => b.body.site_key === key);
    if (f.check(tries.length >= 2, `${tries.length} batches of ${key}, want a retry after ${status}`)) {
      f.check(tries[0].status === status && tries[1].status === 200, `${key}: first ${status}, then accepted`);
      const gap = tries[1].at_ms - tries[0].at_ms;
      f.check(gap >= 4500, `${key}: retry after ${gap} ms, want a back-off of at least 5 s`);
      const first = tries[0].body.events.map((e) => e.type + e.path);
      const again = tries[1].body.events.map((e) => e.type + e.path);
      f.check(first.every((x) => again.includes(x)), `${key}: the refused events were not sent again`);
      f.check(tries[1].body.batch_id === tries[0].body.batch_id, `${key}: the batch was sent again under another id`);
    }
    await page.close();
  };
  await Promise.all([backOff('sk_busy', 429), backOff('sk_down', 503)]);
}

// Sites under a strict Content-Security-Policy that allows the analytics host for scripts and
// connections (in a meta tag, and as the page's header): the loader's core script runs and the
// page view arrives, with no policy violation on the page.
async function strictSites(context, analytics, sitePort, f) {
  const site = `http://127.0.0.1:${sitePort}`;
  for (const target of ['/csp/meta', '/csp/header']) {
    const viewed = (s) => eventsOf(s, 'sk_track').some((e) => e.type === 'pageview' && e.path === target);
    const page = await context.newPage();
    watch(page, [analytics, site], f);
    await page.addInitScript(() => {
      window.__violations = [];
      document.addEventListener('securitypolicyviolation', (e) =>
        window.__violations.push(`${e.violatedDirective} ${e.blockedURI}`));
    });
    await page.goto(`${site}${target}`);
    f.check(viewed(await waitFor(analytics, viewed)), `${target}: no page view arrived`);
    const violations = await page.evaluate(() => window.__violations);
    f.check(violations.length === 0, `${target}: policy violations ${violations.join('; ')}`);
    f.check((await hostErrors(page)).length === 0, `${target}: host page errors`);
    await page.close();
  }
}

// The sites page of the signed-in owner.
async function sitesPage(context, analytics, sitePort, f, login) {
  await context.addCookies([
    { name: 'zb_uid', value: login.uid, url: analytics },
    { name: 'zb_token', value: login.token, url: analytics },
  ]);
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: analytics });
  const page = await context.newPage();
  await page.setViewportSize({ width: 1366, height: 900 });
  // The save with an empty name is refused with 400 on purpose.
  watch(page, analytics, f, (r) => r.url().endsWith('/user/sites/add'));
  const names = async () => page.locator('tr[data-site-row] strong').allTextContents();

  await page.goto(`${analytics}/user/sites`);
  f.check(JSON.stringify(await names()) === '["Down","Busy","Stop","Shop"]', `rows ${JSON.stringify(await names())}`);
  f.check((await page.locator('tr[data-site-row] .badge.ok').count()) === 4, 'sites whose loader was fetched are not connected');
  await page.screenshot({ path: path.join(args.out, 'sites-desktop.png'), fullPage: true });
  // The table fits a 1280-pixel window and a phone: every row's delete button can be seen and
  // the page does not scroll sideways; axe-core finds nothing to fault.
  for (const width of [1280, 390]) {
    await page.setViewportSize({ width, height: 900 });
    await settled(page);
    const overflow = await page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
    f.check(overflow <= 1, `sites page is ${overflow}px wider than a ${width}px window`);
    const hidden = await page.locator('tr[data-site-row] form[data-site-delete] button').evaluateAll((els) =>
      els.filter((b) => {
        const r = b.getBoundingClientRect();
        let el = b.parentElement;
        while (el && getComputedStyle(el).overflowX === 'visible') el = el.parentElement;
        const clip = el ? el.getBoundingClientRect().right : document.documentElement.clientWidth;
        return r.right > Math.min(clip, document.documentElement.clientWidth) + 1;
      }).length);
    f.check(hidden === 0, `${hidden} delete buttons cut off at ${width}px`);
    for (const v of await accessibilityViolations(page, args)) f.check(false, `sites page at ${width}px, accessibility: ${v}`);
  }
  await page.setViewportSize({ width: 1366, height: 900 });

  // Add: an error stays in the dialog, then the new site's snippet opens. At 1280×800 the
  // dialog's Save button is in sight without scrolling.
  await page.setViewportSize({ width: 1280, height: 800 });
  const dialog = page.locator('#site-dialog');
  await page.click('[data-site-add]');
  f.check(await dialog.isVisible(), 'add dialog not shown');
  const save = await page.locator('#site-dialog [data-submit]').boundingBox();
  f.check(save && save.y >= 0 && save.y + save.height <= 800, `Save of the add dialog lies at ${save && save.y}px of 800`);
  await page.setViewportSize({ width: 1366, height: 900 });
  await page.fill('#site-name', '   ');
  await page.fill('#site-domain', 'docs.example');
  await page.click('#site-dialog [data-submit]');
  const error = page.locator('#site-dialog [data-form-error]');
  await error.waitFor({ state: 'visible' });
  f.check((await error.textContent()) === 'Enter a name for the site.', `error in place: ${await error.textContent()}`);
  f.check(page.url() === `${analytics}/user/sites`, 'a failed save left the page');
  await page.fill('#site-name', 'Docs');
  await page.fill('#site-origins', 'cdn.docs.example');
  await Promise.all([page.waitForURL(/\/user\/sites\?embed=[A-Za-z0-9_-]{22}$/), page.click('#site-dialog [data-submit]')]);
  const snippet = page.locator('#snippet-dialog');
  await snippet.waitFor({ state: 'visible' });
  const code = await page.locator('[data-snippet-code]').textContent();
  const m = /^<script src="(http:\/\/127\.0\.0\.1:\d+)\/zembrite\/(sk_[0-9a-f]{24})\.js" async><\/script>$/.exec(code);
  f.check(m && m[1] === analytics, `snippet ${code}`);
  const key = m ? m[2] : '';
  f.check((await page.locator('[data-snippet-key]').textContent()) === key, 'snippet key');
  await page.screenshot({ path: path.join(args.out, 'sites-snippet.png') });
  // The button reads "Copied" for 2 s: an observer notes it, however late the check looks.
  await page.evaluate(() => {
    const button = document.querySelector('[data-copy-snippet]');
    new MutationObserver(() => {
      if (button.textContent === 'Copied') window.__copied = true;
    }).observe(button, { childList: true, characterData: true, subtree: true });
  });
  await page.click('[data-copy-snippet]');
  await page.waitForFunction(() => window.__copied === true);
  f.check((await page.evaluate(() => navigator.clipboard.readText())) === code, 'the copy button did not copy the snippet');
  await page.click('#snippet-dialog .dialog-actions [data-dialog-close]');
  f.check(!(await snippet.isVisible()), 'snippet box did not close');

  // Edit: the dialog comes filled from the API.
  const row = page.locator('tr[data-site-row]', { hasText: 'Docs' });
  await row.locator('[data-site-edit]').click();
  await dialog.waitFor({ state: 'visible' });
  await page.waitForFunction(() => document.querySelector('#site-name').value === 'Docs');
  f.check((await page.inputValue('#site-domain')) === 'docs.example', 'domain not filled');
  f.check((await page.inputValue('#site-origins')) === 'cdn.docs.example', 'hosts not filled');
  f.check((await page.inputValue('#site-heat')) === '0.2', 'heat rate not filled');
  await page.fill('#site-name', 'Docs site');
  const docsRef = await row.getAttribute('data-site-row');
  await Promise.all([
    page.waitForRequest((r) => r.url() === `${analytics}/user/sites?saved=${docsRef}` && r.isNavigationRequest()),
    page.click('#site-dialog [data-submit]'),
  ]);
  await page.waitForSelector('[data-site-saved]');
  await page.waitForLoadState('load');
  f.check(page.url() === `${analytics}/user/sites`, `the confirmation stays in the address: ${page.url()}`);
  f.check((await names()).includes('Docs site'), `edited name missing: ${JSON.stringify(await names())}`);
  // The saved edit is confirmed, as the add is by its snippet.
  const notice = page.locator('[data-site-saved]');
  f.check((await notice.count()) === 1 && (await notice.textContent()).trim() === 'Changes to Docs site saved.',
    `no confirmation of the edit: ${(await notice.count()) ? await notice.textContent() : 'none'}`);

  // The site switcher of the panel frame posts to /user/set-site and comes back here.
  const stopRef = await page.locator('tr[data-site-row]', { hasText: 'Stop' }).getAttribute('data-site-row');
  const back = page.waitForResponse(
    (r) => r.url() === `${analytics}/user/set-site` && r.request().method() === 'POST',
  );
  await Promise.all([page.waitForNavigation(), page.selectOption('#site-switch-select', stopRef)]);
  f.check((await back).status() === 302, 'the switch did not answer with a redirect');
  await page.waitForURL(`${analytics}/user/sites`);
  await page.waitForLoadState('load');
  f.check((await page.inputValue('#site-switch-select')) === stopRef, 'the site switch did not stick');
  const kept = (await context.cookies(analytics)).find((c) => c.name === 'zb_site_ref');
  f.check(kept && kept.value === stopRef, 'the site switch did not set zb_site_ref');

  // A failed form post without script comes back as ?action=add&err=1.
  await page.goto(`${analytics}/user/sites?action=add&err=1`);
  await dialog.waitFor({ state: 'visible' });
  f.check((await error.isVisible()) && (await error.textContent()).length > 10, 'generic error not shown after err=1');
  await page.keyboard.press('Escape');

  // The snippet on a page of the site connects the site.
  const host = await context.newPage();
  await host.goto(`http://127.0.0.1:${sitePort}/k/${key}`);
  await waitForSDK(host);
  await host.close();
  await page.goto(`${analytics}/user/sites?filter=connected`);
  f.check((await names()).includes('Docs site'), 'the site is not connected after its loader was fetched');

  // Mobile layout of the list.
  await page.setViewportSize({ width: 390, height: 844 });
  await page.goto(`${analytics}/user/sites`);
  const overflow = await page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
  f.check(overflow <= 1, `sites page is ${overflow}px wider than a phone`);
  await checkSiteCard(page, f, 'Docs site');
  await page.screenshot({ path: path.join(args.out, 'sites-mobile.png'), fullPage: true });

  // Delete after the confirmation.
  page.once('dialog', (d) => d.accept());
  await Promise.all([
    page.waitForNavigation(),
    page.locator('tr[data-site-row]', { hasText: 'Docs site' }).locator('form[data-site-delete] button').click(),
  ]);
  f.check(!(await names()).includes('Docs site'), 'deleted site still listed');
  f.check((await names()).length === 4, `rows after delete ${JSON.stringify(await names())}`);
  await page.close();
}

// Each card on a phone shows the whole domain, and a short name on one line.
async function checkSiteCard(page, f, name) {
  const card = await page.locator('tr[data-site-row]', { hasText: name }).evaluate((tr) => {
    const domain = tr.querySelector('.site-domain');
    return { lines: tr.querySelector('.site-name strong').getClientRects().length,
      nameHeight: tr.querySelector('.site-name strong').getBoundingClientRect().height,
      clipped: domain.scrollWidth > domain.clientWidth + 1, domainWidth: domain.getBoundingClientRect().width };
  });
  f.check(card.nameHeight < 30 && !card.clipped && card.domainWidth > 60, `site card ${name} on a phone: ${JSON.stringify(card)}`);
}

// The sites page in both languages at both widths, with what it shows over the list (the add
// dialog and its refusal, a site's snippet, the confirmation of a saved edit): axe-core finds
// nothing to fault.
async function sitesPageAccessibility(context, analytics, sitePort, f, login) {
  await context.clearCookies();
  await context.addCookies([
    { name: 'zb_uid', value: login.uid, url: analytics },
    { name: 'zb_token', value: login.token, url: analytics },
  ]);
  const page = await context.newPage();
  // The save with an empty name is refused with 400 on purpose.
  watch(page, analytics, f, (r) => r.url().endsWith('/user/sites/add'));
  const axe = async (what) => {
    for (const v of await accessibilityViolations(page, args)) f.check(false, `${what}, accessibility: ${v}`);
  };
  try {
    for (const lang of ['en', 'zh-cn'])
      for (const vp of VIEWPORTS) {
        const where = `sites page ${lang}@${vp.name}`;
        await page.setViewportSize({ width: vp.width, height: vp.height });
        await page.goto(`${analytics}/user/sites?zb_locale=${lang}`, { waitUntil: 'load' });
        await settled(page);
        const html = await page.getAttribute('html', 'lang');
        f.check(html === (lang === 'en' ? 'en' : 'zh-CN'), `${where}: html lang ${html}`);
        await axe(where);
        if (vp.width < 600) await checkSiteCard(page, f, 'Shop');
        const ref = await page.locator('tr[data-site-row]').first().getAttribute('data-site-row');
        await page.click('[data-site-add]');
        await page.locator('#site-dialog').waitFor({ state: 'visible' });
        await axe(`${where}, add dialog`);
        await page.fill('#site-name', '   ');
        await page.fill('#site-domain', 'docs.example');
        await page.click('#site-dialog [data-submit]');
        await page.locator('#site-dialog [data-form-error]').waitFor({ state: 'visible' });
        await axe(`${where}, add refused`);
        await page.goto(`${analytics}/user/sites?embed=${ref}`, { waitUntil: 'load' });
        await page.locator('#snippet-dialog').waitFor({ state: 'visible' });
        await settled(page);
        await axe(`${where}, snippet`);
        await page.goto(`${analytics}/user/sites?saved=${ref}`, { waitUntil: 'load' });
        await page.waitForSelector('[data-site-saved]');
        await settled(page);
        await axe(`${where}, edit saved`);
      }
  } finally {
    await page.goto(`${analytics}/user/sites?zb_locale=en`).catch(() => {});
    await page.close();
  }
}

async function run() {
  fs.mkdirSync(args.out, { recursive: true });
  const { child, match } = await startServer(args, /^listening (\d+) (\d+) (\d+) ([0-9a-f]+)$/);
  const analytics = `http://127.0.0.1:${match[1]}`;
  const sitePort = match[2];
  const login = { uid: match[3], token: match[4] };
  let browser;
  let failed = 0;
  try {
    browser = await launchBrowser(args);
    for (const [name, fn] of [
      ['visit', visit],
      ['strict-sites', strictSites],
      ['refusals', refusals],
      ['sites-page', sitesPage],
      ['sites-page-accessibility', sitesPageAccessibility],
    ]) {
      const f = new Failures();
      try {
        await fn(browser.context, analytics, sitePort, f, login);
      } catch (err) {
        f.check(false, `error: ${err.stack || err.message}`);
      }
      if (!report(name, f)) failed++;
    }
  } finally {
    if (browser) await browser.close();
    await stopServer(child);
  }
  return failed === 0;
}

exitWith(run(), 'sdk check');
