// What the desktop screen shows stays where the user points, end to end on `pelio --serve` with
// the panel stand-in and a subscription of eight countries (Великобритания and Республика Корея
// among them), in a window as large as a maximised one: the rows of the country list keep their
// place when a delay test's results arrive, in Russian, whose names are the longest; after a
// connection the map's "You" marker stays clear of the server card over the map; and a tooltip
// shown when the view changes goes with its view.

import type { Page, Route } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';

import {
  LIGHT_THEME_INDEX,
  VIEWPORTS,
  holdCalls,
  keepScreenshot,
  oneGroupSubscription,
  openSignedIn,
  scriptSubscription,
  useClient,
  type Browser,
  type PanelStandIn,
  type Served,
} from './serve';

// Each case waits on events only; the bound is for a heavily loaded machine.
const CASE_MS = 240_000;
const WAIT = { timeout: 30_000 };
/** A desktop window maximised on a 1920 x 1080 screen. */
const FULL_WINDOW = { width: 1920, height: 1040 };
/** The desktop window as it first opens. */
const DEFAULT_WINDOW = VIEWPORTS.desktop;

/** One node in each of eight countries; in Russian two of their names take two words (Республика Корея) or one long one (Великобритания). */
const subscription = (port: number) =>
  oneGroupSubscription(['🇭🇰 香港 01', '🇯🇵 日本 01', '🇺🇸 美国 01', '🇸🇬 新加坡 01', '🇹🇼 台湾 01', '🇬🇧 英国 01', '🇰🇷 韩国 01', '🇩🇪 德国 01'], port);

type Box = { x: number; y: number; width: number; height: number };

let served: Served;
let panel: PanelStandIn;
let browser: Browser;
let page: Page;

useClient({ viewport: FULL_WINDOW, prepare: scriptSubscription(subscription) }, (client) => ({ served, panel, browser } = client));

/** The delay tests of the page, held once the back end has run them until the test lets them answer. */
let releaseDelays: () => void = () => undefined;
let delayTestsAnswered = 0;
let delayTestRan: Promise<void>;

beforeAll(async () => {
  let ran: () => void = () => undefined;
  delayTestRan = new Promise((resolve) => (ran = resolve));
  const released = new Promise<void>((resolve) => (releaseDelays = resolve));
  // The back end runs the test itself (its progress reports reach the page), and the answer
  // reaches the page once released, every node at a slow line's four digits: the widest a
  // delay gets.
  await browser.context.route('**/__bridge/invoke', async (route: Route) => {
    const body = JSON.parse(route.request().postData() ?? '{}') as { cmd?: string };
    if (body.cmd !== 'test_all_delay') return route.fallback();
    const response = await route.fetch();
    const answer = (await response.json()) as { ok?: { results: { name: string; delay: number }[] } };
    ran();
    await released;
    answer.ok?.results.forEach((result, index) => (result.delay = 1200 + index * 37));
    delayTestsAnswered += 1;
    // A page reloaded meanwhile took its request with it.
    await route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(answer) }).catch(() => undefined);
  });
  // Russian from the first page on, until a case chooses otherwise.
  await browser.context.addInitScript(() => {
    if (localStorage.getItem('Pelio-language') === null) localStorage.setItem('Pelio-language', 'ru');
  });
  page = await openSignedIn(browser, served, 'desktop-main', WAIT);
}, CASE_MS);

afterAll(() => releaseDelays());

/** Each country row's box, by country code. */
async function rowBoxes(): Promise<Record<string, Box>> {
  return page.getByTestId('country-row').evaluateAll((rows) =>
    Object.fromEntries(
      rows.map((row) => {
        const box = row.getBoundingClientRect();
        return [row.getAttribute('data-code') ?? '', { x: box.x, y: box.y, width: box.width, height: box.height }];
      }),
    ),
  );
}

/** Shows the page in `language` and `theme` (reloading when either changes), with its main screen up. */
async function showIn(language: 'ru' | 'en', theme = 0) {
  const changed = await page.evaluate(
    ([code, index]) => {
      const before = `${localStorage.getItem('Pelio-language')} ${localStorage.getItem('Pelio-theme-index') ?? '0'}`;
      localStorage.setItem('Pelio-language', code);
      localStorage.setItem('Pelio-theme-index', index);
      return before !== `${code} ${index}`;
    },
    [language, String(theme)] as const,
  );
  if (changed) await page.reload();
  await page.getByTestId('desktop-main').waitFor(WAIT);
}

const centre = (box: Box) => ({ x: box.x + box.width / 2, y: box.y + box.height / 2 });

describe('the desktop country list', () => {
  it('keeps every row where it was when the delays arrive, so a click opens the country pointed at (Russian)', async () => {
    const rows = page.getByTestId('country-row');
    await expect.poll(() => rows.count(), WAIT).toBe(8);
    // The first look at the list starts a test; its results are held while the rows are taken.
    await delayTestRan;
    await page.getByTestId('delay-progress').waitFor(WAIT);
    const before = await rowBoxes();
    expect(Object.keys(before)).toEqual(expect.arrayContaining(['GB', 'KR']));
    await keepScreenshot(page, 'desktop-country-list-testing-ru-dark');

    releaseDelays();
    await expect.poll(() => page.getByTestId('country-delay').count(), WAIT).toBe(8);
    expect(delayTestsAnswered).toBeGreaterThan(0);
    await page.getByTestId('delay-progress').waitFor({ state: 'detached', ...WAIT });
    expect(await rowBoxes()).toEqual(before);
    await keepScreenshot(page, 'desktop-country-list-delays-ru-dark');
    await page.getByRole('button', { name: 'Обновить узлы' }).hover();
    await page.getByRole('tooltip').waitFor(WAIT);
    await keepScreenshot(page, 'desktop-update-nodes-tooltip-ru-dark');

    // Where the user pointed before the delays came is still that country.
    for (const code of ['GB', 'KR']) {
      const at = centre(before[code]);
      await page.mouse.click(at.x, at.y);
      const row = page.locator(`[data-testid="country-row"][data-code="${code}"]`);
      await expect.poll(() => row.getAttribute('aria-expanded'), WAIT).toBe('true');
      await page.mouse.click(at.x, at.y);
      await expect.poll(() => row.getAttribute('aria-expanded'), WAIT).toBe('false');
    }

    await showIn('ru', LIGHT_THEME_INDEX);
    await expect.poll(() => page.getByTestId('country-delay').count(), WAIT).toBe(8);
    await keepScreenshot(page, 'desktop-country-list-delays-ru-light');
  }, CASE_MS);
});

describe('the map', () => {
  /** The "You" marker's dot and label and the server card, as drawn. */
  const drawnBoxes = () =>
    page.evaluate(() => {
      const box = (selector: string) => {
        const rect = document.querySelector(selector)!.getBoundingClientRect();
        return { left: rect.left, top: rect.top, right: rect.right, bottom: rect.bottom };
      };
      return { dot: box('[data-testid="map-you-dot"]'), label: box('[data-testid="map-you-label"]'), card: box('[data-testid="connection-card"]'), map: box('[data-testid="world-map"]') };
    });
  type Rect = { left: number; top: number; right: number; bottom: number };
  const meets = (a: Rect, b: Rect) => a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;

  /** Connects to (or switches to) the country, and waits for the camera to come to rest over it. */
  async function connectTo(code: string) {
    await page.locator(`[data-testid="country-row"][data-code="${code}"]`).dblclick();
    const map = page.getByTestId('world-map');
    await expect.poll(() => map.getAttribute('data-camera'), WAIT).toBe(code);
    await expect.poll(() => map.getAttribute('data-flying'), WAIT).toBe('false');
    expect(await page.getByTestId('connection-card').getAttribute('data-state')).toBe('connected');
  }

  it('keeps the "You" marker and its label clear of the server card after a connect and a node switch', async () => {
    // The default window, where Beijing lies under the card once the camera is over Hong Kong.
    await page.setViewportSize(DEFAULT_WINDOW);
    await showIn('en');
    for (const code of ['HK', 'TW']) {
      await connectTo(code);
      const { dot, label, card, map } = await drawnBoxes();
      expect(meets(dot, card)).toBe(false);
      expect(meets(label, card)).toBe(false);
      // Still on the map, where the user sees it.
      expect(meets(dot, map)).toBe(true);
      await keepScreenshot(page, `desktop-map-you-${code.toLowerCase()}-dark`);
    }
    await showIn('en', LIGHT_THEME_INDEX);
    await connectTo('TW');
    const { label, card } = await drawnBoxes();
    expect(meets(label, card)).toBe(false);
    await keepScreenshot(page, 'desktop-map-you-tw-light');
    await page.getByRole('button', { name: 'Update nodes' }).hover();
    await page.getByRole('tooltip').waitFor(WAIT);
    await keepScreenshot(page, 'desktop-update-nodes-tooltip-light');
    await page.getByTestId('disconnect-button').click();
    await expect.poll(() => page.getByTestId('connection-card').getAttribute('data-state'), WAIT).toBe('disconnected');
    await page.setViewportSize(FULL_WINDOW);
  }, CASE_MS);
});

describe('a tooltip', () => {
  it('shown when the session ends under it goes with the node list', async () => {
    await showIn('en');
    const update = page.getByRole('button', { name: 'Update nodes' });
    await update.hover();
    const tooltip = page.getByRole('tooltip');
    await tooltip.waitFor(WAIT);
    expect(await tooltip.textContent()).toBe('Update nodes');
    await keepScreenshot(page, 'desktop-update-nodes-tooltip-dark');

    // The pointer stays on the button; the keyboard presses it, and the panel ends the session
    // before the press's call reaches it: the sign-in form takes the window. (Pressed while the
    // session still holds: a call of the page's or the back end's own may meet the end first and
    // take the button away.)
    const refresh = await holdCalls(browser, 'fetch_and_save_subscription');
    await update.focus();
    await page.keyboard.press('Enter');
    await panel.endSessions(panel.demo.email);
    await refresh.release();
    await page.getByTestId('session-end-notice').waitFor(WAIT);
    expect(await page.getByTestId('desktop-main').count()).toBe(0);
    expect(await page.locator('[role="tooltip"]').count()).toBe(0);
    await keepScreenshot(page, 'desktop-session-ended-no-tooltip-dark');
  }, CASE_MS);
});
