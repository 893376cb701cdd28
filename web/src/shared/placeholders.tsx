// Stand-ins for screens that other pieces of work deliver. Each says what it stands for; the
// registry maps the names the layouts use onto these until the real screens exist.

import type { UserInfo } from '../shell/backend';
import { useLanguage } from '../shell/i18n/LanguageProvider';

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
