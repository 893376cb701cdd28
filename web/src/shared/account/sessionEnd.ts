// Why the sign-in form is showing when the user did not sign out: the panel ended the session,
// or refused the account with a text of its own; or, after a sign-out, what its disconnect left on. The start-up hook records it; the sign-in
// forms of every layout read it. Signing in or out forgets it.

import { useSyncExternalStore } from 'react';

import { isSessionExpiredError, parseAppError } from '../errors';

export type SessionEndReason =
  | { kind: 'expired' }
  | { kind: 'refused'; message: string }
  /** Signed out or the session ended, but the disconnect before the form left these on ("system_proxy", "tun", "core"). */
  | { kind: 'left_on'; items: string[] };

/** The panel refused the account with a text of its own (a 403 that is not a refused session). */
const ACCOUNT_REFUSED = 'E4004';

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

/**
 * Whether a failed account call means the session is gone, decided by the code the back end gave
 * the panel's answer (E4005: the panel refused the session; E4004: it refused the account with a
 * text of its own), and the reason the sign-in form gives; null for any other failure (the panel
 * out of reach, a server error), whatever its text says.
 */
export function sessionEndOf(failure: unknown): SessionEndReason | null {
  const parsed = parseAppError(failure);
  if (isSessionExpiredError(parsed)) return { kind: 'expired' };
  if (parsed.code !== ACCOUNT_REFUSED) return null;
  const message = parsed.message.trim();
  return message === '' ? { kind: 'expired' } : { kind: 'refused', message };
}

function subscribe(listener: () => void): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

export function useSessionEndReason(): SessionEndReason | null {
  return useSyncExternalStore(subscribe, sessionEndReason, sessionEndReason);
}
