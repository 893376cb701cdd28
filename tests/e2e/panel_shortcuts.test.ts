// The node panel's shortcuts (ctrl + F to its search, ctrl + 2 and ctrl + 3 to its tabs) on
// `pelio --serve`, in Russian: they work wherever the focus rests on the main page, and only
// while the panel is what the user works in. Under a dialog (the gift card's, over the shop) and
// in another place's field (the rules panel's new rule, the gift card's code) a press leaves the
// panel as it was and the focus and the typed text where they were.

import type { Page } from 'playwright-core';
import { beforeAll, describe, expect, it } from 'vitest';

import { setStoredTheme } from './layout_kit';
import { LIGHT_THEME_INDEX, keepScreenshot, openSignedIn, useClient, type Browser, type Served } from './serve';

const CASE_MS = 180_000;
const WAIT = { timeout: 30_000 };

let served: Served;
let browser: Browser;
let page: Page;

useClient({}, (client) => ({ served, browser } = client));

beforeAll(async () => {
  await browser.context.addInitScript(() => {
    if (localStorage.getItem('Pelio-language') === null) localStorage.setItem('Pelio-language', 'ru');
  });
  page = await openSignedIn(browser, served, 'desktop-main', WAIT);
}, CASE_MS);

/** The node panel's open tab ("countries" or "advanced"), and whether its search field has the focus. */
const panelState = () =>
  page.evaluate(() => ({
    tab: document.querySelector('[data-testid="tab-advanced"]')?.getAttribute('aria-selected') === 'true' ? 'advanced' : 'countries',
    searchFocused: document.activeElement === document.querySelector('[data-testid="node-search"]'),
  }));

/** Presses the three shortcuts and says what each changed in the panel or in the focus. */
async function pressAll(): Promise<string[]> {
  const changes: string[] = [];
  for (const key of ['Control+3', 'Control+2', 'Control+f']) {
    const before = await panelState();
    const focus = await page.evaluate(() => document.activeElement?.outerHTML.slice(0, 80));
    await page.keyboard.press(key);
    // The panel answers in the same task as the key; a frame later it has drawn what it did.
    await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(resolve)));
    const after = await panelState();
    if (JSON.stringify(after) !== JSON.stringify(before)) changes.push(`${key} changed the panel: ${JSON.stringify(before)} -> ${JSON.stringify(after)}`);
    if ((await page.evaluate(() => document.activeElement?.outerHTML.slice(0, 80))) !== focus) changes.push(`${key} moved the focus away from ${focus}`);
  }
  return changes;
}

async function showTheme(theme: number) {
  await setStoredTheme(page, theme);
  await page.getByTestId('desktop-main').waitFor(WAIT);
}

describe('the node panel shortcuts', () => {
  it('work with the focus resting on the main page', async () => {
    await page.evaluate(() => (document.activeElement as HTMLElement | null)?.blur());
    await page.keyboard.press('Control+3');
    await expect.poll(panelState, WAIT).toEqual({ tab: 'advanced', searchFocused: false });
    await page.keyboard.press('Control+2');
    await expect.poll(panelState, WAIT).toEqual({ tab: 'countries', searchFocused: false });
    // From a button of the server card too: the user pressed it, and works on the main page.
    await page.getByTestId('connection-card').locator('button[aria-label="info"]').focus();
    await page.keyboard.press('Control+f');
    await expect.poll(panelState, WAIT).toEqual({ tab: 'countries', searchFocused: true });
  }, CASE_MS);

  it.each([
    ['dark', 0],
    ['light', LIGHT_THEME_INDEX],
  ] as const)('leave the panel alone under the gift card dialog and in another panel’s field (%s)', async (look, theme) => {
    await showTheme(theme);
    const faults: string[] = [];

    // The gift card's dialog over the shop, its code half typed.
    await page.getByTestId('shop-banner').click();
    await page.getByTestId('shop-panel').waitFor(WAIT);
    await page.getByRole('button', { name: 'Подарочная карта' }).click();
    const dialog = page.getByRole('dialog', { name: 'Активировать подарочную карту' });
    await dialog.waitFor(WAIT);
    const code = dialog.locator('input');
    await code.pressSequentially('gift-');
    faults.push(...(await pressAll()).map((change) => `gift card field: ${change}`));
    expect(await code.inputValue()).toBe('GIFT-');
    // The focus on the dialog's own button: the dialog is still what the user works in.
    await dialog.getByRole('button').last().focus();
    faults.push(...(await pressAll()).map((change) => `gift card dialog: ${change}`));
    await keepScreenshot(page, `panel-shortcuts-under-dialog-ru-${look}`);
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached', ...WAIT });
    await page.getByTestId('shop-banner').click();
    await page.getByTestId('shop-panel').waitFor({ state: 'detached', ...WAIT });

    // The rules panel's new rule, its value being typed.
    await page.locator('[data-action="rules"]').click();
    await page.getByTestId('rules-panel').waitFor(WAIT);
    await page.getByTestId('toggle-add-form').click();
    const value = page.getByTestId('rule-value');
    await value.click();
    await value.pressSequentially('example.test');
    faults.push(...(await pressAll()).map((change) => `rule value field: ${change}`));
    expect(await value.inputValue()).toBe('example.test');
    await keepScreenshot(page, `panel-shortcuts-in-rule-field-ru-${look}`);
    await page.locator('[data-action="rules"]').click();
    await page.getByTestId('rules-panel').waitFor({ state: 'detached', ...WAIT });

    expect(faults).toEqual([]);
  }, CASE_MS);
});
