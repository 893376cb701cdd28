import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { installFakeBackend, type FakeBackend } from '../../test/fakeBackend';
import {
  DELAY_CACHE_MS,
  clearCache,
  getCountryBestDelay,
  getCountryBestNode,
  getDelayDisplay,
  getFastestDelay,
  getTopNLowestLatency,
  isCacheValid,
  resetDelayCacheForTests,
  testAllDelays,
} from './delayCache';
import { NESTED, flatLayout, nestedLayout, type Layout } from '../../test/subscriptionLayouts';
import { selectNodeInCore } from './selectNodeInCore';

const group = (name: string, type: string, all: string[] = []) => ({ name, type, now: all[0] ?? '', all, hidden: false, icon: '' });
const node = (name: string, countryCode = 'JP') => ({ name, protocol: 'vmess', server: '127.0.0.1', port: 1, countryCode });

let backend: FakeBackend;

beforeEach(() => {
  backend = installFakeBackend();
  resetDelayCacheForTests();
});

afterEach(() => {
  vi.useRealTimers();
  delete window.__PELIO_IPC__;
});

describe('selectNodeInCore', () => {
  it.each([
    [
      'the core’s own automatic choice inside the first usable selector',
      [group('GLOBAL', 'Selector', ['Proxy', 'Auto']), group('Proxy', 'Selector', ['Auto', 'HK-1']), group('Auto', 'URLTest', ['HK-1'])],
      undefined,
      { group: 'Proxy', proxy: 'Auto' },
    ],
    [
      'the first member that is no group when there is no automatic group',
      [group('Proxy', 'selector', ['DIRECT-GROUP', 'JP-1', 'JP-2']), group('DIRECT-GROUP', 'selector', ['DIRECT'])],
      undefined,
      { group: 'Proxy', proxy: 'JP-1' },
    ],
    ['a given node unchanged', [group('Proxy', 'Selector', ['A', 'B'])], 'B', { group: 'Proxy', proxy: 'B' }],
    ['GLOBAL when it is the only selector', [group('GLOBAL', 'Selector', ['X'])], undefined, { group: 'GLOBAL', proxy: 'X' }],
  ])('selects %s', async (_name, groups, nodeName, selected) => {
    backend.answer('get_proxy_groups', groups).answer('select_proxy', null);
    const result = await selectNodeInCore({ nodeName });
    expect(result).toEqual({ success: true, groupName: selected.group, proxyName: selected.proxy });
    expect(backend.calls.at(-1)).toEqual({ cmd: 'select_proxy', args: selected });
  });

  it.each([
    ['no groups at all', [], 'No proxy group available'],
    ['no selector group', [group('A', 'URLTest'), group('B', 'Fallback')], 'No selectable proxy group. Available: A(URLTest), B(Fallback)'],
    ['an empty selector', [group('Proxy', 'Selector', [])], 'The group Proxy holds no usable node'],
  ])('fails for %s', async (_name, groups, error) => {
    backend.answer('get_proxy_groups', groups);
    expect(await selectNodeInCore()).toEqual({ success: false, groupName: '', proxyName: '', error });
    expect(backend.names()).not.toContain('select_proxy');
  });

  it('reports a failing command with its parsed message and never throws', async () => {
    backend.answer('get_proxy_groups', [group('Proxy', 'Selector', ['A'])]);
    backend.fail('select_proxy', '{"code":"E3002","category":"core","message":"proxy not found"}');
    expect(await selectNodeInCore({ nodeName: 'A' })).toEqual({ success: false, groupName: '', proxyName: '', error: 'proxy not found' });
  });
});

describe('selectNodeInCore along the route the traffic takes', () => {
  const selects = () => backend.calls.filter((call) => call.cmd === 'select_proxy').map((call) => call.args);
  const serve = (layout: Layout, mode = 'rule') =>
    backend.answer('get_proxy_groups', layout.groups).answer('get_rules', layout.rules).answer('get_proxy_mode', mode).answer('select_proxy', null);
  const flat = flatLayout();
  const nested = nestedLayout();
  const hkNode = nested.nodes.find((n) => n.countryCode === 'HK' && n.protocol === 'trojan')!.name;

  it.each<[string, Layout, string, string | undefined, { group: string; proxy: string }[]]>([
    ['flat: the node in the one selector, as always', flat, 'rule', flat.nodes[7].name, [{ group: 'Proxy', proxy: flat.nodes[7].name }]],
    ['flat: the automatic group in the one selector', flat, 'rule', undefined, [{ group: 'Proxy', proxy: 'Auto' }]],
    [
      'nested: every step from the catch-all group down to the node selector',
      nested,
      'rule',
      hkNode,
      [
        { group: NESTED.fish, proxy: NESTED.top },
        { group: NESTED.top, proxy: NESTED.manual },
        { group: NESTED.manual, proxy: hkNode },
      ],
    ],
    [
      'nested: the top selector’s current branch kept when it holds the node',
      nestedLayout({ topNow: NESTED.regions }),
      'rule',
      hkNode,
      [
        { group: NESTED.fish, proxy: NESTED.top },
        { group: NESTED.top, proxy: NESTED.regions },
        { group: NESTED.regions, proxy: NESTED.hk },
        { group: NESTED.hk, proxy: hkNode },
      ],
    ],
    [
      'nested: automatic follows the same route to the url-test group',
      nested,
      'rule',
      undefined,
      [
        { group: NESTED.fish, proxy: NESTED.top },
        { group: NESTED.top, proxy: NESTED.auto },
      ],
    ],
    ['nested, global mode: GLOBAL itself', nested, 'global', hkNode, [{ group: 'GLOBAL', proxy: hkNode }]],
    ['flat, global mode: GLOBAL itself', flat, 'Global', flat.nodes[0].name, [{ group: 'GLOBAL', proxy: flat.nodes[0].name }]],
  ])('%s', async (_name, layout, mode, nodeName, expected) => {
    serve(layout, mode);
    const result = await selectNodeInCore({ nodeName });
    expect(selects()).toEqual(expected);
    expect(result).toEqual({ success: true, groupName: expected.at(-1)!.group, proxyName: expected.at(-1)!.proxy });
  });

  it.each<[string, ReturnType<typeof group>[], { type: string; payload: string; proxy: string; size: number }[] | 'fails', string | undefined, { group: string; proxy: string }[]]>([
    [
      'without the rules the route starts at the first usable selector and still walks down',
      nested.groups,
      'fails',
      hkNode,
      [
        { group: NESTED.top, proxy: NESTED.manual },
        { group: NESTED.manual, proxy: hkNode },
      ],
    ],
    [
      'a MATCH rule to DIRECT leaves the first usable selector',
      [group('Proxy', 'Selector', ['A', 'B'])],
      [{ type: 'Match', payload: '', proxy: 'DIRECT', size: -1 }],
      'B',
      [{ group: 'Proxy', proxy: 'B' }],
    ],
    [
      'the last MATCH rule counts',
      [group('One', 'Selector', ['A']), group('Two', 'Selector', ['A'])],
      [
        { type: 'Match', payload: '', proxy: 'One', size: -1 },
        { type: 'MATCH', payload: '', proxy: 'Two', size: -1 },
      ],
      'A',
      [{ group: 'Two', proxy: 'A' }],
    ],
    [
      'automatic with only groups of nodes: down to the first real node, never DIRECT',
      [group('Proxy', 'Selector', ['DIRECT', 'G1', 'G2']), group('G1', 'selector', ['a']), group('G2', 'selector', ['b'])],
      [{ type: 'Match', payload: '', proxy: 'Proxy', size: -1 }],
      undefined,
      [
        { group: 'Proxy', proxy: 'G1' },
        { group: 'G1', proxy: 'a' },
      ],
    ],
    [
      'groups that name each other in a ring still end at the node',
      [group('A', 'Selector', ['B']), group('B', 'Selector', ['A', 'C']), group('C', 'Selector', ['B', 'n'])],
      [{ type: 'Match', payload: '', proxy: 'A', size: -1 }],
      'n',
      [
        { group: 'A', proxy: 'B' },
        { group: 'B', proxy: 'C' },
        { group: 'C', proxy: 'n' },
      ],
    ],
  ])('%s', async (_name, groups, rules, nodeName, expected) => {
    backend.answer('get_proxy_groups', groups).answer('get_proxy_mode', 'rule').answer('select_proxy', null);
    if (rules === 'fails') backend.fail('get_rules', '{"code":"E3003","category":"core","message":"core not running"}');
    else backend.answer('get_rules', rules);
    expect((await selectNodeInCore({ nodeName })).success).toBe(true);
    expect(selects()).toEqual(expected);
  });

  it.each<[string, ReturnType<typeof group>[], string, string]>([
    ['a node no selector on the route holds', nested.groups, NESTED.fish, 'not-in-subscription'],
    ['a node held only by a group the traffic never enters', [...nested.groups, group('Other', 'Selector', ['lonely'])], NESTED.fish, 'lonely'],
    ['a ring of groups without the node', [group('A', 'Selector', ['B']), group('B', 'Selector', ['A'])], 'A', 'n'],
  ])('fails clearly for %s and selects nothing', async (_name, groups, matchGroup, nodeName) => {
    backend
      .answer('get_proxy_groups', groups)
      .answer('get_rules', [{ type: 'Match', payload: '', proxy: matchGroup, size: -1 }])
      .answer('get_proxy_mode', 'rule');
    const result = await selectNodeInCore({ nodeName });
    expect(result.success).toBe(false);
    expect(result.error).toContain(nodeName);
    expect(result.error).toContain(matchGroup);
    expect(backend.names()).not.toContain('select_proxy');
  });

  it('stops at the refused step and reports the core’s words', async () => {
    serve(nested);
    backend.fail('select_proxy', '{"code":"E3003","category":"core","message":"选择代理失败: 400 Bad Request - proxy not exist"}');
    const result = await selectNodeInCore({ nodeName: hkNode });
    expect(result).toEqual({ success: false, groupName: '', proxyName: '', error: '选择代理失败: 400 Bad Request - proxy not exist' });
    expect(selects()).toHaveLength(1);
  });
});

describe('delay cache', () => {
  const results = (entries: [string, number][]) => ({
    results: entries.map(([name, delay]) => ({ name, delay })),
    successCount: 0,
    failedCount: 0,
  });

  it('shows each delay band in its colour', async () => {
    backend.answer('test_all_delay', results([['a', 99], ['b', 100], ['c', 299], ['d', 300], ['e', 499], ['f', 500], ['g', -1]]));
    await testAllDelays();
    expect(['a', 'b', 'c', 'd', 'e', 'f', 'g', 'missing'].map(getDelayDisplay)).toEqual([
      { text: '99ms', color: 'text-accent' },
      { text: '100ms', color: 'text-primary' },
      { text: '299ms', color: 'text-primary' },
      { text: '300ms', color: 'text-yellow-500' },
      { text: '499ms', color: 'text-yellow-500' },
      { text: '500ms', color: 'text-destructive' },
      { text: 'Timeout', color: 'text-destructive' },
      null,
    ]);
    expect(backend.calls[0]).toEqual({ cmd: 'test_all_delay', args: { timeout: 5000 } });
  });

  it('lives five minutes, is skipped while valid and always runs when forced', async () => {
    vi.useFakeTimers({ toFake: ['Date'] });
    vi.setSystemTime(1_000_000);
    backend.answer('test_all_delay', results([['a', 50]]));
    await testAllDelays();
    vi.setSystemTime(1_000_000 + DELAY_CACHE_MS - 1);
    await testAllDelays();
    expect(backend.names()).toEqual(['test_all_delay']);
    await testAllDelays(true);
    expect(backend.names()).toHaveLength(2);
    vi.setSystemTime(1_000_000 + DELAY_CACHE_MS * 3);
    expect(isCacheValid()).toBe(false);
    await testAllDelays();
    expect(backend.names()).toHaveLength(3);
  });

  it('shares one test among every caller while it runs', async () => {
    let release!: (value: unknown) => void;
    backend.on('test_all_delay', () => new Promise((resolve) => (release = resolve)));
    const first = testAllDelays(true);
    const second = testAllDelays(true);
    expect(second).toBe(first);
    await Promise.resolve();
    release(results([['a', 10]]));
    await Promise.all([first, second]);
    expect(backend.names()).toEqual(['test_all_delay']);
  });

  it('keeps the previous results when a test fails, and drops zero delays', async () => {
    backend.answer('test_all_delay', results([['a', 40], ['z', 0]]));
    await testAllDelays();
    expect(getDelayDisplay('z')).toBeNull();
    backend.fail('test_all_delay', 'core down');
    await testAllDelays(true);
    expect(getDelayDisplay('a')).toEqual({ text: '40ms', color: 'text-accent' });
    clearCache();
    expect(getDelayDisplay('a')).toBeNull();
    expect(isCacheValid()).toBe(false);
  });

  it('keeps what was last measured when a test measured nothing (the core was starting or reloading)', async () => {
    backend.answer('test_all_delay', results([['jp-1', 1], ['hk-1', 80]]));
    await testAllDelays();
    // The core answered, but not one node did: the rows keep their delays and nothing shows 超时.
    backend.answer('test_all_delay', results([['jp-1', -1], ['hk-1', -1]]));
    await testAllDelays(true);
    expect(getDelayDisplay('jp-1')).toEqual({ text: '1ms', color: 'text-accent' });
    expect(getCountryBestDelay([node('jp-1'), node('hk-1')])).toBe(1);
  });

  it.each<[string, [string, number][], [string, number][], Record<string, string | null>]>([
    ['a real time-out among answers shows', [['a', 10], ['b', 20]], [['a', 12], ['b', -1]], { a: '12ms', b: 'Timeout' }],
    ['a node the new answer leaves out keeps its value', [['a', 10], ['b', 20]], [['a', 30]], { a: '30ms', b: '20ms' }],
    ['a first test that measured nothing still shows its time-outs', [], [['a', -1]], { a: 'Timeout', b: null }],
  ])('merges a new test: %s', async (_name, first, second, shown) => {
    if (first.length > 0) {
      backend.answer('test_all_delay', results(first));
      await testAllDelays();
    }
    backend.answer('test_all_delay', results(second));
    await testAllDelays(true);
    expect(Object.fromEntries(Object.keys(shown).map((name) => [name, getDelayDisplay(name)?.text ?? null]))).toEqual(shown);
  });

  it('answers the "fastest" questions from measured delays only', async () => {
    backend.answer('test_all_delay', results([['a', 300], ['b', 80], ['c', -1], ['d', 80], ['e', 20]]));
    await testAllDelays();
    const nodes = ['x', 'a', 'b', 'c', 'd'].map((name) => node(name));
    expect(getCountryBestDelay(nodes)).toBe(80);
    expect(getCountryBestNode(nodes)?.name).toBe('b');
    expect(getCountryBestNode([node('x'), node('y')])?.name).toBe('x');
    expect(getCountryBestDelay([node('x'), node('c')])).toBeNull();
    expect(getTopNLowestLatency(nodes, 2).map((n) => n.name)).toEqual(['b', 'd']);
    expect(getTopNLowestLatency([node('x'), node('c')], 3)).toEqual([]);
    expect(getFastestDelay()).toBe(20);
  });
});
