// The TV's own figures: byte sizes, days to expiry and the connection time.

import { formatShortDate } from '../shell/i18n/intl';

export function formatTvBytes(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1048576) return `${(bytes / 1024).toFixed(1)} KB`;
  if (bytes < 1073741824) return `${(bytes / 1048576).toFixed(1)} MB`;
  return `${(bytes / 1073741824).toFixed(2)} GB`;
}

export function daysLeft(expiredAt: number, nowMs: number = Date.now()): number {
  return Math.ceil((expiredAt - nowMs / 1000) / 86400);
}

/** "h:mm:ss" from one hour on, else "m:ss". */
export function formatConnectionTime(seconds: number): string {
  const whole = Math.max(0, Math.floor(seconds));
  const hours = Math.floor(whole / 3600);
  const minutes = Math.floor((whole % 3600) / 60);
  const secs = String(whole % 60).padStart(2, '0');
  if (hours > 0) return `${hours}:${String(minutes).padStart(2, '0')}:${secs}`;
  return `${minutes}:${secs}`;
}

/** The expiry date as the language writes a short month and a day ("Jan 17", "1月17日"). */
export function formatExpiryDate(expiredAt: number, language: string): string {
  return formatShortDate(expiredAt, language);
}
