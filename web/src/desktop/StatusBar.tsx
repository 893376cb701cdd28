// The bar at the bottom of the centre column: the direct address while unprotected; the
// protected time, the proxy address and the live traffic once connected. While an attempt runs
// it says so and counts nothing: it follows the same state as the connection card.

import type { ReactNode } from 'react';

import type { IpInfo, NodeEntry } from '../shell/backend';
import { useLanguage } from '../shell/i18n/LanguageProvider';
import { LookupValue, useConnectionFeedback } from '../shared/connection/feedback';
import type { ConnectionState, LookupState } from '../shared/connection/useConnection';
import { formatTime, maskIp, type LocationChoice } from '../shared/format';
import { useConnectionClock } from '../shared/connection/useConnectionClock';
import { useCountryName } from '../shared/useCountryName';
import { TrafficGraph } from './TrafficGraph';

export interface StatusBarProps {
  connectionState: ConnectionState;
  /** When the connection was made (`Date.now()`), null while not connected. */
  connectedSince: number | null;
  realIp: IpInfo | null;
  proxyIp: IpInfo | null;
  activeLocation?: LocationChoice;
  activeNode?: NodeEntry;
}

// Labels and values wrap between words only: a word that does not fit (a provider's name, which
// is the outside world's) is cut with an ellipsis, its whole text in its title.
function Column({ label, children, wide }: { label: string; children: ReactNode; wide?: boolean }) {
  return (
    <div className={`flex min-w-0 flex-col gap-1 ${wide ? 'max-w-[200px]' : ''}`}>
      <span className="text-xs font-medium tracking-wide text-muted-foreground uppercase">{label}</span>
      {children}
    </div>
  );
}

const VALUE = 'text-sm font-medium';
// A value of the outside world (a provider's name): a word longer than its column is cut.
const CUT_VALUE = `${VALUE} line-clamp-2 overflow-hidden text-ellipsis [overflow-wrap:normal]`;

// The bar changes every second while connected (the clock, the traffic figures and graph). Its
// box does not depend on what it holds, so it is a layout and paint boundary: a changed figure
// lays out and repaints the bar alone, never the rest of the screen. Nothing lies behind it but
// the page's own background, so it has no backdrop blur, which would be drawn again under every
// changed digit without a GPU. It is also the container its layout follows: in a centre column
// narrower than the one row of status, addresses and graph needs (a small window at the zoom's
// floor), the status goes above the addresses and the graph is left out, so nothing runs under
// the side rail.
const FRAME = 'h-[120px] border-t border-border/60 bg-card/60 [contain:strict] @container';

export function StatusBar({ connectionState, connectedSince, realIp, proxyIp, activeLocation, activeNode }: StatusBarProps) {
  const { t } = useLanguage();
  const { realIpLookup, proxyIpLookup, retryIpLookup } = useConnectionFeedback();
  const connected = connectionState === 'connected';
  const connectionTime = useConnectionClock(connected ? connectedSince : null);
  const field = (testId: string, value: string | null | undefined, lookup: LookupState) => (
    <LookupValue className={VALUE} value={value} lookup={lookup} onRetry={retryIpLookup} testId={testId} />
  );
  const countryName = useCountryName();
  if (connectionState === 'disconnected') {
    return (
      <footer data-testid="status-bar" data-state="disconnected" className={FRAME}>
        <div className="flex h-full flex-col justify-center gap-3 px-6 @max-[42rem]:gap-2 @max-[42rem]:px-4">
          <div className="flex min-w-0 items-center gap-2 text-sm">
            <span className="h-2 w-2 shrink-0 rounded-full bg-red-500 shadow-[0_0_8px_2px_rgba(239,68,68,0.5)]" />
            <span className="shrink-0 font-bold text-red-500">{t('unprotected')}</span>
            <span className="min-w-0 text-muted-foreground">• {t('encrypt_activity')}</span>
          </div>
          {/* The address and the country keep their longest word; the provider takes the rest. */}
          <div className="grid grid-cols-[minmax(min-content,1fr)_minmax(min-content,1fr)_minmax(0,1fr)] gap-6 @max-[42rem]:gap-4">
            <Column label={t('your_ip')}>{field('real-ip', realIp?.ip ? maskIp(realIp.ip) : null, realIpLookup)}</Column>
            <Column label={t('country')}>
              {field('real-country', (realIp?.country && countryName(realIp.countryCode, realIp.country)) || realIp?.countryCode, realIpLookup)}
            </Column>
            <Column label={t('provider')} wide>
              <LookupValue className={CUT_VALUE} value={realIp?.isp} lookup={realIpLookup} onRetry={retryIpLookup} testId="real-provider" fullText />
            </Column>
          </div>
        </div>
      </footer>
    );
  }
  // Only a finished attempt has an address to look up through the proxy.
  const proxyLookup: LookupState = connected ? proxyIpLookup : 'pending';
  return (
    <footer data-testid="status-bar" data-state={connectionState} className={FRAME}>
      <div className="flex h-full items-center gap-4 px-6 @max-[42rem]:flex-col @max-[42rem]:items-start @max-[42rem]:justify-center @max-[42rem]:gap-2 @max-[42rem]:px-4">
        <div className="flex shrink-0 flex-col gap-1 @max-[42rem]:flex-row @max-[42rem]:items-center @max-[42rem]:gap-3">
          {connected ? (
            <>
              <div className="flex items-center gap-2">
                <span className="animate-pulse-dot h-2 w-2 rounded-full bg-accent" />
                <span className="text-sm font-bold" data-testid="status-label">
                  {t('protected')}
                </span>
              </div>
              <span className="font-mono text-sm tabular-nums" data-testid="connection-time">
                {formatTime(connectionTime)}
              </span>
            </>
          ) : (
            <div className="flex items-center gap-2">
              <span className="h-2 w-2 animate-pulse rounded-full bg-primary" />
              <span className="text-sm font-bold text-primary" data-testid="status-label">
                {t('connecting_status')}
              </span>
            </div>
          )}
        </div>
        <div className="h-12 w-px shrink-0 bg-border @max-[42rem]:hidden" />
        {/* Columns of fixed width, so the graph beside them keeps its width as the figures arrive; each
            holds its 12 px label and a country name of one long word (a wider one widens its column),
            and a longer name wraps between its words. */}
        <div className="grid shrink-0 grid-cols-[minmax(min-content,7.5rem)_minmax(min-content,8rem)_minmax(min-content,5.5rem)] gap-3">
          <Column label={t('vpn_ip')}>{field('proxy-ip', proxyIp?.ip ? maskIp(proxyIp.ip) : null, proxyLookup)}</Column>
          <Column label={t('country')}>
            {field(
              'proxy-country',
              (proxyIp?.country && countryName(proxyIp.countryCode, proxyIp.country)) ||
                proxyIp?.countryCode ||
                (activeLocation?.country && countryName(activeLocation.flagCode, activeLocation.country)),
              proxyLookup,
            )}
          </Column>
          <Column label={t('protocol')}>
            <span className={VALUE} data-testid="protocol">
              {activeNode?.protocol ? activeNode.protocol.toUpperCase() : t('auto_choice')}
            </span>
          </Column>
        </div>
        <div className="h-12 w-px shrink-0 bg-border @max-[42rem]:hidden" />
        <div className="flex min-w-0 flex-1 self-stretch @max-[42rem]:hidden">
          <TrafficGraph isConnected={connected} tick={connectionTime} />
        </div>
      </div>
    </footer>
  );
}
