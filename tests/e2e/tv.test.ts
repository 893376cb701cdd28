// The TV layout on `pelio --serve` with PELIO_PLATFORM=tv: the 1920 x 1080 canvas and its scale,
// sign-in with the remote's keys, and the arrow keys moving the focus by the spatial rule over
// the navigation, the home card, the server grid and the settings.

import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';

import { expectedFocus, focusedKey, setStoredTheme, settled, type Arrow } from './layout_kit';
import {
  DEMO_ACCOUNT,
  LIGHT_THEME_INDEX,
  VIEWPORTS,
  keepScreenshot,
  launchBrowser,
  openApp,
  startServe,
  startStandIns,
  type Browser,
  type Served,
  type StandIns,
} from './serve';

const CASE_MS = 240_000;
// Waits for the page to follow a key press or a resize; generous for a heavily loaded machine.
const WAIT = { timeout: 15_000 };

let standIns: StandIns;
let served: Served;
let browser: Browser;

beforeAll(async () => {
  standIns = await startStandIns();
  served = await startServe({ platform: 'tv', standInPort: standIns.port });
  browser = await launchBrowser(VIEWPORTS.tv);
});

afterAll(async () => {
  await browser?.close();
  await served?.stop();
  await standIns?.close();
});

/** Presses an arrow and checks the focus lands where the spatial rule says. */
async function arrow(page: Page, key: Arrow): Promise<string | null> {
  await settled(page);
  const expected = await expectedFocus(page, key);
  await page.keyboard.press(key);
  await expect.poll(() => focusedKey(page), WAIT).toBe(expected);
  return expected;
}

/** Dark and light pictures of a screen; a reload starts on home, so `reopen` shows it again. */
async function screenshots(page: Page, name: string, reopen: () => Promise<void>) {
  await keepScreenshot(page, `tv-${name}-dark`);
  await setStoredTheme(page, LIGHT_THEME_INDEX);
  await reopen();
  await keepScreenshot(page, `tv-${name}-light`);
  await setStoredTheme(page, 0);
  await reopen();
}

async function openScreen(page: Page, screen: 'countries' | 'settings') {
  await page.getByTestId('tv-layout').waitFor();
  await page.locator(`[data-focus-key="nav-${screen}"]`).click();
  await page.getByTestId(`tv-${screen}`).waitFor();
  // The server grid takes the focus once its cards show.
  if (screen === 'countries') await expect.poll(() => focusedKey(page), WAIT).toBe('auto-connect');
}

describe('TV layout', () => {
  // Before signing in: the session the next case opens is kept for the cases after it.
  it('the pairing view: the arrows reach its control, and BACK returns to the form on the e-mail field', async () => {
    const page = await openApp(browser, served);
    await page.getByTestId('tv-login-form').waitFor();
    await expect.poll(() => focusedKey(page), WAIT).toBe('login-email');
    await page.locator('[data-focus-key="pairing-button"]').focus();
    await page.keyboard.press('Enter');
    // On this loopback alone the pairing server may find no address to offer: whichever state
    // the view reaches, its one control is what the arrows reach.
    const pairing = page.getByTestId('tv-pairing');
    await expect.poll(() => pairing.getAttribute('data-state'), WAIT).not.toBe('initializing');
    const control = { ready: 'cancel-pairing', error: 'retry-pairing', timeout: 'refresh-pairing' }[
      (await pairing.getAttribute('data-state')) as 'ready' | 'error' | 'timeout'
    ];
    await expect.poll(() => focusedKey(page), WAIT).toBe(control);
    await page.evaluate(() => (document.activeElement as HTMLElement | null)?.blur());
    await page.keyboard.press('ArrowDown');
    await expect.poll(() => focusedKey(page), WAIT).toBe(control);
    await page.keyboard.press('Escape');
    await page.getByTestId('tv-login-form').waitFor();
    await expect.poll(() => focusedKey(page), WAIT).toBe('login-email');
    await page.close();
  }, CASE_MS);

  it('signs in with the remote and moves the focus by the spatial rule', async () => {
    const page = await openApp(browser, served);
    // The form opens on the e-mail field, as its hint "▲▼" (switch field) promises.
    const signInShown = async () => {
      await page.getByTestId('tv-login-form').waitFor();
      await expect.poll(() => focusedKey(page), WAIT).toBe('login-email');
    };
    await signInShown();
    await screenshots(page, 'sign-in', signInShown);

    // A remote has no Tab: the arrows walk the fields, the eye button and both buttons.
    expect(await arrow(page, 'ArrowDown')).toBe('login-password');
    expect(await arrow(page, 'ArrowRight')).toBe('login-password-eye');
    expect(await arrow(page, 'ArrowLeft')).toBe('login-password');
    expect(await arrow(page, 'ArrowDown')).toBe('login-submit');
    expect(await arrow(page, 'ArrowDown')).toBe('pairing-button');
    expect(await arrow(page, 'ArrowUp')).toBe('login-submit');
    await page.keyboard.press('Enter');
    await page.getByText('Please fill in all fields').waitFor();
    expect(await arrow(page, 'ArrowUp')).toBe('login-password');
    expect(await arrow(page, 'ArrowUp')).toBe('login-email');

    // Typing stays in the field, left and right move its caret; down goes on to the password and
    // Enter there submits.
    await page.keyboard.type(DEMO_ACCOUNT.email);
    await page.keyboard.press('ArrowLeft');
    expect(await focusedKey(page)).toBe('login-email');
    expect(await arrow(page, 'ArrowDown')).toBe('login-password');
    await page.keyboard.type(DEMO_ACCOUNT.password);
    expect(await page.getByTestId('tv-email').inputValue()).toBe(DEMO_ACCOUNT.email);
    await page.keyboard.press('Enter');

    await page.getByTestId('tv-layout').waitFor();
    await expect.poll(() => page.getByTestId('tv-user-email').textContent(), WAIT).toBe(DEMO_ACCOUNT.email);
    await expect.poll(() => focusedKey(page), WAIT).toBe('nav-home');
    await screenshots(page, 'home', () => page.getByTestId('tv-layout').waitFor());
    await expect.poll(() => focusedKey(page), WAIT).toBe('nav-home');

    // Navigation column and the home card.
    expect(await arrow(page, 'ArrowDown')).toBe('nav-countries');
    expect(await arrow(page, 'ArrowRight')).toBe('connection-btn');
    expect(await arrow(page, 'ArrowLeft')).toMatch(/^nav-/);
    await arrow(page, 'ArrowUp');

    // The server grid: the fastest-server card takes the focus, then the arrows walk the row.
    await page.locator('[data-focus-key="nav-countries"]').focus();
    await page.keyboard.press('Enter');
    await page.locator('[data-focus-key="country-HK"]').waitFor();
    await expect.poll(() => focusedKey(page), WAIT).toBe('auto-connect');
    expect(await arrow(page, 'ArrowRight')).toBe('country-HK');
    await arrow(page, 'ArrowRight');
    await arrow(page, 'ArrowRight');
    // The last card of the row has nothing further right: the focus stays.
    const last = await focusedKey(page);
    expect(await arrow(page, 'ArrowRight')).toBe(last);
    // Up from the top row reaches the header's refresh button, and down comes back.
    expect(await arrow(page, 'ArrowUp')).toBe('countries-refresh');
    expect(await arrow(page, 'ArrowDown')).toBe(last);
    // Down into the second row and the third, and back up; left from the first column reaches
    // the navigation.
    await arrow(page, 'ArrowDown');
    await arrow(page, 'ArrowDown');
    await arrow(page, 'ArrowLeft');
    await arrow(page, 'ArrowUp');
    await page.locator('[data-focus-key="auto-connect"]').focus();
    expect(await arrow(page, 'ArrowLeft')).toMatch(/^nav-/);
    await screenshots(page, 'countries', () => openScreen(page, 'countries'));

    // A country with one node connects at once and returns home (the desktop build's VPN plugin
    // refuses, so the attempt ends disconnected).
    await page.locator('[data-focus-key="country-JP"]').click();
    await expect.poll(() => page.getByTestId('tv-layout').getAttribute('data-screen'), WAIT).toBe('home');
    // BACK on home does nothing; on the settings screen it goes home.
    await page.keyboard.press('Escape');
    expect(await page.getByTestId('tv-layout').getAttribute('data-screen')).toBe('home');

    // Settings: the rows are a column; down walks them in order.
    await openScreen(page, 'settings');
    await page.locator('[data-focus-key="setting-account"]').focus();
    expect(await arrow(page, 'ArrowUp')).toBe('settings-back');
    expect(await arrow(page, 'ArrowDown')).toBe('setting-account');
    expect(await arrow(page, 'ArrowDown')).toBe('setting-refresh');
    expect(await arrow(page, 'ArrowDown')).toBe('setting-language');
    expect(await arrow(page, 'ArrowDown')).toBe('setting-theme');
    await page.keyboard.press('Escape');
    await expect.poll(() => page.getByTestId('tv-layout').getAttribute('data-screen'), WAIT).toBe('home');
    // The settings leave with the focus: BACK hands it to the navigation's home item.
    await expect.poll(() => focusedKey(page), WAIT).toBe('nav-home');
    await openScreen(page, 'settings');
    await screenshots(page, 'settings', () => openScreen(page, 'settings'));
    await page.close();
  }, CASE_MS);

  it('a connect without a usable configuration says config_invalid', async () => {
    const page = await openApp(browser, served);
    // The configuration cannot be had: neither read nor downloaded again.
    await page.route('**/__bridge/invoke', (route) => {
      const cmd = (route.request().postDataJSON() as { cmd?: string }).cmd;
      if (cmd === 'get_config_content' || cmd === 'fetch_and_save_subscription') {
        return route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ error: 'no configuration' }) });
      }
      return route.continue();
    });
    const notice = page.getByRole('alert').filter({ hasText: /Config invalid, please re-login|配置文件无效，请重新登录/ });
    const connect = async () => {
      await page.getByTestId('tv-layout').waitFor();
      await page.locator('[data-focus-key="connection-btn"]').click();
      await notice.waitFor(WAIT);
    };
    // Signed in already when the case before it ran; otherwise sign in.
    await page.getByTestId('tv-layout').or(page.getByTestId('tv-login-form')).waitFor(WAIT);
    if (await page.getByTestId('tv-login-form').isVisible()) {
      await page.getByTestId('tv-email').fill(DEMO_ACCOUNT.email);
      await page.getByTestId('tv-password').fill(DEMO_ACCOUNT.password);
      await page.keyboard.press('Enter');
    }
    await connect();
    expect(await notice.count()).toBe(1);
    expect(await page.locator('[data-focus-key="connection-btn"]').textContent()).not.toMatch(/Disconnect|断开/);
    await keepScreenshot(page, 'tv-config-invalid-dark');
    await setStoredTheme(page, LIGHT_THEME_INDEX);
    await page.reload();
    await connect();
    await keepScreenshot(page, 'tv-config-invalid-light');
    await setStoredTheme(page, 0);
    await page.close();
  }, CASE_MS);

  it('scales the canvas as a whole: 3840 x 2160 by 2, 1280 x 1024 by 0.667', async () => {
    const page = await openApp(browser, served);
    const root = page.getByTestId('tv-root');
    await root.waitFor();
    const scale = () => root.evaluate((element) => [getComputedStyle(element).transform, getComputedStyle(element).getPropertyValue('--tv-scale')]);
    await page.setViewportSize({ width: 3840, height: 2160 });
    await expect.poll(scale, WAIT).toEqual(['matrix(2, 0, 0, 2, 0, 0)', '2']);
    const box = await root.boundingBox();
    expect(box).toEqual({ x: 0, y: 0, width: 3840, height: 2160 });
    await page.setViewportSize({ width: 1280, height: 1024 });
    await expect.poll(async () => Number((await scale())[1]), WAIT).toBeCloseTo(1280 / 1920, 5);
    await page.setViewportSize(VIEWPORTS.tv);
    await page.close();
  }, CASE_MS);
});
