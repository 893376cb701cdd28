// The core's proxy mode as the screens show and change it. Switching to global mode first puts
// the core's GLOBAL group on the subscription's own selector group, since a GLOBAL left on
// DIRECT (the core's default first member) would quietly send everything unproxied.

import { useCallback, useEffect, useRef, useState } from 'react';

import { command, type ProxyGroup, type ProxyMode } from '../../shell/backend';
import { isAndroidPlatform, loadPlatformInfo, type PlatformInfo } from '../../shell/platform';
import { invalidateRoute } from './selectNodeInCore';

export interface ProxyModeEntry {
  value: ProxyMode;
  /** Text table keys of the mode's name and its one-line explanation. */
  labelKey: string;
  descriptionKey: string;
}

export const PROXY_MODES: readonly ProxyModeEntry[] = [
  { value: 'rule', labelKey: 'mode_rule', descriptionKey: 'mode_rule_desc' },
  { value: 'global', labelKey: 'mode_global', descriptionKey: 'mode_global_desc' },
  { value: 'direct', labelKey: 'mode_direct', descriptionKey: 'mode_direct_desc' },
];

const isProxyMode = (value: unknown): value is ProxyMode => value === 'rule' || value === 'global' || value === 'direct';

const RESERVED = new Set(['GLOBAL', 'DIRECT', 'REJECT']);
const isReserved = (name: string) => RESERVED.has(name.toUpperCase());

/**
 * What GLOBAL should select before global mode is turned on: the first non-reserved selector
 * group when GLOBAL offers it, else GLOBAL's first non-reserved member; null when nothing needs
 * sending (already selected, no GLOBAL group, or no candidate).
 */
export function globalGroupCorrection(groups: readonly ProxyGroup[]): string | null {
  const global = groups.find((group) => group.name === 'GLOBAL');
  if (!global) return null;
  const members = Array.isArray(global.all) ? global.all : [];
  const selector = groups.find((group) => String(group.type).toLowerCase() === 'selector' && !isReserved(group.name));
  if (selector && members.includes(selector.name)) return global.now === selector.name ? null : selector.name;
  const member = members.find((name) => !isReserved(name));
  return member !== undefined && member !== global.now ? member : null;
}

async function correctGlobalGroup(): Promise<void> {
  try {
    const groups = await command('get_proxy_groups');
    const target = globalGroupCorrection(Array.isArray(groups) ? groups : []);
    if (target !== null) await command('select_proxy', { group: 'GLOBAL', proxy: target });
  } catch {
    // The mode change goes on: a GLOBAL group that cannot be put right is no reason to refuse it.
  }
}

async function applyMode(mode: ProxyMode, platform: PlatformInfo): Promise<void> {
  // Another mode is another entry to the route (GLOBAL or the MATCH rule's group).
  invalidateRoute();
  if (!isAndroidPlatform(platform)) {
    await command('set_proxy_mode', { mode });
    return;
  }
  await command('set_proxy_mode_android', { mode });
  const reloaded = await command('plugin:vpn|reloadConfig');
  if (reloaded && reloaded.success === false) throw new Error(reloaded.message || 'reloadConfig failed');
}

export interface ProxyModeState {
  mode: ProxyMode;
  loading: boolean;
  switching: boolean;
  /** Rejects when the change fails; the previous mode stays. */
  setMode: (mode: ProxyMode) => Promise<void>;
  refresh: () => Promise<void>;
  modes: readonly ProxyModeEntry[];
}

export function useProxyMode(): ProxyModeState {
  const [mode, setModeState] = useState<ProxyMode>('rule');
  const [loading, setLoading] = useState(true);
  const [switching, setSwitching] = useState(false);
  // Read synchronously by setMode, so two taps in one render cannot both start a switch.
  const current = useRef<ProxyMode>('rule');
  const busy = useRef(false);
  const alive = useRef(true);

  const refresh = useCallback(async () => {
    try {
      const answer = await command('get_proxy_mode');
      if (alive.current && isProxyMode(answer)) {
        current.current = answer;
        setModeState(answer);
      }
    } catch {
      // Keep what is shown.
    } finally {
      if (alive.current) setLoading(false);
    }
  }, []);

  useEffect(() => {
    alive.current = true;
    void refresh();
    return () => {
      alive.current = false;
    };
  }, [refresh]);

  const setMode = useCallback(async (next: ProxyMode) => {
    if (next === current.current || busy.current) return;
    busy.current = true;
    setSwitching(true);
    try {
      const platform = await loadPlatformInfo();
      if (next === 'global') await correctGlobalGroup();
      await applyMode(next, platform);
      current.current = next;
      if (alive.current) setModeState(next);
    } finally {
      busy.current = false;
      if (alive.current) setSwitching(false);
    }
  }, []);

  return { mode, loading, switching, setMode, refresh, modes: PROXY_MODES };
}
