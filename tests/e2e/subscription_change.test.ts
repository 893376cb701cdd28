// A subscription that changes while connected, end to end on `pelio --serve` with the panel
// stand-in and the stand-in core: the provider replaces its 400 nodes by 6 others, the user updates
// the node list, and then a node of the new list can be chosen at once, and a Disconnect and Connect
// runs on the new nodes too. Each time the core's own groups (read from its controller) name the
// new nodes only, and traffic passes through the mixed port.

import { readFileSync } from 'node:fs';
import { join } from 'node:path';

import type { Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';

import { connections, serveWithJournal, stopClient } from './core_journal';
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
  type Served,
  type StandIns,
} from './serve';

const CASE_MS = 300_000;
const WAIT = { timeout: 30_000 };

interface Country {
  code: string;
  name: string;
}

const OLD_COUNTRIES: Country[] = [
  { code: 'HK', name: '🇭🇰 香港' },
  { code: 'JP', name: '🇯🇵 日本' },
  { code: 'US', name: '🇺🇸 美国' },
  { code: 'SG', name: '🇸🇬 新加坡' },
];

/**
 * A provider's file as they come: `count` nodes spread over the countries (each with a `port:`),
 * one selector of nodes per country, a selector of those groups, and MATCH -> a selector of that
 * one and DIRECT. The group names stay the same from one file to the next; the nodes do not.
 */
function providerFile(port: number, countries: Country[], count: number, prefix: string): { yaml: string; nodes: string[] } {
  const q = (text: string) => JSON.stringify(text);
  const byCountry = new Map<string, string[]>(countries.map((country) => [country.code, []]));
  const nodes: string[] = [];
  for (let i = 0; i < count; i += 1) {
    const country = countries[i % countries.length];
    const name = `${country.name} ${prefix}${String(Math.floor(i / countries.length) + 1).padStart(3, '0')}`;
    byCountry.get(country.code)!.push(name);
    nodes.push(name);
  }
  const lines = ['port: 7899', 'proxies:'];
  for (const name of nodes) {
    lines.push(`  - { name: ${q(name)}, type: ss, server: 127.0.0.1, port: ${port}, cipher: aes-128-gcm, password: pelio-test }`);
  }
  lines.push('proxy-groups:', '  - { name: Catch, type: select, proxies: [Top, DIRECT] }');
  lines.push(`  - { name: Top, type: select, proxies: [${countries.map((country) => `Group${country.code}`).join(', ')}] }`);
  for (const country of countries) {
    lines.push(`  - { name: Group${country.code}, type: select, proxies: [${byCountry.get(country.code)!.map(q).join(', ')}] }`);
  }
  lines.push('rules:', '  - MATCH,Catch');
  return { yaml: `${lines.join('\n')}\n`, nodes };
}

/** What the core itself has now: every proxy and group it knows, read from its controller. */
async function coreProxies(served: Served): Promise<Record<string, { type: string; all?: string[] }>> {
  const runtime = readFileSync(join(served.appDataDir, 'runtime.yaml'), 'utf8');
  const controller = /^external-controller:\s*'?([^'\s]+)'?\s*$/m.exec(runtime)?.[1];
  const secret = /^secret:\s*'?([^'\s]+)'?\s*$/m.exec(runtime)?.[1];
  expect(controller).toBeTruthy();
  const response = await fetch(`http://${controller}/proxies`, { headers: secret ? { Authorization: `Bearer ${secret}` } : {} });
  expect(response.status).toBe(200);
  return ((await response.json()) as { proxies: Record<string, { type: string; all?: string[] }> }).proxies;
}

const BUILT_IN = new Set(['DIRECT', 'REJECT', 'REJECT-DROP', 'PASS', 'COMPATIBLE', 'GLOBAL']);

/** The core's groups name the nodes of `nodes` only, every one of them, and no node of `gone` is left. */
async function coreHasOnly(served: Served, nodes: string[], gone: string[]) {
  const proxies = await coreProxies(served);
  const groups = Object.entries(proxies).filter(([, info]) => Array.isArray(info.all));
  const named = new Set(groups.flatMap(([, info]) => info.all!).filter((member) => !BUILT_IN.has(member) && !(member in proxies && Array.isArray(proxies[member].all))));
  expect([...named].sort()).toEqual([...nodes].sort());
  expect(gone.filter((name) => name in proxies)).toEqual([]);
}

let standIns: StandIns;
let panel: PanelStandIn;
let served: Served;
let journal: string;
let browser: Browser;

beforeAll(async () => {
  standIns = await startStandIns();
  panel = await startPanel();
}, CASE_MS);

afterAll(async () => {
  await browser?.close();
  await stopClient(served);
  await panel?.close();
  await standIns?.close();
}, CASE_MS);

/** A request through the mixed port passes; the chain it took (node first), as the core journals it. */
async function trafficChain(): Promise<string[] | undefined> {
  const status = await served.invoke<{ mixedPort: number }>('get_proxy_status');
  const before = connections(journal).length;
  const end = heldRequestThroughCore(status.mixedPort, `http://127.0.0.1:${standIns.port}/held`);
  await expect.poll(() => connections(journal).length, WAIT).toBeGreaterThan(before);
  const chain = connections(journal).at(-1)?.chains;
  end();
  standIns.releaseHeld();
  return chain;
}

/** The panel hands out `yaml` from now on, and the user presses the node list's update. */
async function providerChangesTo(page: Page, yaml: string, firstCode: string) {
  await panel.clearScript();
  await scriptSubscription(() => yaml)({ standIns, panel });
  await page.getByLabel('Update nodes').click();
  await page.locator(`[data-testid="country-row"][data-code="${firstCode}"]`).waitFor(WAIT);
}

describe('a subscription that changes while connected', () => {
  it('reaches the running core: a node of the new list is chosen at once, and Disconnect and Connect run on the new nodes', async () => {
    const old = providerFile(standIns.port, OLD_COUNTRIES, 400, '');
    await scriptSubscription(() => old.yaml)({ standIns, panel });
    ({ served, journal } = await serveWithJournal({ standInPort: standIns.port, panel }));
    browser = await launchBrowser(VIEWPORTS.desktop);
    const page = await openSignedIn(browser, served, 'desktop-main', WAIT);

    const hk1 = old.nodes[0];
    await openCountry(page, 'HK');
    await nodeRow(page, hk1).dblclick();
    await expect.poll(() => cardState(page), WAIT).toBe('connected');
    expect(await trafficChain()).toEqual([hk1, 'GroupHK', 'Top', 'Catch']);

    // The provider now has six nodes in two other countries.
    const fresh = providerFile(standIns.port, [{ code: 'DE', name: '🇩🇪 德国' }, { code: 'GB', name: '🇬🇧 英国' }], 6, 'N');
    await providerChangesTo(page, fresh.yaml, 'DE');
    expect(await page.locator('[data-testid="country-row"][data-code="HK"]').count()).toBe(0);
    // Until a node is chosen the connection goes on as it was.
    expect(await cardState(page)).toBe('connected');

    // (a) A node of the new list, chosen while connected.
    const de2 = fresh.nodes[2];
    await openCountry(page, 'DE');
    await nodeRow(page, de2).dblclick();
    await expect.poll(() => page.getByTestId('connection-title').textContent(), WAIT).toContain('德国 N002');
    await expect.poll(() => cardState(page), WAIT).toBe('connected');
    expect(await page.getByTestId('connect-failure').count()).toBe(0);
    await coreHasOnly(served, fresh.nodes, old.nodes);
    expect(await trafficChain()).toEqual([de2, 'GroupDE', 'Top', 'Catch']);
    expect(served.systemProxyMode()).toBe('manual');
    await keepScreenshot(page, 'desktop-new-subscription-node-dark');

    // (b) Another change, then Disconnect and Connect (the core's own choice).
    const third = providerFile(standIns.port, [{ code: 'FR', name: '🇫🇷 法国' }], 5, 'T');
    await providerChangesTo(page, third.yaml, 'FR');
    await page.getByTestId('disconnect-button').click();
    await expect.poll(() => cardState(page), WAIT).toBe('disconnected');
    await page.getByTestId('connect-button').click();
    await expect.poll(() => cardState(page), WAIT).toBe('connected');
    await coreHasOnly(served, third.nodes, [...old.nodes, ...fresh.nodes]);
    const chain = await trafficChain();
    expect(chain?.slice(1)).toEqual(['GroupFR', 'Top', 'Catch']);
    expect(third.nodes).toContain(chain?.[0]);
    expect(await page.getByTestId('connection-title').textContent()).not.toMatch(/德国|香港/);
    await keepScreenshot(page, 'desktop-new-subscription-auto-dark');

    // The same screen in the light theme (a reload of the pages starts disconnected).
    await setStoredTheme(page, LIGHT_THEME_INDEX);
    await page.getByTestId('desktop-main').waitFor(WAIT);
    await page.getByTestId('connect-button').click();
    await expect.poll(() => cardState(page), WAIT).toBe('connected');
    await keepScreenshot(page, 'desktop-new-subscription-auto-light');
    await setStoredTheme(page, 0);
    await page.close();
  }, CASE_MS);
});
