#!/usr/bin/env node
// Click latency of the desktop window against headless Chromium, one run, same machine, same page:
// the sign-in screen's footer link that swaps the sign-in and registration forms.
//   window:   synthetic X input (XTEST, bench/x_click.c) -> the first DOM change it causes -> the next frame drawn
//   Chromium: the same click through the browser's input channel, against `pelio --serve`
// Each round is timed in the page, from the moment the click was sent (the wall clock both share)
// to the end of the first frame after the DOM change (a task queued from the next animation frame
// runs once that frame is drawn). The two sides alternate in blocks of rounds. Prints p50/p90 of
// both, the window's ratio to Chromium and the load average.
//
// Usage (a test-profile build; the window is driven through its test control):
//   xvfb-run -a -s "-screen 0 1280x800x24" dbus-run-session -- node bench/window_click.mjs [build] [rounds]
// Needs gdbus and a C compiler with the X11 and XTEST headers (bench/x_click.c). Talks only to 127.0.0.1 and the private session bus.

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

// The small XTEST tool beside this script (built into the build folder on first use), started
// once and fed a line per move or click: a tool started per click (xdotool) put its own start-up,
// tens of milliseconds, inside every window figure.
const input = (() => {
  const tool = join(build, 'bench', 'x_click');
  if (!existsSync(tool)) execFileSync('cc', ['-O2', '-o', tool, join(repo, 'bench', 'x_click.c'), '-lX11', '-lXtst']);
  return { tool, name: 'x_click' };
})();

// The input tool, running: `send(line)` resolves once the X server has the event.
function startInput() {
  const child = spawn(input.tool, ['serve'], { stdio: ['pipe', 'pipe', 'inherit'] });
  let buffered = '';
  const waiting = [];
  child.stdout.on('data', (chunk) => {
    buffered += chunk;
    let at;
    while ((at = buffered.indexOf('\n')) >= 0) {
      buffered = buffered.slice(at + 1);
      waiting.shift()?.();
    }
  });
  return {
    send: (line) => new Promise((done) => {
      waiting.push(done);
      child.stdin.write(`${line}\n`);
    }),
    close: () => new Promise((done) => {
      child.once('exit', done);
      child.stdin.end();
    }),
  };
}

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

async function measureWindow(rounds) {
  const { root: home, id, env } = windowHome('pelio-click-');
  const child = spawn(pelio, [], { env, stdio: 'ignore' });
  const control = testControl(id);
  const evalJs = control.evalJs;
  const tool = startInput();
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
      await tool.send(`move ${Math.round(state.x + at.x * zoom)} ${Math.round(state.y + at.y * zoom)}`);
      const sent = now();
      await tool.send('click');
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
    await tool.close();
    child.kill('SIGTERM');
    await new Promise((done) => child.once('exit', done));
    rmSync(home, { recursive: true, force: true });
  }
}

// ---------------------------------------------------------------------------------------------
// Headless Chromium against `pelio --serve`

async function measureChromium(rounds) {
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

// The account panel's stand-in, as the end-to-end tests start it, so both sides reach the
// sign-in form as a user does. The two sides alternate in blocks (Chromium first in one block,
// the window first in the next), so neither always runs in the same part of the period.
const panel = await (await loadE2eFixture(build)).startPanel();
process.env.PELIO_OSS_LINKS = panel.ossLinks;
const loadStart = loadText();
const blocks = 4;
const samples = { chromium: [], window: [] };
for (let block = 0; block < blocks; block++) {
  const share = Math.ceil(rounds / blocks);
  const order = block % 2 === 0 ? ['chromium', 'window'] : ['window', 'chromium'];
  for (const side of order) samples[side].push(...(side === 'chromium' ? await measureChromium(share) : await measureWindow(share)));
}
const chrome = summary('chromium', samples.chromium);
const win = summary('window', samples.window);
for (const s of [chrome, win]) {
  console.log(`${s.name.padEnd(9)} n=${s.n} p50=${s.p50.toFixed(1)} ms p90=${s.p90.toFixed(1)} ms  (click event p50 ${s.eventP50.toFixed(1)} ms, DOM change p50 ${s.domP50.toFixed(1)} ms)`);
}
await panel.close();
console.log(`ratio window/chromium p50=${(win.p50 / chrome.p50).toFixed(2)} p90=${(win.p90 / chrome.p90).toFixed(2)}`);
console.log(`load average at the start ${loadStart}, at the end ${loadText()}`);
