import { afterEach, describe, expect, it, vi } from 'vitest';

import { createLoopbackTransport, invoke } from './ipc';

function fakeFetch(status: number, body: string, seen: RequestInit[] = []): typeof fetch {
  return (async (_input: RequestInfo | URL, init?: RequestInit) => {
    seen.push(init ?? {});
    return new Response(body, { status, headers: { 'Content-Type': 'application/json' } });
  }) as typeof fetch;
}

afterEach(() => {
  delete window.__PELIO_IPC__;
});

describe('loopback transport', () => {
  it('posts the command and its arguments and resolves with the ok value', async () => {
    const seen: RequestInit[] = [];
    const transport = createLoopbackTransport(fakeFetch(200, '{"ok":{"platform":"desktop"}}', seen));
    await expect(transport.invoke('get_platform_info', {})).resolves.toEqual({ platform: 'desktop' });
    await expect(createLoopbackTransport(fakeFetch(200, '{"ok":null}')).invoke('logout', {})).resolves.toBeNull();
    expect(seen[0].method).toBe('POST');
    expect(seen[0].credentials).toBe('same-origin');
    expect(JSON.parse(seen[0].body as string)).toEqual({ cmd: 'get_platform_info', args: {} });
  });

  it('rejects with the error text exactly as the back end gave it', async () => {
    const record = '{"code":"E4005","category":"network","message":"expired","details":null,"timestamp":1}';
    const transport = createLoopbackTransport(fakeFetch(200, JSON.stringify({ error: record })));
    await expect(transport.invoke('get_user_info', {})).rejects.toBe(record);
  });

  it('rejects with an error record object as the back end gave it', async () => {
    const record = { code: 'E7005', message: '浏览器未打开', timestamp: '2026-01-02T03:04:05Z', recoverable: true };
    const transport = createLoopbackTransport(fakeFetch(200, JSON.stringify({ error: record })));
    await expect(transport.invoke('check_browser_ready', {})).rejects.toEqual(record);
  });

  it('rejects with a text when the bridge refuses or answers garbage', async () => {
    await expect(createLoopbackTransport(fakeFetch(403, 'Forbidden')).invoke('x', {})).rejects.toBe(
      'bridge request failed with HTTP status 403',
    );
    await expect(createLoopbackTransport(fakeFetch(200, '{"neither":1}')).invoke('x', {})).rejects.toBe(
      'bridge request failed with HTTP status 200',
    );
  });
});

/** Stands in for the browser's EventSource, which jsdom lacks. */
class FakeEventSource extends EventTarget {
  static opened: FakeEventSource[] = [];
  constructor(readonly url: string) {
    super();
    FakeEventSource.opened.push(this);
  }
  emit(event: string, data: string) {
    this.dispatchEvent(new MessageEvent(event, { data }));
  }
}

describe('loopback events', () => {
  it('shares one stream, hands each listener its event with the parsed payload, and unlistens', async () => {
    FakeEventSource.opened = [];
    vi.stubGlobal('EventSource', FakeEventSource);
    const transport = createLoopbackTransport(fakeFetch(200, '{"ok":null}'));
    const seen: unknown[] = [];
    const stop = await transport.listen('traffic-update', (event) => seen.push(event));
    await transport.listen('window-visibility', (event) => seen.push(event));
    expect(FakeEventSource.opened.map((source) => source.url)).toEqual(['/__bridge/events']);

    const source = FakeEventSource.opened[0];
    source.emit('traffic-update', '{"upload_speed":5}');
    source.emit('window-visibility', '{"visible":false}');
    stop();
    source.emit('traffic-update', '{"upload_speed":6}');
    expect(seen).toEqual([
      { event: 'traffic-update', payload: { upload_speed: 5 } },
      { event: 'window-visibility', payload: { visible: false } },
    ]);
    vi.unstubAllGlobals();
  });
});

describe('invoke', () => {
  it('goes through the desktop window transport when the shell provides one', async () => {
    window.__PELIO_IPC__ = {
      invoke: async (cmd, args) => ({ cmd, args }),
      listen: async () => () => {},
    };
    await expect(invoke('select_proxy', { group: 'g', proxy: 'p' })).resolves.toEqual({
      cmd: 'select_proxy',
      args: { group: 'g', proxy: 'p' },
    });
  });
});
