import { act, cleanup, render, renderHook, screen } from '@testing-library/react';
import { createElement, StrictMode, Suspense, type ComponentType, type ReactNode } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { OssConfigProvider, useOssConfig } from '../shared/OssConfig';
import { useAppInit } from '../shared/useAppInit';
import { resetOssInitForTests } from '../shared/useOssInit';
import { deferred, flush, installFakeBackend, type FakeBackend } from '../test/fakeBackend';
import { preloadable } from './preloadable';
import { earlyAnswer, pendingEarlyAnswer, resetEarlyRequestsForTests, settleEarly, startEarlyRequests } from './startup';

const config = { bestApi: 'http://127.0.0.1:1', crispId: '' };

let backend: FakeBackend;

beforeEach(() => {
  backend = installFakeBackend();
  resetEarlyRequestsForTests();
  resetOssInitForTests();
});

afterEach(() => {
  cleanup();
  delete window.__PELIO_IPC__;
});

const withOss = ({ children }: { children: ReactNode }) => createElement(OssConfigProvider, null, children);
const strictWithOss = ({ children }: { children: ReactNode }) => createElement(StrictMode, null, withOss({ children }));
const count = (cmd: string) => backend.names().filter((name) => name === cmd).length;

describe('the early requests', () => {
  it('go out together, before any answer, and each serves its start once', async () => {
    const platform = deferred();
    backend.on('get_platform_info', () => platform.promise).answer('has_credentials', false).answer('init_oss_config', config);
    startEarlyRequests();
    expect(backend.names()).toEqual(['get_platform_info', 'has_credentials', 'init_oss_config']);
    // Until its start acted on it, every taker shares the one request.
    expect(earlyAnswer('get_platform_info')).toBe(earlyAnswer('get_platform_info'));
    expect(count('get_platform_info')).toBe(1);
    settleEarly('get_platform_info');
    expect(pendingEarlyAnswer('get_platform_info')).toBeNull();
    backend.answer('get_platform_info', { platform: 'desktop' });
    await expect(earlyAnswer('get_platform_info')).resolves.toEqual({ platform: 'desktop' });
    expect(count('get_platform_info')).toBe(2);
    platform.resolve(null);
  });

  it('a failed early request is no unhandled rejection and reaches its taker', async () => {
    const unhandled = vi.fn();
    window.addEventListener('unhandledrejection', unhandled);
    backend.fail('get_platform_info', 'Command get_platform_info not found').fail('has_credentials', 'keyring locked').fail('init_oss_config', 'offline');
    startEarlyRequests();
    await act(() => flush());
    await expect(earlyAnswer('has_credentials')).rejects.toBe('keyring locked');
    window.removeEventListener('unhandledrejection', unhandled);
    expect(unhandled).not.toHaveBeenCalled();
  });
});

describe('useAppInit with the early answers', () => {
  it('uses them under the double start of development mode, asking nothing twice', async () => {
    backend.answer('get_platform_info', {}).answer('has_credentials', false).answer('init_oss_config', config);
    startEarlyRequests();
    const { result } = renderHook(() => ({ init: useAppInit(), config: useOssConfig().config }), { wrapper: strictWithOss });
    await vi.waitFor(() => expect(result.current.init.view).toBe('login'));
    expect(result.current.config).toEqual(config);
    expect([count('has_credentials'), count('init_oss_config')]).toEqual([1, 1]);
  });

  it('a retry after a failed configuration asks afresh instead of reusing the early failure', async () => {
    backend.answer('has_credentials', false).fail('init_oss_config', 'panel unreachable');
    startEarlyRequests();
    const { result } = renderHook(() => useAppInit(), { wrapper: withOss });
    await vi.waitFor(() => expect(result.current.view).toBe('init_error'));
    expect(result.current.initError).toBe('panel unreachable');
    backend.answer('init_oss_config', config);
    act(() => result.current.retry());
    await vi.waitFor(() => expect(result.current.view).toBe('login'));
    expect([count('has_credentials'), count('init_oss_config')]).toEqual([2, 2]);
  });

  it('without early requests asks for the configuration without waiting for the credentials answer', async () => {
    const credentials = deferred();
    backend.on('has_credentials', () => credentials.promise).answer('init_oss_config', config);
    const { result } = renderHook(() => useAppInit(), { wrapper: withOss });
    await act(() => flush());
    expect(backend.names()).toEqual(['has_credentials', 'init_oss_config']);
    expect(result.current.view).toBe('loading');
    credentials.resolve(false);
    await vi.waitFor(() => expect(result.current.view).toBe('login'));
  });
});

describe('preloadFirstScreen', () => {
  it.each([
    ['tv', true, ['tv']],
    ['mobile', true, ['mobile']],
    ['mobile', false, ['mobile', 'sign-in']],
    ['desktop', true, ['desktop']],
    ['desktop', false, ['desktop', 'sign-in']],
    // A credentials check that fails ends on the sign-in form too.
    ['desktop', 'fails', ['desktop', 'sign-in']],
  ] as const)('the %s layout with credentials %s fetches %j and nothing else', async (kind, signedIn, chunks) => {
    if (signedIn === 'fails') backend.fail('has_credentials', 'keyring locked');
    else backend.answer('has_credentials', signedIn);
    backend.answer('get_platform_info', {}).answer('init_oss_config', config);
    // Fresh modules, each layout replaced by a marker that records being fetched; the early
    // requests of this module set are the ones the preload reads.
    const fetched: string[] = [];
    vi.resetModules();
    const layouts = { '../desktop/App': 'desktop', '../desktop/AccountScreens': 'sign-in', '../mobile/MobileApp': 'mobile', '../tv/TVApp': 'tv' };
    for (const [path, name] of Object.entries(layouts)) {
      vi.doMock(path, () => {
        fetched.push(name);
        return { default: () => null };
      });
    }
    const { preloadFirstScreen } = await import('./firstScreen');
    (await import('./startup')).startEarlyRequests();
    preloadFirstScreen(kind);
    await vi.waitFor(() => expect([...fetched].sort()).toEqual([...chunks].sort()));
    await act(() => flush());
    expect([...fetched].sort()).toEqual([...chunks].sort());
  });
});

describe('preloadable', () => {
  function Shown({ text }: { text: string }) {
    return createElement('p', null, text);
  }
  const tree = (Component: ComponentType<{ text: string }>) =>
    createElement(Suspense, { fallback: createElement('p', null, 'fallback') }, createElement(Component, { text: 'shown' }));

  it('renders at once, without a fallback, once its chunk has arrived; one fetch however often preloaded', async () => {
    const load = vi.fn(async () => ({ default: Shown }));
    const screen1 = preloadable(load);
    await Promise.all([screen1.preload(), screen1.preload()]);
    render(tree(screen1.Component));
    // Synchronously after the render: no fallback frame.
    expect(screen.getByText('shown')).toBeTruthy();
    expect(screen.queryByText('fallback')).toBeNull();
    expect(load).toHaveBeenCalledTimes(1);
  });

  it('shows the fallback while its chunk loads, and keeps the loaded screen mounted afterwards', async () => {
    const chunk = deferred<{ default: typeof Shown }>();
    const screen1 = preloadable(() => chunk.promise);
    const { rerender } = render(tree(screen1.Component));
    expect(screen.getByText('fallback')).toBeTruthy();
    chunk.resolve({ default: Shown });
    expect(await screen.findByText('shown')).toBeTruthy();
    const shown = screen.getByText('shown');
    rerender(tree(screen1.Component));
    // The same element: the subtree was not remounted when the chunk became known.
    expect(screen.getByText('shown')).toBe(shown);
  });

  it('asks again after a failed fetch', async () => {
    const load = vi.fn<() => Promise<{ default: typeof Shown }>>().mockRejectedValueOnce(new Error('offline')).mockResolvedValue({ default: Shown });
    const screen1 = preloadable(load);
    await expect(screen1.preload()).rejects.toThrow('offline');
    await screen1.preload();
    expect(load).toHaveBeenCalledTimes(2);
    render(tree(screen1.Component));
    expect(screen.getByText('shown')).toBeTruthy();
  });
});
