// Every tooltip of the desktop layout on `pelio --serve`, in Russian, in windows of 1015 x 664 and
// 1366 x 768: the main page (the title bar's buttons, the node list's header and its node rows
// with their long names, the server card's hint, the status strip), the rules panel's rows and
// the connections panel's rows. Each control is hovered as a user does; its tooltip must show
// inside the window, never over the row the control belongs to (a node's name over its row's
// Connect button was the fault), and over no control but those of the neighbouring rows of a
// list. No element may leave its text to the window's own tooltip (a `title`): the web view
// draws that one under the pointer, over whatever lies there, and no page can move it.

import type { Locator, Page } from 'playwright-core';
import { beforeAll, describe, expect, it } from 'vitest';

import { openCountry, setStoredTheme } from './layout_kit';
import {
  LIGHT_THEME_INDEX,
  heldRequestThroughCore,
  keepScreenshot,
  oneGroupSubscription,
  openSignedIn,
  scriptSubscription,
  useClient,
  type Browser,
  type Served,
  type StandIns,
} from './serve';

const CASE_MS = 300_000;
const WAIT = { timeout: 30_000 };
const WINDOWS = [
  { width: 1015, height: 664 },
  { width: 1366, height: 768 },
] as const;

// Names as providers write them: long enough to wrap in the node list, and a tooltip wider than a
// short one.
const LONG_NAME = '🇯🇵 日本 东京 IEPL 专线 01 | 倍率 1.5x | Netflix Disney+ ChatGPT';
const NODES = [LONG_NAME, '🇯🇵 日本 大阪 02', '🇯🇵 日本 东京 03 | 家宽', '🇺🇸 美国 洛杉矶 01', '🇸🇬 新加坡 01'];

// Rules with payloads and policies for the rules panel's rows, before the subscription's MATCH.
const RULES = ['DOMAIN-SUFFIX,streaming.example-video-service.test,Proxy', 'DOMAIN-KEYWORD,tracker,REJECT', 'IP-CIDR,10.0.0.0/8,DIRECT'];

let standIns: StandIns;
let served: Served;
let browser: Browser;
let page: Page;

useClient({ viewport: WINDOWS[0], prepare: scriptSubscription((port) => oneGroupSubscription(NODES, port, RULES)) }, (client) => ({ standIns, served, browser } = client));

beforeAll(async () => {
  await browser.context.addInitScript(() => {
    if (localStorage.getItem('Pelio-language') === null) localStorage.setItem('Pelio-language', 'ru');
  });
  page = await openSignedIn(browser, served, 'desktop-main', WAIT);
}, CASE_MS);

/** The rows of a list: a tooltip may lie over a neighbouring row, never over its own. */
const ROWS = '[data-testid="node-row"], [data-testid="country-row"], [data-testid="connection-row"], [data-testid="rule-row"], li';

/** Elements that leave their text to the window's own tooltip. */
function windowTooltips(): Promise<string[]> {
  return page.evaluate(() =>
    [...document.querySelectorAll('[title], svg title')]
      // A frame's title names the frame for screen readers; the frame's own page draws under the pointer.
      .filter((element) => element.tagName !== 'IFRAME')
      .map((element) => `${element.closest('[data-testid]')?.getAttribute('data-testid') ?? element.tagName.toLowerCase()}: "${(element.getAttribute('title') ?? element.textContent ?? '').slice(0, 60)}"`),
  );
}

/** Moves the pointer onto the product's name over the node list, which has no tooltip, so the next hover starts afresh. */
async function restPointer() {
  const panel = (await page.getByTestId('node-panel').boundingBox())!;
  await page.mouse.move(panel.x + panel.width / 2, panel.y + 48);
  await expect.poll(() => page.locator('[role="tooltip"]').count(), WAIT).toBe(0);
}

/**
 * Hovers `trigger` and says what is wrong with the tooltip that shows: outside the window, over
 * the hovered control's row, or over a control that is not a neighbouring row's.
 */
async function checkTooltip(trigger: Locator, name: string): Promise<string[]> {
  const titled = await trigger.evaluate((element) => element.closest('[title]')?.getAttribute('title') ?? null);
  if (titled !== null) return [`${name}: says "${titled.slice(0, 40)}" in the window's own tooltip, drawn under the pointer over what lies there`];
  await restPointer();
  await trigger.hover();
  const tooltip = page.locator('[role="tooltip"][data-side]');
  const shown = await tooltip
    .first()
    .waitFor(WAIT)
    .then(() => true, () => false);
  if (!shown) return [`${name}: no tooltip shows in the page`];
  return trigger.evaluate(
    (element, rows) => {
      const tip = document.querySelector('[role="tooltip"]')!.getBoundingClientRect();
      const meets = (a: DOMRect, b: DOMRect) => a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
      const drawn = (at: Element | null): boolean => {
        for (; at; at = at.parentElement) {
          const style = getComputedStyle(at);
          if (style.visibility === 'hidden' || style.display === 'none' || Number(style.opacity) === 0) return false;
        }
        return true;
      };
      const shownAs = (box: DOMRect) => `${Math.round(box.left)},${Math.round(box.top)}-${Math.round(box.right)},${Math.round(box.bottom)}`;
      const faults: string[] = [];
      if (tip.left < 0 || tip.top < 0 || tip.right > innerWidth || tip.bottom > innerHeight) {
        faults.push(`outside the window ${innerWidth}x${innerHeight}: ${shownAs(tip)}`);
      }
      const row = element.closest(rows) ?? element;
      if (meets(tip, row.getBoundingClientRect())) faults.push(`over its own row ${shownAs(row.getBoundingClientRect())}: ${shownAs(tip)}`);
      const controls = document.querySelectorAll('button, a[href], input, select, textarea, summary, [role="button"], [role="switch"], [role="tab"]');
      for (const control of controls) {
        if (!drawn(control) || !meets(tip, control.getBoundingClientRect())) continue;
        const itsRow = control.closest(rows);
        if (itsRow && itsRow !== row) continue;
        const label = control.getAttribute('aria-label') || control.getAttribute('data-testid') || control.textContent?.trim().slice(0, 30);
        faults.push(`over the control "${label}" ${shownAs(control.getBoundingClientRect())}: ${shownAs(tip)}`);
      }
      return faults;
    },
    ROWS,
  ).then((faults) => faults.map((fault) => `${name}: ${fault}`));
}

/** Every tooltip of what the window shows now, and the texts left to the window's own tooltip. */
async function checkScreen(screen: string, within = 'body'): Promise<string[]> {
  const faults = (await windowTooltips()).map((element) => `${screen}: leaves its text to the window's tooltip: ${element}`);
  const triggers = page.locator(`${within} [data-tooltip]`);
  const count = await triggers.count();
  for (let index = 0; index < count; index += 1) {
    const trigger = triggers.nth(index);
    if (!(await trigger.isVisible())) continue;
    const label = (await trigger.getAttribute('data-tooltip')) ?? '';
    faults.push(...(await checkTooltip(trigger, `${screen} "${label.slice(0, 40)}"`)));
  }
  return faults;
}

async function showTheme(theme: number) {
  await setStoredTheme(page, theme);
  await page.getByTestId('desktop-main').waitFor(WAIT);
}

describe('tooltips', () => {
  it('a node row shows its whole name above or below the row, clear of its Connect button, in the window, dark and light', async () => {
    const faults: string[] = [];
    for (const [look, theme] of [['dark', 0], ['light', LIGHT_THEME_INDEX]] as const) {
      for (const size of WINDOWS) {
        await page.setViewportSize(size);
        await showTheme(theme);
        await openCountry(page, 'JP');
        const rows = page.locator('[data-testid="node-row"]');
        await expect.poll(() => rows.count(), WAIT).toBe(3);
        for (let index = 0; index < 3; index += 1) {
          const row = rows.nth(index);
          const name = (await row.getAttribute('data-name')) ?? '';
          const found = await checkTooltip(row.locator('[data-node-name]'), `${size.width}x${size.height} ${look} node "${name}"`);
          faults.push(...found);
          if (found.length > 0) continue;
          expect(await page.getByRole('tooltip').textContent()).toBe(name);
          // The row's own Connect button shows under the pointer and is what lies at its centre.
          const connect = row.getByRole('button', { name: 'Подключить' });
          const free = await connect.evaluate((button) => {
            const box = button.getBoundingClientRect();
            return getComputedStyle(button).opacity !== '0' && button.contains(document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2));
          });
          if (!free) faults.push(`${size.width}x${size.height} ${look} node "${name}": its Connect button cannot be reached`);
        }
        await checkTooltip(rows.first().locator('[data-node-name]'), 'shot');
        await keepScreenshot(page, `tooltip-node-name-${size.width}x${size.height}-${look}`);
      }
    }
    expect(faults).toEqual([]);
  }, CASE_MS);

  it('every tooltip of the main page, the rules panel and the connections panel shows in the window and clear of its row', async () => {
    await showTheme(0);
    const faults: string[] = [];
    for (const size of WINDOWS) {
      await page.setViewportSize(size);
      await page.reload();
      await page.getByTestId('desktop-main').waitFor(WAIT);
      const at = `${size.width}x${size.height}`;
      // The main page, disconnected on the automatic choice (the card's hint), a country open.
      await openCountry(page, 'JP');
      await page.locator('[data-testid="node-row"]').first().waitFor(WAIT);
      faults.push(...(await checkScreen(`${at} main page`)));

      // The rules panel, once the core lists the subscription's rules.
      await page.locator('[data-action="rules"]').click();
      await page.getByTestId('rules-panel').waitFor(WAIT);
      await expect.poll(() => page.getByTestId('rule-row').count(), WAIT).toBeGreaterThan(3);
      faults.push(...(await checkScreen(`${at} rules`, '[data-testid="rules-panel"]')));
      await keepScreenshot(page, `tooltip-rules-${at}-dark`);
      await page.locator('[data-action="rules"]').click();
      await page.getByTestId('rules-panel').waitFor({ state: 'detached', ...WAIT });

      // The connections panel with a connection held open through the core.
      const status = await served.invoke<{ mixedPort: number }>('get_proxy_status');
      const end = heldRequestThroughCore(status.mixedPort, `http://127.0.0.1:${standIns.port}/held`);
      await page.locator('[data-action="connections"]').click();
      await page.locator('[data-testid="connections-active"] [data-testid="connection-row"]').first().waitFor(WAIT);
      faults.push(...(await checkScreen(`${at} connections`, '[data-testid="connections-panel"]')));
      end();
      standIns.releaseHeld();
      await page.locator('[data-action="connections"]').click();
      await page.getByTestId('connections-panel').waitFor({ state: 'detached', ...WAIT });
    }
    expect(faults).toEqual([]);
  }, CASE_MS);
});
