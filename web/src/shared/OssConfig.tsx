// The remote configuration for the whole page, and the support chat's address built from it.

import { createContext, useCallback, useContext, useMemo, useState, type ReactNode } from 'react';

import type { OssInitResponse } from '../shell/backend';
import { SUPPORT_EMBED_URL } from '../shell/branding';

export interface OssConfigState {
  config: OssInitResponse | null;
  setConfig: (config: OssInitResponse | null) => void;
  buildChatUrl: (email?: string | null, uuid?: string | null) => string | null;
}

const OssConfigContext = createContext<OssConfigState | null>(null);

function parseUrl(text: string): URL | null {
  try {
    return new URL(text);
  } catch {
    return null;
  }
}

/** Support shows unless the remote configuration's `uiControl.showSupport` is exactly false. */
export function supportShown(uiControl: unknown): boolean {
  if (uiControl === null || typeof uiControl !== 'object') return true;
  return (uiControl as { showSupport?: unknown }).showSupport !== false;
}

/**
 * The chat address carries the user's e-mail and id, so it is only ever built for an address
 * whose traffic is protected: https, or plain http to this machine's loopback.
 */
export function isSafeChatAddress(url: URL): boolean {
  if (url.protocol === 'https:') return true;
  return url.protocol === 'http:' && (url.hostname === '127.0.0.1' || url.hostname === '[::1]');
}

export function buildChatUrl(
  config: Pick<OssInitResponse, 'crispId'> | null | undefined,
  email?: string | null,
  uuid?: string | null,
  embedBase: string = SUPPORT_EMBED_URL,
): string | null {
  const crispId = config?.crispId;
  if (!crispId) return null;
  const direct = parseUrl(crispId);
  if (direct && (direct.protocol === 'http:' || direct.protocol === 'https:')) {
    if (!isSafeChatAddress(direct)) return null;
    const params = new URLSearchParams();
    if (email) params.append('email', email);
    if (uuid) params.append('uuid', uuid);
    const query = params.toString();
    return query === '' ? crispId : `${crispId}?${query}`;
  }
  const base = parseUrl(embedBase);
  if (!base || !isSafeChatAddress(base)) return null;
  base.searchParams.set('website_id', crispId);
  if (email) base.searchParams.set('user_email', email);
  if (uuid) base.searchParams.set('user_nickname', uuid);
  return base.toString();
}

/** `initial`: a configuration to start from (pre-rendering the forms as they show once it arrived). */
export function OssConfigProvider({ children, initial = null }: { children: ReactNode; initial?: OssInitResponse | null }) {
  const [config, setConfigState] = useState<OssInitResponse | null>(initial);
  const setConfig = useCallback((next: OssInitResponse | null) => setConfigState(next), []);
  const build = useCallback((email?: string | null, uuid?: string | null) => buildChatUrl(config, email, uuid), [config]);
  const value = useMemo(() => ({ config, setConfig, buildChatUrl: build }), [config, setConfig, build]);
  return <OssConfigContext.Provider value={value}>{children}</OssConfigContext.Provider>;
}

export function useOssConfig(): OssConfigState {
  const state = useContext(OssConfigContext);
  if (state === null) throw new Error('useOssConfig must be used within an OssConfigProvider');
  return state;
}
