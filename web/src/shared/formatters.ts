// How the account screens write amounts, traffic, times and expiry. Amounts come from the panel
// in fen, plan traffic in GB, user traffic in bytes, times in Unix seconds.

const KB = 1024;
const MB = KB * 1024;
const GB = MB * 1024;
const TB = GB * 1024;

/** Fen as yuan: 1990 reads "¥19.90". */
export function formatPrice(fen: number): string {
  return `¥${(fen / 100).toFixed(2)}`;
}

/** A plan's traffic, given in GB. */
export function formatPlanTraffic(gb: number): string {
  return gb >= 1024 ? `${(gb / 1024).toFixed(2)} TB` : `${gb} GB`;
}

export function formatBytes(bytes: number): string {
  if (bytes >= TB) return `${(bytes / TB).toFixed(2)} TB`;
  if (bytes >= GB) return `${(bytes / GB).toFixed(2)} GB`;
  if (bytes >= MB) return `${(bytes / MB).toFixed(2)} MB`;
  if (bytes >= KB) return `${(bytes / KB).toFixed(2)} KB`;
  return `${Math.trunc(bytes)} B`;
}

/** Local date and time, always in the Chinese form whatever language the page shows. */
export function formatDateTime(seconds: number): string {
  return new Date(seconds * 1000).toLocaleString('zh-CN');
}

/** Null, undefined and 0 all mean the account never expires. */
export function formatExpiry(seconds: number | null | undefined, now: number = Date.now()): string {
  if (!seconds) return '永不过期';
  const left = seconds * 1000 - now;
  if (left < 0) return '已过期';
  return `${Math.floor(left / 86_400_000)}天`;
}
