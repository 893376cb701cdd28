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
    [
      'the first member when every member is a group',
      [group('Proxy', 'Selector', ['G1', 'G2']), group('G1', 'selector', ['a']), group('G2', 'selector', ['b'])],
      undefined,
      { group: 'Proxy', proxy: 'G1' },
    ],
  ])('selects %s', async (_name, groups, nodeName, selected) => {
    backend.answer('get_proxy_groups', groups).answer('select_proxy', null);
    const result = await selectNodeInCore({ nodeName });
    expect(result).toEqual({ success: true, groupName: selected.group, proxyName: selected.proxy });
    expect(backend.calls.at(-1)).toEqual({ cmd: 'select_proxy', args: selected });
  });

  it.each([
    ['no groups at all', [], '没有可用的代理组'],
    ['no selector group', [group('A', 'URLTest'), group('B', 'Fallback')], '未找到可选择的代理组。可用: A(URLTest), B(Fallback)'],
    ['an empty selector', [group('Proxy', 'Selector', [])], '组内没有可用节点 Proxy'],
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
      { text: '超时', color: 'text-destructive' },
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
