import { afterEach, beforeEach, describe, expect, it } from 'vitest';

import { deferred, flush, installFakeBackend, type FakeBackend } from '../../test/fakeBackend';
import { holdCoreStarts, releaseCoreStarts, startCoreOnce } from './coreStart';

let backend: FakeBackend;

beforeEach(() => {
  backend = installFakeBackend();
  backend.answer('wait_api_ready', true);
});

afterEach(() => {
  releaseCoreStarts();
  delete window.__PELIO_IPC__;
});

const starts = () => backend.names().filter((name) => name === 'start_core').length;

describe('core starts around a sign-out or an ended session', () => {
  it('the hold waits for a start under way, then no start begins until the next sign-in', async () => {
    const started = deferred<unknown>();
    backend.on('start_core', () => started.promise);
    const first = startCoreOnce(1000);
    let held = false;
    const hold = holdCoreStarts().then(() => {
      held = true;
    });
    await flush();
    expect(held).toBe(false); // the start's core must exist before the disconnect takes it down
    started.resolve({ running: true });
    await first;
    await hold;
    expect(held).toBe(true);

    backend.answer('start_core', { running: true });
    await expect(startCoreOnce(1000)).rejects.toThrow();
    expect(starts()).toBe(1);

    releaseCoreStarts();
    await startCoreOnce(1000);
    expect(starts()).toBe(2);
  });

  it('a start that fails under the hold still lets the hold end', async () => {
    backend.fail('start_core', 'no configuration');
    const first = startCoreOnce(1000);
    await holdCoreStarts();
    await expect(first).rejects.toBe('no configuration');
  });
});
