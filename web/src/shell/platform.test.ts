import { afterEach, beforeEach, describe, expect, it } from 'vitest';

import type { IpcTransport } from './ipc';
import { DEFAULT_PLATFORM_INFO, applyPlatformClasses, chooseLayout, loadPlatformInfo, type PlatformInfo } from './platform';

function info(platform: string, os: string): PlatformInfo {
  return { ...DEFAULT_PLATFORM_INFO, platform, os, isDesktop: platform === 'desktop' };
}

const rootClasses = () => [...document.documentElement.classList].sort();

beforeEach(() => {
  document.documentElement.className = 'platform-ios platform-tv keep-me';
});

afterEach(() => {
  delete window.__PELIO_IPC__;
});

describe('layout choice and platform classes', () => {
  it.each([
    ['desktop', 'windows', 'desktop', ['platform-windows']],
    ['desktop', 'linux', 'desktop', ['platform-linux']],
    ['desktop', 'macos', 'desktop', ['platform-macos']],
    ['tv', 'android-tv', 'tv', ['platform-android', 'platform-tv']],
    ['tv', 'linux', 'tv', ['platform-linux', 'platform-tv']],
    ['mobile', 'ios', 'mobile', ['platform-ios']],
    ['mobile', 'android', 'mobile', ['platform-android']],
    ['mobile', 'android-tv', 'mobile', ['platform-android', 'platform-tv']],
    ['kiosk', 'windows', 'desktop', ['platform-windows']],
  ])('platform %s on %s gives the %s layout and %j', (platform, os, layout, classes) => {
    const record = info(platform, os);
    expect(chooseLayout(record)).toBe(layout);
    applyPlatformClasses(record);
    expect(rootClasses()).toEqual([...classes, 'keep-me'].sort());
  });

  it('removes the platform classes and adds none without a record', () => {
    applyPlatformClasses(null);
    expect(rootClasses()).toEqual(['keep-me']);
  });
});

function transport(answer: (cmd: string) => Promise<unknown>): IpcTransport {
  return { invoke: (cmd) => answer(cmd), listen: async () => () => {} };
}

describe('loadPlatformInfo', () => {
  it('answers what the back end reports, asking every time', async () => {
    let calls = 0;
    window.__PELIO_IPC__ = transport(async (cmd) => {
      calls += 1;
      expect(cmd).toBe('get_platform_info');
      return info('tv', 'android-tv');
    });
    expect((await loadPlatformInfo()).platform).toBe('tv');
    await loadPlatformInfo();
    expect(calls).toBe(2);
  });

  it.each([
    ['a rejected call', () => Promise.reject('Command get_platform_info not found')],
    ['a transport that throws', () => {
      throw new Error('no bridge');
    }],
    ['an answer that is no record', () => Promise.resolve(null)],
  ])('falls back to the default record on %s', async (_, answer) => {
    window.__PELIO_IPC__ = transport(answer as (cmd: string) => Promise<unknown>);
    const record = await loadPlatformInfo();
    expect(record).toEqual(DEFAULT_PLATFORM_INFO);
    expect(chooseLayout(record)).toBe('desktop');
    applyPlatformClasses(record);
    expect(rootClasses()).toEqual(['keep-me', 'platform-linux']);
  });
});
