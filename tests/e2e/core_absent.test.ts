// What the client says and does about the core's absence or its port, end to end on `pelio --serve`
// with the panel stand-in and the stand-in core: a delay test with no core is refused at once and
// the node list says so in the chosen language (English and Russian); the row of nodes of no
// known country is named in the chosen language; and with 127.0.0.1:7890 held by another
// program, the in-app browser goes through the port the core took instead. And a running delay
// test says how many nodes are done.

import type { Page } from 'playwright-core';
import { describe, expect, it } from 'vitest';

import { lookupText } from '../../web/src/shell/i18n/translations';
import {
  LIGHT_THEME_INDEX,
  holdPort,
  keepScreenshot,
  openSignedIn,
  scriptSubscription,
  useClient,
  type Served,
} from './serve';

const CASE_MS = 180_000;
const WAIT = { timeout: 30_000 };
const CJK = /[\u3040-\u30ff\u3400-\u4dbf\u4e00-\u9fff\uf900-\ufaff]/;

/** Two nodes in Japan and one whose name names no country. */
const subscription = (port: number) => `proxies:
  - { name: "🇯🇵 日本 01", type: socks5, server: 127.0.0.1, port: ${port} }
  - { name: "🇯🇵 日本 02", type: socks5, server: 127.0.0.1, port: ${port} }
  - { name: "节点 X", type: socks5, server: 127.0.0.1, port: ${port} }
proxy-groups:
  - { name: Proxy, type: select, proxies: ["🇯🇵 日本 01", "🇯🇵 日本 02", "节点 X"] }
rules:
  - MATCH,Proxy
`;

async function setLanguage(page: Page, language: string, theme: number) {
  await page.evaluate(
    ([code, index]) => {
      localStorage.setItem('Pelio-language', code as string);
      localStorage.setItem('Pelio-theme-index', String(index));
    },
    [language, theme],
  );
  await page.reload();
  await page.getByTestId('desktop-main').waitFor(WAIT);
}

/** The page starts the core by itself once it has nodes: that start is waited for, then stopped. */
async function stopTheCore(page: Page, served: Served) {
  await page.locator('[data-testid="country-row"]').first().waitFor(WAIT);
  await expect.poll(async () => (await served.invoke<{ running: boolean }>('get_core_status')).running, WAIT).toBe(true);
  await served.invoke('stop_core');
}

describe('with no core', () => {
  const client = useClient({ prepare: scriptSubscription(subscription) });

  it('a delay test is refused at once, and the node list says why in the chosen language', async () => {
    const { served, browser } = client;
    const page = await openSignedIn(browser, served, 'desktop-main', WAIT);
    await stopTheCore(page, served);

    const started = Date.now();
    const refusal = await served.invoke('test_all_delay', {}).then(
      () => null,
      (error: Error) => JSON.parse(error.message) as { code: string; category: string },
    );
    expect(Date.now() - started).toBeLessThan(1000);
    expect(refusal).toMatchObject({ code: 'E1003', category: 'core' });

    for (const [language, theme] of [
      ['en', 0],
      ['ru', LIGHT_THEME_INDEX],
    ] as const) {
      await setLanguage(page, language, theme);
      await stopTheCore(page, served);  // the reload started it again
      await page.getByRole('button', { name: lookupText('test_delays', language) }).click();
      const failure = page.getByTestId('delay-failure');
      await expect.poll(() => failure.textContent(), WAIT).toBe(lookupText('delay_core_not_running', language));
      // Every country row in the chosen language: the nodes of no known country too.
      const rows = await page.locator('[data-testid="country-row"]').allTextContents();
      expect(rows.some((row) => row.includes(lookupText('country_other', language)))).toBe(true);
      expect(rows.filter((row) => CJK.test(row))).toEqual([]);
      await keepScreenshot(page, `desktop-delay-no-core-${language}-${theme === 0 ? 'dark' : 'light'}`);
    }
    await setLanguage(page, 'en', 0);
    await page.close();
  }, CASE_MS);
});

describe('with 127.0.0.1:7890 held by another program', () => {
  holdPort(7890);
  const client = useClient({ prepare: scriptSubscription(subscription) });

  it("the in-app browser's proxy port is the core's mixed port", async () => {
    const { served, browser } = client;
    const page = await openSignedIn(browser, served, 'desktop-main', WAIT);
    await page.locator('[data-testid="country-row"]').first().waitFor(WAIT);
    await page.getByTestId('connect-button').click();
    await expect.poll(() => page.getByTestId('connection-card').getAttribute('data-state'), WAIT).toBe('connected');
    const status = await served.invoke<{ mixedPort: number; mixedPortInUse?: number }>('get_proxy_status');
    expect(status.mixedPort).not.toBe(7890);
    expect(status.mixedPortInUse).toBe(7890);
    // A reloaded page finds the connection, or is connected again.
    const connectedAgain = async () => {
      const card = page.getByTestId('connection-card');
      await page.locator('[data-testid="country-row"]').first().waitFor(WAIT);
      await expect.poll(() => card.getAttribute('data-state'), WAIT).toMatch(/^(connected|disconnected)$/);
      if ((await card.getAttribute('data-state')) === 'disconnected') await page.getByTestId('connect-button').click();
      await expect.poll(() => card.getAttribute('data-state'), WAIT).toBe('connected');
    };
    // Connect says which port is in use and which one the proxy took instead.
    const notice = page.getByTestId('port-in-use-notice');
    await notice.waitFor(WAIT);
    expect(await notice.textContent()).toBe(`Port 7890 is in use by another program, so Pelio's proxy listens on port ${status.mixedPort}.`);
    await keepScreenshot(page, 'desktop-port-in-use-dark');
    for (const [language, theme, name] of [['ru', 0, 'ru-dark'], ['ru', LIGHT_THEME_INDEX, 'ru-light'], ['en', LIGHT_THEME_INDEX, 'light']] as const) {
      await setLanguage(page, language, theme);
      await connectedAgain();
      await notice.waitFor(WAIT);
      if (language === 'ru') expect(await notice.textContent()).toBe(`Порт 7890 занят другой программой, поэтому прокси Pelio слушает порт ${status.mixedPort}.`);
      await keepScreenshot(page, `desktop-port-in-use-${name}`);
    }
    await setLanguage(page, 'en', 0);
    await connectedAgain();
    const config = await served.invoke<{ proxy_host: string; proxy_port: number }>('get_browser_config');
    expect(config).toMatchObject({ proxy_host: '127.0.0.1', proxy_port: status.mixedPort });
    const check = await served.invoke<{ available: boolean }>('check_browser_proxy');
    expect(check.available).toBe(true);

    await page.getByTestId('disconnect-button').click();
    await expect.poll(() => served.systemProxyMode(), WAIT).toBe('none');
    await page.close();
  }, CASE_MS);
});

describe('a running delay test', () => {
  // Two nodes answer at once, the third only after a while: the test stands one short meanwhile.
  const slowSubscription = (port: number) => `proxies:
  - { name: "JP Tokyo 1", type: socks5, server: 127.0.0.1, port: ${port} }
  - { name: "JP Tokyo 2", type: socks5, server: 127.0.0.1, port: ${port} }
  - { name: "JP Osaka 3", type: socks5, server: 127.0.0.1, port: ${port} }
proxy-groups:
  - { name: Proxy, type: select, proxies: ["JP Tokyo 1", "JP Tokyo 2", "JP Osaka 3"] }
rules:
  - MATCH,Proxy
`;
  const answers = [
    { method: 'GET', path: '/proxies/JP%20Tokyo%201/delay', body: '{"delay":40}' },
    { method: 'GET', path: '/proxies/JP%20Tokyo%202/delay', body: '{"delay":60}' },
    { method: 'GET', path: '/proxies/JP%20Osaka%203/delay', body: '{"delay":90}', delay_ms: 8000 },
  ];
  const client = useClient({ prepare: scriptSubscription(slowSubscription), coreScript: { responses: answers }, timeoutMs: CASE_MS });

  it('shows how many nodes are done', async () => {
    const { served, browser } = client;
    const page = await openSignedIn(browser, served, 'desktop-main', WAIT);
    const progress = page.getByTestId('delay-progress');
    // The automatic test after sign-in, or the one asked for here.
    await page.locator('[data-testid="country-row"]').first().waitFor(WAIT);
    const button = page.getByRole('button', { name: lookupText('test_delays', 'en') });
    if (await button.isEnabled()) await button.click();
    // Every plain entry of the core is measured (its built-in DIRECT and REJECT too): all but the
    // slow node are done while it is measured.
    const shown = async () => {
      const match = /^Testing (\d+) \/ (\d+)$/.exec((await progress.textContent({ timeout: 1000 }).catch(() => '')) ?? '');
      return match ? Number(match[2]) - Number(match[1]) : null;
    };
    await expect.poll(shown, WAIT).toBe(1);
    await keepScreenshot(page, 'desktop-delay-progress-dark');
    await expect.poll(() => progress.count(), WAIT).toBe(0);
    expect(await page.getByTestId('fastest-delay').textContent()).toBe('40ms');
    await page.close();
  }, CASE_MS);
});
