// Browser check of the report pages in headless Chromium, at a desktop and a phone width: every
// report page of a site with two weeks of data, of a site without data and of a user without
// sites renders cleanly (no template error, no refused value, no untranslated key, no script
// error, no horizontal overflow), the empty pages lead to the snippet or to adding a site, the
// dashboard chart draws both series and shows values on hover, the device split is drawn, the
// realtime page refreshes from its API, the funnel steps and the heatmap layers show, and the
// funnel form adds step rows. Every page, with data and without, is also checked in Chinese, and
// axe-core finds no accessibility violation on any page. Full-page screenshots of every page go to OUT_DIR.
// Then the report's days, from a browser whose date is not the site's: a newcomer who opens the
// panel before having a site, then gets one in a zone whose date is neither the server's nor the
// browser's, sees the site's today by default, with its page views, and the Today, Last 7 days
// and Last 30 days presets pick the site's days.
//
// node check_reports.mjs --server SERVER --source SOURCE_DIR --out OUT_DIR --chromium PATH
import fs from 'node:fs';
import path from 'node:path';

import {
  Failures,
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

// The report pages must fit a 1280-pixel window beside the panel's navigation, and a phone.
const REPORT_VIEWPORTS = [{ ...VIEWPORTS[0], width: 1280 }, ...VIEWPORTS.slice(1)];

// Texts that only show when a translation key is missing from the language packs.
const RAW_KEY = /\b(reports\.[a-z0-9_]+|layout\.[a-z_]+|nav_[a-z]+|sites\.[a-z_]+)\b/;
const PAGES = ['dashboard', 'sources', 'pages', 'events', 'sessions', 'realtime', 'goals', 'funnels', 'heatmap'];

async function pageChecks(page, f, res, lang = 'en') {
  f.check(res && res.status() === 200, `status ${res && res.status()}`);
  const html = await page.content();
  f.check(!/template error/i.test(html), 'page shows a template error');
  f.check(!html.includes('ZgotmplZ'), 'a value was refused by the escaper (ZgotmplZ)');
  const text = await page.evaluate(() => document.body.innerText);
  const raw = RAW_KEY.exec(text);
  f.check(!raw, `untranslated key on the page: ${raw && raw[0]}`);
  f.check((await page.getAttribute('html', 'lang')) === lang, `html lang is not ${lang}`);
  const css = await page.evaluate(() => getComputedStyle(document.querySelector('.page-head')).display);
  f.check(css === 'flex', 'style sheets not applied');
  const overflow = await page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
  f.check(overflow <= 1, `page is ${overflow}px wider than the window`);
  f.check((await page.locator('h1').count()) === 1, 'no page title');
  // Every figure is grouped the same way ("100,000"), whatever the language.
  const ungrouped = await page.evaluate(() =>
    Array.from(document.querySelectorAll('td.num, .kpi .value, .usage-label strong'))
      .map((el) => el.textContent.trim())
      .filter((t) => /\d{4,}/.test(t.replace(/\d{4}-\d\d-\d\d/g, ''))));
  f.check(ungrouped.length === 0, `figures without digit groups: ${ungrouped.slice(0, 3).join(' | ')}`);
  for (const v of await accessibilityViolations(page, args)) f.check(false, `accessibility: ${v}`);
}

// Checks of the pages of the site with data.
const WITH_DATA = {
  async dashboard(page, f) {
    await page.waitForSelector('.trend svg path.line-pv');
    await page.locator('.trend').scrollIntoViewIfNeeded();
    f.check((await page.locator('.trend svg path.line-uv').count()) === 1, 'no visitors line');
    f.check((await page.locator('.trend svg text.axis').count()) >= 6, 'chart axis labels missing');
    // The value axis counts in whole, even steps of 1, 2 or 5 times a power of ten.
    const values = (await page.locator('.trend svg text.value-axis').allTextContents()).map((t) => {
      const m = /^([\d.]+)([kM]?)$/.exec(t.trim());
      return m ? Number(m[1]) * { '': 1, k: 1e3, M: 1e6 }[m[2]] : NaN;
    }).reverse();
    const step = values[1] - values[0];
    f.check(values.length >= 2 && values[0] === 0 && values.every((v, i) => Number.isInteger(v) && v === i * step) &&
      /^[125]0*$/.test(String(step)), `value axis ${values}`);
    const box = await page.locator('.trend svg').boundingBox();
    await page.mouse.move(box.x + box.width * 0.6, box.y + box.height * 0.5);
    const tip = page.locator('.trend .tip');
    f.check(await tip.isVisible(), 'no hover values on the chart');
    f.check(/Page views: [\d,]+/.test((await tip.textContent()) || ''), 'hover values do not name page views');
    const seg = await page.locator('.devices .split .seg').first().evaluate((el) => el.getBoundingClientRect().width);
    f.check(seg > 10, 'device split not drawn');
    f.check(/%/.test(await page.locator('.devices [data-pct]').first().textContent()), 'device shares missing');
    const pv = await page.locator('.kpi .value').first().textContent();
    f.check(/^[1-9][\d,]*$/.test(pv.trim()), `page views figure is ${pv}`);
    f.check((await page.locator('.empty-state').count()) === 0, 'empty state beside data');
    f.check((await page.locator('.usage .bar span').count()) === 2, 'usage bars missing');
  },
  async 'dashboard-today'(page, f) {
    await page.waitForSelector('.trend[data-trend="hourly"] svg path.line-pv');
    f.check((await page.locator('.trend svg text.axis').first().count()) === 1, 'hourly chart not drawn');
  },
  async sources(page, f) {
    const w = await page.locator('table.rank [data-bar]').first().evaluate((el) => el.style.width);
    f.check(w === '100%', `largest channel bar is ${w}`);
    f.check((await page.locator('.badge.bucket-bot').count()) === 1, 'bot channel not marked');
  },
  async pages(page, f) {
    f.check((await page.locator('table.rank').count()) === 3, 'top, entry and exit tables');
  },
  async events(page, f) {
    f.check((await page.locator('table.rank tbody tr').count()) === 4, 'four custom events');
  },
  async sessions(page, f) {
    f.check((await page.locator('table.sessions tbody tr').count()) === 100, 'the latest 100 sessions');
    const text = await page.locator('table.sessions').innerText();
    const raw = /\b(organic_search|direct|referral|social|desktop|mobile|tablet)\b/.exec(text);
    f.check(!raw, `stored value shown untranslated: ${raw && raw[0]}`);
    // Every cell of the first visit lies inside the window: nothing to scroll to.
    const off = await page.locator('table.sessions tbody tr').first().locator('td').evaluateAll((tds) =>
      tds.filter((td) => td.getBoundingClientRect().right > document.documentElement.clientWidth + 1).length);
    f.check(off === 0, `${off} cells of a visit lie off-screen`);
  },
  async realtime(page, f) {
    f.check((await page.locator('[data-day-range]').count()) === 0, 'a day range beside the live figures');
    await page.waitForSelector('[data-realtime][data-refreshed]');
    const online = Number((await page.locator('[data-field="online"]').textContent()).replace(/,/g, ''));
    f.check(online > 0, `online visitors ${online}`);
    // The refresh time is the site's wall time, whatever the browser's zone.
    const refreshed = Number(await page.locator('[data-realtime]').getAttribute('data-refreshed'));
    const wall = new Intl.DateTimeFormat('en-GB', { timeZone: 'Europe/Berlin', hour: '2-digit', minute: '2-digit', second: '2-digit', hourCycle: 'h23' }).format(new Date(refreshed * 1000));
    const status = await page.locator('[data-status]').textContent();
    f.check(status.includes(wall), `refresh time ${status} is not the site's ${wall}`);
    f.check((await page.locator('[data-hot-pages] tr').count()) >= 2, 'hot pages missing');
  },
  async goals(page, f) {
    f.check((await page.locator('.card table tbody tr').count()) === 3, 'three goals');
    // Made at 2024-04-24 23:06:40 UTC: in the shop's zone (Berlin, summer time) the next day.
    const made = await page.locator('.card table tbody tr', { hasText: 'Sign-up' }).innerText();
    f.check(made.includes('2024-04-25 01:06'), `goal date not in the site's zone: ${made}`);
    // Every figure of every goal lies inside the window: nothing to scroll to.
    const off = await page.locator('.card table tbody td').evaluateAll((tds) =>
      tds.filter((td) => td.getBoundingClientRect().right > document.documentElement.clientWidth + 1).length);
    f.check(off === 0, `${off} cells of the goals lie off-screen`);
  },
  async funnels(page, f, vp) {
    f.check((await page.locator('.funnel').count()) === 2, 'two funnels');
    const order = page.locator('.funnel', { hasText: 'Order placed' });
    const bars = await order.locator('.step-bar span').evaluateAll((els) =>
      els.map((e) => e.getBoundingClientRect().width));
    f.check(bars.length === 4 && bars[0] > bars[1] && bars[1] > bars[3], `step bars ${bars}`);
    // The figure beside a bar is the bar's own share of the first step's width.
    const shares = await order.locator('.funnel-step').evaluateAll((steps) =>
      steps.map((s) => {
        const m = /([\d.]+)%/.exec(s.querySelector('.step-users .muted')?.textContent || '');
        const bar = s.querySelector('.step-bar');
        return { pct: m ? Number(m[1]) : 100, width: (100 * s.querySelector('.step-bar span').getBoundingClientRect().width) / bar.getBoundingClientRect().width };
      }));
    for (const { pct, width } of shares.slice(1))
      f.check(Math.abs(pct - width) < 1.5, `a bar of ${width.toFixed(1)}% width says ${pct}%`);
    f.check((await page.locator('.funnel .drop').count()) >= 3, 'drop-off between steps missing');
    if (vp.name !== 'desktop') return;
    const add = page.locator('[data-add-step]');
    f.check(await add.isVisible(), 'no way to add a step');
    await add.click();
    f.check((await page.locator('[data-step-row]').count()) === 4, 'step row not added');
    f.check((await page.locator('#step-value-4').count()) === 1, 'new row not numbered');
    await page.reload({ waitUntil: 'load' });
  },
  async heatmap(page, f) {
    f.check((await page.locator('.heat-canvas .cell').count()) > 20, 'click cells missing');
    f.check((await page.locator('.heat-canvas .box').count()) === 12, 'element boxes missing');
    f.check((await page.locator('.heat-canvas .fold').count()) === 4, 'scroll-depth bands missing on the page');
    const band = await page.locator('[data-band-value]').first().evaluate((el) => el.style.width);
    f.check(band === '100%', `largest scroll band is ${band}`);
    // Reached-depth counts: each at most the one before it.
    const reached = await page.locator('.bands .num').evaluateAll((els) => els.map((e) => Number(e.textContent.replace(/,/g, ''))));
    f.check(reached.length === 4 && reached.every((n, i) => i === 0 || n <= reached[i - 1]), `reached counts ${reached}`);
    f.check((await page.locator('.heat-grids .chip').count()) === 2, 'no choice of the wide and the narrow grid');
    await page.locator('input[data-layer="cells"]').uncheck();
    f.check(!(await page.locator('.layer-cells').isVisible()), 'click layer does not hide');
    await page.locator('input[data-layer="cells"]').check();
  },
};

// The date YYYY-MM-DD in a zone at a moment (now when not given).
function dateIn(zone, at = new Date()) {
  return new Intl.DateTimeFormat('en-CA', { timeZone: zone, year: 'numeric', month: '2-digit', day: '2-digit' }).format(at);
}

function addDays(day, n) {
  const t = Date.UTC(+day.slice(0, 4), +day.slice(5, 7) - 1, +day.slice(8, 10)) + n * 86400000;
  return new Date(t).toISOString().slice(0, 10);
}

// The newcomer's first site counts its days in one of two zones 25 hours apart, the one whose
// date is not the server's right now; the browser's zone is the other, so that its date is
// never the site's (it has passed the site's midnight, or the site has passed its own).
async function dayChecks(args, base, newcomer) {
  const serverZone = process.env.TZ || 'Asia/Shanghai';
  const zones = ['Pacific/Kiritimati', 'Pacific/Pago_Pago'];
  const siteZone = zones.find((z) => dateIn(z) !== dateIn(serverZone)) || zones[0];
  const browserZone = zones.find((z) => z !== siteZone);
  const f = new Failures();
  const browser = await launchBrowser(args, { timezoneId: browserZone });
  try {
    const { context } = browser;
    await context.addCookies(newcomer);
    const page = await context.newPage();
    await page.setViewportSize({ width: 1280, height: 800 });
    watch(page, base, f);
    const own = await page.evaluate(() => Intl.DateTimeFormat().resolvedOptions().timeZone);
    f.check(own === browserZone, `the browser's zone is ${own}, not ${browserZone}`);
    const dayCookie = async () => (await context.cookies(base)).find((c) => c.name === 'zb_day_from')?.value;
    await page.goto(`${base}/user/dashboard`, { waitUntil: 'load' });
    f.check((await dayCookie()) === undefined, `a day remembered before any site: ${await dayCookie()}`);

    const made = await fetch(`${base}/test/new-site?zone=${encodeURIComponent(siteZone)}`, { method: 'POST' });
    f.check(made.status === 200, `new site: ${made.status}`);
    const before = dateIn(siteZone);
    await page.goto(`${base}/user/dashboard`, { waitUntil: 'load' });
    await settled(page);
    const shown = await page.inputValue('input[name=day_from]');
    const today = [before, dateIn(siteZone)].includes(shown) ? shown : before;
    f.check(shown === today, `default day ${shown}, not the site's today ${today} (browser: ${dateIn(browserZone)})`);
    f.check(dateIn(browserZone) !== today, 'the browser shares the site\'s date');
    f.check((await dayCookie()) === today, `day cookie ${await dayCookie()}`);
    const pv = async () => (await page.locator('.kpi .value').first().textContent()).trim();
    f.check((await page.locator('.empty-state').count()) === 0, 'the site\'s today shows no data');
    f.check((await pv()) === '14', `page views of the default day: ${await pv()}`);

    for (const [days, label] of [[7, 'Last 7 days'], [30, 'Last 30 days'], [1, 'Today']]) {
      await Promise.all([page.waitForURL(/day_from=/), page.locator('[data-range-presets] button', { hasText: label }).click()]);
      await settled(page);
      const url = new URL(page.url());
      const want = [addDays(today, -(days - 1)), today];
      const got = [url.searchParams.get('day_from'), url.searchParams.get('day_to')];
      f.check(got.join() === want.join(), `${label}: ${got.join(' to ')}, not ${want.join(' to ')}`);
      const active = await page.locator('[data-range-presets] button.active').allTextContents();
      f.check(active.length === 1 && active[0].trim() === label, `${label}: active preset ${active}`);
      f.check((await pv()) === '14', `${label}: page views ${await pv()}`);
    }
    await page.screenshot({ path: path.join(args.out, 'days-of-the-site.png'), fullPage: true });
    await page.close();
  } catch (err) {
    f.check(false, `error: ${err.message}`);
  } finally {
    await browser.close();
  }
  return report(`days of the site (site ${siteZone}, browser ${browserZone}, server ${serverZone})`, f);
}

async function run() {
  fs.mkdirSync(args.out, { recursive: true });
  const { child, match } = await startServer(args, /^listening (\d+)$/);
  const base = `http://127.0.0.1:${match[1]}`;
  const fx = await (await fetch(`${base}/test/fixture`)).json();
  const range = `day_from=${fx.first_day}&day_to=${fx.today}`;
  const owner = [
    { name: 'zb_uid', value: '1', url: base },
    { name: 'zb_token', value: fx.owner_token, url: base },
  ];
  const newcomer = [
    { name: 'zb_uid', value: '2', url: base },
    { name: 'zb_token', value: fx.newcomer_token, url: base },
  ];
  const visits = [];
  // The visitors on the site right now are written again just before the realtime page is looked
  // at: it counts those of the last two minutes, however long the check has run.
  const live = async (f) => {
    const res = await fetch(`${base}/test/live`, { method: 'POST' });
    f.check(res.status === 204, `live visitors not written: ${res.status} ${await res.text()}`);
  };
  for (const p of PAGES)
    visits.push({
      name: p,
      who: owner,
      url: `/user/${p}?site_ref=${fx.shop_ref}&${range}`,
      before: p === 'realtime' ? live : undefined,
      extra: WITH_DATA[p],
      zone: 'Times in Europe/Berlin',
    });
  visits.push({
    name: 'dashboard-today',
    who: owner,
    url: `/user/dashboard?site_ref=${fx.shop_ref}&day=${fx.today}`,
    extra: WITH_DATA['dashboard-today'],
  });
  for (const p of PAGES)
    visits.push({
      name: `${p}-zh`,
      who: owner,
      url: `/user/${p}?site_ref=${fx.shop_ref}&${range}&zb_locale=zh-cn`,
      lang: 'zh-CN',
      before: p === 'realtime' ? live : undefined,
      zone: '时间为 Europe/Berlin',
    });
  // The pages without data and without a site in both languages (their checks read no text).
  for (const [lang, html] of [['en', 'en'], ['zh-cn', 'zh-CN']]) {
    const tag = lang === 'en' ? '' : '-zh';
    const query = lang === 'en' ? '' : `zb_locale=${lang}`;
    for (const p of PAGES)
      visits.push({
        name: `${p}-nodata${tag}`,
        who: owner,
        url: `/user/${p}?site_ref=${fx.blog_ref}&${range}${query && `&${query}`}`,
        lang: html,
        async extra(page, f) {
          if (p === 'goals' || p === 'funnels') {
            f.check((await page.locator('form[method=post]').count()) >= 1, 'no form to start with');
            return;
          }
          const snippet = page.locator(`.empty-state a[href="/user/sites/${fx.blog_ref}/embed"]`);
          f.check((await snippet.count()) === 1, 'empty page does not lead to the snippet');
          f.check((await page.locator('.trend svg').count()) === 0, 'a blank chart on an empty page');
        },
      });
    for (const p of PAGES)
      visits.push({
        name: `${p}-nosite${tag}`,
        who: newcomer,
        url: `/user/${p}${query && `?${query}`}`,
        lang: html,
        async extra(page, f) {
          f.check((await page.locator('.empty-state a[href="/user/sites/add"]').count()) === 1, 'no way to add a site');
        },
      });
  }

  let browser;
  let passed = 0;
  let failed = 0;
  try {
    // The browser's own zone is neither the server's nor the site's.
    browser = await launchBrowser(args, { timezoneId: 'America/Los_Angeles' });
    const { context } = browser;
    for (const vp of REPORT_VIEWPORTS) {
      for (const v of visits) {
        const name = `${v.name}@${vp.name}`;
        const f = new Failures();
        await context.clearCookies();
        await context.addCookies(v.who);
        const page = await context.newPage();
        await page.setViewportSize({ width: vp.width, height: vp.height });
        watch(page, base, f);
        page.on('dialog', (d) => d.accept());
        try {
          if (v.before) await v.before(f);
          const res = await page.goto(base + v.url, { waitUntil: 'load' });
          await settled(page);
          await pageChecks(page, f, res, v.lang || 'en');
          if (v.zone) {
            // The page names the zone its times are in.
            const label = await page.locator('.page-head [data-time-zone]').allTextContents();
            f.check(label.length === 1 && label[0].trim() === v.zone, `zone label ${label} is not ${v.zone}`);
          }
          if (v.extra) await v.extra(page, f, vp);
          await page.evaluate(() => window.scrollTo(0, 0));
          await page.screenshot({ path: path.join(args.out, `${v.name}-${vp.name}.png`), fullPage: true });
        } catch (err) {
          f.check(false, `error: ${err.message}`);
        }
        await page.close();
        if (report(name, f)) passed++;
        else failed++;
      }
    }
    await browser.close();
    browser = undefined;
    if (await dayChecks(args, base, newcomer)) passed++;
    else failed++;
  } finally {
    if (browser) await browser.close();
    await stopServer(child);
  }
  console.log(`screenshots in ${args.out}`);
  console.log(`${passed} passed, ${failed} failed`);
  return failed === 0;
}

exitWith(run(), 'report pages check');
