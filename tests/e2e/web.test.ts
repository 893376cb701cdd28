// The embedded web UI as a browser sees it through `pelio --serve`.

import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';

import { readClientLog, testProfileLogKey } from './client_log';
import { launchBrowser, startServe, type Browser, type Served } from './serve';

let served: Served;
let browser: Browser;

// PELIO_PLATFORM picks the TV layout. Its start-up asks for the remote configuration, which a
// dead loopback address refuses at once, so the start-up error shows in the chosen language.
beforeAll(async () => {
  served = await startServe({ platform: 'tv', panel: false, env: { PELIO_OSS_LINKS: 'http://127.0.0.1:9/oss' } });
  browser = await launchBrowser();
});

afterAll(async () => {
  await browser?.close();
  await served?.stop();
});

async function openApp(): Promise<Page> {
  const page = await browser.context.newPage();
  // The token opens the session: the bridge keeps it in a cookie and redirects to "/".
  await page.goto(`${served.url}?token=${encodeURIComponent(served.token)}`);
  await page.waitForURL(served.url);
  return page;
}

const backgroundProperty = (page: Page) =>
  page.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue('--background').trim());

describe('web UI through the loopback bridge', () => {
  it('shows the layout the platform asks for, titled Pelio, and keeps the chosen language and theme over a reload', async () => {
    const page = await openApp();
    await page.waitForFunction(() => document.title === 'Pelio');
    const heading = page.getByRole('heading', { name: 'Initialization Failed' });
    await heading.waitFor();
    expect(await page.getByTestId('tv-root').count()).toBe(1);
    expect(await backgroundProperty(page)).toBe('252 20% 11%');

    await page.evaluate(() => {
      localStorage.setItem('Pelio-language', 'de');
      localStorage.setItem('Pelio-theme-index', '10');
    });
    await page.reload();
    await page.getByRole('heading', { name: 'Initialisierung fehlgeschlagen' }).waitFor();
    expect(await page.title()).toBe('Pelio');
    expect(await page.getByRole('button', { name: 'Erneut versuchen' }).count()).toBe(1);
    expect(await backgroundProperty(page)).toBe('220 12% 96%');
    expect(await page.evaluate(() => document.body.classList.contains('theme-light'))).toBe(true);
    await page.close();
  });

  it('writes a console.warn of the page into the client log', async (context) => {
    const probe = await fetch(new URL('/__bridge/invoke', served.url), {
      method: 'POST',
      headers: { 'X-Pelio-Token': served.token, 'Content-Type': 'application/json' },
      body: JSON.stringify({ cmd: 'log_frontend_message', args: { level: 'info', message: 'e2e probe' } }),
    });
    const answer = (await probe.json()) as { ok?: unknown; error?: string };
    if (answer.error === 'Command log_frontend_message not found') {
      context.skip('the back end has no log_frontend_message command yet');
    }

    const page = await openApp();
    await page.getByTestId('tv-root').waitFor();
    const marker = `e2e warning ${Date.now()}`;
    await page.evaluate((text) => console.warn(text, { step: 1 }), marker);

    const key = testProfileLogKey();
    await expect
      .poll(() => readClientLog(served.dataDir, key).some((event) => JSON.stringify(event).includes(marker)), {
        timeout: 10_000,
      })
      .toBe(true);
    const event = readClientLog(served.dataDir, key).find((entry) => JSON.stringify(entry).includes(marker))!;
    expect(event.target).toBe('frontend');
    expect(String(event.level).toUpperCase()).toBe('WARN');
    expect(JSON.stringify(event)).toContain(`${marker} {\\"step\\":1}`);
    await page.close();
  });
});
