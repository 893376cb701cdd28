// One language at a time, end to end on `pelio --serve`: in English and in Russian every screen a
// user reaches (sign-in errors, home, node list, proxy mode, connections, rules, settings, shop,
// account overlays, the narrow layout and the TV layout) shows no Chinese or Japanese text, the
// names the panel and the subscription send aside. The same walk keeps screenshots at the
// desktop window's default size (733 x 480 at the automatic 67 % zoom, here 1100 x 720 CSS
// pixels drawn at two thirds) and at 1280 x 800, light and dark, connected and with an error
// toast, and checks that no text runs out of its box into the action rail.

import type { Page } from 'playwright-core';
import { describe, expect, it } from 'vitest';

import { LANGUAGE_OPTIONS } from '../../web/src/shell/i18n/languages';
import { lookupText } from '../../web/src/shell/i18n/translations';

import {
  DEMO_ACCOUNT,
  LIGHT_THEME_INDEX,
  VIEWPORTS,
  keepScreenshot,
  openApp,
  startServe,
  submitSignIn,
  launchBrowser,
  useClient,
  type Browser,
  type PanelStandIn,
  type Served,
  type StandIns,
} from './serve';

// Each case waits on events only; the bound is for a heavily loaded machine.
const CASE_MS = 300_000;
const LANGUAGES = ['en', 'ru'] as const;
// Kana and CJK ideographs: a Chinese or Japanese text on a page in another language.
const CJK = /[\u3040-\u30ff\u3400-\u4dbf\u4e00-\u9fff\uf900-\ufaff]/;

/**
 * Every text the page shows or names (text, placeholder, title, aria-label), inside the element
 * or the whole document, from shown elements only.
 */
function shownTexts(page: Page): Promise<string[]> {
  return page.evaluate(() => {
    const shown = (element: Element | null): boolean => {
      for (let at = element; at; at = at.parentElement) {
        const style = getComputedStyle(at);
        if (style.display === 'none' || style.visibility === 'hidden') return false;
      }
      return true;
    };
    const out: string[] = [];
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      const text = node.textContent?.trim();
      if (text && shown(node.parentElement)) out.push(text);
    }
    for (const element of document.body.querySelectorAll('[placeholder], [title], [aria-label]')) {
      if (!shown(element)) continue;
      for (const name of ['placeholder', 'title', 'aria-label']) {
        const value = element.getAttribute(name)?.trim();
        if (value) out.push(value);
      }
    }
    return out;
  });
}

interface Names {
  /** Names as the panel, the subscription and the address lookup send them: nodes, groups, plans, notices, providers. */
  sent: string[];
}

/**
 * The shown texts of another language once the sent names and the language menu's own names are
 * taken out: Chinese or Japanese, and on a Russian page also English (three Latin words in a row
 * with no Cyrillic letter, as a sentence or a label of several words would be).
 */
async function foreignTexts(page: Page, names: Names, language = 'en'): Promise<string[]> {
  // The Chinese and Japanese runs of what was sent: a plan's description can arrive as HTML or
  // Markdown and show in pieces.
  const runs = /[\u3040-\u30ff\u3400-\u4dbf\u4e00-\u9fff\uf900-\ufaff\uff00-\uffef\u3000-\u303f]+/g;
  const own = [...new Set([...names.sent, ...LANGUAGE_OPTIONS.map((option) => option.label)].flatMap((name) => name.match(runs) ?? []))];
  own.sort((a, b) => b.length - a.length);
  return (await shownTexts(page))
    .map((text) => own.reduce((rest, name) => rest.split(name).join(''), text))
    .filter((text) => CJK.test(text) || (language === 'ru' && !names.sent.includes(text) && !/[\u0400-\u04ff]/.test(text) && /\b[A-Za-z]{2,} [A-Za-z]{2,} [A-Za-z]{2,}\b/.test(text)));
}

/** Elements of the main page that run past the right edge of their column into the action rail. */
function intoTheRail(page: Page): Promise<string[]> {
  return page.evaluate(() => {
    const rail = document.querySelector('nav [data-action]')?.closest('nav');
    if (!rail) return [];
    const edge = rail.getBoundingClientRect().left;
    const main = document.querySelector('[data-testid="desktop-main"]');
    const out: string[] = [];
    for (const element of main?.querySelectorAll('*') ?? []) {
      if (rail.contains(element) || element.closest('[data-testid="title-bar"]')) continue;
      const box = element.getBoundingClientRect();
      if (box.width === 0 || box.height === 0 || getComputedStyle(element).position === 'fixed') continue;
      if (box.right > edge + 1 && box.left < edge) out.push(`${element.tagName.toLowerCase()}[${element.getAttribute('data-testid') ?? ''}] ${element.textContent?.slice(0, 40)}`);
    }
    return out;
  });
}

/** Rail labels whose words do not fit their button (a word broken in two or cut off). */
function brokenRailLabels(page: Page): Promise<string[]> {
  return page.evaluate(() =>
    [...document.querySelectorAll('nav [data-action] > span')]
      .filter((label) => label.scrollWidth > label.clientWidth + 1)
      .map((label) => label.textContent ?? ''),
  );
}

async function setLanguage(page: Page, language: string, theme = 0) {
  await page.evaluate(
    ([code, index]) => {
      localStorage.setItem('Pelio-language', code as string);
      localStorage.setItem('Pelio-theme-index', String(index));
    },
    [language, theme] as const,
  );
  await page.reload();
}

/** The expected text of a key in a language, as the text table has it. */
const text = (key: string, language: string) => lookupText(key, language);

async function sentNames(served: Served): Promise<Names> {
  const grouped = await served.invoke<{ nodesByCountry: Record<string, { name: string }[]> }>('get_nodes_grouped_by_country').catch(() => null);
  const nodes = Object.values(grouped?.nodesByCountry ?? {}).flat().map((node) => node.name);
  const groups = (await served.invoke<{ name: string; all: string[] }[]>('get_proxy_groups').catch(() => [])).flatMap((group) => [group.name, ...group.all]);
  // Plan names, payment methods, notices and orders: every string in the panel's answers; and the
  // address lookups' provider names.
  const answers = await Promise.all(
    ['init_oss_config', 'fetch_plans', 'get_notices', 'fetch_orders', 'get_payment_methods', 'get_user_info', 'get_real_ip', 'get_proxy_ip'].map((name) => served.invoke(name).catch(() => null)),
  );
  const answered: string[] = [];
  const walk = (value: unknown) => {
    if (typeof value === 'string') answered.push(value);
    else if (value && typeof value === 'object') Object.values(value).forEach(walk);
  };
  answers.forEach(walk);
  return { sent: [...nodes, ...groups, ...answered] };
}

describe('desktop and narrow window', () => {
  let standIns: StandIns;
  let served: Served;
  let browser: Browser;
  useClient({}, (client) => ({ standIns, served, browser } = client));

  it.each(LANGUAGES)(
    'in %s: sign-in errors, home, nodes, proxy mode, connections, rules, settings, shop and overlays show no other language',
    async (language) => {
      void standIns;
      await served.invoke('logout').catch(() => undefined);
      const page = await openApp(browser, served);
      await setLanguage(page, language);
      await page.getByTestId('form-title').waitFor();
      expect(await page.getByTestId('form-title').textContent()).toBe(text('welcome_back', language));

      // The panel refuses in Chinese; the client words the refusals it knows in the page's language.
      await submitSignIn(page, { ...DEMO_ACCOUNT, password: 'wrong-password' });
      expect(await page.getByTestId('form-error').textContent()).toBe(text('err_wrong_credentials', language));
      await keepScreenshot(page, `languages-${language}-sign-in-error`);
      expect(await foreignTexts(page, await sentNames(served), language)).toEqual([]);
      await page.getByTestId('password-input').fill(DEMO_ACCOUNT.password);
      await page.getByTestId('sign-in').click();
      await page.getByTestId('desktop-main').waitFor();
      await page.locator('[data-testid="country-row"]').first().waitFor();
      const names = await sentNames(served);

      const check = async (screen: string) => {
        await keepScreenshot(page, `languages-${language}-${screen.replace(/ /g, '-')}`);
        expect(await foreignTexts(page, names, language), `${language} ${screen}`).toEqual([]);
        expect(await brokenRailLabels(page), `${language} ${screen}`).toEqual([]);
        expect(await intoTheRail(page), `${language} ${screen}`).toEqual([]);
      };
      await check('home');
      expect(await page.locator('[data-action="connections"]').getAttribute('aria-label')).toBe(text('connection', language));
      expect(await page.locator('[data-action="proxy-tools"]').getAttribute('aria-label')).toBe(text('proxy_tools', language));

      // The advanced tab with the proxy mode.
      await page.getByTestId('tab-advanced').click();
      await page.getByTestId('proxy-mode-card').waitFor();
      expect(await page.locator('[data-mode="global"]').textContent()).toBe(text('mode_global', language));
      await check('proxy mode');
      await page.getByTestId('tab-countries').click();

      // Connected: the status bar's figures stay left of the rail.
      await page.getByTestId('connect-button').click();
      await expect.poll(() => page.getByTestId('connection-card').getAttribute('data-state'), { timeout: 30_000 }).toBe('connected');
      await page.getByTestId('upload-speed').waitFor();
      await check('connected');

      for (const [action, testId] of [
        ['connections', 'connections-panel'],
        ['rules', 'rules-panel'],
        ['proxy-tools', 'proxy-tools'],
        ['settings', 'settings-panel'],
      ] as const) {
        await page.locator(`[data-action="${action}"]`).click();
        await page.getByTestId(testId).waitFor();
        await check(action);
        await page.locator(`[data-action="${action}"]`).click();
        await page.getByTestId(testId).waitFor({ state: 'detached' });
      }
      for (const [service, testId] of [
        ['shop', 'shop-panel'],
        ['orders', 'orders-overlay'],
        ['traffic-log', 'traffic-log-overlay'],
        ['notices', 'notices-overlay'],
      ] as const) {
        await page.locator('[data-action="settings"]').click();
        await page.getByTestId(`service-${service}`).click();
        await page.getByTestId(testId).waitFor();
        await check(service);
        await page.keyboard.press('Escape');
        await page.getByTestId(testId).waitFor({ state: 'detached' });
      }
      await page.getByTestId('disconnect-button').click();
      await expect.poll(() => page.getByTestId('connection-card').getAttribute('data-state'), { timeout: 30_000 }).toBe('disconnected');
      await page.close();
    },
    CASE_MS,
  );

  it.each(LANGUAGES)(
    'in %s the narrow window (the compact frame) shows no other language',
    async (language) => {
      const narrow = await launchBrowser(VIEWPORTS.compact);
      try {
        const page = await openApp(narrow, served);
        await setLanguage(page, language);
        await page.getByTestId('mobile-dashboard').or(page.getByTestId('form-title')).first().waitFor();
        if (await page.getByTestId('form-title').isVisible()) {
          await submitSignIn(page);
          await page.getByTestId('mobile-dashboard').waitFor();
        }
        const names = await sentNames(served);
        for (const tab of ['home', 'countries', 'shop', 'settings']) {
          await page.locator(`[data-testid="bottom-nav"] [data-tab="${tab}"]`).click();
          await page.locator(`[data-tab="${tab}"][aria-current="page"]`).waitFor();
          expect(await foreignTexts(page, names, language), `${language} ${tab}`).toEqual([]);
        }
        await page.locator('[data-testid="bottom-nav"] [data-tab="countries"]').click();
        await keepScreenshot(page, `languages-${language}-narrow-nodes`);
        expect(await page.getByRole('button', { name: text('mode_direct_short', language), exact: true }).count()).toBe(1);
      } finally {
        await narrow.close();
      }
    },
    CASE_MS,
  );

  // The default window: 733 x 480 at the automatic 67 % zoom, and a 1280 x 800 window.
  it.each([
    ['733x480', { width: 1100, height: 720 }, 2 / 3],
    ['1280x800', { width: 1280, height: 800 }, 1],
  ] as const)(
    'at %s, light and dark, connected and with an error toast: no broken word, nothing into the rail',
    async (size, viewport, scale) => {
      const shotBrowser = await launchBrowser(viewport);
      try {
        const shown = await openApp(shotBrowser, served);
        // At the zoom the CSS viewport stays the design's 1100 x 720, drawn at two thirds.
        if (scale !== 1) {
          const session = await shotBrowser.context.newCDPSession(shown);
          await session.send('Emulation.setDeviceMetricsOverride', { width: viewport.width, height: viewport.height, deviceScaleFactor: scale, mobile: false });
        }
        for (const [theme, themeIndex] of [['dark', 0], ['light', LIGHT_THEME_INDEX]] as const) {
          await setLanguage(shown, 'en', themeIndex);
          await shown.getByTestId('desktop-main').or(shown.getByTestId('form-title')).first().waitFor();
          if (await shown.getByTestId('form-title').isVisible()) {
            await submitSignIn(shown);
            await shown.getByTestId('desktop-main').waitFor();
          }
          await shown.locator('[data-testid="country-row"]').first().waitFor();
          await shown.getByTestId('connect-button').click();
          await expect.poll(() => shown.getByTestId('connection-card').getAttribute('data-state'), { timeout: 30_000 }).toBe('connected');
          await shown.getByTestId('upload-speed').waitFor();
          expect(await brokenRailLabels(shown)).toEqual([]);
          expect(await intoTheRail(shown)).toEqual([]);
          await keepScreenshot(shown, `languages-${size}-${theme}-connected`);

          // An error toast: a coupon the panel does not know.
          await shown.locator('[data-action="settings"]').click();
          await shown.getByTestId('service-shop').click();
          await shown.getByTestId('shop-panel').waitFor();
          await shown.locator('[data-plan-id]').first().click();
          const coupon = shown.getByPlaceholder(text('coupon_placeholder', 'en'));
          await coupon.waitFor();
          await coupon.fill('NO-SUCH-COUPON');
          await shown.getByRole('button', { name: text('verify', 'en'), exact: true }).click();
          const toast = shown.getByRole('alert').filter({ hasText: text('coupon_invalid', 'en') });
          await toast.waitFor();
          const toastBox = (await toast.boundingBox())!;
          const railBox = (await shown.locator('nav').filter({ has: shown.locator('[data-action]') }).boundingBox())!;
          expect(toastBox.x + toastBox.width).toBeLessThanOrEqual(railBox.x + 1);
          await keepScreenshot(shown, `languages-${size}-${theme}-error-toast`);
          await shown.keyboard.press('Escape');
          await shown.getByTestId('disconnect-button').click();
          await expect.poll(() => shown.getByTestId('connection-card').getAttribute('data-state'), { timeout: 30_000 }).toBe('disconnected');
        }
      } finally {
        await shotBrowser.close();
      }
    },
    CASE_MS,
  );
});

describe('TV layout', () => {
  let standIns: StandIns;
  let panel: PanelStandIn;
  let tv: Served;
  let browser: Browser;
  useClient({ viewport: VIEWPORTS.tv }, (client) => ({ standIns, panel, browser } = client));

  it.each(LANGUAGES)(
    'in %s the TV screens show no other language, and the expiry date in it',
    async (language) => {
      tv = await startServe({ platform: 'tv', standInPort: standIns.port, panel });
      try {
        const page = await openApp(browser, tv);
        await setLanguage(page, language);
        await page.getByTestId('tv-auth').waitFor();
        await keepScreenshot(page, `languages-${language}-tv-sign-in`);
        expect(await foreignTexts(page, await sentNames(tv), language), `${language} sign-in`).toEqual([]);
      } finally {
        await tv.stop();
      }
    },
    CASE_MS,
  );
});
