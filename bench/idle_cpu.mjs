#!/usr/bin/env node
// What an idle screen costs: the CPU share of one core that the client spends while a screen
// stands still, nobody touching it, against the minimal one-form page in the same engine. Both
// sides count the same processes, the back end's included, the core's not:
//   headless Chromium: the browser's whole process tree and `pelio --serve` (whose pages it shows);
//   the desktop window (a test-profile build, under Xvfb): the program (the back end runs in it)
//     and its web engine's processes.
// Screens: sign-in, home after sign-in (disconnected), the node list with a country open, and
// home connected, for the desktop layout;
// `--layouts desktop,compact,tv` adds the sign-in screen of the other layouts in Chromium. Both
// draw without a GPU. Each screen is given a few seconds to settle (entrance motion), then its
// processes' CPU ticks are read over the measuring period; the screens and the one-form page
// alternate over the rounds and the medians are printed with the load average.
//
// Usage: xvfb-run -a -s "-screen 0 1280x800x24" dbus-run-session -- \
//          node bench/idle_cpu.mjs [build] [--rounds 3] [--seconds 10] [--settle 10] [--no-window]
//          [--layouts desktop]
// Talks only to 127.0.0.1 and the private session bus.

import { spawn } from 'node:child_process';
import { closeSync, openSync, readFileSync, readdirSync, rmSync } from 'node:fs';
import { join } from 'node:path';

import {
  clickScript,
  commandLine,
  fillScript,
  hasScript,
  loadE2eFixture,
  loadText,
  median,
  sleep,
  startMinimalServer,
  stopServedRun,
  testControl,
  windowHome,
} from './first_screen_kit.mjs';

const argv = process.argv.slice(2);
const { option, build } = commandLine(argv);
const rounds = Number(option('--rounds', '3'));
const seconds = Number(option('--seconds', '10'));
// The screens' entrance motion lasts up to 6 s; the measuring starts after it.
const settle = Number(option('--settle', '10'));
const withWindow = !argv.includes('--no-window') && Boolean(process.env.DISPLAY);
const layouts = option('--layouts', 'desktop').split(',');
const WAIT = { timeout: 120_000 };

const TICK = 100; // USER_HZ on Linux

// ---------------------------------------------------------------------------------------------
// CPU of a process tree, by the kernel's tick counts

function processTable() {
  const table = new Map();
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, 'utf8');
      const close = stat.lastIndexOf(')');
      const name = stat.slice(stat.indexOf('(') + 1, close);
      const fields = stat.slice(close + 2).split(' ');
      // fields[0] is the state (the third field); utime and stime are the 14th and 15th.
      table.set(Number(entry), { name, ppid: Number(fields[1]), ticks: Number(fields[11]) + Number(fields[12]) });
    } catch {
      // gone meanwhile
    }
  }
  return table;
}

function treeTicks(roots, skip = () => false) {
  const table = processTable();
  const children = new Map();
  for (const [pid, info] of table) {
    if (!children.has(info.ppid)) children.set(info.ppid, []);
    children.get(info.ppid).push(pid);
  }
  const ticks = new Map();
  const walk = (pid) => {
    const info = table.get(pid);
    if (!info || skip(info)) return;
    ticks.set(pid, info.ticks);
    for (const child of children.get(pid) ?? []) walk(child);
  };
  for (const root of roots) walk(root);
  return ticks;
}

// The share of one core the process trees of `roots` spent over `seconds` (processes that came
// or went count for their part of the period).
async function measureTree(roots, skip) {
  const before = treeTicks(roots, skip);
  const start = performance.now();
  await sleep(seconds * 1000);
  const after = treeTicks(roots, skip);
  const wall = (performance.now() - start) / 1000;
  let spent = 0;
  for (const [pid, ticks] of after) spent += ticks - (before.get(pid) ?? 0);
  return (100 * spent) / TICK / wall;
}

// The core runs as `mihomo` (the stand-in is copied under the real core's name); both figures
// leave it out.
const isCore = (info) => info.name === 'mihomo';

// ---------------------------------------------------------------------------------------------
// Headless Chromium

const fixture = await loadE2eFixture(build);
const minimal = await startMinimalServer();

// The browser's root process: the child of this process that the driver started.
function chromiumRoot() {
  const table = processTable();
  for (const [pid, info] of table) if (info.ppid === process.pid && /chrom/.test(info.name)) return pid;
  throw new Error('no Chromium process found');
}

async function idleInPage(browser, roots, url, ready) {
  const page = await browser.context.newPage();
  try {
    await page.goto(url);
    await ready(page);
    await sleep(settle * 1000);
    return await measureTree(roots, isCore);
  } finally {
    await page.close();
  }
}

async function signIn(page, account) {
  await page.getByTestId('email-input').fill(account.email);
  await page.getByTestId('next').click();
  await page.getByTestId('password-input').fill(account.password);
  await page.getByTestId('sign-in').click();
}

const cardState = (state) => `[data-testid="connection-card"][data-state="${state}"]`;
// The node list: a country to open, the open one, and the rows of its nodes.
const CLOSED_COUNTRY = '[data-testid="country-row"][aria-expanded="false"]';
const OPEN_COUNTRY = '[data-testid="country-row"][aria-expanded="true"]';
const NODE_ROW = '[data-testid="node-row"]';

async function chromiumFigures(layout) {
  const standIns = await fixture.startStandIns();
  const panel = await fixture.startPanel();
  // The compact frame is what a narrow window gets; the TV layout is a platform of its own.
  const served = await fixture.startServe({ standInPort: standIns.port, panel, platform: layout === 'tv' ? 'tv' : undefined });
  const browser = await fixture.launchBrowser(fixture.VIEWPORTS[layout]);
  // The browser and the back end that serves its pages, as the window holds both.
  const roots = [chromiumRoot(), served.process.pid];
  const results = { minimal: [], signIn: [], home: [], nodes: [], connected: [] };
  const session = `${served.url}?token=${encodeURIComponent(served.token)}`;
  const form = (page) => page.getByTestId('email-input').waitFor(WAIT);
  try {
    const runs = async (key, url, ready) => {
      for (let round = 0; round < rounds; round++) {
        const order = round % 2 === 0 ? ['minimal', key] : [key, 'minimal'];
        for (const name of order) {
          results[name].push(name === 'minimal' ? await idleInPage(browser, roots, minimal.url, form) : await idleInPage(browser, roots, url, ready));
        }
      }
    };
    await runs('signIn', session, layout === 'tv' ? (page) => page.getByTestId('tv-auth').waitFor(WAIT) : form);
    if (layout === 'desktop') {
      const page = await fixture.openApp(browser, served);
      await form(page);
      await signIn(page, panel.demo);
      await page.getByTestId('desktop-main').waitFor(WAIT);
      // The automatic delay test runs once after the list shows; it is not idle time. The
      // signed-in page stays open (another page beside it would draw too): its rounds follow
      // each other, and the one-form page's figure is the one taken beside the sign-in screen.
      await sleep(3000);
      await page.locator(cardState('disconnected')).waitFor(WAIT);
      for (let round = 0; round < rounds; round++) {
        await sleep(settle * 1000);
        results.home.push(await measureTree(roots, isCore));
      }
      await page.locator(CLOSED_COUNTRY).first().click(WAIT);
      await page.locator(NODE_ROW).first().waitFor(WAIT);
      for (let round = 0; round < rounds; round++) {
        await sleep(settle * 1000);
        results.nodes.push(await measureTree(roots, isCore));
      }
      await page.locator(OPEN_COUNTRY).click(WAIT);
      await page.locator(NODE_ROW).first().waitFor({ state: 'detached', ...WAIT });
      await page.getByTestId('connect-button').click(WAIT);
      await page.locator(cardState('connected')).waitFor(WAIT);
      for (let round = 0; round < rounds; round++) {
        await sleep(settle * 1000);
        results.connected.push(await measureTree(roots, isCore));
      }
      await page.getByTestId('disconnect-button').click(WAIT);
      await page.locator(cardState('disconnected')).waitFor(WAIT);
      await page.close();
    }
  } finally {
    await stopServedRun({ browser, served, panel, standIns });
  }
  return results;
}

// ---------------------------------------------------------------------------------------------
// The desktop window

const pelio = join(build, 'bin', 'pelio');


async function until(evalJs, script, what) {
  let last = null;
  for (let i = 0; i < 1200; i++) {
    try {
      if (evalJs(script)) return;
    } catch (error) {
      last = error; // not on the bus yet
    }
    await sleep(100);
  }
  throw new Error(`the window never got to: ${what} (${String(last?.stderr ?? last ?? '').slice(0, 500)})`);
}

// One launch: the one-form page, or the client's screens one after the other.
async function windowLaunch(kind, standIns, panel, results) {
  const { root: home, id, env } = windowHome('pelio-idle-');
  env.PELIO_OSS_LINKS = panel.ossLinks;
  const base = `http://127.0.0.1:${standIns.port}`;
  Object.assign(env, { PELIO_IP_DIRECT_SERVICES: `${base}/direct`, PELIO_IP_PROXY_SERVICES: `${base}/proxy`, PELIO_DELAY_TEST_URL: `${base}/delay` });
  if (kind === 'minimal') env.PELIO_TEST_START_PAGE = minimal.url;
  const logFile = join(home, 'output.log');
  const log = openSync(logFile, 'w');
  const child = spawn(pelio, [], { env, stdio: ['ignore', log, log] });
  closeSync(log);
  const { evalJs } = testControl(id);
  const idle = async () => {
    await sleep(settle * 1000);
    return measureTree([child.pid], isCore);
  };
  try {
    await until(evalJs, hasScript('[data-testid="email-input"]'), 'the sign-in form').catch((error) => {
      throw new Error(`${error.message}\n${readFileSync(logFile, 'utf8').slice(-2000)}`);
    });
    if (kind === 'minimal') {
      results.minimal.push(await idle());
      return;
    }
    results.signIn.push(await idle());
    evalJs(fillScript('email-input', panel.demo.email));
    await until(evalJs, clickScript('[data-testid="next"]'), 'the next button');
    await until(evalJs, fillScript('password-input', panel.demo.password), 'the password field');
    await until(evalJs, clickScript('[data-testid="sign-in"]'), 'the sign-in button');
    await until(evalJs, hasScript(cardState('disconnected')), 'home');
    await sleep(3000); // the automatic delay test
    results.home.push(await idle());
    await until(evalJs, clickScript(CLOSED_COUNTRY), 'a country of the node list');
    await until(evalJs, hasScript(NODE_ROW), "the country's nodes");
    results.nodes.push(await idle());
    await until(evalJs, clickScript(OPEN_COUNTRY), 'the open country');
    await until(evalJs, `!${hasScript(NODE_ROW)}`, 'the country closed');
    await until(evalJs, clickScript('[data-testid="connect-button"]'), 'the connect button');
    await until(evalJs, hasScript(cardState('connected')), 'connected');
    results.connected.push(await idle());
    evalJs(clickScript('[data-testid="disconnect-button"]'));
    await until(evalJs, hasScript(cardState('disconnected')), 'disconnected');
  } finally {
    child.kill('SIGTERM');
    await new Promise((done) => (child.exitCode !== null ? done() : child.once('exit', done)));
    rmSync(home, { recursive: true, force: true });
  }
}

async function windowFigures() {
  const standIns = await fixture.startStandIns();
  const panel = await fixture.startPanel();
  const results = { minimal: [], signIn: [], home: [], nodes: [], connected: [] };
  try {
    for (let round = 0; round < rounds; round++) {
      const order = round % 2 === 0 ? ['minimal', 'pelio'] : ['pelio', 'minimal'];
      for (const kind of order) await windowLaunch(kind, standIns, panel, results);
    }
  } finally {
    await panel.close();
    await standIns.close();
  }
  return results;
}

// ---------------------------------------------------------------------------------------------

const pct = (value) => `${value.toFixed(1)} %`;
function report(title, results) {
  const floor = median(results.minimal);
  console.log(`\n${title}`);
  console.log(`  one-form page:    ${pct(floor)} (${results.minimal.map(pct).join(', ')})`);
  for (const [key, label] of [
    ['signIn', 'sign-in'],
    ['home', 'home'],
    ['nodes', 'nodes (one open)'],
    ['connected', 'home, connected'],
  ]) {
    if (results[key].length === 0) continue;
    console.log(`  ${`${label}:`.padEnd(17)} ${pct(median(results[key]))} (${results[key].map(pct).join(', ')}; target <= 3 %)`);
  }
}

console.log(`idle CPU, share of one core over ${seconds} s after ${settle} s, ${rounds} rounds; load average at the start ${loadText()}`);
try {
  for (const layout of layouts) report(`headless Chromium, ${layout} layout (the browser's processes and pelio --serve, without the core)`, await chromiumFigures(layout));
  if (withWindow) report('desktop window (the program and its web engine, without the core)', await windowFigures());
} finally {
  await minimal.close();
}
console.log(`\nload average at the end: ${loadText()}`);
