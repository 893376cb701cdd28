// The traffic graph's numbers: a fixed window of 120 samples in KB/s, a slowly falling scale
// peak, and the proxy-only speeds computed from the core's connection counters.

import type { ConnectionInfo } from '../shell/backend';

export const SAMPLE_COUNT = 120;
export const INITIAL_PEAK = 100;

export interface TrafficSample {
  time: number;
  upload: number;
  download: number;
}

export interface Speeds {
  upload: number;
  download: number;
}

export type Counters = Map<string, { upload: number; download: number }>;

export function zeroSamples(): TrafficSample[] {
  return Array.from({ length: SAMPLE_COUNT }, (_, index) => ({ time: index, upload: 0, download: 0 }));
}

export function pushSample(samples: readonly TrafficSample[], sample: TrafficSample): TrafficSample[] {
  const next = samples.slice(samples.length >= SAMPLE_COUNT ? samples.length - SAMPLE_COUNT + 1 : 0);
  next.push(sample);
  return next;
}

export function nextPeak(peak: number, speeds: Speeds): number {
  return Math.max(0.99 * peak, Math.max(speeds.upload, speeds.download));
}

export function axisTop(peak: number): number {
  return Math.max(100, 2 * peak);
}

const leavesThroughProxy = (chains: readonly string[] | undefined) =>
  Array.isArray(chains) && chains.length > 0 && !chains.some((hop) => hop.toUpperCase() === 'DIRECT');

/**
 * Speeds of the proxied connections only: the growth of each connection's byte counters since
 * the previous computation. A connection's first appearance adds nothing; counters that went
 * back (a reused id) add nothing either.
 */
export function proxySpeeds(
  connections: readonly Pick<ConnectionInfo, 'id' | 'chains' | 'upload' | 'download'>[],
  previous: Counters,
): { speeds: Speeds; counters: Counters } {
  const counters: Counters = new Map();
  let upload = 0;
  let download = 0;
  for (const connection of connections) {
    if (!leavesThroughProxy(connection.chains)) continue;
    counters.set(connection.id, { upload: connection.upload, download: connection.download });
    const before = previous.get(connection.id);
    if (before) {
      upload += Math.max(0, connection.upload - before.upload);
      download += Math.max(0, connection.download - before.download);
    }
  }
  return { speeds: { upload: (upload / 1024) * 2, download: (download / 1024) * 2 }, counters };
}
