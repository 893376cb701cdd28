#!/usr/bin/env node
// Time from navigation to a visible e-mail field of the sign-in form: the pages served by
// `pelio --serve` (with the account panel's stand-in, as the end-to-end tests start it) against
// a minimal page holding one form, side by side in one run, in headless Chromium. Every page of
// every round gets a fresh browser context and is loaded twice in it: cold (nothing cached),
// then warm (the same context again: the content-named files from the browser's cache). The
// two pages alternate which goes first; the load average is printed before and after.
//
// Usage: node bench/web_first_screen_time.mjs [rounds]   (default 15; build the program first)
//
// Each page carries a small watcher from the first moment of the document (first_screen_kit's
// `watchField`): "painted" is when the first frame showing the field reached the screen (the
// figure the goal speaks of), "shown" the start of that frame on the page's main thread, and
// "opaque" the start of the frame in which the field is fully opaque (entrance fades done).
// Chromium's own main-thread figures (task, script and layout time of that load) are read
// right after the field is opaque and painted.

import { loadavg, cpus } from 'node:os';

import { FIRST_SCREEN_SETTLED, loadE2eFixture, median, quantile, startMinimalServer, watchFieldScript, web } from './first_screen_kit.mjs';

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

// One page's cold load (a fresh context: nothing cached) and then its warm load (the same
// context navigating to it again: the hashed files in the browser's cache, their code compiled).
async function measure(browser, url) {
  const context = await browser.newContext({ viewport: fixture.VIEWPORTS.desktop });
  try {
    await context.addInitScript(watchFieldScript);
    const page = await context.newPage();
    const cdp = await context.newCDPSession(page);
    await cdp.send('Performance.enable');
    const mainThread = async () => {
      const { metrics } = await cdp.send('Performance.getMetrics');
      const metric = (name) => 1000 * (metrics.find((entry) => entry.name === name)?.value ?? 0);
      return { task: metric('TaskDuration'), script: metric('ScriptDuration'), layout: metric('LayoutDuration') };
    };
    const load = async () => {
      const before = await mainThread();
      // The watcher says when both marks are in; nothing is asked of the page until then (a
      // question would run the driver's own script on the page's main thread during the load).
      // The main thread's figures are read right after, so they count what ran until then.
      const settled = page.waitForEvent('console', { predicate: (message) => message.text() === FIRST_SCREEN_SETTLED, timeout: 30_000 });
      await page.goto(url, { waitUntil: 'commit' });
      await settled;
      const after = await mainThread();
      const marks = await page.evaluate(() => window.__firstScreen);
      // The figures count per renderer process: a navigation that got a new one starts at zero.
      const since = (key) => (after.task >= before.task ? after[key] - before[key] : after[key]);
      return { ...marks, task: since('task'), script: since('script'), layout: since('layout') };
    };
    const cold = await load();
    const warm = await load();
    return { cold, warm };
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
  // The pelio pages are opened as the bridge prints their address, with its token (the page
  // keeps it for the tab and takes it out of the address bar); the warm load opens it again.
  const pages = { minimal: minimal.url, pelio: `${served.url}?token=${encodeURIComponent(served.token)}` };
  const results = { minimal: [], pelio: [] };
  // One round to warm Chromium and the program up, not counted.
  for (const name of ['minimal', 'pelio']) await measure(browser, pages[name]);
  for (let round = 0; round < rounds; round += 1) {
    const order = round % 2 === 0 ? ['minimal', 'pelio'] : ['pelio', 'minimal'];
    for (const name of order) results[name].push(await measure(browser, pages[name]));
  }

  const loadAfter = loadavg();
  console.log(`rounds: ${rounds}, cores: ${cpus().length}, load average before ${loadBefore.map((v) => v.toFixed(2)).join(' ')}, after ${loadAfter.map((v) => v.toFixed(2)).join(' ')}`);
  console.log(
    `${'load'.padEnd(5)} ${'page'.padEnd(8)} ${'painted p50'.padStart(11)} ${'p10'.padStart(8)} ${'p90'.padStart(8)} ${'shown p50'.padStart(10)} ${'opaque p50'.padStart(11)}  main thread p50 (task / script / layout)`,
  );
  for (const kind of ['cold', 'warm']) {
    for (const name of ['minimal', 'pelio']) {
      const of = (key) => results[name].map((entry) => entry[kind][key]);
      console.log(
        `${kind.padEnd(5)} ${name.padEnd(8)} ${ms(median(of('painted'))).padStart(11)} ${ms(quantile(of('painted'), 0.1))} ${ms(quantile(of('painted'), 0.9))} ` +
          `${ms(median(of('shown'))).padStart(10)} ${ms(median(of('opaque'))).padStart(11)}  ` +
          `${ms(median(of('task')))} / ${ms(median(of('script')))} / ${ms(median(of('layout')))}`,
      );
    }
  }
  const ratio = (kind, key) => median(results.pelio.map((entry) => entry[kind][key])) / median(results.minimal.map((entry) => entry[kind][key]));
  for (const kind of ['cold', 'warm']) {
    console.log(`${kind} ratio to the minimal form page (medians): painted ${ratio(kind, 'painted').toFixed(2)}x, shown ${ratio(kind, 'shown').toFixed(2)}x, opaque ${ratio(kind, 'opaque').toFixed(2)}x`);
  }
} finally {
  await browser.close();
  await minimal.close();
  await served.stop();
}
