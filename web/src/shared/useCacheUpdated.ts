// Screens that show a cached account list take the back end's fresh copy while they are open.

import { useEffect, useRef } from 'react';

import { onEvent, type CacheKey } from '../shell/backend';
import type { UnlistenFn } from '../shell/ipc';

export function useCacheUpdated(key: CacheKey, onData: (data: unknown) => void): void {
  const latest = useRef(onData);
  latest.current = onData;
  useEffect(() => {
    let active = true;
    let unlisten: UnlistenFn | null = null;
    onEvent('cache_updated', (event) => {
      if (event.payload?.key === key) latest.current(event.payload.data);
    }).then(
      (stop) => (active ? (unlisten = stop) : stop()),
      () => undefined,
    );
    return () => {
      active = false;
      unlisten?.();
    };
  }, [key]);
}
