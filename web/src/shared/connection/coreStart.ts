// One start of the core at a time, shared by the page's own start after sign-in and a connect.
// A second start while one runs stops the core that the first is bringing up and starts it over
// (the core manager's start stops a running core first): the connect then waits twice as long,
// and the first start, finding the core stopped under it, reports "not running", which a
// connect in flight took for a core that died under it.

import { command } from '../../shell/backend';

let starting: Promise<void> | null = null;
let held = false;

/** Starts the core and waits up to `readyMs` for its controller; joins a start under way. */
export function startCoreOnce(readyMs: number): Promise<void> {
  if (starting) return starting;
  if (held) return Promise.reject(new Error('No core starts while signed out'));
  const run = (async () => {
    await command('start_core');
    await command('wait_api_ready', { timeoutMs: readyMs });
  })();
  starting = run;
  const settle = () => {
    if (starting === run) starting = null;
  };
  run.then(settle, settle);
  return run;
}

/**
 * A start of the core is under way. A report of a stopped core meanwhile belongs to that start (a
 * start from elsewhere stopped the core it was bringing up): the start's own outcome says whether
 * the core came up.
 */
export function coreStartUnderWay(): boolean {
  return starting !== null;
}

/**
 * From a sign-out or the end of a session until the next sign-in the page starts no core: the
 * main screens, still drawn for a moment, would otherwise start one (their start once the node
 * list holds nodes) after the disconnect, for a session that is over. Resolves once a start that
 * was under way has ended, so the disconnect that follows takes its core down too.
 */
export function holdCoreStarts(): Promise<void> {
  held = true;
  const ended = () => undefined;
  return starting ? starting.then(ended, ended) : Promise.resolve();
}

/** A sign-in: the page may start the core again. */
export function releaseCoreStarts(): void {
  held = false;
}
