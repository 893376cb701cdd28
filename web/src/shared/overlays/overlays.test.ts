import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { MotionGlobalConfig } from 'motion/react';
import { createElement } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { LanguageProvider } from '../../shell/i18n/LanguageProvider';
import { deferred, installFakeBackend, type FakeBackend } from '../../test/fakeBackend';
import { AdvancedSettingsScreen, exportAndRevealLogs } from './AdvancedSettingsScreen';
import { ConnectionDetailsSheet } from './ConnectionDetailsSheet';
import { appendSpeed, formatDuration, formatSpeed, initialSpeedSeries } from './speedSeries';

MotionGlobalConfig.skipAnimations = true;

let backend: FakeBackend;
const platform = (os: string) => ({ platform: os === 'linux' ? 'desktop' : 'mobile', os, arch: 'x86_64', version: '', isMobile: false, isTv: false, isDesktop: true });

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

describe('speed texts and series', () => {
  it.each([
    [0, '0 B/s'],
    [1023, '1023 B/s'],
    [1024, '1.0 kB/s'],
    [1572864, '1.5 MB/s'],
  ])('%s bytes per second read %s', (bps, text) => {
    expect(formatSpeed(bps)).toBe(text);
  });

  it('writes the duration in two units', () => {
    const t = (key: string) => ({ hours: 'h', minutes: 'min', seconds: 's' })[key] ?? key;
    expect(formatDuration(3725, t)).toBe('1 h 2 min');
    expect(formatDuration(59, t)).toBe('0 min 59 s');
  });

  it('keeps exactly 60 points, dropping the oldest', () => {
    let series = initialSpeedSeries();
    expect(series).toHaveLength(60);
    expect(series[59]).toEqual({ time: 59, upload: 0, download: 0 });
    for (let i = 0; i < 61; i += 1) series = appendSpeed(series, 2048, 4096 * i, 1000 + i);
    expect(series).toHaveLength(60);
    expect(series[0].time).toBe(1001);
    expect(series[59]).toEqual({ time: 1060, upload: 2, download: 240 });
  });
});

describe('connection details sheet', () => {
  const props = {
    onClose: vi.fn(),
    connectionTime: 3725,
    realIp: { ip: '203.0.113.10' },
    proxyIp: null,
    activeLocation: { id: 'JP', country: 'Japan', flagCode: 'JP' },
    activeNode: { name: '🇯🇵 日本 01', protocol: 'vmess' },
    isConnected: true,
  };

  it('shows the live speeds and stops listening when closed', async () => {
    backend.answer('start_traffic_events', null);
    const view = render(createElement(LanguageProvider, null, createElement(ConnectionDetailsSheet, props)));
    await vi.waitFor(() => expect(backend.listeners('traffic-update')).toBe(1));
    expect(backend.names()).toEqual(['start_traffic_events']);
    expect(screen.getByTestId('details-local-ip').textContent).toBe('203.0.***.***');
    expect(screen.getByTestId('details-vpn-ip').textContent).toBe('Fetching...');
    expect(screen.getByTestId('connection-details').textContent).toContain('VMESS');
    act(() => backend.emit('traffic-update', { upload_speed: 1023, download_speed: 1572864 }));
    expect(screen.getByTestId('details-download').textContent).toBe('1.5 MB/s');
    expect(screen.getByTestId('details-upload').textContent).toBe('1023 B/s');
    view.unmount();
    expect(backend.listeners('traffic-update')).toBe(0);
    expect(backend.names()).not.toContain('stop_traffic_events');
  });

  it('stays at zero when the event stream cannot start', async () => {
    backend.fail('start_traffic_events', 'no core');
    render(createElement(LanguageProvider, null, createElement(ConnectionDetailsSheet, { ...props, activeLocation: null, activeNode: null, isConnected: false })));
    await vi.waitFor(() => expect(backend.names()).toEqual(['start_traffic_events']));
    expect(screen.getByTestId('details-download').textContent).toBe('0 B/s');
    expect(screen.getByTestId('connection-details').textContent).toContain('-');
  });
});

describe('diagnostic-log export', () => {
  it.each([
    ['linux', [['plugin:opener|reveal_item_in_dir', { paths: ['/tmp/diag.zip'] }]]],
    ['android', [['plugin:vpn|openFileInExplorer', { path: '/tmp/diag.zip' }]]],
    ['ios', []],
  ])('on %s shows the archive as the system can', async (os, shown) => {
    backend.answer('export_diagnostic_logs', '/tmp/diag.zip').answer('get_platform_info', platform(os));
    backend.answer('plugin:opener|reveal_item_in_dir', null).answer('plugin:vpn|openFileInExplorer', null);
    expect(await exportAndRevealLogs()).toBe('/tmp/diag.zip');
    expect(backend.calls.filter((call) => call.cmd.startsWith('plugin:')).map((call) => [call.cmd, call.args])).toEqual(shown);
  });

  it('the button spins, says done for 3 s, and returns quietly after a failure', async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    const written = deferred<string>();
    backend
      .answer('get_proxy_mode', 'rule')
      .on('export_diagnostic_logs', () => written.promise)
      .answer('get_platform_info', platform('linux'))
      .answer('plugin:opener|reveal_item_in_dir', null);
    render(createElement(LanguageProvider, null, createElement(AdvancedSettingsScreen, { onClose: vi.fn() })));
    fireEvent.click(screen.getByTestId('export-logs'));
    expect(screen.getByTestId('export-title').textContent).toBe('Exporting...');
    expect((screen.getByTestId('export-logs') as HTMLButtonElement).disabled).toBe(true);
    await act(async () => written.resolve('/tmp/diag.zip'));
    await vi.waitFor(() => expect(screen.getByTestId('export-title').textContent).toBe('Export successful'));
    await act(async () => void vi.advanceTimersByTime(3000));
    expect(screen.getByTestId('export-title').textContent).toBe('Export logs');

    backend.fail('plugin:opener|reveal_item_in_dir', 'path does not exist');
    fireEvent.click(screen.getByTestId('export-logs'));
    await vi.waitFor(() => expect(backend.names().filter((name) => name === 'plugin:opener|reveal_item_in_dir')).toHaveLength(2));
    await vi.waitFor(() => expect(screen.getByTestId('export-title').textContent).toBe('Export logs'));
    expect((screen.getByTestId('export-logs') as HTMLButtonElement).disabled).toBe(false);
  });
});
