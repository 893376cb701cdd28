// Whether the support chat's site answers at all, asked before the chat is shown: a chat that
// cannot load leaves its frame or window blank (a frame reports no failed load, and the window
// shows nothing of its own), and the user would not know why nor what to do.

export type ChatReach = { reachable: true } | { reachable: false; reason: 'timeout' | 'network' };

export type ChatProbe = (url: string) => Promise<ChatReach>;

export const CHAT_PROBE_MS = 10_000;

/**
 * Asks the site without reading its answer (no-cors): any answer, an error page included, means
 * the site is there; a refused connection, an unknown name or no answer in `timeoutMs` means it
 * is not. Addresses other than http(s) are not asked.
 */
export async function probeChatSite(url: string, timeoutMs: number = CHAT_PROBE_MS, fetchImpl: typeof fetch = (...a) => fetch(...a)): Promise<ChatReach> {
  let parsed: URL;
  try {
    parsed = new URL(url);
  } catch {
    return { reachable: false, reason: 'network' };
  }
  if (parsed.protocol !== 'http:' && parsed.protocol !== 'https:') return { reachable: true };
  const controller = new AbortController();
  let timedOut = false;
  const timer = setTimeout(() => {
    timedOut = true;
    controller.abort();
  }, timeoutMs);
  try {
    await fetchImpl(parsed.href, { mode: 'no-cors', cache: 'no-store', credentials: 'omit', redirect: 'follow', signal: controller.signal });
    return { reachable: true };
  } catch {
    return { reachable: false, reason: timedOut ? 'timeout' : 'network' };
  } finally {
    clearTimeout(timer);
  }
}

/** The text table key that says why the chat did not load. */
export function chatFailureText(reason: 'timeout' | 'network'): string {
  return reason === 'timeout' ? 'support_chat_timeout' : 'support_chat_unreachable';
}
