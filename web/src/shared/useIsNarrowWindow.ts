// A window narrower than 768 CSS pixels counts as narrow: the desktop layout then shows the
// compact frame.

import { useSyncExternalStore } from 'react';

export const NARROW_WINDOW_QUERY = '(max-width: 767px)';

function subscribe(callback: () => void): () => void {
  const query = window.matchMedia?.(NARROW_WINDOW_QUERY);
  if (query) {
    query.addEventListener('change', callback);
    return () => query.removeEventListener('change', callback);
  }
  window.addEventListener('resize', callback);
  return () => window.removeEventListener('resize', callback);
}

function isNarrow(): boolean {
  const query = window.matchMedia?.(NARROW_WINDOW_QUERY);
  return query ? query.matches : window.innerWidth < 768;
}

export function useIsNarrowWindow(): boolean {
  return useSyncExternalStore(subscribe, isNarrow, () => false);
}
