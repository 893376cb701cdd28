// A core that dies while connected, end to end on `pelio --serve` with the panel stand-in and the
// stand-in core killed with SIGKILL as a crash would: the back end starts it again on the same
// node, the card says it is reconnecting and then connected, and the system proxy points at the
// new core's mixed port, which accepts. A core that keeps dying is left stopped: the system
// proxy is off and the card says disconnected, and why. Both read the system proxy setting
// itself, not only the screen.

import { connect } from 'node:net';

import type { Page } from 'playwright-core';
import { describe, expect, it } from 'vitest';

import { readClientLog, testProfileLogKey } from './client_log';
import { keepScreenshot, openSignedIn, scriptSubscription, testSubscription, useClient, type Served } from './serve';
import { setStoredTheme } from './layout_kit';
import { LIGHT_THEME_INDEX } from './serve';

const CASE_MS = 180_000;
const WAIT = { timeout: 30_000 };
// What the issue allows for a core to be running again after a crash.
const RECOVERY = { timeout: 10_000, interval: 100 };

const logKey = testProfileLogKey();
const SPAWNED = 'Mihomo sidecar spawned with PID: ';

/** The process ids of every core the client started, in order. */
function spawnedCores(served: Served): number[] {
  return readClientLog(served.dataDir, logKey)
    .map((event) => JSON.stringify(event))
    .flatMap((line) => {
      const match = new RegExp(`${SPAWNED}(\\d+)`).exec(line);
      return match ? [Number(match[1])] : [];
    });
}

const alive = (pid: number) => {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
};

/** Whether something accepts a connection on 127.0.0.1:port. */
const accepts = (port: number) =>
  new Promise<boolean>((resolve) => {
    const socket = connect({ host: '127.0.0.1', port });
    socket.once('connect', () => {
      socket.destroy();
      resolve(true);
    });
    socket.once('error', () => resolve(false));
  });

/** The node each selector of the running core has chosen. */
async function chosen(served: Served): Promise<Record<string, string>> {
  const groups = await served.invoke<{ name: string; type: string; now: string }[]>('get_proxy_groups');
  return Object.fromEntries(groups.filter((group) => group.type.toLowerCase() === 'selector').map((group) => [group.name, group.now]));
}

/** Every state the card shows from now on. */
async function recordCardStates(page: Page): Promise<() => Promise<string[]>> {
  await page.getByTestId('connection-card').evaluate((element) => {
    const seen: string[] = [];
    (window as unknown as { cardStates: string[] }).cardStates = seen;
    new MutationObserver(() => seen.push(element.getAttribute('data-state') ?? '')).observe(element, {
      attributes: true,
      attributeFilter: ['data-state'],
    });
  });
  return () => page.evaluate(() => (window as unknown as { cardStates: string[] }).cardStates);
}

async function connectFastest(page: Page, served: Served) {
  await page.locator('[data-testid="country-row"]').first().waitFor(WAIT);
  await page.getByTestId('connect-button').click();
  await expect.poll(() => page.getByTestId('connection-card').getAttribute('data-state'), WAIT).toBe('connected');
  expect(served.systemProxyMode()).toBe('manual');
}

/** Kills the newest core as a crash would and waits for the next one to run; its process id. */
async function crashAndWaitForNext(served: Served): Promise<number> {
  const before = spawnedCores(served);
  const victim = before.at(-1)!;
  process.kill(victim, 'SIGKILL');
  await expect.poll(() => spawnedCores(served).length, RECOVERY).toBeGreaterThan(before.length);
  const next = spawnedCores(served).at(-1)!;
  await expect.poll(async () => (await served.invoke<{ running: boolean }>('get_core_status')).running, RECOVERY).toBe(true);
  expect(alive(victim)).toBe(false);
  return next;
}

describe('a core killed while connected', () => {
  const client = useClient({ prepare: scriptSubscription(testSubscription) });

  it('runs again within seconds on the same node, the system proxy on its mixed port, the card connected', async () => {
    const { served, browser } = client;
    const page = await openSignedIn(browser, served, 'desktop-main', WAIT);
    await connectFastest(page, served);
    const connectedAt = Date.now();
    const nodes = await chosen(served);
    const states = await recordCardStates(page);
    // A few seconds on the clock before the crash, so a count started again would show.
    const shownSeconds = async () => {
      const match = /^(\d+):(\d{2}):(\d{2})$/.exec(((await page.getByTestId('connection-time').textContent({ timeout: 1000 }).catch(() => '')) ?? '').trim());
      return match ? Number(match[1]) * 3600 + Number(match[2]) * 60 + Number(match[3]) : -1;
    };
    await expect.poll(shownSeconds, WAIT).toBeGreaterThanOrEqual(3);
    const beforeCrash = await shownSeconds();

    const started = Date.now();
    const next = await crashAndWaitForNext(served);
    expect(alive(next)).toBe(true);
    const card = page.getByTestId('connection-card');
    await expect.poll(() => card.getAttribute('data-state'), RECOVERY).toBe('connected');
    const status = await served.invoke<{ mixedPort: number }>('get_proxy_status');
    expect(await accepts(status.mixedPort)).toBe(true);
    // The system proxy itself, not only the screen.
    expect(served.systemProxyMode()).toBe('manual');
    expect(served.systemProxySetting('http', 'host')).toBe('127.0.0.1');
    expect(Number(served.systemProxySetting('http', 'port'))).toBe(status.mixedPort);
    expect(Date.now() - started).toBeLessThan(10_000);
    expect(await chosen(served)).toEqual(nodes);
    expect(await states()).toEqual(['reconnecting', 'connected']);
    // The session's time still counts from the user's Connect, not from the new core.
    const afterRecovery = await shownSeconds();
    expect(afterRecovery).toBeGreaterThanOrEqual(beforeCrash);
    expect(afterRecovery).toBeLessThanOrEqual(Math.ceil((Date.now() - connectedAt) / 1000) + 1);

    await page.getByTestId('disconnect-button').click();
    await expect.poll(() => served.systemProxyMode(), WAIT).toBe('none');
    await page.close();
  }, CASE_MS);
});

describe('a core that keeps dying', () => {
  const client = useClient({ prepare: scriptSubscription(testSubscription) });

  it('is left stopped: the system proxy is off and the card says disconnected, with the reason', async () => {
    const { served, browser } = client;
    const page = await openSignedIn(browser, served, 'desktop-main', WAIT);
    // Looked at in the light theme (the other case leaves the dark one).
    await setStoredTheme(page, LIGHT_THEME_INDEX);
    await page.getByTestId('desktop-main').waitFor(WAIT);
    await connectFastest(page, served);

    await crashAndWaitForNext(served);
    await crashAndWaitForNext(served);
    const spawned = spawnedCores(served).length;
    process.kill(spawnedCores(served).at(-1)!, 'SIGKILL');

    const card = page.getByTestId('connection-card');
    await expect.poll(() => card.getAttribute('data-state'), WAIT).toBe('disconnected');
    await expect.poll(() => served.systemProxyMode(), WAIT).toBe('none');
    expect((await served.invoke<{ running: boolean }>('get_core_status')).running).toBe(false);
    expect(spawnedCores(served).length).toBe(spawned);
    expect(await page.getByTestId('connect-failure-message').textContent()).toBe(
      'The proxy core stopped unexpectedly and was not started again',
    );
    await page.getByTestId('connect-failure-toggle').click();
    const details = await page.getByTestId('connect-failure-details').textContent();
    expect(details).toContain('E3001');
    expect(details).toContain('signal 9');
    await keepScreenshot(page, 'desktop-core-left-stopped-light');
    await setStoredTheme(page, 0);
    await page.close();
  }, CASE_MS);
});
