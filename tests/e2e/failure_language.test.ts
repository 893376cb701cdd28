// Failures in the user's language end to end on `pelio --serve`: a subscription download that
// cannot reach the panel, and a subscription in a form the client does not read (share links in
// base64, what the panel sends a client it does not know), each read in English and in Russian.
// What the notices and toasts show holds no word of another language; the back end's own text
// (Chinese and English) is there under Details. An unreadable subscription is said to be
// unreadable, not a missing plan, and a good subscription saved before stays in use.

import type { Locator, Page } from 'playwright-core';
import { describe, expect, it } from 'vitest';

import { setStoredTheme } from './layout_kit';
import { LIGHT_THEME_INDEX, keepScreenshot, openApp, submitSignIn, useClient } from './serve';

const CASE_MS = 240_000;
const WAIT = { timeout: 30_000 };
const SUBSCRIBE = '/api/v1/client/subscribe';

// What a panel hands a client whose user agent it does not know: its nodes as share links, in base64.
const SHARE_LINKS = Buffer.from(
  [
    'vmess://eyJ2IjoiMiIsInBzIjoi6aaZ5rivIDAxIiwiYWRkIjoiaGsxLmV4YW1wbGUiLCJwb3J0IjoiNDQzIn0=',
    'ss://YWVzLTI1Ni1nY206cGFzcw==@jp1.example:8388#%E6%97%A5%E6%9C%AC%2001',
    'trojan://secret@us1.example:443?sni=us1.example#US%2001',
  ].join('\n'),
).toString('base64');

type Language = 'en' | 'ru';

// Words a sentence of either language may carry as they are: the product's name, the protocol.
const SHARED_WORDS = new Set(['Pelio', 'HTTP']);

/** The words of `text` that are not of `language`'s script. */
function foreignWords(text: string, language: Language): string[] {
  const own = language === 'en' ? /^[A-Za-z]+$/ : /^[\u0400-\u04ff]+$/;
  return (text.match(/\p{L}+/gu) ?? []).filter((word) => !SHARED_WORDS.has(word) && !own.test(word));
}

/** What the failure notices and toasts show with their details folded: the text a user reads. */
async function shownFailures(page: Page): Promise<string> {
  return page.evaluate(() =>
    [...document.querySelectorAll('[role="alert"]')]
      .filter((element) => !element.closest('[data-testid$="-details"]'))
      .map((element) => (element as HTMLElement).innerText)
      .join('\n'),
  );
}

async function readInLanguage(page: Page, language: Language): Promise<void> {
  await page.evaluate((code) => localStorage.setItem('Pelio-language', code), language);
  await page.reload();
  await page.getByTestId('desktop-main').waitFor(WAIT);
}

/** The notice's text outside its details, its details, and the page's failures: none foreign. */
async function checkNotice(notice: Locator, page: Page, language: Language): Promise<string> {
  const shown = await shownFailures(page);
  expect(shown.length).toBeGreaterThan(0);
  expect(foreignWords(shown, language)).toEqual([]);
  await notice.getByTestId('refresh-failure-toggle').click();
  const details = (await notice.getByTestId('refresh-failure-details').textContent()) ?? '';
  await notice.getByTestId('refresh-failure-toggle').click();
  return details;
}

describe('failures in the chosen language', () => {
  const client = useClient({
    prepare: async ({ panel }) => {
      // The first downloads (after sign-in, and after each reload) get the share links.
      await panel.script([{ method: 'GET', path: SUBSCRIBE, body: `${SHARE_LINKS}\n`, content_type: 'text/html; charset=UTF-8' }]);
    },
  });

  it('a subscription of share links is said to be unreadable, no plan is offered for it, and a good one saved before stays', async () => {
    const { served, panel, browser } = client;
    const page = await openApp(browser, served);
    await page.getByTestId('form-title').waitFor(WAIT);
    await submitSignIn(page, panel.demo);
    await page.getByTestId('desktop-main').waitFor(WAIT);
    for (const language of ['en', 'ru'] as const) {
      await readInLanguage(page, language);
      const notice = page.getByTestId('refresh-failure');
      // The download after sign-in (three attempts) says why the list is empty.
      await notice.waitFor({ timeout: 60_000 });
      const details = await checkNotice(notice, page, language);
      expect(details).toContain('E5001');
      expect(details).toContain('订阅内容无法读取');
      // Nothing was saved: no nodes, and no claim that the plan is what is missing.
      const empty = page.getByTestId('no-nodes');
      await empty.waitFor(WAIT);
      expect(await empty.getByRole('button').count()).toBe(0);
      expect(foreignWords(await empty.innerText(), language)).toEqual([]);
      await keepScreenshot(page, `desktop-subscription-unreadable-${language}-dark`);
    }
    await setStoredTheme(page, LIGHT_THEME_INDEX);
    await page.getByTestId('refresh-failure').waitFor({ timeout: 60_000 });
    await keepScreenshot(page, 'desktop-subscription-unreadable-ru-light');

    // The panel sends its YAML again: a retry lists the nodes.
    await panel.clearScript();
    await page.getByTestId('refresh-retry').click();
    await page.getByTestId('refresh-failure').waitFor({ state: 'detached', ...WAIT });
    await page.locator('[data-testid="country-row"]').first().waitFor(WAIT);
    const countries = await page.locator('[data-testid="country-row"]').count();
    const saved = await served.invoke<string>('load_subscription');
    expect(saved).toContain('proxies:');

    // Share links again: the refresh says so, and the saved subscription and its nodes stay.
    await panel.script([{ method: 'GET', path: SUBSCRIBE, body: SHARE_LINKS, content_type: 'text/html; charset=UTF-8' }]);
    await page.getByLabel('Обновить узлы').or(page.getByLabel('Update nodes')).first().click();
    const notice = page.getByTestId('refresh-failure');
    await notice.waitFor(WAIT);
    await checkNotice(notice, page, 'ru');
    expect(await page.locator('[data-testid="country-row"]').count()).toBe(countries);
    expect(await served.invoke<string>('load_subscription')).toBe(saved);
    await keepScreenshot(page, 'desktop-subscription-unreadable-kept-ru-light');
    await panel.clearScript();
    await setStoredTheme(page, 0);
    await page.close();
  }, CASE_MS);

  it('a refresh that cannot reach the panel says so in English and Russian, the panel’s words only under Details', async () => {
    const { served, panel, browser } = client;
    const page = await openApp(browser, served);
    await page.getByTestId('desktop-main').waitFor(WAIT);
    await page.locator('[data-testid="country-row"]').first().waitFor(WAIT);
    await panel.close();
    for (const language of ['en', 'ru'] as const) {
      for (const theme of ['dark', 'light'] as const) {
        await setStoredTheme(page, theme === 'dark' ? 0 : LIGHT_THEME_INDEX);
        await readInLanguage(page, language);
        await page.locator('[data-testid="country-row"]').first().waitFor(WAIT);
        const notice = page.getByTestId('refresh-failure');
        await page.getByLabel(language === 'en' ? 'Update nodes' : 'Обновить узлы').click();
        await notice.waitFor(WAIT);
        // The retry tries again and fails again, saying so still.
        await page.getByTestId('refresh-retry').click();
        await expect.poll(() => page.getByTestId('refresh-retry').isEnabled(), WAIT).toBe(true);
        await notice.waitFor(WAIT);
        const details = await checkNotice(notice, page, language);
        expect(details.length).toBeGreaterThan(0);
        // The list stays as it was.
        expect(await page.locator('[data-testid="country-row"]').count()).toBeGreaterThan(0);
        await keepScreenshot(page, `desktop-refresh-unreachable-${language}-${theme}`);
      }
    }
    await setStoredTheme(page, 0);
    await page.close();
  }, CASE_MS);
});
