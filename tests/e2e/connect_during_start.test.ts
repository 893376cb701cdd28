// A Connect pressed right after sign-in, while the page is still starting the core by itself, end
// to end on `pelio --serve` with the panel stand-in and a stand-in core that takes its time to
// open its controller: the attempt waits for that start instead of starting the core a second
// time (which stopped the core just coming up, and the first start's report of a stopped core
// ended the attempt on "disconnected" while it went on), and the screen and the system proxy agree.

import { describe, expect, it } from 'vitest';

import { readClientLog, testProfileLogKey } from './client_log';
import { openSignedIn, scriptSubscription, testSubscription, useClient, type Browser, type Served } from './serve';

const CASE_MS = 180_000;
const WAIT = { timeout: 30_000 };
// Long enough for the press to land well inside the page's own start.
const START_DELAY_MS = 3000;

let served: Served;
let browser: Browser;

useClient(
  { prepare: scriptSubscription(testSubscription), coreScript: { start_delay_ms: START_DELAY_MS }, timeoutMs: CASE_MS },
  (client) => ({ served, browser } = client),
);

const logKey = testProfileLogKey();
const logged = () => readClientLog(served.dataDir, logKey).map((event) => JSON.stringify(event));
const spawns = () => logged().filter((line) => line.includes('Mihomo sidecar spawned')).length;

describe('Connect pressed while the page starts the core after sign-in', () => {
  it('ends connected with the system proxy on, the core started once', async () => {
    const page = await openSignedIn(browser, served, 'desktop-main', WAIT);
    const card = page.getByTestId('connection-card');
    // The page starts the core as soon as the node list holds nodes.
    await page.locator('[data-testid="country-row"]').first().waitFor(WAIT);
    // Every state the card shows from the press on.
    await card.evaluate((element) => {
      const seen: string[] = [];
      (window as unknown as { cardStates: string[] }).cardStates = seen;
      new MutationObserver(() => seen.push(element.getAttribute('data-state') ?? '')).observe(element, {
        attributes: true,
        attributeFilter: ['data-state'],
      });
    });
    await page.getByTestId('connect-button').click();
    // The press landed during that start: the core does not count as running yet.
    expect((await served.invoke<{ running: boolean }>('get_core_status')).running).toBe(false);
    await expect.poll(() => card.getAttribute('data-state'), WAIT).toBe('connected');
    expect(served.systemProxyMode()).toBe('manual');
    expect(spawns()).toBe(1);
    expect(await page.evaluate(() => (window as unknown as { cardStates: string[] }).cardStates)).toEqual(['connecting', 'connected']);

    await page.getByTestId('disconnect-button').click();
    await expect.poll(() => card.getAttribute('data-state'), WAIT).toBe('disconnected');
    await expect.poll(() => served.systemProxyMode(), WAIT).toBe('none');
    await page.close();
  }, CASE_MS);
});
