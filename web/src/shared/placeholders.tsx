// Stand-ins for screens that other pieces of work deliver. Each says what it stands for; the
// registry maps the names the layouts use onto these until the real screens exist.

import { type NodeEntry, type UserInfo } from '../shell/backend';
import { useLanguage } from '../shell/i18n/LanguageProvider';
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

export interface SettingsScreenProps {
  user: UserInfo | null;
  onLogout: () => void;
  onNavigate: (name: string) => void;
  onRefresh?: () => Promise<void>;
}

const SETTINGS_ROWS: [string, string][] = [
  ['orders', 'orders'],
  ['invite', 'invite'],
  ['notices', 'notifications'],
  ['traffic-log', 'traffic_logs'],
  ['support', 'help_support'],
  ['advanced-settings', 'advanced_settings'],
];

/** The compact settings tab until it exists: one row per overlay, and signing out. */
export function SettingsScreen({ user, onLogout, onNavigate }: SettingsScreenProps) {
  const { t } = useLanguage();
  return (
    <section data-placeholder="SettingsScreen" className="flex h-full flex-col gap-2 overflow-y-auto p-4">
      <h1 className="text-xl font-bold">{t('settings')}</h1>
      <p className="truncate text-sm text-muted-foreground">{user?.email ?? 'Guest'}</p>
      {SETTINGS_ROWS.map(([name, label]) => (
        <button key={name} type="button" data-row={name} onClick={() => onNavigate(name)} className="rounded-lg bg-card px-3 py-2 text-left text-sm hover:bg-secondary">
          {t(label)}
        </button>
      ))}
      <button type="button" onClick={onLogout} className="mt-2 rounded-lg bg-destructive px-3 py-2 text-sm text-destructive-foreground">
        {t('logout')}
      </button>
    </section>
  );
}
