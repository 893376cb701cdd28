// How many times the core has come up since the component mounted. The page starts the core only
// once the nodes are known, so a panel opened early can find it stopped; a core that comes up is a
// reason for such a panel to try again.

import { useEffect, useState } from 'react';

import { subscribe } from '../shell/backend';

export function useCoreStarts(): number {
  const [coreStarts, setCoreStarts] = useState(0);
  useEffect(
    () =>
      subscribe('core-status-change', (event) => {
        if (event.payload?.coreRunning) setCoreStarts((count) => count + 1);
      }),
    [],
  );
  return coreStarts;
}
