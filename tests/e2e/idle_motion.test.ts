// A screen left alone comes to rest: after its entrance the sign-in and home screens (connected
// or not) run no animation and ask for no animation frame, so an idle window draws nothing; with
// reduced motion nothing moves from the start.

import { describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';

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
