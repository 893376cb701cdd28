// The centre card: what the user connects to and the button for it, by connection state.

import { Info, Loader2 } from 'lucide-react';
import { AnimatePresence, motion } from 'motion/react';
import type { IpInfo, NodeEntry, CountryEntry } from '../shell/backend';
import { useLanguage } from '../shell/i18n/LanguageProvider';
import { fillText } from '../shell/i18n/translations';
import { ConnectionFailureNotice } from '../shared/connection/ConnectionFailureNotice';
import { useConnectionFeedback } from '../shared/connection/feedback';
import { useCountryName } from '../shared/useCountryName';
import type { ConnectionState } from '../shared/connection/useConnection';
import { FlagIcon } from '../shared/FlagIcon';
import { resolveDisplayLocation, visibleName, type LocationChoice } from '../shared/format';
import { useTooltip } from '../shared/ui/Tooltip';
import { GlowBorder } from './GlowBorder';

export interface ConnectionCardProps {
  connectionState: ConnectionState;
  activeLocation?: LocationChoice;
  activeNode?: NodeEntry;
  onConnect: (location?: LocationChoice, node?: NodeEntry) => void;
  onDisconnect: () => void;
  onCancel: () => void;
  onChangeServer?: () => void;
  availableCountries: CountryEntry[];
  proxyIp: IpInfo | null;
}

const fade = {
  initial: { opacity: 0, y: 8 },
  animate: { opacity: 1, y: 0 },
  exit: { opacity: 0, y: -8 },
  transition: { duration: 0.2 },
};

function Flag({ code }: { code?: string }) {
  return code ? <FlagIcon code={code} size={36} /> : <span className="text-3xl leading-none">🌐</span>;
}

const pill = 'flex h-12 w-[280px] items-center justify-center gap-2 rounded-full text-base font-semibold';

export function ConnectionCard({
  connectionState,
  activeLocation,
  activeNode,
  onConnect,
  onDisconnect,
  onCancel,
  onChangeServer,
  availableCountries,
  proxyIp,
}: ConnectionCardProps) {
  const { t } = useLanguage();
  const { connectionError, retryConnect, portMove } = useConnectionFeedback();
  const countryName = useCountryName();
  // Above its line: below it lies the Connect button the user reaches for next.
  const delayHint = useTooltip(t('auto_delay_hint'), { prefer: 'above' });
  const firstThree = availableCountries.slice(0, 3);
  const rest = Math.max(0, availableCountries.length - 3);
  const automatic = !activeLocation || activeLocation.id === 'auto';
  const shown = resolveDisplayLocation(activeLocation, proxyIp);
  const title = automatic
    ? t('fastest_server')
    : (visibleName(activeNode?.name) ?? `${countryName(activeLocation!.flagCode, activeLocation!.country)} ${t('fastest_server')}`);
  const flag = automatic ? firstThree[0]?.code : activeLocation!.flagCode || activeLocation!.id;

  let body = null;
  if (connectionState === 'disconnected') {
    body = (
      <motion.div key="disconnected" {...fade} className="flex flex-col items-center gap-4">
        <div role="status" aria-live="polite" className="flex items-center gap-3">
          <Flag code={flag} />
          <h2 className="text-xl font-semibold" data-testid="connection-title">
            {title}
          </h2>
        </div>
        {automatic && (
          <div className="flex items-center gap-2 text-xs text-muted-foreground" data-tooltip-row>
            <span>{t('auto_selected_from')}</span>
            {firstThree.length === 0 ? (
              <span>🌐</span>
            ) : (
              <span className="flex items-center gap-1">
                {firstThree.map((country) => (
                  <FlagIcon key={country.code} code={country.code} size={16} />
                ))}
                {rest > 0 && <span>+{rest}</span>}
              </span>
            )}
            <button type="button" aria-label="info" className="flex items-center" {...delayHint.anchorProps} onClick={delayHint.toggle}>
              <Info className="h-3.5 w-3.5" aria-hidden />
            </button>
            {delayHint.bubble}
          </div>
        )}
        {connectionError && <ConnectionFailureNotice failure={connectionError} onRetry={retryConnect} />}
        <GlowBorder color="gradient" animated className="rounded-full">
          <button
            type="button"
            data-testid="connect-button"
            className={`${pill} bg-primary text-primary-foreground hover:bg-primary/90`}
            onClick={() => onConnect()}
          >
            {t('connect')}
          </button>
        </GlowBorder>
      </motion.div>
    );
  } else if (connectionState === 'connecting') {
    body = (
      <motion.div key="connecting" {...fade} aria-busy className="flex flex-col items-center gap-4">
        <div className="flex items-center gap-3">
          <Flag code={flag} />
          <h2 className="text-xl font-semibold" data-testid="connection-title">
            {title}
          </h2>
        </div>
        <p className="text-xs text-muted-foreground">{t('assigning_ip')}</p>
        <button
          type="button"
          disabled
          data-testid="cancel-button"
          className={`${pill} cursor-not-allowed bg-secondary text-secondary-foreground opacity-80`}
          onClick={onCancel}
        >
          <Loader2 className="h-4 w-4 animate-spin" aria-hidden />
          {t('cancel')}
        </button>
      </motion.div>
    );
  } else if (connectionState === 'connected' && shown) {
    body = (
      <motion.div key="connected" {...fade} className="relative flex flex-col items-center gap-4">
        <div className="pointer-events-none absolute -inset-6 -z-10 rounded-3xl bg-accent/10 blur-2xl" />
        <div className="flex items-center gap-3">
          <Flag code={shown.id === 'auto' ? undefined : shown.flagCode || shown.id} />
          <div>
            <h2 className="text-xl font-semibold" data-testid="connection-title">
              {title}
            </h2>
            <p className="text-sm text-muted-foreground" data-testid="connection-country">
              {countryName(shown.flagCode || shown.id, shown.country)}
            </p>
          </div>
        </div>
        {connectionError?.switchFailed && <ConnectionFailureNotice failure={connectionError} onRetry={retryConnect} />}
        {portMove && (
          <p
            role="status"
            data-testid="port-in-use-notice"
            className="flex max-w-[420px] items-start gap-1.5 rounded-lg border border-primary/30 bg-primary/10 px-3 py-1.5 text-xs text-foreground/90"
          >
            <Info className="mt-px h-3.5 w-3.5 shrink-0 text-primary" aria-hidden />
            {fillText(t('mixed_port_moved'), { wanted: portMove.wanted, used: portMove.used })}
          </p>
        )}
        <div className="flex gap-3">
          <button
            type="button"
            data-testid="change-server-button"
            disabled={!onChangeServer}
            className="h-11 w-[180px] rounded-full border border-border bg-secondary/70 text-sm font-medium text-secondary-foreground hover:bg-secondary disabled:opacity-50"
            onClick={onChangeServer}
          >
            {t('change_server')}
          </button>
          <GlowBorder color="accent" animated className="rounded-full">
            <button
              type="button"
              data-testid="disconnect-button"
              className="h-11 w-[180px] rounded-full bg-accent text-sm font-semibold text-accent-foreground hover:bg-accent/90"
              onClick={onDisconnect}
            >
              {t('disconnect')}
            </button>
          </GlowBorder>
        </div>
      </motion.div>
    );
  }

  return (
    <div
      data-testid="connection-card"
      data-state={connectionState}
      // The map keeps the user's marker and the destination out from under the card.
      data-covers-map
      className="absolute top-8 left-1/2 z-10 w-[480px] max-w-[calc(100%-2rem)] -translate-x-1/2 rounded-2xl border border-border/60 bg-card/70 p-6 shadow-xl backdrop-blur-xl empty:hidden"
      hidden={body === null}
    >
      <AnimatePresence mode="wait">{body}</AnimatePresence>
    </div>
  );
}
