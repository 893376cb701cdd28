// Warnings and errors of the pages go to the client's log file through log_frontend_message;
// the other levels stay in the page. Nothing is written to the web view's own console.

import { command } from './backend';

type LogLevel = 'debug' | 'info' | 'warn' | 'error';

/** One value of a log call as text: errors with name, message and stack; texts as they are; the rest as JSON. */
export function formatLogArgument(value: unknown): string {
  if (value instanceof Error) {
    const head = `${value.name}: ${value.message}`;
    return value.stack ? `${head}\n${value.stack}` : head;
  }
  if (typeof value === 'string') return value;
  try {
    // undefined, functions and symbols have no JSON form: they give an empty text
    return JSON.stringify(value) ?? '';
  } catch {
    // cyclic objects and big integers
    return String(value);
  }
}

function send(level: LogLevel, values: unknown[]): void {
  if (level !== 'warn' && level !== 'error') return;
  const message = values.map(formatLogArgument).join(' ');
  // Not awaited: a log line must never hold up or break the page.
  command('log_frontend_message', { level, message }).catch(() => {});
}

export interface FrontendLogger {
  log(...values: unknown[]): void;
  debug(...values: unknown[]): void;
  info(...values: unknown[]): void;
  warn(...values: unknown[]): void;
  error(...values: unknown[]): void;
}

export const frontendLogger: FrontendLogger = {
  log: (...values) => send('info', values),
  debug: (...values) => send('debug', values),
  info: (...values) => send('info', values),
  warn: (...values) => send('warn', values),
  error: (...values) => send('error', values),
};

let consoleRouted = false;

/** Sends every console.warn and console.error of the page (libraries included) to the logger; once only. */
export function routeConsoleToLogger(target: Pick<Console, 'warn' | 'error'> = console): void {
  if (consoleRouted) return;
  consoleRouted = true;
  target.warn = (...values: unknown[]) => frontendLogger.warn(...values);
  target.error = (...values: unknown[]) => frontendLogger.error(...values);
}
