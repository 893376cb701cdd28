// Screens that show a cached account list take the back end's fresh copy while they are open.

import { useEffect, useRef } from 'react';

import { subscribe, type CacheKey } from '../shell/backend';

export function useCacheUpdated(key: CacheKey, onData: (data: unknown) => void): void {
  const latest = useRef(onData);
  latest.current = onData;
  useEffect(
    () =>
      subscribe('cache_updated', (event) => {
        if (event.payload?.key === key) latest.current(event.payload.data);
      }),
    [key],
  );
}
