import { act, cleanup, renderHook } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';

import { installFakeBackend } from '../../test/fakeBackend';
import { useConnectionClock } from './useConnectionClock';

function setHidden(hidden: boolean): void {
  Object.defineProperty(document, 'hidden', { configurable: true, get: () => hidden });
  document.dispatchEvent(new Event('visibilitychange'));
}

afterEach(() => {
  cleanup();
  setHidden(false);
  vi.useRealTimers();
});

describe('the connection clock', () => {
  it('counts the seconds since the connection, stands still while the window is hidden and catches up when shown', async () => {
    installFakeBackend();
    vi.useFakeTimers();
    const since = Date.now() - 5_000;
    const renders = { count: 0 };
    const { result, rerender } = renderHook(({ at }: { at: number | null }) => {
      renders.count += 1;
      return useConnectionClock(at);
    }, { initialProps: { at: since as number | null } });
    expect(result.current).toBe(5);
    await act(() => vi.advanceTimersByTimeAsync(3_000));
    expect(result.current).toBe(8);

    setHidden(true);
    const hiddenAt = renders.count;
    await act(() => vi.advanceTimersByTimeAsync(10_000));
    // Nothing shows it: no render at all while hidden.
    expect(renders.count).toBe(hiddenAt);
    expect(result.current).toBe(8);

    setHidden(false);
    await act(() => vi.advanceTimersByTimeAsync(1_000));
    expect(result.current).toBe(19);

    rerender({ at: null });
    expect(result.current).toBe(0);
  });
});
