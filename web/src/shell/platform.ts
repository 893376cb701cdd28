// What the back end reports about the device, the page classes derived from it, and the choice
// of layout. On Windows the back end always reports a desktop.

import { command, type PlatformInfo } from './backend';

export type { PlatformInfo };

export type LayoutKind = 'desktop' | 'mobile' | 'tv';

/** Used whenever the back end cannot answer (a plain browser, an unknown command, a failure). */
export const DEFAULT_PLATFORM_INFO: Readonly<PlatformInfo> = Object.freeze({
  platform: 'desktop',
  os: 'linux',
  arch: '',
  version: '',
  isMobile: false,
  isTv: false,
  isDesktop: true,
});

/** The record of an answer to `get_platform_info`, or the default one; never rejects. */
export async function platformInfoFrom(answer: Promise<PlatformInfo>): Promise<PlatformInfo> {
  try {
    const info = await answer;
    if (info !== null && typeof info === 'object') return info;
  } catch {
    // fall through to the default record
  }
  return { ...DEFAULT_PLATFORM_INFO };
}

/** Asks the back end every time (nothing cached); never rejects. */
export function loadPlatformInfo(): Promise<PlatformInfo> {
  return platformInfoFrom(command('get_platform_info'));
}

export const isDesktopPlatform = (info: PlatformInfo): boolean => info.platform === 'desktop';
export const isMacPlatform = (info: PlatformInfo): boolean => info.os === 'macos';
export const isAndroidPlatform = (info: PlatformInfo): boolean => info.os === 'android' || info.os === 'android-tv';

const PLATFORM_CLASSES = [
  'platform-android',
  'platform-ios',
  'platform-macos',
  'platform-windows',
  'platform-linux',
  'platform-tv',
];

/** Marks the document element with the platform; the style sheet keys the background on it. */
export function applyPlatformClasses(info: PlatformInfo | null | undefined, root: HTMLElement = document.documentElement): void {
  root.classList.remove(...PLATFORM_CLASSES);
  if (!info) return;
  root.classList.add(`platform-${info.os === 'android-tv' ? 'android' : info.os}`);
  if (info.platform === 'tv' || info.os === 'android-tv') root.classList.add('platform-tv');
}

/** Only `platform` decides; `os` plays no part. */
export function chooseLayout(info: PlatformInfo): LayoutKind {
  if (info.platform === 'tv') return 'tv';
  if (info.platform === 'mobile') return 'mobile';
  return 'desktop';
}
