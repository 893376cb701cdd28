// Pieces the page and window benchmarks share: the wall clock, quantiles, the end-to-end
// fixture (the program's and the panel stand-in's start, as the tests do it), the watcher that
// times the sign-in form's e-mail field, the minimal one-form page, and the desktop window's
// private folders and test control.

import { execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { mkdirSync, mkdtempSync, rmSync, symlinkSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

export const repo = fileURLToPath(new URL('..', import.meta.url));
export const web = `${repo}web/`;

// Milliseconds on the wall clock, as a page's `performance.timeOrigin + performance.now()`.
export const now = () => performance.timeOrigin + performance.now();
export const sleep = (ms) => new Promise((done) => setTimeout(done, ms));
export const quantile = (values, q) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
};
export const median = (values) => quantile(values, 0.5);

// Ends a bench run of `pelio --serve`: the browser, the system proxy and the core the run turned
// on, the program, then the stand-ins (each step whatever the one before did).
export async function stopServedRun({ browser, served, panel, standIns }) {
  await browser.close();
  await served.invoke('disable_system_proxy').catch(() => undefined);
  await served.invoke('stop_core').catch(() => undefined);
  await served.stop();
  await panel.close();
  await standIns.close();
}

// A bench script's command line: `--name value` options, and the build folder as the first word
// that is no option's value (else the checkout's build/).
export function commandLine(argv) {
  const option = (name, fallback) => {
    const at = argv.indexOf(name);
    return at >= 0 ? argv[at + 1] : fallback;
  };
  const build = resolve(argv.find((arg, i) => !arg.startsWith('--') && (i === 0 || !argv[i - 1].startsWith('--'))) ?? `${repo}build`);
  return { option, build };
}

// A fresh folder under the system's temporary folder, removed when the process exits: what a
// bench script builds or bundles for its own run goes there, never into the build folder or
// web/node_modules (another run may be reading those at the same time).
export function scratchFolder(prefix) {
  const folder = mkdtempSync(join(tmpdir(), prefix));
  process.once('exit', () => rmSync(folder, { recursive: true, force: true }));
  return folder;
}

// The end-to-end fixture (tests/e2e/serve.ts) starts the program, its private folders and the
// panel stand-in. It is written in TypeScript: bundled into a scratch folder whose node_modules
// is a link to web/node_modules, so the packages it leaves to the bundle (its browser driver)
// resolve there. `build` is the build folder it is to use (else PELIO_BUILD_DIR, else the
// checkout's build folder).
export async function loadE2eFixture(build) {
  const { build: bundle } = await import(`${web}node_modules/rolldown/dist/index.mjs`);
  const folder = scratchFolder('pelio-bench-fixture-');
  symlinkSync(`${web}node_modules`, join(folder, 'node_modules'), 'dir');
  const bundled = join(folder, 'serve.mjs');
  await bundle({
    input: `${repo}tests/e2e/serve.ts`,
    platform: 'node',
    external: ['playwright-core', /^node:/],
    logLevel: 'silent',
    output: { file: bundled, format: 'esm' },
  });
  // Its own location no longer names the checkout: the build folder is given outright.
  if (build) process.env.PELIO_BUILD_DIR = build;
  process.env.PELIO_BUILD_DIR ??= `${repo}build`;
  return import(bundled);
}

export const FIELD = '[data-testid="email-input"]';

// Runs in a page before its own scripts. On every frame it looks for the field and keeps the
// frame's time (milliseconds since the navigation started) when the field first has a box on
// screen and some opacity ("shown"), and when it is fully opaque ("opaque": entrance fades done).
// A frame's time is when the browser began it, before its style, layout and paint, and that
// frame reaches the screen later still (raster and compositing, off the page's main thread):
// on a loaded machine 40-200 ms later. "painted" is what a user sees: the moment the first
// frame holding content was presented (the browser's first contentful paint, in the same
// milliseconds), or the field's frame where that came earlier (content other than the field).
// Browsers without paint timing leave it unset.
// Once "painted" and "opaque" are both known it writes FIRST_SCREEN_SETTLED to the console, so a
// driver can wait for that event instead of asking the page: a driver's question runs a script of
// its own on the page's main thread, which during a cold load lands before the first frame of a
// page slower than the minimal one and delays only that page.
export const FIRST_SCREEN_SETTLED = 'first-screen-settled';
export function watchField(selector, settledText) {
  const marks = {};
  window.__firstScreen = marks;
  let contentful;
  let told = false;
  const tell = () => {
    if (told || marks.painted === undefined || marks.opaque === undefined) return;
    told = true;
    console.debug(settledText);
  };
  const settlePainted = () => {
    if (marks.shown !== undefined && contentful !== undefined) marks.painted = Math.max(marks.shown, contentful);
    tell();
  };
  try {
    new PerformanceObserver((list) => {
      for (const entry of list.getEntries()) {
        if (entry.name !== 'first-contentful-paint') continue;
        contentful = entry.startTime;
        settlePainted();
      }
    }).observe({ type: 'paint', buffered: true });
  } catch {
    // No paint timing: "painted" stays unset.
  }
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
        if (seen > 0 && marks.shown === undefined) {
          marks.shown = now;
          settlePainted();
        }
        if (seen >= 0.99) {
          marks.opaque = now;
          tell();
          return;
        }
      }
    }
    requestAnimationFrame(frame);
  };
  requestAnimationFrame(frame);
}

// The watcher as the text of a script, for programs that take one.
export const watchFieldScript = `(${watchField})(${JSON.stringify(FIELD)}, ${JSON.stringify(FIRST_SCREEN_SETTLED)});`;

export const MINIMAL_PAGE = `<!doctype html>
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

// Serves the minimal page on a loopback port.
export async function startMinimalServer() {
  const server = createServer((request, response) => {
    response.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8', 'Cache-Control': 'no-store' });
    response.end(MINIMAL_PAGE);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return { url: `http://127.0.0.1:${server.address().port}/`, close: () => new Promise((resolve) => server.close(resolve)) };
}

export function loadText() {
  return execFileSync('cat', ['/proc/loadavg'], { encoding: 'utf8' }).split(' ').slice(0, 3).join(' ');
}

// ---------------------------------------------------------------------------------------------
// The desktop window (a test-profile build; see tests/desktop/pelio_process.cpp)

export const APP_IDENTIFIER = 'com.tesk.Pelio';

// Fresh private folders for one client instance, the environment that starts it with the test
// control on, and the instance's bus name (keyed on its data folder, as the program keys it).
export function windowHome(prefix) {
  const root = mkdtempSync(join(tmpdir(), prefix));
  const dataHome = join(root, 'data');
  for (const folder of ['data', 'config', 'home/Downloads']) mkdirSync(join(root, folder), { recursive: true });
  const id = `${APP_IDENTIFIER}.i${createHash('sha256').update(join(dataHome, APP_IDENTIFIER)).digest('hex').slice(0, 16)}`;
  const env = {
    ...process.env,
    XDG_DATA_HOME: dataHome,
    XDG_CONFIG_HOME: join(root, 'config'),
    HOME: join(root, 'home'),
    PELIO_TEST_CONTROL: '1',
    NO_AT_BRIDGE: '1',
    // Quitting clears the system proxy: keep that off the desktop's real settings.
    GSETTINGS_BACKEND: 'memory',
  };
  return { root, id, env };
}

// The test control of the instance `id`, through `gdbus` on the session bus.
export function testControl(id) {
  const path = `/${id.replace(/\./g, '/').replace(/-/g, '_')}/TestControl`;
  const call = (method, ...args) => {
    const out = execFileSync('gdbus', ['call', '--session', '--dest', id, '--object-path', path, '--method', `${APP_IDENTIFIER}.TestControl.${method}`, ...args], {
      encoding: 'utf8',
      stdio: ['ignore', 'pipe', 'ignore'],
    });
    // ('<json>',)
    const match = /^\('(.*)',\)\s*$/s.exec(out);
    return match ? match[1].replace(/\\'/g, "'").replace(/\\\\/g, '\\') : null;
  };
  return {
    call,
    // The script's value in the main window's page; throws while the instance is not on the bus.
    evalJs: (script) => JSON.parse(call('EvalJs', 'main', script) ?? 'null'),
  };
}

// Scripts for the window's test control quote with single quotes: gdbus reads its arguments as
// values where it can, and a script with double-quoted strings can read as one.
export const quote = (text) => `'${text.replace(/\\/g, '\\\\').replace(/'/g, "\\'")}'`;

// Sets a field as typing does (React reads the value from the input event).
export const fillScript = (testId, value) => `(() => {
  const input = document.querySelector(${quote(`[data-testid="${testId}"]`)});
  if (!input) return false;
  Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(input, ${quote(value)});
  input.dispatchEvent(new Event('input', { bubbles: true }));
  return true;
})()`;
export const clickScript = (selector) => `(() => { const el = document.querySelector(${quote(selector)}); if (!el || el.disabled) return false; el.click(); return true; })()`;
export const hasScript = (selector) => `(() => Boolean(document.querySelector(${quote(selector)})))()`;
