// Stand-ins for screens that other pieces of work deliver. Each says what it stands for; the
// registry maps the names the layouts use onto these until the real screens exist.

import { AnimatePresence } from 'motion/react';
import { lazy, Suspense, useState } from 'react';

import type { IpInfo, NodeEntry, UserInfo } from '../shell/backend';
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

/**
 * The compact frame until it exists: the connect switch, and a settings tab that reaches the
 * advanced settings and the connection details overlays.
 */
export function MobileDashboard(props: MobileDashboardProps) {
  const { connectionState, onConnect, onDisconnect } = props;
  const { t } = useLanguage();
  const [tab, setTab] = useState<'home' | 'settings'>('home');
  const [overlay, setOverlay] = useState<'advanced-settings' | 'connection-details' | null>(null);
  const connected = connectionState === 'connected';
  return (
    <main data-placeholder="MobileDashboard" className="flex h-full w-full flex-col">
      <div className="flex flex-1 flex-col items-center justify-center gap-4 p-6">
        {tab === 'home' ? (
          <>
            <button
              type="button"
              className="h-12 w-56 rounded-full bg-primary text-primary-foreground disabled:opacity-50"
              disabled={connectionState === 'connecting'}
              onClick={() => (connected ? onDisconnect() : onConnect())}
            >
              {connected ? t('disconnect') : t('connect')}
            </button>
            <button
              type="button"
              data-testid="traffic-card"
              className="text-sm text-muted-foreground underline"
              onClick={() => setOverlay('connection-details')}
            >
              {t('connection_details')}
            </button>
          </>
        ) : (
          <button type="button" className="w-56 rounded-xl border border-border px-4 py-3 text-left text-sm" onClick={() => setOverlay('advanced-settings')}>
            {t('advanced_settings')}
          </button>
        )}
      </div>
      <nav className="flex h-14 shrink-0 border-t border-border">
        {(['home', 'settings'] as const).map((name) => (
          <button key={name} type="button" className="flex-1 text-sm" aria-current={tab === name} onClick={() => setTab(name)}>
            {name === 'home' ? t('home') : t('settings')}
          </button>
        ))}
      </nav>
      <Suspense fallback={null}>
        <AnimatePresence>
          {overlay === 'advanced-settings' && <AdvancedSettingsScreen key="advanced" onClose={() => setOverlay(null)} />}
          {overlay === 'connection-details' && (
            <ConnectionDetailsSheet
              key="details"
              onClose={() => setOverlay(null)}
              connectionTime={Number(props.connectionTime) || 0}
              realIp={props.realIp as IpInfo | null}
              proxyIp={props.proxyIp as IpInfo | null}
              activeLocation={props.activeLocation as LocationChoice | undefined}
              activeNode={props.activeNode as NodeEntry | undefined}
              isConnected={connected}
            />
          )}
        </AnimatePresence>
      </Suspense>
    </main>
  );
}

const AdvancedSettingsScreen = lazy(() => import('./overlays/AdvancedSettingsScreen'));
const ConnectionDetailsSheet = lazy(() => import('./overlays/ConnectionDetailsSheet'));
