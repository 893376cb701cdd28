// How the account screens write amounts, traffic, times and expiry. Amounts come from the panel
// in fen, plan traffic in GB, user traffic in bytes, times in Unix seconds.

export { formatBytes, formatExpiry } from './format';

/** Fen as yuan: 1990 reads "¥19.90". */
export function formatPrice(fen: number): string {
  return `¥${(fen / 100).toFixed(2)}`;
}

/** A plan's traffic, given in GB. */
export function formatPlanTraffic(gb: number): string {
  return gb >= 1024 ? `${(gb / 1024).toFixed(2)} TB` : `${gb} GB`;
}

/** Local date and time, always in the Chinese form whatever language the page shows. */
export function formatDateTime(seconds: number): string {
  return new Date(seconds * 1000).toLocaleString('zh-CN');
}
