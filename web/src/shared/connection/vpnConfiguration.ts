// Phones and TVs connect through the VPN plugin, whose core needs the proxy core's configuration
// before the first connection. The layouts hand it over once after sign-in and again, forced, on
// every subscription signal; a text shorter than a real configuration is never handed over.

import { useCallback, useEffect, useRef } from 'react';

import { command } from '../../shell/backend';
import { subscriptionEvents } from '../subscriptionEvents';
import type { AppView } from '../useAppInit';
import { detectMobileOs, MIN_CONFIG_LENGTH } from './useConnection';

export type VpnLayout = 'mobile' | 'tv';

export interface VpnConfigurationStep {
  layout: VpnLayout;
  force: boolean;
  isConfigured: () => boolean;
  setConfigured: () => void;
  fetchSubscription: () => Promise<void>;
}

async function configurationText(fetchSubscription: () => Promise<void>): Promise<string | null> {
  try {
    return await command('get_config_content');
  } catch {
    await fetchSubscription();
    return command('get_config_content');
  }
}

/** One hand-over; every failure ends it quietly and leaves the flag unset. */
export async function configureVpn({ layout, force, isConfigured, setConfigured, fetchSubscription }: VpnConfigurationStep): Promise<void> {
  if (!force && isConfigured()) return;
  try {
    let isIOS = false;
    if (layout === 'mobile') {
      const os = await detectMobileOs();
      if (!os.isAndroid && !os.isIOS) return;
      isIOS = !os.isAndroid && os.isIOS;
    }
    const text = await configurationText(fetchSubscription);
    if (typeof text !== 'string' || text.length < MIN_CONFIG_LENGTH) return;
    // The iOS extension reads the configuration itself when it starts.
    if (isIOS) {
      setConfigured();
      return;
    }
    await command('plugin:vpn|setConfig', { content: text });
    const answer = await command('plugin:vpn|initCore');
    if (answer?.success === true) setConfigured();
  } catch {
    // the next view change or subscription signal tries again
  }
}

/**
 * Prepares the plugin's core for a layout: "initCore" once on mount, then a hand-over when the
 * view becomes "app" and a forced one on every subscription signal while it stays there.
 * Returns the function that forgets the hand-over (for sign-out).
 */
export function useVpnConfiguration(layout: VpnLayout, view: AppView, fetchSubscription: () => Promise<void>): () => void {
  const configured = useRef(false);
  const fetchRef = useRef(fetchSubscription);
  fetchRef.current = fetchSubscription;

  useEffect(() => {
    command('plugin:vpn|initCore').catch(() => undefined);
  }, []);

  useEffect(() => {
    if (view !== 'app') return;
    const run = (force: boolean) =>
      void configureVpn({
        layout,
        force,
        isConfigured: () => configured.current,
        setConfigured: () => {
          configured.current = true;
        },
        fetchSubscription: () => fetchRef.current(),
      });
    run(false);
    return subscriptionEvents.subscribe(() => run(true));
  }, [layout, view]);

  return useCallback(() => {
    configured.current = false;
  }, []);
}
