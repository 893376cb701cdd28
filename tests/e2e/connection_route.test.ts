// Choosing a node in a subscription laid out as many providers' are (MATCH -> a catch-all group ->
// a top selector of groups and DIRECT -> a selector of nodes), end to end on `pelio --serve` with
// the panel stand-in and the stand-in core: the core's journal shows every step that changes
// selected, innermost first, and the chosen node carrying a connection through the mixed port. And a connect that fails says why,
// in every layout: the system proxy refused on the desktop and in the compact frame, the VPN
// refused on the TV.

import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import type { Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';

import { NESTED } from '../../web/src/test/subscriptionLayouts';
import { readJournal, selections, serveWithJournal, stopClient } from './core_journal';
import { setStoredTheme } from './layout_kit';
import {
  LIGHT_THEME_INDEX,
  VIEWPORTS,
  heldRequestThroughCore,
  keepScreenshot,
  launchBrowser,
  openApp,
  openSignedIn,
  scriptSubscription,
  startPanel,
  startStandIns,
  type Browser,
  type PanelStandIn,
  type ServeOptions,
  type Served,
  type StandIns,
} from './serve';

// Each case waits on events only; the bound is for a heavily loaded machine.
const CASE_MS = 300_000;
const WAIT = { timeout: 30_000 };

// The group names of the nested layout, as the page's own tables use them.
const G = NESTED;

/** One node of every protocol, Hong Kong and Japan by turns, as a provider writes them. */
const PROTOCOLS: [string, string][] = [
  ['ss', 'cipher: aes-128-gcm\n    password: pelio-test'],
  ['ssr', 'cipher: aes-128-cfb\n    password: pelio-test\n    obfs: plain\n    protocol: origin'],
  ['vmess', 'uuid: 6f1b7e40-8a44-4c3b-9d3c-2a5c2f6b9a11\n    alterId: 0\n    cipher: auto'],
  ['vless', 'uuid: 6f1b7e40-8a44-4c3b-9d3c-2a5c2f6b9a12\n    network: tcp'],
  ['trojan', 'password: pelio-test\n    sni: node.example'],
  ['hysteria2', 'password: pelio-test'],
  ['tuic', 'uuid: 6f1b7e40-8a44-4c3b-9d3c-2a5c2f6b9a13\n    password: pelio-test'],
  ['wireguard', 'private-key: cGVsaW8tdGVzdC1wcml2YXRlLWtleS0wMDAwMDAwMDA=\n    public-key: cGVsaW8tdGVzdC1wdWJsaWMta2V5LTAwMDAwMDAwMDA=\n    ip: 10.0.0.2'],
  ['socks5', 'udp: true'],
  ['http', 'tls: false'],
];

const nodeName = (protocol: string, index: number) => `${index % 2 === 0 ? '🇭🇰 香港' : '🇯🇵 日本'} ${protocol.toUpperCase()} 01`;
const NODES = PROTOCOLS.map(([protocol], index) => ({ name: nodeName(protocol, index), hk: index % 2 === 0 }));
const HK_TROJAN = nodeName('trojan', 4);
const JP_VLESS = nodeName('vless', 3);

function nestedSubscription(port: number): string {
  const q = (text: string) => JSON.stringify(text);
  const list = (names: string[]) => `[${names.map(q).join(', ')}]`;
  const lines = ['proxies:'];
  PROTOCOLS.forEach(([protocol, extra], index) => {
    lines.push(`  - name: ${q(nodeName(protocol, index))}`, `    type: ${protocol}`, '    server: 127.0.0.1', `    port: ${port}`, `    ${extra}`);
  });
  // The same name twice, as merged provider files have it: the client keeps the first.
  lines.push(`  - name: ${q(nodeName('ss', 0))}`, '    type: socks5', '    server: 127.0.0.1', `    port: ${port}`);
  const all = NODES.map((node) => node.name);
  lines.push(
    'proxy-groups:',
    `  - { name: ${q(G.top)}, type: select, proxies: ${list([G.auto, G.manual, G.failover, G.regions, 'DIRECT'])} }`,
    `  - { name: ${q(G.auto)}, type: url-test, url: "http://127.0.0.1:${port}/delay", interval: 300, proxies: ${list(all)} }`,
    `  - { name: ${q(G.manual)}, type: select, proxies: ${list(all)} }`,
    `  - { name: ${q(G.failover)}, type: fallback, url: "http://127.0.0.1:${port}/delay", interval: 300, proxies: ${list(all)} }`,
    `  - { name: ${q(G.regions)}, type: select, proxies: ${list([G.hk, G.jp])} }`,
    `  - { name: ${q(G.hk)}, type: select, proxies: ${list(NODES.filter((n) => n.hk).map((n) => n.name))} }`,
    `  - { name: ${q(G.jp)}, type: select, proxies: ${list(NODES.filter((n) => !n.hk).map((n) => n.name))} }`,
    `  - { name: ${q(G.fish)}, type: select, proxies: ${list([G.top, 'DIRECT', 'REJECT'])} }`,
    'rules:',
    '  - DOMAIN-SUFFIX,ads.example,REJECT',
    '  - DOMAIN-KEYWORD,tracker,REJECT',
    `  - MATCH,${G.fish}`,
  );
  return `${lines.join('\n')}\n`;
}

let standIns: StandIns;
let panel: PanelStandIn;

beforeAll(async () => {
  standIns = await startStandIns();
  panel = await startPanel();
  await scriptSubscription(nestedSubscription)({ standIns, panel });
});

afterAll(async () => {
  await panel?.close();
  await standIns?.close();
});

/** A client of its own, with the core's journal on before the core starts. */
const serveClient = (options: Omit<ServeOptions, 'standInPort' | 'panel'> = {}) => serveWithJournal({ standInPort: standIns.port, panel, ...options });

describe('a node chosen in a nested subscription', () => {
  let served: Served;
  let journal: string;
  let browser: Browser;

  beforeAll(async () => {
    ({ served, journal } = await serveClient());
    browser = await launchBrowser(VIEWPORTS.desktop);
  });

  afterAll(async () => {
    await browser?.close();
    await stopClient(served);
  });

  /** Double-clicks the node in its country and waits for "connected"; the selections it caused. */
  async function connectTo(page: Page, country: string, name: string) {
    const before = selections(journal).length;
    const row = page.locator(`[data-testid="country-row"][data-code="${country}"]`);
    await row.waitFor(WAIT);
    await row.click();
    await page.locator(`[data-testid="node-row"][data-name="${name}"]`).dblclick();
    const card = page.getByTestId('connection-card');
    await expect.poll(() => card.getAttribute('data-state'), WAIT).toBe('connected');
    return selections(journal).slice(before);
  }

  it('selects the steps from the MATCH group down that change, innermost first, and the node carries the traffic', async () => {
    const page = await openSignedIn(browser, served, 'desktop-main', WAIT);
    // From the inside out, and only what changes: the catch-all group enters the top selector
    // already; the top selector turns to the node selector last, once it holds the node.
    expect(await connectTo(page, 'HK', HK_TROJAN)).toEqual([
      [G.manual, HK_TROJAN],
      [G.top, G.manual],
    ]);
    expect(await page.getByTestId('connect-failure').count()).toBe(0);

    // A connection through the mixed port goes out through the chosen node.
    const status = await served.invoke<{ mixedPort: number }>('get_proxy_status');
    const end = heldRequestThroughCore(status.mixedPort, `http://127.0.0.1:${standIns.port}/held`);
    await expect
      .poll(() => readJournal(journal).find((line) => line.kind === 'connection')?.chains, WAIT)
      .toEqual([HK_TROJAN, G.manual, G.top, G.fish]);
    await expect.poll(() => page.getByTestId('status-bar').getAttribute('data-state'), WAIT).toBe('connected');
    await page.getByTestId('connection-time').waitFor(WAIT);
    await keepScreenshot(page, 'desktop-nested-subscription-connected-dark');
    end();
    standIns.releaseHeld();

    // In the light theme (a reload starts disconnected), another node of the other country.
    await page.getByTestId('disconnect-button').click();
    await setStoredTheme(page, LIGHT_THEME_INDEX);
    await page.getByTestId('desktop-main').waitFor(WAIT);
    expect(await connectTo(page, 'JP', JP_VLESS)).toEqual([[G.manual, JP_VLESS]]);
    await expect.poll(() => page.getByTestId('status-bar').getAttribute('data-state'), WAIT).toBe('connected');
    await page.getByTestId('connection-time').waitFor(WAIT);
    await keepScreenshot(page, 'desktop-nested-subscription-connected-light');
    await page.getByTestId('disconnect-button').click();
    await setStoredTheme(page, 0);
    await page.close();
  }, CASE_MS);
});

describe('a connect that fails says why', () => {
  let served: Served;
  let browser: Browser;
  let noSchemas: string;

  beforeAll(async () => {
    // No GSettings schemas anywhere: the desktop's proxy settings cannot be written, as on a
    // desktop without its settings service.
    noSchemas = mkdtempSync(join(tmpdir(), 'pelio-e2e-no-schemas-'));
    ({ served } = await serveClient({ env: { XDG_DATA_DIRS: noSchemas, GSETTINGS_SCHEMA_DIR: noSchemas } }));
    browser = await launchBrowser(VIEWPORTS.desktop);
  });

  afterAll(async () => {
    await browser?.close();
    await stopClient(served);
    rmSync(noSchemas, { recursive: true, force: true });
  });

  // The cause in the page's language; the back end's own text only under Details.
  const REFUSED_SENTENCE = 'The system proxy could not be set: the desktop did not accept the proxy settings.';

  async function failedConnect(page: Page, connectButton: string) {
    await page.getByTestId(connectButton).click();
    const notice = page.getByTestId('connect-failure');
    await notice.waitFor(WAIT);
    const message = await page.getByTestId('connect-failure-message').textContent();
    expect(message).toContain(REFUSED_SENTENCE);
    expect(await notice.textContent()).not.toContain('Failed to set system proxy');
    // The toast says the same.
    await expect.poll(() => page.locator('[data-toast-type="error"]').first().textContent(), WAIT).toContain(REFUSED_SENTENCE);
    return message;
  }

  it('desktop and compact: the card and a toast give the reason; details on demand; retry tries again', async () => {
    const page = await openSignedIn(browser, served, 'desktop-main', WAIT);
    const message = await failedConnect(page, 'connect-button');
    expect(await page.getByTestId('connection-card').getAttribute('data-state')).toBe('disconnected');
    expect(await page.getByTestId('status-bar').getAttribute('data-state')).toBe('disconnected');
    await page.getByTestId('connect-failure-toggle').click();
    const details = await page.getByTestId('connect-failure-details').textContent();
    expect(details).toContain('E3003');
    expect(details).toContain('Failed to set system proxy');
    await keepScreenshot(page, 'desktop-connect-failed-dark');

    // Retry runs the attempt again: the same reason comes back, as a new toast. The toasts shown
    // so far are marked rather than counted: they go on their own after a few seconds, which a
    // busy machine can spend before the retry's toast comes.
    await page.locator('[data-toast-type="error"]').evaluateAll((shown) => shown.forEach((toast) => toast.setAttribute('data-seen', '')));
    await page.getByTestId('connect-retry').click();
    await expect
      .poll(() => page.locator('[data-toast-type="error"]:not([data-seen])').first().textContent({ timeout: 1_000 }).catch(() => ''), WAIT)
      .toContain(REFUSED_SENTENCE);
    expect(await page.getByTestId('connect-failure-message').textContent()).toBe(message);

    await setStoredTheme(page, LIGHT_THEME_INDEX);
    await page.getByTestId('desktop-main').waitFor(WAIT);
    await failedConnect(page, 'connect-button');
    await keepScreenshot(page, 'desktop-connect-failed-light');

    // The compact frame of a narrow window.
    await page.setViewportSize(VIEWPORTS.compact);
    await page.reload();
    await page.getByTestId('mobile-dashboard').waitFor(WAIT);
    await failedConnect(page, 'compact-connect-button');
    await keepScreenshot(page, 'compact-connect-failed-light');
    await setStoredTheme(page, 0);
    await page.getByTestId('mobile-dashboard').waitFor(WAIT);
    await failedConnect(page, 'compact-connect-button');
    await keepScreenshot(page, 'compact-connect-failed-dark');
    await page.close();
  }, CASE_MS);
});

describe('a TV connect that fails says why', () => {
  let served: Served;
  let browser: Browser;

  beforeAll(async () => {
    ({ served } = await serveClient({ platform: 'tv' }));
    browser = await launchBrowser(VIEWPORTS.tv);
  });

  afterAll(async () => {
    await browser?.close();
    await stopClient(served);
  });

  async function signInTv(page: Page) {
    await page.locator('[data-testid="tv-layout"], [data-testid="tv-login-form"]').first().waitFor(WAIT);
    if (await page.getByTestId('tv-login-form').isVisible()) {
      await page.getByTestId('tv-email').fill(panel.demo.email);
      await page.getByTestId('tv-password').fill(panel.demo.password);
      await page.keyboard.press('Enter');
    }
    await page.getByTestId('tv-layout').waitFor(WAIT);
  }

  it('the card says the VPN refused, its own words on demand, with a retry the remote reaches', async () => {
    // Here the VPN plugin refuses to start: its own words are what the card's details must say.
    const refusal = await served.invoke('plugin:vpn|startVpn', { nodeName: null, configContent: '' }).then(
      () => null,
      (error: Error) => error.message,
    );
    expect(refusal).toBeTruthy();
    const page = await openApp(browser, served);
    await signInTv(page);
    for (const theme of ['dark', 'light'] as const) {
      await page.locator('[data-focus-key="connection-btn"]').click();
      await page.getByTestId('connect-failure').waitFor(WAIT);
      expect(await page.getByTestId('connect-failure-message').textContent()).toBe('Connection failed');
      await page.getByTestId('connect-failure-toggle').click();
      expect(await page.getByTestId('connect-failure-details').textContent()).toContain(refusal);
      await page.getByTestId('connect-failure-toggle').click();
      await expect.poll(() => page.locator('[data-toast-type="error"]').count(), WAIT).toBeGreaterThan(0);
      expect(await page.getByTestId('connect-retry').getAttribute('data-tv-focusable')).toBe('');
      await keepScreenshot(page, `tv-connect-failed-${theme}`);
      if (theme === 'dark') {
        await setStoredTheme(page, LIGHT_THEME_INDEX);
        await signInTv(page);
      }
    }
    await setStoredTheme(page, 0);
    await page.close();
  }, CASE_MS);
});
