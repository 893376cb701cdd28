// A hostile subscription's node names on the desktop node panel: names carrying a right-to-left
// override, isolates and a terminal colour sequence are shown with those characters written out,
// never acting on the text, while the node is still selected in the core by its real name. Names
// the file gives again, with another protocol, show once, as the first proxy of the name: the
// core holds only that one.

import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

import type { Page } from 'playwright-core';
import { beforeAll, describe, expect, it } from 'vitest';

import {
  LIGHT_THEME_INDEX,
  keepScreenshot,
  openSignedIn,
  scriptSubscription,
  useClient,
  type Browser,
  type Served,
} from './serve';

const CASE_MS = 180_000;
const WAIT = { timeout: 20_000 };

const SPOOFED = [
  { name: '香港 01', shown: '香港 01' },
  // Reads as "香港 VIP exe.jpg" when the override acts.
  { name: '香港 VIP \u202egpj.exe', shown: '香港 VIP \\u{202e}gpj.exe' },
  { name: '香港 \u001b[31m02\u001b[0m', shown: '香港 \\u{1b}[31m02\\u{1b}[0m' },
  { name: '香港 \u2067免费\u2069 03', shown: '香港 \\u{2067}免费\\u{2069} 03' },
];

function subscription(port: number): string {
  const quoted = (text: string) => JSON.stringify(text);
  const lines = ['proxies:'];
  for (const node of SPOOFED) lines.push(`  - { name: ${quoted(node.name)}, type: socks5, server: 127.0.0.1, port: ${port} }`);
  for (const node of SPOOFED.slice(0, 2)) lines.push(`  - { name: ${quoted(node.name)}, type: http, server: 127.0.0.1, port: ${port} }`);
  lines.push('proxy-groups:');
  lines.push(`  - { name: Proxy, type: select, proxies: [${SPOOFED.map((node) => quoted(node.name)).join(', ')}] }`);
  lines.push('rules:');
  lines.push('  - MATCH,Proxy');
  return `${lines.join('\n')}\n`;
}

let served: Served;
let browser: Browser;
let journalFile: string;

useClient({ prepare: scriptSubscription(subscription) }, (client) => ({ served, browser } = client));

beforeAll(async () => {
  mkdirSync(served.appDataDir, { recursive: true });
  journalFile = join(served.appDataDir, 'core-double-journal.jsonl');
  writeFileSync(join(served.appDataDir, 'core-double.json'), JSON.stringify({ responses: [], journal: journalFile }));
});

const selections = () =>
  existsSync(journalFile)
    ? readFileSync(journalFile, 'utf8')
        .split('\n')
        .filter(Boolean)
        .map((line) => JSON.parse(line) as { method?: string; target?: string; body?: string })
        .filter((line) => line.method === 'PUT' && line.target === '/proxies/Proxy')
        .map((line) => (JSON.parse(line.body ?? '{}') as { name?: string }).name)
    : [];

async function openNodes(page: Page) {
  await page.getByTestId('country-row').first().waitFor(WAIT);
  await page.getByTestId('country-row').first().click();
  await page.getByTestId('node-row').first().waitFor(WAIT);
}

describe('node names from a hostile subscription', () => {
  it('are shown with their acting characters written out and select the real node', async () => {
    const page = await openSignedIn(browser, served, 'desktop-main', WAIT);
    await openNodes(page);

    const rows = page.getByTestId('node-row');
    expect(await rows.evaluateAll((list) => list.map((row) => row.getAttribute('data-name')))).toEqual(SPOOFED.map((node) => node.name));
    const shown = await rows.evaluateAll((list) => list.map((row) => row.querySelector('[data-node-name]')?.textContent ?? ''));
    expect(shown).toEqual(SPOOFED.map((node) => node.shown));
    const protocols = await rows.evaluateAll((list) => list.map((row) => row.querySelector('span')?.textContent ?? ''));
    expect(protocols).toEqual(SPOOFED.map(() => 'SOCKS5'));
    for (const text of shown) expect(text).not.toMatch(/[\u0000-\u001f\u202a-\u202e\u2066-\u2069]/);
    // Its tooltip says the name written out too.
    await rows.nth(1).locator('[data-node-name]').hover();
    expect(await page.getByRole('tooltip').textContent()).toBe(SPOOFED[1].shown);
    await keepScreenshot(page, 'desktop-node-names-spoofed-dark');

    // The spoofed node is still the one the core selects, by its name as the subscription has it.
    await rows.nth(1).hover();
    await rows.nth(1).getByRole('button').click();
    await expect.poll(selections, { timeout: 60_000 }).toContain(SPOOFED[1].name);

    await page.evaluate((value) => localStorage.setItem('Pelio-theme-index', String(value)), LIGHT_THEME_INDEX);
    await page.reload();
    await page.getByTestId('desktop-main').waitFor(WAIT);
    await openNodes(page);
    expect(await page.getByTestId('node-row').evaluateAll((list) => list.map((row) => row.querySelector('[data-node-name]')?.textContent ?? ''))).toEqual(
      SPOOFED.map((node) => node.shown),
    );
    await keepScreenshot(page, 'desktop-node-names-spoofed-light');
    await page.close();
  }, CASE_MS);
});
