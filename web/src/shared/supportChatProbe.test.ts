// @vitest-environment node
import { createServer, type Server } from 'node:http';
import type { AddressInfo } from 'node:net';

import { afterEach, describe, expect, it, vi } from 'vitest';

import { probeChatSite } from './supportChatProbe';

let server: Server | null = null;
afterEach(async () => {
  vi.useRealTimers();
  await new Promise<void>((resolve) => (server ? server.close(() => resolve()) : resolve()));
  server = null;
});

/** A loopback site answering every request with `status`; its address. */
async function site(status: number): Promise<string> {
  server = createServer((_request, response) => response.writeHead(status).end('x'));
  await new Promise<void>((resolve) => server!.listen(0, '127.0.0.1', resolve));
  return `http://127.0.0.1:${(server.address() as AddressInfo).port}/chat`;
}

/** A loopback port that was free a moment ago and has nothing listening now. */
async function closedPort(): Promise<string> {
  const url = await site(200);
  await new Promise<void>((resolve) => server!.close(() => resolve()));
  server = null;
  return url;
}

describe('probeChatSite', () => {
  it('takes any answer, an error page too, as a site that is there', async () => {
    expect(await probeChatSite(await site(200))).toEqual({ reachable: true });
    await new Promise<void>((resolve) => server!.close(() => resolve()));
    expect(await probeChatSite(await site(503))).toEqual({ reachable: true });
  });

  it('a refused connection is a site that is not there', async () => {
    expect(await probeChatSite(await closedPort())).toEqual({ reachable: false, reason: 'network' });
  });

  it('no answer in time is a time-out', async () => {
    vi.useFakeTimers();
    const fetchImpl = vi.fn((_url: string | URL | Request, init?: RequestInit) =>
      new Promise<Response>((_resolve, reject) => init!.signal!.addEventListener('abort', () => reject(new DOMException('aborted', 'AbortError')))),
    );
    const probed = probeChatSite('https://chat.example.test/room', 10_000, fetchImpl as typeof fetch);
    await vi.advanceTimersByTimeAsync(10_000);
    expect(await probed).toEqual({ reachable: false, reason: 'timeout' });
    // Asked without reading the answer, without the page's cookies.
    expect(fetchImpl.mock.calls[0][1]).toMatchObject({ mode: 'no-cors', credentials: 'omit' });
  });

  it.each([
    ['a messenger link', 'tg://resolve?domain=pelio', { reachable: true }],
    ['no address at all', 'not a url', { reachable: false, reason: 'network' }],
  ])('asks nothing for %s', async (_name, url, expected) => {
    const fetchImpl = vi.fn();
    expect(await probeChatSite(url, 1000, fetchImpl as unknown as typeof fetch)).toEqual(expected);
    expect(fetchImpl).not.toHaveBeenCalled();
  });
});
