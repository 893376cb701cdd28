// The account panel's shop and account overlays end to end on `pelio --serve` with the panel
// stand-in: plans, a coupon, an order paid through the payment page the stand-in serves (the
// page's 5 s payment watcher driven by the browser's clock), cancelling a pending order, a gift
// card, the invitation link, the traffic log by UTC day and the notices.

import type { Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';

import {
  LIGHT_THEME_INDEX,
  VIEWPORTS,
  keepScreenshot,
  launchBrowser,
  openApp,
  submitSignIn,
  useClient,
  watchTexts,
  type Browser,
  type PanelStandIn,
  type Served,
} from './serve';

// Each case waits on events only; the bound is for a heavily loaded machine.
const CASE_MS = 240_000;

let served: Served;
let browser: Browser;
let panel: PanelStandIn;
let page: Page;

useClient({}, (client) => ({ served, browser, panel } = client));

beforeAll(async () => {
  await browser.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: new URL(served.url).origin });
  page = await openApp(browser, served);
  await submitSignIn(page);
  await page.getByTestId('desktop-main').waitFor();
}, CASE_MS);

async function openFromSettings(service: string, testId: string) {
  await page.locator('[data-action="settings"]').click();
  await page.getByTestId(`service-${service}`).click();
  await page.getByTestId(testId).waitFor();
}

/** Keeps the screen in the dark theme and, after reopening it, in the light one. */
async function screenshotBothThemes(name: string, reopen: () => Promise<void>) {
  await keepScreenshot(page, `${name}-dark`);
  await page.evaluate((index) => localStorage.setItem('Pelio-theme-index', String(index)), LIGHT_THEME_INDEX);
  await page.reload();
  await page.getByTestId('desktop-main').waitFor();
  await reopen();
  await keepScreenshot(page, `${name}-light`);
  await page.evaluate(() => localStorage.setItem('Pelio-theme-index', '0'));
  await page.reload();
  await page.getByTestId('desktop-main').waitFor();
}

async function openShop() {
  await openFromSettings('shop', 'shop-panel');
  await page.locator('[data-plan-id]').first().waitFor();
}

interface Order {
  trade_no: string;
  status: number;
  total_amount: number;
  plan: { name: string } | null;
}

describe('shop', () => {
  it('browse plans, check a coupon, buy, pay on the payment page and see the watcher report it', async () => {
    await openShop();
    // Periodic plans by default; the hidden plan is not listed.
    expect(await page.locator('[data-plan-id]').count()).toBe(2);
    await screenshotBothThemes('desktop-shop', openShop);
    await openShop();

    await page.locator('[data-plan-id="1"]').click();
    await page.getByPlaceholder('Enter coupon code').fill('SAVE5');
    await page.getByRole('button', { name: 'Verify' }).click();
    await page.getByTestId('original-price').waitFor();
    expect(await page.getByTestId('original-price').textContent()).toBe('¥15.00');
    expect(await page.getByTestId('amount-due').textContent()).toContain('¥10.00');
    expect(await page.getByTestId('original-price').evaluate((node) => getComputedStyle(node).textDecorationLine)).toBe('line-through');
    await keepScreenshot(page, 'desktop-shop-coupon-dark');
    // Without the coupon the account's balance does not cover the price, so there is a payment.
    await page.getByRole('button', { name: 'Clear' }).click();
    expect(await page.getByTestId('amount-due').textContent()).toBe('¥15.00');

    await page.getByRole('button', { name: 'Buy now' }).click();
    await page.getByTestId('payment-overlay').waitFor();
    await page.getByTestId('order-summary').waitFor();
    await page.getByRole('button', { name: /^支付宝$/ }).click();
    await keepScreenshot(page, 'desktop-shop-payment-dark');
    const leftPending = (await page.getByTestId('order-summary').locator('dd').first().textContent())!.trim();
    await page.getByRole('button', { name: 'Back' }).click();
    await page.getByRole('button', { name: 'Close' }).first().click();
    await page.getByTestId('shop-panel').waitFor({ state: 'detached' });

    // The payment itself in a second window whose timers run on a clock the test moves on.
    const paying = await launchBrowser(VIEWPORTS.desktop);
    try {
      const other = await openApp(paying, served);
      await other.getByTestId('desktop-main').waitFor();
      await other.locator('[data-action="settings"]').click();
      await other.getByTestId('service-shop').click();
      await other.locator('[data-plan-id="1"]').click();
      await other.getByRole('button', { name: 'Buy now' }).click();
      await other.getByTestId('order-summary').waitFor();
      const tradeNo = (await other.getByTestId('order-summary').locator('dd').first().textContent())!.trim();
      expect(tradeNo).not.toBe(leftPending);
      // The order left pending above was cancelled before this one was created.
      expect((await served.invoke<Order>('get_order_detail', { tradeNo: leftPending })).status).toBe(2);
      await other.getByRole('button', { name: /^支付宝$/ }).click();
      await paying.context.clock.install();
      await other.getByRole('button', { name: 'Confirm payment' }).click();
      await other.getByText('Payment page opened. Complete payment in browser.').waitFor();

      // Under --serve the in-app browser is not there, so the system browser got the page.
      await expect.poll(() => served.openedUrls().some((url) => url.includes(`/pay/${tradeNo}`)), { timeout: 15_000 }).toBe(true);
      const payUrl = served.openedUrls().find((url) => url.includes(`/pay/${tradeNo}`))!;
      expect(new URL(payUrl).hostname).toBe('127.0.0.1');
      expect((await served.invoke<Order>('get_order_detail', { tradeNo })).status).toBe(0);
      const paid = await fetch(payUrl, { method: 'POST' });
      expect(await paid.text()).toContain('已支付');

      await other.clock.fastForward(5_000);
      await other.getByText(`Order No. ${tradeNo} Order has been paid`).waitFor();
      expect(await other.getByText('Payment successful').count()).toBeGreaterThan(0);
      await other.getByText('Order Complete').first().waitFor();
      const order = await served.invoke<Order>('get_order_detail', { tradeNo });
      expect(order.status).toBe(3);
      expect(order.total_amount).toBe(1500 - 1234);
    } finally {
      await paying.close();
    }
  }, CASE_MS);

  it('cancels a pending order in the orders overlay', async () => {
    await openShop();
    await page.locator('[data-plan-id="2"]').click();
    await page.getByRole('button', { name: 'Buy now' }).click();
    await page.getByTestId('order-summary').waitFor();
    const tradeNo = (await page.getByTestId('order-summary').locator('dd').first().textContent())!.trim();
    // Back to the plans: the order stays pending on the panel.
    await page.getByRole('button', { name: 'Back' }).click();
    await page.locator('[data-action="settings"]').click();

    await page.getByTestId('service-orders').click();
    const card = page.locator(`[data-trade-no="${tradeNo}"]`);
    await card.waitFor();
    expect(await card.getByTestId('order-status').textContent()).toBe('Awaiting payment');
    expect(await card.getByRole('button', { name: /^Pay ¥/ }).count()).toBe(1);
    await screenshotBothThemes('desktop-orders', async () => {
      await openFromSettings('orders', 'orders-overlay');
      await card.waitFor();
    });
    await openFromSettings('orders', 'orders-overlay');
    await card.getByRole('button', { name: 'Cancel order', exact: true }).click();
    await page.getByRole('alertdialog').waitFor();
    await keepScreenshot(page, 'desktop-orders-cancel-dark');
    await page.getByRole('button', { name: 'Cancel it' }).click();
    await page.getByText('Order cancelled').waitFor();
    await expect.poll(() => card.getByTestId('order-status').textContent(), { timeout: 15_000 }).toBe('Cancelled');
    expect((await served.invoke<Order>('get_order_detail', { tradeNo })).status).toBe(2);
    await page.getByRole('button', { name: 'Close' }).first().click();
    await page.getByTestId('orders-overlay').waitFor({ state: 'detached' });
  }, CASE_MS);

  it('redeems a gift card typed in lower case', async () => {
    await served.invoke('invalidate_cache', { key: 'user_info' });
    const before = await served.invoke<{ balance: number }>('get_user_info');
    await openShop();
    await page.getByRole('button', { name: 'Gift card' }).click();
    const field = page.getByPlaceholder('Enter gift card code');
    await field.pressSequentially('gift-balance');
    expect(await field.inputValue()).toBe('GIFT-BALANCE');
    await keepScreenshot(page, 'desktop-gift-card-dark');
    await field.press('Enter');
    await page.getByText('Balance recharged ¥10.00').waitFor();
    await page.getByRole('dialog', { name: 'Redeem gift card' }).waitFor({ state: 'detached' });
    const user = await served.invoke<{ balance: number }>('get_user_info');
    expect(user.balance).toBe(before.balance + 1000);
    await page.getByRole('button', { name: 'Close' }).first().click();
  }, CASE_MS);
});

describe('after a purchase', () => {
  it('the plan bought shows as the account\'s plan on the settings screen within a second of "Order Complete"', async () => {
    // The pay-as-you-go pack costs less than what the gift card above left on the balance: the
    // panel takes it from there and the order completes at once, as a free one does.
    await served.invoke('invalidate_cache', { key: 'user_info' });
    const before = await served.invoke<{ balance: number; plan_name: string | null }>('get_user_info');
    expect(before.balance).toBeGreaterThanOrEqual(990);
    await page.locator('[data-action="settings"]').click();
    const plan = page.getByTestId('account-plan');
    await expect.poll(() => plan.textContent(), { timeout: 15_000 }).toBe(before.plan_name);
    expect(before.plan_name).not.toBe('流量包');

    await page.getByTestId('service-shop').click();
    await page.getByRole('button', { name: /^Pay-as-you-go/ }).click();
    await page.locator('[data-plan-id="3"]').click();
    await page.getByRole('button', { name: 'Buy now' }).click();
    await page.getByText('Order Complete').first().waitFor();
    const completed = Date.now();
    await page.locator('[data-action="settings"]').click();
    await page.getByTestId('settings-panel').waitFor();
    // The back end's own refresh of the record comes a minute apart: only a fresh read shows it.
    await expect.poll(() => plan.textContent(), { timeout: Math.max(1, 1_000 - (Date.now() - completed)) }).toBe('流量包');
    // The plan the panel answers now, as the settings screen shows it.
    await served.invoke('invalidate_cache', { key: 'user_info' });
    expect((await served.invoke<{ plan_name: string | null }>('get_user_info')).plan_name).toBe('流量包');
    await page.getByRole('button', { name: 'Close' }).first().click();
  }, CASE_MS);
});

describe('account overlays', () => {
  it('copies an invitation link', async () => {
    await page.locator('[data-action="invite"]').click();
    const row = page.locator('[data-invite-code="PELIOINV"]');
    await row.waitFor();
    const rowTexts = await watchTexts(page, '[data-invite-code="PELIOINV"]');
    await row.getByRole('button', { name: 'Copy invite link' }).click();
    await expect.poll(async () => (await rowTexts()).some((text) => text.includes('Copied'))).toBe(true);
    const copied = await page.evaluate(() => navigator.clipboard.readText());
    const origins = panel.apiBases.map((base) => new URL(base).origin);
    const link = new URL(copied);
    expect(origins).toContain(link.origin);
    expect(link.hash).toBe('#/register?code=PELIOINV');
    await screenshotBothThemes('desktop-invite', async () => {
      await page.locator('[data-action="invite"]').click();
      await row.waitFor();
    });
  }, CASE_MS);

  it('shows two traffic rows of one UTC day as one entry', async () => {
    const day = Date.UTC(2026, 2, 14) / 1000;
    const rows = [
      { u: 1024 * 1024, d: 4 * 1024 * 1024, record_at: day + 3600, user_id: 1, server_rate: '1.00' },
      { u: 2 * 1024 * 1024, d: 8 * 1024 * 1024, record_at: day + 20 * 3600, user_id: 1, server_rate: '1.00' },
      { u: 1024, d: 1024, record_at: day - 3600, user_id: 1, server_rate: '1.00' },
    ];
    await panel.script([{ method: 'GET', path: '/api/v1/user/stat/getTrafficLog', body: JSON.stringify({ data: rows }) }]);
    await served.invoke('invalidate_cache', { key: 'traffic_log' });
    await openFromSettings('traffic-log', 'traffic-log-overlay');
    const days = page.locator('[data-traffic-day]');
    await days.first().waitFor();
    expect(await days.count()).toBe(2);
    expect(await page.locator('[data-traffic-day="2026-03-14"]').textContent()).toContain('15.00 MB');
    expect(await days.first().getAttribute('data-traffic-day')).toBe('2026-03-14');
    await screenshotBothThemes('desktop-traffic-log', async () => {
      await openFromSettings('traffic-log', 'traffic-log-overlay');
      await days.first().waitFor();
    });
    await panel.clearScript();
  }, CASE_MS);

  it('"Contact support" with a chat site that does not answer says so in the window, with a retry, and opens no blank one', async () => {
    await page.reload();
    await page.getByTestId('desktop-main').waitFor();
    const opened = served.openedUrls().length;
    await page.locator('[data-action="support"]').click();
    const dialog = page.getByTestId('support-chat-unavailable');
    await dialog.waitFor();
    expect(await page.getByTestId('support-chat-reason').textContent()).toContain('its site did not answer');
    await screenshotBothThemes('desktop-support-unreachable', async () => {
      await page.locator('[data-action="support"]').click();
      await dialog.waitFor();
    });
    await page.locator('[data-action="support"]').click();
    await dialog.getByRole('button', { name: 'Retry' }).click();
    await expect.poll(() => dialog.getByRole('button', { name: 'Retry' }).isEnabled(), { timeout: 15_000 }).toBe(true);
    expect(await dialog.isVisible()).toBe(true);
    expect(served.openedUrls()).toHaveLength(opened);
    await dialog.getByRole('button', { name: 'Open in browser' }).click();
    await dialog.waitFor({ state: 'detached' });
    await expect.poll(() => served.openedUrls().slice(opened), { timeout: 15_000 }).toEqual([expect.stringContaining('/chat/embed/')]);
  }, CASE_MS);

  it('shows the notices with the newest opened as rich text', async () => {
    await openFromSettings('notices', 'notices-overlay');
    const first = page.locator('[data-notice-id="7"]');
    await first.waitFor();
    expect(await first.locator('.html-content-isolated p').textContent()).toBe('香港 02 节点今晚 23:00 维护一小时。');
    expect(await page.locator('[data-notice-id="6"] [data-testid="notice-preview"]').textContent()).toBe('东京节点已上线，欢迎体验。');
    await screenshotBothThemes('desktop-notices', async () => {
      await openFromSettings('notices', 'notices-overlay');
      await first.waitFor();
    });
    // The panel writes Markdown: the reader sees its emphasis, never the marks.
    await openFromSettings('notices', 'notices-overlay');
    const markdown = page.locator('[data-notice-id="5"]');
    await markdown.waitFor();
    expect(await markdown.getByTestId('notice-preview').textContent()).toBe('使用优惠码 PELIO10 享九折。');
    await markdown.getByRole('button').first().click();
    expect(await markdown.locator('[data-testid="notice-content"] strong').textContent()).toBe('PELIO10');
    expect(await markdown.getByTestId('notice-content').textContent()).toBe('使用优惠码 PELIO10 享九折。');
    expect(await markdown.locator('[data-testid="notice-content"] strong').evaluate((node) => Number(getComputedStyle(node).fontWeight))).toBeGreaterThanOrEqual(600);
    await keepScreenshot(page, 'desktop-notice-markdown-dark');
  }, CASE_MS);
});

describe('compact frame', () => {
  let narrow: Browser;
  let small: Page;

  beforeAll(async () => {
    narrow = await launchBrowser(VIEWPORTS.compact);
    small = await openApp(narrow, served);
    await small.getByTestId('bottom-nav').waitFor();
  }, CASE_MS);

  afterAll(async () => {
    await narrow?.close();
  });

  /** Keeps the compact screen in both themes; `reopen` brings it back after the reload. */
  async function bothThemes(name: string, reopen: () => Promise<void>) {
    await keepScreenshot(small, `${name}-dark`);
    await small.evaluate((index) => localStorage.setItem('Pelio-theme-index', String(index)), LIGHT_THEME_INDEX);
    await small.reload();
    await small.getByTestId('bottom-nav').waitFor();
    await reopen();
    await keepScreenshot(small, `${name}-light`);
    await small.evaluate(() => localStorage.setItem('Pelio-theme-index', '0'));
    await small.reload();
    await small.getByTestId('bottom-nav').waitFor();
  }

  async function openShopTab() {
    await small.getByTestId('bottom-nav').locator('[data-tab="shop"]').click();
    await small.getByTestId('mobile-shop').locator('[data-plan-id]').first().waitFor();
  }

  async function openOverlay(row: string, testId: string) {
    await small.getByTestId('bottom-nav').locator('[data-tab="settings"]').click();
    await small.getByTestId(`row-${row}`).click();
    await small.getByTestId(testId).waitFor();
  }

  it('the shop tab: plans, details with a checked coupon, the gift-card dialog', async () => {
    await openShopTab();
    await bothThemes('compact-shop', openShopTab);
    await openShopTab();
    await small.locator('[data-plan-id="2"]').click();
    await small.locator('[data-step="detail"]').waitFor();
    await small.locator('[data-step="detail"] input').fill('PELIO10');
    await small.locator('[data-step="detail"]').getByRole('button', { name: 'Verify' }).click();
    await expect.poll(() => small.getByTestId('amount-due').textContent(), { timeout: 15_000 }).toBe('¥30.00¥27.00');
    await keepScreenshot(small, 'compact-shop-detail-dark');
    await small.locator('[data-step="detail"]').getByRole('button', { name: 'back' }).click();
    await small.getByRole('button', { name: 'Gift card' }).click();
    await small.getByRole('dialog').waitFor();
    await keepScreenshot(small, 'compact-gift-card-dark');
    await small.getByRole('dialog').getByRole('button', { name: 'close' }).click();
  }, CASE_MS);

  it('the account overlays fill the narrow window', async () => {
    for (const [row, testId] of [
      ['orders', 'orders-overlay'],
      ['invite', 'invite-overlay'],
      ['traffic-log', 'traffic-log-overlay'],
      ['notices', 'notices-overlay'],
    ] as const) {
      await openOverlay(row, testId);
      expect(await small.getByTestId(testId).getAttribute('data-form')).toBe('narrow');
      await bothThemes(`compact-${row}`, () => openOverlay(row, testId));
    }
  }, CASE_MS);

  it('the support chat runs in a frame with the exact sandbox', async () => {
    await openOverlay('support', 'support-overlay');
    const frame = small.getByTestId('support-overlay').locator('iframe');
    await frame.waitFor({ state: 'attached' });
    expect(await frame.getAttribute('sandbox')).toBe('allow-scripts allow-same-origin allow-forms allow-popups');
    expect(await frame.getAttribute('title')).toBe('Support');
    // The stand-in's chat address is a closed loopback port: said so, with a retry, not a blank frame.
    const failed = small.getByTestId('support-load-failed');
    await failed.waitFor();
    expect(await small.getByTestId('support-load-reason').textContent()).toContain('its site did not answer');
    await failed.getByRole('button', { name: 'Retry' }).click();
    await failed.waitFor();
    await keepScreenshot(small, 'compact-support-dark');
    await bothThemes('compact-support-unreachable', async () => {
      await openOverlay('support', 'support-overlay');
      await small.getByTestId('support-load-failed').waitFor();
    });
  }, CASE_MS);
});

// Last in the file: the panel stand-in stops here for good.
describe('with the panel stopped', () => {
  /** The text of the first error toast not seen before, once one shows. */
  async function nextErrorToast(): Promise<string> {
    const fresh = page.locator('[data-toast-type="error"]:not([data-seen])').first();
    await fresh.waitFor({ timeout: 60_000 });
    const text = (await fresh.textContent()) ?? '';
    await fresh.evaluate((toast) => toast.setAttribute('data-seen', ''));
    return text;
  }

  it('a refresh of the shop and a purchase say the panel cannot be reached, never a wrong password', async () => {
    await page.reload();
    await page.getByTestId('desktop-main').waitFor();
    await openShop();
    await page.locator('[data-toast-type="error"]').evaluateAll((shown) => shown.forEach((toast) => toast.setAttribute('data-seen', '')));
    await panel.close();

    await page.getByTestId('shop-panel').getByRole('button', { name: 'Refresh' }).click();
    const refreshed = await nextErrorToast();
    expect(refreshed).toContain('Account server unreachable');
    expect(refreshed).toContain('cannot be reached');
    expect(refreshed).not.toMatch(/password/i);
    await keepScreenshot(page, 'desktop-shop-panel-unreachable-dark');

    // The plans shown before stay; buying one fails on the way to the panel.
    await page.locator('[data-plan-id="1"]').click();
    await page.getByRole('button', { name: 'Buy now' }).click();
    const bought = await nextErrorToast();
    expect(bought).toContain('Failed to create order');
    expect(bought).toContain('cannot be reached');
    expect(bought).not.toMatch(/password/i);
    // The reason stays beside the buy button, and the plan stays chosen, until the user acts:
    // the toast is gone, the reason is not.
    const reason = page.getByTestId('order-failure');
    await reason.waitFor();
    expect(await reason.textContent()).toContain('cannot be reached');
    await expect.poll(() => page.locator('[data-toast-type="error"]').count(), { timeout: 60_000 }).toBe(0);
    expect(await reason.isVisible()).toBe(true);
    expect(await page.getByRole('button', { name: 'Buy now' }).isVisible()).toBe(true);
    await keepScreenshot(page, 'desktop-shop-order-failed-dark');
  }, CASE_MS);
});
