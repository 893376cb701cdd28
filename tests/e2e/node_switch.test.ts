// Switching nodes while connected, end to end on `pelio --serve` with the panel stand-in and the
// stand-in core: a switch the core refuses leaves the traffic, the screen and the system proxy on
// the previous node together; a node chosen while a connect runs is the one connected in the end.
// And the node list says what it found: a subscription refresh with the panel down says it failed,
// and a delay test in which every node failed shows them as failed.

import { createServer, type Server } from 'node:net';

import type { Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';

import { connections, selections, serveWithJournal, stopClient } from './core_journal';
import { cardState, nodeRow, openCountry, setStoredTheme } from './layout_kit';
import {
  LIGHT_THEME_INDEX,
  VIEWPORTS,
  heldRequestThroughCore,
  keepScreenshot,
  launchBrowser,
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

const CASE_MS = 300_000;
const WAIT = { timeout: 30_000 };

const HK1 = '🇭🇰 香港 01';
const HK2 = '🇭🇰 香港 02';
const JP1 = '🇯🇵 日本 01';
const JP2 = '🇯🇵 日本 02';

/** MATCH -> Catch -> Top -> a selector of Hong Kong nodes and one of Japan nodes, on `port`. */
function layeredSubscription(port: number): string {
  const q = (text: string) => JSON.stringify(text);
  const lines = ['proxies:'];
  for (const name of [HK1, HK2, JP1, JP2]) {
    lines.push(`  - { name: ${q(name)}, type: ss, server: 127.0.0.1, port: ${port}, cipher: aes-128-gcm, password: pelio-test }`);
  }
  lines.push(
    'proxy-groups:',
    '  - { name: Catch, type: select, proxies: [Top, DIRECT] }',
    '  - { name: Top, type: select, proxies: [GroupHK, GroupJP] }',
    `  - { name: GroupHK, type: select, proxies: [${q(HK1)}, ${q(HK2)}] }`,
    `  - { name: GroupJP, type: select, proxies: [${q(JP1)}, ${q(JP2)}] }`,
    'rules:',
    '  - MATCH,Catch',
  );
  return `${lines.join('\n')}\n`;
}

/** The chain of the latest connection through the mixed port. */
const lastChain = (file: string) => connections(file).at(-1)?.chains;

let standIns: StandIns;

beforeAll(async () => {
  standIns = await startStandIns();
});

afterAll(async () => {
  await standIns?.close();
});

/**
 * For the enclosing `describe`: a panel handing out `subscription`, a client whose core runs
 * `script`, and a browser; all stopped after it.
 */
function useSwitchClient(
  subscription: (port: number) => string,
  script: Record<string, unknown> = {},
  serve: () => Omit<ServeOptions, 'standInPort' | 'panel'> = () => ({}),
) {
  const client = {} as { panel: PanelStandIn; served: Served; journal: string; browser: Browser };
  beforeAll(async () => {
    client.panel = await startPanel();
    await scriptSubscription(subscription)({ standIns, panel: client.panel });
    Object.assign(client, await serveWithJournal({ ...serve(), standInPort: standIns.port, panel: client.panel }, script));
    client.browser = await launchBrowser(VIEWPORTS.desktop);
  });
  afterAll(async () => {
    await client.browser?.close();
    await stopClient(client.served);
    await client.panel?.close();
  });
  return client;
}

/** The connection goes out through `chain` (node first), as the core journals it. */
async function trafficGoesThrough(served: Served, journal: string, chain: string[]) {
  const status = await served.invoke<{ mixedPort: number }>('get_proxy_status');
  const before = connections(journal).length;
  const end = heldRequestThroughCore(status.mixedPort, `http://127.0.0.1:${standIns.port}/held`);
  await expect.poll(() => connections(journal).length, WAIT).toBeGreaterThan(before);
  expect(lastChain(journal)).toEqual(chain);
  end();
  standIns.releaseHeld();
}

describe('a node switch the core refuses while connected', () => {
  // The Japan selector refuses every choice, as a core does for a member it lost on a reload.
  const client = useSwitchClient(layeredSubscription, {
    responses: [{ method: 'PUT', path: '/proxies/GroupJP', status: 400, body: '{"message":"proxy not exist"}' }],
  });

  it('keeps the traffic, the screen and the system proxy on the previous node, and says the switch failed', async () => {
    const { served, journal, browser } = client;
    const page = await openSignedIn(browser, served, 'desktop-main', WAIT);
    await openCountry(page, 'HK');
    await nodeRow(page, HK1).dblclick();
    await expect.poll(() => cardState(page), WAIT).toBe('connected');
    expect(served.systemProxyMode()).toBe('manual');
    await trafficGoesThrough(served, journal, [HK1, 'GroupHK', 'Top', 'Catch']);
    const before = selections(journal).length;

    for (const theme of ['dark', 'light'] as const) {
      await openCountry(page, 'JP');
      await nodeRow(page, JP2).dblclick();
      await page.getByTestId('connect-failure').waitFor(WAIT);
      expect(await cardState(page)).toBe('connected');
      expect(await page.getByTestId('connection-title').textContent()).toContain('香港 01');
      expect(await page.getByTestId('connect-failure').textContent()).toContain('Could not switch node');
      // The step that failed, in the page's words; the core's own only under Details.
      expect(await page.getByTestId('connect-failure-message').textContent()).toBe('Could not select the node');
      await page.getByTestId('connect-failure-toggle').click();
      expect(await page.getByTestId('connect-failure-details').textContent()).toContain('proxy not exist');
      await page.getByTestId('connect-failure-toggle').click();
      await expect.poll(() => page.getByTestId('status-bar').getAttribute('data-state'), WAIT).toBe('connected');
      // The system agrees with the screen: the proxy stays on, and the traffic on Hong Kong 01.
      expect(served.systemProxyMode()).toBe('manual');
      await trafficGoesThrough(served, journal, [HK1, 'GroupHK', 'Top', 'Catch']);
      await keepScreenshot(page, `desktop-switch-failed-${theme}`);
      if (theme === 'dark') {
        await setStoredTheme(page, LIGHT_THEME_INDEX);
        await page.getByTestId('desktop-main').waitFor(WAIT);
        // A reload starts disconnected: connect Hong Kong 01 again.
        await openCountry(page, 'HK');
        await nodeRow(page, HK1).dblclick();
        await expect.poll(() => cardState(page), WAIT).toBe('connected');
      }
    }
    // Only the refused inner selection was asked for each time: the route's outer group, which
    // carries the traffic, was never turned towards the Japan selector.
    expect(selections(journal).slice(before).filter(([group]) => group !== 'GroupJP')).toEqual([]);
    await page.getByTestId('disconnect-button').click();
    await expect.poll(() => served.systemProxyMode(), WAIT).toBe('none');
    await setStoredTheme(page, 0);
    await page.close();
  }, CASE_MS);
});

describe('a node chosen while a connect runs', () => {
  const client = useSwitchClient(layeredSubscription);

  it('is the one connected once the running attempt ends', async () => {
    const { served, journal, browser } = client;
    const page = await openSignedIn(browser, served, 'desktop-main', WAIT);
    await openCountry(page, 'HK');
    await nodeRow(page, HK2).dblclick();
    await expect.poll(() => cardState(page), WAIT).toBe('connecting');
    await openCountry(page, 'JP');
    await nodeRow(page, JP1).dblclick();
    await expect.poll(() => page.getByTestId('connection-title').textContent(), WAIT).toContain('日本 01');
    await expect.poll(() => cardState(page), WAIT).toBe('connected');
    expect(selections(journal).at(-1)).toEqual(['Top', 'GroupJP']);
    await trafficGoesThrough(served, journal, [JP1, 'GroupJP', 'Top', 'Catch']);
    await page.getByTestId('disconnect-button').click();
    await page.close();
  }, CASE_MS);
});

describe('the node list says what it found', () => {
  // The nodes' server: listening, the delay tests reach it; closed, every one of them fails.
  const nodesServer: Server = createServer((socket) => socket.destroy());
  let nodesPort = 0;

  beforeAll(async () => {
    await new Promise<void>((resolve) => nodesServer.listen(0, '127.0.0.1', resolve));
    nodesPort = (nodesServer.address() as { port: number }).port;
  });
  afterAll(async () => {
    if (nodesServer.listening) await new Promise((resolve) => nodesServer.close(resolve));
  });
  // The test address is the nodes' server too: with it closed the core's own DIRECT fails as well,
  // as it does for a machine that lost its network, and not one entry of the test answers.
  const client = useSwitchClient(
    () => layeredSubscription(nodesPort),
    {},
    () => ({ env: { PELIO_DELAY_TEST_URL: `http://127.0.0.1:${nodesPort}/delay` } }),
  );

  const rowTexts = (page: Page) => page.locator('[data-testid="node-row"]').allTextContents();

  it('a delay test in which every node failed shows them failed, not the delays before', async () => {
    const page = await openSignedIn(client.browser, client.served, 'desktop-main', WAIT);
    await openCountry(page, 'HK');
    await page.getByLabel('Test latency').click();
    await expect.poll(async () => (await rowTexts(page)).every((text) => /\d+ms/.test(text)), WAIT).toBe(true);

    await new Promise((resolve) => nodesServer.close(resolve));
    await page.getByLabel('Test latency').click();
    await expect.poll(async () => (await rowTexts(page)).every((text) => text.includes('Timeout') && !/\d+ms/.test(text)), WAIT).toBe(true);
    expect(await rowTexts(page)).toHaveLength(2);
    await page.close();
  }, CASE_MS);

  it('a refresh with the panel down says it failed, with a retry', async () => {
    const page = await openSignedIn(client.browser, client.served, 'desktop-main', WAIT);
    await page.locator('[data-testid="country-row"]').first().waitFor(WAIT);
    await client.panel.close();
    for (const theme of ['dark', 'light'] as const) {
      await page.getByLabel('Update nodes').click();
      const notice = page.getByTestId('refresh-failure');
      await notice.waitFor(WAIT);
      expect(await notice.textContent()).toContain('Could not update the subscription');
      expect((await page.getByTestId('refresh-failure-message').textContent())?.length).toBeGreaterThan(0);
      // The list stays as it was.
      expect(await page.locator('[data-testid="country-row"]').count()).toBeGreaterThan(0);
      // The retry tries again and fails again, saying so still.
      await page.getByTestId('refresh-retry').click();
      await expect.poll(() => page.getByTestId('refresh-retry').isEnabled(), WAIT).toBe(true);
      await notice.waitFor(WAIT);
      await keepScreenshot(page, `desktop-refresh-failed-${theme}`);
      if (theme === 'dark') {
        await setStoredTheme(page, LIGHT_THEME_INDEX);
        await page.getByTestId('desktop-main').waitFor(WAIT);
        await page.locator('[data-testid="country-row"]').first().waitFor(WAIT);
      }
    }
    await setStoredTheme(page, 0);
    await page.close();
  }, CASE_MS);
});
