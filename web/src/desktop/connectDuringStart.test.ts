// A Connect pressed while the page's own start of the core (after sign-in) runs, against a fake
// core manager that behaves as the real one: starts take turns, a start that finds the core up
// stops it first, and start_core reports the core state it finds once its start has returned,
// after a start queued behind it may have stopped the core again.

import { act, cleanup, renderHook } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { lookupText } from '../shell/i18n/translations';
import { invalidateRoute } from '../shared/connection/selectNodeInCore';
import { useConnection } from '../shared/connection/useConnection';
import { answerDesktopConnect } from '../test/desktopConnectBackend';
import { deferred, flush, installFakeBackend, type FakeBackend } from '../test/fakeBackend';
import { nextStateOnStatus, useCoreStatusEvents } from './coreStatus';
import { autoStartCore } from './DesktopMainPage';

const groups = [{ name: 'Proxy', type: 'Selector', now: 'JP-1', all: ['JP-1', 'US-1'], hidden: false, icon: '' }];
const ip = { ip: '198.51.100.7', country: '日本', countryCode: 'JP', city: 'Tokyo', isp: 'Test' };

let backend: FakeBackend;

/** The core manager's starts; `comeUp()` lets the oldest waiting start's controller answer. */
function startingCore(b: FakeBackend) {
  let running = false;
  let turn: Promise<void> = Promise.resolve();
  const controllers: Array<() => void> = [];
  b.answer('get_core_status', null).on('get_core_status', () => ({ running }));
  b.on('start_core', async () => {
    const mine = turn.then(async () => {
      running = false;
      await new Promise<void>((up) => controllers.push(up));
      running = true;
    });
    turn = mine;
    await mine;
    await flush();
    b.emit('core-status-change', { coreRunning: running, connected: running });
    return { running };
  });
  return {
    comeUp: async () => {
      await vi.waitFor(() => expect(controllers.length).toBeGreaterThan(0));
      controllers.shift()!();
    },
    /** Every start still waiting comes up (a second start, where there was one). */
    upForGood: async () => {
      await flush(20);
      for (const up of controllers.splice(0)) up();
    },
  };
}

function renderDesktopPage() {
  return renderHook(() => {
    const connection = useConnection({ platform: 'desktop' });
    useCoreStatusEvents(connection);
    return connection;
  });
}

/** The page's start after sign-in begins, and Connect is pressed while it runs. */
async function connectDuringAutoStart() {
  const { result } = renderDesktopPage();
  const autoStart = autoStartCore();
  await vi.waitFor(() => expect(backend.names()).toContain('start_core'));
  let connecting!: Promise<void>;
  act(() => {
    connecting = result.current.handleConnect();
  });
  /** Ends the start with `outcome`, and waits for the start and the attempt. */
  const settle = (outcome: () => unknown) =>
    act(async () => {
      await outcome();
      await autoStart;
      await connecting;
    });
  return { result, settle };
}

beforeEach(() => {
  backend = installFakeBackend();
  invalidateRoute();
  answerDesktopConnect(backend, { running: false, groups, realIp: { ...ip, countryCode: 'CN' }, proxyIp: ip });
});

afterEach(() => {
  cleanup();
  delete window.__PELIO_IPC__;
});

describe('a Connect pressed while the page starts the core', () => {
  it('joins that start and ends connected with the system proxy on', async () => {
    const core = startingCore(backend);
    const { result, settle } = await connectDuringAutoStart();
    expect(result.current.connectionState).toBe('connecting');
    await settle(async () => {
      await core.comeUp();
      await core.upForGood();
    });
    expect(result.current.connectionState).toBe('connected');
    expect(backend.names().filter((name) => name === 'start_core')).toHaveLength(1);
    expect(backend.names()).toContain('enable_system_proxy');
    expect(backend.names()).not.toContain('disable_system_proxy');
  });

  it('ends with the start’s reason when that start fails', async () => {
    const refused = deferred<never>();
    backend.on('start_core', () => refused.promise);
    const { result, settle } = await connectDuringAutoStart();
    await settle(() => refused.reject(JSON.stringify({ code: 'E3003', category: 'core', message: 'Core binary not found' })));
    expect(backend.names().filter((name) => name === 'start_core')).toHaveLength(1);
    expect(result.current.connectionState).toBe('disconnected');
    // The start's own reason, worded for the user, with the back end's text kept for Details.
    expect(result.current.connectionError?.message).toBe(lookupText('fail_core_missing', 'en'));
    expect(result.current.connectionError?.details).toBe('Core binary not found');
    expect(backend.names()).not.toContain('enable_system_proxy');
  });

  it('a core that stops after it came up still ends the attempt, with the system proxy off', async () => {
    const proxyCheck = deferred<boolean>();
    backend.answer('get_core_status', { running: true }).on('verify_proxy_ready', () => proxyCheck.promise);
    const { result } = renderDesktopPage();
    let connecting!: Promise<void>;
    act(() => {
      connecting = result.current.handleConnect();
    });
    await vi.waitFor(() => expect(backend.names()).toContain('verify_proxy_ready'));
    act(() => backend.emit('core-status-change', { coreRunning: false, connected: false }));
    expect(result.current.connectionState).toBe('disconnected');
    await act(async () => {
      proxyCheck.resolve(true);
      await connecting;
    });
    // The attempt was over: the late proxy check turns nothing on.
    expect(result.current.connectionState).toBe('disconnected');
    expect(backend.names()).not.toContain('enable_system_proxy');
  });
});

describe('core-status-change while a start of the core is under way', () => {
  it.each([
    ['connecting', 'the start’s outcome decides', 'connecting', false],
    ['connected', 'a running connection lost its core all the same', 'reconnecting', false],
    ['disconnected', 'nothing to lose', 'disconnected', false],
  ] as const)('a stopped core from %s: %s', (state, _why, next, release) => {
    expect(nextStateOnStatus(state, { coreRunning: false, connected: false }, true)).toEqual({ state: next, releaseGuard: release });
  });
});
