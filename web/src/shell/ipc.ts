// The one command call and event subscription every page uses.
//
// Two transports carry them. Inside the desktop window the shell injects `window.__PELIO_IPC__`
// before the pages load; in a browser (the `pelio --serve` loopback bridge) the pages talk to
// the same-origin bridge: POST /__bridge/invoke for commands and one stream on /__bridge/events
// for events, read through fetch.
//
// The bridge's access token comes in the address the page is opened with ("/?token=..."). The
// page keeps it in the state of that entry of the tab's history, which only its own origin
// (scheme, host and port) can read and a reload keeps, takes it out of the address bar, and sends
// it in the X-Pelio-Token header of every call and of the event stream. No cookie carries it: a
// cookie of 127.0.0.1 goes to every port of 127.0.0.1, so any other server there (another
// account's) would receive it. Nor does the tab's session storage: the browser copies it into
// every window a page of the tab opens, so a page of another 127.0.0.1 port, opened in the tab
// later, could open ours in a window of its own that held the token.
//
// A command rejects with what the back end rejected with: an AppError record's JSON text, a
// plain text, or (for the few commands whose failure is a record of its own) a JSON object,
// exactly as the desktop window delivers it.

export type CommandArgs = Record<string, unknown>;
export type UnlistenFn = () => void;

export interface BackendEvent<T = unknown> {
  event: string;
  payload: T;
}

export type EventHandler<T = unknown> = (event: BackendEvent<T>) => void;

export interface IpcTransport {
  invoke(cmd: string, args: CommandArgs): Promise<unknown>;
  listen(event: string, handler: EventHandler): Promise<UnlistenFn>;
}

declare global {
  interface Window {
    __PELIO_IPC__?: IpcTransport;
  }
}

const INVOKE_PATH = '/__bridge/invoke';
const EVENTS_PATH = '/__bridge/events';
const TOKEN_HEADER = 'X-Pelio-Token';
const TOKEN_PARAM = 'token';
const TOKEN_STATE_KEY = 'pelioBridgeToken';
/** How long the event stream waits before it connects again after it broke off. */
export const EVENTS_RETRY_MS = 1000;

function bridgeFailure(status: number): string {
  return `bridge request failed with HTTP status ${status}`;
}

/** What a page that has no token is told: the bridge refuses it every call. */
export const NO_TOKEN_FAILURE =
  'bridge request failed with HTTP status 403: this tab has no bridge token; open the address that pelio --serve printed, with its token';

function stateObject(state: unknown): Record<string, unknown> {
  return typeof state === 'object' && state !== null ? (state as Record<string, unknown>) : {};
}

/**
 * The bridge's token for this page: the one in the address it was opened with, which is then
 * kept in the state of the tab's history entry (the entry's other state stays) and taken out of
 * the address bar, else the one kept there by an earlier load of this entry (a reload, a step
 * back to it). Null when the page has none: a window another page opened starts a history of
 * its own.
 */
export function takeBridgeToken(win: Window = window): string | null {
  const url = new URL(win.location.href);
  const given = url.searchParams.get(TOKEN_PARAM);
  if (given !== null) {
    url.searchParams.delete(TOKEN_PARAM);
    win.history.replaceState({ ...stateObject(win.history.state), [TOKEN_STATE_KEY]: given }, '', `${url.pathname}${url.search}${url.hash}`);
    return given;
  }
  const kept = stateObject(win.history.state)[TOKEN_STATE_KEY];
  return typeof kept === 'string' ? kept : null;
}

/**
 * Reads a server-sent event stream handed over in pieces of text: calls `onEvent` with each
 * event's name ("message" when it has none) and its data lines joined by line breaks. Lines may
 * end in CR LF, LF or CR, and a piece may end anywhere, inside a line break too.
 */
export function eventStreamParser(onEvent: (name: string, data: string) => void): (text: string) => void {
  let pending = '';
  let name = '';
  let data: string[] = [];
  const line = (text: string) => {
    if (text === '') {
      if (data.length > 0) onEvent(name || 'message', data.join('\n'));
      name = '';
      data = [];
      return;
    }
    if (text.startsWith(':')) return;
    const colon = text.indexOf(':');
    const field = colon < 0 ? text : text.slice(0, colon);
    let value = colon < 0 ? '' : text.slice(colon + 1);
    if (value.startsWith(' ')) value = value.slice(1);
    if (field === 'event') name = value;
    else if (field === 'data') data.push(value);
  };
  return (text) => {
    pending += text;
    let start = 0;
    for (let i = 0; i < pending.length; i += 1) {
      const c = pending[i];
      if (c !== '\n' && c !== '\r') continue;
      // A CR at the end may be the first half of CR LF: it waits for the next piece.
      if (c === '\r' && i + 1 === pending.length) break;
      line(pending.slice(start, i));
      if (c === '\r' && pending[i + 1] === '\n') i += 1;
      start = i + 1;
    }
    pending = pending.slice(start);
  };
}

export interface LoopbackOptions {
  /** The bridge's token; by default the page's own (takeBridgeToken). */
  token?: string | null;
  /** Waits before the event stream connects again; a timer by default. */
  pause?: (ms: number) => Promise<void>;
}

export function createLoopbackTransport(
  fetchImpl: typeof fetch = (...a) => fetch(...a),
  options: LoopbackOptions = {},
): IpcTransport {
  const token = options.token !== undefined ? options.token : takeBridgeToken();
  const pause = options.pause ?? ((ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms)));
  const tokenHeaders: Record<string, string> = token ? { [TOKEN_HEADER]: token } : {};
  const listeners = new Map<string, Set<(data: string) => void>>();
  let streaming = false;

  const dispatch = (name: string, data: string) => {
    for (const listener of [...(listeners.get(name) ?? [])]) listener(data);
  };

  // One stream per page, opened by the first subscription. Like an EventSource it connects again
  // after a network failure or the end of the stream, and gives up on a refusal (a page without
  // the right token gets nothing by asking again).
  async function readEvents(): Promise<void> {
    for (;;) {
      let response: Response;
      try {
        // Same-origin credentials, as every request of the page: the browser keeps requests
        // without them on connections of their own, which would double the page's connections.
        response = await fetchImpl(EVENTS_PATH, {
          headers: { Accept: 'text/event-stream', ...tokenHeaders },
          credentials: 'same-origin',
          cache: 'no-store',
        });
      } catch {
        await pause(EVENTS_RETRY_MS);
        continue;
      }
      if (!response.ok || response.body === null) return;
      const reader = response.body.getReader();
      const decoder = new TextDecoder();
      const parse = eventStreamParser(dispatch);
      try {
        for (;;) {
          const { done, value } = await reader.read();
          if (done) break;
          parse(decoder.decode(value, { stream: true }));
        }
      } catch {
        // The connection broke off: connect again below.
      }
      await pause(EVENTS_RETRY_MS);
    }
  }

  return {
    async invoke(cmd, args) {
      const response = await fetchImpl(INVOKE_PATH, {
        method: 'POST',
        credentials: 'same-origin',
        headers: { 'Content-Type': 'application/json', ...tokenHeaders },
        body: JSON.stringify({ cmd, args }),
      });
      let body: unknown;
      try {
        body = await response.json();
      } catch {
        throw response.status === 403 && !token ? NO_TOKEN_FAILURE : bridgeFailure(response.status);
      }
      if (body !== null && typeof body === 'object') {
        if ('ok' in body) return (body as { ok: unknown }).ok;
        const error = (body as { error?: unknown }).error;
        if (typeof error === 'string' || (error !== null && typeof error === 'object')) throw error;
      }
      throw bridgeFailure(response.status);
    },

    async listen(event, handler) {
      const listener = (data: string) => {
        let payload: unknown = null;
        try {
          payload = JSON.parse(data);
        } catch {
          payload = data;
        }
        handler({ event, payload });
      };
      let set = listeners.get(event);
      if (set === undefined) {
        set = new Set();
        listeners.set(event, set);
      }
      set.add(listener);
      if (!streaming) {
        streaming = true;
        void readEvents();
      }
      return () => {
        listeners.get(event)?.delete(listener);
      };
    },
  };
}

let loopback: IpcTransport | null = null;

function transport(): IpcTransport {
  if (typeof window !== 'undefined' && window.__PELIO_IPC__) return window.__PELIO_IPC__;
  loopback ??= createLoopbackTransport();
  return loopback;
}

/**
 * Whether the page runs inside the desktop window (the shell's own transport is there). A browser
 * on the loopback bridge has no window to close, minimise or drag.
 */
export function inDesktopWindow(): boolean {
  return typeof window !== 'undefined' && Boolean(window.__PELIO_IPC__);
}

/** Calls a back-end command; resolves with its JSON result or rejects with its failure. */
export function invoke<T = unknown>(cmd: string, args: CommandArgs = {}): Promise<T> {
  try {
    return transport().invoke(cmd, args) as Promise<T>;
  } catch (error) {
    return Promise.reject(error);
  }
}

/** Subscribes to a back-end event; resolves with the function that drops the subscription. */
export function listen<T = unknown>(event: string, handler: EventHandler<T>): Promise<UnlistenFn> {
  try {
    return transport().listen(event, handler as EventHandler);
  } catch (error) {
    return Promise.reject(error);
  }
}

// The window of the calling page. Its operations are framework commands of the window and
// web-view groups; in a plain browser there is no window behind them, so they reject and the
// callers ignore that, as they ignore any failure of these calls.

export interface PhysicalSize {
  width: number;
  height: number;
}

export interface Monitor {
  name?: string | null;
  size: PhysicalSize;
  position?: { x: number; y: number };
  /** The part of the monitor windows may take (without panels and docks), physical pixels. */
  workArea?: { position?: { x: number; y: number }; size: PhysicalSize };
  scaleFactor: number;
}

/** Sent by the desktop shell when the window's scale factor changes (another display, another DPI). */
export const SCALE_CHANGE_EVENT = 'window-scale-change';

export interface WindowHandle {
  readonly label: string;
  close(): Promise<void>;
  minimize(): Promise<void>;
  currentMonitor(): Promise<Monitor | null>;
  scaleFactor(): Promise<number>;
  setLogicalSize(width: number, height: number): Promise<void>;
  setZoom(scale: number): Promise<void>;
  onScaleChanged(handler: () => void): Promise<UnlistenFn>;
  /** The inner size in physical pixels. */
  innerSize(): Promise<PhysicalSize>;
  isMaximized(): Promise<boolean>;
  isResizable(): Promise<boolean>;
  /** Maximises the window, or restores it when maximised (a window that cannot be resized stays). */
  toggleMaximize(): Promise<void>;
}

function windowHandle(label: string): WindowHandle {
  return {
    label,
    close: () => invoke<void>('plugin:window|close', { label }),
    minimize: () => invoke<void>('plugin:window|minimize', { label }),
    currentMonitor: () => invoke<Monitor | null>('plugin:window|current_monitor', { label }),
    scaleFactor: () => invoke<number>('plugin:window|scale_factor', { label }),
    setLogicalSize: (width, height) =>
      invoke<void>('plugin:window|set_size', { label, value: { Logical: { width, height } } }),
    setZoom: (scale) => invoke<void>('plugin:webview|set_webview_zoom', { label, value: scale }),
    onScaleChanged: (handler) => listen(SCALE_CHANGE_EVENT, () => handler()),
    innerSize: () => invoke<PhysicalSize>('plugin:window|inner_size', { label }),
    isMaximized: () => invoke<boolean>('plugin:window|is_maximized', { label }),
    isResizable: () => invoke<boolean>('plugin:window|is_resizable', { label }),
    toggleMaximize: () => invoke<void>('plugin:window|internal_toggle_maximize', { label }),
  };
}

/** The pages live in the one window "main". */
export const currentWindow: WindowHandle = windowHandle('main');
