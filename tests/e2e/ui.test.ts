// The desktop pages end to end on `pelio --serve`: sign-in and registration, the subscription
// download, connecting through the stand-in core with the real system-proxy setting (GLib's
// keyfile back end), the map's destination, live traffic, core status events and disconnecting.

import { describe, expect, it } from 'vitest';

// Each case waits on events only; the bound is for a heavily loaded machine.
const CASE_MS = 240_000;
import type { Page } from 'playwright-core';

import { countryDisplayName } from '../../web/src/shared/countryName';

import {
  DEMO_ACCOUNT,
  LIGHT_THEME_INDEX,
  PROXY_ADDRESS,
  VIEWPORTS,
  heldRequestThroughCore,
  keepScreenshot,
  launchBrowser,
  openApp,
  startServe,
  submitSignIn,
  useClient,
  type Browser,
  type PanelStandIn,
  type Served,
  type StandIns,
} from './serve';

let standIns: StandIns;
let served: Served;
let browser: Browser;
let panel: PanelStandIn;

useClient({}, (client) => ({ standIns, served, browser, panel } = client));

async function setTheme(page: Page, index: number) {
  await page.evaluate((value) => localStorage.setItem('Pelio-theme-index', String(value)), index);
  await page.reload();
}

describe('desktop pages', () => {
  it('sign in, download the subscription, connect through the core and disconnect', async () => {
    const page = await openApp(browser, served);
    await page.getByTestId('form-title').waitFor();
    expect(await page.getByTestId('form-title').textContent()).toBe('Welcome back');
    await keepScreenshot(page, 'desktop-sign-in-dark');
    await setTheme(page, LIGHT_THEME_INDEX);
    await page.getByTestId('form-title').waitFor();
    await keepScreenshot(page, 'desktop-sign-in-light');
    await setTheme(page, 0);

    await submitSignIn(page, { ...DEMO_ACCOUNT, password: 'wrong-password' });
    expect(await page.getByTestId('form-error').textContent()).toBe('Wrong email or password');
    await page.getByTestId('password-input').fill(DEMO_ACCOUNT.password);
    await page.getByTestId('sign-in').click();

    // The subscription downloads and the node list shows its countries.
    await page.getByTestId('desktop-main').waitFor();
    await page.locator('[data-testid="country-row"]').first().waitFor();
    // The subscription came from the panel's own download link.
    const journal = await panel.journal();
    expect(journal.some((entry) => entry.target.includes('/client/subscribe?token='))).toBe(true);
    expect(await page.locator('[data-testid="country-row"]').count()).toBeGreaterThan(1);
    // The direct address shows masked in the status bar.
    await expect.poll(() => page.getByTestId('real-ip').textContent(), { timeout: 15_000 }).toBe('36.110.***.***');
    await keepScreenshot(page, 'desktop-home-disconnected-dark');

    await page.getByTestId('connect-button').click();
    const card = page.getByTestId('connection-card');
    await expect.poll(() => card.getAttribute('data-state'), { timeout: 30_000 }).toBe('connected');
    expect(served.systemProxyMode()).toBe('manual');
    // The proxy address is looked up through the core at the stand-in; the back end names its
    // country (from its own country database; the page names it in its language), and the map
    // flies to that country.
    await expect.poll(() => page.getByTestId('proxy-ip').textContent(), { timeout: 30_000 }).not.toBe('...');
    expect(standIns.requests).toContain('/proxy');
    const proxyIp = await served.invoke<{ ip: string; country: string; countryCode: string }>('get_proxy_ip');
    expect(proxyIp.ip).toBe(PROXY_ADDRESS.ip);
    expect(proxyIp.countryCode).toBe(PROXY_ADDRESS.country_code);
    await expect.poll(() => page.getByTestId('proxy-country').textContent(), { timeout: 15_000 }).toBe(countryDisplayName(proxyIp.countryCode, proxyIp.country, 'en'));
    await expect.poll(() => page.getByTestId('world-map').getAttribute('data-destination'), { timeout: 15_000 }).toBe(proxyIp.countryCode);
    // The card names the country in the page's language (English here) from its code.
    expect(await page.getByTestId('connection-country').textContent()).toBe(countryDisplayName(proxyIp.countryCode, proxyIp.country, 'en'));
    expect(await page.getByTestId('connection-country').textContent()).not.toBe('');

    // A request through the core's mixed port shows in the core's connections.
    const status = await served.invoke<{ mixedPort: number }>('get_proxy_status');
    const target = `http://127.0.0.1:${standIns.port}/held`;
    const close = heldRequestThroughCore(status.mixedPort, target);
    await expect
      .poll(async () => {
        const snapshot = await served.invoke<{ connections: { host: string; destinationPort: string }[] }>('get_connections');
        return snapshot.connections.some((c) => c.destinationPort === String(standIns.port));
      }, { timeout: 10_000 })
      .toBe(true);
    close();
    standIns.releaseHeld();

    // Traffic through a node moves the live figures and the graph. The panel's rules send
    // loopback traffic direct, so global mode with a node in GLOBAL carries the stream.
    await served.invoke('set_proxy_mode', { mode: 'global' });
    await served.invoke('select_proxy', { group: 'GLOBAL', proxy: '日本 东京 01' });
    const stopStream = heldRequestThroughCore(status.mixedPort, `http://127.0.0.1:${standIns.port}/stream`);
    const downloadKb = async () => Number(/^(\d+) KB\/s$/.exec((await page.getByTestId('download-speed').textContent()) ?? '')?.[1] ?? NaN);
    await expect.poll(downloadKb, { timeout: 15_000 }).toBeGreaterThan(100);
    await expect
      .poll(async () => Number(await page.getByTestId('traffic-graph').getAttribute('data-peak')), { timeout: 15_000 })
      .toBeGreaterThan(100);
    await keepScreenshot(page, 'desktop-home-connected-dark');
    stopStream();
    standIns.releaseHeld();
    // Once the stream ends the figures fall back to nothing.
    await expect.poll(downloadKb, { timeout: 15_000 }).toBe(0);
    await served.invoke('set_proxy_mode', { mode: 'rule' });
    await setTheme(page, LIGHT_THEME_INDEX);
    await page.getByTestId('desktop-main').waitFor();
    await keepScreenshot(page, 'desktop-home-disconnected-light');
    await setTheme(page, 0);
    await page.getByTestId('desktop-main').waitFor();

    // A reload started afresh (disconnected in the page); the system proxy is still on from the
    // earlier connection, and connecting again then disconnecting turns it off.
    await page.getByTestId('connect-button').click();
    await expect.poll(() => card.getAttribute('data-state'), { timeout: 30_000 }).toBe('connected');
    await page.getByTestId('disconnect-button').click();
    await expect.poll(() => card.getAttribute('data-state'), { timeout: 15_000 }).toBe('disconnected');
    await expect.poll(() => served.systemProxyMode(), { timeout: 15_000 }).toBe('none');
    await page.close();
  }, CASE_MS);

  it('a core that goes down while connected hides the card and resets the timer', async () => {
    const page = await openApp(browser, served);
    await page.getByTestId('desktop-main').waitFor();
    await page.getByTestId('connect-button').click();
    const card = page.getByTestId('connection-card');
    await expect.poll(() => card.getAttribute('data-state'), { timeout: 30_000 }).toBe('connected');
    await expect.poll(() => page.getByTestId('connection-time').textContent(), { timeout: 5_000 }).not.toBe('00:00:00');
    await served.invoke('start_status_events').catch(() => undefined);
    await served.invoke('stop_core');
    await expect.poll(() => card.getAttribute('data-state'), { timeout: 15_000 }).toBe('reconnecting');
    expect(await card.isHidden()).toBe(true);
    // The bar no longer counts: it says the connection is being made again.
    expect(await page.getByTestId('connection-time').count()).toBe(0);
    expect(await page.getByTestId('status-bar').getAttribute('data-state')).toBe('reconnecting');
    expect(await page.getByTestId('status-label').textContent()).toBe('Connecting...');
    await served.invoke('disable_system_proxy');
    await page.close();
  }, CASE_MS);

  // In a browser the window's close and minimise buttons could not act: they are not drawn (the
  // desktop window's title bar closing a panel first is checked in desktop.test.ts).
  it('a browser shows no window buttons; a panel closes with its own button', async () => {
    const page = await openApp(browser, served);
    await page.getByTestId('desktop-main').waitFor();
    expect(await page.getByTestId('title-bar').count()).toBe(0);
    expect(await page.getByRole('button', { name: 'Minimize' }).count()).toBe(0);
    await page.getByRole('button', { name: 'Settings' }).click();
    await page.locator('[data-panel="settings"]').waitFor();
    await page.getByTestId('settings-panel').getByRole('button', { name: 'Close' }).click();
    await page.locator('[data-panel="settings"]').waitFor({ state: 'detached' });
    expect(await page.getByTestId('desktop-main').isVisible()).toBe(true);
    await page.close();
  }, CASE_MS);

  it('a narrow window shows the compact frame', async () => {
    const page = await openApp(browser, served);
    await page.setViewportSize(VIEWPORTS.compact);
    await page.getByTestId('mobile-dashboard').waitFor();
    await keepScreenshot(page, 'compact-home-dark');
    await page.setViewportSize(VIEWPORTS.desktop);
    await page.getByTestId('desktop-main').waitFor();
    await page.close();
  }, CASE_MS);
});

describe('account forms', () => {
  it('a new user registers with an e-mail code, and the saved session shows the home screen after a reload', async () => {
    const page = await openApp(browser, served);
    // Sign out of the earlier session first.
    await served.invoke('disable_system_proxy').catch(() => undefined);
    await served.invoke('logout');
    await page.reload();
    await page.getByTestId('to-register').click();
    await page.getByTestId('email-input').fill('newcomer@pelio.test');
    await page.getByTestId('next').click();
    await page.getByTestId('send-code').click();
    await expect.poll(() => page.getByTestId('send-code').textContent(), { timeout: 15_000 }).toMatch(/^\d+s$/);
    await keepScreenshot(page, 'desktop-register-code-dark');
    const code = await panel.emailCode('newcomer@pelio.test');
    expect(code).toMatch(/^\d{6}$/);
    await page.getByTestId('code-input').fill(code!);
    await page.getByTestId('next').click();
    await page.getByTestId('password-input').fill('newcomer-password-1');
    await page.getByTestId('create-account').click();
    await page.getByTestId('desktop-main').waitFor();

    await page.reload();
    await page.getByTestId('desktop-main').waitFor();
    await page.close();
  }, CASE_MS);

  it('a second browser with a fresh data folder signs in with the demo account', async () => {
    const other = await startServe({ standInPort: standIns.port, panel });
    const second = await launchBrowser(VIEWPORTS.desktop);
    try {
      const page = await openApp(second, other);
      await page.getByTestId('form-title').waitFor();
      await submitSignIn(page);
      await page.getByTestId('desktop-main').waitFor();
      await page.locator('[data-testid="country-row"]').first().waitFor();
      await page.close();
    } finally {
      await second.close();
      await other.stop();
    }
  }, CASE_MS);

  it('the sign-in form in a narrow window', async () => {
    // The session is the back end's: the account registered above signs out first.
    await served.invoke('logout');
    const narrow = await launchBrowser(VIEWPORTS.compact);
    try {
      const page = await openApp(narrow, served);
      await page.getByTestId('form-title').waitFor();
      await keepScreenshot(page, 'compact-sign-in-dark');
    } finally {
      await narrow.close();
    }
  }, CASE_MS);
});
