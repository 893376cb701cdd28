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

import { createServer } from 'node:http';
import { loadavg, cpus } from 'node:os';
import { fileURLToPath } from 'node:url';

const repo = fileURLToPath(new URL('..', import.meta.url));
const web = `${repo}web/`;
const { build } = await import(`${web}node_modules/rolldown/dist/index.mjs`);
const { chromium } = await import(`${web}node_modules/playwright-core/index.mjs`);

// The end-to-end fixture starts the program, its private folders and the panel stand-in. It is
// written in TypeScript: bundled into web/node_modules/.cache, where its browser driver resolves.
const bundled = `${web}node_modules/.cache/pelio-bench/serve.mjs`;
await build({
  input: `${repo}tests/e2e/serve.ts`,
  platform: 'node',
  external: ['playwright-core', /^node:/],
  logLevel: 'silent',
  output: { file: bundled, format: 'esm' },
});
// Its own location no longer names the checkout: the build folder is given outright.
process.env.PELIO_BUILD_DIR ??= `${repo}build`;
const fixture = await import(bundled);

const rounds = Number(process.argv[2] ?? 15);
if (!Number.isInteger(rounds) || rounds < 1) {
  console.error('usage: node bench/web_first_screen_time.mjs [rounds]');
  process.exit(2);
}

const FIELD = '[data-testid="email-input"]';

// Runs in every page before its own scripts.
function watchField(selector) {
  const marks = {};
  window.__firstScreen = marks;
  const opacity = (element) => {
    let product = 1;
    for (let node = element; node instanceof Element; node = node.parentElement) {
      const style = getComputedStyle(node);
      if (style.display === 'none' || style.visibility === 'hidden') return 0;
      product *= Number(style.opacity);
    }
    return product;
  };
  const frame = (now) => {
    const field = document.querySelector(selector);
    if (field) {
      const box = field.getBoundingClientRect();
      if (box.width > 0 && box.height > 0 && box.bottom > 0 && box.top < innerHeight) {
        const seen = opacity(field);
        if (seen > 0 && marks.shown === undefined) marks.shown = now;
        if (seen >= 0.99) {
          marks.opaque = now;
          return;
        }
      }
    }
    requestAnimationFrame(frame);
  };
  requestAnimationFrame(frame);
}

const MINIMAL_PAGE = `<!doctype html>
<html lang="en">
  <head><meta charset="UTF-8" /><meta name="viewport" content="width=device-width, initial-scale=1.0" /><title>Sign in</title></head>
  <body>
    <form>
      <label>E-mail <input type="email" autocomplete="email" data-testid="email-input" /></label>
      <label>Password <input type="password" autocomplete="current-password" /></label>
      <button type="submit">Sign in</button>
    </form>
  </body>
</html>
`;

async function startMinimalServer() {
  const server = createServer((request, response) => {
    response.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8', 'Cache-Control': 'no-store' });
    response.end(MINIMAL_PAGE);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return { url: `http://127.0.0.1:${server.address().port}/`, close: () => new Promise((resolve) => server.close(resolve)) };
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

const quantile = (values, q) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
};
const median = (values) => quantile(values, 0.5);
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
