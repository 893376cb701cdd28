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
import { serveGroups } from '../../test/fakeCoreGroups';
import { invalidateRoute, prefetchRoute, selectNodeInCore } from './selectNodeInCore';

const group = (name: string, type: string, all: string[] = []) => ({ name, type, now: all[0] ?? '', all, hidden: false, icon: '' });
const node = (name: string, countryCode = 'JP') => ({ name, protocol: 'vmess', server: '127.0.0.1', port: 1, countryCode });

let backend: FakeBackend;

beforeEach(() => {
  backend = installFakeBackend();
  resetDelayCacheForTests();
  invalidateRoute();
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
    serveGroups(backend, groups);
    const result = await selectNodeInCore({ nodeName });
    expect(result).toMatchObject({ success: true, groupName: selected.group, proxyName: selected.proxy });
    expect(backend.calls.filter((call) => call.cmd === 'select_proxy').map((call) => call.args)).toEqual(
      groups.find((g) => g.name === selected.group)!.now === selected.proxy ? [] : [selected],
    );
  });

  it.each([
    ['no groups at all', [], 'No proxy group available'],
    ['no selector group', [group('A', 'URLTest'), group('B', 'Fallback')], 'No selectable proxy group. Available: A(URLTest), B(Fallback)'],
    ['an empty selector', [group('Proxy', 'Selector', [])], 'The group Proxy holds no usable node'],
  ])('fails for %s', async (_name, groups, error) => {
    serveGroups(backend, groups);
    expect(await selectNodeInCore()).toEqual({ success: false, groupName: '', proxyName: '', error, undo: [] });
    expect(backend.names()).not.toContain('select_proxy');
  });

  it('reports a failing command with its parsed message and the failure itself, and never throws', async () => {
    serveGroups(backend, [group('Proxy', 'Selector', ['B', 'A'])]);
    const refusal = '{"code":"E3002","category":"core","message":"proxy not found"}';
    backend.fail('select_proxy', refusal);
    expect(await selectNodeInCore({ nodeName: 'A' })).toEqual({ success: false, groupName: '', proxyName: '', error: 'proxy not found', cause: refusal, undo: [] });
  });
});

describe('selectNodeInCore along the route the traffic takes', () => {
  const selects = () => backend.calls.filter((call) => call.cmd === 'select_proxy').map((call) => call.args);
  /** The requests a route takes: its steps that change something, innermost first. */
  const insideOut = (groups: readonly ReturnType<typeof group>[], route: { group: string; proxy: string }[]) =>
    route.filter((step) => groups.find((g) => g.name === step.group)?.now !== step.proxy).reverse();
  /** Every step of the route is what the fake core now has selected. */
  const holds = (core: Map<string, { now: string }>, route: { group: string; proxy: string }[]) =>
    route.every((step) => core.get(step.group)?.now === step.proxy);
  const serve = (layout: Layout, mode = 'rule') => {
    const core = serveGroups(backend, layout.groups);
    backend.answer('get_rules', layout.rules).answer('get_proxy_mode', mode);
    return core;
  };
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
    const core = serve(layout, mode);
    const result = await selectNodeInCore({ nodeName });
    expect(selects()).toEqual(insideOut(layout.groups, expected));
    expect(holds(core, expected)).toBe(true);
    expect(result).toMatchObject({ success: true, groupName: expected.at(-1)!.group, proxyName: expected.at(-1)!.proxy });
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
    const core = serveGroups(backend, groups);
    backend.answer('get_proxy_mode', 'rule');
    if (rules === 'fails') backend.fail('get_rules', '{"code":"E3003","category":"core","message":"core not running"}');
    else backend.answer('get_rules', rules);
    expect((await selectNodeInCore({ nodeName })).success).toBe(true);
    expect(selects()).toEqual(insideOut(groups, expected));
    expect(holds(core, expected)).toBe(true);
  });

  it.each<[string, ReturnType<typeof group>[], string, string]>([
    ['a node no selector on the route holds', nested.groups, NESTED.fish, 'not-in-subscription'],
    ['a node held only by a group the traffic never enters', [...nested.groups, group('Other', 'Selector', ['lonely'])], NESTED.fish, 'lonely'],
    ['a ring of groups without the node', [group('A', 'Selector', ['B']), group('B', 'Selector', ['A'])], 'A', 'n'],
  ])('fails clearly for %s and selects nothing', async (_name, groups, matchGroup, nodeName) => {
    serveGroups(backend, groups);
    backend
      .answer('get_rules', [{ type: 'Match', payload: '', proxy: matchGroup, size: -1 }])
      .answer('get_proxy_mode', 'rule');
    const result = await selectNodeInCore({ nodeName });
    expect(result.success).toBe(false);
    expect(result.error).toContain(nodeName);
    expect(result.error).toContain(matchGroup);
    expect(backend.names()).not.toContain('select_proxy');
  });

  it('moves the traffic only at the last request: the outer group after the inner ones', async () => {
    serve(nested);
    await selectNodeInCore({ nodeName: hkNode });
    // The catch-all group already enters the top selector; the node selector is off the traffic's
    // path until the top selector names it.
    expect(selects()).toEqual([
      { group: NESTED.manual, proxy: hkNode },
      { group: NESTED.top, proxy: NESTED.manual },
    ]);
  });

  it('a refused inner step leaves every group as it was and says the core’s words', async () => {
    const core = serve(nested);
    const refusal = '{"code":"E3003","category":"core","message":"选择代理失败: 400 Bad Request - proxy not exist"}';
    backend.on('select_proxy', () => {
      throw refusal;
    });
    const result = await selectNodeInCore({ nodeName: hkNode });
    expect(result).toMatchObject({ success: false, error: '选择代理失败: 400 Bad Request - proxy not exist', undo: [] });
    expect(result.unrestored).toBeUndefined();
    expect(selects()).toEqual([{ group: NESTED.manual, proxy: hkNode }]);
    expect(core.get(NESTED.top)!.now).toBe(NESTED.auto);
  });

  it('a refused outer step puts the inner ones back; a failed put-back is said', async () => {
    const layout = nestedLayout();
    const first = layout.groups.find((g) => g.name === NESTED.manual)!.now;
    for (const putBack of ['works', 'fails'] as const) {
      backend = installFakeBackend();
      invalidateRoute();
      const core = serve(layout);
      backend.on('select_proxy', (args) => {
        const back = args?.proxy === first;
        if (args?.group === NESTED.top || (back && putBack === 'fails')) throw '{"code":"E3003","category":"core","message":"refused"}';
        core.get(String(args?.group))!.now = String(args?.proxy);
        return null;
      });
      const result = await selectNodeInCore({ nodeName: hkNode });
      expect(result.success).toBe(false);
      expect(selects()).toEqual([
        { group: NESTED.manual, proxy: hkNode },
        { group: NESTED.top, proxy: NESTED.manual },
        { group: NESTED.manual, proxy: first },
      ]);
      expect(result.unrestored).toBe(putBack === 'fails' ? true : undefined);
      expect(core.get(NESTED.manual)!.now).toBe(putBack === 'works' ? first : hkNode);
    }
  });

  it('hands back what puts the previous route back, outermost first', async () => {
    const core = serve(nested);
    const before = new Map([...core].map(([name, g]) => [name, g.now]));
    const result = await selectNodeInCore({ nodeName: hkNode });
    expect(result.undo).toEqual([
      { group: NESTED.top, proxy: before.get(NESTED.top) },
      { group: NESTED.manual, proxy: before.get(NESTED.manual) },
    ]);
  });
});

describe('the route kept between switches', () => {
  const nested = nestedLayout();
  const nodes = nested.nodes.map((n) => n.name);
  const reads = () => backend.names().filter((name) => name !== 'select_proxy');

  beforeEach(() => {
    serveGroups(backend, nested.groups);
    backend.answer('get_rules', nested.rules).answer('get_proxy_mode', 'rule');
  });

  it('reads the outline for the first node and every group once after it; a switch then reads only its route’s groups', async () => {
    await selectNodeInCore({ nodeName: nodes[0] });
    expect(reads().filter((name) => name !== 'get_proxy_group')).toEqual(['get_proxy_group_outline', 'get_rules', 'get_proxy_mode', 'get_proxy_groups']);
    expect(backend.calls.find((call) => call.cmd === 'get_proxy_group_outline')?.args).toEqual({ node: nodes[0] });
    // The full list came after the selection: nothing the route needed waited for it.
    expect(backend.names().indexOf('get_proxy_groups')).toBeGreaterThan(backend.names().lastIndexOf('select_proxy'));
    backend.calls.length = 0;
    expect((await selectNodeInCore({ nodeName: nodes[3] })).success).toBe(true);
    expect(backend.calls.filter((call) => call.cmd !== 'select_proxy')).toEqual(
      [NESTED.fish, NESTED.top, NESTED.manual].map((name) => ({ cmd: 'get_proxy_group', args: { name } })),
    );
  });

  it('reads ahead while the core runs: the first selection then reads only its route’s groups', async () => {
    prefetchRoute();
    prefetchRoute(); // a second report of the running core reads nothing more
    expect(reads()).toEqual(['get_proxy_groups', 'get_rules', 'get_proxy_mode']);
    backend.calls.length = 0;
    expect((await selectNodeInCore({ nodeName: nodes[3] })).success).toBe(true);
    expect(reads().every((name) => name === 'get_proxy_group')).toBe(true);
    expect(reads().length).toBeGreaterThan(0);
  });

  it('reads the configuration again once told it changed', async () => {
    await selectNodeInCore({ nodeName: nodes[0] });
    invalidateRoute();
    backend.calls.length = 0;
    await selectNodeInCore({ nodeName: nodes[1] });
    expect(reads()).toContain('get_proxy_group_outline');
    expect(reads()).toContain('get_rules');
  });

  it.each([
    ['a node the kept groups do not know (a new subscription)', (core: Map<string, ReturnType<typeof group>>) => core.get(NESTED.manual)!.all.push('new-node'), 'new-node'],
    ['a route group gone from the core', (core: Map<string, ReturnType<typeof group>>) => core.delete(NESTED.manual), nodes[2]],
  ])('reads the configuration again, once, for %s', async (_name, change, target) => {
    await selectNodeInCore({ nodeName: nodes[0] });
    const core = serveGroups(backend, nested.groups);
    change(core);
    backend.calls.length = 0;
    const result = await selectNodeInCore({ nodeName: target });
    expect(reads().filter((name) => name === 'get_proxy_group_outline')).toHaveLength(1);
    expect(backend.calls.find((call) => call.cmd === 'get_proxy_group_outline')?.args).toEqual({ node: target });
    if (target === 'new-node') expect(result).toMatchObject({ success: true, proxyName: 'new-node' });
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
    expect(backend.calls[0]).toEqual({ cmd: 'test_all_delay', args: { timeout: 5000, testId: expect.any(String) } });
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

  it('shows a test in which every node failed as failed, not the delays of the test before', async () => {
    backend.answer('test_all_delay', results([['jp-1', 1], ['hk-1', 80]]));
    await testAllDelays();
    backend.answer('test_all_delay', results([['jp-1', -1], ['hk-1', -1]]));
    await testAllDelays(true);
    expect(getDelayDisplay('jp-1')).toEqual({ text: 'Timeout', color: 'text-destructive' });
    expect(getCountryBestDelay([node('jp-1'), node('hk-1')])).toBeNull();
  });

  it('a test in which no node answered holds nothing: the automatic test runs again, and then shows the delays', async () => {
    // The first automatic test came before the core was up.
    backend.answer('test_all_delay', results([['jp-1', -1], ['hk-1', -1]]));
    await testAllDelays();
    expect(getDelayDisplay('hk-1')).toEqual({ text: 'Timeout', color: 'text-destructive' });
    expect(isCacheValid()).toBe(false);
    backend.answer('test_all_delay', results([['jp-1', 42], ['hk-1', -1]]));
    await testAllDelays();
    expect(backend.names()).toEqual(['test_all_delay', 'test_all_delay']);
    expect(getDelayDisplay('jp-1')).toEqual({ text: '42ms', color: 'text-accent' });
    expect(isCacheValid()).toBe(true);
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
