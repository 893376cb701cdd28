// The compact home tab's account card: traffic used of the plan, what is left, days left.

import { ChevronRight } from 'lucide-react';
import { motion } from 'motion/react';

import type { UserInfo } from '../../shell/backend';
import { useLanguage } from '../../shell/i18n/LanguageProvider';
import { daysLeft, expiryKnown, mergeClassNames, trafficFigures } from '../format';

const TRAFFIC_UNITS = ['B', 'KB', 'MB', 'GB', 'TB'];

/** Bytes with two decimals in the largest unit reached (512 bytes read "512.00 B"); TB is the last unit. */
export function formatTraffic(bytes: number | null | undefined): string {
  const value = Number(bytes);
  if (!Number.isFinite(value) || value <= 0) return '0 B';
  const index = Math.min(TRAFFIC_UNITS.length - 1, Math.max(0, Math.floor(Math.log(value) / Math.log(1024))));
  return `${(value / 1024 ** index).toFixed(2)} ${TRAFFIC_UNITS[index]}`;
}

// The days left ("∞" when the plan never ends) as every account screen counts them, and the
// traffic figures every account screen reads.
export { daysLeft, trafficFigures } from '../format';

/** A figure the record does not carry, in a cell too narrow for the word. */
export const NOT_KNOWN = '—';

export function usageColour(percent: number): string {
  if (percent > 90) return 'bg-red-500';
  if (percent > 70) return 'bg-yellow-500';
  return 'bg-accent';
}

export interface TrafficCardProps {
  user: UserInfo | null | undefined;
  sessionBytes?: number;
  onClick?: () => void;
}

export function TrafficCard({ user, sessionBytes = 0, onClick }: TrafficCardProps) {
  const { t } = useLanguage();
  if (!user) return null;
  const figures = trafficFigures(user);
  const days = daysLeft(user.expired_at);
  // What the record does not carry reads "—" (not known), never 0 or "∞".
  const shown = (bytes: number | null) => (bytes === null ? NOT_KNOWN : formatTraffic(bytes));
  const cells: [string, string, string][] = [
    ['remaining', shown(figures.remaining), t('remaining_traffic')],
    ['days-left', !expiryKnown(user) ? NOT_KNOWN : days === null ? '∞' : String(days), t('remaining_days')],
    ['session', formatTraffic(sessionBytes), t('session_usage')],
  ];
  return (
    <button
      type="button"
      data-testid="traffic-card"
      // Opaque: the map's camera keeps its markers out from under it when the frame leaves room.
      data-covers-map="if-room"
      onClick={onClick}
      className="pointer-events-auto w-full rounded-2xl border border-border bg-card p-4 text-left text-card-foreground shadow-lg"
    >
      <div className="flex items-center justify-between gap-2">
        <span className="text-sm font-semibold">{t('traffic_usage')}</span>
        <span className="flex min-w-0 items-center gap-1 text-xs text-muted-foreground">
          <span className="truncate">{user.plan_name || t('free_plan')}</span>
          <ChevronRight className="h-4 w-4 shrink-0" aria-hidden />
        </span>
      </div>
      <div className="mt-2 flex items-center justify-between gap-2 text-xs text-muted-foreground">
        <span>
          {t('used')} <span className="font-medium text-foreground">{shown(figures.used)}</span>
        </span>
        <span>
          {t('total')} <span className="font-medium text-foreground">{shown(figures.total)}</span>
        </span>
      </div>
      {figures.percent !== null && (
        <div className="mt-2 h-1.5 w-full overflow-hidden rounded-full bg-secondary">
          <motion.div
            data-testid="traffic-bar"
            data-percent={figures.percent.toFixed(1)}
            className={mergeClassNames('h-full rounded-full', usageColour(figures.percent))}
            initial={{ width: 0 }}
            animate={{ width: `${figures.percent}%` }}
            transition={{ duration: 0.5 }}
          />
        </div>
      )}
      <div className="mt-3 grid grid-cols-3 gap-2">
        {cells.map(([id, value, label]) => (
          <div key={id} className="min-w-0 rounded-xl bg-secondary/60 px-2 py-2 text-center">
            <div data-testid={`traffic-${id}`} className="truncate text-sm font-semibold">
              {value}
            </div>
            {/* Wraps between its words in a narrow window ("Остаток трафика") rather than lose its end. */}
            <div className="text-[10px] leading-tight text-muted-foreground">{label}</div>
          </div>
        ))}
      </div>
    </button>
  );
}
