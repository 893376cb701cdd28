// The embedded web UI as a browser sees it through `pelio --serve`.

import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';

import { readClientLog, testProfileLogKey } from './client_log';
import { launchBrowser, startServe, type Browser, type Served } from './serve';

let served: Served;
let browser: Browser;

// The TV layout still shows the shared language and theme pickers; PELIO_PLATFORM picks it.
beforeAll(async () => {
  served = await startServe({ platform: 'tv' });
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
    const view = page.locator('main[data-layout="tv"]');
    await view.waitFor();
    expect(await page.getByTestId('language-label').textContent()).toBe('Language');
    expect(await backgroundProperty(page)).toBe('252 20% 11%');

    await page.getByTestId('language-picker').selectOption('de');
    await page.getByTestId('theme-picker').selectOption('10');
    await expect.poll(() => page.getByTestId('language-label').textContent()).toBe('Sprache');
    await expect.poll(() => backgroundProperty(page)).toBe('220 12% 96%');

    await page.reload();
    await view.waitFor();
    expect(await page.title()).toBe('Pelio');
    expect(await page.getByTestId('language-label').textContent()).toBe('Sprache');
    expect(await page.getByTestId('theme-label').textContent()).toBe('Design');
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
    await page.locator('main[data-layout="tv"]').waitFor();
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
