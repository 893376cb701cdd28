#!/usr/bin/env node
// A provider-sized subscription against a small one, in one run: the panel stand-in hands out
// N nodes (`pelio-panel-double --nodes N`: every protocol, repeated words in the names, region
// selectors nested under a selector of groups), `pelio --serve` and the stand-in core run them,
// and headless Chromium drives the desktop page. For each size it prints:
//   - sign-in -> the first country row on screen;
//   - opening the largest country in the node panel (click -> the frame with its rows drawn,
//     median of five) and scrolling its list (frames per second and the longest frame, one
//     step a frame for 3 s), beside a static page holding the same rows (the floor);
//   - `pelio`'s resident memory after sign-in (the automatic delay test done), after each of
//     ten `get_nodes_grouped_by_country`, after a delay test of every node, and 5 s after the
//     page closed;
//   - connect (double click -> "connected") and switch (double click on another node -> the
//     route's last `select_proxy` answered), the median of four switches;
//   - the resident memory after each of `--retests` more delay tests (the automatic re-test's
//     command, called back to back): whether it levels off.
// Then the ratios of the largest size against the smallest (target 1.5 for opening a country
// and for a switch; frames per second at least 30), from the medians over the rounds. Each round
// measures every size; the order turns round from one round to the next (small first, then large
// first, ...), so neither size always runs in the same part of the period.
//
// Usage: node bench/large_subscription.mjs [build folder] [--sizes 1000,20000] [--retests 10] [--rounds 2]
// (PELIO_BENCH_LAUNCHER="heaptrack -o FILE" profiles the program's heap over the run;
// PELIO_BENCH_SCROLL_PROFILE=FILE the page's script over each scroll of the list;
// PELIO_BENCH_SCROLL_TRACE=FILE the browser's timeline over each scroll, by kind of work;
// PELIO_BENCH_CPU_THROTTLE=N runs the scrolling pages N times slower)
// Talks only to 127.0.0.1. Needs Debian's chromium.

import { spawn } from 'node:child_process';
import { readFileSync, readdirSync, writeFileSync } from 'node:fs';

import { commandLine, stopServedRun, loadE2eFixture, loadText, median, sleep } from './first_screen_kit.mjs';

const argv = process.argv.slice(2);
const { option, build } = commandLine(argv);
const sizes = option('--sizes', '1000,20000').split(',').map(Number);
const retests = Number(option('--retests', '10'));
const rounds = Number(option('--rounds', '2'));
const WAIT = { timeout: 180_000 };

const fixture = await loadE2eFixture(build);
// Read a second after the step: a worker hands freed memory back once it has answered.
const settledRss = async (pid) => {
  await sleep(1000);
  return rssMiB(pid);
};
const rssMiB = (pid) => {
  const line = readFileSync(`/proc/${pid}/status`, 'utf8').split('\n').find((l) => l.startsWith('VmRSS:'));
  return Number(line.split(/\s+/)[1]) / 1024;
};

// CPU seconds a process spent so far (user and system, all threads).
const cpuSeconds = (pid) => {
  const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return (Number(fields[11]) + Number(fields[12])) / 100;
};
const processName = (pid) => {
  try {
    return readFileSync(`/proc/${pid}/comm`, 'utf8').trim();
  } catch {
    return '';
  }
};
const childPids = (pid) => {
  const children = directChildren(pid);
  return [...children, ...children.flatMap((child) => childPids(child))];
};
const directChildren = (pid) =>
  readdirSync('/proc')
    .filter((entry) => /^\d+$/.test(entry))
    .filter((entry) => {
      try {
        const stat = readFileSync(`/proc/${entry}/stat`, 'utf8');
        return Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]) === pid;
      } catch {
        return false;
      }
    })
    .map(Number);

// Installed in the page: every bridge call with its command, arguments and the moments it went
// out and was answered, and every double click's moment.
const RECORDER = `(() => {
  const w = window;
  w.__calls = [];
  w.__dblclicks = [];
  const original = w.fetch.bind(w);
  w.fetch = async (input, init) => {
    const url = typeof input === 'string' ? input : input.url;
    if (!url.includes('/__bridge/invoke')) return original(input, init);
    const entry = { start: performance.now() };
    try { Object.assign(entry, JSON.parse(init && init.body)); } catch {}
    w.__calls.push(entry);
    try { return await original(input, init); } finally { entry.end = performance.now(); }
  };
  document.addEventListener('dblclick', () => w.__dblclicks.push(performance.now()), true);
})()`;

// Click -> the first frame after the country's rows are in the document.
async function openCountry(page, code) {
  return page.evaluate(async (code) => {
    const row = document.querySelector(`[data-testid="country-row"][data-code="${code}"]`);
    const start = performance.now();
    row.click();
    await new Promise((done) => {
      const look = () => (document.querySelector('[data-testid="node-row"]') ? requestAnimationFrame(() => setTimeout(done, 0)) : requestAnimationFrame(look));
      look();
    });
    return performance.now() - start;
  }, code);
}

async function closeCountry(page, code) {
  await page.evaluate(async (code) => {
    document.querySelector(`[data-testid="country-row"][data-code="${code}"]`).click();
    await new Promise((done) => requestAnimationFrame(() => setTimeout(done, 0)));
  }, code);
  await page.locator('[data-testid="node-row"]').first().waitFor({ state: 'detached' });
}

// Scrolls the element one step a frame for 3 s (or to its end): frames per second, longest frame.
async function scrollFrames(page, selector) {
  return page.evaluate(async (selector) => {
    const list = document.querySelector(selector);
    list.scrollTop = 0;
    const frames = [];
    await new Promise((done) => {
      let last = null;
      let end = null;
      const step = (now) => {
        if (last !== null) frames.push(now - last);
        last = now;
        end ??= now + 3000;
        list.scrollTop += 48;
        if (now < end && list.scrollTop + list.clientHeight < list.scrollHeight - 1) requestAnimationFrame(step);
        else done();
      };
      requestAnimationFrame(step);
    });
    const total = frames.reduce((a, b) => a + b, 0);
    // Where the scrolling stopped, the rows are drawn (a windowed list that fell behind shows a gap).
    await new Promise((done) => requestAnimationFrame(() => setTimeout(done, 0)));
    const box = list.getBoundingClientRect();
    const hit = document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2);
    const filled = Boolean(hit?.closest('[data-testid="node-row"], [data-testid="country-row"]'));
    return { fps: (1000 * frames.length) / total, longest: Math.max(...frames), frames: frames.length, filled, scrolled: list.scrollTop };
  }, selector);
}

// A page of the same rows as they are drawn, all of them in the document and nothing live:
// the floor for scrolling that many rows in this browser.
async function staticFloor(context, page, names) {
  const { styles, template, listClass, height, width } = await page.evaluate(() => {
    const row = document.querySelector('[data-testid="node-row"]');
    const list = document.querySelector('[data-testid="country-list"]');
    return {
      styles: [...document.querySelectorAll('link[rel="stylesheet"]')].map((link) => link.href),
      template: row.outerHTML.replaceAll(row.getAttribute('data-name'), '\u0000'),
      listClass: list.className,
      height: list.clientHeight,
      width: list.clientWidth,
    };
  });
  const escape = (text) => text.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;');
  const rows = names.map((name) => template.replaceAll('\u0000', escape(name))).join('');
  const floor = await context.newPage();
  // A document of the same origin that runs no script (the style sheet itself), so the style
  // sheets load from the bridge as the pages' do; the pages themselves would sign in and run a
  // grouping and a delay test of their own.
  await floor.goto(styles[0]);
  await floor.setContent(
    `<!doctype html><html class="dark"><head>${styles.map((href) => `<link rel="stylesheet" href="${href}">`).join('')}</head>` +
      `<body><div id="floor" class="${listClass}" style="height:${height}px;width:${width}px;overflow-y:auto"><ul>${rows}</ul></div></body></html>`,
  );
  await throttle(floor);
  const result = await scrollFrames(floor, '#floor');
  await floor.close();
  return result;
}

// PELIO_BENCH_CPU_THROTTLE=N runs the scrolling pages (the list and its floor alike) N times
// slower, as Chromium's developer tools do: a busy or a slow machine, without loading the
// machine itself.
async function throttle(page) {
  const rate = Number(process.env.PELIO_BENCH_CPU_THROTTLE ?? 1);
  if (!(rate > 1)) return;
  const session = await page.context().newCDPSession(page);
  await session.send('Emulation.setCPUThrottlingRate', { rate });
}

// PELIO_BENCH_SCROLL_PROFILE=FILE records the page's JavaScript over each scroll of the list
// (the CPU profile Chromium's developer tools open, FILE.list1.cpuprofile and so on) and prints
// where its time went, by function.
async function profiled(page, name, run) {
  const file = process.env.PELIO_BENCH_SCROLL_PROFILE;
  if (!file) return run();
  const session = await page.context().newCDPSession(page);
  await session.send('Profiler.enable');
  await session.send('Profiler.setSamplingInterval', { interval: 200 });
  await session.send('Profiler.start');
  const result = await run();
  const { profile } = await session.send('Profiler.stop');
  await session.detach();
  writeFileSync(`${file}.${name}.cpuprofile`, JSON.stringify(profile));
  const self = new Map();
  const byId = new Map(profile.nodes.map((node) => [node.id, node]));
  const step = (profile.endTime - profile.startTime) / 1000 / Math.max(1, profile.samples.length);
  for (const id of profile.samples) {
    const frame = byId.get(id).callFrame;
    const key = `${frame.functionName || '(anonymous)'} ${frame.url.split('/').pop()}:${frame.lineNumber}`;
    self.set(key, (self.get(key) ?? 0) + step);
  }
  const top = [...self].sort((a, b) => b[1] - a[1]).slice(0, 12);
  console.log(`  ${name}: ${result.fps.toFixed(1)} frames/s; self time in ms: ${top.map(([key, ms]) => `${key} ${ms.toFixed(0)}`).join('; ')}`);
  return result;
}

// PELIO_BENCH_SCROLL_TRACE=FILE records the browser's own timeline over each scroll of the list
// (FILE.list1.json, which Chromium's developer tools open) and prints the renderer's main thread
// by kind of work (script, style, layout, paint...), with the bridge calls that overlapped the
// scroll: a CPU profile sees only script, and the layout it does not force is not in it.
async function traced(page, name, run) {
  const file = process.env.PELIO_BENCH_SCROLL_TRACE;
  if (!file) return run();
  const session = await page.context().newCDPSession(page);
  const events = [];
  session.on('Tracing.dataCollected', ({ value }) => events.push(...value));
  const complete = new Promise((done) => session.once('Tracing.tracingComplete', done));
  await session.send('Tracing.start', {
    transferMode: 'ReportEvents',
    traceConfig: { includedCategories: ['devtools.timeline', 'disabled-by-default-devtools.timeline', 'blink.user_timing', 'v8.execute'] },
  });
  const started = await page.evaluate(() => performance.now());
  const result = await run();
  const ended = await page.evaluate(() => performance.now());
  await session.send('Tracing.end');
  await complete;
  await session.detach();
  writeFileSync(`${file}.${name}.json`, JSON.stringify({ traceEvents: events }));
  // The renderer's main thread: the thread of the most "Layout" events.
  const threads = new Map();
  for (const event of events) if (event.name === 'Layout') threads.set(`${event.pid}:${event.tid}`, (threads.get(`${event.pid}:${event.tid}`) ?? 0) + 1);
  const main = [...threads].sort((a, b) => b[1] - a[1])[0]?.[0];
  const kinds = ['FunctionCall', 'EvaluateScript', 'TimerFire', 'FireAnimationFrame', 'EventDispatch', 'UpdateLayoutTree', 'Layout', 'PrePaint', 'Paint', 'Layerize', 'UpdateLayer', 'RunMicrotasks', 'ParseHTML', 'XHRLoad', 'MinorGC', 'MajorGC', 'Commit', 'CompositeLayers'];
  const totals = new Map();
  const longest = new Map();
  for (const event of events) {
    if (`${event.pid}:${event.tid}` !== main || event.ph !== 'X' || !kinds.includes(event.name)) continue;
    totals.set(event.name, (totals.get(event.name) ?? 0) + event.dur / 1000);
    longest.set(event.name, Math.max(longest.get(event.name) ?? 0, event.dur / 1000));
  }
  const calls = await page.evaluate(([from, to]) => window.__calls.filter((call) => call.start < to && (call.end ?? Infinity) > from).map((call) => `${call.cmd} ${(call.start - from).toFixed(0)}..${((call.end ?? NaN) - from).toFixed(0)}`), [started, ended]);
  console.log(`  ${name}: ${result.fps.toFixed(1)} frames/s; main thread in ms (sum, longest): ${[...totals].sort((a, b) => b[1] - a[1]).map(([kind, ms]) => `${kind} ${ms.toFixed(0)} (${longest.get(kind).toFixed(0)})`).join('; ')}`);
  console.log(`  ${name}: bridge calls during it (ms from its start): ${calls.join(', ') || 'none'}`);
  return result;
}

async function waitDelayTestDone(page) {
  // The automatic test starts 500 ms after the list shows; its button spins while it runs.
  await sleep(800);
  await page.waitForFunction(() => !document.querySelector('button[aria-label="Test latency"]')?.disabled, null, WAIT);
}

async function measure(nodes) {
  const standIns = await fixture.startStandIns();
  const panel = await fixture.startPanel(['--nodes', String(nodes)], 60_000);
  // PELIO_BENCH_LAUNCHER runs the program through another one (a heap profiler: "heaptrack -o FILE").
  const launcher = process.env.PELIO_BENCH_LAUNCHER ? process.env.PELIO_BENCH_LAUNCHER.split(' ') : undefined;
  const served = await fixture.startServe({ standInPort: standIns.port, panel, launcher }, 60_000);
  const browser = await fixture.launchBrowser(fixture.VIEWPORTS.desktop);
  const pid = served.process.pid;
  const out = { nodes };
  try {
    await browser.context.addInitScript(RECORDER);
    const page = await fixture.openApp(browser, served);
    await page.getByTestId('email-input').waitFor(WAIT);
    await page.getByTestId('email-input').fill(panel.demo.email);
    await page.getByTestId('next').click();
    await page.getByTestId('password-input').fill(panel.demo.password);
    const signInStart = Date.now();
    await page.getByTestId('sign-in').click();
    await page.locator('[data-testid="country-row"]').first().waitFor(WAIT);
    out.signInToList = Date.now() - signInStart;
    await waitDelayTestDone(page);
    out.rssSignedIn = await settledRss(pid);

    const grouped = await served.invoke('get_nodes_grouped_by_country');
    const largest = Object.entries(grouped.nodesByCountry).sort((a, b) => b[1].length - a[1].length)[0];
    out.country = largest[0];
    out.countryNodes = largest[1].length;

    const opens = [];
    for (let i = 0; i < 5; i++) {
      opens.push(await openCountry(page, out.country));
      if (i < 4) await closeCountry(page, out.country);
    }
    out.openCountry = median(opens);
    out.opens = opens;
    // The list and its floor (a static page of the same rows) alternate: list, floor, floor, list.
    const scrolls = [];
    const floors = [];
    await throttle(page);
    for (const which of ['list', 'floor', 'floor', 'list']) {
      if (which === 'list') {
        const name = `list${scrolls.length + 1}`;
        scrolls.push(await traced(page, name, () => profiled(page, name, () => scrollFrames(page, '[data-testid="country-list"]'))));
      } else floors.push(await staticFloor(browser.context, page, largest[1].map((node) => node.name)));
    }
    const slower = (a, b) => (a.fps <= b.fps ? a : b);
    out.scrolls = scrolls;
    out.floors = floors;
    out.scroll = slower(scrolls[0], scrolls[1]);
    out.floor = slower(floors[0], floors[1]);
    if (process.env.PELIO_BENCH_CPU_THROTTLE) {
      const session = await page.context().newCDPSession(page);
      await session.send('Emulation.setCPUThrottlingRate', { rate: 1 });
    }

    out.rssGroupings = [];
    for (let i = 0; i < 10; i++) {
      await served.invoke('get_nodes_grouped_by_country');
      out.rssGroupings.push(await settledRss(pid));
    }
    // The client's own CPU in the test (all its threads, by the kernel's tick counts), apart
    // from the core's, which answers the requests.
    // The core runs as `mihomo` (the stand-in is copied under the real core's name).
    const corePid = childPids(pid).find((child) => processName(child) === 'mihomo');
    const delayCpuBefore = [cpuSeconds(pid), corePid ? cpuSeconds(corePid) : 0];
    // PELIO_BENCH_DELAY_PERF=FILE records a profile of the client over this one delay test.
    const perf = process.env.PELIO_BENCH_DELAY_PERF
      ? spawn('perf', ['record', '-F', '2000', '-g', '-p', String(pid), '-o', `${process.env.PELIO_BENCH_DELAY_PERF}.${nodes}`], { stdio: 'ignore' })
      : null;
    if (perf) await sleep(1000);
    const delayStart = Date.now();
    await served.invoke('test_all_delay');
    out.delayTest = Date.now() - delayStart;
    if (perf) {
      perf.kill('SIGINT');
      await new Promise((done) => perf.once('exit', done));
    }
    out.delayClientCpu = cpuSeconds(pid) - delayCpuBefore[0];
    out.delayCoreCpu = corePid ? cpuSeconds(corePid) - delayCpuBefore[1] : NaN;
    out.rssDelayTest = await settledRss(pid);

    // Connect to the country's first node, then switch between its second and third.
    await page.evaluate(() => (document.querySelector('[data-testid="country-list"]').scrollTop = 0));
    const nodeRow = (name) => page.locator(`[data-testid="node-row"][data-name="${name.replaceAll('"', '\\"')}"]`);
    const names = largest[1].slice(0, 3).map((node) => node.name);
    const connectStart = Date.now();
    await nodeRow(names[0]).dblclick();
    await page.waitForFunction(() => document.querySelector('[data-testid="connection-card"]')?.getAttribute('data-state') === 'connected', null, WAIT);
    out.connect = Date.now() - connectStart;
    // The commands of the connect, each with its time from the double click and its own length.
    out.connectCalls = await page.evaluate(() => {
      const clicked = window.__dblclicks.at(-1);
      return window.__calls.filter((call) => call.start >= clicked).map((call) => ({ cmd: call.cmd, at: call.start - clicked, took: (call.end ?? NaN) - call.start }));
    });
    const switches = [];
    for (let i = 0; i < 4; i++) {
      const target = names[1 + (i % 2)];
      await nodeRow(target).dblclick();
      const time = await page.waitForFunction(
        (target) => {
          const clicked = window.__dblclicks.at(-1);
          const done = window.__calls.filter((call) => call.cmd === 'select_proxy' && call.args?.proxy === target && call.start >= clicked && call.end);
          return done.length > 0 ? done.at(-1).end - clicked : null;
        },
        target,
        WAIT,
      );
      switches.push(await time.jsonValue());
      await sleep(300);
    }
    out.switch = median(switches);
    out.switches = switches;
    await page.getByTestId('disconnect-button').click();
    await page.waitForFunction(() => document.querySelector('[data-testid="connection-card"]')?.getAttribute('data-state') === 'disconnected', null, WAIT);

    await page.close();
    await sleep(5000);
    out.rssClosed = rssMiB(pid);

    // Further delay tests back to back, each with the client's own CPU and the core's (the
    // core that runs now, after the connect).
    out.rssRetests = [];
    out.retestCpu = [];
    const retestCore = childPids(pid).find((child) => processName(child) === 'mihomo');
    for (let i = 0; i < retests; i++) {
      const before = [cpuSeconds(pid), retestCore ? cpuSeconds(retestCore) : NaN];
      const start = Date.now();
      await served.invoke('test_all_delay');
      const took = Date.now() - start;
      out.retestCpu.push({ client: cpuSeconds(pid) - before[0], core: retestCore ? cpuSeconds(retestCore) - before[1] : NaN, took });
      out.rssRetests.push(await settledRss(pid));
    }
  } finally {
    await stopServedRun({ browser, served, panel, standIns });
  }
  return out;
}

const f = (value) => value.toFixed(1);
console.log(`load average at the start: ${loadText()}`);
const results = new Map(sizes.map((nodes) => [nodes, []]));
for (let round = 0; round < rounds; round++) {
  const order = round % 2 === 0 ? sizes : [...sizes].reverse();
  for (const nodes of order) {
    const r = await measure(nodes);
    results.get(nodes).push(r);
    console.log(`\n${nodes} nodes, round ${round + 1} (largest country ${r.country}: ${r.countryNodes} nodes; load average ${loadText()})`);
    console.log(`  sign-in -> node list:      ${r.signInToList} ms`);
    console.log(`  open the country:          ${f(r.openCountry)} ms (median; ${r.opens.map(f).join(', ')})`);
    console.log(`  scroll its list:           ${f(r.scroll.fps)} frames/s (slower of ${r.scrolls.map((x) => f(x.fps)).join(', ')}), longest frame ${f(r.scroll.longest)} ms (${r.scroll.scrolled} px; rows drawn where it stopped: ${r.scroll.filled})`);
    console.log(`  static page of the rows:   ${f(r.floor.fps)} frames/s (slower of ${r.floors.map((x) => f(x.fps)).join(', ')}), longest frame ${f(r.floor.longest)} ms`);
    console.log(`  connect's commands:        ${r.connectCalls.map((c) => `${c.cmd} +${c.at.toFixed(0)} (${c.took.toFixed(0)} ms)`).join(', ')}`);
    console.log(`  connect:                   ${r.connect} ms; switch ${f(r.switch)} ms (median; ${r.switches.map(f).join(', ')})`);
    console.log(`  delay test of every node:  ${r.delayTest} ms (CPU: client ${f(1000 * r.delayClientCpu)} ms, core ${f(1000 * r.delayCoreCpu)} ms)`);
    console.log(`  pelio RSS after sign-in:   ${f(r.rssSignedIn)} MiB`);
    console.log(`  after each grouping:       ${r.rssGroupings.map(f).join(' ')} MiB`);
    console.log(`  after a delay test:        ${f(r.rssDelayTest)} MiB (target < 150)`);
    console.log(`  5 s after the page closed: ${f(r.rssClosed)} MiB (${f((100 * r.rssClosed) / r.rssSignedIn - 100)} % against after sign-in; target within 20 %)`);
    console.log(`  after each further delay test: ${r.rssRetests.map(f).join(' ')} MiB`);
    console.log(`  further delay tests, client CPU: ${r.retestCpu.map((x) => `${f(1000 * x.client)} ms`).join(', ')} (target < 1 s each); core ${r.retestCpu.map((x) => f(1000 * x.core)).join(', ')} ms; in all ${r.retestCpu.map((x) => x.took).join(', ')} ms`);
  }
}
if (sizes.length >= 2) {
  const small = results.get(sizes[0]);
  const large = results.get(sizes.at(-1));
  const mid = (runs, key) => median(runs.map((r) => r[key]));
  const ratio = (key) => mid(large, key) / mid(small, key);
  const slowest = (runs, key) => Math.min(...runs.map((r) => r[key].fps));
  console.log(`\n${sizes.at(-1)} against ${sizes[0]} nodes (medians of ${rounds} rounds):`);
  console.log(`  open a country: ${ratio('openCountry').toFixed(2)}x (target <= 1.5x)`);
  console.log(`  scroll: ${f(slowest(large, 'scroll'))} frames/s, the slowest round (target >= 30; the static page ${f(slowest(large, 'floor'))})`);
  console.log(`  switch: ${ratio('switch').toFixed(2)}x (target <= 1.5x); connect ${ratio('connect').toFixed(2)}x`);
  console.log(`  sign-in -> node list: ${ratio('signInToList').toFixed(2)}x`);
  console.log(`  delay test of ${sizes.at(-1)} nodes: client CPU ${f(1000 * mid(large, 'delayClientCpu'))} ms (target well under 1 s), ${mid(large, 'delayTest')} ms in all`);
  console.log(`  groupings grew RSS by ${f(median(large.map((r) => r.rssGroupings.at(-1) - r.rssGroupings[0])))} MiB from the first to the tenth`);
}
console.log(`\nload average at the end: ${loadText()}`);
