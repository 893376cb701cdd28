// One start of the core at a time, shared by the page's own start after sign-in and a connect.
// A second start while one runs stops the core that the first is bringing up and starts it over
// (the core manager's start stops a running core first): the connect then waits twice as long,
// and the first start, finding the core stopped under it, reports "not running", which a
// connect in flight took for a core that died under it.

import { command } from '../../shell/backend';

let starting: Promise<void> | null = null;

/** Starts the core and waits up to `readyMs` for its controller; joins a start under way. */
export function startCoreOnce(readyMs: number): Promise<void> {
  if (starting) return starting;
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
