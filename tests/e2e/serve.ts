// The shared fixture of the end-to-end UI tests: `pelio --serve` on a free loopback port with a
// known token, private XDG folders, GLib's keyfile settings back end (so the system proxy it
// sets is real and readable, and never the desktop's own), a recording `xdg-open` first on
// PATH, the outside services it asks (public-address lookups) as stand-ins on dynamic loopback
// ports, the account panel as its stand-in program (`pelio-panel-double`, found through
// PELIO_OSS_LINKS as a real client finds its panel), and a headless Chromium profile that may
// only reach 127.0.0.1.

import { execFileSync, spawn, type ChildProcess } from 'node:child_process';
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, renameSync, rmSync, writeFileSync } from 'node:fs';
import { createServer, request as httpRequest, type IncomingMessage, type Server, type ServerResponse } from 'node:http';
import { connect, createServer as createTcpServer, type AddressInfo, type Server as TcpServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';

import { chromium, type BrowserContext, type Page, type Route } from 'playwright-core';
import { afterAll, beforeAll } from 'vitest';

export const repoDir = fileURLToPath(new URL('../..', import.meta.url));
export const buildDir = process.env.PELIO_BUILD_DIR ?? join(repoDir, 'build');
export const artifactsDir = join(buildDir, 'artifacts');

export const APP_IDENTIFIER = 'com.tesk.Pelio';

// ---------------------------------------------------------------------------------------------
// Stand-ins

export interface AddressAnswer {
  ip: string;
  country: string;
  country_code: string;
  city: string;
  isp: string;
}

/**
 * What the public-address services answer: the direct path in one country, the proxy in another.
 * The client names the country from its own country database, so these are addresses of those
 * countries' real networks (only ever written in an answer, never reached).
 */
export const DIRECT_ADDRESS: AddressAnswer = { ip: '36.110.10.20', country: 'China', country_code: 'CN', city: 'Beijing', isp: 'Direct Test ISP' };
export const PROXY_ADDRESS: AddressAnswer = { ip: '133.242.10.20', country: 'Japan', country_code: 'JP', city: 'Tokyo', isp: 'Proxy Test ISP' };

export interface StandIns {
  port: number;
  /** Paths asked so far, in order. */
  requests: string[];
  /** What "/proxy" answers from now on (a new exit address after a node switch). */
  proxyAnswer: AddressAnswer;
  /** Answers of "/held" and "/stream" go on until this is called. */
  releaseHeld: () => void;
  close: () => Promise<void>;
}

/**
 * One loopback server for the outside services: "/direct" and "/proxy" answer the public-address
 * lookups, "/delay" the delay tests, "/held" keeps its request open until released (a connection
 * that stays visible in the core's list), "/stream" sends 32 KB every 50 ms until released (steady
 * traffic for the live figures).
 */
export async function startStandIns(): Promise<StandIns> {
  const requests: string[] = [];
  const held: ServerResponse[] = [];
  let standIns: StandIns | undefined;
  const server: Server = createServer((request: IncomingMessage, response: ServerResponse) => {
    const path = new URL(request.url ?? '/', 'http://127.0.0.1').pathname;
    requests.push(path);
    const json = (value: unknown) => {
      response.writeHead(200, { 'Content-Type': 'application/json' });
      response.end(JSON.stringify(value));
    };
    if (path === '/direct') return json(DIRECT_ADDRESS);
    if (path === '/proxy') return json(standIns?.proxyAnswer ?? PROXY_ADDRESS);
    if (path === '/stream') {
      response.writeHead(200, { 'Content-Type': 'application/octet-stream' });
      const chunk = Buffer.alloc(32 * 1024, 0x61);
      const timer = setInterval(() => {
        if (!response.writableEnded) response.write(chunk);
      }, 50);
      response.once('close', () => clearInterval(timer));
      held.push(response);
      return;
    }
    if (path === '/held') {
      response.writeHead(200, { 'Content-Type': 'text/plain' });
      response.write('held\n');
      held.push(response);
      return;
    }
    response.writeHead(204);
    response.end();
  });
  await new Promise<void>((resolve) => server.listen(0, '127.0.0.1', resolve));
  const port = (server.address() as AddressInfo).port;
  standIns = {
    port,
    requests,
    proxyAnswer: PROXY_ADDRESS,
    releaseHeld: () => {
      for (const response of held.splice(0)) response.end();
    },
    close: () =>
      new Promise<void>((resolve) => {
        for (const response of held.splice(0)) response.end();
        server.closeAllConnections();
        server.close(() => resolve());
      }),
  };
  return standIns;
}

/** A subscription of one socks5 node of each name at a loopback port, all in one group; `rules` before its MATCH. */
export function oneGroupSubscription(names: readonly string[], port: number, rules: readonly string[] = []): string {
  const quoted = names.map((name) => JSON.stringify(name));
  return [
    'proxies:',
    ...quoted.map((name) => `  - { name: ${name}, type: socks5, server: 127.0.0.1, port: ${port} }`),
    'proxy-groups:',
    `  - { name: Proxy, type: select, proxies: [${quoted.join(', ')}] }`,
    'rules:',
    ...rules.map((rule) => `  - ${rule}`),
    '  - MATCH,Proxy',
    '',
  ].join('\n');
}

/**
 * Holds 127.0.0.1:`port` as another program would, from the start of the enclosing file or
 * `describe` (before a client set up after this call starts) to its end.
 */
export function holdPort(port: number): void {
  let holder: TcpServer | null = null;
  beforeAll(async () => {
    holder = createTcpServer((socket) => socket.destroy());
    // Where another program already holds it (outside a test namespace), it is held all the same.
    await new Promise<void>((resolve) => {
      holder!.once('error', () => {
        holder = null;
        resolve();
      });
      holder!.listen(port, '127.0.0.1', () => resolve());
    });
  });
  afterAll(async () => {
    await new Promise<void>((resolve) => (holder ? holder.close(() => resolve()) : resolve()));
  });
}

/** A subscription with nodes in two countries, all pointing at a loopback port. */
export function testSubscription(port: number): string {
  return `proxies:
  - { name: "🇯🇵 日本 01", type: socks5, server: 127.0.0.1, port: ${port} }
  - { name: "🇯🇵 日本 02", type: socks5, server: 127.0.0.1, port: ${port} }
  - { name: "🇺🇸 美国 01", type: socks5, server: 127.0.0.1, port: ${port} }
  - { name: "🇸🇬 新加坡 01", type: socks5, server: 127.0.0.1, port: ${port} }
proxy-groups:
  - { name: Proxy, type: select, proxies: [Auto, "🇯🇵 日本 01", "🇯🇵 日本 02", "🇺🇸 美国 01", "🇸🇬 新加坡 01"] }
  - { name: Auto, type: url-test, url: "http://127.0.0.1:${port}/delay", interval: 300, proxies: ["🇯🇵 日本 01", "🇯🇵 日本 02", "🇺🇸 美国 01", "🇸🇬 新加坡 01"] }
rules:
  - MATCH,Proxy
`;
}

// ---------------------------------------------------------------------------------------------
// The account panel

export interface PanelAccount {
  email: string;
  password: string;
}

/** The seeded account the panel stand-in prints at start (its plan, traffic and subscription are set). */
export const DEMO_ACCOUNT: PanelAccount = { email: 'demo@pelio.test', password: 'pelio-demo-2026' };

export interface PanelJournalEntry {
  port: number;
  method: string;
  target: string;
  headers: Record<string, string>;
  body: string;
}

export interface PanelStandIn {
  /** The object-storage links, as PELIO_OSS_LINKS takes them. */
  ossLinks: string;
  /** "http://127.0.0.1:P", one per API base. */
  apiBases: string[];
  /** The demo account as the stand-in printed it. */
  demo: PanelAccount;
  /** The last e-mail code the panel "sent" to an address (null when none was sent). */
  emailCode: (email: string) => Promise<string | null>;
  /** Every request the panel took, in order. */
  journal: () => Promise<PanelJournalEntry[]>;
  /** Ends every session of the account, as a password reset elsewhere does. */
  endSessions: (email: string) => Promise<void>;
  /** Adds fixed answers, checked before the panel's own routes (see tools/panel-double). */
  script: (answers: Record<string, unknown>[]) => Promise<void>;
  clearScript: () => Promise<void>;
  process: ChildProcess;
  close: () => Promise<void>;
}

/** Runs a program directly, or through a launcher such as `nsenter` (the program becomes its last arguments). */
function spawnThrough(launcher: string[], program: string, args: string[], options: Parameters<typeof spawn>[2]): ChildProcess {
  return launcher.length === 0 ? spawn(program, args, options) : spawn(launcher[0], [...launcher.slice(1), program, ...args], options);
}

/** Starts `pelio-panel-double` on dynamic loopback ports and waits for the lines it prints. */
export async function startPanel(args: string[] = [], timeoutMs = 20_000, launcher: string[] = []): Promise<PanelStandIn> {
  const child = spawnThrough(launcher, join(buildDir, 'bin', 'pelio-panel-double'), args, { stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  child.stdout!.on('data', (chunk) => (output += chunk));
  child.stderr!.on('data', (chunk) => (output += chunk));
  const printed = await new Promise<Record<string, string>>((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`pelio-panel-double printed no demo account:\n${output}`)), timeoutMs);
    const look = () => {
      if (!/^Demo account: .*$/m.test(output)) return;
      clearTimeout(timer);
      const lines: Record<string, string> = {};
      for (const match of output.matchAll(/^(OSS links|API bases|Demo account): (.*)$/gm)) lines[match[1]] = match[2];
      resolve(lines);
    };
    child.stdout!.on('data', look);
    child.once('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`pelio-panel-double exited with ${code}:\n${output}`));
    });
    child.once('error', (error) => {
      clearTimeout(timer);
      reject(error);
    });
  });
  const apiBases = printed['API bases'].split(',');
  const [email, password] = printed['Demo account'].split(' / ');
  const control = (path: string, init?: RequestInit) => fetch(`${apiBases[0]}/__panel/${path}`, init);
  return {
    ossLinks: printed['OSS links'],
    apiBases,
    demo: { email, password },
    emailCode: async (address) => {
      const response = await control(`email_code?email=${encodeURIComponent(address)}`);
      if (response.status === 404) return null;
      if (!response.ok) throw new Error(`panel stand-in: email_code answered ${response.status}`);
      return ((await response.json()) as { code: string }).code;
    },
    journal: async () => (await (await control('journal')).json()) as PanelJournalEntry[],
    endSessions: async (address) => {
      const response = await control('end_sessions', { method: 'POST', body: JSON.stringify({ email: address }) });
      if (!response.ok) throw new Error(`panel stand-in: end_sessions answered ${response.status}`);
    },
    script: async (answers) => {
      const response = await control('script', { method: 'POST', body: JSON.stringify({ answers }) });
      if (!response.ok) throw new Error(`panel stand-in refused the script: ${await response.text()}`);
    },
    clearScript: async () => {
      await control('script', { method: 'DELETE' });
    },
    process: child,
    close: async () => {
      if (child.exitCode === null && child.signalCode === null) {
        const exited = new Promise((resolve) => child.once('exit', resolve));
        child.kill('SIGTERM');
        await exited;
      }
    },
  };
}

// ---------------------------------------------------------------------------------------------
// The served program

export interface ServeOptions {
  /** "mobile" or "tv" make the pages choose that layout (test-profile builds). */
  platform?: 'desktop' | 'mobile' | 'tv';
  /** Extra environment, e.g. PELIO_* overrides pointing at loopback stand-ins. */
  env?: Record<string, string>;
  /** The port of the outside-service stand-ins; the public-address lookups go there. */
  standInPort?: number;
  /**
   * The account panel the client finds through PELIO_OSS_LINKS: a running stand-in (shared by
   * several clients), false for none, or absent to start one that stops with the client.
   */
  panel?: PanelStandIn | false;
  /** A command that runs the program (and its own panel), e.g. `nsenter` into a test namespace. */
  launcher?: string[];
  /**
   * False: the desktop has no handler for web links at all (no desktop entries are found), as on
   * a machine without a desktop; absent: the recording `xdg-open` is the browser.
   */
  opener?: false;
}

export interface Served {
  url: string;
  token: string;
  dataDir: string;
  /** The client's own data folder (XDG_DATA_HOME/identifier). */
  appDataDir: string;
  process: ChildProcess;
  output: () => string;
  /** Calls a command through the bridge, as a page would. */
  invoke: <T = unknown>(cmd: string, args?: Record<string, unknown>) => Promise<T>;
  /** The desktop's system-proxy mode as GLib reads it ("none", "manual", ...). */
  systemProxyMode: () => string;
  /** Another key of the system proxy's settings, e.g. ("http", "port"), as GLib reads it. */
  systemProxySetting: (section: string, key: string) => string;
  /** URLs that were handed to `xdg-open`. */
  openedUrls: () => string[];
  /** The panel stand-in this client uses (null when started with `panel: false`). */
  panel: PanelStandIn | null;
  stop: () => Promise<void>;
}

function writeRecordingXdgOpen(binDir: string, logFile: string): void {
  mkdirSync(binDir, { recursive: true });
  const script = join(binDir, 'xdg-open');
  writeFileSync(script, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${logFile}'\n`);
  chmodSync(script, 0o755);
}

/**
 * Links go to the desktop's default handler through GIO, which asks the MIME associations in
 * the private XDG folders: the recording `xdg-open` is made the handler of web links there.
 */
function registerRecorderAsBrowser(dataHome: string, configHome: string, recorder: string): void {
  const applications = join(dataHome, 'applications');
  mkdirSync(applications, { recursive: true });
  mkdirSync(configHome, { recursive: true });
  writeFileSync(
    join(applications, 'pelio-e2e-opener.desktop'),
    `[Desktop Entry]\nType=Application\nName=Recording opener\nExec=${recorder} %u\nNoDisplay=true\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n`,
  );
  writeFileSync(
    join(configHome, 'mimeapps.list'),
    '[Default Applications]\nx-scheme-handler/http=pelio-e2e-opener.desktop\nx-scheme-handler/https=pelio-e2e-opener.desktop\n',
  );
}

export async function startServe(options: ServeOptions = {}, timeoutMs = 20_000): Promise<Served> {
  const token = `e2e-token-${process.pid}-${Date.now()}`;
  const dataDir = mkdtempSync(join(tmpdir(), 'pelio-e2e-data-'));
  const binDir = join(dataDir, 'bin');
  mkdirSync(join(dataDir, 'tmp'), { recursive: true });
  const openLog = join(dataDir, 'xdg-open.log');
  writeRecordingXdgOpen(binDir, openLog);
  if (options.opener !== false) registerRecorderAsBrowser(join(dataDir, 'data'), join(dataDir, 'config'), join(binDir, 'xdg-open'));
  const env: Record<string, string> = {
    ...(process.env as Record<string, string>),
    PATH: `${binDir}:${process.env.PATH ?? '/usr/bin:/bin'}`,
    PELIO_BRIDGE_TOKEN: token,
    XDG_DATA_HOME: join(dataDir, 'data'),
    XDG_CONFIG_HOME: join(dataDir, 'config'),
    XDG_CACHE_HOME: join(dataDir, 'cache'),
    // What the program puts in the temporary folder (a diagnostic archive) goes with the run.
    TMPDIR: join(dataDir, 'tmp'),
    // A real settings store of GLib in the temporary folder: the system proxy the client sets
    // can be read back, and the desktop's own settings are never touched.
    GSETTINGS_BACKEND: 'keyfile',
  };
  if (options.standInPort !== undefined) {
    const base = `http://127.0.0.1:${options.standInPort}`;
    env.PELIO_IP_DIRECT_SERVICES = `${base}/direct`;
    env.PELIO_IP_PROXY_SERVICES = `${base}/proxy`;
    env.PELIO_DELAY_TEST_URL = `${base}/delay`;
  }
  if (options.platform) env.PELIO_PLATFORM = options.platform;
  if (options.opener === false) {
    // The system's desktop entries (a browser among them) are out of sight; the settings
    // schemas the keyfile back end needs are still found.
    const noEntries = join(dataDir, 'no-desktop-entries');
    mkdirSync(noEntries, { recursive: true });
    env.XDG_DATA_DIRS = noEntries;
    env.GSETTINGS_SCHEMA_DIR = '/usr/share/glib-2.0/schemas';
  }
  const ownPanel = options.panel === undefined ? await startPanel([], timeoutMs, options.launcher) : null;
  const panel = ownPanel ?? (options.panel || null);
  if (panel) env.PELIO_OSS_LINKS = panel.ossLinks;
  Object.assign(env, options.env ?? {});

  const child = spawnThrough(options.launcher ?? [], join(buildDir, 'bin', 'pelio'), ['--serve', '--port', '0'], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  child.once('exit', () => void ownPanel?.close());
  let output = '';
  child.stdout!.on('data', (chunk) => (output += chunk));
  child.stderr!.on('data', (chunk) => (output += chunk));

  const started = new Promise<string>((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`pelio --serve printed no address:\n${output}`)), timeoutMs);
    const look = () => {
      const match = /http:\/\/127\.0\.0\.1:\d+\//.exec(output);
      if (match) {
        clearTimeout(timer);
        resolve(match[0]);
      }
    };
    child.stdout!.on('data', look);
    child.once('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`pelio --serve exited with ${code}:\n${output}`));
    });
    child.once('error', (error) => {
      clearTimeout(timer);
      reject(error);
    });
  });
  // A client that never came up leaves nothing running behind the failed test.
  const url = await started.catch(async (error: unknown) => {
    child.kill('SIGKILL');
    await ownPanel?.close();
    rmSync(dataDir, { recursive: true, force: true });
    throw error;
  });

  const invoke = async <T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> => {
    const response = await fetch(new URL('/__bridge/invoke', url), {
      method: 'POST',
      headers: { 'X-Pelio-Token': token, 'Content-Type': 'application/json' },
      body: JSON.stringify({ cmd, args }),
    });
    const answer = (await response.json()) as { ok?: T; error?: string };
    if ('error' in answer) throw new Error(String(answer.error));
    return answer.ok as T;
  };

  const systemProxySetting = (section: string, key: string) =>
    execFileSync('gsettings', ['get', section ? `org.gnome.system.proxy.${section}` : 'org.gnome.system.proxy', key], { env, encoding: 'utf8' })
      .trim()
      .replaceAll("'", '');
  const systemProxyMode = () => systemProxySetting('', 'mode');

  const stop = async () => {
    if (child.exitCode === null && child.signalCode === null) {
      const exited = new Promise((resolve) => child.once('exit', resolve));
      child.kill('SIGTERM');
      await exited;
    }
    await ownPanel?.close();
    rmSync(dataDir, { recursive: true, force: true });
  };
  return {
    url,
    token,
    dataDir,
    appDataDir: join(dataDir, 'data', APP_IDENTIFIER),
    process: child,
    output: () => output,
    invoke,
    systemProxyMode,
    systemProxySetting,
    openedUrls: () => (existsSync(openLog) ? readFileSync(openLog, 'utf8').split('\n').filter(Boolean) : []),
    panel,
    stop,
  };
}

// ---------------------------------------------------------------------------------------------
// The browser

export const CHROMIUM_FLAGS = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

export interface Browser {
  context: BrowserContext;
  close: () => Promise<void>;
}

export const VIEWPORTS = {
  desktop: { width: 1100, height: 720 },
  compact: { width: 500, height: 800 },
  tv: { width: 1920, height: 1080 },
} as const;

export interface BrowserOptions {
  /** Another program that starts Chromium (e.g. a script that enters a test namespace first). */
  executablePath?: string;
  /** Hosts besides 127.0.0.1 the pages may reach (only addresses inside a test namespace). */
  allowHosts?: string[];
}

/** A fresh profile in a temp folder; every request that is not for 127.0.0.1 (or an allowed host) is refused. */
export async function launchBrowser(
  viewport: { width: number; height: number } = VIEWPORTS.desktop,
  options: BrowserOptions = {},
): Promise<Browser> {
  const allowed = new Set(['127.0.0.1', ...(options.allowHosts ?? [])]);
  const profile = mkdtempSync(join(tmpdir(), 'pelio-e2e-profile-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: options.executablePath ?? '/usr/bin/chromium',
    headless: true,
    args: CHROMIUM_FLAGS,
    viewport,
  });
  await context.route('**/*', (route) => {
    const host = new URL(route.request().url()).hostname;
    return allowed.has(host) ? route.continue() : route.abort();
  });
  return {
    context,
    close: async () => {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

/** Opens the pages: the token opens the session (the page keeps it for the tab and takes it out of the address). */
export async function openApp(browser: Browser, served: Served): Promise<Page> {
  const page = await browser.context.newPage();
  await page.goto(`${served.url}?token=${encodeURIComponent(served.token)}`);
  await page.waitForURL(served.url);
  return page;
}

export interface HeldCalls {
  /**
   * Waits until a call is held (the pressed control sent one), then lets the held calls go on to
   * the back end, and every later one with them.
   */
  release: (wait?: { timeout?: number }) => Promise<void>;
}

/**
 * Holds every call of `cmd` that the pages of `browser` send through the bridge from now on, in
 * the browser, until `release`. A test presses a control while the world is as it was, then
 * changes the world (the panel ends the session) and releases: the press's call reaches the back
 * end after the change, and the press cannot find a screen the back end has changed by itself
 * meanwhile (a call of its own that met the ended session first sends the pages to the sign-in
 * form, taking the control with them).
 */
export async function holdCalls(browser: Browser, cmd: string): Promise<HeldCalls> {
  const held: Route[] = [];
  let released = false;
  let heldOne: () => void = () => undefined;
  const first = new Promise<void>((resolve) => (heldOne = resolve));
  const hold = (route: Route) => {
    const body = JSON.parse(route.request().postData() ?? '{}') as { cmd?: string };
    if (released || body.cmd !== cmd) return route.fallback();
    held.push(route);
    heldOne();
  };
  await browser.context.route('**/__bridge/invoke', hold);
  return {
    release: async ({ timeout = 30_000 } = {}) => {
      let timer: ReturnType<typeof setTimeout> | undefined;
      const late = new Promise<never>((_, reject) => {
        timer = setTimeout(() => reject(new Error(`no call of ${cmd} was sent within ${timeout} ms`)), timeout);
      });
      try {
        await Promise.race([first, late]);
      } finally {
        clearTimeout(timer);
      }
      released = true;
      // A page that went meanwhile took its call with it.
      await Promise.all(held.map((route) => route.fallback().catch(() => undefined)));
      await browser.context.unroute('**/__bridge/invoke', hold);
    },
  };
}

/**
 * Waits for the page to come to rest: its transitions and finite CSS animations have ended and
 * for a few frames in a row nothing changed the document or an inline style (where animations
 * driven by script write every frame; a delayed entrance starts within those frames). A screen
 * that never rests (a spinner driven by script) is taken after 600 ms.
 */
function atRest(page: Page): Promise<void> {
  return page.evaluate(async () => {
    const deadline = performance.now() + 600;
    // A page in the background gets no frames; its timers still run.
    const nextFrame = () => new Promise((resolve) => {
      requestAnimationFrame(resolve);
      setTimeout(resolve, 100);
    });
    const animating = () =>
      document
        .getAnimations()
        .some((animation) => animation.playState === 'running' && animation.effect?.getComputedTiming().endTime !== Infinity);
    let changed = false;
    const observer = new MutationObserver(() => (changed = true));
    observer.observe(document.documentElement, { subtree: true, childList: true, characterData: true, attributes: true });
    let quiet = 0;
    while (quiet < 6 && performance.now() < deadline) {
      changed = false;
      await nextFrame();
      quiet = changed || animating() ? 0 : quiet + 1;
    }
    observer.disconnect();
  });
}

/**
 * Records, in order, the texts the element at `selector` shows from now on; the function returned
 * reads them. A label that stands for a moment only (a copy button's "已复制" for two seconds) is
 * seen however long the round trips to the page take on a busy machine.
 */
export async function watchTexts(page: Page, selector: string): Promise<() => Promise<string[]>> {
  const key = await page.evaluate((target) => {
    const store = ((window as unknown as { __watchedTexts?: string[][] }).__watchedTexts ??= []);
    const seen: string[] = [];
    store.push(seen);
    const record = () => {
      const text = document.querySelector(target)?.textContent ?? null;
      if (text !== null && seen[seen.length - 1] !== text) seen.push(text);
    };
    new MutationObserver(record).observe(document.documentElement, { subtree: true, childList: true, characterData: true });
    record();
    return store.length - 1;
  }, selector);
  return () => page.evaluate((index) => (window as unknown as { __watchedTexts: string[][] }).__watchedTexts[index], key);
}

/** Keeps a screenshot of the page under build/artifacts/ (for looking at, never compared). */
export async function keepScreenshot(page: Page, name: string): Promise<string> {
  mkdirSync(artifactsDir, { recursive: true });
  const file = join(artifactsDir, `${name}.png`);
  // Entrance animations finish before the picture is taken.
  await atRest(page);
  // Written whole under a name of its own, then renamed: two files running at once that keep a
  // picture of one name never leave a torn one.
  const part = `${file}.${process.pid}.part`;
  writeFileSync(part, await page.screenshot());
  renameSync(part, file);
  return file;
}

/** Reads the QR code drawn as SVG inside `selector`: rendered large on a canvas, decoded by jsQR. */
export async function readQrCode(page: Page, selector: string): Promise<string | null> {
  await page.addScriptTag({ path: join(repoDir, 'web', 'node_modules', 'jsqr', 'dist', 'jsQR.js') });
  return page.evaluate(async (within) => {
    const svg = document.querySelector(`${within} svg`)!;
    const size = 560;
    const image = new Image();
    const text = new XMLSerializer().serializeToString(svg);
    image.src = `data:image/svg+xml;charset=utf-8,${encodeURIComponent(text)}`;
    await image.decode();
    const canvas = document.createElement('canvas');
    canvas.width = size;
    canvas.height = size;
    const context = canvas.getContext('2d')!;
    context.drawImage(image, 0, 0, size, size);
    const pixels = context.getImageData(0, 0, size, size);
    const decode = (window as unknown as { jsQR: (data: Uint8ClampedArray, w: number, h: number) => { data: string } | null }).jsQR;
    return decode(pixels.data, size, size)?.data ?? null;
  }, selector);
}

/** Light theme index of the theme table (used for the light-theme screenshots). */
export const LIGHT_THEME_INDEX = 10;

/** Whether something accepts connections on the loopback port. */
export function listens(port: number): Promise<boolean> {
  return new Promise((resolve) => {
    const socket = connect({ host: '127.0.0.1', port });
    socket.once('connect', () => {
      socket.destroy();
      resolve(true);
    });
    socket.once('error', () => resolve(false));
  });
}

/** Asks for a page through the core's mixed port and keeps the answer open; the call ends it. */
export function heldRequestThroughCore(mixedPort: number, target: string): () => void {
  const request = httpRequest({ host: '127.0.0.1', port: mixedPort, method: 'GET', path: target, headers: { Host: new URL(target).host } });
  request.on('error', () => undefined);
  request.end();
  return () => request.destroy();
}

// ---------------------------------------------------------------------------------------------
// One client for a test file

/** Fills the sign-in form as a user does: the address, "next", the password, "sign in". */
export async function submitSignIn(page: Page, account: PanelAccount = DEMO_ACCOUNT): Promise<void> {
  await page.getByTestId('email-input').fill(account.email);
  await page.getByTestId('next').click();
  await page.getByTestId('password-input').fill(account.password);
  await page.getByTestId('sign-in').click();
}

/**
 * Opens the pages signed in: through the form when the client has no saved session yet, directly
 * when it has. Resolves once the screen marked `ready` shows.
 */
export async function openSignedIn(
  browser: Browser,
  served: Served,
  ready = 'desktop-main',
  wait: { timeout?: number } = {},
): Promise<Page> {
  const page = await openApp(browser, served);
  await page.locator(`[data-testid="${ready}"], [data-testid="form-title"]`).first().waitFor(wait);
  if (await page.getByTestId('form-title').isVisible()) await submitSignIn(page, served.panel?.demo ?? DEMO_ACCOUNT);
  await page.getByTestId(ready).waitFor(wait);
  return page;
}

export interface Client {
  standIns: StandIns;
  panel: PanelStandIn;
  served: Served;
  browser: Browser;
  /** The stand-in core's journal, where `coreScript` was given. */
  journal?: string;
}

export interface ClientOptions {
  /** The browser's window; the desktop's when absent. */
  viewport?: { width: number; height: number };
  /** How the program runs; the stand-ins' port and the panel are the set-up's own. */
  serve?: Omit<ServeOptions, 'standInPort' | 'panel'>;
  /**
   * Runs once the stand-ins and the panel are up, before the program starts: scripts the panel,
   * or starts a stand-in of the test's own, whose options join `serve` and whose `stop` runs once
   * the program has stopped.
   */
  prepare?: (shared: {
    standIns: StandIns;
    panel: PanelStandIn;
  }) => Promise<void | { serve?: Omit<ServeOptions, 'standInPort' | 'panel'>; stop?: () => Promise<void> }>;
  /** The stand-in core's script (see scriptCore), in place before the core starts. */
  coreScript?: Record<string, unknown>;
  /** Each start and stop as a whole may take this long (they wait on events only). */
  timeoutMs?: number;
}

/** Has the stand-in core of `served` follow `script` and journal its requests from its next start; the journal's path. */
export function scriptCore(served: Served, script: Record<string, unknown>): string {
  mkdirSync(served.appDataDir, { recursive: true });
  const journal = join(served.appDataDir, 'core-double-journal.jsonl');
  writeFileSync(join(served.appDataDir, 'core-double.json'), JSON.stringify({ journal, ...script }));
  return journal;
}

/** A `prepare` that has the panel hand out `yaml(port of the stand-ins)` as the subscription. */
export function scriptSubscription(yaml: (port: number) => string): NonNullable<ClientOptions['prepare']> {
  return async ({ standIns, panel }) => {
    await panel.script([{ method: 'GET', path: '/api/v1/client/subscribe', body: yaml(standIns.port), content_type: 'text/yaml' }]);
  };
}

/**
 * The set-up most end-to-end files share: the outside-service stand-ins, the panel stand-in,
 * `pelio --serve` using both and a browser, started before the enclosing file or `describe` and
 * stopped after it, the system proxy and the core taken down first so nothing outlives the test.
 * The returned client's fields are set once its `beforeAll` has run; `ready`, when given,
 * receives them then (for files that keep them in variables of their own).
 */
export function useClient(options: ClientOptions = {}, ready?: (client: Client) => void): Client {
  const client = {} as Client;
  let stopPrepared: (() => Promise<void>) | undefined;
  const timeoutMs = options.timeoutMs ?? 180_000;
  beforeAll(async () => {
    client.standIns = await startStandIns();
    client.panel = await startPanel();
    const prepared = (await options.prepare?.({ standIns: client.standIns, panel: client.panel })) || undefined;
    stopPrepared = prepared?.stop;
    const serve = { ...options.serve, ...prepared?.serve, env: { ...options.serve?.env, ...prepared?.serve?.env } };
    client.served = await startServe({ ...serve, standInPort: client.standIns.port, panel: client.panel });
    if (options.coreScript) client.journal = scriptCore(client.served, options.coreScript);
    client.browser = await launchBrowser(options.viewport ?? VIEWPORTS.desktop);
    ready?.(client);
  }, timeoutMs);
  afterAll(async () => {
    await client.browser?.close();
    await client.served?.invoke('disable_system_proxy').catch(() => undefined);
    await client.served?.invoke('stop_core').catch(() => undefined);
    await client.served?.stop();
    await stopPrepared?.();
    await client.panel?.close();
    await client.standIns?.close();
  }, timeoutMs);
  return client;
}
