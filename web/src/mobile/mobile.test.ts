import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { configureVpn, type VpnLayout } from '../shared/connection/vpnConfiguration';
import { installFakeBackend, type FakeBackend } from '../test/fakeBackend';
import { mobileScale, scaledBoxStyle } from './mobileScale';

let backend: FakeBackend;

beforeEach(() => {
  backend = installFakeBackend();
});

afterEach(() => {
  delete window.__PELIO_IPC__;
});

describe('mobile scale', () => {
  it.each([
    [320, 568, 0.8875],
    [240, 400, 0.8],
    [400, 800, 1],
    [360, 1000, 1],
  ])('%i x %i scales by %f', (width, height, scale) => {
    expect(mobileScale(width, height)).toBeCloseTo(scale, 6);
  });

  it('measures nothing at a size of 0 and enlarges the box by 1 / scale below 1', () => {
    expect(mobileScale(0, 640)).toBeNull();
    expect(scaledBoxStyle(1)).toEqual({ width: '100%', height: '100%' });
    const small = scaledBoxStyle(0.8875);
    expect(parseFloat(String(small.width))).toBeCloseTo(112.68, 2);
    expect(small.transform).toBe('scale(0.8875)');
    expect(small.transformOrigin).toBe('top left');
  });
});

describe('VPN configuration hand-over', () => {
  const android = { platformType: 'android', osName: 'Android', osVersion: '14', isTablet: false, isTv: false };
  const ios = { platformType: 'ios', osName: 'iOS', osVersion: '17', isTablet: false, isTv: false };
  const desktop = { platformType: 'desktop', osName: 'windows', osVersion: 'unknown', isTablet: false, isTv: false };

  async function handOver(layout: VpnLayout, force = false, configured = false) {
    let flag = configured;
    const fetchSubscription = vi.fn(async () => undefined);
    await configureVpn({ layout, force, isConfigured: () => flag, setConfigured: () => (flag = true), fetchSubscription });
    return { configured: flag, fetchSubscription, sent: backend.calls.filter((call) => call.cmd === 'plugin:vpn|setConfig') };
  }

  it.each<[VpnLayout, unknown, number, boolean, boolean]>([
    ['mobile', android, 99, false, false],
    ['mobile', android, 100, true, true],
    ['tv', null, 99, false, false],
    ['tv', null, 100, true, true],
    ['mobile', ios, 100, false, true],
    ['mobile', desktop, 500, false, false],
  ])('%s on %j with %i characters: sent %s, configured %s', async (layout, platform, length, sent, configured) => {
    backend.answer('plugin:vpn|getPlatformInfo', platform).answer('get_config_content', 'x'.repeat(length));
    backend.answer('plugin:vpn|setConfig', null).answer('plugin:vpn|initCore', { success: true });
    const result = await handOver(layout);
    expect(result.sent.length).toBe(sent ? 1 : 0);
    if (sent) expect(result.sent[0].args).toEqual({ content: 'x'.repeat(length) });
    expect(result.configured).toBe(configured);
  });

  it('downloads the subscription once when the configuration is missing, then asks again', async () => {
    let downloaded = false;
    backend.on('get_config_content', () => {
      if (!downloaded) throw '{"code":"E3001","message":"no config"}';
      return 'y'.repeat(120);
    });
    backend.answer('plugin:vpn|setConfig', null).answer('plugin:vpn|initCore', { success: true });
    let flag = false;
    const fetchSubscription = vi.fn(async () => {
      downloaded = true;
    });
    await configureVpn({ layout: 'tv', force: false, isConfigured: () => flag, setConfigured: () => (flag = true), fetchSubscription });
    expect(fetchSubscription).toHaveBeenCalledTimes(1);
    expect(flag).toBe(true);
  });

  it('a core that does not start leaves the flag unset; once set only a forced hand-over sends again', async () => {
    backend.answer('plugin:vpn|getPlatformInfo', android).answer('get_config_content', 'z'.repeat(100)).answer('plugin:vpn|setConfig', null);
    backend.answer('plugin:vpn|initCore', { success: false });
    expect((await handOver('mobile')).configured).toBe(false);
    backend.calls.length = 0;
    expect((await handOver('mobile', false, true)).sent).toHaveLength(0);
    expect(backend.calls).toHaveLength(0);
    expect((await handOver('mobile', true, true)).sent).toHaveLength(1);
  });

  it('a refused setConfig ends quietly', async () => {
    backend.answer('get_config_content', 'z'.repeat(100)).fail('plugin:vpn|setConfig', 'E2002: setConfig only available on Android');
    const result = await handOver('tv');
    expect(result.configured).toBe(false);
    expect(backend.names()).not.toContain('plugin:vpn|initCore');
  });
});
