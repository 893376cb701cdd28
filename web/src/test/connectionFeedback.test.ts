// The connection displays of every layout driven by the real hook over the fake back end: a
// failed connect says why (card and toast) and retries; the status bar follows the attempt; a
// failed address lookup says so and asks again.

import { act, cleanup, configure, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { createElement, type ReactElement } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { ConnectionCard } from '../desktop/ConnectionCard';
import { StatusBar } from '../desktop/StatusBar';
import { LANGUAGE_STORAGE_KEY } from '../shell/branding';
import { LanguageProvider } from '../shell/i18n/LanguageProvider';
import { lookupText } from '../shell/i18n/translations';
import { TVConnectionCard } from '../tv/TVLayout';
import { ConnectCard } from '../shared/compact/ConnectCard';
import { ToastProvider } from '../shared/toast/ToastProvider';
import { answerDesktopConnect } from './desktopConnectBackend';
import { deferred, installFakeBackend, type FakeBackend } from './fakeBackend';
import { ConnectionFeedbackProvider } from '../shared/connection/feedback';
import { useConnection, type ConnectionApi } from '../shared/connection/useConnection';

const ip = { ip: '198.51.100.7', country: '日本', countryCode: 'JP', city: 'Tokyo', isp: 'Proxy ISP' };
const direct = { ip: '203.0.113.9', country: '中国', countryCode: 'CN', city: 'Beijing', isp: 'Direct ISP' };
const groups = [{ name: 'Proxy', type: 'Selector', now: 'JP-1', all: ['JP-1'], hidden: false, icon: '' }];
const REFUSED = JSON.stringify({
  code: 'E3003',
  category: 'system',
  message: 'Failed to set system proxy: no desktop settings service',
  details: 'org.gnome.system.proxy: no such schema',
});

let backend: FakeBackend;

// Rendering the cards with their motion is slow on a busy machine; the cases wait on events.
vi.setConfig({ testTimeout: 30_000 });
configure({ asyncUtilTimeout: 10_000 });

const answerAll = () => answerDesktopConnect(backend, { running: true, groups, realIp: direct, proxyIp: ip });

type Display = (connection: ConnectionApi) => ReactElement;

const DISPLAYS: [string, Display][] = [
  [
    'desktop card',
    (c) =>
      createElement(ConnectionCard, {
        connectionState: c.connectionState,
        activeLocation: c.activeLocation,
        activeNode: c.activeNode,
        onConnect: () => void c.handleConnect(),
        onDisconnect: () => void c.handleDisconnect(),
        onCancel: () => void c.handleCancel(),
        availableCountries: [],
        proxyIp: c.proxyIp,
      }),
  ],
  [
    'compact card',
    (c) =>
      createElement(ConnectCard, {
        connectionState: c.connectionState,
        location: c.activeLocation,
        node: c.activeNode,
        fastest: true,
        onConnect: () => void c.handleConnect(),
        onDisconnect: () => void c.handleDisconnect(),
        onSelect: () => undefined,
      }),
  ],
  [
    'TV card',
    (c) =>
      createElement(TVConnectionCard, {
        connectionState: c.connectionState,
        activeLocation: c.activeLocation,
        activeNode: c.activeNode,
        onConnect: () => void c.handleConnect(),
        onDisconnect: () => void c.handleDisconnect(),
      }),
  ],
];

let current: ConnectionApi;

function Harness({ display }: { display: Display }) {
  const connection = useConnection({ platform: 'desktop' });
  current = connection;
  return createElement(
    ToastProvider,
    null,
    createElement(
      ConnectionFeedbackProvider,
      { connection },
      display(connection),
      createElement(StatusBar, {
        connectionState: connection.connectionState,
        connectedSince: connection.connectedSince,
        realIp: connection.realIp,
        proxyIp: connection.proxyIp,
        activeLocation: connection.activeLocation,
        activeNode: connection.activeNode,
      }),
    ),
  );
}

function show(display: Display) {
  return render(createElement(LanguageProvider, null, createElement(Harness, { display })));
}

beforeEach(() => {
  localStorage.setItem(LANGUAGE_STORAGE_KEY, 'zh-CN');
  backend = installFakeBackend();
});

afterEach(() => {
  cleanup();
  delete window.__PELIO_IPC__;
});

describe.each(DISPLAYS)('a failed connect in the %s', (_name, display) => {
  it('shows the reason, the details on demand and a toast; retry connects', async () => {
    answerAll().fail('enable_system_proxy', REFUSED);
    show(display);
    await act(() => current.handleConnect());

    const notice = screen.getByTestId('connect-failure');
    // The cause in the page's language (Chinese here); the back end's English only on demand.
    const sentence = lookupText('fail_system_proxy', 'zh-CN');
    expect(within(notice).getByTestId('connect-failure-message').textContent).toBe(sentence);
    expect(screen.queryByTestId('connect-failure-details')).toBeNull();
    fireEvent.click(within(notice).getByTestId('connect-failure-toggle'));
    expect(screen.getByTestId('connect-failure-details').textContent).toBe(
      'E3003\nFailed to set system proxy: no desktop settings service\norg.gnome.system.proxy: no such schema',
    );
    const toast = screen.getAllByRole('alert').find((element) => element.getAttribute('data-toast-type') === 'error')!;
    expect(toast.textContent).toContain('连接失败');
    expect(toast.textContent).toContain(sentence);
    expect(toast.textContent).not.toContain('Failed to set system proxy');

    backend.answer('enable_system_proxy', null);
    await act(async () => {
      fireEvent.click(within(notice).getByTestId('connect-retry'));
    });
    await screen.findByTestId('connection-time');
    expect(current.connectionState).toBe('connected');
    // The desktop card lets the old face fade out first.
    await waitFor(() => expect(screen.queryByTestId('connect-failure')).toBeNull());
  });
});

describe('a core the back end left stopped', () => {
  it('ends the connection with the reason in the chosen language, the record on demand, and leaves the proxy to the back end', async () => {
    localStorage.setItem(LANGUAGE_STORAGE_KEY, 'en');
    answerAll();
    show(DISPLAYS[0][1]);
    await act(() => current.handleConnect());
    expect(current.connectionState).toBe('connected');
    const disabledBefore = backend.names().filter((name) => name === 'disable_system_proxy').length;

    // The desktop page shows the core's loss as "reconnecting" (coreStatus.ts).
    act(() => current.setConnectionState('reconnecting'));
    const record = { code: 'E3001', category: 'runtime', message: 'Core process exited unexpectedly', details: 'signal 9\nlast line', timestamp: 1 };
    await act(async () => backend.emit('core-stopped', { error: record }));

    expect(current.connectionState).toBe('disconnected');
    const notice = await screen.findByTestId('connect-failure');
    expect(within(notice).getByTestId('connect-failure-message').textContent).toBe('The proxy core stopped unexpectedly and was not started again');
    fireEvent.click(within(notice).getByTestId('connect-failure-toggle'));
    expect(screen.getByTestId('connect-failure-details').textContent).toBe('E3001\nCore process exited unexpectedly\nsignal 9\nlast line');
    // The back end has switched the system proxy off itself.
    expect(backend.names().filter((name) => name === 'disable_system_proxy').length).toBe(disabledBefore);

    // Once disconnected, a late report changes nothing.
    await act(async () => backend.emit('core-stopped', { error: { ...record, details: 'other' } }));
    expect(screen.getByTestId('connect-failure-details').textContent).toContain('last line');
  });
});

describe('desktop status bar', () => {
  it('says "connecting" and counts nothing while the attempt runs, "protected" with the time once connected', async () => {
    answerAll();
    const gate = deferred<boolean>();
    backend.on('verify_proxy_ready', () => gate.promise);
    show(DISPLAYS[0][1]);
    let attempt!: Promise<void>;
    act(() => {
      attempt = current.handleConnect();
    });
    await screen.findByText('正在连接...');
    expect(screen.getByTestId('status-label').textContent).toBe('正在连接...');
    expect(screen.queryByText('已保护')).toBeNull();
    expect(screen.queryByTestId('connection-time')).toBeNull();
    gate.resolve(true);
    await act(() => attempt);
    expect(screen.getByTestId('status-label').textContent).toBe('已保护');
    expect(screen.getByTestId('connection-time').textContent).toBe('00:00:00');
  });

  it('a failed direct lookup says so in each field, and one retry fills them all', async () => {
    answerAll().fail('get_real_ip', '{"code":"E4001","category":"network","message":"timed out"}');
    show(DISPLAYS[0][1]);
    const field = await screen.findByTestId('real-country');
    await act(async () => undefined);
    for (const id of ['real-ip', 'real-country', 'real-provider']) expect(screen.getByTestId(id).textContent).toBe('查询失败');
    expect(field.getAttribute('data-lookup')).toBe('failed');
    backend.answer('get_real_ip', direct);
    await act(async () => {
      fireEvent.click(screen.getByTestId('real-provider-retry'));
    });
    expect((await screen.findByTestId('real-provider')).textContent).toBe('Direct ISP');
    expect(screen.getByTestId('real-country').textContent).toBe('中国');
    expect(screen.getByTestId('real-ip').textContent).toBe('203.0.***.***');
  });

  it('a failed lookup through the proxy says so with a retry, while connected', async () => {
    answerAll().fail('get_proxy_ip', 'no answer');
    show(DISPLAYS[0][1]);
    await act(() => current.handleConnect());
    await act(async () => undefined);
    expect(screen.getByTestId('proxy-ip').textContent).toBe('查询失败');
    backend.answer('get_proxy_ip', ip);
    await act(async () => {
      fireEvent.click(screen.getByTestId('proxy-ip-retry'));
    });
    expect((await screen.findByText('198.51.***.***')).getAttribute('data-testid')).toBe('proxy-ip');
    expect(screen.getByTestId('proxy-country').textContent).toBe('日本');
  });
});
