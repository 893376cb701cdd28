// The sign-in form the entry document carries on `pelio --serve`: in the served document only while
// nobody is signed in; painted before any script; going nowhere when submitted before the scripts
// run; taken over by React with what was typed, the focus and a pending "next", without moving.

import type { Page, Route } from 'playwright-core';
import { describe, expect, it } from 'vitest';

import { DEMO_ACCOUNT, LIGHT_THEME_INDEX, keepScreenshot, useClient } from './serve';

// Each case waits on events only; the bound is for a heavily loaded machine.
const CASE_MS = 120_000;

const COPY = '#first-screen';
const COPY_FIELD = `${COPY} [data-testid="email-input"]`;
const ENTRY_CHUNK = /\/assets\/index-[^/]+\.js$/;

const client = useClient();

async function documentText(): Promise<string> {
  const response = await fetch(new URL('/', client.served.url), { headers: { 'X-Pelio-Token': client.served.token } });
  expect(response.status).toBe(200);
  return response.text();
}

/** A page of the pages' origin whose requests are recorded; `theme`, when given, stored before load. */
async function newPage(theme?: number): Promise<{ page: Page; requests: string[]; navigations: string[] }> {
  const page = await client.browser.context.newPage();
  if (theme !== undefined) await page.addInitScript((index) => localStorage.setItem('Pelio-theme-index', String(index)), theme);
  const requests: string[] = [];
  page.on('request', (request) => requests.push(`${request.method()} ${request.url()} ${request.postData() ?? ''}`));
  const navigations: string[] = [];
  page.on('framenavigated', (frame) => {
    if (frame === page.mainFrame()) navigations.push(frame.url());
  });
  return { page, requests, navigations };
}

/** Holds the entry chunk back until `release` is called: the copy is all there is meanwhile. */
async function holdEntryChunk(page: Page): Promise<() => void> {
  let release: () => void = () => undefined;
  const released = new Promise<void>((resolve) => (release = resolve));
  await page.route(ENTRY_CHUNK, async (route: Route) => {
    await released;
    await route.continue();
  });
  return release;
}

/**
 * Opens the pages without waiting for their scripts (which a case may hold back). Their first
 * script takes the token out of the address; a page without scripts keeps the address opened.
 */
async function open(page: Page, scripts = true): Promise<void> {
  await page.goto(opened(), { waitUntil: 'commit' });
  if (scripts) await page.waitForURL(client.served.url, { waitUntil: 'commit' });
}

const opened = () => `${client.served.url}?token=${encodeURIComponent(client.served.token)}`;

/** Two frames and a task: long enough for a submit's navigation to have started. */
const settle = (page: Page) =>
  page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(resolve, 0)))));

/** The early start has kept the one variant the app renders (it runs while rendering waits for it). */
// The early start has run once one variant is left (the document's inline script settles the
// language before it, so the attribute alone says nothing about the early start).
const settled = (page: Page) =>
  page.waitForFunction(() => document.querySelectorAll('#first-screen > [data-first-screen-variant]').length === 1);

const box = (page: Page, selector: string) => page.locator(selector).boundingBox();

describe('the sign-in form in the first document', () => {
  it(
    'is in the served document only while nobody is signed in',
    async () => {
      const signedOut = await documentText();
      expect(signedOut).toMatch(/<html data-first-screen="desktop"[ >]/);
      expect(signedOut).toContain('<div id="first-screen">');
      expect(signedOut).toContain('<form method="dialog"');

      await client.served.invoke('init_oss_config');
      await client.served.invoke('login', { email: DEMO_ACCOUNT.email, password: DEMO_ACCOUNT.password });
      const signedIn = await documentText();
      expect(signedIn).not.toMatch(/<html data-first-screen=/);
      // A signed-in user's page never shows the copy: the style sheet hides it, the early start removes it.
      const { page } = await newPage();
      await open(page);
      await page.getByTestId('desktop-main').waitFor();
      expect(await page.locator(COPY).count()).toBe(0);
      await page.close();

      await client.served.invoke('logout');
      expect(await documentText()).toMatch(/<html data-first-screen="desktop"[ >]/);
    },
    CASE_MS,
  );

  it(
    'paints with the document before any script, and Enter there goes nowhere',
    async () => {
      const { page, requests, navigations } = await newPage();
      await page.route(/\.js$/, (route) => route.abort());
      await open(page, false);
      // No script keeps one variant: the style sheet alone shows the English one.
      const field = page.locator(`${COPY} [data-first-screen-variant="desktop en"] [data-testid="email-input"]`);
      await field.waitFor({ state: 'visible' });
      // The document's own autofocus: the field takes typing at once. The browser carries it out
      // at its next rendering step, which may come after the field was first laid out.
      await expect
        .poll(() => page.evaluate(() => document.activeElement?.getAttribute('data-testid')), { timeout: 10_000 })
        .toBe('email-input');
      // The side panel's picture, held back for the form's first frame, follows it with no other
      // script; until the mark only the panel's black is drawn there.
      await page.waitForFunction(() => document.documentElement.hasAttribute('data-first-form-drawn'));
      const side = `${COPY} [data-first-screen-variant="desktop en"] [data-account-side]`;
      const looks = () =>
        page.evaluate((selector) => {
          const panel = document.querySelector(selector)!;
          const glows = [...panel.querySelectorAll('.ambient-glow')];
          return {
            panel: getComputedStyle(panel).backgroundColor,
            parts: [...panel.children].map((part) => getComputedStyle(part).visibility),
            glows: glows.map((glow) => getComputedStyle(glow).visibility),
          };
        }, side);
      const drawn = await looks();
      expect(drawn.parts.length).toBeGreaterThan(0);
      expect(drawn.glows).toEqual(['visible', 'visible']);
      expect(new Set(drawn.parts)).toEqual(new Set(['visible']));
      await page.evaluate(() => document.documentElement.removeAttribute('data-first-form-drawn'));
      const held = await looks();
      expect(new Set([...held.parts, ...held.glows])).toEqual(new Set(['hidden']));
      expect(held.panel).toBe(drawn.panel);
      await page.evaluate(() => document.documentElement.setAttribute('data-first-form-drawn', ''));
      await keepScreenshot(page, 'first-screen-static-noscript-dark');
      const before = navigations.length;
      await field.pressSequentially('ann@pelio.test');
      // Without scripts the button stays as rendered (disabled, nothing typed yet), which alone
      // would stop Enter; enabled here, a submit really happens and must still go nowhere.
      const next = `${COPY} [data-first-screen-variant="desktop en"] [data-testid="next"]`;
      await page.evaluate((selector) => document.querySelector(selector)!.removeAttribute('disabled'), next);
      await field.press('Enter');
      await page.locator(next).click();
      await settle(page);
      expect(navigations.length).toBe(before);
      expect(page.url()).toBe(opened());
      expect(await field.inputValue()).toBe('ann@pelio.test');
      // The address never left the page, in a URL or a body.
      expect(requests.filter((line) => /ann(@|%40)pelio/.test(line))).toEqual([]);
      await page.close();
    },
    CASE_MS,
  );

  for (const [look, theme] of [
    ['dark', undefined],
    ['light', LIGHT_THEME_INDEX],
  ] as const) {
    it(
      `React takes the copy over without a jump (${look})`,
      async () => {
        const { page, requests } = await newPage(theme);
        const release = await holdEntryChunk(page);
        await open(page);
        await settled(page);
        await page.locator(COPY_FIELD).waitFor({ state: 'visible' });
        // Settled before the first paint: the language's variant and the stored theme's colours.
        expect(await page.evaluate(() => document.documentElement.getAttribute('data-first-language'))).toBe('en');
        const staticBox = await box(page, COPY_FIELD);
        await page.locator(COPY_FIELD).pressSequentially('ann@pelio');
        await keepScreenshot(page, `first-screen-static-${look}`);

        release();
        await page.locator(COPY).waitFor({ state: 'detached' });
        const field = page.getByTestId('email-input');
        expect(await field.inputValue()).toBe('ann@pelio');
        expect(await page.evaluate(() => document.activeElement?.getAttribute('data-testid'))).toBe('email-input');
        // Typing goes on where it stopped.
        await page.keyboard.type('.test');
        expect(await field.inputValue()).toBe('ann@pelio.test');
        expect(await box(page, '[data-testid="email-input"]')).toEqual(staticBox);
        expect(await page.getByTestId('form-title').isVisible()).toBe(true);
        await keepScreenshot(page, `first-screen-react-${look}`);
        expect(requests.filter((line) => /ann(@|%40)pelio/.test(line))).toEqual([]);
        await page.close();
      },
      CASE_MS,
    );
  }

  it(
    'the side panel draws its glows from a picture that looks as the blur filter draws them',
    async () => {
      const { page } = await newPage();
      await open(page);
      await page.locator(COPY).waitFor({ state: 'detached' });
      const side = '[data-account-side] [data-side-panel]';
      const glows = `${side} > .ambient-glow`;
      // React's glows: no filter, a picture instead (the copy keeps the filter, having no script).
      await page.waitForFunction((selector) => document.querySelectorAll(`${selector}[data-glow-picture]`).length === 2, glows);
      expect(await page.locator(glows).evaluateAll((all) => all.map((glow) => getComputedStyle(glow).filter))).toEqual(['none', 'none']);
      // The glows alone, at rest: the rings and the text hidden, the drift and the breathing ended.
      await page.addStyleTag({ content: `${side} > :not(.ambient-glow) { visibility: hidden !important; }` });
      await page.evaluate(() => document.getAnimations().forEach((animation) => animation.finish()));
      // Inside the window's rounded corners, whose edge pixels the two ways round differently.
      const panel = (await page.locator(side).boundingBox())!;
      const clip = { x: panel.x + 10, y: panel.y + 10, width: panel.width - 20, height: panel.height - 20 };
      const drawn = await page.screenshot({ clip });
      // The same glows as the engine's own filter draws them.
      await page.locator(glows).evaluateAll((all) => {
        for (const glow of all as HTMLElement[]) {
          glow.style.filter = 'blur(120px)';
          glow.style.background = '';
          (glow.querySelector('canvas') as HTMLElement).style.display = 'none';
        }
      });
      await settle(page);
      const filtered = await page.screenshot({ clip });
      const compared = await page.evaluate(
        async ([a, b]) => {
          const pixels = async (base64: string) => {
            const bytes = Uint8Array.from(atob(base64), (c) => c.charCodeAt(0));
            const image = await createImageBitmap(new Blob([bytes], { type: 'image/png' }));
            const canvas = new OffscreenCanvas(image.width, image.height);
            const context = canvas.getContext('2d')!;
            context.drawImage(image, 0, 0);
            return context.getImageData(0, 0, image.width, image.height).data;
          };
          const [one, two] = [await pixels(a), await pixels(b)];
          let largest = 0;
          let brightest = 0;
          let offByMore = 0;
          for (let i = 0; i < one.length; i += 4) {
            let off = 0;
            for (let c = 0; c < 3; c++) off = Math.max(off, Math.abs(one[i + c] - two[i + c]));
            largest = Math.max(largest, off);
            if (off > 2) offByMore++;
            brightest = Math.max(brightest, two[i], two[i + 1], two[i + 2]);
          }
          return { largest, brightest, offByMore: offByMore / (one.length / 4) };
        },
        [drawn.toString('base64'), filtered.toString('base64')],
      );
      // The glows are there, and the picture differs from the filter by rounding at most (the
      // engine's blur rounds its three passes to whole levels).
      expect(compared.brightest).toBeGreaterThan(40);
      expect(compared.largest).toBeLessThanOrEqual(3);
      expect(compared.offByMore).toBeLessThan(0.01);
      await page.close();
    },
    CASE_MS,
  );

  it(
    '"next" pressed before React was up is carried out once it is',
    async () => {
      const { page } = await newPage();
      const release = await holdEntryChunk(page);
      await open(page);
      await settled(page);
      const field = page.locator(COPY_FIELD);
      await field.waitFor({ state: 'visible' });
      await field.fill(DEMO_ACCOUNT.email);
      await field.press('Enter');
      const next = page.locator(`${COPY} [data-testid="next"]`);
      expect(await next.getAttribute('aria-busy')).toBe('true');
      expect(await next.isDisabled()).toBe(true);

      release();
      await page.getByTestId('password-input').waitFor();
      expect(await page.getByTestId('email-row').textContent()).toContain(DEMO_ACCOUNT.email);
      expect(await page.locator(COPY).count()).toBe(0);
      // And the sign-in goes on as always from there.
      await page.getByTestId('password-input').fill(DEMO_ACCOUNT.password);
      await page.getByTestId('sign-in').click();
      await page.getByTestId('desktop-main').waitFor();
      await client.served.invoke('logout');
      await page.close();
    },
    CASE_MS,
  );

  it(
    'a layout chunk that fails to arrive shows a retry instead of a dead form, and the retry loads the pages',
    async () => {
      const { page } = await newPage();
      // The desktop layout's chunk: its connection breaks while the bridge serves it.
      const LAYOUT_CHUNK = /\/assets\/App-[^/]+\.js$/;
      let broken = 0;
      await page.route(LAYOUT_CHUNK, async (route) => {
        broken += 1;
        await route.abort('connectionreset');
      });
      await open(page);
      await page.getByTestId('chunk-failure').waitFor();
      expect(broken).toBeGreaterThan(0);
      // The copy does not cover the message, and the message says what to do.
      expect(await page.locator(COPY).count()).toBe(0);
      expect(await page.getByRole('heading').textContent()).toBe('Part of the app could not be loaded');
      await keepScreenshot(page, 'chunk-failure');

      // The connection is back: the retry loads the pages again and the sign-in form works.
      await page.unroute(LAYOUT_CHUNK);
      await page.getByTestId('chunk-retry').click();
      // The reloaded document holds the copy's form in every language until the app replaces it.
      await page.waitForFunction(() => document.getElementById('first-screen') === null);
      await page.getByTestId('email-input').waitFor({ state: 'visible' });
      await page.getByTestId('email-input').fill(DEMO_ACCOUNT.email);
      await page.getByTestId('next').click();
      await page.getByTestId('password-input').waitFor();
      expect(await page.getByTestId('chunk-failure').count()).toBe(0);
      await page.close();
    },
    CASE_MS,
  );
});
