import { act, cleanup, render, renderHook, screen } from '@testing-library/react';
import { createElement, type ReactNode } from 'react';
import { MotionGlobalConfig } from 'motion/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { deferred, flush, installFakeBackend, type FakeBackend } from '../test/fakeBackend';
import { readAccountAgain } from './account/accountRefresh';
import { clearSessionEnded, sessionEndReason } from './account/sessionEnd';
import { OssConfigProvider, useOssConfig } from './OssConfig';
import { SubscriptionProvider, useSubscription } from './SubscriptionProvider';
import { subscriptionEvents } from './subscriptionEvents';
import { ToastProvider, useToast } from './toast/ToastProvider';
import { SUBSCRIPTION_RETRY_MS, useAppInit } from './useAppInit';
import { OSS_RETRY_MS, resetOssInitForTests, useOssInit } from './useOssInit';
import { reachedNoPanel } from './account/Forms';

const user = { email: 'demo@pelio.test', uuid: 'u-1' };
const config = { bestApi: 'http://127.0.0.1:1', crispId: '' };
const nodes = { countries: [{ code: 'JP', name: '日本', flag: '' }], nodesByCountry: { JP: [] }, totalCount: 2, protocolStats: [] };

// Toasts come and go at once; the tests are about when.
MotionGlobalConfig.skipAnimations = true;

let backend: FakeBackend;

const withOss = ({ children }: { children: ReactNode }) => createElement(OssConfigProvider, null, children);

function setOnline(online: boolean) {
  Object.defineProperty(window.navigator, 'onLine', { configurable: true, get: () => online });
}

beforeEach(() => {
  backend = installFakeBackend();
  resetOssInitForTests();
  setOnline(true);
});

afterEach(() => {
  cleanup();
  vi.useRealTimers();
  clearSessionEnded();
  delete window.__PELIO_IPC__;
});

describe('useAppInit start-up views', () => {
  it.each([
    [
      'saved credentials and a live session',
      (b: FakeBackend) => b.answer('has_credentials', true).answer('init_oss_config', config).answer('get_user_info', user),
      'app',
      ['has_credentials', 'init_oss_config', 'get_user_info', 'fetch_and_save_subscription', 'start_user_refresh', 'preload_user_data'],
    ],
    [
      'no credentials',
      (b: FakeBackend) => b.answer('has_credentials', false).answer('init_oss_config', config),
      'login',
      ['has_credentials', 'init_oss_config'],
    ],
    [
      'a failing credentials check',
      (b: FakeBackend) => b.fail('has_credentials', 'keyring locked').answer('init_oss_config', config),
      'login',
      ['has_credentials', 'init_oss_config'],
    ],
    [
      'an expired session (E4005)',
      (b: FakeBackend) =>
        b.answer('has_credentials', true).answer('init_oss_config', config).fail('get_user_info', '{"code":"E4005","category":"network","message":"expired"}'),
      'login',
      ['has_credentials', 'init_oss_config', 'get_user_info', 'end_session_connection'],
    ],
    [
      // Only the code decides: a failure whose text says 过期 is trouble on the way, not an end.
      'a failure whose text says 过期 under no session code',
      (b: FakeBackend) => b.answer('has_credentials', true).answer('init_oss_config', config).fail('get_user_info', '登录已过期'),
      'app',
      ['has_credentials', 'init_oss_config', 'get_user_info'],
    ],
  ])('with %s ends on its view', async (_name, script, view, calls) => {
    script(backend);
    backend.answer('fetch_and_save_subscription', user).answer('start_user_refresh', null).answer('preload_user_data', null);
    const { result } = renderHook(() => useAppInit(), { wrapper: withOss });
    expect(result.current.view).toBe('loading');
    await vi.waitFor(() => expect(result.current.view).toBe(view));
    await act(() => flush());
    expect(backend.names()).toEqual(calls);
  });

  it('without credentials a failing configuration shows the error, and retry starts over from "loading"', async () => {
    backend.answer('has_credentials', false).fail('init_oss_config', '{"code":"E5001","category":"network","message":"all gateways failed"}');
    const { result } = renderHook(() => useAppInit(), { wrapper: withOss });
    await vi.waitFor(() => expect(result.current.view).toBe('init_error'));
    expect(result.current.initError).toBe('all gateways failed');
    backend.answer('init_oss_config', config);
    act(() => result.current.retry());
    expect(result.current.view).toBe('loading');
    await vi.waitFor(() => expect(result.current.view).toBe('login'));
    expect(result.current.initError).toBeNull();
  });

  it('with credentials and no network shows the main screens at once and runs again when the network returns', async () => {
    backend.answer('has_credentials', true).fail('init_oss_config', '').answer('fetch_and_save_subscription', user);
    backend.answer('start_user_refresh', null).answer('preload_user_data', null);
    const { result } = renderHook(() => useAppInit(), { wrapper: withOss });
    await vi.waitFor(() => expect(result.current.initError).toBe('Unknown error'));
    expect(result.current.view).toBe('app');
    expect(result.current.user).toBeNull();
    backend.answer('init_oss_config', config).answer('get_user_info', user);
    act(() => void window.dispatchEvent(new Event('online')));
    await vi.waitFor(() => expect(result.current.user).toEqual(user));
    expect(result.current.initError).toBeNull();
  });

  it('a user_info_updated event replaces the user and reloads the node list; session_expired signs out', async () => {
    backend.answer('has_credentials', true).answer('init_oss_config', config).answer('get_user_info', user);
    backend.answer('fetch_and_save_subscription', user).answer('start_user_refresh', null).answer('preload_user_data', null);
    backend.answer('end_session_connection', { leftOn: [] });
    const emitted = vi.fn();
    const stop = subscriptionEvents.subscribe(emitted);
    const { result } = renderHook(() => useAppInit(), { wrapper: withOss });
    await vi.waitFor(() => expect(result.current.user).toEqual(user));
    await vi.waitFor(() => expect(backend.listeners('session_expired')).toBe(1));
    const before = emitted.mock.calls.length;
    act(() => backend.emit('user_info_updated', { ...user, email: 'new@pelio.test' }));
    expect(result.current.user?.email).toBe('new@pelio.test');
    expect(emitted.mock.calls.length).toBe(before + 1);
    act(() => backend.emit('session_expired', null));
    await vi.waitFor(() => expect(result.current.view).toBe('login'));
    expect(result.current.user).toBeNull();
    stop();
  });

  it('an account read again after a purchase replaces the user, and never shows one after a sign-out', async () => {
    backend.answer('has_credentials', true).answer('init_oss_config', config).answer('get_user_info', user);
    backend.answer('fetch_and_save_subscription', user).answer('start_user_refresh', null).answer('preload_user_data', null);
    backend.answer('logout', { leftOn: [] });
    const { result } = renderHook(() => useAppInit(), { wrapper: withOss });
    await vi.waitFor(() => expect(result.current.user).toEqual(user));
    backend.answer('refresh_user_info', { ...user, plan_name: 'Pro' });
    await act(async () => void (await readAccountAgain()));
    expect(result.current.user?.plan_name).toBe('Pro');
    await act(async () => result.current.handleLogout());
    await act(async () => void (await readAccountAgain()));
    expect(result.current.user).toBeNull();
  });

  // An ended session leaves the machine as a sign-out does: the layout's VPN goes off, then the
  // back end's connection, and only then the sign-in form shows; the saved session stays.
  it.each([
    ['the session_expired event', null],
    ['a refused session at the start', '{"code":"E4005","category":"network","message":"Session expired"}'],
    ['an account refused at the start', '{"code":"E4004","category":"network","message":"该账户已被停止使用"}'],
  ])('after %s the connection ends before the sign-in form shows', async (_name, startFailure) => {
    backend.answer('has_credentials', true).answer('init_oss_config', config).answer('get_user_info', user);
    if (startFailure) backend.fail('get_user_info', startFailure);
    backend.answer('fetch_and_save_subscription', user).answer('start_user_refresh', null).answer('preload_user_data', null);
    const order: string[] = [];
    const disconnected = deferred<{ leftOn: unknown[] }>();
    backend.on('end_session_connection', () => {
      order.push('back end disconnects');
      return disconnected.promise;
    });
    const beforeLogout = vi.fn(async () => {
      order.push('vpn off');
    });
    const { result } = renderHook(() => useAppInit({ beforeLogout }), { wrapper: withOss });
    if (!startFailure) {
      await vi.waitFor(() => expect(result.current.user).toEqual(user));
      await vi.waitFor(() => expect(backend.listeners('session_expired')).toBe(1));
      act(() => backend.emit('session_expired', { reason: 'token_expired' }));
      // The same end told again while the disconnect runs: one disconnect.
      act(() => backend.emit('session_expired', { reason: 'token_expired' }));
    }
    await vi.waitFor(() => expect(order).toEqual(['vpn off', 'back end disconnects']));
    await act(() => flush());
    expect(result.current.view).toBe('app');
    expect(sessionEndReason()).toBeNull();
    await act(async () => disconnected.resolve({ leftOn: ['tun', 3] }));
    await vi.waitFor(() => expect(result.current.view).toBe('login'));
    expect(result.current.user).toBeNull();
    expect(sessionEndReason()).toEqual({ kind: 'left_on', items: ['tun'] });
    expect(backend.names().filter((name) => name === 'end_session_connection')).toHaveLength(1);
    expect(backend.names()).not.toContain('logout');
  });

  it('a failure that does not end the session leaves the connection alone', async () => {
    backend.answer('has_credentials', true).answer('init_oss_config', config);
    backend.fail('get_user_info', '{"code":"E4003","category":"network","message":"服务器错误: 未登录或登陆已过期"}');
    const { result } = renderHook(() => useAppInit(), { wrapper: withOss });
    await vi.waitFor(() => expect(backend.names()).toContain('get_user_info'));
    await act(() => flush());
    expect(result.current.view).toBe('app');
    expect(backend.names()).not.toContain('end_session_connection');
    expect(sessionEndReason()).toBeNull();
  });

  it.each([
    ['the session_expired event', null, { kind: 'expired' }],
    ['a reload that finds the session refused', '{"code":"E4005","category":"network","message":"Session expired"}', { kind: 'expired' }],
    ['a reload that finds the account banned', '{"code":"E4004","category":"network","message":"该账户已被停止使用"}', { kind: 'refused', message: '该账户已被停止使用' }],
  ])('after %s the sign-in form has the reason until the next sign-in', async (_name, startFailure, reason) => {
    backend.answer('has_credentials', true).answer('init_oss_config', config).answer('get_user_info', user);
    if (startFailure) backend.fail('get_user_info', startFailure);
    backend.answer('fetch_and_save_subscription', user).answer('start_user_refresh', null).answer('preload_user_data', null);
    const { result } = renderHook(() => useAppInit(), { wrapper: withOss });
    if (startFailure) {
      await vi.waitFor(() => expect(result.current.view).toBe('login'));
    } else {
      await vi.waitFor(() => expect(result.current.user).toEqual(user));
      await vi.waitFor(() => expect(backend.listeners('session_expired')).toBe(1));
      expect(sessionEndReason()).toBeNull();
      act(() => backend.emit('session_expired', { reason: 'token_expired' }));
      // A second refusal of the same session changes nothing.
      act(() => backend.emit('session_expired', { reason: 'token_expired' }));
    }
    await vi.waitFor(() => expect(result.current.view).toBe('login'));
    expect(sessionEndReason()).toEqual(reason);
    act(() => result.current.handleLoginSuccess(user as never));
    expect(sessionEndReason()).toBeNull();
    expect(result.current.view).toBe('app');
  });

  it('signing out leaves no reason behind', async () => {
    backend.answer('has_credentials', true).answer('init_oss_config', config).answer('logout', null);
    backend.fail('get_user_info', '{"code":"E4005","category":"network","message":"Session expired"}');
    const { result } = renderHook(() => useAppInit(), { wrapper: withOss });
    await vi.waitFor(() => expect(sessionEndReason()).toEqual({ kind: 'expired' }));
    await act(() => result.current.handleLogout());
    expect(sessionEndReason()).toBeNull();
  });

  it('downloads the subscription once at a time, three attempts two seconds apart, keeps the user when all fail and says why once', async () => {
    vi.useFakeTimers();
    backend.answer('has_credentials', false).answer('init_oss_config', config);
    backend.fail('fetch_and_save_subscription', 'panel down');
    const outcomes: unknown[] = [];
    const unlisten = subscriptionEvents.onDownload((failure) => outcomes.push(failure));
    const { result } = renderHook(() => useAppInit(), { wrapper: withOss });
    await act(() => vi.advanceTimersByTimeAsync(0));
    act(() => result.current.setUser(user as never));
    let first!: Promise<void>;
    act(() => {
      first = result.current.fetchSubscription();
      void result.current.fetchSubscription();
    });
    await act(() => vi.advanceTimersByTimeAsync(SUBSCRIPTION_RETRY_MS - 1));
    expect(backend.names().filter((n) => n === 'fetch_and_save_subscription')).toHaveLength(1);
    await act(() => vi.advanceTimersByTimeAsync(1));
    expect(backend.names().filter((n) => n === 'fetch_and_save_subscription')).toHaveLength(2);
    await act(() => vi.advanceTimersByTimeAsync(SUBSCRIPTION_RETRY_MS));
    await act(() => first);
    expect(backend.names().filter((n) => n === 'fetch_and_save_subscription')).toHaveLength(3);
    expect(result.current.user).toEqual(user);
    // The node lists hear of the last failure only, not of each attempt.
    expect(outcomes).toEqual(['panel down']);
    // the guard is free again
    backend.answer('fetch_and_save_subscription', { ...user, email: 'fresh@pelio.test' });
    await act(() => result.current.fetchSubscription());
    expect(result.current.user?.email).toBe('fresh@pelio.test');
    expect(outcomes).toEqual(['panel down', null]);
    unlisten();
  });

  it('a sign-out whose disconnect left something on says what, after the VPN of the layout went off first', async () => {
    backend.answer('has_credentials', true).answer('init_oss_config', config).answer('get_user_info', user);
    backend.answer('fetch_and_save_subscription', user).answer('start_user_refresh', null).answer('preload_user_data', null);
    // A hostile or garbled answer keeps only the names that are texts.
    backend.answer('logout', { leftOn: ['system_proxy', 7, null, 'core'] });
    const order: string[] = [];
    const beforeLogout = vi.fn(async () => {
      order.push('vpn off');
    });
    const { result } = renderHook(() => useAppInit({ beforeLogout }), { wrapper: withOss });
    await vi.waitFor(() => expect(result.current.user).toEqual(user));
    await act(() => result.current.handleLogout());
    expect(beforeLogout).toHaveBeenCalledOnce();
    expect(backend.names().includes('logout')).toBe(true);
    expect(order).toEqual(['vpn off']);
    expect(result.current.view).toBe('login');
    expect(sessionEndReason()).toEqual({ kind: 'left_on', items: ['system_proxy', 'core'] });
    // Nothing left on: no notice.
    backend.answer('logout', { leftOn: [] });
    await act(() => result.current.handleLogout());
    expect(sessionEndReason()).toBeNull();
  });

  it('signs out even when the back end fails to', async () => {
    backend.answer('has_credentials', true).answer('init_oss_config', config).answer('get_user_info', user);
    backend.answer('fetch_and_save_subscription', user).answer('start_user_refresh', null).answer('preload_user_data', null);
    backend.fail('logout', 'gone');
    const onLogout = vi.fn();
    const { result } = renderHook(() => useAppInit({ onLogout }), { wrapper: withOss });
    await vi.waitFor(() => expect(result.current.user).toEqual(user));
    await act(() => result.current.handleLogout());
    expect(result.current.view).toBe('login');
    expect(onLogout).toHaveBeenCalledOnce();
  });
});

describe('useOssInit', () => {
  it('shares one configuration call among every form on the page', async () => {
    let release!: (value: unknown) => void;
    backend.on('init_oss_config', () => new Promise((resolve) => (release = resolve)));
    const { result } = renderHook(() => ({ a: useOssInit(), b: useOssInit(), config: useOssConfig().config }), { wrapper: withOss });
    await vi.waitFor(() => expect(result.current.a.isInitializing).toBe(true));
    expect(result.current.b.isInitializing).toBe(true);
    release(config);
    await vi.waitFor(() => expect(result.current.a.apiReady).toBe(true));
    expect(result.current.b.apiReady).toBe(true);
    expect(backend.names()).toEqual(['init_oss_config']);
  });

  it('tries again after a failure without waiting for the network, and says the panel is out of reach meanwhile', async () => {
    vi.useFakeTimers();
    let calls = 0;
    backend.on('init_oss_config', () => {
      calls += 1;
      return calls < 3 ? Promise.reject('{"code":"E3003","category":"runtime","message":"E_V2B_CONFIG","details":null}') : Promise.resolve(config);
    });
    const { result } = renderHook(() => useOssInit(), { wrapper: withOss });
    await act(() => flush());
    expect(calls).toBe(1);
    expect(result.current.failed).toBe(true);
    expect(result.current.apiReady).toBe(false);
    // Not sooner than the back end would read its links again.
    await act(async () => void vi.advanceTimersByTime(OSS_RETRY_MS - 1));
    expect(calls).toBe(1);
    await act(async () => void vi.advanceTimersByTime(1));
    await act(() => flush());
    expect(calls).toBe(2);
    expect(result.current.failed).toBe(true);
    await act(async () => void vi.advanceTimersByTime(OSS_RETRY_MS));
    await act(() => flush());
    expect(calls).toBe(3);
    expect(result.current.apiReady).toBe(true);
    expect(result.current.failed).toBe(false);
    // Found: nothing more is asked.
    await act(async () => void vi.advanceTimersByTime(5 * OSS_RETRY_MS));
    expect(calls).toBe(3);
  });

  it('a loaded configuration whose panel did not answer is loaded again at once and every 10 s until found', async () => {
    vi.useFakeTimers();
    let calls = 0;
    const moved = { ...config, bestApi: 'http://127.0.0.1:2' };
    backend.on('init_oss_config', () => {
      calls += 1;
      if (calls === 1) return Promise.resolve(config);
      return calls < 4 ? Promise.reject('{"code":"E3003","category":"runtime","message":"E_OSS_INIT","details":null}') : Promise.resolve(moved);
    });
    const { result } = renderHook(() => ({ init: useOssInit(), config: useOssConfig().config }), { wrapper: withOss });
    await act(() => flush());
    expect(result.current.init.apiReady).toBe(true);
    expect(result.current.init.failed).toBe(false);
    // Loaded: no timer runs.
    await act(async () => void vi.advanceTimersByTime(3 * OSS_RETRY_MS));
    expect(calls).toBe(1);
    act(() => result.current.init.panelUnreachable());
    await act(() => flush());
    expect(calls).toBe(2);
    expect(result.current.init.failed).toBe(true);
    await act(async () => void vi.advanceTimersByTime(OSS_RETRY_MS));
    await act(() => flush());
    expect(calls).toBe(3);
    expect(result.current.init.failed).toBe(true);
    await act(async () => void vi.advanceTimersByTime(OSS_RETRY_MS));
    await act(() => flush());
    expect(calls).toBe(4);
    expect(result.current.init.failed).toBe(false);
    expect(result.current.config?.bestApi).toBe('http://127.0.0.1:2');
    await act(async () => void vi.advanceTimersByTime(5 * OSS_RETRY_MS));
    expect(calls).toBe(4);
  });

  it('a retry by hand runs at once and the timer does not add another call', async () => {
    vi.useFakeTimers();
    let calls = 0;
    backend.on('init_oss_config', () => {
      calls += 1;
      return calls < 2 ? Promise.reject('E_OSS_INIT') : Promise.resolve(config);
    });
    const { result } = renderHook(() => useOssInit(), { wrapper: withOss });
    await act(() => flush());
    expect(calls).toBe(1);
    act(() => result.current.retry());
    await act(() => flush());
    expect(calls).toBe(2);
    expect(result.current.apiReady).toBe(true);
    await act(async () => void vi.advanceTimersByTime(2 * OSS_RETRY_MS));
    expect(calls).toBe(2);
  });

  it('asks while the browser says it is offline (a panel on loopback answers all the same), and after a failure at "online" or 10 s later', async () => {
    vi.useFakeTimers();
    setOnline(false);
    let calls = 0;
    backend.on('init_oss_config', () => {
      calls += 1;
      return calls < 3 ? Promise.reject('{"code":"E3003","category":"runtime","message":"E_OSS_INIT","details":null}') : Promise.resolve(config);
    });
    const { result } = renderHook(() => useOssInit(), { wrapper: withOss });
    await act(() => flush());
    expect(calls).toBe(1);
    await act(async () => void vi.advanceTimersByTime(OSS_RETRY_MS));
    await act(() => flush());
    expect(calls).toBe(2);
    setOnline(true);
    act(() => void window.dispatchEvent(new Event('online')));
    await act(() => flush());
    expect(calls).toBe(3);
    expect(result.current.apiReady).toBe(true);
  });
});

describe('SubscriptionProvider', () => {
  const withSubscription = ({ children }: { children: ReactNode }) => createElement(SubscriptionProvider, null, children);

  it.each([
    ['in the message', '{"code":"E2001","category":"config","message":"订阅文件不存在"}', null],
    ['in the details', '{"code":"E2001","category":"config","message":"Config error","details":"订阅文件不存在: sub.yaml"}', null],
    ['another failure', '{"code":"E2002","category":"config","message":"YAML 解析失败"}', 'YAML 解析失败'],
  ])('treats "no subscription" %s as an empty list, not an error', async (_name, failure, error) => {
    backend.fail('get_nodes_grouped_by_country', failure);
    const { result } = renderHook(() => useSubscription(), { wrapper: withSubscription });
    await vi.waitFor(() => expect(result.current.loading).toBe(false));
    expect(backend.names()).toEqual(['get_nodes_grouped_by_country']);
    expect(result.current.error).toBe(error);
    expect(result.current.groupedNodes).toBeNull();
    expect(result.current.hasNodes).toBe(false);
  });

  it('reloads on the page-wide signal', async () => {
    backend.fail('get_nodes_grouped_by_country', '订阅文件不存在');
    const { result } = renderHook(() => useSubscription(), { wrapper: withSubscription });
    await vi.waitFor(() => expect(result.current.loading).toBe(false));
    backend.answer('get_nodes_grouped_by_country', nodes);
    act(() => subscriptionEvents.emit());
    await vi.waitFor(() => expect(result.current.hasNodes).toBe(true));
  });

  it('keeps the node list when a download fails and shows why', async () => {
    backend.answer('get_nodes_grouped_by_country', nodes).fail('fetch_and_save_subscription', 'HTTP 502');
    const { result } = renderHook(() => useSubscription(), { wrapper: withSubscription });
    await vi.waitFor(() => expect(result.current.hasNodes).toBe(true));
    await act(() => result.current.fetchSubscription());
    expect(result.current.error).toBe('HTTP 502');
    expect(result.current.groupedNodes).toEqual(nodes);
  });

  it('throws outside its provider', () => {
    expect(() => renderHook(() => useSubscription())).toThrow('useSubscription must be used within a SubscriptionProvider');
    expect(() => renderHook(() => useOssConfig())).toThrow('useOssConfig must be used within an OssConfigProvider');
    expect(() => renderHook(() => useToast())).toThrow('useToast must be used within a ToastProvider');
  });
});

describe('toasts', () => {
  function Probe() {
    const toast = useToast();
    return createElement(
      'div',
      null,
      createElement('button', { onClick: () => toast.success('saved') }, 'short'),
      createElement('button', { onClick: () => toast.addToast({ type: 'error', title: 'pinned', duration: 0 }) }, 'sticky'),
    );
  }

  it('removes a toast after 4 s and keeps one with duration 0 until closed', async () => {
    vi.useFakeTimers();
    render(createElement(ToastProvider, null, createElement(Probe)));
    act(() => screen.getByText('short').click());
    act(() => screen.getByText('sticky').click());
    expect(screen.getByText('saved')).toBeTruthy();
    await act(() => vi.advanceTimersByTimeAsync(4000));
    await act(() => vi.advanceTimersByTimeAsync(1000));
    expect(screen.queryByText('saved')).toBeNull();
    await act(() => vi.advanceTimersByTimeAsync(60_000));
    expect(screen.getByText('pinned')).toBeTruthy();
    act(() => screen.getByLabelText('close').click());
    await act(() => vi.advanceTimersByTimeAsync(1000));
    expect(screen.queryByText('pinned')).toBeNull();
  });
});

describe('reachedNoPanel', () => {
  it.each([
    ['{"code":"E3003","category":"runtime","message":"HTTP request failed: 无法连接到服务器"}', true],
    ['{"code":"E4003","category":"network","message":"HTTP request failed: 无法连接到服务器","details":"无法连接到服务器"}', true],
    ['{"code":"E3003","category":"runtime","message":"Network unavailable"}', true],
    ['{"code":"E4006","category":"network","message":"Network unavailable"}', true],
    ['{"code":"E3003","category":"runtime","message":"邮箱或密码错误"}', false],
    ['{"code":"E4003","category":"network","message":"HTTP request failed: certificate problem"}', false],
    ['not json at all', false],
  ])('%s → %s', (failure, expected) => {
    expect(reachedNoPanel(failure)).toBe(expected);
  });
});
