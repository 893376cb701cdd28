import { act, cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { MotionGlobalConfig } from 'motion/react';
import { createElement, type ReactElement } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { LanguageProvider } from '../../shell/i18n/LanguageProvider';
import { ThemeProvider } from '../../shell/theme/ThemeProvider';
import type { CountryEntry } from '../../shell/backend';
import { installFakeBackend, type FakeBackend } from '../../test/fakeBackend';
import { resetDelayCacheForTests } from '../connection/delayCache';
import { countryDisplayName } from '../countryName';
import { formatExpiry } from '../format';
import { OssConfigProvider } from '../OssConfig';
import { SubscriptionProvider, type GroupedNodes } from '../SubscriptionProvider';
import { ConnectCard } from './ConnectCard';
import { backStep, MobileDashboard } from './MobileDashboard';
import { FORCED_TEST_AFTER_REFRESH_MS, filterCountries, NodeListScreen } from './NodeListScreen';
import { indicatorLook, PullToRefresh, pullDistance, SUCCESS_SHOWN_MS } from './PullToRefresh';
import { daysLeft, formatTraffic, TrafficCard, trafficFigures, usageColour } from './TrafficCard';
import { localUserFromPairing } from '../pairing/pairing';

const node = (name: string, countryCode: string, protocol = 'vmess') => ({ name, protocol, server: '127.0.0.1', port: 1, countryCode });
const GROUPED: GroupedNodes = {
  countries: [
    { code: 'HK', name: '香港', flag: '' },
    { code: 'JP', name: '日本', flag: '' },
    { code: 'US', name: '美国', flag: '' },
  ],
  nodesByCountry: {
    HK: [node('香港 01', 'HK', 'ss'), node('香港 02', 'HK', 'trojan')],
    JP: [node('日本 东京 01', 'JP')],
    US: [node('美国 洛杉矶 01', 'US', 'trojan')],
  },
  totalCount: 4,
  protocolStats: {},
} as unknown as GroupedNodes;

// Tab changes wait for the old tab's exit animation; the tests look at the outcome only.
MotionGlobalConfig.skipAnimations = true;

let backend: FakeBackend;

beforeEach(() => {
  backend = installFakeBackend()
    .answer('get_nodes_grouped_by_country', GROUPED)
    .answer('get_proxy_mode', 'rule')
    .answer('get_platform_info', { platform: 'mobile', os: 'linux', arch: '', version: '', isMobile: true, isTv: false, isDesktop: false })
    .answer('set_proxy_mode', null)
    .answer('test_all_delay', { results: [], successCount: 0, failedCount: 0 });
  resetDelayCacheForTests();
});

afterEach(() => {
  cleanup();
  vi.useRealTimers();
  delete window.__PELIO_IPC__;
});

const withProviders = (element: ReactElement) =>
  render(
    createElement(
      ThemeProvider,
      null,
      createElement(LanguageProvider, null, createElement(OssConfigProvider, null, createElement(SubscriptionProvider, null, element))),
    ),
  );

describe('formatTraffic', () => {
  it.each([
    [0, '0 B'],
    [-5, '0 B'],
    [Number.NaN, '0 B'],
    [null, '0 B'],
    [1, '1.00 B'],
    [512, '512.00 B'],
    [1023, '1023.00 B'],
    [1024, '1.00 KB'],
    [1536, '1.50 KB'],
    [1024 ** 2 * 5.25, '5.25 MB'],
    [13 * 1024 ** 3 + 512 * 1024 ** 2, '13.50 GB'],
    [1024 ** 4, '1.00 TB'],
    [1024 ** 5 * 2, '2048.00 TB'],
  ])('%s bytes read %s', (bytes, text) => {
    expect(formatTraffic(bytes as number)).toBe(text);
  });
});

describe('days left', () => {
  const now = Date.UTC(2026, 11, 17, 12, 0, 0);
  it.each([
    ['no expiry (null)', null, null],
    ['no expiry (0)', 0, null],
    ['exactly one day ahead', now / 1000 + 86_400, 1],
    ['one second past a whole day rounds up', now / 1000 + 86_401, 2],
    ['one second ahead counts as a day', now / 1000 + 1, 1],
    ['the moment it ends', now / 1000, 0],
    ['expired yesterday', now / 1000 - 86_400, 0],
    ['thirty days ahead', now / 1000 + 30 * 86_400, 30],
  ])('%s', (_, expiredAt, expected) => {
    expect(daysLeft(expiredAt, now)).toBe(expected);
  });

  // The home card counts the days, the settings screen writes "Expires: N days": one count.
  it.each([
    ['a 30-day plan bought a minute ago', now / 1000 + 30 * 86_400 - 60, '30 days'],
    ['half a day left', now / 1000 + 43_200, '1 day'],
    ['a day and a second', now / 1000 + 86_401, '2 days'],
  ])('the settings screen says what the home card counts: %s', (_, expiredAt, text) => {
    expect(formatExpiry(expiredAt, 'en', now)).toBe(text);
    expect(String(daysLeft(expiredAt, now))).toBe(text.split(' ')[0]);
  });
});

describe('traffic figures', () => {
  it.each([
    [{ upload_traffic: 1, download_traffic: 3, transfer_enable: 8 }, { used: 4, total: 8, remaining: 4, percent: 50 }, 'bg-accent'],
    [{ upload_traffic: 0, download_traffic: 0, transfer_enable: 0 }, { used: 0, total: 0, remaining: 0, percent: 0 }, 'bg-accent'],
    [{ upload_traffic: 10, download_traffic: 10, transfer_enable: 8 }, { used: 20, total: 8, remaining: 0, percent: 100 }, 'bg-red-500'],
    [{ upload_traffic: 25, download_traffic: 50, transfer_enable: 100 }, { used: 75, total: 100, remaining: 25, percent: 75 }, 'bg-yellow-500'],
    [{ upload_traffic: '25', download_traffic: '50', transfer_enable: '100' }, { used: 75, total: 100, remaining: 25, percent: 75 }, 'bg-yellow-500'],
  ])('%j', (user, figures, colour) => {
    const result = trafficFigures(user as never);
    expect(result).toEqual(figures);
    expect(usageColour(result.percent!)).toBe(colour);
  });

  // A figure the record lacks is not known: what is made of it is not known either, never 0.
  it.each([
    ['no upload', { upload_traffic: null, download_traffic: 75, transfer_enable: 100 }, { used: null, total: 100, remaining: null, percent: null }],
    ['no allowance', { upload_traffic: 1, download_traffic: 2, transfer_enable: null }, { used: 3, total: null, remaining: null, percent: null }],
    ['nothing (a pairing)', {}, { used: null, total: null, remaining: null, percent: null }],
    ['no number', { upload_traffic: 'x', download_traffic: NaN, transfer_enable: Infinity }, { used: null, total: null, remaining: null, percent: null }],
  ])('%s', (_, user, figures) => {
    expect(trafficFigures(user)).toEqual(figures);
  });

  it('the card of a record that knows no figures (a pairing) says so in every cell, with no bar', () => {
    render(createElement(LanguageProvider, null, createElement(TrafficCard, { user: localUserFromPairing('tv@pelio.test', 'token') })));
    expect(['remaining', 'days-left'].map((id) => screen.getByTestId(`traffic-${id}`).textContent)).toEqual(['—', '—']);
    expect(screen.queryByTestId('traffic-bar')).toBeNull();
    const card = screen.getByTestId('traffic-card').textContent;
    expect(card).toContain('Used —');
    expect(card).toContain('Total —');
    expect(card).not.toContain('∞');
  });
});

describe('pull distance and indicator', () => {
  it.each([
    [0, 0],
    [-50, 0],
    [100, 50],
    [160, 80],
    [300, 120],
    [1000, 120],
  ])('a travel of %i opens %i pixels', (travel, distance) => {
    expect(pullDistance(travel, 80)).toBe(distance);
  });

  it.each([
    [0, 0, 0.5, 0],
    [24, 0.5, 0.65, 54],
    [80, 1, 1, 180],
    [120, 1, 1, 180],
  ])('at %i px: opacity %f, scale %f, arrow %i°', (distance, opacity, scale, rotate) => {
    const look = indicatorLook(distance, 80);
    expect(look.opacity).toBeCloseTo(opacity);
    expect(look.scale).toBeCloseTo(scale);
    expect(look.rotate).toBeCloseTo(rotate);
  });
});

describe('PullToRefresh', () => {
  const pull = (element: HTMLElement, to: number) => {
    fireEvent.touchStart(element, { touches: [{ clientY: 100 }] });
    fireEvent.touchMove(element, { touches: [{ clientY: 100 + to }] });
  };

  it('arms at the threshold, vibrates once, refreshes on release and shows success for 500 ms', async () => {
    vi.useFakeTimers();
    const vibrate = vi.fn();
    Object.defineProperty(navigator, 'vibrate', { value: vibrate, configurable: true });
    const refresh = vi.fn(() => Promise.resolve());
    render(createElement(LanguageProvider, { initial: 'zh-CN', children: createElement(PullToRefresh, { onRefresh: refresh, children: 'content' }) }));
    const box = screen.getByTestId('pull-to-refresh');
    pull(box, 100);
    expect(box.dataset.state).toBe('pulling');
    expect(screen.getByText('下拉刷新')).toBeTruthy();
    fireEvent.touchMove(box, { touches: [{ clientY: 400 }] });
    expect(box.dataset.state).toBe('ready');
    expect(screen.getByText('松开刷新')).toBeTruthy();
    fireEvent.touchMove(box, { touches: [{ clientY: 420 }] });
    expect(vibrate).toHaveBeenCalledTimes(1);
    // Upward travel past the start changes nothing.
    fireEvent.touchMove(box, { touches: [{ clientY: 50 }] });
    expect(box.dataset.state).toBe('ready');
    await act(async () => {
      fireEvent.touchEnd(box);
    });
    expect(refresh).toHaveBeenCalledTimes(1);
    expect(box.dataset.state).toBe('success');
    await act(async () => {
      await vi.advanceTimersByTimeAsync(SUCCESS_SHOWN_MS);
    });
    expect(box.dataset.state).toBe('idle');
  });

  it.each([
    ['below the threshold', 100, false, false],
    ['disabled', 400, true, false],
  ])('releasing %s refreshes nothing', async (_, to, disabled) => {
    const refresh = vi.fn(() => Promise.resolve());
    render(createElement(PullToRefresh, { onRefresh: refresh, disabled, children: 'content' }));
    const box = screen.getByTestId('pull-to-refresh');
    pull(box, to);
    fireEvent.touchEnd(box);
    expect(refresh).not.toHaveBeenCalled();
    expect(box.dataset.state).toBe('idle');
  });

  it('a pull that starts scrolled down is no pull, and a failed refresh returns to idle without success', async () => {
    const refresh = vi.fn(() => Promise.reject(new Error('offline')));
    render(createElement(PullToRefresh, { onRefresh: refresh, children: 'content' }));
    const box = screen.getByTestId('pull-to-refresh');
    box.scrollTop = 40;
    fireEvent.scroll(box);
    pull(box, 400);
    expect(box.dataset.state).toBe('idle');
    box.scrollTop = 0;
    fireEvent.scroll(box);
    pull(box, 400);
    await act(async () => {
      fireEvent.touchEnd(box);
    });
    expect(refresh).toHaveBeenCalledTimes(1);
    expect(box.dataset.state).toBe('idle');
  });
});

describe('node list', () => {
  it.each([
    ['', ['HK', 'JP', 'US']],
    ['日本', ['JP']],
    ['japan', ['JP']],
    ['us', ['US']],
    ['洛杉矶', ['US']],
    ['  02 ', ['HK']],
    ['zz', []],
  ])('the query %j keeps %j in order (names shown in English)', (query, codes) => {
    const english = (country: CountryEntry) => countryDisplayName(country.code, country.name, 'en');
    expect(filterCountries(GROUPED, query, english).map((c) => c.code)).toEqual(codes);
  });

  it('expands one country at a time, keeps it expanded while the search changes, and connects to a node', async () => {
    const connect = vi.fn();
    withProviders(createElement(NodeListScreen, { onConnect: connect, onFastest: vi.fn() }));
    await screen.findByText('Hong Kong');
    expect(screen.getByTestId('fastest-choice').textContent).toContain('4');
    fireEvent.click(screen.getByText('Hong Kong'));
    expect(screen.getByText('香港 02')).toBeTruthy();
    fireEvent.click(screen.getByText('Japan'));
    expect(screen.queryByText('香港 02')).toBeNull();
    fireEvent.change(screen.getByTestId('node-search'), { target: { value: '东京' } });
    expect(screen.queryByTestId('fastest-choice')).toBeNull();
    fireEvent.click(screen.getByText('日本 东京 01'));
    expect(connect).toHaveBeenCalledWith({ id: 'JP', country: '日本', flagCode: 'JP' }, GROUPED.nodesByCountry.JP[0]);
    fireEvent.change(screen.getByTestId('node-search'), { target: { value: 'nothing' } });
    expect(screen.getByText('No servers found')).toBeTruthy();
  });

  it('a country row connects with its first node', async () => {
    const connect = vi.fn();
    withProviders(createElement(NodeListScreen, { onConnect: connect, onFastest: vi.fn() }));
    await screen.findByText('Hong Kong');
    fireEvent.click(screen.getAllByTestId('country-connect')[0]);
    expect(connect).toHaveBeenCalledWith({ id: 'HK', country: '香港', flagCode: 'HK' }, GROUPED.nodesByCountry.HK[0]);
  });

  it('tests delays 500 ms after showing, and a forced test 1 s after a pull-to-refresh', async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    backend.answer('fetch_and_save_subscription', null);
    withProviders(createElement(NodeListScreen, { onConnect: vi.fn(), onFastest: vi.fn() }));
    await screen.findByText('Hong Kong');
    expect(backend.names()).not.toContain('test_all_delay');
    await act(async () => {
      await vi.advanceTimersByTimeAsync(500);
    });
    expect(backend.names().filter((n) => n === 'test_all_delay')).toHaveLength(1);

    const box = screen.getByTestId('pull-to-refresh');
    fireEvent.touchStart(box, { touches: [{ clientY: 0 }] });
    fireEvent.touchMove(box, { touches: [{ clientY: 300 }] });
    await act(async () => {
      fireEvent.touchEnd(box);
    });
    await waitFor(() => expect(backend.names()).toContain('fetch_and_save_subscription'));
    await act(async () => {
      await vi.advanceTimersByTimeAsync(FORCED_TEST_AFTER_REFRESH_MS);
    });
    expect(backend.names().filter((n) => n === 'test_all_delay')).toHaveLength(2);
  });

  it('a failed mode switch keeps the old mode highlighted', async () => {
    backend.fail('set_proxy_mode', 'refused');
    withProviders(createElement(NodeListScreen, { onConnect: vi.fn(), onFastest: vi.fn() }));
    const rule = await screen.findByRole('button', { name: 'Rules' });
    await waitFor(() => expect(rule.getAttribute('aria-pressed')).toBe('true'));
    await act(async () => {
      fireEvent.click(screen.getByRole('button', { name: 'Direct' }));
    });
    await waitFor(() => expect(backend.names()).toContain('set_proxy_mode'));
    expect(rule.getAttribute('aria-pressed')).toBe('true');
    expect(screen.getByRole('button', { name: 'Direct' }).getAttribute('aria-pressed')).toBe('false');
  });
});

describe('connect card', () => {
  it.each([
    ['disconnected', 'compact-connect-button', 'connect'],
    ['connecting', 'compact-cancel-button', 'disconnect'],
    ['connected', 'compact-disconnect-button', 'disconnect'],
    ['reconnecting', 'compact-disconnect-button', 'disconnect'],
  ] as const)('%s offers %s', (state, button, called) => {
    const calls = { connect: vi.fn(), disconnect: vi.fn() };
    render(
      createElement(LanguageProvider, null,
        createElement(ConnectCard, { connectionState: state, fastest: true, onConnect: calls.connect, onDisconnect: calls.disconnect, onSelect: vi.fn() })),
    );
    fireEvent.click(screen.getByTestId(button));
    expect(calls[called]).toHaveBeenCalledTimes(1);
    expect(screen.getByTestId('selection-title').textContent).toBe('Fastest server');
  });
});

describe('MobileDashboard', () => {
  it.each([
    ['home', null, null],
    ['settings', null, { tab: 'home', overlay: null }],
    ['home', 'orders', { tab: 'home', overlay: null }],
    ['countries', 'support', { tab: 'countries', overlay: null }],
  ] as const)('back on %s with overlay %s', (tab, overlay, next) => {
    expect(backStep(tab, overlay)).toEqual(next);
  });

  it('the back button closes the overlay, then goes home, then does nothing; the node list connects and goes home', async () => {
    const connect = vi.fn();
    const locationChange = vi.fn();
    withProviders(
      createElement(MobileDashboard, {
        user: null,
        connectionState: 'disconnected',
        onConnect: connect,
        onDisconnect: vi.fn(),
        onLogout: vi.fn(),
        onLocationChange: locationChange,
      }),
    );
    const frame = screen.getByTestId('mobile-dashboard');
    await waitFor(() => expect(backend.listeners('back-button')).toBe(1));
    fireEvent.click(screen.getByRole('button', { name: 'Settings' }));
    await waitFor(() => expect(frame.dataset.tab).toBe('settings'));
    fireEvent.click(await screen.findByText('Orders'));
    expect(frame.dataset.overlay).toBe('orders');
    act(() => backend.emit('back-button', null));
    expect(frame.dataset.overlay).toBe('');
    expect(frame.dataset.tab).toBe('settings');
    act(() => backend.emit('back-button', null));
    expect(frame.dataset.tab).toBe('home');
    act(() => backend.emit('back-button', null));
    expect(frame.dataset.tab).toBe('home');

    fireEvent.click(await screen.findByTestId('selection-row'));
    await waitFor(() => expect(frame.dataset.tab).toBe('countries'));
    fireEvent.click(await screen.findByText('United States'));
    fireEvent.click(await screen.findByText('美国 洛杉矶 01'));
    const us = { id: 'US', country: '美国', flagCode: 'US' };
    expect(locationChange).toHaveBeenCalledWith(us, GROUPED.nodesByCountry.US[0]);
    expect(connect).toHaveBeenCalledWith(us, GROUPED.nodesByCountry.US[0]);
    await waitFor(() => expect(frame.dataset.tab).toBe('home'));
    expect((await screen.findByTestId('selection-title')).textContent).toBe('United States');
  });
});
