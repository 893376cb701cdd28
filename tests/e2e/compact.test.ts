// The compact frame end to end on `pelio --serve`: a narrow window gets it, the connect screen
// connects through the stand-in core with the real system-proxy setting, the node list's
// pull-to-refresh follows a touch drag, and the proxy-mode switch puts the core's GLOBAL group
// right without redundant commands.

import { beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';

import {
  LIGHT_THEME_INDEX,
  VIEWPORTS,
  keepScreenshot,
  openApp,
  submitSignIn,
  useClient,
  type Browser,
  type Served,
} from './serve';

// Each case waits on events only; the bound is for a heavily loaded machine.
const CASE_MS = 240_000;

let served: Served;
let browser: Browser;
/** Commands the pages sent through the bridge, in order. */
const sent: { cmd: string; args: Record<string, unknown> }[] = [];

useClient({ viewport: VIEWPORTS.compact }, (client) => ({ served, browser } = client));

beforeAll(async () => {
  await browser.context.route('**/__bridge/invoke', (route) => {
    const body = JSON.parse(route.request().postData() ?? '{}') as { cmd?: string; args?: Record<string, unknown> };
    if (body.cmd) sent.push({ cmd: body.cmd, args: body.args ?? {} });
    return route.fallback();
  });
});

async function setTheme(page: Page, index: number) {
  await page.evaluate((value) => localStorage.setItem('Pelio-theme-index', String(value)), index);
  await page.reload();
  await page.getByTestId('mobile-dashboard').waitFor();
}

async function openTab(page: Page, tab: string) {
  await page.locator(`[data-testid="bottom-nav"] [data-tab="${tab}"]`).click();
  await expect.poll(() => page.getByTestId('mobile-dashboard').getAttribute('data-tab')).toBe(tab);
}

const globalGroup = async () => {
  const groups = await served.invoke<{ name: string; now: string }[]>('get_proxy_groups');
  return groups.find((group) => group.name === 'GLOBAL')?.now;
};

describe('compact frame', () => {
  it('signs in, connects and disconnects from the connect screen', async () => {
    const page = await openApp(browser, served);
    await page.getByTestId('form-title').waitFor();
    await submitSignIn(page, served.panel!.demo);

    const frame = page.getByTestId('mobile-dashboard');
    await frame.waitFor();
    // The demo account's plan ends 30 days after the panel started: 30 days left on the home
    // card, and the same 30 in the settings tab.
    await expect.poll(() => page.getByTestId('traffic-days-left').textContent(), { timeout: 15_000 }).toBe('30');
    await openTab(page, 'settings');
    expect(await page.getByTestId('settings-expiry').textContent()).toBe('Expires: 30 days');
    await openTab(page, 'home');
    await keepScreenshot(page, 'compact-home-disconnected-dark');

    await page.getByTestId('compact-connect-button').click();
    const card = page.getByTestId('connect-card');
    await expect.poll(() => card.getAttribute('data-state'), { timeout: 30_000 }).toBe('connected');
    expect(served.systemProxyMode()).toBe('manual');
    expect(await page.getByTestId('connection-header').getAttribute('data-state')).toBe('connected');
    await expect.poll(() => page.getByTestId('world-map').getAttribute('data-destination'), { timeout: 30_000 }).toBe('JP');
    await keepScreenshot(page, 'compact-home-connected-dark');

    await page.getByTestId('compact-disconnect-button').click();
    await expect.poll(() => card.getAttribute('data-state'), { timeout: 15_000 }).toBe('disconnected');
    await expect.poll(() => served.systemProxyMode(), { timeout: 15_000 }).toBe('none');
    await setTheme(page, LIGHT_THEME_INDEX);
    await keepScreenshot(page, 'compact-home-disconnected-light');
    await setTheme(page, 0);
    await page.close();
  }, CASE_MS);

  it('a window below 768 px gets the compact frame, and one of 768 px the desktop frame', async () => {
    const page = await openApp(browser, served);
    for (const [width, frame] of [
      [500, 'mobile-dashboard'],
      [767, 'mobile-dashboard'],
      [768, 'desktop-main'],
      [1100, 'desktop-main'],
    ] as const) {
      await page.setViewportSize({ width, height: 720 });
      await page.getByTestId(frame).waitFor();
      expect(await page.getByTestId(frame === 'desktop-main' ? 'mobile-dashboard' : 'desktop-main').count()).toBe(0);
    }
    await keepScreenshot(page, 'desktop-home-1100-dark');
    await page.close();
  }, CASE_MS);

  it("in a window 400 px high a touch drag on the home screen's heading brings its connect button up, whole above the bottom navigation", async () => {
    const page = await openApp(browser, served);
    await page.setViewportSize({ width: 500, height: 400 });
    await page.getByTestId('mobile-dashboard').waitFor();
    const button = page.getByTestId('compact-connect-button');
    await button.waitFor();
    // How far the button stands below the top of the bottom navigation, and whether a finger on
    // its middle would land on it.
    const place = () =>
      page.evaluate(() => {
        const target = document.querySelector('[data-testid="compact-connect-button"]')!.getBoundingClientRect();
        const nav = document.querySelector('[data-testid="bottom-nav"]')!.getBoundingClientRect();
        const hit = document.elementFromPoint(target.left + target.width / 2, target.top + target.height / 2);
        return { below: target.bottom - nav.top, onIt: !!hit?.closest('[data-testid="compact-connect-button"]') };
      });
    expect((await place()).below).toBeGreaterThan(0);

    // A finger drags the screen upwards from its heading, where no card is: a user's finger
    // lands anywhere on the screen.
    const heading = (await page.getByTestId('connection-header').boundingBox())!;
    const x = heading.x + heading.width / 2;
    const y = heading.y + heading.height / 2;
    const touch = await browser.context.newCDPSession(page);
    await touch.send('Input.dispatchTouchEvent', { type: 'touchStart', touchPoints: [{ x, y }] });
    for (let step = 1; step <= 10; step += 1) {
      await touch.send('Input.dispatchTouchEvent', { type: 'touchMove', touchPoints: [{ x, y: y - step * 20 }] });
    }
    await touch.send('Input.dispatchTouchEvent', { type: 'touchEnd', touchPoints: [] });
    await expect.poll(place, { timeout: 15_000 }).toEqual({ below: expect.any(Number), onIt: true });
    expect((await place()).below).toBeLessThanOrEqual(0);
    await keepScreenshot(page, 'compact-home-400-touch-scrolled-dark');
    await page.setViewportSize(VIEWPORTS.compact);
    await page.close();
  }, CASE_MS);

  it('a touch drag of 300 px holds the pull indicator at its cap, and releasing downloads the subscription again', async () => {
    const page = await openApp(browser, served);
    await page.getByTestId('mobile-dashboard').waitFor();
    await openTab(page, 'countries');
    await page.locator('[data-testid="node-list"] [data-country]').first().waitFor();
    await keepScreenshot(page, 'compact-nodes-dark');

    const box = (await page.getByTestId('pull-to-refresh').boundingBox())!;
    const x = box.x + box.width / 2;
    const y = box.y + 40;
    const touch = await browser.context.newCDPSession(page);
    await touch.send('Input.dispatchTouchEvent', { type: 'touchStart', touchPoints: [{ x, y }] });
    for (let step = 1; step <= 10; step += 1) {
      await touch.send('Input.dispatchTouchEvent', { type: 'touchMove', touchPoints: [{ x, y: y + step * 30 }] });
    }
    const pull = page.getByTestId('pull-to-refresh');
    expect(await pull.getAttribute('data-state')).toBe('ready');
    await expect
      .poll(async () => Math.round((await page.getByTestId('pull-indicator').boundingBox())?.height ?? 0))
      .toBe(120);
    expect(await page.getByText('Release to refresh').isVisible()).toBe(true);
    await keepScreenshot(page, 'compact-nodes-pulled-dark');

    const downloadsBefore = (await served.panel!.journal()).filter((entry) => entry.target.includes('/client/subscribe?')).length;
    await touch.send('Input.dispatchTouchEvent', { type: 'touchEnd', touchPoints: [] });
    await expect.poll(() => pull.getAttribute('data-state'), { timeout: 15_000 }).toBe('idle');
    const downloadsAfter = (await served.panel!.journal()).filter((entry) => entry.target.includes('/client/subscribe?')).length;
    expect(downloadsAfter).toBe(downloadsBefore + 1);

    // The search keeps a country by one of its nodes' names.
    await page.getByTestId('node-search').fill('洛杉矶');
    await expect.poll(() => page.locator('[data-testid="node-list"] [data-country]').count()).toBe(1);
    expect(await page.locator('[data-testid="node-list"] [data-country]').getAttribute('data-country')).toBe('US');
    await page.getByTestId('node-search').fill('');
    await page.locator('[data-country="JP"] [role="button"]').first().click();
    await page.locator('[data-node]').first().waitFor();
    await setTheme(page, LIGHT_THEME_INDEX);
    await openTab(page, 'countries');
    await page.locator('[data-testid="node-list"] [data-country]').first().waitFor();
    await keepScreenshot(page, 'compact-nodes-light');
    await setTheme(page, 0);
    await page.close();
  }, CASE_MS);

  it('global mode puts GLOBAL on the subscription’s group once, and never sends a redundant select_proxy', async () => {
    // The core runs (the mode lives in it), and its GLOBAL starts on DIRECT as the core's does.
    await served.invoke('start_core').catch(() => undefined);
    await served.invoke('wait_api_ready').catch(() => undefined);
    await expect.poll(globalGroup, { timeout: 15_000 }).toBe('DIRECT');
    const page = await openApp(browser, served);
    await page.getByTestId('mobile-dashboard').waitFor();
    await openTab(page, 'countries');
    const button = (mode: string) => page.locator(`[data-testid="mode-switch"] [data-mode="${mode}"]`);
    await expect.poll(() => button('rule').getAttribute('aria-pressed')).toBe('true');

    const selects = () => sent.filter((call) => call.cmd === 'select_proxy');
    const before = selects().length;
    await button('global').click();
    await expect.poll(() => button('global').getAttribute('aria-pressed'), { timeout: 15_000 }).toBe('true');
    expect(await served.invoke('get_proxy_mode')).toBe('global');
    expect(await globalGroup()).toBe('Pelio Demo');
    expect(selects().slice(before)).toEqual([{ cmd: 'select_proxy', args: { group: 'GLOBAL', proxy: 'Pelio Demo' } }]);
    await keepScreenshot(page, 'compact-nodes-global-dark');

    // Back to rule and global again: GLOBAL is already right, so only the mode changes.
    await button('rule').click();
    await expect.poll(() => button('rule').getAttribute('aria-pressed'), { timeout: 15_000 }).toBe('true');
    await button('global').click();
    await expect.poll(() => button('global').getAttribute('aria-pressed'), { timeout: 15_000 }).toBe('true');
    expect(selects().length).toBe(before + 1);
    expect(sent.filter((call) => call.cmd === 'set_proxy_mode').slice(-3).map((call) => call.args.mode)).toEqual(['global', 'rule', 'global']);
    await button('rule').click();
    await expect.poll(() => served.invoke('get_proxy_mode'), { timeout: 15_000 }).toBe('rule');
    await page.close();
  }, CASE_MS);
});
