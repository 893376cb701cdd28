// The compact frame's full-screen sheet about the current connection: where it goes, the two
// addresses, the live speeds with their chart, and the connection's particulars.

import { ArrowRight, ChevronLeft, Clock, Globe, Lock, MapPin, Server, type LucideIcon } from 'lucide-react';
import { motion } from 'motion/react';
import { lazy, Suspense, useEffect, useState } from 'react';

import { command, subscribe, type IpInfo, type NodeEntry } from '../../shell/backend';
import { useLanguage } from '../../shell/i18n/LanguageProvider';
import { useCountryName } from '../useCountryName';
import { LookupValue, useConnectionFeedback } from '../connection/feedback';
import { FlagIcon } from '../FlagIcon';
import { maskIp, mergeClassNames, visibleName, type LocationChoice } from '../format';
import { appendSpeed, formatDuration, formatSpeed, initialSpeedSeries, type SpeedPoint } from './speedSeries';

const SpeedChart = lazy(() => import('./SpeedChart'));

export interface ConnectionDetailsSheetProps {
  onClose: () => void;
  connectionTime: number;
  realIp?: Partial<IpInfo> | null;
  proxyIp?: Partial<IpInfo> | null;
  activeLocation?: LocationChoice | null;
  activeNode?: Pick<NodeEntry, 'name' | 'protocol'> | null;
  isConnected: boolean;
}

function DetailRow({ icon: Icon, label, value, last }: { icon: LucideIcon; label: string; value: string; last?: boolean }) {
  return (
    <div className={mergeClassNames('flex items-center gap-3 py-3', !last && 'border-b border-border')}>
      <Icon className="h-4 w-4 shrink-0 text-muted-foreground" aria-hidden />
      <span className="text-sm text-muted-foreground">{label}</span>
      <span className="ml-auto min-w-0 truncate text-right text-sm font-medium">{value}</span>
    </div>
  );
}

/** The live speeds from `traffic-update` while the sheet is open; the event stream stays running. */
function useLiveSpeeds() {
  const [series, setSeries] = useState<SpeedPoint[]>(initialSpeedSeries);
  const [latest, setLatest] = useState({ upload: 0, download: 0 });

  useEffect(() => {
    command('start_traffic_events').catch(() => undefined);
    return subscribe('traffic-update', (event) => {
      const upload = Number(event.payload?.upload_speed) || 0;
      const download = Number(event.payload?.download_speed) || 0;
      setLatest({ upload, download });
      setSeries((current) => appendSpeed(current, upload, download, Date.now()));
    });
  }, []);

  return { series, latest };
}

export function ConnectionDetailsSheet({
  onClose,
  connectionTime,
  realIp,
  proxyIp,
  activeLocation,
  activeNode,
  isConnected,
}: ConnectionDetailsSheetProps) {
  const { t } = useLanguage();
  const countryName = useCountryName();
  const shownCountry = activeLocation ? countryName(activeLocation.flagCode, activeLocation.country) : '';
  const { series, latest } = useLiveSpeeds();
  const vpnIp = maskIp(proxyIp?.ip, 'partial');
  const { realIpLookup, proxyIpLookup, retryIpLookup } = useConnectionFeedback();

  return (
    <motion.div
      className="fixed inset-0 z-50 flex flex-col bg-background text-foreground"
      initial={{ y: '100%' }}
      animate={{ y: 0 }}
      exit={{ y: '100%' }}
      transition={{ type: 'spring', damping: 30, stiffness: 300, mass: 0.8 }}
      data-testid="connection-details"
    >
      <header className="flex h-14 shrink-0 items-center justify-between px-4">
        <button
          type="button"
          aria-label={t('back')}
          onClick={onClose}
          className="flex h-9 w-9 items-center justify-center rounded-full bg-secondary text-foreground hover:bg-secondary/80"
        >
          <ChevronLeft className="h-5 w-5" aria-hidden />
        </button>
        <h2 className="text-base font-semibold">{t('connection_details')}</h2>
        <span className="h-9 w-9" aria-hidden />
      </header>

      <div className="flex-1 space-y-4 overflow-y-auto px-4 pb-6">
        <div className="flex items-center gap-3 rounded-2xl border border-border bg-card p-4">
          {activeLocation?.flagCode ? (
            <FlagIcon code={activeLocation.flagCode} size={40} />
          ) : (
            <span className="flex h-10 w-10 items-center justify-center rounded-xl bg-muted">
              <Globe className="h-5 w-5 text-muted-foreground" aria-hidden />
            </span>
          )}
          <div className="min-w-0 flex-1">
            <p className="truncate text-sm font-semibold">{shownCountry || t('no_server_selected')}</p>
            {activeNode?.name && <p className="max-w-[180px] truncate text-xs text-muted-foreground">{visibleName(activeNode.name)}</p>}
          </div>
          {isConnected ? (
            <span className="flex shrink-0 items-center gap-1.5 rounded-full bg-green-500/10 px-2.5 py-1 text-xs font-medium text-green-500">
              <span className="h-1.5 w-1.5 animate-pulse rounded-full bg-green-500" />
              {t('connected_status')}
            </span>
          ) : (
            <span className="shrink-0 rounded-full bg-muted px-2.5 py-1 text-xs font-medium text-muted-foreground">{t('disconnected_status')}</span>
          )}
        </div>

        <div className="flex items-center gap-3 rounded-2xl border border-border bg-card p-4">
          <div className="min-w-0 flex-1">
            <p className="text-xs text-muted-foreground">{t('local_ip')}</p>
            <p className="truncate font-mono text-sm">
              <LookupValue value={realIp?.ip ? maskIp(realIp.ip, 'partial') : null} lookup={realIpLookup} onRetry={retryIpLookup} testId="details-local-ip" />
            </p>
          </div>
          <ArrowRight className="h-4 w-4 shrink-0 text-muted-foreground" aria-hidden />
          <div className="min-w-0 flex-1 text-right">
            <p className="text-xs text-muted-foreground">{t('vpn_ip')}</p>
            {isConnected && !proxyIp?.ip && proxyIpLookup === 'failed' ? (
              <p className="flex justify-end font-mono text-sm">
                <LookupValue value={null} lookup="failed" onRetry={retryIpLookup} testId="details-vpn-ip" />
              </p>
            ) : (
              <p className="truncate font-mono text-sm" data-testid="details-vpn-ip">{vpnIp === '...' ? t('fetching') : vpnIp}</p>
            )}
          </div>
        </div>

        <div className="space-y-3 rounded-2xl border border-border bg-card p-4">
          <h3 className="text-sm font-semibold">{t('realtime_speed')}</h3>
          <div className="grid grid-cols-2 gap-3">
            <div className="rounded-xl bg-green-500/10 p-3">
              <p className="text-xs text-green-500">{t('download')}</p>
              <p className="font-mono text-base font-semibold text-green-500" data-testid="details-download">{formatSpeed(latest.download)}</p>
            </div>
            <div className="rounded-xl bg-purple-500/10 p-3">
              <p className="text-xs text-purple-500">{t('upload')}</p>
              <p className="font-mono text-base font-semibold text-purple-500" data-testid="details-upload">{formatSpeed(latest.upload)}</p>
            </div>
          </div>
          <div className="h-40" data-testid="details-chart">
            <Suspense fallback={null}>
              <SpeedChart series={series} />
            </Suspense>
          </div>
        </div>

        <div className="rounded-2xl border border-border bg-card px-4">
          <DetailRow icon={Clock} label={t('connection_duration')} value={formatDuration(connectionTime, t)} />
          <DetailRow icon={MapPin} label={t('location')} value={shownCountry || '-'} />
          <DetailRow icon={Globe} label={t('city_node')} value={proxyIp?.city || activeLocation?.id || '-'} />
          <DetailRow icon={Server} label={t('server')} value={visibleName(activeNode?.name) || '-'} />
          <DetailRow icon={Lock} label={t('encryption_protocol')} value={activeNode?.protocol ? activeNode.protocol.toUpperCase() : '-'} last />
        </div>
      </div>
    </motion.div>
  );
}

export default ConnectionDetailsSheet;
