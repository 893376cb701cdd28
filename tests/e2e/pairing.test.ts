// Pairing a TV with a phone end to end, inside a network namespace of the test's own: a veth
// pair holds 10.77.0.1/24, and everything runs in there (the panel stand-in, two `pelio --serve`
// instances, "tv" signed out and "mobile" signed in, and Chromium), so the phone's scan of its
// local network and its request to the TV's pairing server never touch a host interface.

import { execFileSync, spawn, type ChildProcess } from 'node:child_process';
import { chmodSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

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
  // The phone's page talks to the TV at whichever of its addresses the scan found.
  phoneBrowser = await launchBrowser(VIEWPORTS.compact, {
    executablePath: namespace.chromium,
    allowHosts: [TV_ADDRESS, ...NEIGHBOURS],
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

/** Posts a wrong code to the TV's pairing server from `source`, as a neighbour would; the status. */
function guessFrom(source: string, wrong: string): number {
  const [program, ...rest] = namespace!.launcher;
  const status = execFileSync(program, [
    ...rest,
    'curl', '-s', '-o', '/dev/null', '-w', '%{http_code}', '--max-time', '10', '--interface', source,
    '-X', 'POST', '-H', 'Content-Type: application/json',
    '--data-raw', JSON.stringify({ code: wrong, token: 'neighbour', email: 'n@e' }),
    `http://${TV_ADDRESS}:${PAIRING_PORT}/pairing/authorize`,
  ]);
  return Number(status.toString());
}

const shownCode = (page: Page) => page.getByTestId('pairing-code').getAttribute('aria-label');
const otherThan = (code: string) => (code === '111111' ? '222222' : '111111');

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

    // Two addresses, five wrong codes each (all either may post): the code's budget is spent, and
    // the TV's next poll shows a new code with its note.
    const statuses: number[] = [];
    for (const source of NEIGHBOURS.slice(0, 2)) for (let i = 0; i < 5; i += 1) statuses.push(guessFrom(source, otherThan(first)));
    expect(statuses).toEqual(Array(10).fill(401));
    expect(guessFrom(NEIGHBOURS[0], otherThan(first))).toBe(429);
    await expect.poll(() => shownCode(tvPage), WAIT).not.toBe(first);
    const second = (await shownCode(tvPage))!;
    expect(await tvPage.getByTestId('pairing-code-renewed').textContent()).toContain('Too many wrong codes were entered. Use the new code.');

    // Two more spend the second code, the session's last: the TV draws a new session on the same
    // port rather than leaving a dead code on screen.
    statuses.length = 0;
    for (const source of NEIGHBOURS.slice(2, 4)) for (let i = 0; i < 5; i += 1) statuses.push(guessFrom(source, otherThan(second)));
    expect(statuses).toEqual(Array(10).fill(401));
    await expect.poll(() => shownCode(tvPage), WAIT).not.toBe(second);
    const third = (await shownCode(tvPage))!;
    expect(await tvPage.getByTestId('tv-pairing').getAttribute('data-state')).toBe('ready');
    await expect.poll(() => tvPage.getByTestId('pairing-code-renewed').textContent(), WAIT).toContain('Pairing started again with a new code.');
    expect(await readQrCode(tvPage, '[data-testid="pairing-qr"]')).toBe(`pelio://pair?ip=${TV_ADDRESS}&port=${PAIRING_PORT}&code=${third}`);
    await keepScreenshot(tvPage, 'tv-pairing-session-renewed-light');
    // The addresses refused in the ended session stay refused in the new one; a fresh one is
    // compared.
    expect(guessFrom(NEIGHBOURS[0], otherThan(third))).toBe(429);
    expect(guessFrom(NEIGHBOURS[4], otherThan(third))).toBe(401);

    // Leaving the pairing screen stops the server; the next case starts afresh, in the dark theme.
    await tvPage.keyboard.press('Escape');
    await tvPage.getByTestId('tv-login-form').waitFor(WAIT);
    await tvPage.evaluate(() => localStorage.removeItem('Pelio-theme-index'));
    await tvPage.close();
  }, CASE_MS);

  it('the phone finds the TV, authorises the code from the QR link, and the TV signs in with its e-mail', async (context) => {
    if (refusal) context.skip(refusal);
    const tvPage = await openApp(tvBrowser!, tv!);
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
    expect(await readQrCode(tvPage, '[data-testid="pairing-qr"]')).toBe(`pelio://pair?ip=${TV_ADDRESS}&port=${PAIRING_PORT}&code=${code}`);
    await keepScreenshot(tvPage, 'tv-pairing-dark');
    // A reload opens the same session again (it is still valid and unpaired).
    await setStoredTheme(tvPage, LIGHT_THEME_INDEX);
    await tvPage.getByTestId('tv-login-form').waitFor();
    await showPairing(tvPage);
    expect(await tvPage.getByTestId('pairing-code').getAttribute('aria-label')).toBe(code);
    await keepScreenshot(tvPage, 'tv-pairing-light');

    const phonePage = await openApp(phoneBrowser!, phone!);
    await phonePage.getByTestId('email-input').fill(DEMO_ACCOUNT.email);
    await phonePage.getByTestId('next').click();
    await phonePage.getByTestId('password-input').fill(DEMO_ACCOUNT.password);
    await phonePage.getByTestId('sign-in').click();
    await phonePage.locator('[data-testid="bottom-nav"] [data-tab="settings"]').click();
    await phonePage.getByTestId('row-pair-tv').click();

    // The scan of the namespace's 10.77.0.0/24 finds the TV's pairing server. The neighbours'
    // addresses sit on the TV's own interface, so it answers at each of them: whichever answers
    // the scan first is the TV.
    await phonePage.getByTestId('found-tv').waitFor(WAIT);
    expect([TV_ADDRESS, ...NEIGHBOURS]).toContain(await phonePage.getByTestId('found-tv').textContent());
    await keepScreenshot(phonePage, 'mobile-pair-tv-input-dark');

    // A wrong code first: the TV's server says so, and the boxes are offered again, empty.
    const wrong = code === '111111' ? '222222' : '111111';
    await phonePage.getByTestId('code-box-0').focus();
    await phonePage.keyboard.type(wrong);
    await phonePage.getByTestId('authorize').click();
    await expect.poll(() => phonePage.getByTestId('pair-error').textContent(), WAIT).toBe('Wrong pairing code');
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
    // The TV holds no panel session: its record has the e-mail and nothing of the account.
    expect(await tvPage.getByTestId('tv-user-panel').textContent()).toContain('0 B / 0 B');
    await keepScreenshot(tvPage, 'tv-home-after-pairing-light');
    await phonePage.close();
    await tvPage.close();
  }, CASE_MS);
});
