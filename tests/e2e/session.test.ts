// The account session and paying on `pelio --serve` with the panel stand-in: a session the panel
// ends while the user is signed in (the real panel's 403 "未登录或登陆已过期" on refreshing the
// orders) brings the sign-in form back, once, saying why, also after a reload; and a payment page
// that no window and no system opener can show leaves its address to copy or scan while the
// payment watcher keeps watching.

import type { Page } from 'playwright-core';
import { describe, expect, it } from 'vitest';

import {
  LIGHT_THEME_INDEX,
  VIEWPORTS,
  holdCalls,
  keepScreenshot,
  openApp,
  readQrCode,
  submitSignIn,
  useClient,
  type Browser,
  type Served,
} from './serve';

// Each case waits on events only; the bound is for a heavily loaded machine.
const CASE_MS = 240_000;

/** Counts the events of one name on the bridge's event stream, as a page receives them. */
async function countEvents(served: Served, name: string) {
  const controller = new AbortController();
  const response = await fetch(new URL('/__bridge/events', served.url), {
    headers: { 'X-Pelio-Token': served.token },
    signal: controller.signal,
  });
  expect(response.status).toBe(200);
  let count = 0;
  let buffered = '';
  void (async () => {
    const reader = response.body!.getReader();
    const decoder = new TextDecoder();
    for (;;) {
      const { value, done } = await reader.read();
      if (done) return;
      buffered += decoder.decode(value, { stream: true });
      const lines = buffered.split('\n');
      buffered = lines.pop() ?? '';
      count += lines.filter((line) => line.trim() === `event: ${name}`).length;
    }
  })().catch(() => undefined);
  return { count: () => count, stop: () => controller.abort() };
}

/** The pages in Chinese, the language whose texts the checks below read. */
async function openInChinese(browser: Browser, served: Served): Promise<Page> {
  const page = await openApp(browser, served);
  await page.evaluate(() => localStorage.setItem('Pelio-language', 'zh-CN'));
  await page.reload();
  return page;
}

async function signIn(page: Page) {
  await submitSignIn(page);
  await page.getByTestId('desktop-main').waitFor();
}

async function setTheme(page: Page, index: number) {
  await page.evaluate((value) => localStorage.setItem('Pelio-theme-index', String(value)), index);
}

describe('a session the panel ended', () => {
  const client = useClient({ viewport: VIEWPORTS.desktop });

  it('refreshing the orders brings the sign-in form back once, saying why, also after a reload', async () => {
    const { served, browser, panel } = client;
    const page = await openInChinese(browser, served);
    await signIn(page);
    await page.locator('[data-action="settings"]').click();
    await page.getByTestId('service-orders').click();
    await page.getByTestId('orders-overlay').waitFor();

    const expired = await countEvents(served, 'session_expired');
    try {
      // Pressed while the session still holds (a call of the page's or the back end's own may meet
      // the end first and take the overlay away), once the list the overlay loads on opening is
      // in; elsewhere the password is reset meanwhile, and the panel forgets every session of the
      // account before the refresh's call reaches it.
      const refreshButton = page.getByTestId('orders-overlay').getByRole('button', { name: '刷新' });
      await expect.poll(() => refreshButton.isEnabled(), { timeout: 15_000 }).toBe(true);
      const refresh = await holdCalls(browser, 'fetch_orders');
      await refreshButton.click();
      await panel.endSessions(panel.demo.email);
      await refresh.release();

      const notice = page.getByTestId('session-end-notice');
      await notice.waitFor();
      expect(await notice.textContent()).toBe('登录已过期，请重新登录');
      expect(await page.getByTestId('desktop-main').count()).toBe(0);
      expect(await page.getByTestId('orders-overlay').count()).toBe(0);
      const refused = (await panel.journal()).filter((entry) => entry.target.endsWith('/user/order/fetch')).at(-1);
      expect(refused?.headers.authorization).toBeTruthy();
      await expect.poll(() => expired.count(), { timeout: 15_000 }).toBe(1);
      await keepScreenshot(page, 'session-ended-sign-in-dark');

      // A reload asks the panel again with the saved session: the same reason, no second end.
      await setTheme(page, LIGHT_THEME_INDEX);
      await page.reload();
      await notice.waitFor();
      expect(await notice.textContent()).toBe('登录已过期，请重新登录');
      expect(await page.getByTestId('desktop-main').count()).toBe(0);
      await keepScreenshot(page, 'session-ended-sign-in-light');
      expect(expired.count()).toBe(1);
      await setTheme(page, 0);

      // Signing in again starts a new session and forgets the reason.
      await signIn(page);
      expect(await notice.count()).toBe(0);
      const orders = await served.invoke<unknown[]>('fetch_orders');
      expect(Array.isArray(orders)).toBe(true);
      expect(expired.count()).toBe(1);
    } finally {
      expired.stop();
      await page.close();
    }
  }, CASE_MS);
});

describe('a session the panel ended, on the TV', () => {
  const client = useClient({ serve: { platform: 'tv' }, viewport: VIEWPORTS.tv });

  it('the TV sign-in says why after the next start finds the session refused', async () => {
    const { panel } = client;
    const page = await openInChinese(client.browser, client.served);
    await page.getByTestId('tv-email').fill(panel.demo.email);
    await page.getByTestId('tv-password').fill(panel.demo.password);
    await page.getByTestId('tv-password').press('Enter');
    await page.getByTestId('tv-layout').waitFor();
    expect(await page.getByTestId('session-end-notice').count()).toBe(0);

    await panel.endSessions(panel.demo.email);
    await page.reload();
    const notice = page.getByTestId('session-end-notice');
    await notice.waitFor();
    expect(await notice.textContent()).toBe('登录已过期，请重新登录');
    expect(await page.getByTestId('tv-layout').count()).toBe(0);
    await keepScreenshot(page, 'tv-session-ended-sign-in-dark');
    await page.close();
  }, CASE_MS);
});

describe('paying where no window can open', () => {
  const client = useClient({ serve: { opener: false }, viewport: VIEWPORTS.desktop });

  /** Buys the first plan and pays with the first method; answers the order's trade number. */
  async function checkout(page: Page): Promise<string> {
    await page.locator('[data-action="settings"]').click();
    await page.getByTestId('service-shop').click();
    await page.locator('[data-plan-id="1"]').click();
    await page.getByRole('button', { name: '立即购买' }).click();
    await page.getByTestId('order-summary').waitFor();
    const tradeNo = (await page.getByTestId('order-summary').locator('dd').first().textContent())!.trim();
    await page.getByRole('button', { name: /^支付宝$/ }).click();
    await page.getByRole('button', { name: '确认支付' }).click();
    await page.getByTestId('payment-address-fallback').waitFor();
    return tradeNo;
  }

  it('shows the payment address to copy and scan, and the watcher reports the payment', async () => {
    const { served, browser } = client;
    await browser.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: new URL(served.url).origin });
    const page = await openInChinese(browser, served);
    await signIn(page);
    await setTheme(page, LIGHT_THEME_INDEX);
    await page.reload();
    await page.getByTestId('desktop-main').waitFor();
    await checkout(page);
    await keepScreenshot(page, 'payment-address-fallback-light');
    await setTheme(page, 0);
    await page.reload();
    await page.getByTestId('desktop-main').waitFor();

    await page.clock.install();
    const tradeNo = await checkout(page);
    await keepScreenshot(page, 'payment-address-fallback-dark');
    const address = (await page.getByTestId('payment-address').textContent())!;
    expect(new URL(address).hostname).toBe('127.0.0.1');
    expect(new URL(address).pathname).toBe(`/pay/${tradeNo}`);
    // Nothing was opened, and the failure to open is no error shown to the user.
    expect(served.openedUrls()).toEqual([]);
    expect(await page.getByText('结算失败').count()).toBe(0);
    expect(await page.getByText(/Failed to open URL/).count()).toBe(0);

    expect(await readQrCode(page, '[data-testid="payment-address-fallback"] [data-testid="payment-qr"]')).toBe(address);
    await page.getByTestId('copy-payment-address').click();
    await page.getByTestId('copy-payment-address').getByText('已复制').waitFor();
    expect(await page.evaluate(() => navigator.clipboard.readText())).toBe(address);

    // Paid from another device through the copied address: the watcher sees it.
    const paid = await fetch(address, { method: 'POST' });
    expect(await paid.text()).toContain('已支付');
    await page.clock.fastForward(5_000);
    await page.getByText(`订单 ${tradeNo} 已支付`).waitFor();
    await page.getByText('订单完成').first().waitFor();
    expect((await served.invoke<{ status: number }>('get_order_detail', { tradeNo })).status).toBe(3);
    await page.close();
  }, CASE_MS);
});
