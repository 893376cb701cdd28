// The one command call and event subscription every page uses.
//
// Two transports carry them. Inside the desktop window the shell injects `window.__PELIO_IPC__`
// before the pages load; in a browser (the `pelio --serve` loopback bridge) the pages talk to
// the same-origin bridge: POST /__bridge/invoke for commands and one EventSource on
// /__bridge/events for events. The bridge's access token travels in the HttpOnly cookie that
// opening "/?token=..." set, so the page itself never sees it.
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

function bridgeFailure(status: number): string {
  return `bridge request failed with HTTP status ${status}`;
}

export function createLoopbackTransport(fetchImpl: typeof fetch = (...a) => fetch(...a)): IpcTransport {
  let source: EventSource | null = null;

  function eventSource(): EventSource {
    // One stream per page; every subscription adds a listener to it.
    if (source === null) source = new EventSource(EVENTS_PATH, { withCredentials: true });
    return source;
  }

  return {
    async invoke(cmd, args) {
      const response = await fetchImpl(INVOKE_PATH, {
        method: 'POST',
        credentials: 'same-origin',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ cmd, args }),
      });
      let body: unknown;
      try {
        body = await response.json();
      } catch {
        throw bridgeFailure(response.status);
      }
      if (body !== null && typeof body === 'object') {
        if ('ok' in body) return (body as { ok: unknown }).ok;
        const error = (body as { error?: unknown }).error;
        if (typeof error === 'string' || (error !== null && typeof error === 'object')) throw error;
      }
      throw bridgeFailure(response.status);
    },

    async listen(event, handler) {
      const stream = eventSource();
      const listener = (message: MessageEvent<string>) => {
        let payload: unknown = null;
        try {
          payload = JSON.parse(message.data);
        } catch {
          payload = message.data;
        }
        handler({ event, payload });
      };
      stream.addEventListener(event, listener as EventListener);
      return () => stream.removeEventListener(event, listener as EventListener);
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
