// Stand-ins for screens that other pieces of work deliver. Each says what it stands for; the
// registry maps the names the layouts use onto these until the real screens exist.

import { useCallback, useEffect, useState } from 'react';

import { command, type NodeEntry, type UserInfo } from '../shell/backend';
import { useLanguage } from '../shell/i18n/LanguageProvider';
import type { ConnectionState } from './connection/useConnection';
import type { LocationChoice } from './format';


export interface MobileDashboardProps {
  user: UserInfo | null;
  connectionState: ConnectionState;
  onConnect: (location?: LocationChoice, node?: NodeEntry) => void;
  onDisconnect: () => void;
  onLogout: () => void;
  onViewChange: (panel: string) => void;
  [more: string]: unknown;
}

/** The compact frame until it exists: the connect switch only. */
export function MobileDashboard({ connectionState, onConnect, onDisconnect }: MobileDashboardProps) {
  const { t } = useLanguage();
  const connected = connectionState === 'connected';
  return (
    <main data-placeholder="MobileDashboard" className="flex h-full w-full flex-col items-center justify-center gap-4 p-6">
      <button
        type="button"
        className="h-12 w-56 rounded-full bg-primary text-primary-foreground disabled:opacity-50"
        disabled={connectionState === 'connecting'}
        onClick={() => (connected ? onDisconnect() : onConnect())}
      >
        {connected ? t('disconnect') : t('connect')}
      </button>
    </main>
  );
}

export interface ProxyModeEntry {
  value: 'rule' | 'global' | 'direct';
  label: string;
  description: string;
}

const PLACEHOLDER_PROXY_MODES: readonly ProxyModeEntry[] = [
  { value: 'rule', label: '规则模式', description: '根据规则分流' },
  { value: 'global', label: '全局代理', description: '所有流量走代理' },
  { value: 'direct', label: '直连模式', description: '不使用代理' },
];

/** The proxy-mode hook until the compact frame's own exists: reads and sets the mode, nothing more. */
export function useProxyMode() {
  const [mode, setModeState] = useState<ProxyModeEntry['value']>('rule');
  const [switching, setSwitching] = useState(false);
  useEffect(() => {
    let active = true;
    command('get_proxy_mode').then(
      (value) => {
        if (active && (value === 'rule' || value === 'global' || value === 'direct')) setModeState(value);
      },
      () => undefined,
    );
    return () => {
      active = false;
    };
  }, []);
  const setMode = useCallback(async (next: ProxyModeEntry['value']) => {
    setSwitching(true);
    try {
      await command('set_proxy_mode', { mode: next });
      setModeState(next);
    } finally {
      setSwitching(false);
    }
  }, []);
  return { mode, loading: false, switching, setMode, refresh: () => undefined, modes: PLACEHOLDER_PROXY_MODES };
}
