import { act, cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { createElement, useEffect, type ReactNode } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import type { OrderDetail, OssInitResponse, Plan, TrafficLog } from '../../shell/backend';
import { flush, installFakeBackend, type FakeBackend } from '../../test/fakeBackend';
import { OssConfigProvider, useOssConfig } from '../OssConfig';
import { isImageAddress, PaymentQr } from '../shop/PaymentQr';
import { stopOrderPolling, watchedTradeNo } from '../shop/useOrderPolling';
import { ToastProvider } from '../toast/ToastProvider';
import { LanguageProvider } from '../../shell/i18n/LanguageProvider';
import { groupTrafficByDay, inviteLink, noticePreview } from './accountData';
import { InviteOverlay } from './InviteOverlay';
import { NoticesOverlay } from './NoticesOverlay';
import { lookupText } from '../../shell/i18n/translations';
import { orderAmount, OrdersOverlay, periodName, statusBadge } from './OrdersOverlay';
import { CHAT_LOAD_MS, canEmbedChat, SUPPORT_SANDBOX, SupportOverlay } from './SupportOverlay';
import type { ChatReach } from '../supportChatProbe';
import { TrafficLogOverlay } from './TrafficLogOverlay';

let backend: FakeBackend;

beforeEach(() => {
  backend = installFakeBackend();
});

afterEach(() => {
  stopOrderPolling();
  cleanup();
  vi.useRealTimers();
  delete window.__PELIO_IPC__;
});

// In Chinese: the overlays' wording as the system has it.
const wrap = (child: ReactNode) =>
  createElement(LanguageProvider, { initial: 'zh-CN', children: createElement(ToastProvider, null, createElement(OssConfigProvider, null, child)) });

async function show(child: ReactNode) {
  const view = render(wrap(child));
  await act(async () => flush(20));
  return view;
}

const row = (recordAt: number, u: number, d: number): TrafficLog =>
  ({ id: 1, user_id: 1, u, d, node_id: 1, rate: '1', server_rate: '1', record_at: recordAt, created_at: 0, updated_at: 0 }) as TrafficLog;

describe('traffic log days', () => {
  it('sums rows of one UTC day into one entry, newest day first', () => {
    const day = Date.UTC(2026, 2, 14) / 1000;
    const summary = groupTrafficByDay([row(day + 3600, 100, 200), row(day - 3600, 1, 2), row(day + 23.5 * 3600, 1000, 2000)]);
    expect(summary.days.map((d) => [d.date, d.upload, d.download, d.total])).toEqual([
      ['2026-03-14', 1100, 2200, 3300],
      ['2026-03-13', 1, 2, 3],
    ]);
    expect(summary.scale).toBe(3300);
    expect([summary.upload, summary.download, summary.total]).toEqual([1101, 2202, 3303]);
  });

  it('files 23:30 UTC under its UTC date while the label shows the local day', () => {
    const late = Date.UTC(2026, 2, 14, 23, 30) / 1000;
    const [entry] = groupTrafficByDay([row(late, 1, 1)]).days;
    const local = new Date(late * 1000);
    expect(entry.date).toBe('2026-03-14');
    expect(entry.dateLabel).toBe(`${local.getMonth() + 1}/${local.getDate()}`);
  });

  it('has a scale of 1 without days and of 1 for days without traffic', () => {
    expect(groupTrafficByDay([]).scale).toBe(1);
    expect(groupTrafficByDay([row(0, 0, 0)]).scale).toBe(1);
  });

  it('shows two rows of one day as one entry', async () => {
    const day = Date.UTC(2026, 2, 14) / 1000;
    backend.answer('get_traffic_log', [row(day + 60, 1024, 0), row(day + 120, 0, 1024)]);
    const { container } = await show(createElement(TrafficLogOverlay, { onClose: () => undefined }));
    expect(container.querySelectorAll('[data-traffic-day]')).toHaveLength(1);
    expect(container.querySelector('[data-traffic-day="2026-03-14"]')?.textContent).toContain('2.00 KB');
    act(() => backend.emit('cache_updated', { key: 'traffic_log', data: [] }));
    expect(screen.getByText('暂无流量记录')).toBeTruthy();
  });
});

describe('invite links', () => {
  it.each([
    ['no app address', '', 'https://page.test'],
    ['an app address with a path', 'https://app.example.test:8443/panel/x?y=1', 'https://app.example.test:8443'],
    ['an address that is not one', 'not a url', 'https://page.test'],
    ['a script address', 'javascript:alert(1)', 'https://page.test'],
  ])('%s', (_name, appUrl, origin) => {
    expect(inviteLink('ab c&d', appUrl, 'https://page.test')).toBe(`${origin}/#/register?code=ab%20c%26d`);
  });

  it('marks only the last copied button', async () => {
    const writes: string[] = [];
    Object.defineProperty(navigator, 'clipboard', { configurable: true, value: { writeText: async (text: string) => void writes.push(text) } });
    backend.answer('get_invite_info', {
      codes: [
        { id: 1, user_id: 1, code: 'AAA', status: 1, pv: 3, created_at: 0, updated_at: 0 },
        { id: 2, user_id: 1, code: 'BBB', status: 0, pv: null, created_at: 0, updated_at: 0 },
      ],
      stat: { registered_users: 2, valid_commission: 1500, pending_commission: 0, commission_rate: 10, available_commission: 900 },
    });
    const { container } = await show(createElement(InviteOverlay, { onClose: () => undefined }));
    const buttons = (code: string) => container.querySelectorAll(`[data-invite-code="${code}"] button`);
    await act(async () => {
      fireEvent.click(buttons('AAA')[0]);
      await flush();
    });
    await act(async () => {
      fireEvent.click(buttons('BBB')[1]);
      await flush();
    });
    expect(writes).toEqual(['AAA', `${window.location.origin}/#/register?code=BBB`]);
    expect([...container.querySelectorAll('[data-copied="true"]')].map((b) => b.textContent)).toEqual(['已复制']);
    expect(buttons('BBB')[1].getAttribute('data-copied')).toBe('true');
    expect(container.textContent).toContain('访问: 0 次');
    expect(container.textContent).toContain('已使用');
  });
});

describe('notices', () => {
  it.each([
    ['one HTML paragraph', '<p>Hello</p>', 'Hello...'],
    ['short plain text', 'Short', 'Short'],
    ['long plain text', 'x'.repeat(101), `${'x'.repeat(100)}...`],
    ['plain text of exactly 100', 'y'.repeat(100), 'y'.repeat(100)],
  ])('previews %s', (_name, content, preview) => {
    expect(noticePreview(content)).toBe(preview);
  });

  it('opens the first notice and renders its HTML without running script', async () => {
    const ran = vi.fn();
    (window as unknown as { pwned: () => void }).pwned = ran;
    backend.answer('get_notices', [
      { id: 5, title: 'A', content: '<p>Hello<img src=x onerror="window.pwned()"><script>window.pwned()</script></p>', tags: ['x', 'y'], img_url: null, show: true, created_at: 1, updated_at: 1 },
      { id: 6, title: 'Hidden', content: 'z', tags: null, img_url: null, show: false, created_at: 1, updated_at: 1 },
      { id: 7, title: 'B', content: '<b>Word</b>', tags: [], img_url: null, show: 1, created_at: 1, updated_at: 1 },
    ]);
    const { container } = await show(createElement(NoticesOverlay, { onClose: () => undefined }));
    expect(container.querySelectorAll('[data-notice-id]')).toHaveLength(2);
    const first = container.querySelector('[data-notice-id="5"] .html-content-isolated');
    expect(first?.innerHTML).toContain('<p>Hello');
    expect(first?.innerHTML).not.toContain('onerror');
    expect(container.querySelector('script')).toBeNull();
    expect(container.querySelector('[data-notice-id="7"] [data-testid="notice-preview"]')?.textContent).toBe('Word...');
    expect(container.textContent).toContain('x, y');
    await act(async () => flush());
    expect(ran).not.toHaveBeenCalled();
  });
});

describe('orders', () => {
  const plan = { name: '标准', transfer_enable: 200, month_price: 1990, year_price: 0 } as unknown as Plan;
  const order = (extra: Partial<OrderDetail>): OrderDetail =>
    ({ trade_no: 'T1', status: 1, period: 'month_price', total_amount: 1000, balance_amount: null, discount_amount: null, created_at: 1, paid_at: null, plan, ...extra }) as OrderDetail;

  it.each([
    ['the plan price of its period', order({}), 1990],
    ['the sum when the plan price is 0', order({ period: 'year_price', total_amount: 1000, balance_amount: 500, discount_amount: 200 }), 1700],
    ['the sum for a period the plan lacks', order({ period: 'reset_price', total_amount: 300 }), 300],
    ['the sum without a plan', order({ plan: null, total_amount: 1, balance_amount: 2 }), 3],
  ])('shows %s', (_name, value, amount) => {
    expect(orderAmount(value)).toBe(amount);
  });

  it.each([
    [0, '待支付'],
    [3, '已完成'],
    [4, '已兑换'],
    [7, '未知'],
  ])('status %s reads %s', (status, label) => expect(lookupText(statusBadge(status).label, 'zh-CN')).toBe(label));

  it.each([
    ['reset_price', '流量重置'],
    ['half_year_price', '半年付'],
    ['weird', 'weird'],
  ])('period %s reads %s', (period, name) => expect(periodName(period, 'zh-CN')).toBe(name));

  it.each([
    ['reset_price', 'en', 'Traffic reset'],
    ['half_year_price', 'en', 'Semi-annual'],
    ['year_price', 'de', 'Jährlich'],
  ])('period %s in %s reads %s', (period, language, name) => expect(periodName(period, language)).toBe(name));

  it('marks a balance-paid pending order and cancels it after confirmation', async () => {
    let list = [order({ status: 0, total_amount: 0, balance_amount: 1990 })];
    backend
      .on('fetch_orders', () => list)
      .on('cancel_order', () => {
        list = [{ ...list[0], status: 2 }];
        return true;
      })
      .answer('invalidate_cache', null);
    const { container } = await show(createElement(OrdersOverlay, { onClose: () => undefined }));
    expect(container.textContent).toContain('余额支付');
    expect(screen.getAllByText('去支付')).toHaveLength(1);
    fireEvent.click(screen.getByLabelText('取消订单'));
    expect(screen.getByRole('alertdialog').textContent).toContain('T1');
    await act(async () => {
      fireEvent.click(screen.getByText('确认取消'));
      await flush(20);
    });
    expect(backend.calls.filter((c) => c.cmd !== 'fetch_orders').map((c) => [c.cmd, c.args])).toEqual([
      ['cancel_order', { tradeNo: 'T1' }],
      ['invalidate_cache', { key: 'orders' }],
    ]);
    expect(screen.getByText('订单已取消')).toBeTruthy();
    await waitFor(() => expect(screen.queryByRole('alertdialog')).toBeNull());
    expect(screen.getByTestId('order-status').textContent).toBe('已取消');
  });

  it('pays a pending order by QR code with the shared watcher, and closing the payment view stops it', async () => {
    backend
      .answer('fetch_orders', [order({ status: 0, trade_no: 'T9' })])
      .answer('invalidate_cache', null)
      .on('get_order_detail', () => order({ status: 0, trade_no: 'T9' }))
      .answer('get_payment_methods', [{ id: 2, name: '当面付', payment: 'F2F', icon: null, handling_fee_percent: '0.60', handling_fee_fixed: null, sort: null, enable: true }])
      .answer('checkout_order', { payment_type: 'qrcode', data: 'https://qr.example.test/T9' });
    await show(createElement(OrdersOverlay, { onClose: () => undefined }));
    await act(async () => {
      fireEvent.click(screen.getByText('支付 ¥10.00'));
      await flush(20);
    });
    expect(screen.getByText('手续费 0.60%')).toBeTruthy();
    fireEvent.click(screen.getByText('当面付'));
    await act(async () => {
      fireEvent.click(screen.getByText('确认支付'));
      await flush(20);
    });
    expect(backend.calls.find((c) => c.cmd === 'checkout_order')?.args).toEqual({ tradeNo: 'T9', method: 2 });
    expect(screen.getByText('请扫描二维码完成支付')).toBeTruthy();
    expect(watchedTradeNo()).toBe('T9');
    await act(async () => {
      fireEvent.click(screen.getByText('返回'));
      await flush(20);
    });
    expect(watchedTradeNo()).toBeNull();
  });

  it('keeps the dialog and reports a failed cancellation', async () => {
    backend.answer('fetch_orders', [order({ status: 0 })]).fail('cancel_order', JSON.stringify({ code: 'E3003', category: 'runtime', message: '只可以取消待支付订单' }));
    await show(createElement(OrdersOverlay, { onClose: () => undefined }));
    fireEvent.click(screen.getByLabelText('取消订单'));
    await act(async () => {
      fireEvent.click(screen.getByText('确认取消'));
      await flush(20);
    });
    expect(screen.getByText('取消失败')).toBeTruthy();
    expect(screen.getByText('只可以取消待支付订单')).toBeTruthy();
    expect(screen.getByRole('alertdialog')).toBeTruthy();
  });
});

describe('support', () => {
  it.each([
    ['https://chat.example.test/embed?x=1', true],
    ['https://t.me/some_channel', false],
    ['https://telegram.me/x', false],
    ['https://twitter.com/x', false],
    ['https://mobile.twitter.com/x', false],
    ['https://x.com/x', false],
    ['https://box.com/chat', true],
    ['not a url', false],
  ])('%s embeddable: %s', (url, embeddable) => expect(canEmbedChat(url)).toBe(embeddable));

  function WithChat({ crispId, children }: { crispId: string; children: ReactNode }) {
    const { setConfig } = useOssConfig();
    useEffect(() => setConfig({ crispId } as OssInitResponse), [setConfig, crispId]);
    return children;
  }

  it('embeds a configured chat in a frame with the exact sandbox, carrying the user', async () => {
    const { container } = await show(
      createElement(WithChat, {
        crispId: 'https://chat.example.test/room',
        children: createElement(SupportOverlay, { onClose: () => undefined, email: 'a@b.c', uuid: 'u-1', probe: async () => ({ reachable: true }) as const }),
      }),
    );
    const frame = container.querySelector('iframe');
    expect(frame?.getAttribute('sandbox')).toBe('allow-scripts allow-same-origin allow-forms allow-popups');
    expect(frame?.getAttribute('title')).toBe('客服');
    expect(frame?.getAttribute('src')).toBe('https://chat.example.test/room?email=a%40b.c&uuid=u-1');
  });

  it('a chat whose site does not answer says so instead of a blank frame, and Retry loads it', async () => {
    const answers: ChatReach[] = [{ reachable: false, reason: 'network' }, { reachable: true }];
    const probe = vi.fn(async () => answers.shift()!);
    const { container } = await show(
      createElement(WithChat, {
        crispId: 'https://chat.example.test/room',
        children: createElement(SupportOverlay, { onClose: () => undefined, probe }),
      }),
    );
    // The engine's own error page still counts as a load: the failure found stays.
    fireEvent.load(container.querySelector('iframe')!);
    expect(screen.getByTestId('support-load-reason').textContent).toBe(lookupText('support_chat_unreachable', 'zh-CN'));
    await act(async () => {
      fireEvent.click(within(screen.getByTestId('support-load-failed')).getByRole('button', { name: lookupText('retry', 'zh-CN') }));
      await flush();
    });
    expect(probe).toHaveBeenCalledTimes(2);
    fireEvent.load(container.querySelector('iframe')!);
    expect(screen.queryByTestId('support-load-failed')).toBeNull();
  });

  it('a chat that never loads is reported after a while', async () => {
    vi.useFakeTimers();
    const { container } = await show(
      createElement(WithChat, {
        crispId: 'https://chat.example.test/room',
        children: createElement(SupportOverlay, { onClose: () => undefined, probe: () => new Promise<ChatReach>(() => undefined) }),
      }),
    );
    expect(container.querySelector('iframe')).not.toBeNull();
    expect(screen.queryByTestId('support-load-failed')).toBeNull();
    act(() => vi.advanceTimersByTime(CHAT_LOAD_MS));
    expect(screen.getByTestId('support-load-reason').textContent).toBe(lookupText('support_chat_timeout', 'zh-CN'));
  });

  it('shows the fallback messenger link as a card, not a frame', async () => {
    const { container } = await show(createElement(SupportOverlay, { onClose: () => undefined, email: 'a@b.c', uuid: 'u' }));
    // Without a chat configuration the fallback is a messenger link: the external card.
    expect(container.querySelector('iframe')).toBeNull();
    expect(screen.getByTestId('support-external')).toBeTruthy();
    expect(SUPPORT_SANDBOX).toBe('allow-scripts allow-same-origin allow-forms allow-popups');
  });
});

describe('payment QR code', () => {
  it.each([
    ['data:image/png;base64,AAAA', true],
    ['https://pay.example.test/qr/1.png', true],
    ['https://pay.example.test/qr.svg?size=2', true],
    ['https://qr.alipay.com/bax0123', false],
    ['weixin://wxpay/bizpayurl?pr=abc', false],
  ])('%s is an image: %s', (data, image) => expect(isImageAddress(data)).toBe(image));

  it('draws a payment link as a code and shows an image address as the image', () => {
    const { container, rerender } = render(createElement(PaymentQr, { data: 'https://qr.alipay.com/bax0123', alt: '支付二维码' }));
    expect(container.querySelector('svg[aria-label="支付二维码"] path')).not.toBeNull();
    expect(container.querySelector('img')).toBeNull();
    rerender(createElement(PaymentQr, { data: 'data:image/png;base64,AAAA', alt: '支付二维码' }));
    expect(container.querySelector('img')?.getAttribute('alt')).toBe('支付二维码');
  });
});
