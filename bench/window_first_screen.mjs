#!/usr/bin/env node
// Time from launching the desktop client to a visible e-mail field of the sign-in form, against
// the same program showing a minimal page holding one form instead, in one run. Every launch is
// a fresh process with fresh settings and data folders (nobody signed in), against the account
// panel's stand-in as the end-to-end tests start it; the two kinds alternate which goes first,
// after one uncounted launch of each.
//
// The program runs with its test control (a test-profile build), which also takes another first
// page for the main window (PELIO_TEST_START_PAGE: the minimal page, served on a loopback port)
// and a script its pages run before their own (PELIO_TEST_PAGE_SCRIPT: the watcher of
// first_screen_kit.mjs, which takes the frame time at which the field first has a box on screen
// and some opacity, "shown", and at which it is fully opaque, "opaque"). The page's times are put
// on the wall clock by its `performance.timeOrigin` and compared with the moment of the exec.
//
// Stages, each from the exec: the web engine's network and web processes started (their start
// times from /proc), the navigation's start in the page (its time origin), the document
// received, DOMContentLoaded, the field shown and opaque.
//
// Usage (needs gdbus; talks only to 127.0.0.1 and the private session bus):
//   xvfb-run -a -s "-screen 0 1280x800x24" dbus-run-session -- node bench/window_first_screen.mjs [build] [rounds]

import { spawn } from 'node:child_process';
import { closeSync, existsSync, openSync, readFileSync, rmSync } from 'node:fs';
import { cpus } from 'node:os';
import { join, resolve } from 'node:path';

import {
  loadE2eFixture,
  loadText,
  median,
  now,
  quantile,
  repo,
  sleep,
  startMinimalServer,
  testControl,
  watchFieldScript,
  windowHome,
} from './first_screen_kit.mjs';

const build = resolve(process.argv[2] ?? join(repo, 'build'));
const rounds = Number(process.argv[3] ?? 12);
if (!Number.isInteger(rounds) || rounds < 1) {
  console.error('usage: node bench/window_first_screen.mjs [build] [rounds]');
  process.exit(2);
}
const pelio = join(build, 'bin', 'pelio');
if (!existsSync(pelio)) {
  console.error(`no program at ${pelio}: build first`);
  process.exit(2);
}

// What the page holds once the field was opaque: its marks and the navigation's own timing, in
// milliseconds since its time origin.
const READ_PAGE = `(() => {
  const marks = window.__firstScreen;
  if (!marks || marks.opaque === undefined) return null;
  const nav = performance.getEntriesByType('navigation')[0];
  return {
    origin: performance.timeOrigin,
    shown: marks.shown,
    opaque: marks.opaque,
    response: nav ? nav.responseEnd : null,
    dom: nav ? nav.domContentLoadedEventEnd : null,
  };
})()`;

// /proc start times are clock ticks since boot: put on the wall clock by the uptime read at the
// same moment (both to 10 ms).
const TICKS_PER_SECOND = 100;
function bootOnWallClock() {
  const uptime = Number(readFileSync('/proc/uptime', 'utf8').split(' ')[0]);
  return now() - uptime * 1000;
}
function processStart(pid, boot) {
  const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return boot + (Number(fields[19]) * 1000) / TICKS_PER_SECOND;
}
// The web engine's helper processes under `pid`, by name, with their start times.
function helperStarts(pid, boot) {
  const starts = {};
  const visit = (parent) => {
    let children = [];
    try {
      children = readFileSync(`/proc/${parent}/task/${parent}/children`, 'utf8').trim().split(/\s+/).filter(Boolean);
    } catch {
      return;
    }
    for (const child of children) {
      try {
        // The program's name (its 16-byte "comm" cuts the web engine's names short).
        const name = readFileSync(`/proc/${child}/cmdline`, 'utf8').split('\0')[0].split('/').pop();
        const start = processStart(child, boot);
        starts[name] = Math.min(starts[name] ?? Infinity, start);
      } catch {
        // already gone
      }
      visit(child);
    }
  };
  visit(pid);
  return starts;
}

async function launch(kind, minimalUrl) {
  const { root, id, env } = windowHome('pelio-launch-');
  env.PELIO_TEST_PAGE_SCRIPT = watchFieldScript;
  if (kind === 'minimal') env.PELIO_TEST_START_PAGE = minimalUrl;
  const logFile = join(root, 'output.log');
  const log = openSync(logFile, 'w');
  const control = testControl(id);
  const exec = now();
  const child = spawn(pelio, [], { env, stdio: ['ignore', log, log] });
  closeSync(log);
  const exited = new Promise((done) => child.once('exit', done));
  try {
    let page = null;
    const deadline = exec + 90_000;
    while (!page && now() < deadline && child.exitCode === null) {
      await sleep(100);
      try {
        page = control.evalJs(READ_PAGE);
      } catch {
        // not on the bus yet, or no page
      }
    }
    if (!page) throw new Error(`the ${kind} launch never showed the field:\n${readFileSync(logFile, 'utf8').slice(-2000)}`);
    const boot = bootOnWallClock();
    const helpers = helperStarts(child.pid, boot);
    const since = (wall) => (wall === null || wall === undefined ? null : wall - exec);
    return {
      shown: page.origin + page.shown - exec,
      opaque: page.origin + page.opaque - exec,
      stages: {
        // Its own start as /proc has it: near 0 when the two clocks agree.
        'program (by /proc)': since(processStart(child.pid, boot)),
        'network process': since(helpers.WebKitNetworkProcess),
        'web process': since(helpers.WebKitWebProcess),
        'navigation start': since(page.origin),
        'document received': page.response === null ? null : page.origin + page.response - exec,
        DOMContentLoaded: page.dom === null ? null : page.origin + page.dom - exec,
        'field shown': page.origin + page.shown - exec,
        'field opaque': page.origin + page.opaque - exec,
      },
    };
  } finally {
    child.kill('SIGTERM');
    const gone = await Promise.race([exited.then(() => true), sleep(15_000).then(() => false)]);
    if (!gone) {
      child.kill('SIGKILL');
      await exited;
    }
    rmSync(root, { recursive: true, force: true });
  }
}

const ms = (value) => (value === null || value === undefined || Number.isNaN(value) ? '    -   ' : `${value.toFixed(0).padStart(5)} ms`);

const loadBefore = loadText();
const fixture = await loadE2eFixture(build);
const panel = await fixture.startPanel();
process.env.PELIO_OSS_LINKS = panel.ossLinks;
const minimal = await startMinimalServer();
const results = { minimal: [], pelio: [] };
try {
  // One launch of each, not counted: the program's files come into the page cache.
  for (const kind of ['pelio', 'minimal']) await launch(kind, minimal.url);
  for (let round = 0; round < rounds; round += 1) {
    const order = round % 2 === 0 ? ['minimal', 'pelio'] : ['pelio', 'minimal'];
    for (const kind of order) {
      const result = await launch(kind, minimal.url);
      results[kind].push(result);
      process.stderr.write(`round ${round + 1} ${kind}: shown ${result.shown.toFixed(0)} ms\n`);
    }
  }
} finally {
  await minimal.close();
  await panel.close();
}

const loadAfter = loadText();
console.log(`launches: ${rounds} of each, cores: ${cpus().length}, load average before ${loadBefore}, after ${loadAfter}`);
console.log(`${'page'.padEnd(8)} ${'shown p50'.padStart(10)} ${'p10'.padStart(8)} ${'p90'.padStart(8)} ${'opaque p50'.padStart(11)} ${'p10'.padStart(8)} ${'p90'.padStart(8)}   (from the exec)`);
for (const kind of ['minimal', 'pelio']) {
  const of = (key) => results[kind].map((entry) => entry[key]);
  console.log(
    `${kind.padEnd(8)} ${ms(median(of('shown'))).padStart(10)} ${ms(quantile(of('shown'), 0.1))} ${ms(quantile(of('shown'), 0.9))} ` +
      `${ms(median(of('opaque'))).padStart(11)} ${ms(quantile(of('opaque'), 0.1))} ${ms(quantile(of('opaque'), 0.9))}`,
  );
}
const ratio = (key) => median(results.pelio.map((entry) => entry[key])) / median(results.minimal.map((entry) => entry[key]));
console.log(`ratio to the minimal form page (medians): shown ${ratio('shown').toFixed(2)}x, opaque ${ratio('opaque').toFixed(2)}x`);
// Each stage: the median of its time from the exec, and the median of its time after the stage
// before it in the same launch (where the web engine's processes came after the program's
// own first steps, that span covers the program's start and the toolkit's).
console.log(`${'stages, medians (ms):'.padEnd(33)} ${'minimal: from exec'.padStart(19)} ${'step'.padStart(6)}   ${'pelio: from exec'.padStart(19)} ${'step'.padStart(6)}`);
const stages = Object.keys(results.pelio[0].stages);
const column = (value, width) => (value === null ? '-' : value.toFixed(0)).padStart(width);
for (const [index, stage] of stages.entries()) {
  const cells = ['minimal', 'pelio'].map((kind) => {
    const known = (entry, key) => entry.stages[key] !== null && entry.stages[key] !== undefined;
    const from = results[kind].filter((entry) => known(entry, stage)).map((entry) => entry.stages[stage]);
    const previous = stages[index - 1];
    const step = previous === undefined ? [] : results[kind].filter((entry) => known(entry, stage) && known(entry, previous)).map((entry) => entry.stages[stage] - entry.stages[previous]);
    return `${column(from.length > 0 ? median(from) : null, 19)} ${column(step.length > 0 ? median(step) : null, 6)}`;
  });
  console.log(`  ${stage.padEnd(31)} ${cells[0]}   ${cells[1]}`);
}
