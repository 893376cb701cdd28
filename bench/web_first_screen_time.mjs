#!/usr/bin/env node
// Time from navigation to a visible e-mail field of the sign-in form: the pages served by
// `pelio --serve` (with the account panel's stand-in, as the end-to-end tests start it) against
// a minimal page holding one form, side by side in one run, in headless Chromium with a fresh
// browser context for every page of every round. The two pages alternate which goes first.
//
// Usage: node bench/web_first_screen_time.mjs [rounds]   (default 15; build the program first)
//
// Each page carries a small watcher from the first moment of the document: on every frame it
// looks for the e-mail field and takes the frame's time (milliseconds since the navigation
// started) when the field first has a box on screen and some opacity ("shown"), and when it is
// fully opaque ("opaque": entrance fades done). The minimal page is shown and opaque in the
// same frame. Chromium's own main-thread figures (task, script and layout time) are read at
// the "opaque" moment.

import { loadavg, cpus } from 'node:os';

import { FIELD, loadE2eFixture, median, quantile, startMinimalServer, watchField, web } from './first_screen_kit.mjs';

const { chromium } = await import(`${web}node_modules/playwright-core/index.mjs`);
const fixture = await loadE2eFixture();

const rounds = Number(process.argv[2] ?? 15);
if (!Number.isInteger(rounds) || rounds < 1) {
  console.error('usage: node bench/web_first_screen_time.mjs [rounds]');
  process.exit(2);
}

// Every address but the loopback goes to a proxy port where nothing listens, so a page can
// reach nothing else; unlike a request hook of the driver, this costs the pages nothing.
const CHROMIUM_FLAGS = [...fixture.CHROMIUM_FLAGS, '--proxy-server=http://127.0.0.1:9'];

async function measure(browser, url, cookies) {
  const context = await browser.newContext({ viewport: fixture.VIEWPORTS.desktop });
  try {
    if (cookies.length > 0) await context.addCookies(cookies);
    await context.addInitScript(watchField, FIELD);
    const page = await context.newPage();
    const cdp = await context.newCDPSession(page);
    await cdp.send('Performance.enable');
    await page.goto(url, { waitUntil: 'commit' });
    await page.waitForFunction(() => window.__firstScreen?.opaque !== undefined, null, { timeout: 30_000, polling: 50 });
    const marks = await page.evaluate(() => window.__firstScreen);
    const { metrics } = await cdp.send('Performance.getMetrics');
    const metric = (name) => 1000 * (metrics.find((entry) => entry.name === name)?.value ?? 0);
    return { ...marks, task: metric('TaskDuration'), script: metric('ScriptDuration'), layout: metric('LayoutDuration') };
  } finally {
    await context.close();
  }
}

const ms = (value) => `${value.toFixed(0).padStart(5)} ms`;

const loadBefore = loadavg();
const served = await fixture.startServe();
const minimal = await startMinimalServer();
const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args: CHROMIUM_FLAGS });
try {
  // The bridge's session cookie, as opening "/?token=..." sets it; every round's context gets it,
  // so the measured navigation is the one to "/" alone.
  const setup = await browser.newContext();
  await (await setup.newPage()).goto(`${served.url}?token=${encodeURIComponent(served.token)}`);
  const cookies = await setup.cookies();
  await setup.close();

  const pages = { minimal: { url: minimal.url, cookies: [] }, pelio: { url: served.url, cookies } };
  const results = { minimal: [], pelio: [] };
  // One round to warm Chromium and the program up, not counted.
  for (const name of ['minimal', 'pelio']) await measure(browser, pages[name].url, pages[name].cookies);
  for (let round = 0; round < rounds; round += 1) {
    const order = round % 2 === 0 ? ['minimal', 'pelio'] : ['pelio', 'minimal'];
    for (const name of order) results[name].push(await measure(browser, pages[name].url, pages[name].cookies));
  }

  const loadAfter = loadavg();
  console.log(`rounds: ${rounds}, cores: ${cpus().length}, load average before ${loadBefore.map((v) => v.toFixed(2)).join(' ')}, after ${loadAfter.map((v) => v.toFixed(2)).join(' ')}`);
  console.log(`${'page'.padEnd(8)} ${'shown p50'.padStart(10)} ${'p10'.padStart(8)} ${'p90'.padStart(8)} ${'opaque p50'.padStart(11)} ${'p10'.padStart(8)} ${'p90'.padStart(8)}  main thread p50 (task / script / layout)`);
  for (const name of ['minimal', 'pelio']) {
    const of = (key) => results[name].map((entry) => entry[key]);
    console.log(
      `${name.padEnd(8)} ${ms(median(of('shown'))).padStart(10)} ${ms(quantile(of('shown'), 0.1))} ${ms(quantile(of('shown'), 0.9))} ` +
        `${ms(median(of('opaque'))).padStart(11)} ${ms(quantile(of('opaque'), 0.1))} ${ms(quantile(of('opaque'), 0.9))}  ` +
        `${ms(median(of('task')))} / ${ms(median(of('script')))} / ${ms(median(of('layout')))}`,
    );
  }
  const ratio = (key) => median(results.pelio.map((entry) => entry[key])) / median(results.minimal.map((entry) => entry[key]));
  console.log(`ratio to the minimal form page (medians): shown ${ratio('shown').toFixed(2)}x, opaque ${ratio('opaque').toFixed(2)}x`);
} finally {
  await browser.close();
  await minimal.close();
  await served.stop();
}
