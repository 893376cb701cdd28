// Signing out while connected, end to end on `pelio --serve` with the panel stand-in and the real
// system-proxy setting: Settings asks first (the sign-out disconnects), then the system proxy is
// off and nothing listens on the core's mixed port; when the panel then serves another
// subscription and the same account signs in and connects, the core runs the new subscription
// and nothing of the old one. Desktop and compact layouts.

import type { Page } from 'playwright-core';
import { describe, expect, it } from 'vitest';

import {
  LIGHT_THEME_INDEX,
  VIEWPORTS,
  keepScreenshot,
  listens,
  openSignedIn,
  scriptSubscription,
  submitSignIn,
  testSubscription,
  useClient,
  type Client,
} from './serve';

// Each case waits on events only; the bound is for a heavily loaded machine.
const CASE_MS = 240_000;
const WAIT = { timeout: 30_000 };

/** The next subscription: other nodes, other group names. */
function otherSubscription(port: number): string {
  return `proxies:
  - { name: "🇩🇪 德国 07", type: socks5, server: 127.0.0.1, port: ${port} }
  - { name: "🇫🇷 法国 08", type: socks5, server: 127.0.0.1, port: ${port} }
proxy-groups:
  - { name: Route, type: select, proxies: ["🇩🇪 德国 07", "🇫🇷 法国 08"] }
rules:
  - MATCH,Route
`;
}
const OLD_NODES = ['🇯🇵 日本 01', '🇯🇵 日本 02', '🇺🇸 美国 01', '🇸🇬 新加坡 01'];
const NEW_NODES = ['🇩🇪 德国 07', '🇫🇷 法国 08'];

/** Every name the running core's groups list, and the groups themselves. */
async function namesInCore(client: Client): Promise<Set<string>> {
  const groups = await client.served.invoke<{ name: string; all?: string[] }[]>('get_proxy_groups');
  return new Set(groups.flatMap((group) => [group.name, ...(group.all ?? [])]));
}

interface Layout {
  name: string;
  viewport: { width: number; height: number };
  ready: string;
  connect: string;
  card: string;
  openSettings: (page: Page) => Promise<void>;
  /** The page's language and theme for the case (the confirmation is looked at in both). */
  language: string;
  themeIndex?: number;
  confirmText: string;
}

const LAYOUTS: Layout[] = [
  {
    name: 'desktop',
    viewport: VIEWPORTS.desktop,
    ready: 'desktop-main',
    connect: 'connect-button',
    card: 'connection-card',
    openSettings: (page) => page.locator('[data-action="settings"]').click(),
    language: 'en',
    confirmText: 'Signing out disconnects first',
  },
  {
    name: 'compact',
    viewport: VIEWPORTS.compact,
    ready: 'mobile-dashboard',
    connect: 'compact-connect-button',
    card: 'connect-card',
    openSettings: (page) => page.locator('[data-testid="bottom-nav"] [data-tab="settings"]').click(),
    language: 'ru',
    themeIndex: LIGHT_THEME_INDEX,
    confirmText: 'Выход сначала отключит соединение',
  },
];

for (const layout of LAYOUTS) {
  describe(`signing out while connected (${layout.name})`, () => {
    const client = useClient({ viewport: layout.viewport, prepare: scriptSubscription(testSubscription), timeoutMs: CASE_MS });

    async function connectNow(page: Page) {
      await page.getByTestId(layout.connect).click();
      await expect.poll(() => page.getByTestId(layout.card).getAttribute('data-state'), WAIT).toBe('connected');
    }

    it(
      'asks, disconnects before it signs out, and the next session runs its own subscription',
      async () => {
        const page = await openSignedIn(client.browser, client.served, layout.ready, WAIT);
        await page.evaluate(
          ({ language, themeIndex }) => {
            localStorage.setItem('Pelio-language', language);
            if (themeIndex !== undefined) localStorage.setItem('Pelio-theme-index', String(themeIndex));
          },
          { language: layout.language, themeIndex: layout.themeIndex },
        );
        await page.reload();
        await page.getByTestId(layout.ready).waitFor(WAIT);
        await connectNow(page);
        expect(client.served.systemProxyMode()).toBe('manual');
        const { mixedPort } = await client.served.invoke<{ mixedPort: number }>('get_proxy_status');
        expect(await listens(mixedPort)).toBe(true);
        expect([...(await namesInCore(client))]).toEqual(expect.arrayContaining(OLD_NODES));

        await layout.openSettings(page);
        await page.getByTestId('sign-out').click();
        const dialog = page.getByTestId('sign-out-confirm');
        await dialog.waitFor();
        expect(await dialog.textContent()).toContain(layout.confirmText);
        await keepScreenshot(page, `sign-out-confirm-${layout.name}-${layout.language}`);
        await page.getByTestId('sign-out-confirm-ok').click();
        await page.getByTestId('form-title').waitFor(WAIT);
        // No notice of anything left on.
        expect(await page.getByTestId('session-end-notice').count()).toBe(0);
        expect(client.served.systemProxyMode()).toBe('none');
        expect(await listens(mixedPort)).toBe(false);
        expect((await client.served.invoke<{ running: boolean }>('get_core_status')).running).toBe(false);

        // The panel now serves another subscription; the same account signs in and connects.
        await client.panel.clearScript();
        await scriptSubscription(otherSubscription)({ standIns: client.standIns, panel: client.panel });
        await submitSignIn(page, client.panel.demo);
        await page.getByTestId(layout.ready).waitFor(WAIT);
        await connectNow(page);
        expect(client.served.systemProxyMode()).toBe('manual');
        const names = await namesInCore(client);
        for (const node of NEW_NODES) expect(names.has(node), node).toBe(true);
        for (const node of OLD_NODES) expect(names.has(node), node).toBe(false);
        // The system proxy points where the new core listens.
        const status = await client.served.invoke<{ mixedPort: number }>('get_proxy_status');
        expect(Number(client.served.systemProxySetting('http', 'port'))).toBe(status.mixedPort);
        expect(await listens(status.mixedPort)).toBe(true);
        await page.close();
      },
      CASE_MS,
    );
  });
}
