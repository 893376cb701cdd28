import { act, cleanup, renderHook } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { answerDesktopConnect } from '../../test/desktopConnectBackend';
import { deferred, installFakeBackend, type FakeBackend } from '../../test/fakeBackend';
import { serveGroups } from '../../test/fakeCoreGroups';
import { activeText } from '../../shell/i18n/translations';
import { invalidateRoute } from './selectNodeInCore';
import { useConnection, type ConnectionPlatform } from './useConnection';

const groups = [
  { name: 'Proxy', type: 'Selector', now: 'US-1', all: ['Auto', 'JP-1', 'US-1'], hidden: false, icon: '' },
  { name: 'Auto', type: 'URLTest', now: 'JP-1', all: ['JP-1'], hidden: false, icon: '' },
];
const jp = { name: 'JP-1', protocol: 'vmess', server: '127.0.0.1', port: 1, countryCode: 'JP' };
const ip = { ip: '198.51.100.7', country: '日本', countryCode: 'JP', city: 'Tokyo', isp: 'Test' };
const CONFIG = `mixed-port: 7890\n${'#'.repeat(120)}`;

let backend: FakeBackend;

function desktopBackend(running: boolean): FakeBackend {
  return answerDesktopConnect(backend, { running, groups, realIp: { ...ip, country: '中国', countryCode: 'CN' }, proxyIp: ip });
}

// A phone's or TV's VPN that starts and says it is connected, over the core's groups.
function vpnConnectBackend(config = CONFIG): FakeBackend {
  serveGroups(backend, groups);
  return backend
    .answer('get_real_ip', ip)
    .answer('get_config_content', config)
    .answer('plugin:vpn|startVpn', { success: true })
    .answer('plugin:vpn|getVpnStatus', { running: true, status: 'connected', uploadBytes: 0, downloadBytes: 0, lastError: null })
    .answer('wait_api_ready', true)
    .answer('clear_ip_cache', null)
    .answer('get_proxy_ip', ip);
}

// The groups with only the members the route is planned on, and the rules and mode that say where
// the traffic enters them; the route's group as the core has it now; then the one selection, and
// the full list read after it for the switches that follow.
const SELECTION = ['get_proxy_group_outline', 'get_rules', 'get_proxy_mode', 'get_proxy_group', 'select_proxy', 'get_proxy_groups'];
const flowCommands = (names: string[]) => names.filter((name) => name !== 'get_real_ip' && name !== 'clear_ip_cache' && name !== 'get_proxy_ip');

function render(platform: ConnectionPlatform) {
  return renderHook(() => useConnection({ platform }));
}

beforeEach(() => {
  backend = installFakeBackend();
  invalidateRoute();
});

afterEach(() => {
  cleanup();
  vi.useRealTimers();
  delete window.__PELIO_IPC__;
});

describe('desktop connection flow', () => {
  it.each([
    [false, ['get_core_status', 'start_core', 'wait_api_ready', 'reload_config', ...SELECTION, 'verify_proxy_ready', 'enable_system_proxy', 'get_proxy_status']],
    [true, ['get_core_status', 'reload_config_if_changed', ...SELECTION, 'verify_proxy_ready', 'enable_system_proxy', 'get_proxy_status']],
  ])('with the core running=%s sends its commands in order and ends connected', async (running, order) => {
    desktopBackend(running);
    const { result } = render('desktop');
    await act(() => result.current.handleConnect());
    expect(flowCommands(backend.names())).toEqual(order);
    expect(result.current.connectionState).toBe('connected');
    expect(result.current.activeLocation).toEqual({ id: 'auto', country: 'Auto', flagCode: '⚡' });
    expect(backend.calls.find((c) => c.cmd === 'select_proxy')?.args).toEqual({ group: 'Proxy', proxy: 'Auto' });
    expect(backend.calls.find((c) => c.cmd === 'verify_proxy_ready')?.args).toEqual({ timeoutMs: 15000 });
    await vi.waitFor(() => expect(result.current.proxyIp).toEqual(ip));
    expect(result.current.realIp?.countryCode).toBe('CN');
  });

  it('takes the latest choice made while an attempt runs, once that attempt ends', async () => {
    desktopBackend(true);
    const gate = deferred<boolean>();
    backend.on('verify_proxy_ready', () => gate.promise);
    const { result } = render('desktop');
    const us = { ...jp, name: 'US-1', countryCode: 'US' };
    let first!: Promise<void>;
    act(() => {
      first = result.current.handleConnect(undefined, jp);
    });
    // Two more choices while the first runs: only the last one counts.
    await act(() => result.current.handleConnect());
    await act(() => result.current.handleConnect({ id: 'US', country: 'US', flagCode: 'US' }, us));
    backend.answer('verify_proxy_ready', true);
    gate.resolve(true);
    await act(() => first);
    await vi.waitFor(() => expect(result.current.activeNode).toEqual(us));
    await vi.waitFor(() => expect(result.current.connectionState).toBe('connected'));
    expect(backend.calls.filter((c) => c.cmd === 'select_proxy').map((c) => c.args)).toEqual([
      { group: 'Proxy', proxy: 'JP-1' },
      { group: 'Proxy', proxy: 'US-1' },
    ]);
  });

  it('drops the waiting choice when the user cancels the running attempt', async () => {
    desktopBackend(true);
    const gate = deferred<boolean>();
    backend.on('verify_proxy_ready', () => gate.promise);
    const { result } = render('desktop');
    let first!: Promise<void>;
    act(() => {
      first = result.current.handleConnect(undefined, jp);
    });
    await act(() => result.current.handleConnect(undefined, { ...jp, name: 'US-1' }));
    await act(() => result.current.handleCancel());
    gate.resolve(true);
    await act(() => first);
    expect(backend.names().filter((name) => name === 'get_core_status')).toHaveLength(1);
    expect(result.current.connectionState).toBe('disconnected');
  });

  it.each([
    ['the proxy check answers false', (b: FakeBackend) => b.answer('verify_proxy_ready', false)],
    ['the proxy check fails', (b: FakeBackend) => b.fail('verify_proxy_ready', 'timeout')],
    ['no node can be selected', (b: FakeBackend) => serveGroups(b, [])],
    ['the core does not start', (b: FakeBackend) => b.answer('get_core_status', { running: false }).fail('start_core', 'no binary')],
  ])('never claims "connected" when %s', async (_name, breakIt) => {
    breakIt(desktopBackend(true));
    const { result } = render('desktop');
    await act(() => result.current.handleConnect({ id: 'JP', country: 'Japan', flagCode: 'JP' }, jp));
    expect(result.current.connectionState).toBe('disconnected');
    expect(result.current.activeLocation).toBeUndefined();
    expect(backend.names()).not.toContain('enable_system_proxy');
    // the guard is free again
    desktopBackend(true);
    await act(() => result.current.handleConnect());
    expect(result.current.connectionState).toBe('connected');
  });

  describe('a switch of node while connected that fails', () => {
    const us = { ...jp, name: 'US-1', countryCode: 'US' };

    async function connectedOnJp() {
      const core = serveGroups(desktopBackend(true), groups);
      const hook = render('desktop');
      await act(() => hook.result.current.handleConnect({ id: 'JP', country: 'Japan', flagCode: 'JP' }, jp));
      expect(hook.result.current.connectionState).toBe('connected');
      return { ...hook, core };
    }

    it.each([
      ['the proxy check fails', (b: FakeBackend) => b.answer('verify_proxy_ready', false)],
      ['the core does not answer', (b: FakeBackend) => b.fail('get_core_status', 'timed out')],
    ])('keeps the connection on the previous node and says the switch failed when %s', async (_name, breakIt) => {
      const { result, core } = await connectedOnJp();
      breakIt(backend);
      await act(() => result.current.handleConnect({ id: 'US', country: 'US', flagCode: 'US' }, us));
      expect(result.current.connectionState).toBe('connected');
      expect(result.current.activeNode).toEqual(jp);
      expect(result.current.connectionError).toMatchObject({ switchFailed: true });
      expect(core.get('Proxy')!.now).toBe('JP-1');
      expect(backend.names()).not.toContain('disable_system_proxy');
    });

    it('turns the system proxy off with the state when the previous node cannot be put back', async () => {
      const { result, core } = await connectedOnJp();
      backend.answer('verify_proxy_ready', false);
      const select = backend.calls.length;
      backend.on('select_proxy', (args) => {
        if (args?.proxy === 'JP-1') throw 'refused';
        core.get('Proxy')!.now = String(args?.proxy);
        return null;
      });
      await act(() => result.current.handleConnect({ id: 'US', country: 'US', flagCode: 'US' }, us));
      expect(backend.calls.slice(select).filter((c) => c.cmd === 'select_proxy').map((c) => c.args)).toEqual([
        { group: 'Proxy', proxy: 'US-1' },
        { group: 'Proxy', proxy: 'JP-1' },
      ]);
      expect(result.current.connectionState).toBe('disconnected');
      expect(result.current.connectionError?.switchFailed).toBeUndefined();
      expect(backend.names().at(-1)).toBe('disable_system_proxy');
    });

    it('turns the system proxy off when the state is set to "disconnected" from outside (the core stopped)', async () => {
      const { result } = await connectedOnJp();
      act(() => result.current.setConnectionState('disconnected'));
      await vi.waitFor(() => expect(backend.names()).toContain('disable_system_proxy'));
      expect(backend.names().filter((name) => name === 'disable_system_proxy')).toHaveLength(1);
    });
  });

  describe('a configuration that changed under the running core', () => {
    // The subscription refreshed while connected on JP-1: the file on disk names SG-1 and US-1 now.
    const sg = { ...jp, name: 'SG-1', countryCode: 'SG' };
    const refreshed = [
      { name: 'Proxy', type: 'Selector', now: 'US-1', all: ['Auto', 'SG-1', 'US-1'], hidden: false, icon: '' },
      { name: 'Auto', type: 'URLTest', now: 'SG-1', all: ['SG-1', 'US-1'], hidden: false, icon: '' },
    ];

    async function connectedOnJp() {
      serveGroups(desktopBackend(true), groups);
      const hook = render('desktop');
      await act(() => hook.result.current.handleConnect({ id: 'JP', country: 'Japan', flagCode: 'JP' }, jp));
      expect(hook.result.current.connectionState).toBe('connected');
      return hook;
    }

    /** The core takes the new file at the next reload asked for, and has its groups from then on. */
    function reloadTakesTheNewFile() {
      let core: Map<string, unknown> | null = null;
      backend.on('reload_config_if_changed', () => {
        core ??= serveGroups(backend, refreshed);
        return true;
      });
      return () => core !== null;
    }

    it('is loaded before a node of the new list is chosen, which then connects', async () => {
      const { result } = await connectedOnJp();
      const reloaded = reloadTakesTheNewFile();
      const before = backend.calls.length;
      await act(() => result.current.handleConnect({ id: 'SG', country: 'Singapore', flagCode: 'SG' }, sg));
      expect(reloaded()).toBe(true);
      const names = backend.calls.slice(before).map((call) => call.cmd);
      expect(names.indexOf('reload_config_if_changed')).toBeLessThan(names.indexOf('select_proxy'));
      expect(result.current.connectionState).toBe('connected');
      expect(result.current.activeNode).toEqual(sg);
      expect(backend.calls.filter((call) => call.cmd === 'select_proxy').at(-1)?.args).toEqual({ group: 'Proxy', proxy: 'SG-1' });
    });

    it.each([
      // The previous node went with the old configuration: the card cannot go back to it.
      ['the reloaded core lacks the node too', false, 'disconnected', undefined],
      // The core kept its configuration: the previous route is still there.
      ['the core refuses the new file', true, 'connected', jp],
    ])('a choice that fails when %s', async (_name, refused, state, shown) => {
      const { result } = await connectedOnJp();
      if (refused) backend.fail('reload_config_if_changed', 'Parse config error');
      else reloadTakesTheNewFile();
      await act(() => result.current.handleConnect({ id: 'KR', country: 'Korea', flagCode: 'KR' }, { ...jp, name: 'KR-1' }));
      expect(result.current.connectionState).toBe(state);
      expect(result.current.activeNode).toEqual(shown);
      expect(result.current.connectionError).not.toBeNull();
      expect(backend.names().includes('disable_system_proxy')).toBe(!refused);
    });

    it.each([
      ['no longer has the node', refreshed, undefined, 'auto'],
      ['still has the node', groups, jp, 'JP'],
    ])('a core that came back with another configuration and %s: the card names what the core has', async (_name, after, node, location) => {
      const { result } = await connectedOnJp();
      const core = serveGroups(backend, after);
      const before = backend.calls.length;
      act(() => backend.emit('core-status-change', { coreRunning: true, connected: true }));
      await vi.waitFor(() => expect(backend.calls.slice(before).map((call) => call.cmd)).toContain('get_proxy_group_outline'));
      await vi.waitFor(() => expect(result.current.activeNode).toEqual(node));
      expect(result.current.activeLocation?.id).toBe(location);
      expect(result.current.connectionState).toBe('connected');
      // Without the node, traffic goes through the core's own choice, as "Auto" says.
      if (!node) await vi.waitFor(() => expect(core.get('Proxy')!.now).toBe('Auto'));
    });
  });

  it('a cancelled attempt stops: no system proxy, no "connected", and a new attempt may start', async () => {
    desktopBackend(true);
    const gate = deferred<boolean>();
    backend.on('verify_proxy_ready', () => gate.promise);
    const { result } = render('desktop');
    let attempt!: Promise<void>;
    act(() => {
      attempt = result.current.handleConnect();
    });
    await vi.waitFor(() => expect(backend.names()).toContain('verify_proxy_ready'));
    await act(() => result.current.handleCancel());
    expect(result.current.connectionState).toBe('disconnected');
    gate.resolve(true);
    await act(() => attempt);
    expect(backend.names()).not.toContain('enable_system_proxy');
    expect(result.current.connectionState).toBe('disconnected');

    backend.answer('verify_proxy_ready', true);
    await act(() => result.current.handleConnect());
    expect(result.current.connectionState).toBe('connected');
  });

  it('turns the proxy off again when the cancel came while it was being turned on', async () => {
    desktopBackend(true);
    const gate = deferred<null>();
    backend.on('enable_system_proxy', () => gate.promise);
    const { result } = render('desktop');
    let attempt!: Promise<void>;
    act(() => {
      attempt = result.current.handleConnect();
    });
    await vi.waitFor(() => expect(backend.names()).toContain('enable_system_proxy'));
    await act(() => result.current.handleCancel());
    gate.resolve(null);
    await act(() => attempt);
    const tail = backend.names().filter((name) => name.endsWith('system_proxy'));
    expect(tail).toEqual(['enable_system_proxy', 'disable_system_proxy', 'disable_system_proxy']);
    expect(result.current.connectionState).toBe('disconnected');
  });

  it('disconnects by turning the system proxy off and leaves the core running', async () => {
    desktopBackend(true);
    const { result } = render('desktop');
    await act(() => result.current.handleConnect());
    backend.fail('disable_system_proxy', 'no session bus');
    await act(() => result.current.handleDisconnect());
    expect(result.current.connectionState).toBe('disconnected');
    expect(result.current.proxyIp).toBeNull();
    expect(result.current.connectionTime).toBe(0);
    expect(backend.names()).not.toContain('stop_core');
  });

  it("keeps counting from the user's Connect through a core the crash recovery started again", async () => {
    vi.useFakeTimers();
    desktopBackend(true);
    const { result } = render('desktop');
    await act(async () => {
      void result.current.handleConnect();
      await vi.advanceTimersByTimeAsync(0);
    });
    await act(() => vi.advanceTimersByTimeAsync(30_000));
    expect(result.current.connectionTime).toBe(30);
    act(() => result.current.setConnectionState('reconnecting'));
    await act(() => vi.advanceTimersByTimeAsync(5_000));
    act(() => result.current.setConnectionState('connected'));
    await act(() => vi.advanceTimersByTimeAsync(1_000));
    expect(result.current.connectionTime).toBe(36);
    // A disconnect still ends the count.
    await act(() => result.current.handleDisconnect());
    expect(result.current.connectionTime).toBe(0);
  });

  // A switch is not a new connection: the time counts on from Connect, through the switch's
  // "connecting" (desktop) or a quick switch that fell back to a full connect (TV), whether the
  // switch works or fails and goes back; only a disconnect, or a failed Connect, ends the count.
  // Each switch is held at a step for a while, as a real one takes its time, so the screen shows
  // it switching; the step then answers `after`.
  const refused = () => {
    throw '{"code":"E3003","category":"core","message":"proxy not exist"}';
  };
  it.each<[string, ConnectionPlatform, (b: FakeBackend) => void, string, () => unknown]>([
    ['desktop: a switch that works', 'desktop', () => undefined, 'verify_proxy_ready', () => true],
    ['desktop: a switch the core refuses', 'desktop', () => undefined, 'select_proxy', refused],
    ['tv: a quick switch that fell back to a full connect', 'tv', (b) => b.fail('wait_api_ready', 'core busy'), 'plugin:vpn|startVpn', () => ({ success: true })],
  ])('counts the time from Connect through a node switch: %s', async (_name, platform, breakSwitch, held, after) => {
    vi.useFakeTimers();
    if (platform === 'desktop') desktopBackend(true);
    else {
      vpnConnectBackend();
    }
    const { result } = render(platform);
    await act(async () => {
      void result.current.handleConnect();
      await vi.advanceTimersByTimeAsync(3000);
    });
    expect(result.current.connectionState).toBe('connected');
    await act(() => vi.advanceTimersByTimeAsync(60_000));
    const before = result.current.connectionTime;
    expect(before).toBeGreaterThanOrEqual(60);
    breakSwitch(backend);
    const startsBefore = backend.names().filter((n) => n === 'plugin:vpn|startVpn').length;
    const gate = deferred();
    backend.on(held, () => gate.promise.then(after));
    await act(async () => {
      void result.current.handleConnect({ id: 'JP', country: 'Japan', flagCode: 'JP' }, { ...jp, name: 'JP-1' });
      await vi.advanceTimersByTimeAsync(500);
    });
    await act(() => vi.advanceTimersByTimeAsync(5_000));
    expect(result.current.connectionState).toBe('connecting');
    await act(async () => {
      gate.resolve(null);
      await vi.advanceTimersByTimeAsync(3000);
    });
    // The TV's switch did go the long way, through a new start of the VPN.
    if (platform === 'tv') expect(backend.names().filter((n) => n === 'plugin:vpn|startVpn')).toHaveLength(startsBefore + 1);
    expect(result.current.connectionState).toBe('connected');
    await act(() => vi.advanceTimersByTimeAsync(1_000));
    expect(result.current.connectionTime).toBeGreaterThanOrEqual(before + 1);
    // A disconnect still ends the count.
    await act(async () => {
      void result.current.handleDisconnect();
      await vi.advanceTimersByTimeAsync(1_000);
    });
    expect(result.current.connectionTime).toBe(0);
  });

  it.each([
    ['moved off a port in use', { mixedPortInUse: 7890, mixedPort: 7891 }, { wanted: 7890, used: 7891 }],
    ['on the port it was meant to take', { mixedPort: 7890 }, null],
    // A hostile or stale answer naming the port in use as the port taken says nothing.
    ['naming the same port twice', { mixedPortInUse: 7891, mixedPort: 7891 }, null],
  ])('says the port in use while connected: a core %s', async (_name, status, expected) => {
    desktopBackend(true);
    backend.answer('get_proxy_status', { systemProxyEnabled: true, tunEnabled: false, httpPort: 0, socksPort: 0, allowLan: false, ...status });
    const { result } = render('desktop');
    await act(() => result.current.handleConnect());
    await vi.waitFor(() => expect(backend.names()).toContain('get_proxy_status'));
    await act(async () => undefined);
    expect(result.current.portMove).toEqual(expected);
    await act(() => result.current.handleDisconnect());
    expect(result.current.portMove).toBeNull();
  });

  it('counts the connection time and asks again for the proxy address every ten seconds until it answers', async () => {
    vi.useFakeTimers();
    desktopBackend(true);
    let answers = 0;
    backend.on('get_proxy_ip', () => {
      answers += 1;
      if (answers < 3) throw 'no answer';
      return ip;
    });
    const { result } = render('desktop');
    await act(async () => {
      void result.current.handleConnect();
      await vi.advanceTimersByTimeAsync(0);
    });
    expect(result.current.connectionState).toBe('connected');
    await act(() => vi.advanceTimersByTimeAsync(10_000));
    expect(answers).toBe(2);
    expect(result.current.proxyIp).toBeNull();
    await act(() => vi.advanceTimersByTimeAsync(10_000));
    expect(answers).toBe(3);
    expect(result.current.proxyIp).toEqual(ip);
    expect(result.current.connectionTime).toBe(20);
    expect(backend.names().filter((name) => name === 'clear_ip_cache')).toHaveLength(1);
    await act(() => vi.advanceTimersByTimeAsync(30_000));
    expect(answers).toBe(3);
  });
});

describe('a failed connect says why, and the user can try again', () => {
  const SYSTEM_PROXY_REFUSED = JSON.stringify({
    code: 'E3003',
    category: 'system',
    message: 'Failed to set system proxy: no desktop settings service',
    details: 'gsettings: org.gnome.system.proxy is not installed',
  });

  it.each<[string, (b: FakeBackend) => unknown, { message: string | RegExp; details?: string; code?: string }]>([
    [
      'the system proxy is refused',
      (b) => b.fail('enable_system_proxy', SYSTEM_PROXY_REFUSED),
      {
        message: activeText('fail_system_proxy'),
        details: 'Failed to set system proxy: no desktop settings service\ngsettings: org.gnome.system.proxy is not installed',
        code: 'E3003',
      },
    ],
    // Only the url-test group lists the node: no selector can be pointed at it.
    ['no selector on the route holds the node', (b) => serveGroups(b, [{ ...groups[0], all: ['Auto'] }, groups[1]]), { message: /JP-1/ }],
    ['the proxy check answers false', (b) => b.answer('verify_proxy_ready', false), { message: /^Proxy not ready/ }],
    // A failure the client has no words for: what failed, the back end's text on demand.
    ['the core does not start', (b) => b.answer('get_core_status', { running: false }).fail('start_core', 'core binary missing'),
      { message: activeText('conn_failed_default'), details: 'core binary missing' }],
    // A refused selection is worded by the step; the core's words are the details.
    ['the core refuses the node', (b) => b.fail('select_proxy', '{"code":"E3003","category":"core","message":"选择代理失败: 400 Bad Request - proxy not exist"}'),
      { message: activeText('conn_select_failed'), details: '选择代理失败: 400 Bad Request - proxy not exist', code: 'E3003' }],
  ])('desktop: %s', async (_name, breakIt, expected) => {
    desktopBackend(true);
    breakIt(backend);
    const { result } = render('desktop');
    const jpNode = { ...jp, name: 'JP-1' };
    await act(() => result.current.handleConnect({ id: 'JP', country: 'Japan', flagCode: 'JP' }, jpNode));
    expect(result.current.connectionState).toBe('disconnected');
    const failure = result.current.connectionError!;
    if (typeof expected.message === 'string') expect(failure.message).toBe(expected.message);
    else expect(failure.message).toMatch(expected.message);
    expect(failure.details).toBe(expected.details);
    expect(failure.code).toBe(expected.code);

    // Retry repeats the same choice; success clears the failure.
    desktopBackend(true);
    await act(() => result.current.retryConnect());
    expect(result.current.connectionState).toBe('connected');
    expect(result.current.activeNode).toEqual(jpNode);
    expect(result.current.connectionError).toBeNull();
    expect(backend.calls.filter((c) => c.cmd === 'select_proxy').at(-1)?.args).toEqual({ group: 'Proxy', proxy: 'JP-1' });
  });

  it('each failure is news, even with the same text', async () => {
    desktopBackend(true).fail('enable_system_proxy', SYSTEM_PROXY_REFUSED);
    const { result } = render('desktop');
    await act(() => result.current.handleConnect());
    const first = result.current.connectionError!;
    await act(() => result.current.retryConnect());
    expect(result.current.connectionError!.message).toBe(first.message);
    expect(result.current.connectionError!.id).not.toBe(first.id);
    await act(() => result.current.handleDisconnect());
    expect(result.current.connectionError).toBeNull();
  });

  it('tv: a node the core cannot put on the route is said while the VPN stays up', async () => {
    vi.useFakeTimers();
    backend
      .answer('get_real_ip', ip)
      .answer('get_config_content', CONFIG)
      .answer('plugin:vpn|startVpn', { success: true })
      .answer('plugin:vpn|getVpnStatus', { running: true, status: 'connected', uploadBytes: 0, downloadBytes: 0, lastError: null })
      .answer('wait_api_ready', true)
      .answer('get_proxy_groups', groups)
      .answer('get_proxy_group_outline', groups)
      .answer('clear_ip_cache', null)
      .answer('get_proxy_ip', ip);
    const { result } = render('tv');
    await act(async () => {
      void result.current.handleConnect(undefined, { ...jp, name: 'nowhere' });
      await vi.advanceTimersByTimeAsync(3000);
    });
    expect(result.current.connectionState).toBe('connected');
    expect(result.current.connectionError?.message).toContain('nowhere');
    expect(backend.names()).not.toContain('select_proxy');
  });

  it('tv: a refused VPN says so, with the plugin’s own words on demand', async () => {
    vi.useFakeTimers();
    backend
      .answer('get_real_ip', ip)
      .answer('get_config_content', CONFIG)
      .answer('plugin:vpn|startVpn', { success: false, message: 'VPN permission denied' });
    const { result } = render('tv');
    await act(async () => {
      void result.current.handleConnect();
      await vi.advanceTimersByTimeAsync(3000);
    });
    expect(result.current.connectionState).toBe('disconnected');
    expect(result.current.connectionError).toMatchObject({ message: activeText('conn_vpn_not_started'), details: 'VPN permission denied' });
  });
});

describe('address lookups that fail say so and can be asked again', () => {
  it('the direct address', async () => {
    backend.fail('get_real_ip', '{"code":"E4001","category":"network","message":"lookup timed out"}');
    const { result } = render('desktop');
    await vi.waitFor(() => expect(result.current.realIpLookup).toBe('failed'));
    backend.answer('get_real_ip', ip);
    act(() => result.current.retryIpLookup());
    await vi.waitFor(() => expect(result.current.realIpLookup).toBe('done'));
    expect(result.current.realIp).toEqual(ip);
  });

  it('the address through the proxy: failed at once, and asked again (cache cleared) on demand', async () => {
    desktopBackend(true).fail('get_proxy_ip', 'no answer');
    const { result } = render('desktop');
    await act(() => result.current.handleConnect());
    await vi.waitFor(() => expect(result.current.proxyIpLookup).toBe('failed'));
    expect(result.current.connectionState).toBe('connected');
    backend.answer('get_proxy_ip', ip);
    const clearsBefore = backend.names().filter((n) => n === 'clear_ip_cache').length;
    act(() => result.current.retryIpLookup());
    await vi.waitFor(() => expect(result.current.proxyIpLookup).toBe('done'));
    expect(result.current.proxyIp).toEqual(ip);
    expect(backend.names().filter((n) => n === 'clear_ip_cache')).toHaveLength(clearsBefore + 1);
  });
});

describe('phone and TV connection flow', () => {
  function vpnBackend(os: { platformType: string; osName: string }, config = CONFIG) {
    return vpnConnectBackend(config)
      .answer('plugin:vpn|getPlatformInfo', { ...os, osVersion: '14', isTablet: false, isTv: false })
      .answer('plugin:vpn|stopVpn', null);
  }

  async function connectWithTime(result: { current: ReturnType<typeof useConnection> }, node?: typeof jp) {
    await act(async () => {
      void result.current.handleConnect(undefined, node);
      await vi.advanceTimersByTimeAsync(3000);
    });
  }

  it('Android: a configuration of 99 characters ends the attempt before the VPN starts', async () => {
    vi.useFakeTimers();
    vpnBackend({ platformType: 'android', osName: 'Android' }, 'x'.repeat(99));
    const { result } = render('mobile');
    await connectWithTime(result, jp);
    expect(result.current.connectionState).toBe('disconnected');
    expect(backend.names()).not.toContain('plugin:vpn|startVpn');
  });

  it('Android: starts the VPN with the node and the configuration, waits 1500 ms, then selects the node', async () => {
    vi.useFakeTimers();
    vpnBackend({ platformType: 'android', osName: 'Android' });
    const { result } = render('mobile');
    await act(async () => {
      void result.current.handleConnect(undefined, jp);
      await vi.advanceTimersByTimeAsync(1499);
    });
    expect(backend.names()).not.toContain('plugin:vpn|getVpnStatus');
    await act(() => vi.advanceTimersByTimeAsync(1));
    expect(result.current.connectionState).toBe('connected');
    expect(backend.calls.find((c) => c.cmd === 'plugin:vpn|startVpn')?.args).toEqual({ nodeName: 'JP-1', configContent: CONFIG });
    expect(backend.calls.find((c) => c.cmd === 'select_proxy')?.args).toEqual({ group: 'Proxy', proxy: 'JP-1' });
  });

  it('iOS: the VPN gets the configuration only, the wait is 2000 ms and no node is selected afterwards', async () => {
    vi.useFakeTimers();
    vpnBackend({ platformType: 'ios', osName: 'iOS' });
    const { result } = render('mobile');
    await act(async () => {
      void result.current.handleConnect(undefined, jp);
      await vi.advanceTimersByTimeAsync(1999);
    });
    expect(result.current.connectionState).toBe('connecting');
    await act(() => vi.advanceTimersByTimeAsync(1));
    expect(result.current.connectionState).toBe('connected');
    expect(backend.calls.find((c) => c.cmd === 'plugin:vpn|startVpn')?.args).toEqual({ yaml: CONFIG });
    expect(backend.names()).not.toContain('select_proxy');
  });

  it('reads the configuration again after downloading the subscription when the first read fails', async () => {
    vi.useFakeTimers();
    vpnBackend({ platformType: 'android', osName: 'Android' });
    let reads = 0;
    backend.on('get_config_content', () => {
      reads += 1;
      if (reads === 1) throw 'no file';
      return CONFIG;
    });
    backend.answer('fetch_and_save_subscription', {});
    const { result } = render('mobile');
    await connectWithTime(result);
    expect(backend.names().filter((n) => ['get_config_content', 'fetch_and_save_subscription'].includes(n))).toEqual([
      'get_config_content',
      'fetch_and_save_subscription',
      'get_config_content',
    ]);
    expect(result.current.connectionState).toBe('connected');
  });

  it.each([
    ['tv', 'disconnected'],
    ['mobile', 'connected'],
  ] as const)('%s: a VPN reported "connected" but not running ends %s', async (platform, expected) => {
    vi.useFakeTimers();
    vpnBackend({ platformType: 'android', osName: 'Android' });
    backend.answer('plugin:vpn|getVpnStatus', { running: false, status: 'connected', uploadBytes: 0, downloadBytes: 0, lastError: null });
    const { result } = render(platform);
    await connectWithTime(result);
    expect(result.current.connectionState).toBe(expected);
  });

  // A TV says `config_invalid` when the attempt ends for want of a configuration: missing (the
  // read fails again after the subscription download, or that download fails) or too short. A
  // phone shows nothing, and other failures are not the configuration's.
  it.each([
    ['tv', 'short', 1],
    ['tv', 'missing', 1],
    ['tv', 'no download', 1],
    ['tv', 'VPN not running', 0],
    ['mobile', 'short', 0],
    ['mobile', 'missing', 0],
  ] as const)('%s, configuration %s: the notice is called %i time(s)', async (platform, failure, calls) => {
    vi.useFakeTimers();
    vpnBackend({ platformType: 'android', osName: 'Android' }, failure === 'short' ? 'x'.repeat(99) : CONFIG);
    if (failure === 'missing' || failure === 'no download') {
      backend.fail('get_config_content', 'no file');
      if (failure === 'missing') backend.answer('fetch_and_save_subscription', {});
      else backend.fail('fetch_and_save_subscription', 'offline');
    }
    if (failure === 'VPN not running') {
      backend.answer('plugin:vpn|getVpnStatus', { running: false, status: 'stopped', uploadBytes: 0, downloadBytes: 0, lastError: null });
    }
    const onConfigInvalid = vi.fn();
    const { result } = renderHook(() => useConnection({ platform, onConfigInvalid }));
    await connectWithTime(result, jp);
    expect(result.current.connectionState).toBe('disconnected');
    expect(result.current.activeNode).toBeUndefined();
    expect(onConfigInvalid).toHaveBeenCalledTimes(calls);
    if (failure !== 'VPN not running') expect(backend.names()).not.toContain('plugin:vpn|startVpn');
  });

  it('a phone whose platform question fails changes nothing', async () => {
    vi.useFakeTimers();
    vpnBackend({ platformType: 'android', osName: 'Android' });
    backend.fail('plugin:vpn|getPlatformInfo', 'plugin missing');
    const { result } = render('mobile');
    await connectWithTime(result, jp);
    expect(result.current.connectionState).toBe('disconnected');
    expect(result.current.activeNode).toBeUndefined();
    expect(backend.names()).not.toContain('get_config_content');
  });

  it('TV: switches nodes in place while connected', async () => {
    vi.useFakeTimers();
    vpnBackend({ platformType: 'android', osName: 'Android' });
    const { result } = render('tv');
    await connectWithTime(result);
    const before = backend.names().filter((n) => n === 'plugin:vpn|startVpn').length;
    const us = { ...jp, name: 'US-1', countryCode: 'US' };
    await act(async () => {
      void result.current.handleConnect({ id: 'US', country: 'United States', flagCode: 'US' }, us);
      await vi.advanceTimersByTimeAsync(1500);
    });
    expect(backend.names().filter((n) => n === 'plugin:vpn|startVpn')).toHaveLength(before);
    expect(result.current.connectionState).toBe('connected');
    expect(result.current.activeNode).toEqual(us);
    expect(backend.calls.at(-1)?.cmd).toBe('get_proxy_ip');
  });

  it('TV: disconnecting shows "disconnected" first and stops the VPN 100 ms later', async () => {
    vi.useFakeTimers();
    vpnBackend({ platformType: 'android', osName: 'Android' });
    const { result } = render('tv');
    await connectWithTime(result);
    await act(async () => {
      void result.current.handleDisconnect();
      await vi.advanceTimersByTimeAsync(0);
    });
    expect(result.current.connectionState).toBe('disconnected');
    expect(backend.names()).not.toContain('plugin:vpn|stopVpn');
    await act(() => vi.advanceTimersByTimeAsync(100));
    expect(backend.names()).toContain('plugin:vpn|stopVpn');
  });
});
