import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { createElement } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import type { GroupedNodes, NodeEntry } from '../../shell/backend';
import { LANGUAGE_STORAGE_KEY } from '../../shell/branding';
import { LanguageProvider } from '../../shell/i18n/LanguageProvider';
import { lookupText } from '../../shell/i18n/translations';
import { resetDelayCacheForTests } from '../../shared/connection/delayCache';
import { SubscriptionProvider } from '../../shared/SubscriptionProvider';
import { visibleName } from '../../shared/format';
import { useSubscription } from '../../shared/SubscriptionProvider';
import { subscriptionEvents } from '../../shared/subscriptionEvents';
import { deferred, flush, installFakeBackend, type FakeBackend } from '../../test/fakeBackend';
import { filterCountries } from './filterNodes';
import { NodePanel } from './NodePanel';
import { panelTakesKeys } from './shortcuts';

// Counted, not changed: the panel reads the subscription once in each of its renders, and a node
// row writes its node's name out once in each of its own.
vi.mock('../../shared/SubscriptionProvider', async (original) => {
  const actual = await original<typeof import('../../shared/SubscriptionProvider')>();
  return { ...actual, useSubscription: vi.fn(actual.useSubscription) };
});
vi.mock('../../shared/format', async (original) => {
  const actual = await original<typeof import('../../shared/format')>();
  return { ...actual, visibleName: vi.fn(actual.visibleName) };
});

const node = (name: string, countryCode: string, protocol = 'ss', server = '127.0.0.1'): NodeEntry => ({ name, protocol, server, port: 1, countryCode });

const GROUPED: GroupedNodes = {
  countries: [
    { code: 'HK', name: '香港', flag: '' },
    { code: 'JP', name: '日本', flag: '' },
    { code: 'US', name: '美国', flag: '' },
  ],
  nodesByCountry: {
    HK: [node('香港 01', 'HK'), node('香港 02', 'HK', 'trojan')],
    JP: [node('日本 东京 01', 'JP', 'vmess', 'tokyo.example')],
    US: [node('美国 洛杉矶 01', 'US', 'trojan')],
  },
  totalCount: 4,
  protocolStats: [
    { protocol: 'ss', count: 1 },
    { protocol: 'trojan', count: 2 },
    { protocol: 'vmess', count: 1 },
  ],
};

describe('filterCountries', () => {
  const names = (search: string, protocol: string | null = null) =>
    filterCountries(GROUPED, search, protocol).map((entry) => [entry.country.code, entry.nodes.map((n) => n.name)]);

  it('keeps only countries with matching nodes, each with only those nodes', () => {
    expect(names('02')).toEqual([['HK', ['香港 02']]]);
    expect(names('tokyo')).toEqual([['JP', ['日本 东京 01']]]);
  });

  it('lists a country matched by code or name with all its nodes', () => {
    expect(names('jp')).toEqual([['JP', ['日本 东京 01']]]);
    expect(names('香港')).toEqual([['HK', ['香港 01', '香港 02']]]);
  });

  it('hides countries without a node of the chosen protocol, in any case', () => {
    expect(names('', 'TROJAN')).toEqual([
      ['HK', ['香港 02']],
      ['US', ['美国 洛杉矶 01']],
    ]);
    expect(names('jp', 'trojan')).toEqual([]);
  });
});

describe('NodePanel', () => {
  let backend: FakeBackend;
  let connects: unknown[][];
  let views: string[];

  beforeEach(() => {
    vi.useFakeTimers();
    resetDelayCacheForTests();
    backend = installFakeBackend();
    backend.answer('get_nodes_grouped_by_country', GROUPED).answer('get_tun_status', false);
    connects = [];
    views = [];
  });

  afterEach(() => {
    cleanup();
    vi.useRealTimers();
    delete window.__PELIO_IPC__;
  });

  const tick = async (ms = 0) => {
    await act(async () => {
      vi.advanceTimersByTime(ms);
      await flush(20);
    });
  };
  const show = async () => {
    const panel = createElement(NodePanel, {
      onConnect: (...args: unknown[]) => connects.push(args),
      onViewChange: (name: string) => views.push(name),
    });
    render(createElement(LanguageProvider, null, createElement(SubscriptionProvider, null, panel)));
    await tick();
  };
  const countryCodes = () => screen.queryAllByTestId('country-row').map((row) => row.getAttribute('data-code'));
  // Longer than a frame, whether the page's frames are the browser's or timers.
  const FRAME_MS = 20;

  it('without nodes offers the shop, shows no fastest row and counts 0', async () => {
    backend.fail('get_nodes_grouped_by_country', '订阅文件不存在');
    await show();
    expect(screen.getByTestId('no-nodes').textContent).toContain('No nodes available');
    expect(screen.queryByTestId('fastest-row')).toBeNull();
    expect(screen.getByTestId('protocol-filter').firstElementChild!.textContent).toBe('All (0)');
    fireEvent.click(screen.getByText('Go to shop'));
    expect(views).toEqual(['shop']);
    await tick(5000);
    expect(backend.names()).not.toContain('test_all_delay');
  });

  it.each(['en', 'ru'])(
    'in %s, a download after sign-in that found the subscription unreadable says so in the language, offers no plan, and a retry that works lists the nodes',
    async (language) => {
      localStorage.setItem(LANGUAGE_STORAGE_KEY, language);
      const unreadable = JSON.stringify({ code: 'E5001', category: 'config', message: '订阅内容无法读取: a single text, not a configuration', details: null });
      backend.fail('get_nodes_grouped_by_country', '订阅文件不存在');
      await show();
      act(() => subscriptionEvents.downloaded(unreadable));
      const notice = screen.getByTestId('refresh-failure');
      expect(screen.getByTestId('refresh-failure-message').textContent).toBe(lookupText('fail_subscription_unreadable', language));
      // Nothing of the back end's Chinese or English outside the details, nor a claim that the plan is missing.
      const outside = notice.textContent ?? '';
      expect(outside).not.toMatch(/[\u4e00-\u9fff]/);
      if (language === 'ru') expect(outside.replace(/Pelio/g, '')).not.toMatch(/[A-Za-z]/);
      expect(screen.getByTestId('no-nodes').textContent).not.toContain(lookupText('buy_plan_for_nodes', language));
      expect(screen.queryByText(lookupText('go_to_shop', language))).toBeNull();
      fireEvent.click(screen.getByTestId('refresh-failure-toggle'));
      expect(screen.getByTestId('refresh-failure-details').textContent).toBe('E5001\n订阅内容无法读取: a single text, not a configuration');

      backend.answer('fetch_and_save_subscription', {}).answer('get_nodes_grouped_by_country', GROUPED);
      fireEvent.click(screen.getByTestId('refresh-retry'));
      await tick();
      expect(screen.queryByTestId('refresh-failure')).toBeNull();
      expect(countryCodes()).toEqual(['HK', 'JP', 'US']);
      localStorage.removeItem(LANGUAGE_STORAGE_KEY);
    },
  );

  it('tests delays once after 500 ms, colours countries and connects a double-clicked country to its best node', async () => {
    const answer = deferred();
    backend.on('test_all_delay', () => answer.promise);
    await show();
    expect(countryCodes()).toEqual(['HK', 'JP', 'US']);
    // No delay yet: the first listed node.
    fireEvent.doubleClick(screen.getAllByTestId('country-row')[0]);
    expect(connects.at(-1)).toEqual([{ id: 'HK', country: '香港', flagCode: 'HK' }, GROUPED.nodesByCountry.HK[0]]);

    await tick(499);
    expect(backend.names()).not.toContain('test_all_delay');
    await tick(1);
    expect(backend.names().filter((name) => name === 'test_all_delay')).toHaveLength(1);
    expect(screen.getByTestId('fastest-delay').textContent).toBe('...');
    answer.resolve({
      results: [
        { name: '香港 01', delay: 600 },
        { name: '香港 02', delay: 150 },
        { name: '日本 东京 01', delay: 350 },
        { name: '美国 洛杉矶 01', delay: 720 },
        // the core's own DIRECT is measured too, and is no server
        { name: 'DIRECT', delay: 1 },
      ],
      successCount: 5,
      failedCount: 0,
    });
    await tick();
    expect(screen.getByTestId('fastest-delay').textContent).toBe('150ms');
    const delays = screen.getAllByTestId('country-delay');
    expect(delays.map((d) => [d.textContent, d.className.match(/text-(accent|primary|warning)/)?.[1]])).toEqual([
      ['150ms', 'accent'],
      ['350ms', 'primary'],
      ['720ms', 'warning'],
    ]);
    fireEvent.doubleClick(screen.getAllByTestId('country-row')[0]);
    expect(connects.at(-1)).toEqual([{ id: 'HK', country: '香港', flagCode: 'HK' }, GROUPED.nodesByCountry.HK[1]]);
    // A search that narrows a country shows the best of the nodes it lists; the fastest stays.
    fireEvent.change(screen.getByTestId('node-search'), { target: { value: '香港 01' } });
    expect(screen.getAllByTestId('country-delay').map((d) => d.textContent)).toEqual(['600ms']);
    expect(screen.getByTestId('fastest-delay').textContent).toBe('150ms');
    fireEvent.change(screen.getByTestId('node-search'), { target: { value: '' } });
    fireEvent.click(screen.getByTestId('fastest-row'));
    expect(connects.at(-1)).toEqual([]);
    // A valid cache is not tested again when the panel shows anew.
    cleanup();
    await show();
    await tick(2000);
    expect(backend.names().filter((name) => name === 'test_all_delay')).toHaveLength(1);
  });

  it('shows how far a running test has come, and why a test was refused, in the chosen language', async () => {
    const answer = deferred();
    backend.on('test_all_delay', () => answer.promise);
    await show();
    await tick(500);
    expect(backend.listeners('delay-test-progress')).toBe(1);
    const testId = backend.calls.find((call) => call.cmd === 'test_all_delay')?.args.testId;
    expect(typeof testId).toBe('string');
    // A report shows at the next frame.
    act(() => backend.emit('delay-test-progress', { testId, done: 0, total: 40 }));
    await tick(FRAME_MS);
    expect(screen.getByTestId('delay-progress').textContent).toBe('Testing 0 / 40');
    act(() => backend.emit('delay-test-progress', { testId, done: 17, total: 40 }));
    await tick(FRAME_MS);
    expect(screen.getByTestId('delay-progress').textContent).toBe('Testing 17 / 40');
    // Another window's test, a report naming no test, and one that is no count change nothing.
    act(() => backend.emit('delay-test-progress', { testId: `${testId}-other`, done: 3, total: 900 }));
    act(() => backend.emit('delay-test-progress', { done: 30, total: 40 }));
    act(() => backend.emit('delay-test-progress', { testId, done: '<b>x</b>', total: 40 }));
    await tick(FRAME_MS);
    expect(screen.getByTestId('delay-progress').textContent).toBe('Testing 17 / 40');
    answer.resolve({ results: [{ name: '香港 01', delay: 80 }], successCount: 1, failedCount: 0 });
    await tick();
    expect(screen.queryByTestId('delay-progress')).toBeNull();
    expect(backend.listeners('delay-test-progress')).toBe(0);
    expect(screen.queryByTestId('delay-failure')).toBeNull();

    // Refused for want of a core: said by its code, whatever the message's language.
    const refusal = JSON.stringify({ code: 'E1003', category: 'core', message: 'Core is not running', details: null, timestamp: 1 });
    backend.fail('test_all_delay', refusal);
    fireEvent.click(screen.getByLabelText('Test latency'));
    await tick();
    expect(screen.getByTestId('delay-failure').textContent).toBe('The proxy core is not running, so delays cannot be tested');
    // Any other failure is a test that could not run.
    backend.fail('test_all_delay', JSON.stringify({ code: 'E3003', category: 'runtime', message: '获取代理列表失败', details: null, timestamp: 1 }));
    fireEvent.click(screen.getByLabelText('Test latency'));
    await tick();
    expect(screen.getByTestId('delay-failure').textContent).toBe('The delay test could not run');
  });

  it('measures again when the core comes up after a first test that found it stopped', async () => {
    backend.fail('test_all_delay', 'core not running');
    await show();
    await tick(500);
    expect(backend.names().filter((name) => name === 'test_all_delay')).toHaveLength(1);
    await tick(5000);
    expect(backend.names().filter((name) => name === 'test_all_delay')).toHaveLength(1);
    backend.answer('test_all_delay', { results: [{ name: '日本 东京 01', delay: 90 }], successCount: 1, failedCount: 0 });
    act(() => backend.emit('core-status-change', { coreRunning: false, connected: false }));
    await tick(1000);
    expect(backend.names().filter((name) => name === 'test_all_delay')).toHaveLength(1);
    act(() => backend.emit('core-status-change', { coreRunning: true, connected: false }));
    await tick(500);
    expect(backend.names().filter((name) => name === 'test_all_delay')).toHaveLength(2);
    expect(screen.getByTestId('fastest-delay').textContent).toBe('90ms');
    // With a valid cache a later start measures nothing.
    act(() => backend.emit('core-status-change', { coreRunning: true, connected: false }));
    await tick(1000);
    expect(backend.names().filter((name) => name === 'test_all_delay')).toHaveLength(2);
  });

  it('searches, filters by protocol, opens one country at a time and connects a node', async () => {
    backend.answer('test_all_delay', { results: [], successCount: 0, failedCount: 0 });
    await show();
    fireEvent.change(screen.getByTestId('node-search'), { target: { value: '02' } });
    expect(countryCodes()).toEqual(['HK']);
    expect(screen.getByTestId('countries-header').textContent).toBe('Countries (1)');
    fireEvent.change(screen.getByTestId('node-search'), { target: { value: '' } });

    fireEvent.click(screen.getByText('VMESS (1)'));
    expect(countryCodes()).toEqual(['JP']);
    fireEvent.click(screen.getByText('All (4)'));
    expect(countryCodes()).toEqual(['HK', 'JP', 'US']);

    const rows = () => screen.getAllByTestId('country-row');
    fireEvent.click(rows()[0]);
    expect(screen.getAllByTestId('node-row').map((row) => row.getAttribute('data-name'))).toEqual(['香港 01', '香港 02']);
    fireEvent.click(rows()[1]);
    expect(screen.getAllByTestId('node-row').map((row) => row.getAttribute('data-name'))).toEqual(['日本 东京 01']);
    fireEvent.click(screen.getByText('Connect'));
    expect(connects.at(-1)).toEqual([{ id: 'JP', country: '日本', flagCode: 'JP' }, GROUPED.nodesByCountry.JP[0]]);
    fireEvent.click(rows()[1]);
    expect(screen.queryAllByTestId('node-row')).toHaveLength(0);
  });

  it('draws only the rows in view of a country of thousands of nodes, each with its place in the country', async () => {
    const many = Array.from({ length: 3000 }, (_, i) => node(`香港 ${String(i + 1).padStart(4, '0')}`, 'HK'));
    backend.answer('get_nodes_grouped_by_country', { ...GROUPED, nodesByCountry: { ...GROUPED.nodesByCountry, HK: many }, totalCount: 3003 });
    backend.answer('test_all_delay', { results: [], successCount: 0, failedCount: 0 });
    {
      await show();
      fireEvent.click(screen.getAllByTestId('country-row')[0]);
      await tick();
      const drawn = () => screen.getAllByTestId('node-row').map((row) => row.getAttribute('data-name'));
      expect(drawn().length).toBeGreaterThan(10);
      expect(drawn().length).toBeLessThan(60);
      expect(drawn()[0]).toBe('香港 0001');
      const item = screen.getAllByTestId('node-row')[0].closest('[role="listitem"]')!;
      expect([item.getAttribute('aria-level'), item.getAttribute('aria-posinset'), item.getAttribute('aria-setsize')]).toEqual(['2', '1', '3000']);
      const country = screen.getAllByTestId('country-row')[0].closest('[role="listitem"]')!;
      expect([country.getAttribute('aria-level'), country.getAttribute('aria-posinset'), country.getAttribute('aria-setsize')]).toEqual(['1', '1', '3']);

      // Far down the list, the rows there are drawn and the first ones are gone.
      const list = screen.getByTestId('country-list');
      Object.defineProperty(list, 'scrollTop', { configurable: true, value: 36 * 3 + 42 * 2000 });
      fireEvent.scroll(list);
      await tick(200);
      expect(drawn()).not.toContain('香港 0001');
      expect(drawn()).toContain('香港 2000');
      expect(drawn().length).toBeLessThan(60);
      const target = screen.getAllByTestId('node-row').find((row) => row.getAttribute('data-name') === '香港 2000')!;
      fireEvent.doubleClick(target);
      expect(connects.at(-1)).toEqual([{ id: 'HK', country: '香港', flagCode: 'HK' }, many[1999]]);
      // Closing the country leaves only the countries.
      Object.defineProperty(list, 'scrollTop', { configurable: true, value: 0 });
      fireEvent.scroll(list);
      fireEvent.click(screen.getAllByTestId('country-row')[0]);
      await tick();
      expect(screen.queryAllByTestId('node-row')).toHaveLength(0);
      expect(countryCodes()).toEqual(['HK', 'JP', 'US']);
    }
  });

  it('reads no layout offset while the list scrolls, and a drawn row still shows its delay when a test answers', async () => {
    const many = Array.from({ length: 500 }, (_, i) => node(`香港 ${String(i + 1).padStart(3, '0')}`, 'HK'));
    backend.answer('get_nodes_grouped_by_country', { ...GROUPED, nodesByCountry: { ...GROUPED.nodesByCountry, HK: many }, totalCount: 503 });
    const test = deferred<unknown>();
    backend.on('test_all_delay', () => test.promise);
    await show();
    fireEvent.click(screen.getAllByTestId('country-row')[0]);
    await tick();
    // Reading an offset in a scroll's render forces the browser to lay the page out in every frame.
    const offsetReads = vi.spyOn(HTMLElement.prototype, 'offsetTop', 'get');
    const list = screen.getByTestId('country-list');
    for (let step = 1; step <= 20; step++) {
      Object.defineProperty(list, 'scrollTop', { configurable: true, value: 48 * step });
      fireEvent.scroll(list);
    }
    await tick(200);
    expect(screen.getAllByTestId('node-row').map((row) => row.getAttribute('data-name'))).toContain('香港 030');
    expect(offsetReads).not.toHaveBeenCalled();
    offsetReads.mockRestore();

    // The automatic test answers: the rows already drawn show their delays, the country its best.
    await tick(500);
    await act(async () => {
      test.resolve({ results: [{ name: '香港 030', delay: 87 }, { name: '香港 031', delay: -1 }], successCount: 1, failedCount: 1 });
      await flush(20);
    });
    const row = (name: string) => screen.getAllByTestId('node-row').find((entry) => entry.getAttribute('data-name') === name)!;
    expect(row('香港 030').textContent).toContain('87ms');
    expect(row('香港 031').textContent).toContain(lookupText('delay_timeout', 'en'));
    expect(row('香港 032').textContent).not.toContain('ms');
  });

  it('scrolling a large country changes the drawn rows every few rows at once, always with the rows in view drawn', async () => {
    const many = Array.from({ length: 500 }, (_, i) => node(`香港 ${String(i + 1).padStart(3, '0')}`, 'HK'));
    backend.answer('get_nodes_grouped_by_country', { ...GROUPED, nodesByCountry: { ...GROUPED.nodesByCountry, HK: many }, totalCount: 503 });
    backend.answer('test_all_delay', { results: [], successCount: 0, failedCount: 0 });
    await show();
    fireEvent.click(screen.getAllByTestId('country-row')[0]);
    await tick();
    const list = screen.getByTestId('country-list');
    const box = list.querySelector('[role="list"]')!;
    let changed = false;
    const observer = new MutationObserver((records) => (changed ||= records.some((record) => record.type === 'childList')));
    observer.observe(box, { childList: true });
    const drawn = () => new Set(screen.getAllByTestId('node-row').map((row) => row.getAttribute('data-name')));
    // Without a layout every row is as tall as estimated: the country's row, then its nodes.
    const VIEW = 720;
    const steps = 60;
    let stepsThatChanged = 0;
    for (let step = 1; step <= steps; step++) {
      const top = 48 * step;
      Object.defineProperty(list, 'scrollTop', { configurable: true, value: top });
      fireEvent.scroll(list);
      await act(async () => flush(2));
      observer.takeRecords().forEach(() => (changed = true));
      if (changed) stepsThatChanged += 1;
      changed = false;
      const shown = drawn();
      for (let at = 0; at < many.length; at++) {
        const rowTop = 36 + 42 * at;
        if (rowTop + 42 > top && rowTop < top + VIEW) expect(shown.has(many[at].name), `${many[at].name} at ${top}`).toBe(true);
      }
    }
    observer.disconnect();
    // 60 steps of 48 px move the view by about 69 rows: the drawn rows move once the view comes
    // within two rows of their end, eight rows on, not at every step.
    expect(stepsThatChanged).toBeGreaterThan(0);
    expect(stepsThatChanged).toBeLessThanOrEqual(Math.ceil((steps * 48) / (42 * 8)) + 1);
  });

  it("renders neither the panel nor its rows at a running test's progress reports, and its answer only the rows whose delay changed", async () => {
    const many = Array.from({ length: 500 }, (_, i) => node(`香港 ${String(i + 1).padStart(3, '0')}`, 'HK'));
    backend.answer('get_nodes_grouped_by_country', { ...GROUPED, nodesByCountry: { ...GROUPED.nodesByCountry, HK: many }, totalCount: 503 });
    const test = deferred<unknown>();
    backend.on('test_all_delay', () => test.promise);
    await show();
    fireEvent.click(screen.getAllByTestId('country-row')[0]);
    await tick(500);
    const testId = backend.calls.find((call) => call.cmd === 'test_all_delay')?.args.testId;
    const drawn = () => screen.getAllByTestId('node-row').map((row) => row.getAttribute('data-name')!);
    const before = drawn();
    expect(before.length).toBeGreaterThan(10);
    const panelRenders = vi.mocked(useSubscription);
    const rowRenders = vi.mocked(visibleName);
    panelRenders.mockClear();
    rowRenders.mockClear();

    // Fifty reports of a busy moment, all before the next frame, then fifty more a frame each.
    act(() => {
      for (let done = 1; done <= 50; done++) backend.emit('delay-test-progress', { testId, done, total: 503 });
    });
    await tick(FRAME_MS);
    expect(screen.getByTestId('delay-progress').textContent).toBe('Testing 50 / 503');
    for (let done = 51; done <= 100; done++) {
      act(() => backend.emit('delay-test-progress', { testId, done, total: 503 }));
      await tick(FRAME_MS);
    }
    expect(screen.getByTestId('delay-progress').textContent).toBe('Testing 100 / 503');
    expect(panelRenders).not.toHaveBeenCalled();
    expect(rowRenders).not.toHaveBeenCalled();
    expect(drawn()).toEqual(before);

    // The answer measures fifty nodes, the first ten drawn rows not among them: only the drawn
    // rows among the fifty render again.
    const measured = many.slice(10, 60).map((entry, i) => ({ name: entry.name, delay: 100 + i }));
    await act(async () => {
      test.resolve({ results: [{ name: 'DIRECT', delay: 1 }, ...measured], successCount: 51, failedCount: 0 });
      await flush(20);
    });
    const changed = before.filter((name) => measured.some((entry) => entry.name === name));
    expect(changed.length).toBeGreaterThan(0);
    expect(changed.length).toBeLessThan(before.length);
    expect(new Set(rowRenders.mock.calls.map(([name]) => name))).toEqual(new Set(changed));
    expect(screen.queryByTestId('delay-progress')).toBeNull();
    expect(screen.getByTestId('fastest-delay').textContent).toBe('100ms');
    const row = (name: string) => screen.getAllByTestId('node-row').find((entry) => entry.getAttribute('data-name') === name)!;
    expect(row('香港 011').textContent).toContain('100ms');
    expect(row('香港 010').textContent).not.toContain('ms');
  });

  it('shows acting characters in node names written out, and still connects the node by its real name', async () => {
    const spoofed = node('\u202eSU \u0627 10 \u001b[32mfree\u001b[0m', 'HK');
    backend.answer('get_nodes_grouped_by_country', { ...GROUPED, nodesByCountry: { ...GROUPED.nodesByCountry, HK: [spoofed] } });
    backend.answer('test_all_delay', { results: [], successCount: 0, failedCount: 0 });
    await show();
    fireEvent.click(screen.getAllByTestId('country-row')[0]);
    const row = screen.getByTestId('node-row');
    const shown = '\\u{202e}SU \u0627 10 \\u{1b}[32mfree\\u{1b}[0m';
    expect(row.querySelector('[data-node-name]')!.textContent).toBe(shown);
    expect(row.querySelector('[data-node-name]')!.getAttribute('data-tooltip')).toBe(shown);
    expect(row.textContent).not.toMatch(/[\u0000-\u001f\u202e]/);
    fireEvent.click(screen.getByText('Connect'));
    expect(connects.at(-1)).toEqual([{ id: 'HK', country: '香港', flagCode: 'HK' }, spoofed]);
  });

  it('keeps the TUN switch busy from the click until tun-status-changed, and ignores clicks while busy', async () => {
    backend.answer('test_all_delay', { results: [], successCount: 0, failedCount: 0 });
    const status = deferred<boolean>();
    backend.on('get_tun_status', () => status.promise);
    backend.answer('toggle_tun_mode', null);
    await show();
    fireEvent.click(screen.getByTestId('tab-advanced'));
    await tick();
    const tun = () => screen.getByTestId('tun-switch');
    expect(tun().getAttribute('aria-busy')).toBe('true');
    fireEvent.click(tun());
    await tick();
    expect(backend.names()).not.toContain('toggle_tun_mode');
    status.resolve(false);
    await tick();
    expect(tun().getAttribute('aria-busy')).toBe('false');
    expect(tun().getAttribute('aria-checked')).toBe('false');

    fireEvent.click(tun());
    await tick();
    expect(backend.calls.find((call) => call.cmd === 'toggle_tun_mode')!.args).toEqual({ enable: true });
    expect(tun().getAttribute('aria-busy')).toBe('true');
    expect(tun().getAttribute('aria-checked')).toBe('false');
    fireEvent.click(tun());
    await tick();
    expect(backend.names().filter((name) => name === 'toggle_tun_mode')).toHaveLength(1);
    act(() => backend.emit('tun-status-changed', { enabled: true }));
    expect(tun().getAttribute('aria-busy')).toBe('false');
    expect(tun().getAttribute('aria-checked')).toBe('true');

    // A refused switch ends the busy state where it was and says why, until the next try.
    const record = {
      code: 'E3003',
      category: 'runtime',
      message: '安装服务失败: no polkit authentication agent could ask for the administrator password',
      details: null,
      timestamp: 1,
    };
    backend.fail('toggle_tun_mode', JSON.stringify(record));
    fireEvent.click(tun());
    await tick();
    expect(tun().getAttribute('aria-busy')).toBe('false');
    expect(tun().getAttribute('aria-checked')).toBe('true');
    expect(screen.getByTestId('tun-failure').textContent).toContain('TUN mode could not be turned off');
    // The cause in a sentence of the page's language; the back end's own text only in the details.
    expect(screen.getByTestId('tun-failure-message').textContent).toBe(lookupText('fail_no_polkit_agent', 'en'));
    expect(screen.getByTestId('tun-failure-message').textContent).not.toContain('安装服务失败');
    expect(screen.getByTestId('tun-failure-details').textContent).toBe(`E3003 · ${record.message}`);
    // The whole failure is brought into view when it shows and again when its details open, for
    // every refusal: the second one's details, opened, are brought in too.
    const shown = vi.fn();
    Element.prototype.scrollIntoView = function (this: Element) {
      if (this === screen.queryByTestId('tun-failure')) shown();
    };
    const openDetails = () => {
      const more = screen.getByTestId('tun-failure-more') as HTMLDetailsElement;
      more.open = true;
      fireEvent(more, new Event('toggle'));
    };
    for (const round of [1, 2]) {
      if (round === 2) {
        fireEvent.click(tun());
        await tick();
      }
      const before = shown.mock.calls.length;
      openDetails();
      expect(shown.mock.calls.length, `refusal ${round}`).toBeGreaterThan(before);
    }
    delete (Element.prototype as { scrollIntoView?: unknown }).scrollIntoView;
    backend.answer('toggle_tun_mode', null);
    fireEvent.click(tun());
    await tick();
    expect(screen.queryByTestId('tun-failure')).toBeNull();
    act(() => backend.emit('tun-status-changed', { enabled: true }));

    // Leaving the tab ends the listener; coming back asks again.
    fireEvent.click(screen.getByTestId('tab-countries'));
    expect(backend.listeners('tun-status-changed')).toBe(0);
    fireEvent.click(screen.getByTestId('tab-advanced'));
    await tick();
    expect(backend.names().filter((name) => name === 'get_tun_status')).toHaveLength(2);
  });

  it('switches the proxy mode from the advanced tab, the buttons inert while it runs', async () => {
    backend.answer('test_all_delay', { results: [], successCount: 0, failedCount: 0 });
    backend.answer('get_proxy_mode', 'global').answer('get_proxy_groups', []);
    backend.answer('get_platform_info', { platform: 'desktop', os: 'linux', arch: 'x86_64', version: '', isMobile: false, isTv: false, isDesktop: true });
    const switched = deferred();
    backend.on('set_proxy_mode', () => switched.promise);
    await show();
    fireEvent.click(screen.getByTestId('tab-advanced'));
    await tick();
    const button = (value: string) => document.querySelector(`[data-mode="${value}"]`) as HTMLButtonElement;
    expect(button('global').getAttribute('aria-pressed')).toBe('true');
    fireEvent.click(button('direct'));
    await tick();
    expect(backend.calls.find((call) => call.cmd === 'set_proxy_mode')!.args).toEqual({ mode: 'direct' });
    expect(['rule', 'global', 'direct'].map((value) => button(value).disabled)).toEqual([true, true, true]);
    switched.resolve(null);
    await tick();
    expect(button('direct').getAttribute('aria-pressed')).toBe('true');
    expect(button('rule').disabled).toBe(false);
  });

  it('binds the labelled shortcuts by the key pressed, whatever the layout types, and no other combination', async () => {
    backend.answer('test_all_delay', { results: [], successCount: 0, failedCount: 0 });
    await show();
    const search = screen.getByTestId('node-search') as HTMLInputElement;
    const tabOpen = () => (screen.getByTestId('tab-advanced').getAttribute('aria-selected') === 'true' ? 'advanced' : 'countries');
    const press = (init: KeyboardEventInit) => {
      const event = new KeyboardEvent('keydown', { bubbles: true, cancelable: true, ...init });
      act(() => void document.body.dispatchEvent(event));
      return event.defaultPrevented;
    };
    // Not taken: the same keys without ctrl, with another modifier too (AltGr is ctrl + alt),
    // with meta instead, and ctrl with a key whose character is a shortcut's but not its place.
    for (const init of [
      { key: 'f', code: 'KeyF' },
      { key: '3', code: 'Digit3' },
      { key: 'F', code: 'KeyF', ctrlKey: true, shiftKey: true },
      { key: '3', code: 'Digit3', ctrlKey: true, altKey: true },
      { key: 'f', code: 'KeyF', metaKey: true },
      { key: 'f', code: 'KeyA', ctrlKey: true },
      { key: '3', code: 'KeyE', ctrlKey: true },
    ]) {
      expect(press(init), JSON.stringify(init)).toBe(false);
      expect(tabOpen()).toBe('countries');
      expect(document.activeElement).not.toBe(search);
    }

    // In a Russian layout: F types "а", 3 still "3" (with shift it would be "№").
    fireEvent.change(search, { target: { value: 'hk' } });
    expect(press({ key: '3', code: 'Digit3', ctrlKey: true })).toBe(true);
    expect(tabOpen()).toBe('advanced');
    expect(screen.getByTestId('proxy-mode-card')).toBeTruthy();
    expect(press({ key: 'а', code: 'KeyF', ctrlKey: true })).toBe(true);
    expect(document.activeElement).toBe(search);
    // Its text selected, so typing replaces the last search.
    expect([search.selectionStart, search.selectionEnd]).toEqual([0, 2]);
    expect(press({ key: '2', code: 'Numpad2', ctrlKey: true })).toBe(true);
    expect(tabOpen()).toBe('countries');
    // From within the search field too, as a user who has just typed there.
    act(() => void search.dispatchEvent(new KeyboardEvent('keydown', { key: '3', code: 'Digit3', ctrlKey: true, bubbles: true, cancelable: true })));
    expect(tabOpen()).toBe('advanced');
    expect(press({ key: 'f', code: 'KeyF', ctrlKey: true })).toBe(true);
    expect(press({ key: '2', code: 'Digit2', ctrlKey: true })).toBe(true);
    expect(tabOpen()).toBe('countries');

    // Gone with the panel: nothing listens any more.
    cleanup();
    expect(press({ key: '3', code: 'Digit3', ctrlKey: true })).toBe(false);
  });

  // The page around the panel: a field of the main page, a panel opened over it with a field and
  // a button, and (when asked) a dialog.
  it.each([
    ['the panel itself', 'panel-button', false, true],
    ['its own search field', 'panel-search', false, true],
    ['the page with nothing focused', 'body', false, true],
    ['a button of the main page', 'card-button', false, true],
    ['a field of a panel opened over the main page', 'side-field', false, false],
    ['a button of a panel opened over the main page', 'side-button', false, false],
    ['a text area of the main page', 'card-notes', false, false],
    ['an editable element', 'card-editable', false, false],
    ['the panel itself, under a dialog', 'panel-button', true, false],
    ['the page, under a dialog', 'body', true, false],
  ])('with the focus on %s (a dialog open: %s) the panel takes its keys: %s', (_, focus, dialog, takes) => {
    document.body.innerHTML = `
      <nav data-testid="panel"><button data-testid="panel-button"></button><input data-testid="panel-search"></nav>
      <main><button data-testid="card-button"></button><textarea data-testid="card-notes"></textarea><div contenteditable="true" data-testid="card-editable"></div></main>
      <section data-panel="rules"><input data-testid="side-field"><button data-testid="side-button"></button></section>
      ${dialog ? '<div role="dialog" aria-label="Gift card"><input></div>' : ''}`;
    const target = focus === 'body' ? document.body : document.querySelector(`[data-testid="${focus}"]`);
    expect(panelTakesKeys(document.querySelector('[data-testid="panel"]'), target)).toBe(takes);
    document.body.innerHTML = '';
  });

  it('takes no keys before the panel is there', () => {
    expect(panelTakesKeys(null, document.body)).toBe(false);
  });
});
