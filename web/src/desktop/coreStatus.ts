// What a `core-status-change` event does to the connection state of the desktop layout.

import { useEffect, useRef } from 'react';

import { subscribe, type StatusEvent } from '../shell/backend';
import { coreStartUnderWay } from '../shared/connection/coreStart';
import type { ConnectionApi, ConnectionState } from '../shared/connection/useConnection';

export interface StatusOutcome {
  state: ConnectionState;
  /** The attempt in flight (if any) is over: release the connect guard. */
  releaseGuard: boolean;
}

export function nextStateOnStatus(
  state: ConnectionState,
  event: Pick<StatusEvent, 'connected' | 'coreRunning'>,
  coreStarting = false,
): StatusOutcome {
  if (event.coreRunning && event.connected) {
    // Only a lost connection comes back this way. An attempt in flight ("connecting") reports
    // "connected" itself, once the proxy check has passed; a running core alone proves nothing.
    if (state === 'reconnecting') return { state: 'connected', releaseGuard: true };
    return { state, releaseGuard: false };
  }
  if (!event.coreRunning) {
    if (state === 'connected') return { state: 'reconnecting', releaseGuard: false };
    // While the core is being started, the start's own outcome ends the attempt or lets it go
    // on; a core that stops after that ends it here.
    if (state === 'connecting' && !coreStarting) return { state: 'disconnected', releaseGuard: true };
  }
  return { state, releaseGuard: false };
}

/** Core status events, read against the connection state current at their arrival. */
export function useCoreStatusEvents(connection: Pick<ConnectionApi, 'connectionState' | 'setConnectionState' | 'clearConnectingGuard'>): void {
  const stateRef = useRef<ConnectionState>(connection.connectionState);
  stateRef.current = connection.connectionState;
  const { setConnectionState, clearConnectingGuard } = connection;
  useEffect(
    () =>
      subscribe('core-status-change', (event) => {
        const outcome = nextStateOnStatus(stateRef.current, event.payload, coreStartUnderWay());
        if (outcome.releaseGuard) clearConnectingGuard();
        if (outcome.state !== stateRef.current) {
          stateRef.current = outcome.state;
          setConnectionState(outcome.state);
        }
      }),
    [setConnectionState, clearConnectingGuard],
  );
}
