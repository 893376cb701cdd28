import { act, cleanup, render, renderHook, screen, waitFor } from '@testing-library/react';
import { createElement } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { getTopNLowestLatency, resetDelayCacheForTests, testAllDelays } from '../shared/connection/delayCache';
import { flush, installFakeBackend, type FakeBackend } from '../test/fakeBackend';
import { LanguageProvider } from '../shell/i18n/LanguageProvider';
import { OssConfigProvider, supportShown } from '../shared/OssConfig';
import { ActionSidebar } from './ActionSidebar';
import { nextStateOnStatus } from './coreStatus';
import { autoStartCore, pickOtherServer } from './DesktopMainPage';
import { DesktopTitleBar } from '../shared/DesktopTitleBar';
import { glowBorderClasses } from './GlowBorder';
import { openSupportChat } from './openSupportChat';
import { SupportChatUnavailable } from './SupportChatUnavailable';
import type { ChatReach } from '../shared/supportChatProbe';
import { lookupText } from '../shell/i18n/translations';
import { TrafficStats } from './TrafficGraph';
import { seriesPaths } from './TrafficChart';
import { INITIAL_PEAK, SAMPLE_COUNT, axisTop, nextPeak, proxySpeeds, pushSample, zeroSamples } from './trafficSamples';
import { DRAG_ATTRIBUTE, useDragRegions } from './useDragRegions';

let backend: FakeBackend;

beforeEach(() => {
  backend = installFakeBackend();
  resetDelayCacheForTests();
});

afterEach(() => {
  cleanup();
  vi.useRealTimers();
  delete window.__PELIO_IPC__;
  document.body.innerHTML = '';
});

describe('core-status-change', () => {
  const up = { coreRunning: true, connected: true };
  const down = { coreRunning: false, connected: false };
  const idle = { coreRunning: true, connected: false };
  it.each([
    ['reconnecting', up, 'reconnecting → connected', 'connected', true],
    ['connecting', up, 'an attempt in flight keeps proving the proxy itself', 'connecting', false],
    ['connected', up, 'connected stays', 'connected', false],
    ['disconnected', up, 'a running core does not connect', 'disconnected', false],
    ['connected', down, 'a core that stops while connected', 'reconnecting', false],
    ['connecting', down, 'a core that stops while connecting', 'disconnected', true],
    ['disconnected', down, 'nothing to lose', 'disconnected', false],
    ['reconnecting', down, 'still waiting', 'reconnecting', false],
    ['connected', idle, 'running but not connected changes nothing', 'connected', false],
    ['connecting', idle, 'running but not connected changes nothing', 'connecting', false],
  ] as const)('from %s with %j: %s', (state, event, _why, next, release) => {
    expect(nextStateOnStatus(state, event)).toEqual({ state: next, releaseGuard: release });
  });
});

describe('traffic samples', () => {
  it.each([
    ['a full window: the newest sample at the right edge, values scaled to the top', [10, 50, 100], 100, 'M117,90L118,50L119,0'],
    ['values above the top are clipped, negative and non-finite ones drawn as 0', [250, -3, Number.NaN], 100, 'M117,0L118,100L119,100'],
    ['a top of 0 draws the baseline', [5], 0, 'M119,100'],
  ])('the chart path: %s', (_why, values, top, line) => {
    const samples = values.map((download, time) => ({ time, upload: 0, download }));
    const paths = seriesPaths(samples, 'download', top);
    expect(paths.line).toBe(line);
    expect(paths.area).toBe(`${line}L119,100L${119 - (values.length - 1)},100Z`);
  });

  it('keeps exactly 120 samples, dropping the oldest', () => {
    let samples = zeroSamples();
    expect(samples).toHaveLength(SAMPLE_COUNT);
    samples = pushSample(samples, { time: 1, upload: 5, download: 7 });
    expect(samples).toHaveLength(SAMPLE_COUNT);
    expect(samples[0].time).toBe(1);
    expect(samples.at(-1)).toEqual({ time: 1, upload: 5, download: 7 });
  });

  it('starts the range at 0-200 and shrinks it to its floor of 0-100 at the 69th idle sample', () => {
    let peak = INITIAL_PEAK;
    expect(axisTop(peak)).toBe(200);
    const tops: number[] = [];
    for (let i = 0; i < 70; i += 1) {
      peak = nextPeak(peak, { upload: 0, download: 0 });
      tops.push(axisTop(peak));
    }
    expect(tops[67]).toBeGreaterThan(100);
    expect(tops[68]).toBe(100);
    expect(nextPeak(10, { upload: 50, download: 300 })).toBe(300);
  });

  it('counts only proxied connections, from their second appearance on', () => {
    const first = proxySpeeds(
      [
        { id: 'a', chains: ['JP-1', 'Proxy'], upload: 1024, download: 2048 },
        { id: 'b', chains: ['direct'], upload: 1, download: 1 },
        { id: 'c', chains: [], upload: 1, download: 1 },
      ],
      new Map(),
    );
    expect(first.speeds).toEqual({ upload: 0, download: 0 });
    expect([...first.counters.keys()]).toEqual(['a']);
    const second = proxySpeeds(
      [
        { id: 'a', chains: ['JP-1', 'Proxy'], upload: 2048, download: 6144 },
        { id: 'b', chains: ['Proxy', 'DIRECT'], upload: 99_999, download: 99_999 },
        { id: 'd', chains: ['US-1'], upload: 10_000, download: 10_000 },
      ],
      first.counters,
    );
    expect(second.speeds).toEqual({ upload: 2, download: 8 });
    // a counter that went back (a reused id) adds nothing
    const third = proxySpeeds([{ id: 'a', chains: ['JP-1'], upload: 0, download: 0 }], second.counters);
    expect(third.speeds).toEqual({ upload: 0, download: 0 });
    expect([...third.counters.keys()]).toEqual(['a']);
  });
});

describe('GlowBorder', () => {
  it.each([
    [{}, ['glow-border', 'glow-border-gradient']],
    [{ color: 'accent', animated: true }, ['glow-border', 'glow-border-accent', 'glow-border-animated']],
    [{ color: 'primary', animated: true, animationType: 'rotate' }, ['glow-border', 'glow-border-primary', 'glow-border-rotate']],
    [{ customColor1: '#f00', animated: false }, ['glow-border']],
  ] as const)('%j gives %j', (props, classes) => {
    expect(glowBorderClasses(props)).toEqual(classes);
  });
});

describe('change server', () => {
  const node = (name: string, countryCode: string) => ({ name, protocol: 'trojan', server: '127.0.0.1', port: 1, countryCode });
  const grouped = {
    countries: [{ code: 'JP', name: '日本', flag: '' }],
    nodesByCountry: { JP: [node('JP-1', 'JP'), node('JP-2', 'JP')], US: [node('US-1', 'US'), node('US-2', 'US'), node('US-3', 'US')] },
    totalCount: 5,
    protocolStats: [],
  };

  it('does nothing without measured delays', () => {
    expect(pickOtherServer(grouped, undefined)).toBeNull();
    expect(pickOtherServer(null, undefined)).toBeNull();
  });

  it('never picks the node in use and picks among the three fastest others', async () => {
    backend.answer('test_all_delay', {
      results: [
        { name: 'JP-1', delay: 10 },
        { name: 'JP-2', delay: 40 },
        { name: 'US-1', delay: 30 },
        { name: 'US-2', delay: 20 },
        { name: 'US-3', delay: -1 },
      ],
    });
    await testAllDelays();
    const picks = [0, 0.34, 0.67, 0.99].map((r) => pickOtherServer(grouped, grouped.nodesByCountry.JP[0], () => r)!);
    expect(picks.map((p) => p.node.name)).toEqual(['US-2', 'US-1', 'JP-2', 'JP-2']);
    expect(picks[2].location).toEqual({ id: 'JP', country: '日本', flagCode: 'JP' });
    expect(picks[0].location).toEqual({ id: 'US', country: 'US', flagCode: 'US' });
    expect(getTopNLowestLatency(grouped.nodesByCountry.US, 3).map((n) => n.name)).toEqual(['US-2', 'US-1']);
  });
});

describe('core auto-start', () => {
  it.each([
    [true, ['get_core_status']],
    [false, ['get_core_status', 'start_core', 'wait_api_ready']],
  ])('with the core running=%s sends %j', async (running, calls) => {
    backend.answer('get_core_status', { running }).answer('start_core', {}).answer('wait_api_ready', false);
    await autoStartCore();
    expect(backend.names()).toEqual(calls);
    if (!running) expect(backend.calls[2].args).toEqual({ timeoutMs: 5000 });
  });

  it('is silent when the core cannot start', async () => {
    backend.answer('get_core_status', { running: false }).fail('start_core', 'no binary');
    await expect(autoStartCore()).resolves.toBeUndefined();
  });
});

describe('support chat', () => {
  it.each([
    ['no chat site: the support page in the system browser', null, 'desktop', false, [['open_external_url', 'support']]],
    ['desktop: the in-app browser', 'https://chat.example/x', 'desktop', false, [['open_browser', 'https://chat.example/x']]],
    [
      'desktop, in-app browser failing: the system browser',
      'https://chat.example/x',
      'desktop',
      true,
      [['open_browser', 'https://chat.example/x'], ['open_external_url', 'https://chat.example/x']],
    ],
    ['elsewhere: the system browser', 'https://chat.example/x', 'mobile', false, [['open_external_url', 'https://chat.example/x']]],
  ])('%s', async (_name, url, platform, browserFails, expected) => {
    backend.answer('get_platform_info', { platform, os: 'linux' }).answer('open_external_url', null);
    if (browserFails) backend.fail('open_browser', 'no webview');
    else backend.answer('open_browser', null);
    await openSupportChat(url, async () => ({ reachable: true }) as const);
    const seen = backend.calls.filter((c) => c.cmd !== 'get_platform_info').map((c) => [c.cmd, c.args.url]);
    expect(seen.map(([cmd, value]) => [cmd, value === undefined ? value : String(value).includes('website_id') ? 'support' : value])).toEqual(expected);
  });

  it('a chat site that does not answer opens no blank window: the main window says why and tries again', async () => {
    backend.answer('get_platform_info', { platform: 'desktop', os: 'linux' }).answer('open_browser', null).answer('open_external_url', null);
    const answers: ChatReach[] = [{ reachable: false, reason: 'network' }, { reachable: false, reason: 'timeout' }, { reachable: true }];
    const probe = vi.fn(async () => answers.shift()!);
    render(createElement(LanguageProvider, null, createElement(SupportChatUnavailable)));
    await act(async () => openSupportChat('https://chat.example/x', probe));
    expect(backend.names()).not.toContain('open_browser');
    expect(screen.getByTestId('support-chat-reason').textContent).toBe(lookupText('support_chat_unreachable', 'en'));
    await act(async () => screen.getByRole('button', { name: 'Retry' }).click());
    expect(screen.getByTestId('support-chat-reason').textContent).toBe(lookupText('support_chat_timeout', 'en'));
    await act(async () => screen.getByRole('button', { name: 'Retry' }).click());
    await waitFor(() => expect(screen.queryByTestId('support-chat-unavailable')).toBeNull());
    expect(backend.calls.filter((c) => c.cmd === 'open_browser').map((c) => c.args.url)).toEqual(['https://chat.example/x']);
    expect(probe).toHaveBeenCalledTimes(3);
  });

  it('"Open the chat anyway" opens the chat window all the same (its requests take the proxy, the probe\'s do not)', async () => {
    backend.answer('get_platform_info', { platform: 'desktop', os: 'linux' }).answer('open_browser', null);
    render(createElement(LanguageProvider, null, createElement(SupportChatUnavailable)));
    await act(async () => openSupportChat('https://chat.example/x', async () => ({ reachable: false, reason: 'timeout' }) as const));
    await act(async () => screen.getByRole('button', { name: 'Open the chat anyway' }).click());
    expect(backend.calls.filter((c) => c.cmd === 'open_browser').map((c) => c.args.url)).toEqual(['https://chat.example/x']);
    await waitFor(() => expect(screen.queryByTestId('support-chat-unavailable')).toBeNull());
  });

  it('"Open in browser" hands the chat that did not load to the system browser', async () => {
    backend.answer('get_platform_info', { platform: 'desktop', os: 'linux' }).answer('open_external_url', null);
    render(createElement(LanguageProvider, null, createElement(SupportChatUnavailable)));
    await act(async () => openSupportChat('https://chat.example/x', async () => ({ reachable: false, reason: 'network' }) as const));
    await act(async () => screen.getByRole('button', { name: 'Open in browser' }).click());
    expect(backend.calls.filter((c) => c.cmd === 'open_external_url').map((c) => c.args.url)).toEqual(['https://chat.example/x']);
    await waitFor(() => expect(screen.queryByTestId('support-chat-unavailable')).toBeNull());
  });

  it.each([
    [undefined, true],
    [null, true],
    [{}, true],
    [{ showSupport: true }, true],
    [{ showSupport: false }, false],
  ])('uiControl %j shows the support item: %s', (uiControl, shown) => {
    expect(supportShown(uiControl)).toBe(shown);
  });
});

describe('drag regions', () => {
  it('marks regions present at start and those added later, and leaves marked ones alone', async () => {
    document.body.innerHTML = '<div id="a" class="drag-region"></div><div id="b" class="drag-region" data-pelio-drag-region="keep"></div>';
    const { unmount } = renderHook(() => useDragRegions());
    expect(document.getElementById('a')!.getAttribute(DRAG_ATTRIBUTE)).toBe('');
    const late = document.createElement('header');
    late.className = 'drag-region';
    document.body.appendChild(late);
    await vi.waitFor(() => expect(late.getAttribute(DRAG_ATTRIBUTE)).toBe(''));
    expect(document.getElementById('b')!.getAttribute(DRAG_ATTRIBUTE)).toBe('keep');
    unmount();
    const after = document.createElement('div');
    after.className = 'drag-region';
    document.body.appendChild(after);
    await new Promise((resolve) => setTimeout(resolve, 20));
    expect(after.hasAttribute(DRAG_ATTRIBUTE)).toBe(false);
  });
});

describe('title bar', () => {
  const linux = { platform: 'desktop', os: 'linux', arch: 'x86_64', version: '', isMobile: false, isTv: false, isDesktop: true };

  it('closes an open panel only, and otherwise closes the window', async () => {
    backend.answer('get_platform_info', linux).answer('plugin:window|close', null).answer('plugin:window|minimize', null);
    const onClosePanel = vi.fn();
    const { rerender } = render(createElement(DesktopTitleBar, { currentView: 'settings', onClosePanel }));
    const close = await screen.findByLabelText('window_close');
    act(() => close.click());
    expect(onClosePanel).toHaveBeenCalledOnce();
    expect(backend.names()).not.toContain('plugin:window|close');
    rerender(createElement(DesktopTitleBar, { currentView: 'dashboard', onClosePanel }));
    act(() => screen.getByLabelText('window_close').click());
    act(() => screen.getByLabelText('window_minimize').click());
    await act(() => flush());
    expect(backend.calls.filter((c) => c.cmd === 'plugin:window|close' || c.cmd === 'plugin:window|minimize')).toEqual([
      { cmd: 'plugin:window|close', args: { label: 'main' } },
      { cmd: 'plugin:window|minimize', args: { label: 'main' } },
    ]);
    expect(onClosePanel).toHaveBeenCalledOnce();
  });

  it.each([
    ['hide', 'window_close', 'window_close'],
    ['quit', 'window_quit', 'window_close_quits'],
    [null, 'window_close', 'window_close'],
  ])('names the close button after what closing does (%s)', async (action, label, title) => {
    backend.answer('get_platform_info', linux).answer('get_window_close_action', action).answer('plugin:window|is_resizable', false);
    render(createElement(DesktopTitleBar));
    const close = await screen.findByTestId('window-close');
    await vi.waitFor(() => expect(close.getAttribute('aria-label')).toBe(label));
    act(() => close.focus());
    expect((await screen.findByRole('tooltip')).textContent).toBe(title);
  });

  it('maximises and restores a resizable window with its third button, and has none for a fixed one', async () => {
    let maximized = false;
    backend
      .answer('get_platform_info', linux)
      .answer('get_window_close_action', 'hide')
      .answer('plugin:window|is_resizable', true)
      .on('plugin:window|is_maximized', async () => maximized)
      .on('plugin:window|internal_toggle_maximize', async () => {
        maximized = !maximized;
        return null;
      });
    const { unmount } = render(createElement(DesktopTitleBar));
    const button = await screen.findByTestId('window-maximize');
    expect(button.getAttribute('aria-label')).toBe('window_maximize');
    act(() => button.click());
    await vi.waitFor(() => expect(button.getAttribute('aria-label')).toBe('window_restore'));
    act(() => button.click());
    await vi.waitFor(() => expect(button.getAttribute('aria-label')).toBe('window_maximize'));
    expect(backend.names().filter((name) => name === 'plugin:window|internal_toggle_maximize')).toHaveLength(2);
    unmount();

    backend.answer('plugin:window|is_resizable', false);
    render(createElement(DesktopTitleBar));
    await screen.findByTestId('window-close');
    await act(() => flush());
    expect(screen.queryByTestId('window-maximize')).toBeNull();
    expect(screen.getByTestId('title-bar').querySelectorAll('[aria-disabled]')).toHaveLength(0);
  });

  it('on macOS draws no controls and starts the drag strip 78 px from the left', async () => {
    backend.answer('get_platform_info', { ...linux, os: 'macos' });
    render(createElement(DesktopTitleBar));
    const bar = await screen.findByTestId('title-bar');
    expect(bar.querySelectorAll('button')).toHaveLength(0);
    expect(bar.querySelector('.drag-region')!.className).toContain('left-[78px]');
  });

  it('draws nothing on a phone', async () => {
    backend.answer('get_platform_info', { ...linux, platform: 'mobile', os: 'android' });
    render(createElement(DesktopTitleBar));
    await act(() => flush());
    expect(screen.queryByTestId('title-bar')).toBeNull();
  });
});

describe('one language at a time', () => {
  // The rail and the live-traffic header keep their Chinese wording in Chinese and show the text
  // table's texts in the other languages.
  it.each([
    ['zh-CN', '规则|连接|在线客服|我的邀请|代理工具', '实时流量', '全部'],
    ['en', 'Rules|Connection|Contact support|Invite|Proxy tools', 'Real-time speed', 'All'],
    ['ru', 'Правила|Подключение|Связаться с поддержкой|Пригласить|Инструменты прокси', 'Скорость в реальном времени', 'Все'],
  ])('in %s the rail reads %s and the traffic header %s / %s', (language, rail, title, mode) => {
    localStorage.setItem('Pelio-language', language);
    render(
      createElement(
        LanguageProvider,
        null,
        createElement(
          OssConfigProvider,
          null,
          createElement(ActionSidebar, { currentView: 'dashboard', onViewChange: vi.fn() }),
          createElement(TrafficStats, { mode: 'all', speeds: { upload: 0, download: 0 }, onToggle: vi.fn() }),
        ),
      ),
    );
    const labels = Array.from(document.querySelectorAll('nav [data-action]'), (button) => button.getAttribute('aria-label'));
    expect(labels.slice(0, -1).join('|')).toBe(rail);
    expect(screen.getByTestId('traffic-mode').textContent).toBe(mode);
    expect(screen.getByTestId('traffic-mode').closest('div')?.textContent).toContain(title);
  });
});
