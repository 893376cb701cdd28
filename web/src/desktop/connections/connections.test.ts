import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { createElement } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import type { ConnectionInfo } from '../../shell/backend';
import { LanguageProvider } from '../../shell/i18n/LanguageProvider';
import { flush, installFakeBackend, type FakeBackend } from '../../test/fakeBackend';
import { ConnectionsPanel } from './ConnectionsPanel';
import { appendClosed, chainText, CLOSED_LIMIT, formatBytesShort, nextPoll, type ListedConnection } from './useConnectionList';

const connection = (id: string, more: Partial<ConnectionInfo> = {}): ConnectionInfo => ({
  id,
  host: `${id}.example`,
  destinationIp: '127.0.0.1',
  destinationPort: '443',
  sourceIp: '127.0.0.1',
  sourcePort: '50000',
  network: 'tcp',
  connType: 'HTTP Connect',
  rule: 'Match',
  rulePayload: '',
  chains: ['🇯🇵 日本 01', 'Proxy'],
  upload: 0,
  download: 0,
  uploadSpeed: 0,
  downloadSpeed: 0,
  start: '2026-12-17T10:00:00Z',
  dnsMode: 'normal',
  ...more,
});

describe('connection arithmetic', () => {
  it.each([
    [0, '0 B'],
    [1023, '1023 B'],
    [1024, '1.0 KB'],
    [1_048_575, '1024.0 KB'],
    [1_048_576, '1.0 MB'],
    [1_073_741_824, '1.00 GB'],
    [5_905_580_032, '5.50 GB'],
  ])('formatBytesShort(%d) = %s', (bytes, text) => {
    expect(formatBytesShort(bytes)).toBe(text);
  });

  it('writes the chain from the group to the node', () => {
    expect(chainText([])).toBe('');
    expect(chainText(['B', 'A'])).toBe('A → B');
  });

  it('gives deltas per id, 0 on first sight and for counters that fell, and closes vanished ids', () => {
    const first = nextPoll(new Map(), [connection('a', { upload: 100, download: 1000 }), connection('b', { upload: 50 })]);
    expect(first.active.map((c) => [c.curUpload, c.curDownload])).toEqual([
      [0, 0],
      [0, 0],
    ]);
    expect(first.closedNow).toEqual([]);
    const second = nextPoll(first.records, [connection('a', { upload: 400, download: 900 }), connection('c', { upload: 7 })]);
    expect(second.active.find((c) => c.id === 'a')).toMatchObject({ curUpload: 300, curDownload: 0 });
    expect(second.active.find((c) => c.id === 'c')).toMatchObject({ curUpload: 0, curDownload: 0 });
    expect(second.closedNow).toHaveLength(1);
    expect(second.closedNow[0]).toMatchObject({ id: 'b', upload: 50, curUpload: 0, curDownload: 0 });
  });

  it('keeps the last 50 closed connections, dropping the oldest', () => {
    let closed: ListedConnection[] = [];
    for (let i = 0; i < CLOSED_LIMIT + 1; i += 1) {
      closed = appendClosed(closed, [{ ...connection(`c${i}`), curUpload: 0, curDownload: 0 }]);
    }
    expect(closed).toHaveLength(50);
    expect(closed[0].id).toBe('c1');
    expect(closed.at(-1)!.id).toBe('c50');
  });
});

describe('ConnectionsPanel', () => {
  let backend: FakeBackend;
  let snapshot: ConnectionInfo[];

  beforeEach(() => {
    vi.useFakeTimers();
    backend = installFakeBackend();
    snapshot = [];
    backend.on('get_connections', () => ({ connections: snapshot, uploadTotal: 2048, downloadTotal: 3 * 1_048_576, memory: 0, count: snapshot.length }));
    backend.answer('close_connection', null).answer('close_all_connections', null);
  });

  afterEach(() => {
    cleanup();
    vi.useRealTimers();
    delete window.__PELIO_IPC__;
  });

  const tick = async (ms: number) => {
    await act(async () => {
      vi.advanceTimersByTime(ms);
      await flush();
    });
  };
  const polls = () => backend.names().filter((name) => name === 'get_connections').length;

  it('polls every 2 s, shows speeds, moves vanished connections to the closed tab and stops when closed', async () => {
    snapshot = [connection('small', { upload: 10 }), connection('big', { host: '', destinationIp: '10.1.2.3', download: 1_000_000 })];
    const view = render(createElement(LanguageProvider, { initial: 'zh-CN', children: createElement(ConnectionsPanel, { onClose: () => undefined }) }));
    await tick(0);
    expect(polls()).toBe(1);
    expect(screen.getByTestId('tab-active').textContent).toBe('活跃 (2)');
    // Largest traffic first; a connection without host is titled by its address.
    expect(screen.getAllByTestId('connection-row').map((row) => row.getAttribute('data-id'))).toEqual(['big', 'small']);
    expect(screen.getByText('10.1.2.3')).toBeTruthy();
    expect(screen.getByTestId('download-total').textContent).toBe('3.0 MB');
    expect(screen.queryByTestId('connection-speed')).toBeNull();

    snapshot = [connection('big', { host: '', destinationIp: '10.1.2.3', download: 1_003_072, upload: 50 })];
    await tick(2000);
    expect(polls()).toBe(2);
    expect(screen.getByTestId('connection-speed').textContent).toBe('3.0 KB/s50 B/s');
    expect(screen.getByTestId('tab-closed').textContent).toBe('已关闭 (1)');

    fireEvent.click(screen.getByTestId('tab-closed'));
    expect(screen.getAllByTestId('connection-row').map((row) => row.getAttribute('data-id'))).toEqual(['small']);
    expect(screen.queryByLabelText('关闭连接')).toBeNull();
    fireEvent.click(screen.getByText('清除'));
    expect(screen.getByTestId('connections-empty').textContent).toBe('暂无已关闭连接');

    view.unmount();
    await tick(10_000);
    expect(polls()).toBe(2);
  });

  it('searches host, address and chain, and closes one or all with a poll right after', async () => {
    snapshot = [connection('a', { host: 'video.example' }), connection('b', { host: '', destinationIp: '192.0.2.7', chains: ['🇺🇸 美国 01'] })];
    render(createElement(LanguageProvider, { initial: 'zh-CN', children: createElement(ConnectionsPanel, { onClose: () => undefined }) }));
    await tick(0);
    const search = screen.getByTestId('connection-search');
    fireEvent.change(search, { target: { value: '美国' } });
    expect(screen.getAllByTestId('connection-row').map((row) => row.getAttribute('data-id'))).toEqual(['b']);
    fireEvent.change(search, { target: { value: 'VIDEO' } });
    expect(screen.getAllByTestId('connection-row').map((row) => row.getAttribute('data-id'))).toEqual(['a']);
    fireEvent.change(search, { target: { value: 'nothing' } });
    expect(screen.getByTestId('connections-empty').textContent).toBe('没有匹配的连接');
    fireEvent.change(search, { target: { value: '' } });

    fireEvent.click(screen.getAllByLabelText('关闭连接')[0]);
    await tick(0);
    const closeCall = backend.calls.findIndex((call) => call.cmd === 'close_connection');
    expect(backend.calls[closeCall].args).toEqual({ id: 'a' });
    expect(backend.calls[closeCall + 1].cmd).toBe('get_connections');

    snapshot = [];
    fireEvent.click(screen.getByTestId('close-all'));
    await tick(0);
    expect(backend.names()).toContain('close_all_connections');
    expect(screen.getByTestId('tab-active').textContent).toBe('活跃 (0)');
    expect((screen.getByTestId('close-all') as HTMLButtonElement).disabled).toBe(true);
  });

  it('keeps the lists when a poll fails', async () => {
    snapshot = [connection('a')];
    render(createElement(LanguageProvider, { initial: 'zh-CN', children: createElement(ConnectionsPanel, { onClose: () => undefined }) }));
    await tick(0);
    backend.fail('get_connections', 'controller down');
    await tick(2000);
    expect(screen.getByTestId('tab-active').textContent).toBe('活跃 (1)');
    expect(screen.getByTestId('tab-closed').textContent).toBe('已关闭 (0)');
  });
});
