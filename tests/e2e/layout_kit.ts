// Helpers of the layout tests: commands answered in the page's bridge route, the focus the
// remote's arrow keys should reach, and the desktop's node list and connection card.

import type { BrowserContext, Page, Route } from 'playwright-core';

export type CommandHandler = (args: Record<string, unknown>) => unknown;

export interface Overrides {
  /** Commands seen by the override route, in order, with their arguments. */
  calls: { cmd: string; args: Record<string, unknown> }[];
  count: (cmd: string) => number;
}

/**
 * Answers the named commands in the page's bridge route instead of the back end; the others go
 * on to the back end. A handler that throws fails the command with the thrown text.
 */
export async function overrideCommands(context: BrowserContext, handlers: Record<string, CommandHandler>): Promise<Overrides> {
  const calls: Overrides['calls'] = [];
  await context.route('**/__bridge/invoke', async (route: Route) => {
    const body = JSON.parse(route.request().postData() ?? '{}') as { cmd?: string; args?: Record<string, unknown> };
    const handler = body.cmd ? handlers[body.cmd] : undefined;
    if (!handler) return route.fallback();
    calls.push({ cmd: body.cmd!, args: body.args ?? {} });
    let answer: unknown;
    try {
      answer = { ok: handler(body.args ?? {}) };
    } catch (error) {
      answer = { error: String(error) };
    }
    return route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(answer) });
  });
  return { calls, count: (cmd) => calls.filter((call) => call.cmd === cmd).length };
}

export type Arrow = 'ArrowUp' | 'ArrowDown' | 'ArrowLeft' | 'ArrowRight';

/**
 * The focus key the remote should reach from the focused element, worked out in the page from
 * the boxes on screen: of the shown, enabled marked elements lying in the direction (5 px of
 * overlap allowed), the lowest gap + 0.5 x offset of the centres across the direction, the
 * earliest in the document on a tie; the focused element itself when none lies that way.
 */
export function expectedFocus(page: Page, arrow: Arrow): Promise<string | null> {
  return page.evaluate((key) => {
    const shown = (element: Element) => {
      const style = getComputedStyle(element);
      return style.display !== 'none' && style.visibility !== 'hidden' && style.opacity !== '0';
    };
    const all = Array.from(document.querySelectorAll<HTMLElement>('[data-tv-focusable]:not([data-tv-disabled])')).filter(shown);
    const current = document.activeElement as HTMLElement;
    if (!all.includes(current)) return all[0]?.dataset.focusKey ?? null;
    const c = current.getBoundingClientRect();
    let best: HTMLElement = current;
    let bestScore = Infinity;
    for (const element of all) {
      if (element === current) continue;
      const b = element.getBoundingClientRect();
      const dx = Math.abs(b.left + b.width / 2 - (c.left + c.width / 2));
      const dy = Math.abs(b.top + b.height / 2 - (c.top + c.height / 2));
      let score: number | null = null;
      if (key === 'ArrowUp' && b.bottom <= c.top + 5) score = c.top - b.bottom + dx / 2;
      if (key === 'ArrowDown' && b.top >= c.bottom - 5) score = b.top - c.bottom + dx / 2;
      if (key === 'ArrowLeft' && b.right <= c.left + 5) score = c.left - b.right + dy / 2;
      if (key === 'ArrowRight' && b.left >= c.right - 5) score = b.left - c.right + dy / 2;
      if (score !== null && score < bestScore) {
        best = element;
        bestScore = score;
      }
    }
    return best.dataset.focusKey ?? null;
  }, arrow);
}

export const focusedKey = (page: Page) => page.evaluate(() => (document.activeElement as HTMLElement | null)?.dataset.focusKey ?? null);

/** Sets the stored theme and reloads; the layout's ready marker is waited for by the caller. */
export async function setStoredTheme(page: Page, index: number): Promise<void> {
  await page.evaluate((value) => localStorage.setItem('Pelio-theme-index', String(value)), index);
  await page.reload();
}

/**
 * Waits until the marked elements stand where the remote's next arrow finds them: every running
 * transition and finite animation has ended (spinners keep going), and then their boxes have
 * stayed put over a few frames in a row. Entrances driven by script (a sliding form, the
 * navigation column) write a style every frame and are not among the document's animations, so
 * the boxes themselves are watched.
 */
export function settled(page: Page): Promise<void> {
  return page.evaluate(async () => {
    const finite = document.getAnimations().filter((animation) => animation.effect?.getComputedTiming().endTime !== Infinity);
    await Promise.all(finite.map((animation) => animation.finished.catch(() => undefined)));
    const boxes = () =>
      Array.from(document.querySelectorAll<HTMLElement>('[data-tv-focusable]'), (element) => {
        const box = element.getBoundingClientRect();
        return `${box.left},${box.top},${box.width},${box.height},${getComputedStyle(element).opacity}`;
      }).join(' ');
    // A page in the background gets no frames; its timers still run.
    const nextFrame = () =>
      new Promise((resolve) => {
        requestAnimationFrame(resolve);
        setTimeout(resolve, 100);
      });
    let last = boxes();
    for (let still = 0; still < 3; ) {
      await nextFrame();
      const now = boxes();
      still = now === last ? still + 1 : 0;
      last = now;
    }
  });
}

/** Opens a country of the desktop's node list (left open when it already is). */
export async function openCountry(page: Page, code: string, wait: { timeout?: number } = { timeout: 30_000 }): Promise<void> {
  const row = page.locator(`[data-testid="country-row"][data-code="${code}"]`);
  await row.waitFor(wait);
  if ((await row.getAttribute('aria-expanded')) !== 'true') await row.click();
}

/** A node's row of the desktop's node list. */
export const nodeRow = (page: Page, name: string) => page.locator(`[data-testid="node-row"][data-name="${name}"]`);

/** The desktop connection card's state: "disconnected", "connecting", "connected", ... */
export const cardState = (page: Page) => page.getByTestId('connection-card').getAttribute('data-state');
