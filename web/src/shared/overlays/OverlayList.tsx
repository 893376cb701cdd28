// What the account overlays do alike with the list they show: fetch it on opening and on refresh,
// and show placeholders while it loads, a line of their own when it is empty.

import { useCallback, useEffect, useState, type ReactNode } from 'react';

/**
 * Runs `fetch` on opening and on each `load()`; `loading` while it runs. A failed fetch keeps what
 * is shown. `fetch` must keep its identity (a callback without changing inputs), or it runs again.
 */
export function useOverlayLoad(fetch: () => Promise<void>) {
  const [loading, setLoading] = useState(true);
  const load = useCallback(async () => {
    setLoading(true);
    try {
      await fetch();
    } catch {
      // keeps what it shows
    } finally {
      setLoading(false);
    }
  }, [fetch]);

  useEffect(() => {
    void load();
  }, [load]);

  return { loading, setLoading, load };
}

export interface OverlayListProps {
  loading: boolean;
  empty: boolean;
  /** How many placeholder cards stand in while loading, and their class (their height is a card's). */
  placeholders: number;
  placeholderClassName: string;
  emptyView: ReactNode;
  children: ReactNode;
}

export function OverlayList({ loading, empty, placeholders, placeholderClassName, emptyView, children }: OverlayListProps) {
  if (loading) {
    return (
      <div className="flex flex-col gap-3">
        {Array.from({ length: placeholders }, (_, index) => (
          <div key={index} className={placeholderClassName} />
        ))}
      </div>
    );
  }
  return <>{empty ? emptyView : children}</>;
}
