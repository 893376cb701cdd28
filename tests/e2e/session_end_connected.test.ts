// A session the panel ends while the client is connected, end to end on `pelio --serve` with the
// panel stand-in and the real system-proxy setting: elsewhere the password is reset (the panel
// forgets every session of the account), and the page's next panel call meets the end: on the
// desktop a refresh of the node list, which the back end answers with `session_expired`; in the
// compact frame a reload, whose start-up calls to the panel are refused (the account record,
// unless the back end still holds the copy of the last minute, else the subscription's download).
// Once the sign-in form shows, saying why, the system proxy is off and nothing listens on the
// core's mixed port, as after a sign-out; the saved session stays, so a reload says why again.
// With no page open the back end does the same by itself once a call of its own meets the end.
//
// Other calls, the back end's and the page's own (the refresh of the account record every
// minute, the check for notices a second after the main screen shows), may meet the end first and
// take the screen away: so the desktop's refresh is pressed while the session still holds, and
// its call is held in the browser until the panel has ended it. A reload finds any screen.

import type { Page } from 'playwright-core';
import { describe, expect, it } from 'vitest';

import {
  LIGHT_THEME_INDEX,
  VIEWPORTS,
  holdCalls,
  keepScreenshot,
  listens,
  openSignedIn,
  scriptSubscription,
  testSubscription,
  useClient,
  type Browser,
} from './serve';

// Each case waits on events only; the bound is for a heavily loaded machine.
const CASE_MS = 240_000;
const WAIT = { timeout: 30_000 };

interface Layout {
  name: string;
  viewport: { width: number; height: number };
  ready: string;
  connect: string;
  card: string;
  /** Has the panel end the session (`end`) and the page's next call to the panel meet it. */
  meetTheEnd: (page: Page, browser: Browser, end: () => Promise<void>) => Promise<unknown>;
  themeIndex?: number;
}

const LAYOUTS: Layout[] = [
  {
    name: 'desktop',
    viewport: VIEWPORTS.desktop,
    ready: 'desktop-main',
    connect: 'connect-button',
    card: 'connection-card',
    meetTheEnd: async (page, browser, end) => {
      const refresh = await holdCalls(browser, 'fetch_and_save_subscription');
      await page.getByLabel('Update nodes').click();
      await end();
      await refresh.release();
    },
  },
  {
    name: 'compact',
    viewport: VIEWPORTS.compact,
    ready: 'mobile-dashboard',
    connect: 'compact-connect-button',
    card: 'connect-card',
    meetTheEnd: async (page, _browser, end) => {
      await end();
      await page.reload();
    },
    themeIndex: LIGHT_THEME_INDEX,
  },
];

for (const layout of LAYOUTS) {
  describe(`a session the panel ends while connected (${layout.name})`, () => {
    const client = useClient({ viewport: layout.viewport, prepare: scriptSubscription(testSubscription), timeoutMs: CASE_MS });

    it(
      'disconnects before the sign-in form shows',
      async () => {
        const page = await openSignedIn(client.browser, client.served, layout.ready, WAIT);
        await page.evaluate((themeIndex) => {
          localStorage.setItem('Pelio-language', 'en');
          if (themeIndex !== undefined) localStorage.setItem('Pelio-theme-index', String(themeIndex));
        }, layout.themeIndex);
        await page.reload();
        await page.getByTestId(layout.ready).waitFor(WAIT);
        await page.getByTestId(layout.connect).click();
        await expect.poll(() => page.getByTestId(layout.card).getAttribute('data-state'), WAIT).toBe('connected');
        expect(client.served.systemProxyMode()).toBe('manual');
        const { mixedPort } = await client.served.invoke<{ mixedPort: number }>('get_proxy_status');
        expect(await listens(mixedPort)).toBe(true);

        await layout.meetTheEnd(page, client.browser, () => client.panel.endSessions(client.panel.demo.email));
        await page.getByTestId('form-title').waitFor(WAIT);
        // The form shows only once the machine is as a sign-out leaves it.
        expect(client.served.systemProxyMode()).toBe('none');
        expect(await listens(mixedPort)).toBe(false);
        expect((await client.served.invoke<{ running: boolean }>('get_core_status')).running).toBe(false);
        const notice = page.getByTestId('session-end-notice');
        expect(await notice.textContent()).toBe('Your session has ended. Please sign in again.');
        expect(await page.getByTestId(layout.ready).count()).toBe(0);
        await keepScreenshot(page, `session-ended-connected-${layout.name}`);

        // Not signed out: the saved session is still there, and a reload says why again.
        expect(await client.served.invoke<boolean>('has_credentials')).toBe(true);
        await page.reload();
        await notice.waitFor(WAIT);
        expect(await notice.textContent()).toBe('Your session has ended. Please sign in again.');
        expect(client.served.systemProxyMode()).toBe('none');
        await page.close();
      },
      CASE_MS,
    );
  });
}

describe('a session the panel ends while connected, with no page open', () => {
  const client = useClient({ prepare: scriptSubscription(testSubscription), timeoutMs: CASE_MS });

  it(
    'is met by the back end, which disconnects by itself',
    async () => {
      const page = await openSignedIn(client.browser, client.served, 'desktop-main', WAIT);
      await page.getByTestId('connect-button').click();
      await expect.poll(() => page.getByTestId('connection-card').getAttribute('data-state'), WAIT).toBe('connected');
      const { mixedPort } = await client.served.invoke<{ mixedPort: number }>('get_proxy_status');
      expect(client.served.systemProxyMode()).toBe('manual');
      // The tab is closed: nobody is there to ask for the disconnect.
      await page.close();

      await client.panel.endSessions(client.panel.demo.email);
      // What the back end's periodic refresh does: the account record read from the panel anew.
      await expect(client.served.invoke('refresh_user_info')).rejects.toThrow(/E4005/);
      // Whichever call of the back end met the end first (this one, or the minute's refresh or a
      // call the closed page left running) switches everything off, the others find it ended.
      await expect.poll(() => client.served.systemProxyMode(), WAIT).toBe('none');
      await expect.poll(() => listens(mixedPort), WAIT).toBe(false);
      await expect.poll(async () => (await client.served.invoke<{ running: boolean }>('get_core_status')).running, WAIT).toBe(false);
      expect(await client.served.invoke<boolean>('has_credentials')).toBe(true);
    },
    CASE_MS,
  );
});
