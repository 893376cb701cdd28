// Stand-ins for screens that other pieces of work deliver. Each says what it stands for; the
// registry maps the names the layouts use onto these until the real screens exist.

import { type NodeEntry, type UserInfo } from '../shell/backend';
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
