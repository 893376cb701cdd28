import { afterEach, describe, expect, it } from 'vitest';

import { NO_TOKEN_FAILURE, createLoopbackTransport, eventStreamParser, invoke, takeBridgeToken } from './ipc';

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
  it('posts the command and its arguments with the token in its header and resolves with the ok value', async () => {
    const seen: RequestInit[] = [];
    const transport = createLoopbackTransport(fakeFetch(200, '{"ok":{"platform":"desktop"}}', seen), { token: 't0k' });
    await expect(transport.invoke('get_platform_info', {})).resolves.toEqual({ platform: 'desktop' });
    await expect(createLoopbackTransport(fakeFetch(200, '{"ok":null}'), { token: 't0k' }).invoke('logout', {})).resolves.toBeNull();
    expect(seen[0].method).toBe('POST');
    // The token travels in the header; the credentials are the page's usual same-origin ones, so
    // that the call shares the connections of the page's other requests.
    expect(seen[0].credentials).toBe('same-origin');
    expect(seen[0].headers).toEqual({ 'Content-Type': 'application/json', 'X-Pelio-Token': 't0k' });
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
    await expect(createLoopbackTransport(fakeFetch(403, 'Forbidden'), { token: 'stale' }).invoke('x', {})).rejects.toBe(
      'bridge request failed with HTTP status 403',
    );
    await expect(createLoopbackTransport(fakeFetch(200, '{"neither":1}'), { token: 't0k' }).invoke('x', {})).rejects.toBe(
      'bridge request failed with HTTP status 200',
    );
  });
});

describe('the bridge token', () => {
  afterEach(() => {
    sessionStorage.clear();
    history.replaceState(null, '', '/');
  });

  it('is taken from the address, kept in the history entry, and taken out of the address bar', () => {
    history.replaceState({ kept: 1 }, '', '/?lang=en&token=a%2Bb&x=1#home');
    expect(takeBridgeToken()).toBe('a+b');
    expect(location.search).toBe('?lang=en&x=1');
    expect(location.hash).toBe('#home');
    expect(location.href).not.toContain('token');
    expect(history.state).toEqual({ kept: 1, pelioBridgeToken: 'a+b' });
    // A reload has it from the entry's state; another address's token replaces it.
    expect(takeBridgeToken()).toBe('a+b');
    history.replaceState('other', '', '/?token=next');
    expect(takeBridgeToken()).toBe('next');
    expect(location.search).toBe('');
    expect(takeBridgeToken()).toBe('next');
  });

  // The browser copies the tab's session storage into every window a page of the tab opens.
  it('is never kept in the session storage, and a state that is not a token is none', () => {
    history.replaceState(null, '', '/?token=given');
    expect(takeBridgeToken()).toBe('given');
    expect(sessionStorage.length).toBe(0);
    history.replaceState({ pelioBridgeToken: 7 }, '', '/');
    expect(takeBridgeToken()).toBeNull();
  });

  it('is none for a tab that never had it: no header goes out, and the refusal says what to open', async () => {
    expect(takeBridgeToken()).toBeNull();
    const seen: RequestInit[] = [];
    await expect(createLoopbackTransport(fakeFetch(403, 'Forbidden', seen)).invoke('x', {})).rejects.toBe(NO_TOKEN_FAILURE);
    expect(seen[0].headers).toEqual({ 'Content-Type': 'application/json' });
  });

});

describe('event stream parser', () => {
  it('reads events split anywhere, in every line-break form, with comments and several data lines', () => {
    const text = ': connected\n\nevent: a\ndata: {"n":1}\n\nevent: b\r\ndata: one\r\ndata: two\r\n\r\n: keep-alive\r\revent:c\rdata:x\r\rdata: no name\n\nevent: empty\n\n';
    const expected = [
      ['a', '{"n":1}'],
      ['b', 'one\ntwo'],
      ['c', 'x'],
      ['message', 'no name'],
    ];
    for (const size of [1, 2, 3, 7, text.length]) {
      const seen: string[][] = [];
      const parse = eventStreamParser((name, data) => seen.push([name, data]));
      for (let at = 0; at < text.length; at += size) parse(text.slice(at, at + size));
      expect(seen, `pieces of ${size}`).toEqual(expected);
    }
  });
});

/** The bridge's event stream as fetch gives it: each answer's body is fed by the test. */
class FakeEvents {
  requests: RequestInit[] = [];
  bodies: ReadableStreamDefaultController<Uint8Array>[] = [];
  statuses: number[] = [];
  private opened: Array<() => void> = [];
  fetch = (async (input: RequestInfo | URL, init?: RequestInit) => {
    this.requests.push(init ?? {});
    expect(String(input)).toBe('/__bridge/events');
    const status = this.statuses.shift() ?? 200;
    const body = new ReadableStream<Uint8Array>({ start: (controller) => void this.bodies.push(controller) });
    this.opened.splice(0).forEach((resolve) => resolve());
    return new Response(status === 200 ? body : 'Forbidden', { status });
  }) as typeof fetch;
  send(text: string, stream = this.bodies.length - 1) {
    this.bodies[stream].enqueue(new TextEncoder().encode(text));
  }
  /** Resolves once `count` requests have been made. */
  async requested(count: number) {
    while (this.requests.length < count) await new Promise<void>((resolve) => this.opened.push(resolve));
  }
}

const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

describe('loopback events', () => {
  it('shares one stream with the token in its header, hands each listener its event with the parsed payload, and unlistens', async () => {
    const events = new FakeEvents();
    const transport = createLoopbackTransport(events.fetch, { token: 't0k', pause: async () => undefined });
    const seen: unknown[] = [];
    const stop = await transport.listen('traffic-update', (event) => seen.push(event));
    await transport.listen('window-visibility', (event) => seen.push(event));
    await events.requested(1);
    expect(events.requests).toHaveLength(1);
    expect(events.requests[0].headers).toEqual({ Accept: 'text/event-stream', 'X-Pelio-Token': 't0k' });
    expect(events.requests[0].credentials).toBe('same-origin');

    events.send(': connected\n\nevent: traffic-update\ndata: {"upload_speed":5}\n\nevent: window-vis');
    events.send('ibility\ndata: {"visible":false}\n\nevent: other\ndata: plain text\n\n');
    await settle();
    stop();
    events.send('event: traffic-update\ndata: {"upload_speed":6}\n\n');
    await settle();
    expect(seen).toEqual([
      { event: 'traffic-update', payload: { upload_speed: 5 } },
      { event: 'window-visibility', payload: { visible: false } },
    ]);
  });

  it('connects again when the stream ends, and gives up when the bridge refuses it', async () => {
    const events = new FakeEvents();
    const pauses: number[] = [];
    const transport = createLoopbackTransport(events.fetch, { token: 't0k', pause: async (ms) => void pauses.push(ms) });
    const seen: unknown[] = [];
    await transport.listen('core-status-change', (event) => seen.push(event.payload));
    await events.requested(1);
    events.send('event: core-status-change\ndata: 1\n\n');
    events.statuses.push(200, 403);
    events.bodies[0].close();
    await events.requested(2);
    events.send('event: core-status-change\ndata: 2\n\n');
    events.bodies[1].error(new TypeError('network error'));
    await events.requested(3);
    await settle();
    expect(seen).toEqual([1, 2]);
    expect(pauses).toEqual([1000, 1000]);
    // The refusal ends it: no fourth request.
    await settle();
    expect(events.requests).toHaveLength(3);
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
