// Opens the support chat: the in-app browser on the desktop, the system browser elsewhere or
// when the in-app browser fails; the product's support page when no chat site is configured.
// On the desktop the chat's site is asked first: one that does not answer would open a blank
// window, so the main window says so instead, with a retry (SupportChatUnavailable).

import { useSyncExternalStore } from 'react';

import { command } from '../shell/backend';
import { BrandingConfig } from '../shell/branding';
import { loadPlatformInfo } from '../shell/platform';
import { probeChatSite, type ChatProbe } from '../shared/supportChatProbe';

export interface ChatUnavailable {
  url: string;
  reason: 'timeout' | 'network';
  retry: () => Promise<void>;
  /** Opens the chat window all the same: its requests take the core's proxy, the probe's do not. */
  openAnyway: () => Promise<void>;
}

let unavailable: ChatUnavailable | null = null;
const listeners = new Set<() => void>();

function setUnavailable(next: ChatUnavailable | null): void {
  unavailable = next;
  for (const listener of listeners) listener();
}

/** The chat that last failed to load, until it is dismissed or tried again. */
export function useChatUnavailable(): [ChatUnavailable | null, () => void] {
  const shown = useSyncExternalStore(
    (listener) => {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
    () => unavailable,
  );
  return [shown, () => setUnavailable(null)];
}

const external = (url: string) =>
  command('open_external_url', { url }).then(
    () => undefined,
    () => undefined,
  );

async function openChatWindow(url: string): Promise<void> {
  try {
    await command('open_browser', { url });
  } catch {
    // the system browser instead
    await external(url);
  }
}

export async function openSupportChat(chatUrl: string | null, probe: ChatProbe = probeChatSite): Promise<void> {
  if (!chatUrl) return external(BrandingConfig.supportUrl);
  const info = await loadPlatformInfo();
  if (info.platform !== 'desktop') return external(chatUrl);
  setUnavailable(null);
  const reach = await probe(chatUrl);
  if (!reach.reachable) {
    setUnavailable({
      url: chatUrl,
      reason: reach.reason,
      retry: () => openSupportChat(chatUrl, probe),
      openAnyway: async () => {
        setUnavailable(null);
        await openChatWindow(chatUrl);
      },
    });
    return;
  }
  return openChatWindow(chatUrl);
}
