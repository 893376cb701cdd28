// A fake of the back end behind the typed bridge module: installed as the page's transport, it
// answers commands from a table, records every call in order and delivers events on demand.

import type { CommandArgs, EventHandler, IpcTransport } from '../shell/ipc';

export type Handler = (args: CommandArgs) => unknown;

export interface Call {
  cmd: string;
  args: CommandArgs;
}

export interface FakeBackend {
  calls: Call[];
  /** Command names in the order they were called. */
  names: () => string[];
  /** Answers a command; a handler that throws (or returns a rejected promise) fails it. */
  on: (cmd: string, handler: Handler) => FakeBackend;
  answer: (cmd: string, value: unknown) => FakeBackend;
  fail: (cmd: string, error: unknown) => FakeBackend;
  emit: (event: string, payload: unknown) => void;
  listeners: (event: string) => number;
}

export function installFakeBackend(): FakeBackend {
  const handlers = new Map<string, Handler>();
  const subscribers = new Map<string, Set<EventHandler>>();
  const calls: Call[] = [];
  const transport: IpcTransport = {
    async invoke(cmd, args) {
      calls.push({ cmd, args });
      const handler = handlers.get(cmd);
      if (!handler) throw `Command ${cmd} not found`;
      return handler(args);
    },
    async listen(event, handler) {
      const set = subscribers.get(event) ?? new Set();
      subscribers.set(event, set);
      set.add(handler);
      return () => set.delete(handler);
    },
  };
  window.__PELIO_IPC__ = transport;
  const fake: FakeBackend = {
    calls,
    names: () => calls.map((call) => call.cmd),
    on(cmd, handler) {
      handlers.set(cmd, handler);
      return fake;
    },
    answer(cmd, value) {
      return fake.on(cmd, () => value);
    },
    fail(cmd, error) {
      return fake.on(cmd, () => {
        throw error;
      });
    },
    emit(event, payload) {
      for (const handler of [...(subscribers.get(event) ?? [])]) handler({ event, payload });
    },
    listeners: (event) => subscribers.get(event)?.size ?? 0,
  };
  return fake;
}

/** A promise with its resolve and reject in hand, for answers a test releases itself. */
export function deferred<T = unknown>() {
  let resolve!: (value: T) => void;
  let reject!: (error: unknown) => void;
  const promise = new Promise<T>((yes, no) => {
    resolve = yes;
    reject = no;
  });
  return { promise, resolve, reject };
}

/** Lets every queued promise callback run. */
export async function flush(times = 10): Promise<void> {
  for (let i = 0; i < times; i += 1) await Promise.resolve();
}
