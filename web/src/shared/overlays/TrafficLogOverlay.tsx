// The traffic log, summed per UTC day.

import { ArrowDown, ArrowUp, BarChart3, Calendar, Sigma } from 'lucide-react';
import { useCallback, useMemo, useState } from 'react';

import { command, type TrafficLog } from '../../shell/backend';
import { useKeyedText, useLanguage } from '../../shell/i18n/LanguageProvider';
import { formatBytes } from '../formatters';
import { useCacheUpdated } from '../useCacheUpdated';
import { groupTrafficByDay } from './accountData';
import { AccountOverlayFrame } from './AccountOverlayFrame';
import { OverlayList, useOverlayLoad } from './OverlayList';

function Bar({ label, value, scale, className }: { label: string; value: number; scale: number; className: string }) {
  return (
    <div className="flex items-center gap-2 text-xs">
      {/* Two Chinese characters fit in 2 rem; a word of another language gets a wider, shared column. */}
      <span className={`shrink-0 text-muted-foreground ${label.length > 2 ? 'w-20 truncate' : 'w-8'}`}>{label}</span>
      <div className="h-2 flex-1 overflow-hidden rounded-full bg-secondary">
        <div className={`h-full rounded-full ${className}`} style={{ width: `${(value / scale) * 100}%` }} />
      </div>
      <span className="w-20 shrink-0 text-right tabular-nums">{formatBytes(value)}</span>
    </div>
  );
}

export function TrafficLogOverlay({ onClose }: { onClose: () => void }) {
  const { t } = useLanguage();
  const tk = useKeyedText();
  const [rows, setRows] = useState<TrafficLog[]>([]);
  const { loading, setLoading, load } = useOverlayLoad(
    useCallback(async () => {
      setRows(await command('get_traffic_log'));
    }, []),
  );

  useCacheUpdated('traffic_log', (data) => {
    if (Array.isArray(data)) setRows(data as TrafficLog[]);
    setLoading(false);
  });

  const summary = useMemo(() => groupTrafficByDay(rows), [rows]);
  const tiles = [
    { label: t('total_upload'), value: summary.upload, icon: ArrowUp, className: 'text-green-500' },
    { label: t('total_download'), value: summary.download, icon: ArrowDown, className: 'text-blue-500' },
    { label: t('total_traffic'), value: summary.total, icon: Sigma, className: 'text-primary' },
  ];

  return (
    <AccountOverlayFrame icon={BarChart3} title={tk('traffic_logs', '流量记录')} onRefresh={() => void load()} loading={loading} onClose={onClose} testId="traffic-log-overlay">
      <div className="mb-5 grid grid-cols-3 gap-3">
        {tiles.map(({ label, value, icon: Icon, className }) => (
          <div key={label} className="rounded-xl border border-border bg-secondary/40 p-3">
            <p className="flex items-center gap-1 text-xs text-muted-foreground">
              <Icon className={`h-3.5 w-3.5 ${className}`} aria-hidden />
              {label}
            </p>
            <p className={`mt-1 text-base font-bold tabular-nums ${label === t('total_traffic') ? 'text-primary' : ''}`}>{formatBytes(value)}</p>
          </div>
        ))}
      </div>
      <OverlayList
        loading={loading}
        empty={summary.days.length === 0}
        placeholders={3}
        placeholderClassName="h-24 animate-pulse rounded-xl bg-secondary/60"
        emptyView={<p className="py-12 text-center text-sm text-muted-foreground">{t('no_traffic_logs')}</p>}
      >
        <ul className="flex flex-col gap-3">
          {summary.days.map((day) => (
            <li key={day.date} className="rounded-xl border border-border bg-card/60 p-4" data-traffic-day={day.date}>
              <div className="mb-2 flex items-center justify-between text-sm">
                <span className="flex items-center gap-2">
                  <Calendar className="h-4 w-4 text-muted-foreground" aria-hidden />
                  <span className="font-medium">{day.date}</span>
                  <span className="text-muted-foreground">({day.dateLabel})</span>
                </span>
                <span className="font-semibold tabular-nums">{formatBytes(day.total)}</span>
              </div>
              <div className="flex flex-col gap-1.5">
                <Bar label={tk('upload', '上传')} value={day.upload} scale={summary.scale} className="bg-green-500" />
                <Bar label={tk('download', '下载')} value={day.download} scale={summary.scale} className="bg-blue-500" />
              </div>
            </li>
          ))}
        </ul>
      </OverlayList>
    </AccountOverlayFrame>
  );
}

export default TrafficLogOverlay;
