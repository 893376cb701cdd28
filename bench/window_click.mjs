#!/usr/bin/env node
// Click latency of the desktop window against headless Chromium, one run, same machine, same
// pages, on three targets:
//   signin   the sign-in screen's footer link (it swaps the sign-in and registration forms);
//   connect  the home screen's connect button (signed in, disconnected);
//   nodes    a country of the home screen's node list (it opens and shows the country's nodes).
// Both sides do the same thing in each round, as a user does: the pointer rests on a spot of the
// screen that reacts to nothing, then it moves onto the target and the button is pressed and
// released right after, without waiting for the page to handle the move, so the hover work the
// move causes is inside both figures. Each round is timed from the moment the move was sent (the
// wall clock both share) to the end of the first frame after the first DOM change the click
// caused (a task queued from the next animation frame runs once that frame is drawn).
//   window:   synthetic X input (XTEST, bench/x_click.c, built into a scratch folder): the move,
//             the press and the release written to the running tool at once;
//   Chromium: the move, the press and the release sent to the browser's input channel at once
//             (the protocol's mouse events, none awaited before the next is sent), against
//             `pelio --serve`.
// `--hover-ms N` lets N ms of wall time pass between the move and the press on both sides; each
// screen is left `--settle S` seconds (9) after it showed before its rounds start.
// The two sides alternate in blocks (Chromium first in one block, the window first in the
// next); each block is one launch that takes every target in turn. Prints p50/p90 of both per
// target, the arrival of the hover, the click event and the DOM change, the window's ratio to
// Chromium and the load average.
//
// Usage (a test-profile build; the window is driven through its test control):
//   xvfb-run -a -s "-screen 0 1280x800x24" dbus-run-session -- \
//     node bench/window_click.mjs [build] [rounds per target and side, 24] [--targets signin,connect,nodes] [--hover-ms 0] [--settle 9]
// Needs gdbus, Debian's chromium and a C compiler with the X11 and XTEST headers. Talks only to
// 127.0.0.1 and the private session bus.

import { execFileSync, spawn } from 'node:child_process';
import { closeSync, openSync, readFileSync, rmSync } from 'node:fs';
import { createRequire } from 'node:module';
import { join } from 'node:path';

import {
  clickScript,
  commandLine,
  fillScript,
  hasScript,
  loadE2eFixture,
  loadText,
  now,
  quantile,
  quote,
  repo,
  scratchFolder,
  sleep,
  testControl,
  windowHome,
} from './first_screen_kit.mjs';

const argv = process.argv.slice(2);
const { option, build } = commandLine(argv);
const positional = argv.filter((arg, i) => !arg.startsWith('--') && (i === 0 || !argv[i - 1].startsWith('--')));
const rounds = Number(option('--rounds', positional[1] ?? '24'));
const targetNames = option('--targets', 'signin,connect,nodes').split(',');
const hoverMs = Number(option('--hover-ms', '0'));
// The screens' entrance motion (the side panel's rings and glows, the home screen's pulses and
// glow borders) lasts up to 8 s; the rounds start once a screen has come to rest.
const settleMs = 1000 * Number(option('--settle', '9'));
const blocks = 4;
const { chromium } = createRequire(join(repo, 'web', 'package.json'))('playwright-core');
const pelio = join(build, 'bin', 'pelio');
const WAIT = { timeout: 120_000 };

// The small XTEST tool, built for this run, started once per window and fed a line per move or
// click: a tool started per click (xdotool) put its own start-up inside every window figure.
const xClick = join(scratchFolder('pelio-bench-x-click-'), 'x_click');
execFileSync('cc', ['-O2', '-o', xClick, join(repo, 'bench', 'x_click.c'), '-lX11', '-lXtst']);

// The input tool, running: `send(line)` resolves once the X server has the event.
function startInput() {
  const child = spawn(xClick, ['serve'], { stdio: ['pipe', 'pipe', 'inherit'] });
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
    send: (line) =>
      new Promise((done) => {
        waiting.push(done);
        child.stdin.write(`${line}\n`);
      }),
    close: () =>
      new Promise((done) => {
        child.once('exit', done);
        child.stdin.end();
      }),
  };
}

// The targets. `away` is where the pointer rests before each round (page coordinates of a spot
// where nothing reacts to it: the form column's margin, the map); `after` puts the screen back
// as it was before the round (its script runs in the page; `settled` is what it waits for).
const TARGETS = {
  signin: {
    selector: '[data-testid="to-register"], [data-testid="to-login"]',
    away: [20, 400],
  },
  connect: {
    selector: '[data-testid="connect-button"]',
    away: [640, 560],
    done: '[data-testid="connection-card"][data-state="connected"]',
    after: '[data-testid="disconnect-button"]',
    settled: '[data-testid="connection-card"][data-state="disconnected"]',
  },
  nodes: {
    selector: '[data-testid="country-row"][aria-expanded="false"]',
    away: [640, 560],
    after: '[data-testid="country-row"][aria-expanded="true"]',
    settled: '[data-testid="country-list"]:not(:has([data-testid="node-row"]))',
  },
};

// Installed in the page: for each round, the hover on the target and the frame after it, the
// press, the click, the first DOM change after the click and the frame after that.
const PROBE = `(() => {
  const w = window;
  if (w.__clickRounds) return true;
  w.__clickRounds = [];
  w.__clickTarget = null;
  const stamp = () => performance.timeOrigin + performance.now();
  const current = () => w.__clickRounds[w.__clickRounds.length - 1];
  const frameAfter = (round, key) => requestAnimationFrame(() => setTimeout(() => { round[key] = stamp(); }, 0));
  new MutationObserver(() => {
    const round = current();
    if (!round || !round.click || round.dom) return;
    round.dom = stamp();
    frameAfter(round, 'painted');
  }).observe(document.body, { subtree: true, childList: true, attributes: true, characterData: true });
  document.addEventListener('pointerover', (event) => {
    const round = current();
    if (!round || round.hover || !w.__clickTarget || !(event.target instanceof Element) || !event.target.closest(w.__clickTarget)) return;
    round.hover = stamp();
    frameAfter(round, 'hoverPainted');
  }, true);
  document.addEventListener('mousedown', () => { const round = current(); if (round && !round.down) round.down = stamp(); }, true);
  document.addEventListener('click', () => { const round = current(); if (round && !round.click) round.click = stamp(); }, true);
  w.__clickRound = (selector) => {
    w.__clickTarget = selector;
    w.__clickRounds.push({});
    const el = document.querySelector(selector);
    if (!el) return null;
    const r = el.getBoundingClientRect();
    return { index: w.__clickRounds.length - 1, x: r.left + r.width / 2, y: r.top + r.height / 2 };
  };
  return true;
})()`;
const ONLY_SIGN_IN_FORM = `(() => !document.querySelector('[data-testid="to-login"]') && Boolean(document.querySelector('[data-testid="to-register"]')))()`;
const roundScript = (selector) => `window.__clickRound(${quote(selector)})`;
const readScript = (index) => `window.__clickRounds[${index}] ?? null`;

// One side, driven through `side`: eval(script) in the page, move(x, y) in page coordinates, and
// aim(x, y), which resolves to the move onto (x, y) with its click, ready to be sent (all that
// can be worked out before is, so that nothing but sending is inside the figure).
async function runTargets(side, results) {
  const until = async (script, what) => {
    for (let i = 0; i < 1200; i++) {
      if (await side.eval(script).catch(() => false)) return;
      await sleep(100);
    }
    throw new Error(`${side.name}: never got to ${what}`);
  };
  const share = Math.ceil(rounds / blocks);
  for (const name of targetNames) {
    const target = TARGETS[name];
    if (name !== 'signin') await side.signedIn(until);
    await side.eval(PROBE);
    for (let i = 0; i < share; i++) {
      await side.move(...target.away);
      await sleep(500); // the hover work of leaving the last target is done
      const at = await side.eval(roundScript(target.selector));
      if (!at) throw new Error(`${side.name}: no ${name} target on screen`);
      const moveAndClick = await side.aim(at.x, at.y);
      const sent = now();
      await moveAndClick();
      let round = null;
      for (let k = 0; k < 250 && !round?.painted; k++) {
        await sleep(20);
        round = await side.eval(readScript(at.index));
      }
      if (!round?.painted) throw new Error(`${side.name}: ${name} click ${i} was lost (${JSON.stringify(round)})`);
      results[name].push({ ...round, sent });
      if (target.done) await until(hasScript(target.done), `${name} done`);
      if (target.after) {
        await sleep(300);
        await until(clickScript(target.after), `${name} undone`);
        await until(hasScript(target.settled), `${name} as before`);
      }
      await sleep(300); // the screen's own transition ends
    }
    // The sign-in rounds may end on the registration form. The swap back is waited for to its end:
    // while the registration form is still leaving, a fill lands in its e-mail field and the
    // sign-in form comes up empty.
    if (name === 'signin') {
      await side.eval(clickScript('[data-testid="to-login"]'));
      await until(ONLY_SIGN_IN_FORM, 'the sign-in form alone');
      await sleep(300);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// The window

async function measureWindow(standIns, panel, results) {
  const { root: home, id, env } = windowHome('pelio-click-');
  const base = `http://127.0.0.1:${standIns.port}`;
  Object.assign(env, {
    PELIO_OSS_LINKS: panel.ossLinks,
    PELIO_IP_DIRECT_SERVICES: `${base}/direct`,
    PELIO_IP_PROXY_SERVICES: `${base}/proxy`,
    PELIO_DELAY_TEST_URL: `${base}/delay`,
  });
  const logFile = join(home, 'output.log');
  const log = openSync(logFile, 'w');
  const child = spawn(pelio, [], { env, stdio: ['ignore', log, log] });
  closeSync(log);
  const control = testControl(id);
  const input = startInput();
  const origin = () => {
    const state = JSON.parse(control.call('WindowState', 'main'));
    return { x: state.x, y: state.y, zoom: state.zoom ?? 1 };
  };
  const screen = (x, y) => {
    const o = origin();
    return `${Math.round(o.x + x * o.zoom)} ${Math.round(o.y + y * o.zoom)}`;
  };
  const side = {
    name: 'window',
    eval: async (script) => control.evalJs(script),
    move: (x, y) => input.send(`move ${screen(x, y)}`),
    aim: async (x, y) => {
      const at = screen(x, y);
      return async () => {
        const moved = input.send(`move ${at}`);
        if (hoverMs > 0) {
          await moved;
          await sleep(hoverMs);
        }
        await Promise.all([moved, input.send('click')]);
      };
    },
    signedIn: async (until) => {
      if (await side.eval(hasScript('[data-testid="desktop-main"]'))) return;
      await until(fillScript('email-input', panel.demo.email), 'the e-mail field');
      await until(clickScript('[data-testid="next"]'), 'the next button');
      await until(fillScript('password-input', panel.demo.password), 'the password field');
      await until(clickScript('[data-testid="sign-in"]'), 'the sign-in button');
      await until(hasScript('[data-testid="connection-card"][data-state="disconnected"]'), 'home');
      await sleep(settleMs); // the entrance and the automatic delay test
    },
  };
  try {
    for (let i = 0; i < 1200; i++) {
      try {
        if (control.evalJs(hasScript(TARGETS.signin.selector))) break;
      } catch {
        // not on the bus yet
      }
      await sleep(100);
    }
    await sleep(settleMs);
    await runTargets(side, results);
  } catch (error) {
    throw new Error(`${error.message}\n${readFileSync(logFile, 'utf8').slice(-2000)}`);
  } finally {
    await input.close();
    child.kill('SIGTERM');
    await new Promise((done) => (child.exitCode !== null ? done() : child.once('exit', done)));
    rmSync(home, { recursive: true, force: true });
  }
}

// ---------------------------------------------------------------------------------------------
// Headless Chromium against `pelio --serve`

async function measureChromium(fixture, standIns, panel, results) {
  const served = await fixture.startServe({ standInPort: standIns.port, panel });
  const profile = scratchFolder('pelio-click-profile-');
  // The fixture's own browser routes every request through the driver (to refuse other hosts):
  // a round trip the window's requests do not make. The pages here reach only the loopback.
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    viewport: fixture.VIEWPORTS.desktop,
    args: fixture.CHROMIUM_FLAGS,
  });
  try {
    const page = context.pages()[0] ?? (await context.newPage());
    await page.goto(`${served.url}?token=${encodeURIComponent(served.token)}`);
    await page.waitForSelector(TARGETS.signin.selector, WAIT);
    await sleep(settleMs);
    const cdp = await context.newCDPSession(page);
    const mouse = (type, x, y) => cdp.send('Input.dispatchMouseEvent', { type, x, y, button: type === 'mouseMoved' ? 'none' : 'left', clickCount: type === 'mouseMoved' ? 0 : 1 });
    const side = {
      name: 'chromium',
      eval: (script) => page.evaluate(script),
      move: (x, y) => mouse('mouseMoved', x, y),
      aim: async (x, y) => async () => {
        const moved = mouse('mouseMoved', x, y);
        if (hoverMs > 0) {
          await moved;
          await sleep(hoverMs);
        }
        await Promise.all([moved, mouse('mousePressed', x, y), mouse('mouseReleased', x, y)]);
      },
      signedIn: async () => {
        if (await page.getByTestId('desktop-main').isVisible()) return;
        await fixture.submitSignIn(page, panel.demo);
        await page.locator('[data-testid="connection-card"][data-state="disconnected"]').waitFor(WAIT);
        await sleep(settleMs); // the entrance and the automatic delay test
      },
    };
    await runTargets(side, results);
    await served.invoke('disable_system_proxy').catch(() => undefined);
    await served.invoke('stop_core').catch(() => undefined);
  } finally {
    await context.close();
    await served.stop();
  }
}

// ---------------------------------------------------------------------------------------------

function summary(samples) {
  const total = samples.map((s) => s.painted - s.sent);
  const from = (key) => quantile(samples.map((s) => (s[key] ?? NaN) - s.sent), 0.5);
  return {
    p50: quantile(total, 0.5),
    p90: quantile(total, 0.9),
    hover: from('hover'),
    hoverPainted: from('hoverPainted'),
    click: from('click'),
    dom: from('dom'),
    drawn: quantile(samples.map((s) => s.painted - s.dom), 0.5),
    n: samples.length,
  };
}

const fixture = await loadE2eFixture(build);
const standIns = await fixture.startStandIns();
const panel = await fixture.startPanel();
const loadStart = loadText();
const samples = { chromium: {}, window: {} };
for (const side of Object.values(samples)) for (const name of targetNames) side[name] = [];
try {
  for (let block = 0; block < blocks; block++) {
    const order = block % 2 === 0 ? ['chromium', 'window'] : ['window', 'chromium'];
    for (const name of order) {
      console.log(`block ${block + 1}, ${name}: load average ${loadText()}`);
      if (name === 'chromium') await measureChromium(fixture, standIns, panel, samples.chromium);
      else await measureWindow(standIns, panel, samples.window);
    }
  }
} finally {
  await panel.close();
  await standIns.close();
}
const ms = (value) => `${value.toFixed(1)} ms`;
console.log(`\npointer moved onto the target and clicked${hoverMs > 0 ? ` ${hoverMs} ms later` : ' at once'}; from the move to the frame after the click's first DOM change`);
for (const name of targetNames) {
  const chrome = summary(samples.chromium[name]);
  const win = summary(samples.window[name]);
  console.log(`\n${name}`);
  for (const [label, s] of [['chromium', chrome], ['window', win]]) {
    console.log(
      `  ${label.padEnd(9)} n=${s.n} p50=${ms(s.p50)} p90=${ms(s.p90)}  (hover ${ms(s.hover)}, its frame ${ms(s.hoverPainted)}; click event ${ms(s.click)}; DOM change ${ms(s.dom)}; DOM change -> drawn ${ms(s.drawn)})`,
    );
  }
  console.log(`  ratio window/chromium p50=${(win.p50 / chrome.p50).toFixed(2)} p90=${(win.p90 / chrome.p90).toFixed(2)}`);
}
console.log(`\nload average at the start ${loadStart}, at the end ${loadText()}`);
