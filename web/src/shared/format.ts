// Small shared texts and class-name joining.

import { clsx, type ClassValue } from 'clsx';
import { twMerge } from 'tailwind-merge';

import type { IpInfo } from '../shell/backend';
import { formatDays } from '../shell/i18n/intl';
import { lookupText } from '../shell/i18n/translations';

export interface LocationChoice {
  id: string;
  country: string;
  flagCode: string;
}

export const AUTO_LOCATION: Readonly<LocationChoice> = Object.freeze({ id: 'auto', country: 'Auto', flagCode: '⚡' });

const IPV4 = /^\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3}$/;

export function maskIp(address: string | null | undefined, mode: 'partial' | 'full' = 'partial'): string {
  if (!address) return '...';
  if (IPV4.test(address)) {
    if (mode === 'full') return '***.***.***.***';
    const [a, b] = address.split('.');
    return `${a}.${b}.***.***`;
  }
  if (address.includes(':')) {
    if (mode === 'full') return '****:****:****:****';
    const [a, b] = address.split(':');
    return `${a}:${b}:****:****`;
  }
  return address;
}

/** Where an automatic connection really went, once the proxy IP is known. */
export function resolveDisplayLocation(
  location: LocationChoice | null | undefined,
  ip: Partial<IpInfo> | null | undefined,
): LocationChoice | undefined {
  if (!location) return undefined;
  if (location.id === 'auto' && ip?.countryCode) {
    return { id: ip.countryCode, country: ip.country || ip.countryCode, flagCode: ip.countryCode };
  }
  return location;
}

/** Hours (unbounded), minutes and seconds, each at least two digits. */
export function formatTime(seconds: number): string {
  const whole = Math.max(0, Math.floor(seconds));
  const pad = (n: number) => String(n).padStart(2, '0');
  return `${pad(Math.floor(whole / 3600))}:${pad(Math.floor((whole % 3600) / 60))}:${pad(whole % 60)}`;
}

export function mergeClassNames(...parts: ClassValue[]): string {
  return twMerge(clsx(parts));
}

const BYTE_UNITS: readonly [number, string][] = [
  [1024 ** 4, 'TB'],
  [1024 ** 3, 'GB'],
  [1024 ** 2, 'MB'],
  [1024, 'KB'],
];

/** Bytes in the largest binary unit they reach, two decimals above plain bytes. */
export function formatBytes(bytes: number | null | undefined): string {
  const value = Number.isFinite(bytes) ? Math.max(0, bytes as number) : 0;
  for (const [size, unit] of BYTE_UNITS) {
    if (value >= size) return `${(value / size).toFixed(2)} ${unit}`;
  }
  return `${Math.floor(value)} B`;
}

/**
 * A figure of the account record as the screens read it: a number, or null where the record does
 * not carry one. A TV signed in by pairing knows the e-mail and the subscription token and none
 * of the account's figures: a screen says they are not known rather than show 0 (an account with
 * 86.5 GB left read "0 B remaining").
 */
export function knownFigure(value: unknown): number | null {
  const number = typeof value === 'string' && value.trim() !== '' ? Number(value) : value;
  return typeof number === 'number' && Number.isFinite(number) ? number : null;
}

export interface TrafficFigures {
  used: number | null;
  total: number | null;
  remaining: number | null;
  /** Share of the allowance used, 0 to 100; 0 without an allowance. */
  percent: number | null;
}

/** Traffic used (upload and download) of the allowance and what is left; each null when the record lacks a figure it is made of. */
export function trafficFigures(user: { upload_traffic?: unknown; download_traffic?: unknown; transfer_enable?: unknown }): TrafficFigures {
  const upload = knownFigure(user.upload_traffic);
  const download = knownFigure(user.download_traffic);
  const total = knownFigure(user.transfer_enable);
  const used = upload === null || download === null ? null : upload + download;
  if (used === null || total === null) return { used, total, remaining: null, percent: null };
  return { used, total, remaining: Math.max(0, total - used), percent: total > 0 ? Math.min(100, (used / total) * 100) : 0 };
}

/** Whether the record says when the plan ends, "never" (null or 0) included; one built from a pairing does not (no `expired_at`). */
export function expiryKnown(user: { expired_at?: number | null }): boolean {
  return user.expired_at !== undefined;
}

/**
 * Whole days until the plan ends, a day begun counting as a day (a 30-day plan bought a minute
 * ago has 30 left, one ending tonight has 1); null when it never ends (no end, or 0). Every
 * screen that counts the days left counts them here, so no two of them differ by one. (Whether
 * the end is known at all is `expiryKnown`.)
 */
export function daysLeft(expiredAt: number | null | undefined, nowMs: number = Date.now()): number | null {
  if (!expiredAt) return null;
  return Math.max(0, Math.ceil((expiredAt * 1000 - nowMs) / 86_400_000));
}

/** The subscription's end as the account screens show it, in whole days left; null or 0 means it never ends, undefined that the record does not say. */
export function formatExpiry(expiredAt: number | null | undefined, language: string, nowMs: number = Date.now()): string {
  if (expiredAt === undefined) return lookupText('unknown', language);
  const days = daysLeft(expiredAt, nowMs);
  if (days === null) return lookupText('never_expires', language);
  if ((expiredAt as number) * 1000 < nowMs) return lookupText('expired', language);
  return formatDays(days, language);
}

// Characters that act instead of showing: C0 and C1 controls (the escape of a terminal colour
// sequence among them), DEL, the bidirectional embeddings, overrides, isolates and marks (U+202E
// can turn "gpj.exe" into "exe.jpg"), and the line and paragraph separators. Joiners stay: flags
// and emoji sequences need them.
const ACTING_CHARACTERS = /[\u0000-\u001f\u007f-\u009f\u061c\u200e\u200f\u2028-\u202e\u2066-\u2069]/g;

/**
 * A name from a subscription or the core (node, group, chain) as the pages show it: every acting
 * character written out as "\u{hex}", so a name can neither reorder the text around it nor pass
 * for another. The name itself stays as it is wherever it identifies the node.
 */
export function visibleName(name: string): string;
export function visibleName(name: string | null | undefined): string | undefined;
export function visibleName(name: string | null | undefined): string | undefined {
  if (name === null || name === undefined) return undefined;
  return name.replace(ACTING_CHARACTERS, (character) => `\\u{${character.codePointAt(0)!.toString(16)}}`);
}
