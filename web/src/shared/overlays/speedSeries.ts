// The connection details' speed series and the texts it is shown with.

export interface SpeedPoint {
  time: number;
  upload: number;
  download: number;
}

export const SPEED_SERIES_LENGTH = 60;

/** The flat start: 60 points at zero, timed 0..59. */
export function initialSpeedSeries(): SpeedPoint[] {
  return Array.from({ length: SPEED_SERIES_LENGTH }, (_, time) => ({ time, upload: 0, download: 0 }));
}

/** The series with one new event's speeds (bytes per second) appended and the oldest dropped. */
export function appendSpeed(series: readonly SpeedPoint[], uploadBps: number, downloadBps: number, now: number): SpeedPoint[] {
  return [...series.slice(1), { time: now, upload: uploadBps / 1024, download: downloadBps / 1024 }];
}

export function formatSpeed(bytesPerSecond: number): string {
  const value = Number.isFinite(bytesPerSecond) ? Math.max(0, bytesPerSecond) : 0;
  if (value < 1024) return `${Math.round(value)} B/s`;
  if (value < 1_048_576) return `${(value / 1024).toFixed(1)} kB/s`;
  return `${(value / 1_048_576).toFixed(1)} MB/s`;
}

/** The connection's duration in two units: hours and minutes from an hour on, else minutes and seconds. */
export function formatDuration(seconds: number, t: (key: string) => string): string {
  const whole = Math.max(0, Math.floor(seconds));
  const h = Math.floor(whole / 3600);
  const m = Math.floor((whole % 3600) / 60);
  const s = whole % 60;
  return h > 0 ? `${h} ${t('hours')} ${m} ${t('minutes')}` : `${m} ${t('minutes')} ${s} ${t('seconds')}`;
}
