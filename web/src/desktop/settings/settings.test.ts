import { act, cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import { MotionGlobalConfig } from 'motion/react';
import { createElement, type ReactNode } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import type { UserInfo } from '../../shell/backend';
import { LanguageProvider } from '../../shell/i18n/LanguageProvider';
import { lookupText } from '../../shell/i18n/translations';
import type { WindowHandle } from '../../shell/ipc';
import { UiScaleProvider } from '../../shell/scale/UiScaleProvider';
import { ThemeProvider } from '../../shell/theme/ThemeProvider';
import { OssConfigProvider, useOssConfig } from '../../shared/OssConfig';
import { ToastProvider } from '../../shared/toast/ToastProvider';
import { deferred, installFakeBackend, type FakeBackend } from '../../test/fakeBackend';
import { CopyLogsButton } from './CopyLogsButton';
import { ProxyToolsPanel, exportCommandLine, proxyEndpoints } from './ProxyToolsPanel';
import { SettingsPanel, isScaleEntryChosen, toggleChooser } from './SettingsPanel';

MotionGlobalConfig.skipAnimations = true;

const GB = 1024 ** 3;
let backend: FakeBackend;
let clipboard: string[];

const fakeWindow = (): WindowHandle => ({
  label: 'main',
  close: async () => undefined,
  minimize: async () => undefined,
  currentMonitor: async () => null,
  scaleFactor: async () => 1,
  setLogicalSize: async () => undefined,
  setZoom: async () => undefined,
  onScaleChanged: async () => () => undefined,
  innerSize: async () => ({ width: 1100, height: 720 }),
  isMaximized: async () => false,
  isResizable: async () => true,
  toggleMaximize: async () => undefined,
});

function Seed({ config, children }: { config: object | null; children?: ReactNode }) {
  const { config: held, setConfig } = useOssConfig();
  if (config && !held) setConfig(config as never);
  return held || !config ? children : null;
}

function show(element: ReactNode, config: object | null = null) {
  return render(
    createElement(
      LanguageProvider,
      null,
      createElement(
        ThemeProvider,
        null,
        createElement(UiScaleProvider, {
          window: fakeWindow(),
          children: createElement(OssConfigProvider, null, createElement(ToastProvider, null, createElement(Seed, { config }, element))),
        }),
      ),
    ),
  );
}

const userRecord = (overrides: Partial<UserInfo> = {}): UserInfo =>
  ({
    email: 'demo@pelio.test',
    uuid: 'u-1',
    plan_name: 'Standard',
    transfer_enable: 100 * GB,
    upload_traffic: 10 * GB,
    download_traffic: 30 * GB,
    expired_at: null,
    ...overrides,
  }) as UserInfo;

beforeEach(() => {
  localStorage.clear();
  localStorage.setItem('Pelio-language', 'en');
  backend = installFakeBackend();
  clipboard = [];
  Object.defineProperty(navigator, 'clipboard', {
    configurable: true,
    value: { writeText: async (text: string) => void clipboard.push(text) },
  });
});

afterEach(() => {
  cleanup();
  vi.useRealTimers();
  delete window.__PELIO_IPC__;
});

describe('settings panel', () => {
  it('start at log-on shows what the system holds, switches it both ways, and a failed change says why in the language', async () => {
    let entry = true;
    backend.on('get_auto_launch', () => entry);
    backend.on('set_auto_launch', (args) => {
      entry = (args as { enabled: boolean }).enabled;
      return null;
    });
    show(createElement(SettingsPanel, { onClose: vi.fn() }));
    const toggle = () => screen.getByTestId('start-at-log-on-switch');
    await vi.waitFor(() => expect(toggle().getAttribute('aria-checked')).toBe('true'));
    fireEvent.click(toggle());
    await vi.waitFor(() => expect(toggle().getAttribute('aria-checked')).toBe('false'));
    expect(entry).toBe(false);
    fireEvent.click(toggle());
    await vi.waitFor(() => expect(toggle().getAttribute('aria-checked')).toBe('true'));
    expect(backend.calls.filter((call) => call.cmd === 'set_auto_launch').map((call) => call.args)).toEqual([{ enabled: false }, { enabled: true }]);

    // Refused: the switch stays where the system is, and the reason is worded; the text under Details.
    backend.fail('set_auto_launch', JSON.stringify({ code: 'E3003', category: 'runtime', message: 'Failed to add auto start entry: Permission denied' }));
    entry = false;
    backend.on('get_auto_launch', () => entry);
    fireEvent.click(toggle());
    const failure = await screen.findByTestId('start-at-log-on-failure');
    expect(failure.textContent).toContain('Start at log-on could not be changed');
    expect(failure.textContent).toContain(lookupText('fail_autostart', 'en'));
    expect(failure.textContent).not.toContain('Permission denied');
    fireEvent.click(screen.getByTestId('start-at-log-on-failure-toggle'));
    expect(screen.getByTestId('start-at-log-on-failure-details').textContent).toBe('E3003\nFailed to add auto start entry: Permission denied');
    await vi.waitFor(() => expect(toggle().getAttribute('aria-checked')).toBe('false'));
  });

  it('turning start at log-on off while the entry cannot be removed says so in the language, and the switch stays on', async () => {
    localStorage.setItem('Pelio-language', 'de');
    const refusal = 'Failed to remove auto start entry: Operation not permitted';
    backend.answer('get_auto_launch', true);
    backend.fail('set_auto_launch', JSON.stringify({ code: 'E3003', category: 'runtime', message: refusal }));
    show(createElement(SettingsPanel, { onClose: vi.fn() }));
    const toggle = () => screen.getByTestId('start-at-log-on-switch');
    await vi.waitFor(() => expect(toggle().getAttribute('aria-busy')).toBe('false'));
    await vi.waitFor(() => expect(toggle().getAttribute('aria-checked')).toBe('true'));
    fireEvent.click(toggle());
    const failure = await screen.findByTestId('start-at-log-on-failure');
    expect(failure.textContent).toContain(lookupText('start_at_log_on_failed', 'de'));
    expect(failure.textContent).toContain(lookupText('fail_autostart_remove', 'de'));
    expect(failure.textContent).not.toContain(refusal);
    expect(backend.calls.filter((call) => call.cmd === 'set_auto_launch').map((call) => call.args)).toEqual([{ enabled: false }]);
    await vi.waitFor(() => expect(toggle().getAttribute('aria-busy')).toBe('false'));
    expect(toggle().getAttribute('aria-checked')).toBe('true');
  });

  it('without a user: "Not logged in", "Free", no traffic card, no sign-out without a handler', () => {
    show(createElement(SettingsPanel, { onClose: vi.fn() }));
    const card = screen.getByTestId('account-card');
    expect(card.textContent).toContain('Not logged in');
    expect(card.textContent).toContain('Free');
    expect(screen.queryByTestId('settings-traffic-card')).toBeNull();
    expect(screen.queryByTestId('sign-out')).toBeNull();
  });

  it.each([
    ['used share', userRecord(), '40.00 GB / 100.00 GB', '40%', 'Remaining traffic: 60.00 GB'],
    ['no allowance', userRecord({ transfer_enable: 0 }), '40.00 GB / 0 B', '0%', 'Remaining traffic: 0 B'],
    ['over the allowance', userRecord({ transfer_enable: 20 * GB }), '40.00 GB / 20.00 GB', '100%', 'Remaining traffic: 0 B'],
  ])('traffic card with %s', (_name, record, used, width, remaining) => {
    show(createElement(SettingsPanel, { onClose: vi.fn(), user: record }));
    expect(screen.getByTestId('traffic-used').textContent).toBe(used);
    expect(screen.getByTestId('traffic-bar').style.width).toBe(width);
    expect(screen.getByTestId('traffic-remaining').textContent).toBe(remaining);
    expect(screen.getByTestId('traffic-expiry').textContent).toBe('Expires: Never expires');
  });

  it('shows "Expired" for a past end', () => {
    show(createElement(SettingsPanel, { onClose: vi.fn(), user: userRecord({ expired_at: 1_000 }) }));
    expect(screen.getByTestId('traffic-expiry').textContent).toBe('Expires: Expired');
  });

  it.each([
    ['zh-CN', ['购买套餐', '流量记录', '我的订单', '在线客服', '我的邀请', '公告通知']],
    ['en', ['Shop', 'Traffic logs', 'Orders', 'Contact support', 'Invite', 'Notices']],
    ['de', ['Shop', 'Verkehrsprotokolle', 'Bestellungen', 'Support kontaktieren', 'Einladen', 'Mitteilungen']],
  ])('lists six services in %s, five when the configuration hides support; tiles open their panel', (language, labels) => {
    localStorage.setItem('Pelio-language', language);
    const onViewChange = vi.fn();
    show(createElement(SettingsPanel, { onClose: vi.fn(), user: userRecord(), onViewChange }));
    expect(within(screen.getByTestId('account-services')).getAllByRole('button').map((tile) => tile.textContent)).toEqual(labels);
    fireEvent.click(screen.getByTestId('service-orders'));
    expect(onViewChange).toHaveBeenCalledWith('orders');
    cleanup();
    show(createElement(SettingsPanel, { onClose: vi.fn(), user: userRecord() }), { uiControl: { showSupport: false } });
    expect(within(screen.getByTestId('account-services')).getAllByRole('button')).toHaveLength(5);
    expect(screen.queryByTestId('service-support')).toBeNull();
  });

  it('opens the choosers as the rows say: language and scale close the others, the theme only the language', () => {
    const stepped = (steps: ('theme' | 'language' | 'scale')[]) =>
      [...steps.reduce((open, row) => toggleChooser(open, row), new Set<'theme' | 'language' | 'scale'>())].sort();
    expect(stepped(['theme', 'language'])).toEqual(['language']);
    expect(stepped(['language', 'theme'])).toEqual(['theme']);
    expect(stepped(['theme', 'scale'])).toEqual(['scale']);
    expect(stepped(['scale', 'theme'])).toEqual(['scale', 'theme']);
    expect(stepped(['scale', 'scale'])).toEqual([]);

    show(createElement(SettingsPanel, { onClose: vi.fn() }));
    fireEvent.click(screen.getByTestId('scale-row'));
    fireEvent.click(screen.getByTestId('theme-row'));
    expect(screen.getByTestId('scale-chooser')).toBeTruthy();
    expect(screen.getByTestId('theme-chooser')).toBeTruthy();
    fireEvent.click(screen.getByTestId('language-row'));
    expect(screen.queryByTestId('theme-chooser')).toBeNull();
    expect(screen.queryByTestId('scale-chooser')).toBeNull();
    fireEvent.click(screen.getByTestId('language-de'));
    expect(screen.queryByTestId('language-chooser')).toBeNull();
    expect(localStorage.getItem('Pelio-language')).toBe('de');
    expect(screen.getByTestId('settings-panel').querySelector('h2')?.textContent).toBe('Einstellungen');
  });

  it('chooses a theme by its place in the whole list, dark ones first in the chooser', () => {
    show(createElement(SettingsPanel, { onClose: vi.fn() }));
    fireEvent.click(screen.getByTestId('theme-row'));
    const chooser = screen.getByTestId('theme-chooser');
    expect(chooser.textContent?.indexOf('Dark')).toBeLessThan(chooser.textContent?.indexOf('Light') ?? -1);
    fireEvent.click(screen.getByTestId('theme-pure-white'));
    expect(localStorage.getItem('Pelio-theme-index')).toBe('10');
    expect(screen.queryByTestId('theme-chooser')).toBeNull();
    expect(screen.getByTestId('theme-row').textContent).toContain('Pure White');
  });

  it('ticks a scale entry only for a manual scale within 0.01', () => {
    expect(isScaleEntryChosen(0.65, 0.655, false)).toBe(true);
    expect(isScaleEntryChosen(0.65, 0.67, false)).toBe(false);
    expect(isScaleEntryChosen(1, 1, true)).toBe(false);
  });

  it('opens the cache folder quietly, and signs out through the handler', async () => {
    backend.fail('open_cache_dir', 'denied');
    const onLogout = vi.fn();
    show(createElement(SettingsPanel, { onClose: vi.fn(), user: userRecord(), onLogout }));
    fireEvent.click(screen.getByTestId('open-cache'));
    await vi.waitFor(() => expect(backend.names()).toContain('open_cache_dir'));
    fireEvent.click(screen.getByTestId('sign-out'));
    expect(onLogout).toHaveBeenCalledTimes(1);
  });

  it('while connected, signing out asks first and says that it disconnects; Cancel keeps the session', () => {
    const onLogout = vi.fn();
    show(createElement(SettingsPanel, { onClose: vi.fn(), user: userRecord(), onLogout, connected: true }));
    fireEvent.click(screen.getByTestId('sign-out'));
    expect(onLogout).not.toHaveBeenCalled();
    const dialog = screen.getByTestId('sign-out-confirm');
    expect(dialog.textContent).toContain('Signing out disconnects first');
    fireEvent.click(within(dialog).getByTestId('sign-out-confirm-cancel'));
    expect(screen.queryByTestId('sign-out-confirm')).toBeNull();
    expect(onLogout).not.toHaveBeenCalled();
    fireEvent.click(screen.getByTestId('sign-out'));
    fireEvent.click(screen.getByTestId('sign-out-confirm-ok'));
    expect(onLogout).toHaveBeenCalledTimes(1);
  });
});

describe('proxy tools', () => {
  it('derives host and port from what has arrived', () => {
    expect(proxyEndpoints(null, ['10.0.0.5'])).toEqual({ port: 7890, lanOn: false, lanAddress: '10.0.0.5', host: '127.0.0.1' });
    expect(proxyEndpoints({ mixedPort: 7897, allowLan: true }, [])).toEqual({ port: 7897, lanOn: true, lanAddress: '192.168.x.x', host: '192.168.x.x' });
    expect(exportCommandLine('127.0.0.1', 7890)).toBe(
      'export http_proxy=http://127.0.0.1:7890 && export https_proxy=http://127.0.0.1:7890 && export all_proxy=socks5://127.0.0.1:7890',
    );
  });

  it('before the status answers: 127.0.0.1:7890 and a switch that does nothing', async () => {
    const status = deferred();
    backend.on('get_proxy_status', () => status.promise).answer('get_local_ip', ['10.1.2.3']);
    show(createElement(ProxyToolsPanel, { onClose: vi.fn() }));
    expect(screen.getByTestId('address-http').textContent).toContain('http://127.0.0.1:7890');
    fireEvent.click(screen.getByTestId('lan-switch'));
    await act(async () => undefined);
    expect(backend.names()).not.toContain('toggle_allow_lan');
    status.resolve({ mixedPort: 7897, allowLan: false });
    await vi.waitFor(() => expect(screen.getByTestId('address-socks5').textContent).toContain('socks5://127.0.0.1:7897'));
  });

  it('switching LAN on asks for the addresses again and uses the first one; switching off does not', async () => {
    backend
      .answer('get_proxy_status', { mixedPort: 7897, allowLan: false })
      .answer('get_local_ip', ['10.1.2.3', '172.16.0.9'])
      .answer('toggle_allow_lan', null);
    show(createElement(ProxyToolsPanel, { onClose: vi.fn() }));
    await vi.waitFor(() => expect(screen.getByTestId('mixed-port').textContent).toBe('7897'));
    const asked = () => backend.names().filter((name) => name === 'get_local_ip').length;
    expect(asked()).toBe(1);

    fireEvent.click(screen.getByTestId('lan-switch'));
    await vi.waitFor(() => expect(screen.getByTestId('lan-switch').getAttribute('aria-checked')).toBe('true'));
    await vi.waitFor(() => expect(asked()).toBe(2));
    expect(backend.calls.find((call) => call.cmd === 'toggle_allow_lan')?.args).toEqual({ enable: true });
    expect(screen.getByTestId('lan-line').textContent).toBe('Devices on the LAN can connect to the proxy at 10.1.2.3:7897');
    expect(screen.getByTestId('address-socks5h').textContent).toContain('socks5h://10.1.2.3:7897');
    expect(screen.getByTestId('proxy-tools').textContent).toContain('10.1.2.3, 172.16.0.9');
    expect(screen.getByRole('status').textContent).toContain('LAN access turned on');

    fireEvent.click(screen.getByTestId('lan-switch'));
    await vi.waitFor(() => expect(screen.getByTestId('lan-switch').getAttribute('aria-checked')).toBe('false'));
    expect(asked()).toBe(2);
    expect(screen.getByTestId('lan-line').textContent).toBe('Listening on 127.0.0.1 only: this machine alone');
  });

  it('a failed switch keeps its position and says why', async () => {
    backend
      .answer('get_proxy_status', { mixedPort: 7890, allowLan: false })
      .answer('get_local_ip', [])
      .fail('toggle_allow_lan', JSON.stringify({ code: 'E1001', category: 'core', message: '核心未运行', details: null, timestamp: 0 }));
    show(createElement(ProxyToolsPanel, { onClose: vi.fn() }));
    await vi.waitFor(() => expect(screen.getByTestId('lan-switch').getAttribute('aria-disabled')).toBe('false'));
    fireEvent.click(screen.getByTestId('lan-switch'));
    // Worded by its cause; the back end's Chinese text only under Details.
    await vi.waitFor(() => expect(screen.getByRole('alert').textContent).toContain('Switch failed'));
    expect(screen.getByRole('alert').textContent).toContain(lookupText('fail_core_start', 'en'));
    expect(screen.getByRole('alert').textContent).not.toContain('核心未运行');
    fireEvent.click(screen.getByTestId('toast-details-toggle'));
    expect(screen.getByTestId('toast-details').textContent).toBe('核心未运行');
    expect(screen.getByTestId('lan-switch').getAttribute('aria-checked')).toBe('false');
  });

  it('copies the addresses and the export line; only the last button reads "Copied", for 2 s', async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    backend.answer('get_proxy_status', { mixedPort: 7890, allowLan: false }).answer('get_local_ip', []);
    show(createElement(ProxyToolsPanel, { onClose: vi.fn() }));
    await vi.waitFor(() => expect(backend.names()).toContain('get_proxy_status'));
    await act(async () => void fireEvent.click(screen.getByTestId('copy-http')));
    await act(async () => void fireEvent.click(screen.getByTestId('copy-export')));
    expect(clipboard).toEqual([
      'http://127.0.0.1:7890',
      'export http_proxy=http://127.0.0.1:7890 && export https_proxy=http://127.0.0.1:7890 && export all_proxy=socks5://127.0.0.1:7890',
    ]);
    expect(screen.getByTestId('copy-export').textContent).toBe('Copied');
    expect(screen.getByTestId('copy-http').textContent).toBe('Copy');
    await act(async () => void vi.advanceTimersByTime(2000));
    expect(screen.getByTestId('copy-export').textContent).toBe('Copy all');
  });
});

describe('copy-logs button', () => {
  it('copies the last 200 lines and says so for 2 s', async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    backend.answer('copy_recent_logs', 'line 1\nline 2');
    show(createElement(CopyLogsButton));
    await act(async () => void fireEvent.click(screen.getByTestId('copy-logs')));
    await vi.waitFor(() => expect(screen.getByTestId('copy-logs').textContent).toBe('Copied'));
    expect(backend.calls).toEqual([{ cmd: 'copy_recent_logs', args: { maxLines: 200 } }]);
    expect(clipboard).toEqual(['line 1\nline 2']);
    expect((screen.getByTestId('copy-logs') as HTMLButtonElement).disabled).toBe(false);
    await act(async () => void vi.advanceTimersByTime(2000));
    expect(screen.getByTestId('copy-logs').textContent).toBe('Copy logs');
  });

  it('says the failure beneath itself in the language, the back end\'s words on demand, and is usable again', async () => {
    backend.fail('copy_recent_logs', '未找到日志文件');
    show(createElement(CopyLogsButton));
    fireEvent.click(screen.getByTestId('copy-logs'));
    const failure = await screen.findByTestId('copy-logs-failure');
    expect(failure.textContent).toContain('Copying the logs failed');
    expect(failure.textContent).toContain(lookupText('fail_generic', 'en'));
    expect(failure.textContent).not.toContain('未找到日志文件');
    fireEvent.click(screen.getByTestId('copy-logs-failure-toggle'));
    expect(screen.getByTestId('copy-logs-failure-details').textContent).toBe('未找到日志文件');
    expect((screen.getByTestId('copy-logs') as HTMLButtonElement).disabled).toBe(false);
    expect(clipboard).toEqual([]);
    // A copy that works clears it.
    backend.answer('copy_recent_logs', 'line 1');
    fireEvent.click(screen.getByTestId('copy-logs'));
    await vi.waitFor(() => expect(clipboard).toEqual(['line 1']));
    expect(screen.queryByTestId('copy-logs-failure')).toBeNull();
  });
});
