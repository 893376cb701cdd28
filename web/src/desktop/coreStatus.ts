// What a `core-status-change` event does to the connection state of the desktop layout.

import type { StatusEvent } from '../shell/backend';
import type { ConnectionState } from '../shared/connection/useConnection';

export interface StatusOutcome {
  state: ConnectionState;
  /** The attempt in flight (if any) is over: release the connect guard. */
  releaseGuard: boolean;
}

export function nextStateOnStatus(
  state: ConnectionState,
  event: Pick<StatusEvent, 'connected' | 'coreRunning'>,
): StatusOutcome {
  if (event.coreRunning && event.connected) {
    // Only a lost connection comes back this way. An attempt in flight ("connecting") reports
    // "connected" itself, once the proxy check has passed; a running core alone proves nothing.
    if (state === 'reconnecting') return { state: 'connected', releaseGuard: true };
    return { state, releaseGuard: false };
  }
  if (!event.coreRunning) {
    if (state === 'connected') return { state: 'reconnecting', releaseGuard: false };
    if (state === 'connecting') return { state: 'disconnected', releaseGuard: true };
  }
  return { state, releaseGuard: false };
}
