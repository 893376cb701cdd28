// Stand-ins for screens that other pieces of work deliver. Each says what it stands for; the
// registry maps the names the layouts use onto these until the real screens exist.

import { type NodeEntry, type UserInfo } from '../shell/backend';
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
