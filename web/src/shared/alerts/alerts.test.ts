import { act, cleanup, fireEvent, render, renderHook, screen } from '@testing-library/react';
import { MotionGlobalConfig } from 'motion/react';
import { createElement } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { LanguageProvider } from '../../shell/i18n/LanguageProvider';
import { installFakeBackend, type FakeBackend } from '../../test/fakeBackend';
import { computeAccountAlerts, useAccountAlerts, type AlertUser } from './useAccountAlerts';
import { AccountAlertBanner } from './AccountAlertBanner';
import { ImportantNoticeDialog, UpdateDialog } from './Dialogs';
import { NOTICE_REPEAT_MS, findDueNotice, runStartupChecks, useStartupChecks } from './useStartupChecks';
import { formatBytes, formatExpiry } from '../format';

MotionGlobalConfig.skipAnimations = true;

const GB = 1024 ** 3;
const NOW = Date.UTC(2026, 11, 17, 10, 0, 0);
const DAY = 86_400;

function user(used: number, total: number, expiresInDays: number | null = null): AlertUser {
  return {
    transfer_enable: total,
    upload_traffic: used / 4,
    download_traffic: (used * 3) / 4,
    expired_at: expiresInDays === null ? null : Math.floor(NOW / 1000 + expiresInDays * DAY),
  };
}

let backend: FakeBackend;

beforeEach(() => {
  localStorage.clear();
  localStorage.setItem('Pelio-language', 'en');
  backend = installFakeBackend();
});

afterEach(() => {
  cleanup();
  vi.useRealTimers();
  delete window.__PELIO_IPC__;
});

describe('account alerts', () => {
  it.each([
    ['exactly 90 %', user(90 * GB, 100 * GB), [['traffic_90', '流量已使用 90%，即将用尽']]],
    ['99.6 % rounds to 100 but is not exhausted', user(99.6 * GB, 100 * GB), [['traffic_90', '流量已使用 100%，即将用尽']]],
    ['exactly 100 %', user(100 * GB, 100 * GB), [['traffic_exhausted', '流量已用尽，请充值或购买套餐']]],
    ['over the allowance', user(150 * GB, 100 * GB), [['traffic_exhausted', '流量已用尽，请充值或购买套餐']]],
    ['no allowance', user(5 * GB, 0), []],
    ['89 %', user(89 * GB, 100 * GB), []],
    ['1.5 days left', user(0, 100 * GB, 1.5), [['expiring_soon', '订阅将在 1 天后到期']]],
    ['3.9 days left', user(0, 100 * GB, 3.9), [['expiring_soon', '订阅将在 3 天后到期']]],
    ['4.5 days left', user(0, 100 * GB, 4.5), []],
    ['a moment ago', user(0, 100 * GB, -0.0001), [['expired', '订阅已到期，请续费']]],
    ['no expiry (0)', { ...user(0, 100 * GB), expired_at: 0 }, []],
    ['traffic before expiry', user(95 * GB, 100 * GB, -2), [['traffic_90', '流量已使用 95%，即将用尽'], ['expired', '订阅已到期，请续费']]],
  ])('%s', (_name, record, expected) => {
    expect(computeAccountAlerts(record, 3, NOW, 'zh-CN').map((alert) => [alert.type, alert.message])).toEqual(expected);
  });

  it.each([
    ['en', user(0, 100 * GB, 1.5), 'The subscription ends in 1 day'],
    ['en', user(0, 100 * GB, 3.9), 'The subscription ends in 3 days'],
    ['ru', user(0, 100 * GB, 1.5), 'Подписка закончится через 1 день'],
    ['ru', user(0, 100 * GB, 2.5), 'Подписка закончится через 2 дня'],
    ['de', user(95 * GB, 100 * GB), '95\u00a0% des Volumens verbraucht, bald aufgebraucht'],
  ])('in %s words an alert with its own plural and percent', (language, record, message) => {
    expect(computeAccountAlerts(record, 3, NOW, language).map((alert) => alert.message)).toEqual([message]);
  });

  it('keeps a dismissed warning hidden through refreshed records, but shows a new kind', () => {
    const { result, rerender } = renderHook(({ record }) => useAccountAlerts(record), { initialProps: { record: user(91 * GB, 100 * GB) as AlertUser | null } });
    expect(result.current.alerts).toEqual([{ type: 'traffic_90', message: '91% of the traffic used, nearly gone', dismissed: false }]);
    act(() => result.current.dismissAlert('traffic_90'));
    expect(result.current.alerts[0].dismissed).toBe(true);
    rerender({ record: user(97 * GB, 100 * GB) });
    expect(result.current.alerts).toEqual([{ type: 'traffic_90', message: '97% of the traffic used, nearly gone', dismissed: true }]);
    rerender({ record: user(100 * GB, 100 * GB) });
    expect(result.current.alerts).toEqual([{ type: 'traffic_exhausted', message: 'Traffic used up: top up or buy a plan', dismissed: false }]);
    act(() => result.current.clearAlerts());
    expect(result.current.alerts).toEqual([]);
    rerender({ record: user(92 * GB, 100 * GB) });
    expect(result.current.alerts[0].dismissed).toBe(false);
    rerender({ record: null });
    expect(result.current.alerts).toEqual([]);
  });

  it('shows only the open alerts and reports the closed one', () => {
    const onDismiss = vi.fn();
    render(
      createElement(AccountAlertBanner, {
        alerts: [
          { type: 'traffic_90', message: '90% of the traffic used, nearly gone', dismissed: true },
          { type: 'expiring_soon', message: 'The subscription ends in 2 days', dismissed: false },
        ],
        onDismiss,
      }),
    );
    const shown = screen.getAllByRole('alert');
    expect(shown.map((box) => box.dataset.alertType)).toEqual(['expiring_soon']);
    expect(shown[0].textContent).toContain('The subscription ends in 2 days');
    fireEvent.click(screen.getByRole('button', { name: 'dismiss' }));
    expect(onDismiss).toHaveBeenCalledWith('expiring_soon');
  });
});

describe('byte and expiry texts', () => {
  it.each([
    [0, '0 B'],
    [1023, '1023 B'],
    [1024, '1.00 KB'],
    [1536 * 1024, '1.50 MB'],
    [100 * GB, '100.00 GB'],
    [2 * 1024 ** 4, '2.00 TB'],
    [-5, '0 B'],
    [Number.NaN, '0 B'],
  ])('%s bytes read %s', (bytes, text) => {
    expect(formatBytes(bytes)).toBe(text);
  });

  it('says never, expired or whole days left', () => {
    expect(formatExpiry(null, 'zh-CN', NOW)).toBe('永不过期');
    expect(formatExpiry(NOW / 1000 - 1, 'zh-CN', NOW)).toBe('已过期');
    expect(formatExpiry(NOW / 1000 + 2.9 * DAY, 'zh-CN', NOW)).toBe('3天');
    expect(formatExpiry(null, 'en', NOW)).toBe('Never expires');
    expect(formatExpiry(NOW / 1000 + 2.9 * DAY, 'en', NOW)).toBe('3 days');
    expect(formatExpiry(NOW / 1000 + 0.5 * DAY, 'en', NOW)).toBe('1 day');
    expect(formatExpiry(NOW / 1000 + 28.5 * DAY, 'ru', NOW)).toBe('29 дней');
    expect(formatExpiry(NOW / 1000 + 21.5 * DAY, 'ru', NOW)).toBe('22 дня');
    expect(formatExpiry(NOW / 1000 + 2.9 * DAY, 'jp', NOW)).toBe('3 日');
  });
});

const withLanguage = (element: ReturnType<typeof createElement>) => createElement(LanguageProvider, null, element);

describe('important notice dialog', () => {
  it('shows HTML without its script, handlers or active links', async () => {
    const ran = vi.fn();
    (window as unknown as { pwned: () => void }).pwned = ran;
    const onClose = vi.fn();
    const content =
      '<p>维护 <b>今晚</b></p><script>window.pwned()</script><img src="x" onerror="window.pwned()"><a href="javascript:window.pwned()">x</a><iframe src="http://127.0.0.1:1/"></iframe>';
    render(withLanguage(createElement(ImportantNoticeDialog, { notice: { id: 3, title: '【重要】维护', content }, onClose })));
    // Until the renderer has loaded the notice shows as text, never as markup.
    expect(screen.getByTestId('notice-body').querySelector('b, script, img, iframe')).toBeNull();
    const body = await screen.findByTestId('notice-rendered');
    expect(body.querySelector('b')?.textContent).toBe('今晚');
    expect(body.querySelector('script')).toBeNull();
    expect(body.querySelector('iframe')).toBeNull();
    expect(body.querySelector('[onerror]')).toBeNull();
    expect(body.querySelector('a')?.getAttribute('href') ?? '').not.toContain('javascript');
    expect(ran).not.toHaveBeenCalled();
    expect(screen.getByRole('dialog').getAttribute('aria-label')).toBe('【重要】维护');
    fireEvent.click(screen.getByRole('button', { name: 'Got it' }));
    expect(onClose).toHaveBeenCalledTimes(1);
  });

  it('shows text with a "<" and a blank as text, line breaks kept, and its Markdown rendered', async () => {
    render(withLanguage(createElement(ImportantNoticeDialog, { notice: { id: 1, title: 't', content: 'a < b\nc > d, code **PELIO10**' }, onClose: vi.fn() })));
    const text = (await screen.findByTestId('notice-rendered')).querySelector('p');
    expect(text?.innerHTML).toBe('a &lt; b<br>c &gt; d, code <strong>PELIO10</strong>');
  });

  it('is closed by the backdrop but not by a click inside', () => {
    const onClose = vi.fn();
    render(withLanguage(createElement(ImportantNoticeDialog, { notice: { id: 1, title: 't', content: 'plain' }, onClose })));
    fireEvent.click(screen.getByRole('dialog'));
    expect(onClose).not.toHaveBeenCalled();
    fireEvent.click(screen.getByTestId('dialog-backdrop'));
    expect(onClose).toHaveBeenCalledTimes(1);
  });

  it('draws nothing without a notice', () => {
    render(withLanguage(createElement(ImportantNoticeDialog, { notice: null, onClose: vi.fn() })));
    expect(screen.queryByRole('dialog')).toBeNull();
  });
});

describe('update dialog', () => {
  it('opens the address outside, falling back to a new window when that fails, and closes', async () => {
    backend.fail('open_external_url', 'no handler');
    const opened = vi.spyOn(window, 'open').mockReturnValue(null);
    const onClose = vi.fn();
    render(withLanguage(createElement(UpdateDialog, { newVersion: '1.3.0', notes: 'fixes\nmore', downloadUrl: 'https://example.test/dl', onClose })));
    expect(screen.getByTestId('update-versions').textContent).toBe('1.2.0→1.3.0');
    fireEvent.click(screen.getByRole('button', { name: /Update/ }));
    await vi.waitFor(() => expect(onClose).toHaveBeenCalledTimes(1));
    expect(backend.calls).toEqual([{ cmd: 'open_external_url', args: { url: 'https://example.test/dl' } }]);
    expect(opened).toHaveBeenCalledWith('https://example.test/dl', '_blank', 'noopener,noreferrer');
  });

  it('offers only "later" without a download address', () => {
    render(withLanguage(createElement(UpdateDialog, { newVersion: '1.3.0', onClose: vi.fn() })));
    expect(screen.queryByRole('button', { name: /^Update/ })).toBeNull();
    expect(screen.getByRole('button', { name: 'Later' })).toBeTruthy();
  });
});

const notice = (id: number, title: string) => ({ id, title, content: 'c', tags: null, img_url: null, show: true, created_at: 0, updated_at: 0 });

describe('start-up checks', () => {
  it('shows the first important notice again only after more than 12 hours', async () => {
    backend.answer('get_notices', [notice(1, '普通'), notice(7, '【重要】维护'), notice(8, '【重要】第二条')]);
    let now = NOW;
    const clock = () => now;
    expect((await findDueNotice(localStorage, clock))?.id).toBe(7);
    expect(localStorage.getItem('important_notice_shown_7')).toBe(String(NOW));
    now = NOW + 11 * 3_600_000;
    expect(await findDueNotice(localStorage, clock)).toBeNull();
    now = NOW + NOTICE_REPEAT_MS;
    expect(await findDueNotice(localStorage, clock)).toBeNull();
    now = NOW + NOTICE_REPEAT_MS + 1;
    expect((await findDueNotice(localStorage, clock))?.id).toBe(7);
    expect(localStorage.getItem('important_notice_shown_7')).toBe(String(now));
  });

  it('treats an unreadable stored time as never shown', async () => {
    backend.answer('get_notices', [notice(7, '【重要】维护')]);
    localStorage.setItem('important_notice_shown_7', 'garbage');
    expect((await findDueNotice(localStorage, () => NOW))?.id).toBe(7);
  });

  it('asks for an update only with versions, and a failure of one check skips only that one', async () => {
    backend.fail('get_notices', 'offline');
    backend.answer('check_app_update', { hasUpdate: true, remoteVersion: '1.3.0' });
    const found = await runStartupChecks({ version: { windows: '1.3.0' }, notes: 'n', download: 'https://example.test/dl' }, localStorage, () => NOW);
    expect(found).toEqual({ notice: null, update: { newVersion: '1.3.0', notes: 'n', downloadUrl: 'https://example.test/dl' } });
    expect(backend.calls.find((call) => call.cmd === 'check_app_update')?.args).toEqual({ localVersion: '1.2.0', versions: { windows: '1.3.0' } });

    backend.calls.length = 0;
    backend.answer('get_notices', []);
    const none = await runStartupChecks({ version: null, notes: null, download: null }, localStorage, () => NOW);
    expect(none).toEqual({ notice: null, update: null });
    expect(backend.names()).toEqual(['get_notices']);
  });

  it('runs a second after the application view shows, and not when the view leaves first', async () => {
    vi.useFakeTimers({ shouldAdvanceTime: false });
    backend.answer('get_notices', [notice(7, '【重要】维护')]);
    const config = { version: null, notes: null, download: null } as never;
    const { result, rerender } = renderHook(({ view }) => useStartupChecks(view, config), { initialProps: { view: 'app' as 'app' | 'login' } });
    await act(async () => void vi.advanceTimersByTime(900));
    rerender({ view: 'login' });
    await act(async () => void vi.advanceTimersByTime(2000));
    expect(backend.names()).toEqual([]);
    rerender({ view: 'app' });
    await act(async () => void vi.advanceTimersByTime(1000));
    await act(async () => void (await Promise.resolve()));
    await vi.waitFor(() => expect(result.current.notice?.id).toBe(7));
    act(() => result.current.closeNotice());
    expect(result.current.notice).toBeNull();
  });
});
