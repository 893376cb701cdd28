// The compact home tab's connect card: what the connection goes to, and one button that
// connects, cancels or disconnects by state.

import { ChevronRight, Loader2, Power, ShieldCheck, Zap } from 'lucide-react';

import type { NodeEntry } from '../../shell/backend';
import { useLanguage } from '../../shell/i18n/LanguageProvider';
import { ConnectionFailureNotice } from '../connection/ConnectionFailureNotice';
import { useConnectionFeedback } from '../connection/feedback';
import { useCountryName } from '../useCountryName';
import type { ConnectionState } from '../connection/useConnection';
import { FlagIcon } from '../FlagIcon';
import type { LocationChoice } from '../format';
import { Button } from '../ui/Button';
import { visibleName } from '../format';

export interface ConnectCardProps {
  connectionState: ConnectionState;
  location?: LocationChoice | null;
  node?: Pick<NodeEntry, 'name'> | null;
  fastest: boolean;
  onConnect: () => void;
  onDisconnect: () => void;
  onSelect: () => void;
}

const CAPTIONS: Partial<Record<ConnectionState, string>> = { connected: 'connected_to', connecting: 'connecting_status' };

export function ConnectCard({ connectionState, location, node, fastest, onConnect, onDisconnect, onSelect }: ConnectCardProps) {
  const { t } = useLanguage();
  const { connectionError, retryConnect } = useConnectionFeedback();
  const countryName = useCountryName();
  const showFastest = fastest || !location;
  // The automatic choice carries a symbol, not a country code, in its flag field.
  const flagCode = location?.flagCode && /^[A-Za-z]{2}$/.test(location.flagCode) ? location.flagCode : null;
  return (
    <section
      data-testid="connect-card"
      data-state={connectionState}
      // Opaque: the map's camera keeps its markers out from under it when the frame leaves room.
      data-covers-map="if-room"
      className="pointer-events-auto w-full rounded-2xl border border-border bg-card/90 p-4 text-card-foreground shadow-xl backdrop-blur-md"
    >
      <p className="text-xs font-medium text-muted-foreground">{t(CAPTIONS[connectionState] ?? 'current_selection')}</p>
      <button
        type="button"
        data-testid="selection-row"
        onClick={onSelect}
        className="mt-2 flex w-full items-center gap-3 rounded-xl bg-secondary/60 px-3 py-2 text-left hover:bg-secondary"
      >
        {showFastest || !flagCode ? (
          <span className="flex h-8 w-8 shrink-0 items-center justify-center rounded-full bg-primary/15 text-primary">
            <Zap className="h-4 w-4" aria-hidden />
          </span>
        ) : (
          <FlagIcon code={flagCode} size={32} />
        )}
        <span className="min-w-0 flex-1">
          <span data-testid="selection-title" className="block truncate text-sm font-semibold">
            {showFastest ? t('fastest_server') : countryName(location!.flagCode, location!.country)}
          </span>
          <span className="block truncate text-xs text-muted-foreground">{visibleName(node?.name) || t('auto_select_optimal')}</span>
        </span>
        <ChevronRight className="h-4 w-4 shrink-0 text-muted-foreground" aria-hidden />
      </button>
      {connectionState === 'disconnected' && connectionError && (
        <ConnectionFailureNotice className="mt-3" failure={connectionError} onRetry={retryConnect} />
      )}
      {connectionState === 'disconnected' ? (
        <Button data-testid="compact-connect-button" size="lg" className="mt-3 w-full rounded-xl" onClick={onConnect}>
          <Power className="h-5 w-5" aria-hidden />
          {t('quick_connect')}
        </Button>
      ) : connectionState === 'connecting' ? (
        <Button data-testid="compact-cancel-button" size="lg" variant="secondary" className="mt-3 w-full rounded-xl" onClick={onDisconnect}>
          <Loader2 className="h-5 w-5 animate-spin" aria-hidden />
          {t('cancel')}
        </Button>
      ) : (
        <Button data-testid="compact-disconnect-button" size="lg" variant="destructive" className="mt-3 w-full rounded-xl" onClick={onDisconnect}>
          <ShieldCheck className="h-5 w-5" aria-hidden />
          {t('disconnect')}
        </Button>
      )}
    </section>
  );
}
