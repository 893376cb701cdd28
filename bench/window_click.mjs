#!/usr/bin/env node
// Click latency of the desktop window against headless Chromium, one run, same machine, same page:
// the sign-in screen's footer link that swaps the sign-in and registration forms.
//   window:   synthetic X input (xdotool click) -> the first DOM change it causes -> the next frame drawn
//   Chromium: the same click through the browser's input channel, against `pelio --serve`
// Each round is timed in the page, from the moment the click was sent (the wall clock both share)
// to the end of the first frame after the DOM change (a task queued from the next animation frame
// runs once that frame is drawn). Prints p50/p90 of both and the window's ratio to Chromium.
//
// Usage (a test-profile build; the window is driven through its test control):
//   xvfb-run -a -s "-screen 0 1280x800x24" dbus-run-session -- node bench/window_click.mjs [build] [rounds]
// Needs gdbus, and xdotool or a C compiler with the X11 and XTEST headers (bench/x_click.c). Talks only to 127.0.0.1 and the private session bus.

import { execFileSync, spawn } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { createRequire } from 'node:module';
import { join, resolve } from 'node:path';

import { loadE2eFixture, loadText, now, quantile, repo, sleep, testControl, windowHome } from './first_screen_kit.mjs';

const build = resolve(process.argv[2] ?? join(repo, 'build'));
const rounds = Number(process.argv[3] ?? 40);
const { chromium } = createRequire(join(repo, 'web', 'package.json'))('playwright-core');
const pelio = join(build, 'bin', 'pelio');

// xdotool where it is installed, else the small XTEST tool beside this script, built into the
// build folder on first use.
const input = (() => {
  try {
    execFileSync('xdotool', ['version'], { stdio: 'ignore' });
    return { move: (x, y) => ['xdotool', ['mousemove', String(x), String(y)]], click: ['xdotool', ['click', '1']], query: ['xdotool', ['getmouselocation']], name: 'xdotool' };
  } catch {
    const tool = join(build, 'bench', 'x_click');
    if (!existsSync(tool)) execFileSync('cc', ['-O2', '-o', tool, join(repo, 'bench', 'x_click.c'), '-lX11', '-lXtst']);
    return { move: (x, y) => [tool, ['move', String(x), String(y)]], click: [tool, ['click']], query: [tool, ['query']], name: 'x_click' };
  }
})();
const run = ([file, args], options = {}) => execFileSync(file, args, options);

// Installed in the page: records, for each click, the DOM change and the frame after it.
const PROBE = `(() => {
  const w = window;
  w.__clickRounds = [];
  const stamp = () => performance.timeOrigin + performance.now();
  new MutationObserver(() => {
    const round = w.__clickRounds[w.__clickRounds.length - 1];
    if (!round || round.dom) return;
    round.dom = stamp();
    requestAnimationFrame(() => setTimeout(() => { round.painted = stamp(); }, 0));
  }).observe(document.body, { subtree: true, childList: true, attributes: true, characterData: true });
  document.addEventListener('click', () => { w.__clickRounds.push({ event: stamp() }); }, true);
  return true;
})()`;

const TARGET = `(() => {
  const el = document.querySelector('[data-testid="to-register"], [data-testid="to-login"]');
  if (!el) return null;
  const r = el.getBoundingClientRect();
  return { x: r.left + r.width / 2, y: r.top + r.height / 2 };
})()`;

function summary(name, samples) {
  const total = samples.map((s) => s.painted - s.sent);
  const dom = samples.map((s) => s.dom - s.sent);
  return {
    name,
    p50: quantile(total, 0.5),
    p90: quantile(total, 0.9),
    domP50: quantile(dom, 0.5),
    eventP50: quantile(samples.map((s) => s.event - s.sent), 0.5),
    n: samples.length,
  };
}

// ---------------------------------------------------------------------------------------------
// The window

async function measureWindow() {
  const { root: home, id, env } = windowHome('pelio-click-');
  const child = spawn(pelio, [], { env, stdio: 'ignore' });
  const control = testControl(id);
  const evalJs = control.evalJs;
  try {
    let target = null;
    for (let i = 0; i < 600 && !target; i++) {
      try {
        target = evalJs(TARGET);
      } catch {
        // not on the bus yet
      }
      if (!target) await sleep(100);
    }
    if (!target) throw new Error('the window never showed the sign-in form');
    await sleep(1000); // the zoom and the entrance animations settle
    evalJs(PROBE);
    const samples = [];
    for (let i = 0; i < rounds; i++) {
      const state = JSON.parse(control.call('WindowState', 'main'));
      const at = evalJs(TARGET);
      const zoom = state.zoom ?? 1;
      run(input.move(Math.round(state.x + at.x * zoom), Math.round(state.y + at.y * zoom)));
      const sent = now();
      run(input.click);
      let round = null;
      for (let k = 0; k < 100 && !(round && round.painted); k++) {
        await sleep(20);
        round = evalJs(`window.__clickRounds[${i}] ?? null`);
      }
      if (!round || !round.painted) throw new Error(`click ${i} was lost`);
      samples.push({ ...round, sent });
      await sleep(600); // the form's own transition ends before the next click
    }
    return samples;
  } finally {
    child.kill('SIGTERM');
    await new Promise((done) => child.once('exit', done));
    rmSync(home, { recursive: true, force: true });
  }
}

// ---------------------------------------------------------------------------------------------
// Headless Chromium against `pelio --serve`

async function measureChromium() {
  const home = mkdtempSync(join(tmpdir(), 'pelio-click-serve-'));
  const token = `click-${process.pid}`;
  const child = spawn(pelio, ['--serve', '--port', '0'], {
    env: { ...process.env, PELIO_BRIDGE_TOKEN: token, XDG_DATA_HOME: join(home, 'data'), XDG_CONFIG_HOME: join(home, 'config'), XDG_CACHE_HOME: join(home, 'cache'), GSETTINGS_BACKEND: 'memory' },
    stdio: ['ignore', 'pipe', 'ignore'],
  });
  let output = '';
  const url = await new Promise((done, fail) => {
    const timer = setTimeout(() => fail(new Error('pelio --serve printed no address')), 20_000);
    child.stdout.on('data', (chunk) => {
      output += chunk;
      const match = /http:\/\/127\.0\.0\.1:\d+\//.exec(output);
      if (match) {
        clearTimeout(timer);
        done(match[0]);
      }
    });
  });
  const context = await chromium.launchPersistentContext(join(home, 'profile'), {
    executablePath: '/usr/bin/chromium',
    headless: true,
    viewport: { width: 1100, height: 720 },
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  try {
    const page = context.pages()[0] ?? (await context.newPage());
    await page.goto(`${url}?token=${encodeURIComponent(token)}`);
    await page.waitForFunction(TARGET, null, { timeout: 60_000 });
    await sleep(1000);
    await page.evaluate(PROBE);
    const samples = [];
    for (let i = 0; i < rounds; i++) {
      const at = await page.evaluate(TARGET);
      await page.mouse.move(at.x, at.y);
      const sent = now();
      await page.mouse.click(at.x, at.y);
      await page.waitForFunction(`window.__clickRounds[${i}]?.painted`, null, { timeout: 5000 });
      samples.push({ ...(await page.evaluate(`window.__clickRounds[${i}]`)), sent });
      await sleep(600);
    }
    return samples;
  } finally {
    await context.close();
    child.kill('SIGTERM');
    await new Promise((done) => child.once('exit', done));
    rmSync(home, { recursive: true, force: true });
  }
}

// What starting the input tool costs by itself (a no-op query), part of every window figure.
function spawnFloor() {
  const times = [];
  for (let i = 0; i < 15; i++) {
    const start = now();
    run(input.query, { stdio: 'ignore' });
    times.push(now() - start);
  }
  return quantile(times, 0.5);
}

// The account panel's stand-in, as the end-to-end tests start it, so both sides reach the
// sign-in form as a user does.
const panel = await (await loadE2eFixture(build)).startPanel();
process.env.PELIO_OSS_LINKS = panel.ossLinks;
const load = loadText();
const chrome = summary('chromium', await measureChromium());
const win = summary('window', await measureWindow());
for (const s of [chrome, win]) {
  console.log(`${s.name.padEnd(9)} n=${s.n} p50=${s.p50.toFixed(1)} ms p90=${s.p90.toFixed(1)} ms  (click event p50 ${s.eventP50.toFixed(1)} ms, DOM change p50 ${s.domP50.toFixed(1)} ms)`);
}
await panel.close();
console.log(`${input.name} start-up alone p50=${spawnFloor().toFixed(1)} ms (inside the window's figures)`);
console.log(`ratio window/chromium p50=${(win.p50 / chrome.p50).toFixed(2)} p90=${(win.p90 / chrome.p90).toFixed(2)}  load ${load}`);
