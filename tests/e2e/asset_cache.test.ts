// A second visit of the pages takes the build's content-named files from the browser's cache and
// asks the bridge only for the entry document (which names the current files) and for its
// commands; the browser's own request for an icon is not answered with the entry page.

import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { chromium, type BrowserContext, type CDPSession, type Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';

import { CHROMIUM_FLAGS, VIEWPORTS, useClient, type Served } from './serve';

const WAIT = { timeout: 30_000 };

let served: Served;
useClient({}, (client) => ({ served } = client));

// The shared browser refuses other hosts by intercepting every request, and a browser that
// intercepts requests bypasses its cache: this one refuses them by name resolution instead.
let context: BrowserContext;
let profile: string;
beforeAll(async () => {
  profile = mkdtempSync(join(tmpdir(), 'pelio-e2e-cache-profile-'));
  context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: [...CHROMIUM_FLAGS, '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1'],
    viewport: VIEWPORTS.desktop,
  });
});
afterAll(async () => {
  await context?.close();
  rmSync(profile, { recursive: true, force: true });
});

interface Fetched {
  url: string;
  fromNetwork: boolean;
  cacheControl: string | undefined;
}

// Every response the page took in one visit, and whether it came over the network.
async function recordVisit(page: Page, session: CDPSession, visit: () => Promise<void>): Promise<Fetched[]> {
  const cached = new Set<string>();
  const seen: Fetched[] = [];
  const onCached = ({ requestId }: { requestId: string }) => cached.add(requestId);
  const onResponse = ({ requestId, response }: { requestId: string; response: { url: string; fromDiskCache?: boolean; fromPrefetchCache?: boolean; headers: Record<string, string> } }) => {
    seen.push({
      url: response.url,
      fromNetwork: !cached.has(requestId) && !response.fromDiskCache && !response.fromPrefetchCache,
      cacheControl: response.headers['Cache-Control'] ?? response.headers['cache-control'],
    });
  };
  // What is still loading, but for the event stream, which stays open as long as the page.
  const loading = new Set<string>();
  const onSent = ({ requestId, request }: { requestId: string; request: { url: string } }) => {
    if (new URL(request.url).pathname !== '/__bridge/events') loading.add(requestId);
  };
  const onDone = ({ requestId }: { requestId: string }) => loading.delete(requestId);
  session.on('Network.requestServedFromCache', onCached);
  session.on('Network.responseReceived', onResponse);
  session.on('Network.requestWillBeSent', onSent);
  session.on('Network.loadingFinished', onDone);
  session.on('Network.loadingFailed', onDone);
  await visit();
  await page.locator('[data-testid="email-input"], [data-testid="desktop-main"]').first().waitFor(WAIT);
  // The visit has ended once nothing has loaded for half a second (the quiet of "networkidle",
  // which would wait for the event stream too).
  let quietSince = Date.now();
  await expect
    .poll(() => {
      if (loading.size > 0) quietSince = Date.now();
      return Date.now() - quietSince >= 500;
    }, WAIT)
    .toBe(true);
  session.off('Network.requestServedFromCache', onCached);
  session.off('Network.responseReceived', onResponse);
  session.off('Network.requestWillBeSent', onSent);
  session.off('Network.loadingFinished', onDone);
  session.off('Network.loadingFailed', onDone);
  return seen;
}

const path = (url: string) => new URL(url).pathname;
const isAsset = (entry: Fetched) => path(entry.url).startsWith('/assets/');

describe('the browser cache', () => {
  it('keeps the hashed files for good and fetches only the entry document again', async () => {
    const page = await context.newPage();
    const session = await context.newCDPSession(page);
    await session.send('Network.enable');

    const first = await recordVisit(page, session, async () => {
      await page.goto(`${served.url}?token=${encodeURIComponent(served.token)}`);
      await page.waitForURL(served.url);
    });
    const firstAssets = first.filter(isAsset);
    expect(firstAssets.length).toBeGreaterThan(0);
    expect(firstAssets.every((entry) => entry.fromNetwork)).toBe(true);
    expect(new Set(firstAssets.map((entry) => entry.cacheControl))).toEqual(new Set(['public, max-age=31536000, immutable']));
    const document = first.find((entry) => path(entry.url) === '/');
    expect(document?.cacheControl).toBe('no-store');

    // Another visit in a new tab, as a user opening the address the bridge printed again.
    await page.close();
    const again = await context.newPage();
    const againSession = await context.newCDPSession(again);
    await againSession.send('Network.enable');
    const second = await recordVisit(again, againSession, async () => {
      await again.goto(`${served.url}?token=${encodeURIComponent(served.token)}`);
    });
    expect(second.filter((entry) => isAsset(entry) && entry.fromNetwork).map((entry) => path(entry.url))).toEqual([]);
    // The app's icon is one of those files, named by its content; its old fixed name is not asked for.
    const isIcon = (entry: Fetched) => /^\/assets\/app-icon-[0-9a-f]+\.png$/.test(path(entry.url));
    expect(first.filter(isIcon).map((entry) => entry.cacheControl)).toEqual(['public, max-age=31536000, immutable']);
    expect(second.filter(isIcon).map((entry) => entry.fromNetwork)).toEqual([false]);
    expect([...first, ...second].filter((entry) => path(entry.url) === '/app-icon.png')).toEqual([]);
    expect(second.find((entry) => path(entry.url) === '/')?.fromNetwork).toBe(true);
    // The commands the page sends are never kept.
    const answers = second.filter((entry) => path(entry.url) === '/__bridge/invoke');
    expect(answers.length).toBeGreaterThan(0);
    expect(answers.every((entry) => entry.fromNetwork && entry.cacheControl === 'no-store')).toBe(true);

    const icon = await again.evaluate(async () => {
      const response = await fetch('/favicon.ico');
      return { status: response.status, type: response.headers.get('Content-Type'), text: await response.text() };
    });
    expect(icon.status).toBe(404);
    expect(icon.text).not.toContain('<html');
    await again.close();
  });

  it('answers a hashed name the build no longer has with the entry page, never kept', async () => {
    // A path that names a hashed file the build does not hold falls back to the entry page,
    // which is never kept: a stale name cannot stick in the cache as a page.
    const page = await context.newPage();
    await page.goto(`${served.url}?token=${encodeURIComponent(served.token)}`);
    await page.waitForURL(served.url);
    const answer = await page.evaluate(async () => {
      const response = await fetch('/assets/index-Gone0000.js');
      return { status: response.status, cache: response.headers.get('Cache-Control') };
    });
    expect(answer).toEqual({ status: 200, cache: 'no-store' });
    await page.close();
  });
});
