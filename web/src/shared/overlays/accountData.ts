// Pure helpers of the account overlays: traffic log days, invite links, notice previews.

import type { TrafficLog } from '../../shell/backend';
import { panelContentText } from '../html/panelContent';

export interface TrafficDay {
  /** The UTC calendar date, "YYYY-MM-DD". */
  date: string;
  /** The local month and day, "M/D". */
  dateLabel: string;
  upload: number;
  download: number;
  total: number;
}

export interface TrafficSummary {
  days: TrafficDay[];
  scale: number;
  upload: number;
  download: number;
  total: number;
}

const pad = (value: number) => String(value).padStart(2, '0');

/** Rows summed per UTC day, newest first; `scale` is the largest day (1 without days). */
export function groupTrafficByDay(rows: readonly TrafficLog[]): TrafficSummary {
  const days = new Map<string, TrafficDay>();
  for (const row of rows) {
    const when = new Date(row.record_at * 1000);
    if (Number.isNaN(when.getTime())) continue;
    const date = `${when.getUTCFullYear()}-${pad(when.getUTCMonth() + 1)}-${pad(when.getUTCDate())}`;
    let day = days.get(date);
    if (!day) {
      day = { date, dateLabel: `${when.getMonth() + 1}/${when.getDate()}`, upload: 0, download: 0, total: 0 };
      days.set(date, day);
    }
    const up = Number(row.u) || 0;
    const down = Number(row.d) || 0;
    day.upload += up;
    day.download += down;
    day.total += up + down;
  }
  const list = [...days.values()].sort((a, b) => (a.date < b.date ? 1 : a.date > b.date ? -1 : 0));
  const scale = list.length === 0 ? 1 : Math.max(...list.map((day) => day.total)) || 1;
  return {
    days: list,
    scale,
    upload: list.reduce((sum, day) => sum + day.upload, 0),
    download: list.reduce((sum, day) => sum + day.download, 0),
    total: list.reduce((sum, day) => sum + day.total, 0),
  };
}

/** The page to send a friend to: the configured app address's origin, else this page's own. */
export function inviteLink(code: string, appUrl: string | null | undefined, pageOrigin: string): string {
  let origin = pageOrigin;
  if (appUrl) {
    try {
      const url = new URL(appUrl);
      if (url.protocol === 'http:' || url.protocol === 'https:') origin = url.origin;
    } catch {
      // not an address: the page's own origin
    }
  }
  return `${origin}/#/register?code=${encodeURIComponent(code)}`;
}

const TAG = /<[a-zA-Z][^>]*>/;

export function isHtmlContent(content: string): boolean {
  return TAG.test(content);
}

/** The two-line preview of a collapsed notice. */
export function noticePreview(content: string): string {
  // What the reader sees of it: its Markdown and HTML rendered, the markup gone.
  const text = panelContentText(content);
  if (isHtmlContent(content)) return `${text.slice(0, 100)}...`;
  return text.length > 100 ? `${text.slice(0, 100)}...` : text;
}
