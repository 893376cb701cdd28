// The stand-in core's journal as end-to-end files read it: a client whose core is scripted (and
// journals its requests) from before it starts, the selections the core was asked for, and the
// chains its connections took.

import { existsSync, readFileSync } from 'node:fs';

import { scriptCore, startServe, type ServeOptions, type Served } from './serve';

export interface JournalLine {
  kind: string;
  method?: string;
  target?: string;
  body?: string;
  chains?: string[];
}

export function readJournal(file: string): JournalLine[] {
  if (!existsSync(file)) return [];
  return readFileSync(file, 'utf8')
    .split('\n')
    .filter(Boolean)
    .map((line) => JSON.parse(line) as JournalLine);
}

/** Every selection the core was asked for, as [group, member]. */
export const selections = (file: string) =>
  readJournal(file)
    .filter((line) => line.method === 'PUT' && line.target?.startsWith('/proxies/'))
    .map((line) => [decodeURIComponent(line.target!.slice('/proxies/'.length)), (JSON.parse(line.body ?? '{}') as { name?: string }).name]);

/** The connections through the core, in order. */
export const connections = (file: string) => readJournal(file).filter((line) => line.kind === 'connection');

/** A client of its own, with the core's script (and its journal) in place before the core starts. */
export async function serveWithJournal(options: ServeOptions, script: Record<string, unknown> = {}): Promise<{ served: Served; journal: string }> {
  const served = await startServe(options);
  return { served, journal: scriptCore(served, script) };
}

/** The system proxy and the core taken down before the client stops, so nothing outlives a test. */
export async function stopClient(served: Served | undefined): Promise<void> {
  await served?.invoke('disable_system_proxy').catch(() => undefined);
  await served?.invoke('stop_core').catch(() => undefined);
  await served?.stop();
}
