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

export async function openSupportChat(chatUrl: string | null, probe: ChatProbe = probeChatSite): Promise<void> {
  const external = (url: string) => command('open_external_url', { url }).then(
    () => undefined,
    () => undefined,
  );
  if (!chatUrl) return external(BrandingConfig.supportUrl);
  const info = await loadPlatformInfo();
  if (info.platform === 'desktop') {
    setUnavailable(null);
    const reach = await probe(chatUrl);
    if (!reach.reachable) {
      setUnavailable({ url: chatUrl, reason: reach.reason, retry: () => openSupportChat(chatUrl, probe) });
      return;
    }
    try {
      await command('open_browser', { url: chatUrl });
      return;
    } catch {
      // the system browser instead
    }
  }
  return external(chatUrl);
}
