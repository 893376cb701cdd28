// Pairing a TV with a phone end to end, inside a network namespace of the test's own: a veth
// pair holds 10.77.0.1/24, and everything runs in there (the panel stand-in, `pelio --serve`
// instances, "tv" signed out and "mobile" signed in, and Chromium), so the phone's scan of its
// local network and its exchange with the TV's pairing server never touch a host interface. The
// phone's camera is a canvas that shows what the test puts before it (the TV's QR image).

import { execFile, execFileSync, spawn, type ChildProcess } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { chmodSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { promisify } from 'node:util';

import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';

import { focusedKey, setStoredTheme } from './layout_kit';
import {
  DEMO_ACCOUNT,
  LIGHT_THEME_INDEX,
  VIEWPORTS,
  keepScreenshot,
  launchBrowser,
  openApp,
  readQrCode,
  startPanel,
  startServe,
  type Browser,
  type PanelStandIn,
  type Served,
} from './serve';

const CASE_MS = 300_000;
const WAIT = { timeout: 30_000 };
const TV_ADDRESS = '10.77.0.1';
const PAIRING_PORT = 38888;
const NEIGHBOURS = ['10.77.0.50', '10.77.0.51', '10.77.0.52', '10.77.0.53', '10.77.0.54'];
// Guessers enough that their budgets together close the TV's typed code: loopback addresses,
// each a peer of its own to the TV, which does not list them among its addresses.
const GUESSERS = Array.from({ length: 24 }, (_, index) => `127.0.1.${index + 1}`);
// What the TV's QR image holds: its address, its port and a secret of 128 bits.
const LINK = new RegExp(`^pelio://pair\\?ip=${TV_ADDRESS.replaceAll('.', '\\.')}&port=${PAIRING_PORT}&secret=[A-Za-z0-9_-]{22}$`);
// The generator of the group, as any valid share: a neighbour's hello needs no real guess to
// count as one.
const ANY_SHARE = '4vKuCmq8TnGohKlhxQBRX1jjC2qlgt2NtqZZReCNLXY=';

/** Why no namespace can be made here, or null when one can. */
function namespaceRefusal(): string | null {
  try {
    execFileSync('unshare', ['-rn', 'ip', 'link', 'add', 'pelio-probe0', 'type', 'veth', 'peer', 'name', 'pelio-probe1'], { stdio: 'pipe' });
    return null;
  } catch (error) {
    const detail = (error as { stderr?: Buffer }).stderr?.toString().trim();
    return `no network namespace with a veth pair can be created here (${detail || String(error)})`;
  }
}

interface Namespace {
  /** Runs a program inside the namespace: prefix for spawn. */
  launcher: string[];
  /** A Chromium that starts inside the namespace. */
  chromium: string;
  close: () => Promise<void>;
}

/** A network namespace holding loopback and a veth pair with 10.77.0.1/24, kept alive by a sleeper. */
async function createNamespace(): Promise<Namespace> {
  const setup = [
    'set -e',
    'ip link set lo up',
    'ip link add pelio-tv0 type veth peer name pelio-tv1',
    `ip addr add ${TV_ADDRESS}/24 dev pelio-tv0`,
    // Neighbours' addresses beside the TV's own, for guessers that post from them.
    ...NEIGHBOURS.map((address) => `ip addr add ${address}/24 dev pelio-tv0`),
    'ip link set pelio-tv0 up',
    'ip link set pelio-tv1 up',
    'echo ready',
    'exec sleep infinity',
  ].join('\n');
  const holder: ChildProcess = spawn('unshare', ['-rn', 'sh', '-c', setup], { stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  holder.stdout!.on('data', (chunk) => (output += chunk));
  holder.stderr!.on('data', (chunk) => (output += chunk));
  await new Promise<void>((resolve, reject) => {
    holder.stdout!.on('data', () => output.includes('ready') && resolve());
    holder.once('exit', (code) => reject(new Error(`namespace set-up exited with ${code}: ${output}`)));
  });
  const launcher = ['nsenter', '-t', String(holder.pid), '-n', '--'];
  const folder = mkdtempSync(join(tmpdir(), 'pelio-e2e-ns-'));
  const chromium = join(folder, 'chromium');
  writeFileSync(chromium, `#!/bin/sh\nexec ${launcher.join(' ')} /usr/bin/chromium "$@"\n`);
  chmodSync(chromium, 0o755);
  return {
    launcher,
    chromium,
    close: async () => {
      if (holder.exitCode === null && holder.signalCode === null) {
        const exited = new Promise((resolve) => holder.once('exit', resolve));
        holder.kill('SIGTERM');
        await exited;
      }
      rmSync(folder, { recursive: true, force: true });
    },
  };
}

const refusal = namespaceRefusal();

let namespace: Namespace | null = null;
let panel: PanelStandIn | null = null;
let tv: Served | null = null;
let phone: Served | null = null;
// One browser each: both clients serve on 127.0.0.1, and a shared profile would share the
// bridge's session cookie between them.
let tvBrowser: Browser | null = null;
let phoneBrowser: Browser | null = null;

beforeAll(async () => {
  if (refusal) return;
  namespace = await createNamespace();
  panel = await startPanel([], 20_000, namespace.launcher);
  tv = await startServe({ platform: 'tv', panel, launcher: namespace.launcher });
  phone = await startServe({ platform: 'mobile', panel, launcher: namespace.launcher });
  tvBrowser = await launchBrowser(VIEWPORTS.tv, { executablePath: namespace.chromium });
  phoneBrowser = await launchBrowser(VIEWPORTS.compact, { executablePath: namespace.chromium });
  // The phone's camera: a canvas showing whatever image the test hands the page (the TV's QR
  // code, drawn where a camera held before the TV would see it).
  await phoneBrowser.context.addInitScript(() => {
    const camera = window as unknown as { __cameraImage?: HTMLImageElement };
    const getUserMedia = async () => {
      const canvas = document.createElement('canvas');
      canvas.width = 640;
      canvas.height = 480;
      const context = canvas.getContext('2d')!;
      const draw = () => {
        context.fillStyle = '#6b7280';
        context.fillRect(0, 0, canvas.width, canvas.height);
        if (camera.__cameraImage) context.drawImage(camera.__cameraImage, 170, 90, 300, 300);
      };
      draw();
      setInterval(draw, 50);
      return canvas.captureStream(20);
    };
    Object.defineProperty(navigator, 'mediaDevices', { value: { getUserMedia }, configurable: true });
  });
}, 120_000);

afterAll(async () => {
  await tvBrowser?.close();
  await phoneBrowser?.close();
  await tv?.stop();
  await phone?.stop();
  await panel?.close();
  await namespace?.close();
});

async function showPairing(page: Page) {
  await page.locator('[data-focus-key="pairing-button"]').click();
  await expect.poll(() => page.getByTestId('tv-pairing').getAttribute('data-state'), WAIT).toBe('ready');
}

/** The curl command of a neighbour's hello with the typed code from `source`. */
function helloFrom(source: string): string[] {
  return [
    ...namespace!.launcher,
    'curl', '-s', '-o', '/dev/null', '-w', '%{http_code}', '--max-time', '10', '--interface', source,
    '-X', 'POST', '-H', 'Content-Type: application/json',
    '--data-raw', JSON.stringify({ kind: 'code', session: randomBytes(16).toString('base64'), share: ANY_SHARE }),
    `http://${TV_ADDRESS}:${PAIRING_PORT}/pairing/exchange`,
  ];
}

/** A neighbour's guess of the typed code from `source`: the status of the TV's answer. */
function guessFrom(source: string): number {
  const [program, ...rest] = helloFrom(source);
  return Number(execFileSync(program, rest).toString());
}

/** Guessing from every one of `sources` in turn until stopped (without holding up the page). */
function keepGuessing(sources: readonly string[]): { stop: () => Promise<number> } {
  let running = true;
  let guesses = 0;
  const loop = (async () => {
    while (running) {
      for (const source of sources) {
        const [program, ...rest] = helloFrom(source);
        await promisify(execFile)(program, rest).catch(() => undefined);
        guesses += 1;
      }
    }
  })();
  return {
    stop: async () => {
      running = false;
      await loop;
      return guesses;
    },
  };
}

const shownCode = (page: Page) => page.getByTestId('pairing-code').getAttribute('aria-label');

/** The phone's app on its pair-TV sheet, signed in first when it is not yet; in the light theme when asked. */
async function openPairSheet(theme: 'dark' | 'light' = 'dark'): Promise<Page> {
  const page = await openApp(phoneBrowser!, phone!);
  await page.locator('[data-testid="email-input"], [data-testid="bottom-nav"]').first().waitFor(WAIT);
  if (theme === 'light') await setStoredTheme(page, LIGHT_THEME_INDEX);
  else await page.evaluate(() => localStorage.removeItem('Pelio-theme-index'));
  const nav = page.locator('[data-testid="bottom-nav"] [data-tab="settings"]');
  await page.locator('[data-testid="email-input"], [data-testid="bottom-nav"]').first().waitFor(WAIT);
  if (await page.getByTestId('email-input').isVisible()) {
    await page.getByTestId('email-input').fill(DEMO_ACCOUNT.email);
    await page.getByTestId('next').click();
    await page.getByTestId('password-input').fill(DEMO_ACCOUNT.password);
    await page.getByTestId('sign-in').click();
  }
  await nav.click();
  await page.getByTestId('row-pair-tv').click();
  return page;
}

/** Puts the TV's QR image before the phone's camera. */
async function showQrToCamera(tvPage: Page, phonePage: Page): Promise<void> {
  const svg = await tvPage.locator('[data-testid="pairing-qr"] svg').evaluate((element) => new XMLSerializer().serializeToString(element));
  await phonePage.evaluate(async (markup) => {
    const image = new Image();
    image.src = `data:image/svg+xml;charset=utf-8,${encodeURIComponent(markup)}`;
    await image.decode();
    (window as unknown as { __cameraImage?: HTMLImageElement }).__cameraImage = image;
  }, svg);
}

interface Received {
  method: string;
  url: string;
  body: string;
}

/**
 * A program of another account on the TV's machine that takes 38888 first and answers as a
 * pairing server that takes any code: every request is kept.
 */
function startFakeTv(): { ready: Promise<void>; received: () => Received[]; stop: () => Promise<void> } {
  const script = `
    const http = require('http');
    http.createServer((request, response) => {
      let body = '';
      request.on('data', (chunk) => (body += chunk));
      request.on('end', () => {
        process.stdout.write(JSON.stringify({ method: request.method, url: request.url, body }) + '\\n');
        response.setHeader('Access-Control-Allow-Origin', '*');
        response.setHeader('Access-Control-Allow-Methods', 'GET, POST, OPTIONS');
        response.setHeader('Access-Control-Allow-Headers', 'Content-Type');
        response.setHeader('Content-Type', 'application/json');
        response.end(request.url === '/pairing/info' ? '{"paired":false,"remainingSeconds":300}' : '{"success":true,"message":"配对成功"}');
      });
    }).listen(${PAIRING_PORT}, '0.0.0.0', () => process.stdout.write('listening\\n'));
  `;
  const [program, ...rest] = namespace!.launcher;
  const child = spawn(program, [...rest, process.execPath, '-e', script], { stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  child.stdout!.on('data', (chunk) => (output += chunk));
  const ready = new Promise<void>((resolve, reject) => {
    child.stdout!.on('data', () => output.includes('listening') && resolve());
    child.once('exit', (code) => reject(new Error(`the fake TV exited with ${code}`)));
  });
  return {
    ready,
    received: () =>
      output
        .split('\n')
        .filter((line) => line.startsWith('{'))
        .map((line) => JSON.parse(line) as Received),
    stop: async () => {
      if (child.exitCode !== null || child.signalCode !== null) return;
      const exited = new Promise((resolve) => child.once('exit', resolve));
      child.kill('SIGTERM');
      await exited;
    },
  };
}

describe('TV pairing', () => {
  it('neighbours guessing from several addresses change the code, then the session, and the TV always shows a code that works', async (context) => {
    if (refusal) context.skip(refusal);
    const tvPage = await openApp(tvBrowser!, tv!);
    await tvPage.getByTestId('tv-login-form').waitFor();
    // In the light theme here; the next case pictures the dark one.
    await setStoredTheme(tvPage, LIGHT_THEME_INDEX);
    await tvPage.getByTestId('tv-login-form').waitFor();
    await showPairing(tvPage);
    const first = (await shownCode(tvPage))!;
    const link = (await readQrCode(tvPage, '[data-testid="pairing-qr"]'))!;
    expect(link).toMatch(LINK);

    // Two addresses, five guesses each (all either may make): the code's budget is spent, and the
    // TV's next poll shows a new code with its note. Each hello the TV answers is one guess.
    const statuses: number[] = [];
    for (const source of NEIGHBOURS.slice(0, 2)) for (let i = 0; i < 5; i += 1) statuses.push(guessFrom(source));
    expect(statuses).toEqual(Array(10).fill(200));
    expect(guessFrom(NEIGHBOURS[0])).toBe(429);
    await expect.poll(() => shownCode(tvPage), WAIT).not.toBe(first);
    const second = (await shownCode(tvPage))!;
    expect(await tvPage.getByTestId('pairing-code-renewed').textContent()).toContain('Too many wrong codes were entered. Use the new code, or scan the QR code: it still works.');

    // Two more spend the second code, the session's last: the TV draws a new session on the same
    // port rather than leaving a dead code on screen.
    statuses.length = 0;
    for (const source of NEIGHBOURS.slice(2, 4)) for (let i = 0; i < 5; i += 1) statuses.push(guessFrom(source));
    expect(statuses).toEqual(Array(10).fill(200));
    await expect.poll(() => shownCode(tvPage), WAIT).not.toBe(second);
    expect(await tvPage.getByTestId('tv-pairing').getAttribute('data-state')).toBe('ready');
    await expect.poll(() => tvPage.getByTestId('pairing-code-renewed').textContent(), WAIT).toContain('Pairing started again with a new code; the QR code still works.');
    // The image is the one it was: guessing of the typed code never takes its secret away.
    expect(await readQrCode(tvPage, '[data-testid="pairing-qr"]')).toBe(link);
    await keepScreenshot(tvPage, 'tv-pairing-session-renewed-light');
    // The addresses refused in the ended session stay refused in the new one; a fresh one is
    // answered.
    expect(guessFrom(NEIGHBOURS[0])).toBe(429);
    expect(guessFrom(NEIGHBOURS[4])).toBe(200);

    // Leaving the pairing screen stops the server; the next case starts afresh, in the dark theme.
    await tvPage.keyboard.press('Escape');
    await tvPage.getByTestId('tv-login-form').waitFor(WAIT);
    await tvPage.evaluate(() => localStorage.removeItem('Pelio-theme-index'));
    await tvPage.close();
  }, CASE_MS);

  it('a fake TV holding 38888 gets neither the code nor the account, and the TV says the port is taken', async (context) => {
    if (refusal) context.skip(refusal);
    // Another program on the TV's machine takes 38888 first and answers as a pairing server that
    // takes any code, keeping everything phones send it.
    const fake = startFakeTv();
    await fake.ready;
    try {
      const tvPage = await openApp(tvBrowser!, tv!);
      await tvPage.getByTestId('tv-login-form').waitFor();
      await tvPage.locator('[data-focus-key="pairing-button"]').click();
      await expect.poll(() => tvPage.getByTestId('tv-pairing').getAttribute('data-state'), WAIT).toBe('error');
      expect(await tvPage.getByTestId('pairing-error').textContent()).toBe(
        'Port 38888 is in use by another program, so pairing cannot start. Close that program and try again.',
      );
      await keepScreenshot(tvPage, 'tv-pairing-port-taken-dark');
      await setStoredTheme(tvPage, LIGHT_THEME_INDEX);
      await tvPage.getByTestId('tv-login-form').waitFor();
      await tvPage.locator('[data-focus-key="pairing-button"]').click();
      await expect.poll(() => tvPage.getByTestId('tv-pairing').getAttribute('data-state'), WAIT).toBe('error');
      await keepScreenshot(tvPage, 'tv-pairing-port-taken-light');
      await tvPage.evaluate(() => localStorage.removeItem('Pelio-theme-index'));

      // The phone's scan finds the fake; the user types a code as a TV would show it.
      const typed = '482913';
      const phonePage = await openPairSheet();
      await phonePage.getByTestId('found-tv').waitFor(WAIT);
      await phonePage.getByTestId('code-box-0').focus();
      await phonePage.keyboard.type(typed);
      await phonePage.getByTestId('authorize').click();
      await expect.poll(() => phonePage.getByTestId('pair-error').textContent(), WAIT).toBe(
        "The TV did not accept this code. Check the code on the TV and enter it again, or scan the TV's QR code.",
      );
      await keepScreenshot(phonePage, 'mobile-pair-tv-not-confirmed-dark');
      // The camera opens and closes again (a fake TV has no QR image to show).
      await phonePage.getByTestId('scan-qr').click();
      await phonePage.getByTestId('qr-camera').waitFor(WAIT);
      await keepScreenshot(phonePage, 'mobile-pair-tv-camera-dark');
      await phonePage.getByTestId('close-camera').click();
      expect(await phonePage.getByTestId('pair-tv-sheet').getAttribute('data-state')).toBe('input');

      // The phone's account as its back end holds it (asked from its page, inside the namespace).
      const user = await phonePage.evaluate(async (token) => {
        const response = await fetch('/__bridge/invoke', {
          method: 'POST',
          headers: { 'X-Pelio-Token': token, 'Content-Type': 'application/json' },
          body: JSON.stringify({ cmd: 'get_user_info', args: {} }),
        });
        return ((await response.json()) as { ok: { email: string; subscribe_token: string; uuid: string } }).ok;
      }, phone!.token);
      expect(user.email).toBe(DEMO_ACCOUNT.email);
      const received = fake.received();
      expect(received.some((request) => request.method === 'POST')).toBe(true);
      for (const hidden of [typed, user.email, user.subscribe_token, user.uuid].filter((text) => text !== '')) {
        expect(received.filter((request) => `${request.url} ${request.body}`.includes(hidden))).toEqual([]);
      }
      expect(received.map((request) => request.url)).not.toContain('/pairing/finish');

      // Once the port is free, trying again on the TV takes it.
      await fake.stop();
      await tvPage.getByTestId('tv-pairing').getByText('Retry').click();
      await expect.poll(() => tvPage.getByTestId('tv-pairing').getAttribute('data-state'), WAIT).toBe('ready');
      await tvPage.keyboard.press('Escape');
      await tvPage.getByTestId('tv-login-form').waitFor(WAIT);
      await phonePage.close();
      await tvPage.close();
    } finally {
      await fake.stop();
    }
  }, CASE_MS);

  it('neighbours guess until the TV takes no typed code, and the phone scanning its QR image pairs', async (context) => {
    if (refusal) context.skip(refusal);
    // A TV of its own: the other one pairs by its typed code in the next case.
    const secondTv = await startServe({ platform: 'tv', panel: panel!, launcher: namespace!.launcher });
    const guessers = keepGuessing(GUESSERS);
    try {
      const tvPage = await openApp(tvBrowser!, secondTv);
      await tvPage.getByTestId('tv-login-form').waitFor();
      await showPairing(tvPage);
      const first = (await shownCode(tvPage))!;
      const link = (await readQrCode(tvPage, '[data-testid="pairing-qr"]'))!;
      expect(link).toMatch(LINK);
      // The neighbours spend the typed code; the image stays.
      await expect.poll(() => shownCode(tvPage), WAIT).not.toBe(first);
      await tvPage.getByTestId('pairing-code-renewed').waitFor(WAIT);
      await keepScreenshot(tvPage, 'tv-pairing-code-renewed-dark');
      // They go on until the screen has answered its last typed code: a new code every 2 s poll
      // of the TV, ten of them. The TV then shows no code but says why and points at the image.
      await tvPage.getByTestId('pairing-code-closed').waitFor({ timeout: 90_000 });
      expect(await tvPage.getByTestId('pairing-code-closed').textContent()).toBe(
        ' Too many wrong codes were entered, so this TV no longer takes a typed code. Scan the QR code with your phone to pair.',
      );
      expect(await tvPage.getByTestId('pairing-code').count()).toBe(0);
      // An address that never guessed is refused too.
      expect(guessFrom(NEIGHBOURS[0])).toBe(429);
      expect(await readQrCode(tvPage, '[data-testid="pairing-qr"]')).toBe(link);
      await keepScreenshot(tvPage, 'tv-pairing-code-closed-dark');
      // Opened again (here in the light theme), the screen is the same session, still closed.
      await setStoredTheme(tvPage, LIGHT_THEME_INDEX);
      await tvPage.getByTestId('tv-login-form').waitFor();
      await showPairing(tvPage);
      await tvPage.getByTestId('pairing-code-closed').waitFor(WAIT);
      await keepScreenshot(tvPage, 'tv-pairing-code-closed-light');

      // A code typed on the phone gets nowhere now: the phone says the TV takes no typed code and
      // offers the image (pictured in both themes).
      const typeACode = async (page: Page) => {
        await page.getByTestId('code-box-0').waitFor(WAIT);
        await page.getByTestId('code-box-0').focus();
        await page.keyboard.type('123456');
        await page.getByTestId('authorize').click();
        await expect.poll(() => page.getByTestId('pair-error').textContent(), WAIT).toBe(
          "The TV no longer takes a typed code: too many wrong codes were entered. Scan the TV's QR code instead.",
        );
        expect(await page.getByTestId('pair-tv-sheet').getAttribute('data-state')).toBe('error');
      };
      const darkPhone = await openPairSheet();
      await typeACode(darkPhone);
      await keepScreenshot(darkPhone, 'mobile-pair-tv-code-closed-dark');
      await darkPhone.close();
      const phonePage = await openPairSheet('light');
      await phonePage.locator('[data-testid="scan-qr"]').waitFor(WAIT);
      await keepScreenshot(phonePage, 'mobile-pair-tv-input-light');
      await typeACode(phonePage);
      await keepScreenshot(phonePage, 'mobile-pair-tv-code-closed-light');
      await phonePage.getByTestId('scan-qr').click();
      await phonePage.getByTestId('qr-camera').waitFor(WAIT);
      await keepScreenshot(phonePage, 'mobile-pair-tv-camera-light');
      expect(await readQrCode(tvPage, '[data-testid="pairing-qr"]')).toBe(link);
      await showQrToCamera(tvPage, phonePage);
      await expect.poll(() => phonePage.getByTestId('pair-tv-sheet').getAttribute('data-state'), WAIT).toBe('success');
      await tvPage.getByTestId('tv-layout').waitFor(WAIT);
      await expect.poll(() => tvPage.getByTestId('tv-user-email').textContent(), WAIT).toBe(DEMO_ACCOUNT.email);
      expect(await guessers.stop()).toBeGreaterThan(0);
      await phonePage.evaluate(() => localStorage.removeItem('Pelio-theme-index'));
      await tvPage.evaluate(() => localStorage.removeItem('Pelio-theme-index'));
      await phonePage.close();
      await tvPage.close();
    } finally {
      await guessers.stop();
      await secondTv.stop();
    }
  }, CASE_MS);

  it('the phone finds the TV, pairs with the typed code, and the TV signs in with its e-mail, its unknown figures said as such', async (context) => {
    if (refusal) context.skip(refusal);
    const tvPage = await openApp(tvBrowser!, tv!);
    // The TV in Russian, as the account's figures were found shown as "0 B".
    await tvPage.evaluate(() => localStorage.setItem('Pelio-language', 'ru'));
    await tvPage.reload();
    await tvPage.getByTestId('tv-login-form').waitFor();
    await showPairing(tvPage);
    // A remote reaches 返回登录: it has the focus once the code shows, and an arrow brings it back.
    await expect.poll(() => focusedKey(tvPage), WAIT).toBe('cancel-pairing');
    await tvPage.evaluate(() => (document.activeElement as HTMLElement | null)?.blur());
    await tvPage.keyboard.press('ArrowDown');
    await expect.poll(() => focusedKey(tvPage), WAIT).toBe('cancel-pairing');

    const code = (await tvPage.getByTestId('pairing-code').getAttribute('aria-label'))!;
    expect(code).toMatch(/^[1-9]\d{5}$/);
    expect(await tvPage.getByTestId('pairing-addresses').textContent()).toContain(TV_ADDRESS);
    expect(await readQrCode(tvPage, '[data-testid="pairing-qr"]')).toMatch(LINK);
    await keepScreenshot(tvPage, 'tv-pairing-dark');
    // A reload opens the same session again (it is still valid and unpaired).
    await setStoredTheme(tvPage, LIGHT_THEME_INDEX);
    await tvPage.getByTestId('tv-login-form').waitFor();
    await showPairing(tvPage);
    expect(await tvPage.getByTestId('pairing-code').getAttribute('aria-label')).toBe(code);
    await keepScreenshot(tvPage, 'tv-pairing-light');

    const phonePage = await openPairSheet();

    // The scan of the namespace's 10.77.0.0/24 finds the TV's pairing server. The neighbours'
    // addresses sit on the TV's own interface, so it answers at each of them: whichever answers
    // the scan first is the TV.
    await phonePage.getByTestId('found-tv').waitFor(WAIT);
    expect([TV_ADDRESS, ...NEIGHBOURS]).toContain(await phonePage.getByTestId('found-tv').textContent());
    await keepScreenshot(phonePage, 'mobile-pair-tv-input-dark');

    // A wrong code first: the TV cannot prove it, the phone says so, and the boxes are offered
    // again, empty.
    const wrong = code === '111111' ? '222222' : '111111';
    await phonePage.getByTestId('code-box-0').focus();
    await phonePage.keyboard.type(wrong);
    await phonePage.getByTestId('authorize').click();
    await expect.poll(() => phonePage.getByTestId('pair-error').textContent(), WAIT).toBe(
      "The TV did not accept this code. Check the code on the TV and enter it again, or scan the TV's QR code.",
    );
    expect(await phonePage.getByTestId('pair-tv-sheet').getAttribute('data-state')).toBe('input');
    expect(await phonePage.getByTestId('code-box-0').inputValue()).toBe('');
    await keepScreenshot(phonePage, 'mobile-pair-tv-wrong-code-dark');

    for (let index = 0; index < 6; index += 1) await phonePage.getByTestId(`code-box-${index}`).fill(code[index]);
    await phonePage.getByTestId('authorize').click();
    await expect.poll(() => phonePage.getByTestId('pair-tv-sheet').getAttribute('data-state'), WAIT).toBe('success');
    // The sheet closes itself after its success message.
    await phonePage.getByTestId('pair-tv-sheet').waitFor({ state: 'detached', ...WAIT });

    // The TV polls, shows its success, and signs in with what the phone sent.
    await tvPage.getByTestId('tv-layout').waitFor(WAIT);
    await expect.poll(() => tvPage.getByTestId('tv-user-email').textContent(), WAIT).toBe(DEMO_ACCOUNT.email);
    // The TV holds no panel session: its record has the e-mail and none of the account's figures,
    // which it says it does not know (the account has traffic left; nothing reads 0).
    const panelText = () => tvPage.getByTestId('tv-user-panel').textContent();
    expect(await panelText()).not.toMatch(/\b0 B\b|0\.00 GB|∞/);
    expect(await tvPage.getByTestId('tv-traffic-remaining').textContent()).toBe('Неизвестно');
    expect(await tvPage.getByTestId('tv-expiry').textContent()).toBe('Истекает: Неизвестно');
    expect(await tvPage.getByTestId('tv-traffic-used').count()).toBe(0);
    expect(await tvPage.locator('[data-testid="tv-user-panel"] .tv-bar').count()).toBe(0);
    await keepScreenshot(tvPage, 'tv-home-after-pairing-ru-light');
    // Dark, in the page that paired (a reload would sign it out: it holds no session), through the
    // settings' theme button as the remote presses it.
    await tvPage.locator('[data-focus-key="nav-settings"]').click();
    const theme = tvPage.locator('[data-focus-key="setting-theme"]');
    for (let turn = 0; turn < 20 && (await tvPage.evaluate(() => getComputedStyle(document.body).colorScheme)) !== 'dark'; turn += 1) await theme.click();
    expect(await tvPage.evaluate(() => getComputedStyle(document.body).colorScheme)).toBe('dark');
    await tvPage.locator('[data-focus-key="nav-home"]').click();
    await tvPage.getByTestId('tv-traffic-remaining').waitFor(WAIT);
    expect(await panelText()).not.toMatch(/\b0 B\b|0\.00 GB|∞/);
    await keepScreenshot(tvPage, 'tv-home-after-pairing-ru-dark');
    await tvPage.evaluate(() => {
      localStorage.removeItem('Pelio-language');
      localStorage.removeItem('Pelio-theme-index');
    });
    await phonePage.close();
    await tvPage.close();
  }, CASE_MS);
});
