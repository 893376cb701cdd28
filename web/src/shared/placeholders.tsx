// Stand-ins for screens that other pieces of work deliver. Each says what it stands for; the
// registry maps the names the layouts use onto these until the real screens exist.

import { AnimatePresence } from 'motion/react';
import { lazy, Suspense, useState } from 'react';

import type { IpInfo, NodeEntry, UserInfo } from '../shell/backend';
import { useLanguage } from '../shell/i18n/LanguageProvider';
import type { ConnectionState } from './connection/useConnection';
import { FlagIcon } from './FlagIcon';
import type { LocationChoice } from './format';
import { useOptionalSubscription } from './SubscriptionProvider';


export interface NodePanelProps {
  onConnect: (location?: LocationChoice, node?: NodeEntry) => void;
  onViewChange: (panel: string) => void;
}

/** The left column until the node panel exists: the offered countries, each one click to connect. */
export function NodePanel({ onConnect }: NodePanelProps) {
  const { t } = useLanguage();
  const subscription = useOptionalSubscription();
  const countries = subscription?.groupedNodes?.countries ?? [];
  return (
    <aside data-placeholder="NodePanel" className="flex h-full w-[260px] shrink-0 flex-col border-r border-border bg-card/40 pt-10">
      <h2 className="drag-region px-4 pb-2 text-xs font-semibold tracking-wide text-muted-foreground uppercase">{t('countries')}</h2>
      <ul className="flex-1 overflow-y-auto px-2">
        {countries.map((country) => (
          <li key={country.code}>
            <button
              type="button"
              className="flex w-full items-center gap-3 rounded-lg px-2 py-2 text-left text-sm hover:bg-secondary"
              onClick={() => onConnect({ id: country.code, country: country.name, flagCode: country.code })}
            >
              <FlagIcon code={country.code} size={20} />
              <span className="truncate">{country.name}</span>
              <span className="ml-auto text-xs text-muted-foreground">
                {subscription?.groupedNodes?.nodesByCountry[country.code]?.length ?? 0}
              </span>
            </button>
          </li>
        ))}
      </ul>
    </aside>
  );
}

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
            <button type="button" className="text-sm text-muted-foreground underline" onClick={() => setOverlay('connection-details')}>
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
