// Opens the support chat: the in-app browser on the desktop, the system browser elsewhere or
// when the in-app browser fails; the product's support page when no chat site is configured.

import { command } from '../shell/backend';
import { BrandingConfig } from '../shell/branding';
import { loadPlatformInfo } from '../shell/platform';

export async function openSupportChat(chatUrl: string | null): Promise<void> {
  const external = (url: string) => command('open_external_url', { url }).then(
    () => undefined,
    () => undefined,
  );
  if (!chatUrl) return external(BrandingConfig.supportUrl);
  const info = await loadPlatformInfo();
  if (info.platform === 'desktop') {
    try {
      await command('open_browser', { url: chatUrl });
      return;
    } catch {
      // the system browser instead
    }
  }
  return external(chatUrl);
}
