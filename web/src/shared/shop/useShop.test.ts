import { act, cleanup, renderHook } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import type { OrderDetail, Plan } from '../../shell/backend';
import { PLANS_CACHE_STORAGE_KEY } from '../../shell/branding';
import { flush, installFakeBackend, type FakeBackend } from '../../test/fakeBackend';
import { onAccountRead } from '../account/accountRefresh';
import { subscriptionEvents } from '../subscriptionEvents';
import { POLL_INTERVAL_MS, startOrderPolling, stopOrderPolling, watchedTradeNo } from './useOrderPolling';
import { useShop, type UseShopOptions } from './useShop';

let backend: FakeBackend;

interface Toasted {
  type: 'success' | 'error';
  title: string;
  description?: string;
  details?: string;
}

function toastRecorder() {
  const list: Toasted[] = [];
  return {
    list,
    success: (title: string, description?: string) => list.push({ type: 'success', title, description }),
    error: (title: string, description?: string, details?: string) =>
      list.push(details === undefined ? { type: 'error', title, description } : { type: 'error', title, description, details }),
  };
}

const plan = (id: number, extra: Partial<Plan> = {}): Plan => ({
  id,
  name: `Plan ${id}`,
  show: true,
  content: '',
  transfer_enable: 100,
  device_limit: null,
  speed_limit: null,
  month_price: 1990,
  quarter_price: null,
  half_year_price: null,
  year_price: 19900,
  two_year_price: null,
  three_year_price: null,
  onetime_price: null,
  ...extra,
});

const order = (tradeNo: string, status: number, total = 1990): OrderDetail =>
  ({
    trade_no: tradeNo,
    status,
    period: 'month_price',
    total_amount: total,
    balance_amount: null,
    discount_amount: null,
    created_at: 1_700_000_000,
    paid_at: null,
    plan: plan(1),
  }) as OrderDetail;

const PLANS = [plan(1), plan(2, { show: false }), plan(3, { month_price: null, year_price: null, onetime_price: 5000 })];

function answerShop() {
  backend
    .answer('fetch_plans', PLANS)
    .answer('fetch_orders', [])
    .answer('invalidate_cache', null)
    .answer('get_payment_methods', [
      { id: 7, name: '支付宝', payment: 'EPay', icon: null, handling_fee_percent: null, handling_fee_fixed: null, sort: null, enable: true },
      { id: 8, name: '信用卡', payment: 'Stripe', icon: null, handling_fee_percent: '1.50', handling_fee_fixed: 30, sort: null, enable: true },
    ])
    .answer('save_order', 'T-NEW')
    .on('get_order_detail', (args) => order(String(args.tradeNo), 0))
    .answer('cancel_order', true);
}

async function mountShop(options: Partial<UseShopOptions> = {}) {
  const toast = toastRecorder();
  const view = renderHook(() => useShop({ toast, ...options }));
  await act(async () => flush(20));
  return { ...view, toast };
}

beforeEach(() => {
  backend = installFakeBackend();
  sessionStorage.clear();
  answerShop();
});

afterEach(() => {
  stopOrderPolling();
  cleanup();
  vi.useRealTimers();
  delete window.__PELIO_IPC__;
});

describe('plans', () => {
  it('shows only plans marked shown and counts them per type', async () => {
    const { result } = await mountShop();
    expect(result.current.loading).toBe(false);
    expect(result.current.plans.map((p) => p.id)).toEqual([1, 3]);
    expect(result.current.filteredPlans.map((p) => p.id)).toEqual([1]);
    expect(result.current.planCounts).toEqual({ periodic: 1, onetime: 1 });
    act(() => result.current.setPlanType('onetime'));
    expect(result.current.filteredPlans.map((p) => p.id)).toEqual([3]);
  });

  it('with the session cache, a second opening within five minutes sends nothing for plans', async () => {
    const first = await mountShop({ useCache: true });
    first.unmount();
    expect(JSON.parse(sessionStorage.getItem(PLANS_CACHE_STORAGE_KEY) ?? '{}').data).toHaveLength(2);
    backend.calls.length = 0;
    const { result } = await mountShop({ useCache: true });
    expect(backend.names()).not.toContain('fetch_plans');
    expect(result.current.plans.map((p) => p.id)).toEqual([1, 3]);
    backend.calls.length = 0;
    await act(async () => result.current.loadPlans(true));
    expect(backend.names()).toEqual(['invalidate_cache', 'fetch_plans']);
    expect(backend.calls[0].args).toEqual({ key: 'plans' });
  });

  it('ignores a session cache older than five minutes', async () => {
    sessionStorage.setItem(PLANS_CACHE_STORAGE_KEY, JSON.stringify({ data: [plan(9)], timestamp: Date.now() - 300_001 }));
    const { result } = await mountShop({ useCache: true });
    expect(backend.names()).toContain('fetch_plans');
    expect(result.current.plans.map((p) => p.id)).toEqual([1, 3]);
  });

  it('takes fresh plans from a cache_updated event for "plans" and ignores other keys', async () => {
    const { result } = await mountShop();
    act(() => backend.emit('cache_updated', { key: 'orders', data: [order('X', 0)] }));
    expect(result.current.plans.map((p) => p.id)).toEqual([1, 3]);
    act(() => backend.emit('cache_updated', { key: 'plans', data: [plan(4), plan(5, { show: false })] }));
    expect(result.current.plans.map((p) => p.id)).toEqual([4]);
  });

  it('reports a failed load by its cause: a panel that cannot be reached', async () => {
    backend.fail('fetch_plans', JSON.stringify({ code: 'E4003', category: 'network', message: 'HTTP request failed: 无法连接到服务器', details: '无法连接到服务器' }));
    const { result, toast } = await mountShop();
    expect(result.current.loading).toBe(false);
    expect(toast.list).toEqual([
      {
        type: 'error',
        title: 'Account server unreachable',
        description: 'The account server cannot be reached: the connection failed. Check your internet connection and try again.',
        details: 'HTTP request failed: 无法连接到服务器',
      },
    ]);
  });
});

describe('choosing and coupons', () => {
  it('selecting a plan without the selected period picks its first one', async () => {
    const { result } = await mountShop();
    act(() => result.current.setSelectedPeriod('quarter_price'));
    act(() => result.current.handleSelectPlan(plan(1)));
    expect(result.current.selectedPeriod).toBe('month_price');
    expect(result.current.paymentStep).toBe('detail');
  });

  it('checks the trimmed coupon and clears it when the period changes', async () => {
    backend.answer('check_coupon', { valid: true, name: '新春', type: 1, value: 500, error: null });
    const { result, toast } = await mountShop();
    act(() => result.current.handleSelectPlan(plan(1)));
    act(() => result.current.setCouponCode('  SPRING '));
    await act(async () => result.current.handleCheckCoupon());
    expect(backend.calls.find((c) => c.cmd === 'check_coupon')?.args).toEqual({ planId: 1, code: 'SPRING' });
    expect(toast.list.at(-1)).toEqual({ type: 'success', title: '优惠码有效', description: '新春 - 减免 ¥5.00' });
    expect(result.current.couponResult?.valid).toBe(true);
    act(() => result.current.setSelectedPeriod('year_price'));
    expect(result.current.couponResult).toBeNull();
    expect(result.current.couponCode).toBe('');
  });

  it.each([
    ['an invalid coupon with the panel message', { valid: false, error: '优惠券已过期' }, undefined, { type: 'error', title: '优惠码无效', description: '优惠券已过期' }],
    ['an invalid coupon without a message', { valid: false, error: null }, undefined, { type: 'error', title: '优惠码无效', description: '请检查优惠码是否正确' }],
    ['an invalid coupon with a text lookup', { valid: false, error: null }, (key: string) => `[${key}]`, { type: 'error', title: '[coupon_invalid]', description: undefined }],
    // In another language the panel's Chinese reason is only the details.
    ['an invalid coupon with the panel message and a text lookup', { valid: false, error: '优惠券已过期' }, (key: string) => `[${key}]`,
      { type: 'error', title: '[coupon_invalid]', description: undefined, details: '优惠券已过期' }],
    ['a percentage coupon', { valid: true, name: 'N', type: 2, value: 20 }, undefined, { type: 'success', title: '优惠码有效', description: 'N - 折扣 20%' }],
  ])('%s', async (_name, answer, t, expected) => {
    backend.answer('check_coupon', answer);
    const { result, toast } = await mountShop({ t });
    act(() => result.current.handleSelectPlan(plan(1)));
    act(() => result.current.setCouponCode('C'));
    await act(async () => result.current.handleCheckCoupon());
    expect(toast.list.at(-1)).toEqual(expected);
  });
});

describe('creating an order', () => {
  it('cancels the older pending orders one by one, then creates and asks the payment methods', async () => {
    backend.answer('fetch_orders', [order('OLD-1', 0), order('PAID', 1), order('OLD-2', 0)]);
    const { result } = await mountShop();
    act(() => result.current.handleSelectPlan(plan(1)));
    backend.calls.length = 0;
    await act(async () => result.current.handleCreateOrder());
    // The back end's order list is dropped first, so an order created minutes ago is seen.
    expect(backend.calls.map((c) => [c.cmd, c.args])).toEqual([
      ['invalidate_cache', { key: 'orders' }],
      ['fetch_orders', {}],
      ['cancel_order', { tradeNo: 'OLD-1' }],
      ['cancel_order', { tradeNo: 'OLD-2' }],
      ['invalidate_cache', { key: 'orders' }],
      ['save_order', { planId: 1, period: 'month_price', couponCode: null }],
      ['invalidate_cache', { key: 'orders' }],
      ['get_order_detail', { tradeNo: 'T-NEW' }],
      ['get_payment_methods', {}],
    ]);
    expect(result.current.paymentStep).toBe('payment');
    expect(result.current.currentOrder?.trade_no).toBe('T-NEW');
    expect(result.current.paymentMethods).toHaveLength(2);
    expect(result.current.pendingOrders).toEqual([]);
    expect(result.current.creating).toBe(false);
  });

  it('never cancels the order whose payment the page is watching', async () => {
    backend.answer('fetch_orders', [order('WATCHED', 0), order('OLD', 0)]);
    const { result } = await mountShop();
    startOrderPolling('WATCHED', () => ({}));
    act(() => result.current.handleSelectPlan(plan(1)));
    backend.calls.length = 0;
    await act(async () => result.current.handleCreateOrder());
    const cancelled = backend.calls.filter((c) => c.cmd === 'cancel_order').map((c) => c.args.tradeNo);
    expect(cancelled).toEqual(['OLD']);
    expect(watchedTradeNo()).toBe('WATCHED');
  });

  it('sends a coupon only when it was found valid', async () => {
    backend.answer('check_coupon', { valid: true, name: 'N', type: 2, value: 10 });
    const { result } = await mountShop();
    act(() => result.current.handleSelectPlan(plan(1)));
    act(() => result.current.setCouponCode(' OFF10 '));
    await act(async () => result.current.handleCheckCoupon());
    await act(async () => result.current.handleCreateOrder());
    expect(backend.calls.find((c) => c.cmd === 'save_order')?.args).toEqual({ planId: 1, period: 'month_price', couponCode: 'OFF10' });
  });

  it('a free order is checked out with the first method and ends in success', async () => {
    backend.on('get_order_detail', (args) => order(String(args.tradeNo), 0, 0)).answer('checkout_order', { payment_type: null, data: null });
    backend.answer('refresh_user_info', { email: 'a@b.c', plan_name: 'Plan 1' }).answer('fetch_and_save_subscription', {});
    const read = vi.fn();
    const stopReading = onAccountRead(read);
    const signalled = vi.fn();
    const stop = subscriptionEvents.subscribe(signalled);
    const onPaymentSuccess = vi.fn();
    const { result } = await mountShop({ onPaymentSuccess });
    act(() => result.current.handleSelectPlan(plan(1)));
    await act(async () => result.current.handleCreateOrder());
    expect(backend.calls.find((c) => c.cmd === 'checkout_order')?.args).toEqual({ tradeNo: 'T-NEW', method: 7 });
    expect(result.current.paymentStep).toBe('success');
    expect(onPaymentSuccess).toHaveBeenCalledTimes(1);
    // The plan it bought shows at once: the account and the subscription are read again.
    await vi.waitFor(() => expect(read).toHaveBeenCalledWith({ email: 'a@b.c', plan_name: 'Plan 1' }));
    expect(signalled).toHaveBeenCalledTimes(1);
    stopReading();
    stop();
  });

  it('a failure reports it and keeps the chosen plan and the reason until the user acts', async () => {
    // The order call wraps the failed connection in a general failure that keeps its text.
    backend.fail('save_order', JSON.stringify({ code: 'E3003', category: 'runtime', message: 'HTTP request failed: 无法连接到服务器' }));
    const { result, toast } = await mountShop();
    act(() => result.current.handleSelectPlan(plan(1)));
    await act(async () => result.current.handleCreateOrder());
    expect(toast.list.at(-1)).toEqual({
      type: 'error',
      title: '创建订单失败',
      description: 'The account server cannot be reached: the connection failed. Check your internet connection and try again.',
      details: 'HTTP request failed: 无法连接到服务器',
    });
    expect(result.current.paymentStep).toBe('detail');
    expect(result.current.selectedPlan?.id).toBe(1);
    expect(result.current.creating).toBe(false);
    const reason = 'The account server cannot be reached: the connection failed. Check your internet connection and try again.';
    expect(result.current.orderFailure).toBe(reason);
    // Nothing takes it away by itself.
    await act(async () => flush(20));
    expect(result.current.orderFailure).toBe(reason);
    // Choosing again is the user acting: the reason goes, and a new try starts without it.
    act(() => result.current.handleSelectPlan(plan(3)));
    expect(result.current.orderFailure).toBeNull();
    act(() => result.current.handleSelectPlan(plan(1)));
    await act(async () => result.current.handleCreateOrder());
    expect(result.current.orderFailure).toBe(reason);
    act(() => result.current.resetPaymentFlow());
    expect(result.current.orderFailure).toBeNull();
  });
});

describe('paying', () => {
  async function toPayment(options: Partial<UseShopOptions> = {}) {
    const view = await mountShop(options);
    act(() => view.result.current.handleSelectPlan(plan(1)));
    await act(async () => view.result.current.handleCreateOrder());
    act(() => view.result.current.setSelectedPaymentMethod(7));
    return view;
  }

  it('on the desktop a redirect opens the in-app browser, falling back to the system browser, and watches the order', async () => {
    backend
      .answer('checkout_order', { payment_type: 'redirect', data: 'https://pay.example.test/p/1' })
      .fail('open_browser', 'Command open_browser not available')
      .answer('open_external_url', null);
    const { result } = await toPayment();
    await act(async () => result.current.handleCheckout());
    expect(backend.names().slice(-4)).toEqual(['checkout_order', 'open_browser', 'open_external_url', 'get_order_detail']);
    expect(result.current.paymentStep).toBe('checkout');
    expect(watchedTradeNo()).toBe('T-NEW');
  });

  it.each([
    ['the desktop', false, ['checkout_order', 'open_browser', 'open_external_url', 'get_order_detail']],
    ['a phone', true, ['checkout_order', 'open_external_url', 'get_order_detail']],
  ])('on %s a page nothing can open leaves the address to show, with the watcher running and no error', async (_name, isMobile, calls) => {
    backend
      .answer('checkout_order', { payment_type: 'redirect', data: 'http://127.0.0.1:9/pay/T-NEW' })
      .fail('open_browser', '{"code":"E3003","category":"runtime","message":"no window can be opened by the headless server"}')
      .fail('open_external_url', 'Failed to open URL: Operation not supported');
    const { result, toast } = await toPayment({ isMobile });
    const toastsBefore = toast.list.length;
    await act(async () => result.current.handleCheckout());
    expect(backend.names().slice(-calls.length)).toEqual(calls);
    expect(result.current.paymentStep).toBe('checkout');
    expect(result.current.paymentPageOpened).toBe(false);
    expect(result.current.checkoutResult?.data).toBe('http://127.0.0.1:9/pay/T-NEW');
    expect(toast.list.length).toBe(toastsBefore);
    expect(watchedTradeNo()).toBe('T-NEW');
    // Starting over forgets it: the next page may open.
    act(() => result.current.resetPaymentFlow());
    expect(result.current.paymentPageOpened).toBe(true);
  });

  it('a QR code whose app link does not open stays on the screen to scan', async () => {
    backend.fail('open_external_url', 'Failed to open URL: Operation not supported').answer('checkout_order', { payment_type: 'qrcode', data: 'alipay://pay?x=1' });
    const { result, toast } = await toPayment({ isMobile: true });
    const toastsBefore = toast.list.length;
    await act(async () => result.current.handleCheckout());
    expect(result.current.paymentStep).toBe('checkout');
    expect(toast.list.length).toBe(toastsBefore);
    expect(watchedTradeNo()).toBe('T-NEW');
  });

  it('on phones a QR code with an app link is opened outside, one with another scheme is not', async () => {
    backend.answer('open_external_url', null).answer('checkout_order', { payment_type: 'qrcode', data: 'alipay://pay?x=1' });
    const { result } = await toPayment({ isMobile: true });
    await act(async () => result.current.handleCheckout());
    expect(backend.calls.filter((c) => c.cmd === 'open_external_url').map((c) => c.args.url)).toEqual(['alipay://pay?x=1']);
    backend.answer('checkout_order', { payment_type: 'qrcode', data: 'javascript:alert(1)' });
    await act(async () => result.current.handleCheckout());
    expect(backend.calls.filter((c) => c.cmd === 'open_external_url')).toHaveLength(1);
  });

  it('a checkout with nothing left to pay ends in success and reads the account again', async () => {
    backend.answer('checkout_order', { payment_type: null, data: null }).answer('refresh_user_info', { email: 'a@b.c' }).answer('fetch_and_save_subscription', {});
    const read = vi.fn();
    const stopReading = onAccountRead(read);
    const { result } = await toPayment();
    await act(async () => result.current.handleCheckout());
    expect(result.current.paymentStep).toBe('success');
    await vi.waitFor(() => expect(read).toHaveBeenCalledWith({ email: 'a@b.c' }));
    stopReading();
  });

  it('a failed checkout keeps the payment step', async () => {
    backend.fail('checkout_order', JSON.stringify({ code: 'E3003', category: 'runtime', message: 'HTTP request failed: 服务器错误: 遇到了些问题，我们正在进行处理' }));
    const { result, toast } = await toPayment();
    await act(async () => result.current.handleCheckout());
    expect(toast.list.at(-1)).toEqual({
      type: 'error',
      title: '结算失败',
      description: 'The server ran into a problem and is working on it',
      details: 'HTTP request failed: 服务器错误: 遇到了些问题，我们正在进行处理',
    });
    expect(result.current.paymentStep).toBe('payment');
  });

  it('the watcher reports the payment: toast, success step, user record and subscription', async () => {
    vi.useFakeTimers();
    let status = 0;
    backend
      .answer('checkout_order', { payment_type: 'qrcode', data: 'https://qr.example.test/x' })
      .on('get_order_detail', (args) => order(String(args.tradeNo), status))
      .answer('refresh_user_info', { email: 'a@b.c' })
      .answer('fetch_and_save_subscription', {});
    const signalled = vi.fn();
    const stop = subscriptionEvents.subscribe(signalled);
    const read = vi.fn();
    const stopReading = onAccountRead(read);
    const { result, toast } = await toPayment();
    await act(async () => result.current.handleCheckout());
    expect(result.current.paymentStep).toBe('checkout');
    status = 1;
    await act(async () => {
      await vi.advanceTimersByTimeAsync(POLL_INTERVAL_MS);
    });
    expect(toast.list.at(-1)).toEqual({ type: 'success', title: '支付成功', description: '订单 T-NEW 已支付' });
    expect(result.current.paymentStep).toBe('success');
    expect(backend.names()).toEqual(expect.arrayContaining(['refresh_user_info', 'fetch_and_save_subscription']));
    expect(read).toHaveBeenCalledWith({ email: 'a@b.c' });
    expect(signalled).toHaveBeenCalledTimes(1);
    expect(watchedTradeNo()).toBeNull();
    stop();
    stopReading();
  });
});

describe('order watcher', () => {
  beforeEach(() => vi.useFakeTimers());

  const detailCalls = () => backend.calls.filter((c) => c.cmd === 'get_order_detail').map((c) => c.args.tradeNo);

  it('checks at once and every 5 s, keeps going through failures, and stops after 15 minutes', async () => {
    let fail = true;
    backend.on('get_order_detail', (args) => {
      if (fail) throw 'timeout';
      return order(String(args.tradeNo), 0);
    });
    startOrderPolling('A', () => ({}));
    await vi.advanceTimersByTimeAsync(0);
    expect(detailCalls()).toEqual(['A']);
    fail = false;
    await vi.advanceTimersByTimeAsync(POLL_INTERVAL_MS * 2);
    expect(detailCalls()).toHaveLength(3);
    await vi.advanceTimersByTimeAsync(900_000);
    const count = detailCalls().length;
    expect(watchedTradeNo()).toBeNull();
    await vi.advanceTimersByTimeAsync(POLL_INTERVAL_MS * 3);
    expect(detailCalls()).toHaveLength(count);
  });

  it('a second start replaces the first; starting the same order again changes nothing', async () => {
    backend.on('get_order_detail', (args) => order(String(args.tradeNo), 0));
    startOrderPolling('A', () => ({}));
    startOrderPolling('B', () => ({}));
    startOrderPolling('B', () => ({}));
    await vi.advanceTimersByTimeAsync(POLL_INTERVAL_MS);
    expect(detailCalls()).toEqual(['A', 'B', 'B']);
    expect(watchedTradeNo()).toBe('B');
  });

  it('a cancelled order ends the watch without success', async () => {
    const paid = vi.fn();
    backend.on('get_order_detail', (args) => order(String(args.tradeNo), 2));
    startOrderPolling('C', () => ({ onPaymentSuccess: paid }));
    await vi.advanceTimersByTimeAsync(POLL_INTERVAL_MS * 2);
    expect(detailCalls()).toEqual(['C']);
    expect(paid).not.toHaveBeenCalled();
  });

  it('a paid answer that arrives after the watch was replaced reports nothing', async () => {
    const paid = vi.fn();
    let release: (value: unknown) => void = () => undefined;
    backend.on('get_order_detail', (args) =>
      args.tradeNo === 'OLD' ? new Promise((resolve) => (release = resolve)) : order(String(args.tradeNo), 0),
    );
    startOrderPolling('OLD', () => ({ onPaymentSuccess: paid }));
    startOrderPolling('NEW', () => ({}));
    release(order('OLD', 1));
    await vi.advanceTimersByTimeAsync(0);
    expect(paid).not.toHaveBeenCalled();
    expect(watchedTradeNo()).toBe('NEW');
  });
});

describe('gift cards', () => {
  it.each([
    ['balance', { success: true, type: 1, value: 1000 }, undefined, { type: 'success', title: '礼品卡兑换成功', description: '成功充值 ¥10.00' }],
    ['days', { success: true, type: 2, value: 30 }, undefined, { type: 'success', title: '礼品卡兑换成功', description: '成功延长 30 天' }],
    ['traffic', { success: true, type: 3, value: 50 }, undefined, { type: 'success', title: '礼品卡兑换成功', description: '成功增加 50 GB 流量' }],
    ['no value', { success: true, type: 1, value: null }, undefined, { type: 'success', title: '礼品卡兑换成功', description: '兑换成功' }],
    ['days with a text lookup', { success: true, type: 2, value: 7 }, (k: string) => `<${k}>`, { type: 'success', title: '<redeem_success>', description: '<days_extended> 7 days' }],
    ['refused', { success: false, error: '礼品卡已使用' }, undefined, { type: 'error', title: '兑换失败', description: '礼品卡已使用' }],
    ['refused without a message', { success: false, error: null }, undefined, { type: 'error', title: '兑换失败', description: '请检查礼品卡代码是否正确' }],
    ['refused, with a text lookup', { success: false, error: '礼品卡已使用' }, (k: string) => `<${k}>`, { type: 'error', title: '<redeem_failed>', description: undefined, details: '礼品卡已使用' }],
  ])('%s', async (_name, answer, t, expected) => {
    backend.answer('redeem_gift_card', answer).answer('refresh_user_info', { email: 'a@b.c' });
    const { result, toast } = await mountShop({ t });
    act(() => {
      result.current.setShowGiftCardModal(true);
      result.current.setGiftCardCode('  GIFT-1 ');
    });
    await act(async () => result.current.handleRedeemGiftCard());
    expect(backend.calls.find((c) => c.cmd === 'redeem_gift_card')?.args).toEqual({ code: 'GIFT-1' });
    expect(toast.list.at(-1)).toEqual(expected);
    expect(result.current.showGiftCardModal).toBe(!answer.success);
    expect(result.current.giftCardCode).toBe(answer.success ? '' : '  GIFT-1 ');
    // A redeemed card changed the account: it is read again; a refused one changed nothing.
    expect(backend.names().includes('refresh_user_info')).toBe(answer.success);
  });

  it('a blank code sends nothing', async () => {
    const { result } = await mountShop();
    act(() => result.current.setGiftCardCode('   '));
    await act(async () => result.current.handleRedeemGiftCard());
    expect(backend.names()).not.toContain('redeem_gift_card');
  });
});
