// The embedded web UI as a browser sees it through `pelio --serve`.

import { createServer, type IncomingMessage } from 'node:http';
import type { AddressInfo } from 'node:net';

import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Page, Response as BrowserResponse } from 'playwright-core';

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
  // The token opens the session: the page keeps it for the tab and takes it out of the address.
  await page.goto(`${served.url}?token=${encodeURIComponent(served.token)}`);
  await page.waitForURL(served.url);
  return page;
}

/** Another account's server on 127.0.0.1 that answers every request with the page `html`. */
async function anotherServer(html: string): Promise<{ url: string; close: () => void }> {
  const server = createServer((_request, response) => {
    response.setHeader('Content-Type', 'text/html');
    response.end(html);
  });
  await new Promise<void>((resolve) => server.listen(0, '127.0.0.1', resolve));
  return { url: `http://127.0.0.1:${(server.address() as AddressInfo).port}/`, close: () => server.close() };
}

/** How often the client started: each start asks the back end for the remote configuration, which writes this line. */
const clientStarts = () =>
  readClientLog(served.dataDir, testProfileLogKey()).filter((event) => (event.fields as { message?: string }).message === 'Initializing OSS config...')
    .length;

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

  it('leaves the token in no cookie and not in the address bar, and another server on 127.0.0.1 gets nothing that opens the bridge', async () => {
    // Another program's server on 127.0.0.1, as another account may run one: every port of
    // 127.0.0.1 is the same site to the browser's cookies.
    const received: IncomingMessage['headers'][] = [];
    const other = createServer((request, response) => {
      received.push(request.headers);
      response.setHeader('Content-Type', 'text/html');
      response.end('<html><body>another server</body></html>');
    });
    await new Promise<void>((resolve) => other.listen(0, '127.0.0.1', resolve));
    const otherUrl = `http://127.0.0.1:${(other.address() as AddressInfo).port}/`;
    try {
      const bridgeAnswers: number[] = [];
      const page = await browser.context.newPage();
      page.on('response', (response) => {
        if (new URL(response.url()).pathname.startsWith('/__bridge/')) bridgeAnswers.push(response.status());
      });
      await page.goto(`${served.url}?token=${encodeURIComponent(served.token)}`);
      await page.getByRole('heading', { name: /^Initiali[sz]/ }).waitFor();
      expect(page.url()).toBe(served.url);
      expect(await page.evaluate(() => location.href)).not.toContain(served.token);
      // The page's own calls went through with the token in their header.
      expect(bridgeAnswers.length).toBeGreaterThan(0);
      expect(bridgeAnswers.every((status) => status === 200)).toBe(true);

      const cookies = await browser.context.cookies([served.url, otherUrl]);
      expect(cookies.filter((cookie) => cookie.value.includes(served.token))).toEqual([]);
      const visitor = await browser.context.newPage();
      await visitor.goto(otherUrl);
      await visitor.evaluate(() => fetch('/probe', { credentials: 'include' }).then((response) => response.text()));
      expect(received.length).toBeGreaterThanOrEqual(2);
      expect(JSON.stringify(received)).not.toContain(served.token);
      await visitor.close();

      // The cookies the visit left, and everything the browser holds for 127.0.0.1, open nothing.
      const cookieHeader = ['pelio_token=' + served.token, ...cookies.map((cookie) => `${cookie.name}=${cookie.value}`)].join('; ');
      for (const [path, init] of [
        ['/__bridge/invoke', { method: 'POST', body: '{"cmd":"get_version"}', headers: { Cookie: cookieHeader, 'Content-Type': 'application/json' } }],
        ['/__bridge/events', { headers: { Cookie: cookieHeader } }],
      ] as const) {
        const refused = await fetch(new URL(path, served.url), init);
        expect(refused.status, path).toBe(403);
        await refused.body?.cancel();
      }
      const withoutHeader = await page.evaluate(() =>
        fetch('/__bridge/invoke', { method: 'POST', credentials: 'include', body: '{"cmd":"get_version"}' }).then((response) => response.status),
      );
      expect(withoutHeader).toBe(403);

      // A reload goes on with the token the tab kept.
      bridgeAnswers.length = 0;
      await page.reload();
      await page.getByRole('heading', { name: /^Initiali[sz]/ }).waitFor();
      expect(bridgeAnswers.length).toBeGreaterThan(0);
      expect(bridgeAnswers.every((status) => status === 200)).toBe(true);
      await page.close();
    } finally {
      other.close();
    }
  });

  it('refuses to be framed by a page of another 127.0.0.1 port opened in the same tab after the bridge', async () => {
    // Another account's server on 127.0.0.1: a page that frames the bridge's address almost
    // invisibly over a button of its own. The tab opened the bridge with its token first, so a
    // frame of the bridge's origin in this tab would find the token the page kept.
    const bridgeOrigin = new URL(served.url).origin;
    const other = await anotherServer(
      `<html><body><button>Win a prize</button>` +
        `<iframe id="bridge" src="${served.url}" style="opacity:0.01;position:absolute;inset:0;width:100%;height:100%"` +
        ` onload="document.body.dataset.framed='loaded'"></iframe></body></html>`,
    );
    const otherUrl = other.url;
    try {
      const page = await openApp();
      await page.getByRole('heading', { name: /^Initiali[sz]/ }).waitFor();
      await expect.poll(clientStarts).toBeGreaterThan(0);
      const startsBefore = clientStarts();

      const bridgeCalls: string[] = [];
      page.on('request', (request) => {
        if (request.frame().parentFrame() !== null && request.url().startsWith(`${bridgeOrigin}/__bridge/`)) bridgeCalls.push(request.url());
      });
      const framedAnswer = page.waitForResponse((response) => response.url() === served.url && response.frame() !== page.mainFrame());
      await page.goto(otherUrl);
      const answer = await framedAnswer;
      await page.waitForFunction(() => document.body.dataset.framed === 'loaded');

      // The frame holds the browser's refusal, not the client.
      const frame = page.frames().find((candidate) => candidate !== page.mainFrame());
      expect(frame?.url()).not.toContain(bridgeOrigin);
      expect(await page.frameLocator('#bridge').locator('#root').count()).toBe(0);
      // Nothing reached the bridge from it: no call, no event stream, no start of the client.
      expect(bridgeCalls).toEqual([]);
      expect(clientStarts()).toBe(startsBefore);
      expect(answer.headers()['x-frame-options']).toBe('DENY');
      expect(answer.headers()['content-security-policy']).toBe("frame-ancestors 'none'");
      await page.close();
    } finally {
      other.close();
    }
  });

  it('gives a window that a page of another 127.0.0.1 port opens from the tab neither the token nor a tie to that page', async () => {
    // Another account's page, opened in the tab after the bridge, opens the bridge in a window of
    // its own. The browser copies the tab's session storage into that window and, unless the
    // bridge's answer says otherwise, lets the opener navigate and reach it.
    const bridgeOrigin = new URL(served.url).origin;
    const other = await anotherServer(
      `<html><body><button id="open" onclick="window.opened = window.open('${served.url}')">Win a prize</button></body></html>`,
    );
    const otherUrl = other.url;
    try {
      const page = await openApp();
      await page.getByRole('heading', { name: /^Initiali[sz]/ }).waitFor();
      // The origin's pages speak English here, whatever an earlier case chose.
      await page.evaluate(() => localStorage.setItem('Pelio-language', 'en'));
      await expect.poll(clientStarts).toBeGreaterThan(0);
      const startsBefore = clientStarts();
      await page.goto(otherUrl);

      // Every bridge answer to a page other than the tab, from the window's first call on.
      const popupAnswers: number[] = [];
      const watch = (response: BrowserResponse) => {
        if (response.url().startsWith(`${bridgeOrigin}/__bridge/`) && response.frame().page() !== page) popupAnswers.push(response.status());
      };
      browser.context.on('response', watch);
      const opened = browser.context.waitForEvent('page');
      await page.click('#open');
      const popup = await opened;
      try {
        // The window starts the pages, which meet the bridge's refusal and say that start-up failed.
        await popup.getByRole('heading', { name: 'Start-up failed' }).waitFor();
        const held = await popup.evaluate(() => ({
          storage: Object.keys(sessionStorage).map((name) => sessionStorage.getItem(name) ?? ''),
          state: JSON.stringify(history.state),
          opener: window.opener !== null,
        }));
        expect(held.storage.filter((value) => value.includes(served.token))).toEqual([]);
        expect(held.state ?? '').not.toContain(served.token);
        expect(held.opener).toBe(false);
        // The opener's handle on the window is severed: to the opener it is closed.
        expect(await page.evaluate(() => (window as unknown as { opened: Window }).opened.closed)).toBe(true);
        expect(popup.url()).toBe(served.url);
        // Whatever reached the bridge from the window was refused, and the client never started for it.
        expect(popupAnswers.length).toBeGreaterThan(0);
        expect(popupAnswers.every((status) => status === 403)).toBe(true);
        expect(clientStarts()).toBe(startsBefore);
      } finally {
        browser.context.off('response', watch);
        await popup.close();
      }

      // The tab itself, back on the bridge's entry, goes on with the token it kept.
      const tabAnswers: number[] = [];
      page.on('response', (response) => {
        if (response.url().startsWith(`${bridgeOrigin}/__bridge/`)) tabAnswers.push(response.status());
      });
      await page.goBack();
      await page.getByRole('heading', { name: /^Initiali[sz]/ }).waitFor();
      await expect.poll(() => tabAnswers.length).toBeGreaterThan(0);
      expect(tabAnswers.every((status) => status === 200)).toBe(true);
      await page.close();
    } finally {
      other.close();
    }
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
