// Why the sign-in form is showing when the user did not sign out: the panel ended the session,
// or refused the account with a text of its own; or, after a sign-out, what its disconnect left on. The start-up hook records it; the sign-in
// forms of every layout read it. Signing in or out forgets it.

import { useSyncExternalStore } from 'react';

import { isSessionExpiredError, parseAppError } from '../errors';

export type SessionEndReason =
  | { kind: 'expired' }
  | { kind: 'refused'; message: string }
  /** Signed out, but the disconnect before it left these on ("system_proxy", "tun", "core"). */
  | { kind: 'left_on'; items: string[] };

let current: SessionEndReason | null = null;
const listeners = new Set<() => void>();

function publish(reason: SessionEndReason | null): void {
  current = reason;
  for (const listener of listeners) listener();
}

export function markSessionEnded(reason: SessionEndReason): void {
  publish(reason);
}

export function clearSessionEnded(): void {
  if (current !== null) publish(null);
}

export function sessionEndReason(): SessionEndReason | null {
  return current;
}

/** The reason a failed account call gives: the panel's own text, unless it said the session is gone. */
export function sessionEndReasonOf(failure: unknown): SessionEndReason {
  const parsed = parseAppError(failure);
  const message = parsed.message.trim();
  if (isSessionExpiredError(parsed) || message === '' || message.includes('未登录') || message.includes('过期')) {
    return { kind: 'expired' };
  }
  return { kind: 'refused', message };
}

function subscribe(listener: () => void): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

export function useSessionEndReason(): SessionEndReason | null {
  return useSyncExternalStore(subscribe, sessionEndReason, sessionEndReason);
}
