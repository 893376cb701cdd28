// The map's camera end to end on `pelio --serve` with the panel stand-in and a subscription of
// eight countries, in Russian as a new user met it: once connected, the user's "You" marker (its
// dot and label) and the destination stay on the map and out from under what lies over it (the
// desktop's server card; the compact frame's heading, and its cards where the frame leaves
// room) after the first Connect, after every switch of country (through the same exit address
// and through a new one), after "Change server", after the server card grew under a camera at
// rest, and after the window is resized while connected, across the desktop and compact frames.

import type { Page, Route } from 'playwright-core';
import { beforeAll, describe, expect, it } from 'vitest';

import {
  LIGHT_THEME_INDEX,
  PROXY_ADDRESS,
  holdPort,
  keepScreenshot,
  oneGroupSubscription,
  openSignedIn,
  scriptSubscription,
  useClient,
  type AddressAnswer,
  type Browser,
  type Served,
  type StandIns,
} from './serve';

// Each case waits on events only; the bound is for a heavily loaded machine.
const CASE_MS = 300_000;
const WAIT = { timeout: 30_000 };

/** The windows the marker was seen lost in: maximised on a 1366 x 768 screen, a mid-sized one, and one narrow enough for the compact frame; then the compact frame as it first opens. */
const MAXIMISED = { width: 1366, height: 768 };
const MEDIUM = { width: 1015, height: 664 };
const NARROW = { width: 700, height: 500 };
const COMPACT = { width: 500, height: 800 };

/** Exit addresses in other countries' real networks (only ever written in an answer, never reached). */
const US_EXIT: AddressAnswer = { ip: '8.8.8.8', country: 'United States', country_code: 'US', city: 'Washington', isp: 'Exit Test ISP' };
const GB_EXIT: AddressAnswer = { ip: '81.2.69.142', country: 'United Kingdom', country_code: 'GB', city: 'London', isp: 'Exit Test ISP' };
const PH_EXIT: AddressAnswer = { ip: '112.198.10.20', country: 'Philippines', country_code: 'PH', city: 'Manila', isp: 'Exit Test ISP' };

/** One node in each of eight countries, by code. */
const NODES: Record<string, string> = {
  HK: '🇭🇰 香港 01',
  JP: '🇯🇵 日本 01',
  US: '🇺🇸 美国 01',
  SG: '🇸🇬 新加坡 01',
  TW: '🇹🇼 台湾 01',
  GB: '🇬🇧 英国 01',
  KR: '🇰🇷 韩国 01',
  DE: '🇩🇪 德国 01',
};
/** The three fastest nodes, so "Change server" picks one of them. */
const FASTEST = ['KR', 'TW', 'JP'];

// Another program holds the mixed port, so the server card grows by the notice that says so once
// the client has asked where its proxy listens.
holdPort(7890);

let standIns: StandIns;
let served: Served;
let browser: Browser;
let page: Page;

useClient({ viewport: MAXIMISED, prepare: scriptSubscription((port) => oneGroupSubscription(Object.values(NODES), port)) }, (client) => ({ standIns, served, browser } = client));

/** The answers to the page's questions where its proxy listens, held until the camera is at rest. */
const heldStatus: (() => void)[] = [];

beforeAll(async () => {
  await browser.context.route('**/__bridge/invoke', async (route: Route) => {
    const body = JSON.parse(route.request().postData() ?? '{}') as { cmd?: string };
    if (body.cmd === 'get_proxy_status') {
      const response = await route.fetch();
      await new Promise<void>((resolve) => heldStatus.push(resolve));
      // A page reloaded meanwhile took its request with it.
      return route.fulfill({ response }).catch(() => undefined);
    }
    if (body.cmd === 'test_all_delay') {
      const response = await route.fetch();
      const answer = (await response.json()) as { ok?: { results: { name: string; delay: number }[] } };
      for (const result of answer.ok?.results ?? []) {
        const code = Object.keys(NODES).find((key) => NODES[key] === result.name) ?? '';
        result.delay = FASTEST.includes(code) ? 20 + FASTEST.indexOf(code) : 300;
      }
      return route.fulfill({ response, body: JSON.stringify(answer) }).catch(() => undefined);
    }
    return route.fallback();
  });
  await browser.context.addInitScript(() => {
    if (localStorage.getItem('Pelio-language') === null) localStorage.setItem('Pelio-language', 'ru');
  });
  page = await openSignedIn(browser, served, 'desktop-main', WAIT);
}, CASE_MS);

type Rect = { left: number; top: number; right: number; bottom: number };

/** What lies over the map, by name: what the markers must always stay clear of in either frame, and the compact frame's cards, kept clear where the frame leaves room. */
const SERVER_CARD = { 'the server card': '[data-testid="connection-card"]' };
const HEADING = {
  'the "Protected" heading': '[data-testid="connection-header"] [data-testid="connection-title"]',
  'the line under it': '[data-testid="connection-header"] p',
};
const CARDS = { 'the traffic card': '[data-testid="traffic-card"]', 'the connect card': '[data-testid="connect-card"]' };
const ALL_COVERS = Object.values({ ...SERVER_CARD, ...HEADING, ...CARDS });

/**
 * The map, the marker's dot and label, the destination's disc (the centre of its pulse ring), with
 * `rings` both pulse rings whole, and the covers shown, as drawn.
 */
function measure(covers: Record<string, string>, rings = false) {
  return page.evaluate(([selectors, withRings]) => {
    const rect = (element: Element | null): Rect | null => {
      if (!element) return null;
      const box = element.getBoundingClientRect();
      return box.width > 0 && box.height > 0 ? { left: box.left, top: box.top, right: box.right, bottom: box.bottom } : null;
    };
    const ring = rect(document.querySelector('[data-testid="world-map"] .pulse-green'));
    // The disc: radius 8 and the outer half of its 2 px ring.
    const at = ring && { x: (ring.left + ring.right) / 2, y: (ring.top + ring.bottom) / 2 };
    const marks: Record<string, Rect | null> = {
      dot: rect(document.querySelector('[data-testid="map-you-dot"]')),
      label: rect(document.querySelector('[data-testid="map-you-label"]')),
      destination: at && { left: at.x - 9, right: at.x + 9, top: at.y - 9, bottom: at.y + 9 },
    };
    if (withRings) {
      marks['"You" pulse ring'] = rect(document.querySelector('[data-testid="world-map"] .pulse-red'));
      marks["destination's pulse ring"] = ring;
    }
    return {
      map: rect(document.querySelector('[data-testid="world-map"]'))!,
      marks,
      covers: Object.fromEntries(Object.entries(selectors).map(([name, selector]) => [name, rect(document.querySelector(selector))])),
    };
  }, [covers, rings] as const);
}

/** Resolves once the camera is at rest: it does not fly, and for 12 frames in a row neither the markers nor the covers moved. */
function cameraAtRest(): Promise<void> {
  return page.evaluate(
    (covers) =>
      new Promise<void>((resolve) => {
        const map = document.querySelector<HTMLElement>('[data-testid="world-map"]')!;
        const look = () =>
          JSON.stringify([
            map.dataset.flying,
            document.querySelector<HTMLElement>('[data-testid="map-you"]')?.style.transform,
            map.querySelector<HTMLElement>('.pulse-green')?.style.transform,
            ...covers.map((selector) => JSON.stringify(document.querySelector(selector)?.getBoundingClientRect())),
          ]);
        let last = '';
        let still = 0;
        const frame = () => {
          const now = look();
          still = now === last && map.dataset.flying !== 'true' ? still + 1 : 0;
          last = now;
          if (still >= 12) resolve();
          else requestAnimationFrame(frame);
        };
        requestAnimationFrame(frame);
      }),
    ALL_COVERS,
  );
}

/** Waits for the camera to be bound to the destination (`code` when given); a camera that never turns to it is a fault. */
async function cameraBound(code?: string): Promise<string[]> {
  const map = page.getByTestId('world-map');
  const bound = async () => {
    const [camera, destination] = await Promise.all([map.getAttribute('data-camera'), map.getAttribute('data-destination')]);
    return camera !== null && camera === destination && (code === undefined || camera === code);
  };
  const faults: string[] = [];
  await expect
    .poll(bound, WAIT)
    .toBe(true)
    .catch(async () => faults.push(`the camera is bound to ${await map.getAttribute('data-camera')}, not to the destination`));
  await cameraAtRest();
  return faults;
}

const meets = (a: Rect, b: Rect) => a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
const within = (inner: Rect, outer: Rect) => inner.left >= outer.left && inner.top >= outer.top && inner.right <= outer.right && inner.bottom <= outer.bottom;
const shown = (box: Rect) => `${Math.round(box.left)},${Math.round(box.top)}-${Math.round(box.right)},${Math.round(box.bottom)}`;

/**
 * Once the camera is bound to the destination and at rest, keeps a picture and says what of the
 * marker and the destination is off the map or under one of `covers` (each of which must show).
 */
async function checkView(shot: string, code: string | undefined, covers: Record<string, string>, rings = false): Promise<string[]> {
  const faults = await cameraBound(code);
  const drawn = await measure(covers, rings);
  await keepScreenshot(page, shot);
  for (const [name, box] of Object.entries(drawn.covers)) if (!box) faults.push(`${name} does not show`);
  for (const [name, box] of Object.entries(drawn.marks)) {
    if (!box) {
      faults.push(`no ${name}`);
      continue;
    }
    if (!within(box, drawn.map)) faults.push(`${name} ${shown(box)} off the map ${shown(drawn.map)}`);
    for (const [cover, over] of Object.entries(drawn.covers)) {
      if (over && meets(box, over)) faults.push(`${name} ${shown(box)} under ${cover} ${shown(over)}`);
    }
  }
  return faults.map((fault) => `${shot}: ${fault}`);
}

/** The layout's connection state, from whichever frame shows. */
const cardState = () => page.locator('[data-testid="connection-card"], [data-testid="connect-card"]').first().getAttribute('data-state');

/**
 * After a connect or switch: once the camera is at rest over `code`, lets the page learn where
 * its proxy listens, so the desktop's server card grows by the port notice under a camera that
 * already landed.
 */
async function connectedTo(code: string | undefined, notice: boolean): Promise<string[]> {
  if (code) await expect.poll(() => page.getByTestId('world-map').getAttribute('data-destination'), WAIT).toBe(code);
  await expect.poll(cardState, WAIT).toBe('connected');
  const faults = await cameraBound(code);
  await expect.poll(() => heldStatus.length, WAIT).toBeGreaterThan(0);
  for (const release of heldStatus.splice(0)) release();
  if (notice) await page.getByTestId('port-in-use-notice').waitFor(WAIT);
  return faults;
}

/** Switches to (or connects to) `code` in the desktop frame's country list. */
async function chooseOnDesktop(code: string): Promise<string[]> {
  await page.locator(`[data-testid="country-row"][data-code="${code}"]`).dblclick();
  return connectedTo(code, true);
}

/** Switches to (or connects to) `code` in the compact frame's node list. */
async function chooseOnCompact(code: string): Promise<string[]> {
  await page.locator('[data-testid="bottom-nav"] [data-tab="countries"]').click();
  await page.locator(`[data-country="${code}"] [data-testid="country-connect"]`).click();
  await expect.poll(() => page.getByTestId('mobile-dashboard').getAttribute('data-tab'), WAIT).toBe('home');
  return connectedTo(code, false);
}

async function showTheme(theme: number, frame: string) {
  await page.evaluate((index) => localStorage.setItem('Pelio-theme-index', String(index)), theme);
  await page.reload();
  await page.getByTestId(frame).waitFor(WAIT);
}

async function disconnect() {
  await page.locator('[data-testid="disconnect-button"], [data-testid="compact-disconnect-button"]').first().click();
  await expect.poll(cardState, WAIT).toBe('disconnected');
}

const LOOKS = [
  ['dark', 0],
  ['light', LIGHT_THEME_INDEX],
] as const;

describe('the map once connected', () => {
  it.each(LOOKS)('keeps the "You" marker and the destination on the map and clear of the server card through switches and resizes (%s)', async (look, theme) => {
    await page.setViewportSize(MAXIMISED);
    await showTheme(theme, 'desktop-main');
    standIns.proxyAnswer = PROXY_ADDRESS;
    const faults: string[] = [];
    const shot = (name: string) => `map-camera-${name}-${look}`;
    const step = async (name: string, ...found: string[]) => faults.push(...found.map((fault) => `${shot(name)}: ${fault}`));

    // The first Connect, then a switch to Singapore through the same exit address.
    await step('1366-hk', ...(await chooseOnDesktop('HK')));
    faults.push(...(await checkView(shot('1366-hk'), 'HK', SERVER_CARD, true)));
    await step('1366-sg', ...(await chooseOnDesktop('SG')));
    faults.push(...(await checkView(shot('1366-sg'), 'SG', SERVER_CARD, true)));

    // Resized while connected; a switch through a new exit address; "Change server".
    await page.setViewportSize(MEDIUM);
    faults.push(...(await checkView(shot('1015-sg'), 'SG', SERVER_CARD, true)));
    standIns.proxyAnswer = GB_EXIT;
    await step('1015-gb', ...(await chooseOnDesktop('GB')));
    faults.push(...(await checkView(shot('1015-gb'), 'GB', SERVER_CARD, true)));
    await page.getByTestId('country-delay').first().waitFor(WAIT);
    await page.getByTestId('change-server-button').click();
    await expect.poll(() => page.getByTestId('world-map').getAttribute('data-destination'), WAIT).not.toBe('GB');
    const changed = (await page.getByTestId('world-map').getAttribute('data-destination')) ?? '';
    expect(FASTEST).toContain(changed);
    await step('1015-changed', ...(await connectedTo(changed, true)));
    faults.push(...(await checkView(shot('1015-changed'), changed, SERVER_CARD, true)));

    // The compact frame, and there a switch to the United States through a new exit address.
    await page.setViewportSize(NARROW);
    await page.getByTestId('mobile-dashboard').waitFor(WAIT);
    faults.push(...(await checkView(shot('700-compact'), changed, HEADING)));
    standIns.proxyAnswer = US_EXIT;
    await step('700-us', ...(await chooseOnCompact('US')));
    faults.push(...(await checkView(shot('700-us'), 'US', HEADING)));

    // Back to the desktop frame, maximised.
    await page.setViewportSize(MAXIMISED);
    await page.getByTestId('desktop-main').waitFor(WAIT);
    faults.push(...(await checkView(shot('1366-us'), 'US', SERVER_CARD, true)));

    expect(faults).toEqual([]);
    await disconnect();
  }, CASE_MS);
});

describe('the "You" marker connected to Singapore', () => {
  it.each(LOOKS)('keeps its whole pulse ring and its label inside the map, clear of the server card, at 1015 x 664 and 1366 x 768 (%s)', async (look, theme) => {
    standIns.proxyAnswer = PROXY_ADDRESS;
    const faults: string[] = [];
    for (const size of [MEDIUM, MAXIMISED]) {
      await page.setViewportSize(size);
      await showTheme(theme, 'desktop-main');
      const shot = `map-camera-you-ring-${size.width}-sg-${look}`;
      faults.push(...(await chooseOnDesktop('SG')).map((fault) => `${shot}: ${fault}`));
      faults.push(...(await checkView(shot, 'SG', SERVER_CARD, true)));
      await disconnect();
    }
    expect(faults).toEqual([]);
  }, CASE_MS);
});

describe('the compact frame', () => {
  it.each(LOOKS)('keeps the "You" label off the "Protected" heading and clear of the cards (%s)', async (look, theme) => {
    await page.setViewportSize(COMPACT);
    await showTheme(theme, 'mobile-dashboard');
    // Disconnected, the destination's pulse ring is hidden (it pulsed in the map's corner for its
    // first runs, over the opacity that hides it).
    const ringHidden = await page.locator('[data-testid="world-map"] .pulse-green').evaluate((ring) => {
      const style = getComputedStyle(ring);
      return style.visibility === 'hidden' || Number(style.opacity) === 0;
    });
    expect(ringHidden).toBe(true);
    // The fastest server, through an exit address in Manila: centred on it, Beijing lies where
    // the heading is.
    standIns.proxyAnswer = PH_EXIT;
    await page.getByTestId('compact-connect-button').click();
    const faults = await connectedTo('PH', false);
    expect(await page.getByTestId('connection-header').getAttribute('data-state')).toBe('connected');
    faults.push(...(await checkView(`map-camera-compact-ph-${look}`, 'PH', { ...HEADING, ...CARDS })));
    expect(faults).toEqual([]);
    await disconnect();
  }, CASE_MS);
});
