import { act, cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { createElement, useEffect, type ReactNode } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import type { OssInitResponse, Plan } from '../../shell/backend';
import { LanguageProvider } from '../../shell/i18n/LanguageProvider';
import { flush, installFakeBackend, type FakeBackend } from '../../test/fakeBackend';
import { OssConfigProvider, useOssConfig } from '../../shared/OssConfig';
import { stopOrderPolling, watchedTradeNo } from '../../shared/shop/useOrderPolling';
import { ToastProvider } from '../../shared/toast/ToastProvider';
import { ShopPanel } from './ShopPanel';

let backend: FakeBackend;

const plan = (id: number, extra: Partial<Plan> = {}): Plan => ({
  id,
  name: `Plan ${id}`,
  show: true,
  content: '不限速\n4K 流媒体\n全球节点',
  transfer_enable: 100,
  device_limit: 3,
  speed_limit: null,
  month_price: 2000,
  quarter_price: null,
  half_year_price: null,
  year_price: 20000,
  two_year_price: null,
  three_year_price: null,
  onetime_price: null,
  ...extra,
});

function WithConfig({ uiControl, children }: { uiControl: unknown; children: ReactNode }) {
  const { setConfig } = useOssConfig();
  useEffect(() => setConfig({ uiControl } as OssInitResponse), [setConfig, uiControl]);
  return children;
}

async function showShop(uiControl: unknown = null, onClose = () => undefined) {
  const view = render(
    createElement(
      LanguageProvider,
      null,
      createElement(ToastProvider, null, createElement(OssConfigProvider, null, createElement(WithConfig, { uiControl, children: createElement(ShopPanel, { onClose }) }))),
    ),
  );
  await act(async () => flush(20));
  return view;
}

const card = (container: HTMLElement, id: number) => container.querySelector(`[data-plan-id="${id}"]`) as HTMLElement;

beforeEach(() => {
  // The shop as a Chinese user sees it, unless a case chooses another language.
  localStorage.setItem('Pelio-language', 'zh-CN');
  backend = installFakeBackend();
  backend
    .answer('fetch_orders', [])
    .answer('fetch_plans', [
      plan(1),
      plan(2, { month_price: null, year_price: 9000, content: '<p>Rich <b>text</b><img src=x onerror="window.pwned()"></p>' }),
      plan(3, { month_price: null, year_price: null, onetime_price: 5000, content: '[{"feature":"A","support":false}]' }),
    ]);
});

afterEach(() => {
  stopOrderPolling();
  cleanup();
  delete window.__PELIO_IPC__;
});

describe('desktop shop panel', () => {
  it('lists plans by type; switching the type clears the selection and hides the bottom bar', async () => {
    const { container } = await showShop();
    expect(container.querySelectorAll('[data-plan-id]')).toHaveLength(2);
    expect(screen.getByText('按周期').parentElement?.textContent).toContain('2');
    fireEvent.click(card(container, 1));
    expect(screen.getByTestId('shop-bottom-bar')).toBeTruthy();
    fireEvent.click(screen.getByText('按量'));
    expect(screen.queryByTestId('shop-bottom-bar')).toBeNull();
    expect(container.querySelectorAll('[data-plan-id]')).toHaveLength(1);
    const crossed = card(container, 3).querySelector('[data-support="false"] span');
    expect(crossed?.textContent).toBe('A');
    expect(crossed?.className).toContain('line-through');
  });

  it('shows plain content as lines with ticks and HTML content as sanitised rich text', async () => {
    const ran = vi.fn();
    (window as unknown as { pwned: () => void }).pwned = ran;
    const { container } = await showShop();
    expect(card(container, 1).querySelectorAll('li[data-support="true"]')).toHaveLength(3);
    const rich = card(container, 2).querySelector('.panel-html');
    expect(rich?.innerHTML).toContain('<b>text</b>');
    expect(rich?.innerHTML).not.toContain('onerror');
    await act(async () => flush());
    expect(ran).not.toHaveBeenCalled();
  });

  it('selecting a plan that lacks the month picks its first period; a valid coupon strikes the price', async () => {
    backend.answer('check_coupon', { valid: true, name: '立减', type: 1, value: 500, error: null });
    const { container } = await showShop();
    fireEvent.click(card(container, 2));
    expect(screen.getByRole('button', { name: '年付' }).getAttribute('aria-pressed')).toBe('true');
    const field = screen.getByPlaceholderText('输入优惠码（可选）') as HTMLInputElement;
    fireEvent.change(field, { target: { value: 'SAVE5' } });
    await act(async () => {
      fireEvent.click(screen.getByText('验证'));
      await flush(20);
    });
    expect(screen.getByTestId('original-price').textContent).toBe('¥90.00');
    expect(screen.getByTestId('amount-due').textContent).toContain('¥85.00');
    expect(screen.getByTestId('coupon-applied').textContent).toContain('立减 (-¥5.00)');
    expect(field.disabled).toBe(true);
    fireEvent.click(screen.getByText('清除'));
    expect(field.disabled).toBe(false);
    expect(screen.queryByTestId('original-price')).toBeNull();
  });

  it('gift-card codes are upper-cased while typed and Enter on a blank code sends nothing', async () => {
    await showShop();
    fireEvent.click(screen.getByText('礼品卡'));
    const field = screen.getByPlaceholderText('请输入礼品卡代码') as HTMLInputElement;
    fireEvent.keyDown(field, { key: 'Enter' });
    expect(backend.names()).not.toContain('redeem_gift_card');
    fireEvent.change(field, { target: { value: 'gift-abc' } });
    expect(field.value).toBe('GIFT-ABC');
  });

  it('a payment page nothing can open shows its address with a copy button and a QR code, and the watcher runs', async () => {
    const payUrl = 'http://127.0.0.1:9/pay/T-NEW?sign=a&b=1';
    backend
      .answer('invalidate_cache', null)
      .answer('save_order', 'T-NEW')
      .answer('get_order_detail', { trade_no: 'T-NEW', status: 0, total_amount: 2000, plan: plan(1), period: 'month_price', created_at: 1 })
      .answer('get_payment_methods', [{ id: 7, name: '支付宝', payment: 'EPay', icon: null, handling_fee_percent: null, handling_fee_fixed: null }])
      .answer('checkout_order', { payment_type: 'redirect', data: payUrl })
      .fail('open_browser', '{"code":"E3003","category":"runtime","message":"no window can be opened by the headless server"}')
      .fail('open_external_url', 'Failed to open URL: Operation not supported');
    const written: string[] = [];
    Object.defineProperty(navigator, 'clipboard', { configurable: true, value: { writeText: async (text: string) => void written.push(text) } });
    const { container } = await showShop();
    fireEvent.click(card(container, 1));
    await act(async () => {
      fireEvent.click(screen.getByRole('button', { name: '立即购买' }));
      await flush(20);
    });
    fireEvent.click(screen.getByRole('button', { name: /^支付宝$/ }));
    await act(async () => {
      fireEvent.click(screen.getByRole('button', { name: '确认支付' }));
      await flush(20);
    });
    expect(screen.getByTestId('payment-address').textContent).toBe(payUrl);
    expect(screen.getByTestId('payment-qr').querySelector('svg')).toBeTruthy();
    expect(screen.queryByText(/Operation not supported/)).toBeNull();
    expect(screen.queryByText('结算失败')).toBeNull();
    await act(async () => {
      fireEvent.click(screen.getByTestId('copy-payment-address'));
      await flush();
    });
    expect(written).toEqual([payUrl]);
    expect(screen.getByTestId('copy-payment-address').textContent).toBe('已复制');
    // The watcher asked about the order at once and keeps asking.
    expect(backend.calls.filter((call) => call.cmd === 'get_order_detail').at(-1)?.args).toEqual({ tradeNo: 'T-NEW' });
    expect(watchedTradeNo()).toBe('T-NEW');
    delete (navigator as { clipboard?: unknown }).clipboard;
  });

  it('in English shows the text table\'s texts; Escape closes the gift-card dialog only', async () => {
    localStorage.setItem('Pelio-language', 'en');
    const onClose = vi.fn();
    await showShop(null, onClose);
    expect(screen.getByTestId('shop-panel').querySelector('h2')?.textContent).toBe('Shop');
    expect(screen.getByText('Subscriptions')).toBeTruthy();
    expect(screen.getByText('Pay-as-you-go')).toBeTruthy();
    expect(screen.queryByText('按周期')).toBeNull();
    fireEvent.click(screen.getByText('Gift card'));
    expect(screen.getByRole('dialog', { name: 'Redeem gift card' })).toBeTruthy();
    expect(screen.getByPlaceholderText('Enter gift card code')).toBeTruthy();
    act(() => {
      fireEvent.keyDown(window, { key: 'Escape' });
    });
    // The dialog fades out before it leaves; the bound is for a loaded machine.
    await waitFor(() => expect(screen.queryByRole('dialog')).toBeNull(), { timeout: 10_000 });
    expect(onClose).not.toHaveBeenCalled();
  });

  it('has no gift-card button when the configuration turns it off', async () => {
    await showShop({ showGiftCard: false });
    expect(screen.queryByText('礼品卡')).toBeNull();
  });
});
