// A screen left alone comes to rest: after its entrance the sign-in and home screens (connected
// or not) run no animation and ask for no animation frame, so an idle window draws nothing; with
// reduced motion nothing moves from the start.

import { describe, expect, it } from 'vitest';
import type { CDPSession, Page } from 'playwright-core';

import { openApp, submitSignIn, useClient, type Browser, type Served } from './serve';

const CASE_MS = 240_000;
// The longest decorative motion plays for a few seconds; a loaded machine stretches that.
const REST_MS = 60_000;

let served: Served;
let browser: Browser;
useClient({}, (client) => ({ served, browser } = client));

// Counts the page's animation-frame requests (scripted motion: canvases, animation libraries).
const COUNT_FRAMES = `(() => {
  const ask = window.requestAnimationFrame.bind(window);
  window.__frameRequests = 0;
  window.requestAnimationFrame = (callback) => {
    window.__frameRequests += 1;
    return ask(callback);
  };
})()`;

/** What still moves: running animations (by their names) and frame requests over one second. */
async function motion(page: Page): Promise<{ running: string[]; frameRequests: number }> {
  return page.evaluate(async () => {
    const w = window as unknown as { __frameRequests: number };
    const before = w.__frameRequests;
    await new Promise((done) => setTimeout(done, 1000));
    const running = document
      .getAnimations()
      .filter((animation) => animation.playState === 'running')
      .map((animation) => (animation as CSSAnimation).animationName ?? animation.id ?? 'scripted');
    return { running, frameRequests: w.__frameRequests - before };
  });
}

// Connected, the traffic chart draws each second's new figures (a frame or two a second), and a
// screen that just opened draws its map once; an endless animation asks for every frame, 60 a
// second.
const DATA_FRAMES = 4;

async function comesToRest(page: Page, frames = 0): Promise<void> {
  await expect
    .poll(
      async () => {
        const seen = await motion(page);
        return { running: seen.running, framesWithinBound: seen.frameRequests <= frames ? true : seen.frameRequests };
      },
      { timeout: REST_MS, interval: 0 },
    )
    .toEqual({ running: [], framesWithinBound: true });
}

/**
 * The frames the page drew over `ms`, by the browser's own trace: each frame whose changes the
 * renderer's main thread committed to the compositor (a frame with nothing of the page's to
 * draw is not committed; the compositor's own frames, one as tracing starts, do not count).
 */
async function drawnFrames(cdp: CDPSession, ms: number): Promise<number> {
  const events: { name: string; ph: string }[] = [];
  const collect = (batch: { value: unknown[] }) => {
    events.push(...(batch.value as { name: string; ph: string }[]));
  };
  cdp.on('Tracing.dataCollected', collect);
  const complete = new Promise((done) => cdp.once('Tracing.tracingComplete', done));
  await cdp.send('Tracing.start', { traceConfig: { includedCategories: ['cc'] }, transferMode: 'ReportEvents' });
  await new Promise((done) => setTimeout(done, ms));
  await cdp.send('Tracing.end');
  await complete;
  cdp.off('Tracing.dataCollected', collect);
  return events.filter((event) => event.name === 'ProxyMain::BeginMainFrame::commit' && (event.ph === 'X' || event.ph === 'B')).length;
}

/**
 * Tells the page its window is hidden or shown as the browser does (`visibilitychange`, with
 * `document.hidden` to match). Headless Chromium keeps every page visible, minimised or not, so the
 * state is set in the page; the frames counted are still the browser's own.
 */
async function setHidden(page: Page, hidden: boolean): Promise<void> {
  await page.evaluate((value) => {
    Object.defineProperty(document, 'hidden', { configurable: true, get: () => value });
    Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => (value ? 'hidden' : 'visible') });
    document.dispatchEvent(new Event('visibilitychange'));
    // The frame that draws the change itself (the page's "hidden" class) is past.
    return new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));
  }, hidden);
}

const cardState = (page: Page, state: string) => page.locator(`[data-testid="connection-card"][data-state="${state}"]`).waitFor();

describe('an idle screen', () => {
  it(
    'comes to rest on sign-in, at home and connected',
    async () => {
      await browser.context.addInitScript(COUNT_FRAMES);
      const page = await openApp(browser, served);
      await page.getByTestId('email-input').waitFor();
      await comesToRest(page);

      await submitSignIn(page, served.panel!.demo);
      await cardState(page, 'disconnected');
      await comesToRest(page);

      await page.getByTestId('connect-button').click();
      await cardState(page, 'connected');
      await comesToRest(page, DATA_FRAMES);

      // Resting is not a frozen page: the connection's clock still counts.
      const clock = page.getByTestId('connection-time');
      const shown = await clock.textContent();
      await expect.poll(() => clock.textContent(), { timeout: 10_000 }).not.toBe(shown);

      await page.getByTestId('disconnect-button').click();
      await cardState(page, 'disconnected');
      await page.close();
    },
    CASE_MS,
  );

  it(
    'draws the connected home about once a second, and nothing while the window is hidden',
    async () => {
      const page = await browser.context.newPage();
      await page.goto(`${served.url}?token=${encodeURIComponent(served.token)}`);
      // Signed in by the first case: home shows at once.
      await cardState(page, 'disconnected');
      await page.getByTestId('connect-button').click();
      await cardState(page, 'connected');
      await comesToRest(page, DATA_FRAMES);
      const cdp = await browser.context.newCDPSession(page);
      const clock = page.getByTestId('connection-time');

      // The clock and the traffic figures change each second, in one frame: ten seconds draw
      // about ten frames (a tick falling at either end, or a late one, may add one or two).
      const seconds = 10;
      const frames = await drawnFrames(cdp, seconds * 1000);
      expect(frames).toBeGreaterThan(0);
      expect(frames).toBeLessThanOrEqual(seconds + 3);

      await setHidden(page, true);
      const hiddenClock = await clock.textContent();
      expect(await drawnFrames(cdp, 5000)).toBe(0);
      // Nothing was counted into the page while hidden either.
      expect(await clock.textContent()).toBe(hiddenClock);

      await setHidden(page, false);
      // Shown again, the clock goes on from the connection's start.
      await expect.poll(() => clock.textContent(), { timeout: 10_000 }).not.toBe(hiddenClock);

      await page.getByTestId('disconnect-button').click();
      await cardState(page, 'disconnected');
      await cdp.detach();
      await page.close();
    },
    CASE_MS,
  );

  it(
    'moves nothing with reduced motion, from the first moment',
    async () => {
      const page = await browser.context.newPage();
      await page.emulateMedia({ reducedMotion: 'reduce' });
      await page.goto(`${served.url}?token=${encodeURIComponent(served.token)}`);
      // Signed in by the case before: home shows at once.
      await cardState(page, 'disconnected');
      const seen = await motion(page);
      expect(seen.running).toEqual([]);
      // The map's one drawing may still come; nothing asks for frame after frame.
      expect(seen.frameRequests).toBeLessThanOrEqual(DATA_FRAMES);
      await page.close();
    },
    CASE_MS,
  );
});
