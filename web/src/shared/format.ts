// Small shared texts and class-name joining.

import { clsx, type ClassValue } from 'clsx';
import { twMerge } from 'tailwind-merge';

import type { IpInfo } from '../shell/backend';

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
