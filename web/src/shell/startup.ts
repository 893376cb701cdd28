// The three answers the first screen waits for, asked the moment the entry script runs: the
// platform (which layout to fetch), whether a session is saved (the sign-in form or the
// application) and the remote configuration. Asked one after another, each behind the code
// that needs it, they made a chain of round trips and chunk downloads; asked at once, they
// arrive while the layout's code is still loading.
//
// Each early answer serves one start: the start that acted on it gives it up (`settleEarly`),
// so a retry, a second start or any later caller asks the back end afresh. Until then every
// caller shares the one request (React's development double start asks only once).

import { command, type CommandResult } from './backend';

export type EarlyCommand = 'get_platform_info' | 'has_credentials' | 'init_oss_config';

const EARLY_COMMANDS: readonly EarlyCommand[] = ['get_platform_info', 'has_credentials', 'init_oss_config'];

const early = new Map<EarlyCommand, Promise<unknown>>();

/** Sends the three requests; called once, first thing at the entry. */
export function startEarlyRequests(): void {
  for (const name of EARLY_COMMANDS) {
    const answer = command(name);
    // Nobody may be waiting yet: a failure is the taker's to handle, not an unhandled rejection.
    answer.catch(() => undefined);
    early.set(name, answer);
  }
}

/** The early answer while its start has not used it, else a fresh request. */
export function earlyAnswer<K extends EarlyCommand>(name: K): Promise<CommandResult<K>> {
  return (early.get(name) as Promise<CommandResult<K>> | undefined) ?? (command as (name: K) => Promise<CommandResult<K>>)(name);
}

/** The early answer while its start has not used it; never sends a request. */
export function pendingEarlyAnswer<K extends EarlyCommand>(name: K): Promise<CommandResult<K>> | null {
  return (early.get(name) as Promise<CommandResult<K>> | undefined) ?? null;
}

/** The start acted on the answer: whoever asks next asks the back end. */
export function settleEarly(name: EarlyCommand): void {
  early.delete(name);
}

/** Forgets every early answer; tests start each case from a fresh page. */
export function resetEarlyRequestsForTests(): void {
  early.clear();
}
