// The bar at the bottom of the centre column: the direct address while unprotected; the
// protected time, the proxy address and the live traffic otherwise.

import type { IpInfo, NodeEntry } from '../shell/backend';
import { useLanguage } from '../shell/i18n/LanguageProvider';
import type { ConnectionState } from '../shared/connection/useConnection';
import { formatTime, maskIp, type LocationChoice } from '../shared/format';
import { useCountryName } from '../shared/useCountryName';
import { TrafficGraph } from './TrafficGraph';

export interface StatusBarProps {
  connectionState: ConnectionState;
  connectionTime: number;
  realIp: IpInfo | null;
  proxyIp: IpInfo | null;
  activeLocation?: LocationChoice;
  activeNode?: NodeEntry;
}

function Column({ label, value, testId, wide }: { label: string; value: string; testId: string; wide?: boolean }) {
  return (
    <div className={`flex min-w-0 flex-col gap-1 ${wide ? 'max-w-[200px]' : ''}`}>
      <span className="text-[10px] font-medium tracking-wider text-muted-foreground uppercase">{label}</span>
      <span className="truncate text-sm font-medium" data-testid={testId} title={value}>
        {value}
      </span>
    </div>
  );
}

export function StatusBar({ connectionState, connectionTime, realIp, proxyIp, activeLocation, activeNode }: StatusBarProps) {
  const { t } = useLanguage();
  const countryName = useCountryName();
  if (connectionState === 'disconnected') {
    return (
      <footer data-testid="status-bar" data-state="disconnected" className="flex h-[120px] flex-col justify-center gap-3 border-t border-border/60 bg-card/60 px-6 backdrop-blur-xl">
        <div className="flex min-w-0 items-center gap-2 text-sm">
          <span className="h-2 w-2 shrink-0 rounded-full bg-red-500 shadow-[0_0_8px_2px_rgba(239,68,68,0.5)]" />
          <span className="shrink-0 font-bold text-red-500">{t('unprotected')}</span>
          <span className="truncate text-muted-foreground">• {t('encrypt_activity')}</span>
        </div>
        <div className="grid grid-cols-3 gap-6">
          <Column label={t('your_ip')} value={maskIp(realIp?.ip)} testId="real-ip" />
          <Column label={t('country')} value={(realIp?.country && countryName(realIp.countryCode, realIp.country)) || realIp?.countryCode || '...'} testId="real-country" />
          <Column label={t('provider')} value={realIp?.isp || '...'} testId="real-provider" wide />
        </div>
      </footer>
    );
  }
  return (
    <footer data-testid="status-bar" data-state={connectionState} className="flex h-[120px] items-center gap-4 border-t border-border/60 bg-card/60 px-6 backdrop-blur-xl">
      <div className="flex shrink-0 flex-col gap-1">
        <div className="flex items-center gap-2">
          <span className="animate-pulse-dot h-2 w-2 rounded-full bg-accent" />
          <span className="text-sm font-bold">{t('protected')}</span>
        </div>
        <span className="font-mono text-sm tabular-nums" data-testid="connection-time">
          {formatTime(connectionTime)}
        </span>
      </div>
      <div className="h-12 w-px shrink-0 bg-border" />
      <div className="grid shrink-0 grid-cols-[minmax(0,7rem)_minmax(0,6rem)_minmax(0,4.5rem)] gap-3">
        <Column label={t('vpn_ip')} value={maskIp(proxyIp?.ip)} testId="proxy-ip" />
        <Column
          label={t('country')}
          value={
            (proxyIp?.country && countryName(proxyIp.countryCode, proxyIp.country)) ||
            proxyIp?.countryCode ||
            (activeLocation?.country && countryName(activeLocation.flagCode, activeLocation.country)) ||
            '...'
          }
          testId="proxy-country"
        />
        <Column label={t('protocol')} value={activeNode?.protocol ? activeNode.protocol.toUpperCase() : 'Auto'} testId="protocol" />
      </div>
      <div className="h-12 w-px shrink-0 bg-border" />
      <TrafficGraph isConnected={connectionState === 'connected'} />
    </footer>
  );
}
