// The phone layout on `pelio --serve` with PELIO_PLATFORM=mobile: the page scaled to small
// screens, and the proxy core's configuration handed to the VPN plugin only when it is a real
// one (at least 100 characters), with the plugin's platform question answered as Android.

import { beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';

import { overrideCommands, setStoredTheme, type Overrides } from './layout_kit';
import {
  DEMO_ACCOUNT,
  LIGHT_THEME_INDEX,
  VIEWPORTS,
  keepScreenshot,
  openApp,
  submitSignIn,
  useClient,
  type Browser,
  type Served,
} from './serve';

const CASE_MS = 240_000;
const WAIT = { timeout: 30_000 };

let served: Served;
let browser: Browser;
let plugin: Overrides;
let configLength = 99;

useClient({ viewport: VIEWPORTS.compact, serve: { platform: 'mobile' } }, (client) => ({ served, browser } = client));

beforeAll(async () => {
  plugin = await overrideCommands(browser.context, {
    'plugin:vpn|getPlatformInfo': () => ({ platformType: 'android', osName: 'Android', osVersion: '14', isTablet: false, isTv: false }),
    get_config_content: () => `# ${'x'.repeat(configLength - 2)}`,
    'plugin:vpn|setConfig': () => null,
    'plugin:vpn|initCore': () => ({ success: true, message: 'ok' }),
    // The phone's scan would probe this host's own networks; here no TV answers (the real scan
    // runs in the pairing test, inside a namespace of its own).
    scan_for_tv: () => null,
  });
});

async function signIn(page: Page) {
  await submitSignIn(page);
  await page.locator('[data-view="app"]').waitFor();
}

describe('mobile layout', () => {
  it('scales a 320 x 568 screen by 0.8875 and leaves 400 x 800 alone', async () => {
    const page = await openApp(browser, served);
    const box = page.getByTestId('mobile-scaled');
    await box.waitFor();
    await page.getByTestId('form-title').waitFor();
    await keepScreenshot(page, 'mobile-sign-in-dark');
    await setStoredTheme(page, LIGHT_THEME_INDEX);
    await page.getByTestId('form-title').waitFor();
    await keepScreenshot(page, 'mobile-sign-in-light');
    await setStoredTheme(page, 0);
    await box.waitFor();

    await page.setViewportSize({ width: 320, height: 568 });
    await expect.poll(() => box.getAttribute('data-scale'), { timeout: 15_000 }).toBe('0.8875');
    expect(await box.evaluate((element) => getComputedStyle(element).transform)).toBe('matrix(0.8875, 0, 0, 0.8875, 0, 0)');
    // The box is laid out at 360.56 px and drawn back into the 320 px screen.
    expect(await box.evaluate((element) => (element as HTMLElement).offsetWidth)).toBe(361);
    const drawn = (await box.boundingBox())!;
    expect(drawn.width).toBeCloseTo(320, 0);
    expect(drawn.height).toBeCloseTo(568, 0);
    await keepScreenshot(page, 'mobile-sign-in-320x568-dark');

    await page.setViewportSize({ width: 400, height: 800 });
    await expect.poll(() => box.getAttribute('data-scale'), { timeout: 15_000 }).toBe('1');
    expect(await box.evaluate((element) => getComputedStyle(element).transform)).toBe('none');
    await page.setViewportSize(VIEWPORTS.compact);
    await page.close();
  }, CASE_MS);

  it('hands a 100-character configuration to the VPN plugin on Android, and a 99-character one not', async () => {
    const page = await openApp(browser, served);
    await page.getByTestId('form-title').waitFor();
    configLength = 99;
    await signIn(page);
    // Once when the main screens show, and forced again when the subscription has downloaded.
    await expect.poll(() => plugin.count('get_config_content'), { timeout: 30_000 }).toBeGreaterThanOrEqual(2);
    await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(resolve)));
    expect(plugin.count('plugin:vpn|setConfig')).toBe(0);

    configLength = 100;
    await page.reload();
    await page.locator('[data-view="app"]').waitFor();
    await expect.poll(() => plugin.count('plugin:vpn|setConfig'), { timeout: 30_000 }).toBeGreaterThanOrEqual(1);
    const sent = plugin.calls.find((call) => call.cmd === 'plugin:vpn|setConfig')!;
    expect(String(sent.args.content)).toHaveLength(100);
    // The plugin's core is started after the configuration (and once on the first mount).
    await expect
      .poll(() => {
        const order = plugin.calls.map((call) => call.cmd);
        return order.lastIndexOf('plugin:vpn|initCore') > order.indexOf('plugin:vpn|setConfig');
      }, { timeout: 15_000 })
      .toBe(true);
    await keepScreenshot(page, 'mobile-home-dark');
    await page.close();
  }, CASE_MS);

  it('the settings rows open their overlays and the pair-TV sheet', async () => {
    const page = await openApp(browser, served);
    const dashboard = page.getByTestId('mobile-dashboard');
    await dashboard.waitFor(WAIT);
    await page.locator('[data-testid="bottom-nav"] [data-tab="settings"]').click();
    await page.getByTestId('settings-screen').waitFor();
    expect(await page.getByTestId('account-card').textContent()).toContain(DEMO_ACCOUNT.email);

    const rows: [string, string, string][] = [
      ['orders', 'orders-overlay', 'Close'],
      ['invite', 'invite-overlay', 'Close'],
      ['notices', 'notices-overlay', 'Close'],
      ['traffic-log', 'traffic-log-overlay', 'Close'],
      ['support', 'support-overlay', 'close'],
      ['advanced-settings', 'advanced-settings', 'Back'],
    ];
    for (const [name, overlay, close] of rows) {
      await page.getByTestId(`row-${name}`).click();
      await page.getByTestId(overlay).waitFor(WAIT);
      expect(await dashboard.getAttribute('data-overlay')).toBe(name);
      await page.getByTestId(overlay).getByRole('button', { name: close, exact: true }).click();
      await expect.poll(() => dashboard.getAttribute('data-overlay'), WAIT).toBe('');
    }

    // The pair-TV row opens the pairing sheet, which scans at once and finds no TV here.
    await page.getByTestId('row-pair-tv').click();
    await expect.poll(() => page.getByTestId('pair-tv-sheet').getAttribute('data-state'), WAIT).toBe('error');
    expect(plugin.calls.filter((call) => call.cmd === 'scan_for_tv').at(-1)?.args).toEqual({ timeoutMs: 200 });
    await keepScreenshot(page, 'mobile-pair-tv-no-tv-dark');
    await page.getByTestId('pair-tv-sheet').getByRole('button', { name: 'close' }).click();
    await page.getByTestId('pair-tv-sheet').waitFor({ state: 'detached', ...WAIT });

    // The language row opens its sheet; choosing Deutsch relabels the screen.
    await page.getByTestId('row-language').click();
    await page.getByTestId('language-sheet').getByText('Deutsch').click();
    await expect.poll(() => page.getByTestId('row-language').textContent(), WAIT).toContain('Deutsch');
    await page.getByTestId('row-language').click();
    await page.getByTestId('language-sheet').getByText('English').click();
    await expect.poll(() => page.getByTestId('row-language').textContent(), WAIT).toContain('English');

    await keepScreenshot(page, 'mobile-settings-dark');
    await setStoredTheme(page, LIGHT_THEME_INDEX);
    await page.locator('[data-testid="bottom-nav"] [data-tab="settings"]').click();
    await page.getByTestId('settings-screen').waitFor();
    await keepScreenshot(page, 'mobile-settings-light');
    await setStoredTheme(page, 0);
    await page.close();
  }, CASE_MS);
});
