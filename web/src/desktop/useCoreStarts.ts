// How many times the core has come up since the component mounted. The page starts the core only
// once the nodes are known, so a panel opened early can find it stopped; a core that comes up is a
// reason for such a panel to try again.

import { useEffect, useState } from 'react';

import { onEvent } from '../shell/backend';
import type { UnlistenFn } from '../shell/ipc';

export function useCoreStarts(): number {
  const [coreStarts, setCoreStarts] = useState(0);
  useEffect(() => {
    let alive = true;
    let unlisten: UnlistenFn | null = null;
    onEvent('core-status-change', (event) => {
      if (alive && event.payload?.coreRunning) setCoreStarts((count) => count + 1);
    }).then(
      (stop) => (alive ? (unlisten = stop) : stop()),
      () => undefined,
    );
    return () => {
      alive = false;
      unlisten?.();
    };
  }, []);
  return coreStarts;
}
