import { afterEach, describe, expect, it } from 'vitest';

import { deferred, flush, installFakeBackend } from '../test/fakeBackend';
import { subscribe } from './backend';
import type { EventHandler } from './ipc';

afterEach(() => {
  delete window.__PELIO_IPC__;
});

describe('subscribe', () => {
  it('delivers events until ended, then lets go of the listener', async () => {
    const backend = installFakeBackend();
    const seen: unknown[] = [];
    const end = subscribe('tun-status-changed', (event) => seen.push(event.payload));
    await flush();
    backend.emit('tun-status-changed', { enabled: true });
    end();
    backend.emit('tun-status-changed', { enabled: false });
    expect(seen).toEqual([{ enabled: true }]);
    expect(backend.listeners('tun-status-changed')).toBe(0);
  });

  it('ended before the subscription is in place: it ends as soon as it is, and nothing gets through', async () => {
    const landed = deferred<() => void>();
    let handler: EventHandler | null = null;
    let removed = 0;
    window.__PELIO_IPC__ = {
      invoke: async () => null,
      listen: (_name, given) => {
        handler = given;
        return landed.promise;
      },
    };
    const seen: unknown[] = [];
    const end = subscribe('core-status-change', (event) => seen.push(event.payload));
    end();
    // An event the transport delivers in between still goes nowhere.
    handler!({ event: 'core-status-change', payload: { coreRunning: true } });
    landed.resolve(() => (removed += 1));
    await flush();
    expect(removed).toBe(1);
    expect(seen).toEqual([]);
    end();
    expect(removed).toBe(1);
  });

  it('a subscription the transport refused ends quietly', async () => {
    window.__PELIO_IPC__ = { invoke: async () => null, listen: () => Promise.reject(new Error('no events here')) };
    const end = subscribe('session_expired', () => undefined);
    await flush();
    expect(() => end()).not.toThrow();
  });
});
