// The seconds since a connection was made, counted once a second by whichever component shows
// them: a tick then draws that component alone, not the whole screen around it. While the window
// is hidden the count is not set (nothing would show it); the first tick after it shows again
// counts from the start.

import { useEffect, useState } from 'react';

import { isWindowVisible } from '../useWindowVisibility';

export const elapsedSeconds = (since: number, now = Date.now()): number => Math.max(0, Math.floor((now - since) / 1000));

/** Seconds since `since` (a `Date.now()` value), 0 while it is null. */
export function useConnectionClock(since: number | null): number {
  const [seconds, setSeconds] = useState(() => (since === null ? 0 : elapsedSeconds(since)));
  useEffect(() => {
    if (since === null) {
      setSeconds(0);
      return;
    }
    setSeconds(elapsedSeconds(since));
    const ticker = setInterval(() => {
      if (isWindowVisible()) setSeconds(elapsedSeconds(since));
    }, 1000);
    return () => clearInterval(ticker);
  }, [since]);
  return since === null ? 0 : seconds;
}
