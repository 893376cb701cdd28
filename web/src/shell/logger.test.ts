import { afterEach, beforeEach, describe, expect, it } from 'vitest';

import type { CommandArgs } from './ipc';
import { formatLogArgument, frontendLogger, routeConsoleToLogger } from './logger';

let sent: { cmd: string; args: CommandArgs }[];

beforeEach(() => {
  sent = [];
  window.__PELIO_IPC__ = {
    invoke: async (cmd, args) => {
      sent.push({ cmd, args });
      return null;
    },
    listen: async () => () => {},
  };
});

afterEach(() => {
  delete window.__PELIO_IPC__;
});

describe('formatLogArgument', () => {
  it('formats each kind of value', () => {
    const cyclic: Record<string, unknown> = {};
    cyclic.self = cyclic;
    expect(formatLogArgument('plain text')).toBe('plain text');
    expect(formatLogArgument({ b: 1 })).toBe('{"b":1}');
    expect(formatLogArgument([1, 'x'])).toBe('[1,"x"]');
    expect(formatLogArgument(2)).toBe('2');
    expect(formatLogArgument(null)).toBe('null');
    expect(formatLogArgument(cyclic)).toBe('[object Object]');
    expect(formatLogArgument(10n)).toBe('10');
    expect(formatLogArgument(undefined)).toBe('');
    expect(formatLogArgument(() => 1)).toBe('');
  });

  it('writes an error as name, message and stack', () => {
    const error = new TypeError('bad value');
    expect(formatLogArgument(error)).toBe(`TypeError: bad value\n${error.stack}`);
    const bare = new Error('no stack');
    bare.stack = undefined;
    expect(formatLogArgument(bare)).toBe('Error: no stack');
  });
});

describe('frontendLogger', () => {
  it('sends warnings and errors as one message each, values joined by spaces', () => {
    frontendLogger.warn('a', { b: 1 }, 2);
    const error = new Error('boom');
    frontendLogger.error(error);
    expect(sent).toEqual([
      { cmd: 'log_frontend_message', args: { level: 'warn', message: 'a {"b":1} 2' } },
      { cmd: 'log_frontend_message', args: { level: 'error', message: `Error: boom\n${error.stack}` } },
    ]);
  });

  it('keeps the other levels inside the page', () => {
    frontendLogger.log('x');
    frontendLogger.info('y');
    frontendLogger.debug('z');
    expect(sent).toEqual([]);
  });

  it('ignores a failing back end', async () => {
    window.__PELIO_IPC__ = { invoke: () => Promise.reject('Command log_frontend_message not found'), listen: async () => () => {} };
    expect(() => frontendLogger.error('lost')).not.toThrow();
    await Promise.resolve();
  });
});

describe('routeConsoleToLogger', () => {
  it('routes console.warn and console.error once, and leaves console.log alone', () => {
    const ignore = (..._values: unknown[]) => {};
    const target = { warn: ignore, error: ignore, log: ignore };
    const log = target.log;
    routeConsoleToLogger(target);
    const routedWarn = target.warn;
    routeConsoleToLogger({ warn: target.warn, error: target.error });
    target.warn('first', 1);
    target.error('second');
    target.log('third');
    expect(target.warn).toBe(routedWarn);
    expect(target.log).toBe(log);
    expect(sent.map((s) => s.args)).toEqual([
      { level: 'warn', message: 'first 1' },
      { level: 'error', message: 'second' },
    ]);
  });
});
