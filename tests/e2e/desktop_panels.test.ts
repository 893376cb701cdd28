// The desktop node panel, connections panel and rules panel end to end on `pelio --serve` with
// the stand-in core: delays scripted per node so the fastest one is known, the core's journal
// of selections and reloads, connections made through the core's mixed port, and a subscription
// of 20,000 rules for the windowed rule list.

import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

import type { Page } from 'playwright-core';
import { beforeAll, describe, expect, it, onTestFinished } from 'vitest';

import {
  LIGHT_THEME_INDEX,
  heldRequestThroughCore,
  keepScreenshot,
  openSignedIn,
  scriptSubscription,
  useClient,
  type Browser,
  type Served,
  type StandIns,
} from './serve';

type Box = { x: number; y: number; width: number; height: number };

// Each case waits on events only; the bound is for a heavily loaded machine.
const CASE_MS = 240_000;
const RULE_COUNT = 20_000;
const WAIT = { timeout: 20_000 };

/** Scripted delay per node: Hong Kong 02 is the fastest of all, Tokyo 02 the fastest of Japan. */
const NODES: { name: string; type: string; delay: number }[] = [
  { name: '香港 01', type: 'socks5', delay: 180 },
  { name: '香港 02', type: 'socks5', delay: 42 },
  { name: '香港 03', type: 'http', delay: 260 },
  { name: '日本 东京 01', type: 'http', delay: 380 },
  { name: '日本 东京 02', type: 'socks5', delay: 310 },
  { name: '美国 洛杉矶 01', type: 'socks5', delay: 720 },
  { name: '新加坡 01', type: 'http', delay: 150 },
];

/** A subscription shaped like a real one: a few countries, one selector, and a long rule list. */
function subscription(port: number): string {
  const quoted = (text: string) => JSON.stringify(text);
  const lines = ['proxies:'];
  for (const node of NODES) lines.push(`  - { name: ${quoted(node.name)}, type: ${node.type}, server: 127.0.0.1, port: ${port} }`);
  lines.push('proxy-groups:');
  lines.push(`  - { name: Proxy, type: select, proxies: [${NODES.map((node) => quoted(node.name)).join(', ')}] }`);
  lines.push('rules:');
  lines.push('  - DOMAIN-SUFFIX,ads.example,REJECT');
  lines.push('  - DOMAIN-KEYWORD,tracker,REJECT');
  lines.push('  - IP-CIDR,127.0.0.0/8,DIRECT');
  for (let i = 1; i <= RULE_COUNT - 4; i += 1) lines.push(`  - DOMAIN-SUFFIX,site-${i}.example,DIRECT`);
  lines.push('  - MATCH,Proxy');
  return `${lines.join('\n')}\n`;
}

let standIns: StandIns;
let served: Served;
let browser: Browser;
let journalFile: string;

interface JournalLine {
  kind: string;
  method?: string;
  target?: string;
  body?: string;
}

function coreJournal(): JournalLine[] {
  if (!existsSync(journalFile)) return [];
  return readFileSync(journalFile, 'utf8')
    .split('\n')
    .filter(Boolean)
    .map((line) => JSON.parse(line) as JournalLine);
}

const selections = () =>
  coreJournal()
    .filter((line) => line.method === 'PUT' && line.target === '/proxies/Proxy')
    .map((line) => (JSON.parse(line.body ?? '{}') as { name?: string }).name);
const reloads = () => coreJournal().filter((line) => line.method === 'PUT' && line.target?.startsWith('/configs')).length;

const customRulesFile = () => join(served.appDataDir, 'custom_rules.json');
const customRules = () =>
  existsSync(customRulesFile()) ? (JSON.parse(readFileSync(customRulesFile(), 'utf8')) as { prepend: string[]; append: string[]; delete: string[] }) : null;

useClient({ prepare: scriptSubscription(subscription) }, (client) => ({ standIns, served, browser } = client));

beforeAll(async () => {
  // The core reads its script at start: fixed delay answers per node and the journal.
  mkdirSync(served.appDataDir, { recursive: true });
  journalFile = join(served.appDataDir, 'core-double-journal.jsonl');
  const responses = NODES.map((node) => ({
    method: 'GET',
    path: `/proxies/${encodeURIComponent(node.name)}/delay`,
    body: JSON.stringify({ delay: node.delay }),
  }));
  writeFileSync(join(served.appDataDir, 'core-double.json'), JSON.stringify({ responses, journal: journalFile }));
});

async function setTheme(page: Page, index: number) {
  await page.evaluate((value) => localStorage.setItem('Pelio-theme-index', String(value)), index);
  await page.reload();
  await page.getByTestId('desktop-main').waitFor();
}

/** Both themes of one screen; `reopen` brings the screen back after the reload. */
async function screenshotsBothThemes(page: Page, name: string, reopen: () => Promise<void>) {
  await keepScreenshot(page, `${name}-dark`);
  await setTheme(page, LIGHT_THEME_INDEX);
  await reopen();
  await keepScreenshot(page, `${name}-light`);
  await setTheme(page, 0);
  await reopen();
}

const countryCodes = (page: Page) => page.getByTestId('country-row').evaluateAll((rows) => rows.map((row) => row.getAttribute('data-code')));

describe('node panel', () => {
  it('measures delays, searches, and a double click on a country selects its fastest node in the core', async () => {
    const page = await openSignedIn(browser, served);
    await page.getByTestId('country-row').first().waitFor();
    expect(await countryCodes(page)).toEqual(['HK', 'JP', 'US', 'SG']);
    // In English the rows name the countries from their codes, not with the back end's Chinese.
    expect(await page.getByTestId('country-row').allTextContents()).toEqual([
      expect.stringContaining('Hong Kong'),
      expect.stringContaining('Japan'),
      expect.stringContaining('United States'),
      expect.stringContaining('Singapore'),
    ]);
    await page.getByTestId('node-search').fill('japan');
    await expect.poll(() => countryCodes(page), WAIT).toEqual(['JP']);
    await page.getByTestId('node-search').fill('');

    // The automatic delay test (again once the page has started the core) shows the scripted
    // delays: the fastest node overall, and the best per country.
    await expect.poll(() => page.getByTestId('fastest-delay').textContent(), { timeout: 30_000 }).toBe('42ms');
    expect(await page.getByTestId('country-delay').allTextContents()).toEqual(['42ms', '310ms', '720ms', '150ms']);
    expect(await page.getByTestId('protocol-filter').locator('button').allTextContents()).toEqual(['All (7)', 'SOCKS5 (4)', 'HTTP (3)']);

    // Search narrows countries and nodes.
    await page.getByTestId('node-search').fill('东京');
    await expect.poll(() => countryCodes(page), WAIT).toEqual(['JP']);
    expect(await page.getByTestId('countries-header').textContent()).toBe('Countries (1)');
    await page.getByTestId('country-row').click();
    expect(await page.getByTestId('node-row').evaluateAll((rows) => rows.map((row) => row.getAttribute('data-name')))).toEqual([
      '日本 东京 01',
      '日本 东京 02',
    ]);
    await screenshotsBothThemes(page, 'desktop-node-panel-search', async () => {
      await page.getByTestId('node-search').fill('东京');
      await page.getByTestId('country-row').click();
    });
    await page.getByTestId('node-search').fill('');
    await page.getByText('HTTP (3)').click();
    await expect.poll(() => countryCodes(page), WAIT).toEqual(['HK', 'JP', 'SG']);
    await page.getByText('All (7)').click();
    await keepScreenshot(page, 'desktop-node-panel-dark');

    // A double click on Hong Kong selects its fastest node, 香港 02, in the core's selector.
    const before = selections().length;
    await page.getByTestId('country-row').first().dblclick();
    await expect.poll(() => selections().slice(before), { timeout: 30_000 }).toContain('香港 02');
    expect(selections().slice(before)).not.toContain('香港 01');
    const card = page.getByTestId('connection-card');
    await expect.poll(() => card.getAttribute('data-state'), { timeout: 30_000 }).toBe('connected');
    await page.getByTestId('disconnect-button').click();
    await expect.poll(() => card.getAttribute('data-state'), { timeout: 15_000 }).toBe('disconnected');
    await page.close();
  }, CASE_MS);

  it('the advanced tab reads the TUN state from the back end and switches the proxy mode in the core', async () => {
    const page = await openSignedIn(browser, served);
    await page.getByTestId('tab-advanced').click();
    const tun = page.getByTestId('tun-switch');
    await expect.poll(() => tun.getAttribute('aria-busy'), WAIT).toBe('false');
    expect(await tun.getAttribute('aria-checked')).toBe('false');
    await expect.poll(async () => (await served.invoke<{ running: boolean }>('get_core_status')).running, WAIT).toBe(true);
    await page.locator('[data-mode="direct"]').click();
    await expect.poll(() => served.invoke<string>('get_proxy_mode'), WAIT).toBe('direct');
    await expect.poll(() => page.locator('[data-mode="direct"]').getAttribute('aria-pressed'), WAIT).toBe('true');
    await page.locator('[data-mode="rule"]').click();
    await expect.poll(() => served.invoke<string>('get_proxy_mode'), WAIT).toBe('rule');
    await screenshotsBothThemes(page, 'desktop-advanced-tab', async () => {
      await page.getByTestId('tab-advanced').click();
      await expect.poll(() => tun.getAttribute('aria-busy'), WAIT).toBe('false');
    });
    await page.close();
  }, CASE_MS);

  it('a refused TUN switch with a long reason reads whole and keeps the proxy mode in reach, in English and Russian', async () => {
    // The reason as a refused password prompt gives it: the prompt's whole output.
    const refusal = JSON.stringify({
      code: 'E3003',
      category: 'runtime',
      message:
        'Failed to enable TUN mode: no polkit authentication agent could ask for the administrator password ' +
        '(pkexec: Error getting authority: Error initializing authority: Could not connect: No such file or directory)',
      details: 'pkexec exited with 127\nError getting authority: Error initializing authority: Could not connect: No such file or directory',
    });
    const page = await openSignedIn(browser, served);
    await page.route('**/__bridge/invoke', (route) =>
      JSON.parse(route.request().postData() ?? '{}').cmd === 'toggle_tun_mode'
        ? route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ error: refusal }) })
        : route.continue(),
    );
    const refuse = async () => {
      await page.getByTestId('tab-advanced').click();
      const tun = page.getByTestId('tun-switch');
      await expect.poll(() => tun.getAttribute('aria-busy'), WAIT).toBe('false');
      await tun.click();
      await page.getByTestId('tun-failure').waitFor();
    };
    /** The element lies whole inside the tab's scrolled area and the window. */
    const inView = (testId: string) =>
      page.getByTestId(testId).evaluate((element) => {
        const box = element.getBoundingClientRect();
        const area = element.closest('.overflow-y-auto')!.getBoundingClientRect();
        return box.top >= area.top - 0.5 && box.bottom <= area.bottom + 0.5 && box.bottom <= window.innerHeight;
      });
    /** The failure whole in view; the proxy mode brought there by the tab's own scrolling. */
    const proxyModeInReach = async () => {
      await page.getByTestId('proxy-mode-card').scrollIntoViewIfNeeded();
      return inView('proxy-mode-card');
    };
    // The next cases read English: the language goes back whatever this case finds.
    onTestFinished(() => page.evaluate(() => localStorage.setItem('Pelio-language', 'en')).catch(() => undefined));
    for (const language of ['en', 'ru']) {
      await page.evaluate((code) => localStorage.setItem('Pelio-language', code), language);
      await page.reload();
      await page.getByTestId('desktop-main').waitFor();
      await refuse();
      // The cause in a sentence of the language; the prompt's whole output only under Details.
      const sentence = (await page.getByTestId('tun-failure-message').textContent()) ?? '';
      expect(sentence).toContain(language === 'en' ? 'No polkit authentication agent is running' : 'Не запущен агент аутентификации polkit');
      expect(sentence).not.toContain('Error initializing authority');
      expect(await inView('tun-failure'), language).toBe(true);
      expect(await proxyModeInReach(), language).toBe(true);
      // The details are there on request.
      expect(await page.getByTestId('tun-failure-details').isVisible()).toBe(false);
      await page.getByTestId('tun-failure').locator('summary').click();
      expect(await page.getByTestId('tun-failure-details').textContent()).toContain('pkexec exited with 127');
      expect(await page.getByTestId('tun-failure-details').textContent()).toContain('Error initializing authority');
      expect(await inView('tun-failure'), `${language}, details shown`).toBe(true);
      expect(await proxyModeInReach(), `${language}, details shown`).toBe(true);
      await screenshotsBothThemes(page, `desktop-tun-refused-long-${language}`, refuse);
    }
    await page.evaluate(() => localStorage.setItem('Pelio-language', 'en'));
    await page.close();
  }, CASE_MS);
});

describe('overlays', () => {
  const boxesMeet = (a: Box, b: Box) => a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;

  it('Escape closes every panel, an inner dialog first; English shows the text table, not Chinese', async () => {
    const page = await openSignedIn(browser, served);
    for (const action of ['rules', 'connections', 'invite', 'proxy-tools', 'settings']) {
      await page.locator(`[data-action="${action}"]`).click();
      await page.locator(`[data-panel="${action}"]`).waitFor();
      await page.keyboard.press('Escape');
      await expect.poll(() => page.locator('[data-panel]').count(), WAIT).toBe(0);
    }
    for (const service of ['shop', 'traffic-log', 'orders', 'notices']) {
      await page.locator('[data-action="settings"]').click();
      await page.getByTestId(`service-${service}`).click();
      await page.locator(`[data-panel="${service}"]`).waitFor();
      await page.keyboard.press('Escape');
      await expect.poll(() => page.locator('[data-panel]').count(), WAIT).toBe(0);
    }
    // The gift-card dialog over the shop closes first, then the shop.
    await page.locator('[data-action="settings"]').click();
    await page.getByTestId('service-shop').click();
    await page.getByRole('button', { name: 'Gift card' }).click();
    await page.getByRole('dialog', { name: 'Redeem gift card' }).waitFor();
    await page.keyboard.press('Escape');
    await page.getByRole('dialog', { name: 'Redeem gift card' }).waitFor({ state: 'detached' });
    expect(await page.locator('[data-panel="shop"]').count()).toBe(1);
    await page.keyboard.press('Escape');
    await expect.poll(() => page.locator('[data-panel]').count(), WAIT).toBe(0);

    // The rail and the settings panel in English: texts the table has.
    const rail = await page.getByRole('navigation', { name: 'Secondary navigation' }).textContent();
    expect(rail).toContain('Rules');
    expect(rail).toContain('Contact support');
    expect(rail).toContain('Invite');
    expect(rail).not.toMatch(/规则|在线客服|我的邀请/);
    await page.locator('[data-action="settings"]').click();
    await page.locator('[data-panel="settings"]').waitFor();
    expect(await page.getByTestId('account-services').textContent()).toBe('ShopTraffic logsOrdersContact supportInviteNotices');
    await screenshotsBothThemes(page, 'english-desktop-settings', async () => {
      await page.locator('[data-action="settings"]').click();
      await page.locator('[data-panel="settings"]').waitFor();
    });
    await page.close();
  }, CASE_MS);

  it('in the light theme flags keep their white field and panels, overlays and toasts hide what lies beneath', async () => {
    const page = await openSignedIn(browser, served);
    await setTheme(page, LIGHT_THEME_INDEX);
    /** The alpha of the first painted background from the element down (1 when opaque). */
    const surfaceAlpha = (selector: string) =>
      page.locator(selector).first().evaluate((root) => {
        const alpha = (colour: string) => {
          if (colour === 'transparent') return 0;
          const slash = /\/\s*([\d.]+%?)\s*\)$/.exec(colour);
          if (slash) return slash[1].endsWith('%') ? Number(slash[1].slice(0, -1)) / 100 : Number(slash[1]);
          const rgba = /^rgba\([^,]+,[^,]+,[^,]+,\s*([\d.]+)\)$/.exec(colour);
          return rgba ? Number(rgba[1]) : 1;
        };
        for (const element of [root, ...root.querySelectorAll('*')]) {
          const seen = alpha(getComputedStyle(element).backgroundColor);
          if (seen > 0) return seen;
        }
        return 0;
      });
    // A Japanese flag is a red disc on white: on the light surface its edge is drawn.
    const flag = page.locator('[data-code="JP"] [data-flag="image"]');
    await flag.waitFor();
    expect(await flag.evaluate((image) => getComputedStyle(image).boxShadow)).toMatch(/rgba\(0, 0, 0, 0\.1\d*\)/);
    for (const [action, service] of [['settings', null], ['rules', null], ['settings', 'notices'], ['settings', 'shop']] as const) {
      await page.locator(`[data-action="${action}"]`).click();
      if (service) await page.getByTestId(`service-${service}`).click();
      const panel = `[data-panel="${service ?? action}"]`;
      await page.locator(panel).waitFor();
      // Polled: the panel's code may still be loading.
      await expect.poll(() => surfaceAlpha(panel), { ...WAIT, message: panel }).toBe(1);
      if (service === 'shop') {
        // A failed refresh's toast over the plans.
        await page.route('**/__bridge/invoke', (route) =>
          JSON.parse(route.request().postData() ?? '{}').cmd === 'fetch_plans'
            ? route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ error: JSON.stringify({ code: 'E4003', category: 'network', message: 'HTTP request failed: 无法连接到服务器', details: '无法连接到服务器' }) }) })
            : route.continue(),
        );
        await page.getByTestId('shop-panel').getByRole('button', { name: 'Refresh' }).click();
        await page.locator('[data-toast-type="error"]').waitFor();
        expect(await surfaceAlpha('[data-toast-type="error"]')).toBe(1);
        await keepScreenshot(page, 'desktop-shop-toast-light');
        await page.unroute('**/__bridge/invoke');
      }
      await page.keyboard.press('Escape');
      await expect.poll(() => page.locator('[data-panel]').count(), WAIT).toBe(0);
    }
    await setTheme(page, 0);
    await page.close();
  }, CASE_MS);

  it("a notice never covers the header buttons of the shop under it", async () => {
    const page = await openSignedIn(browser, served);
    await page.locator('[data-action="settings"]').click();
    await page.getByTestId('service-shop').click();
    const shop = page.getByTestId('shop-panel');
    await shop.locator('[data-plan-id]').first().click();
    await page.getByPlaceholder('Enter coupon code').fill('SAVE5');
    // Measured in the page as the notice appears: it goes after four seconds, which a busy machine
    // could spend between the driver's round trips or waiting for its spring to settle. Its layout
    // box (its place in the fixed column, without the spring's transform) is where it comes to rest.
    const measured = page.evaluate(async () => {
      const rect = (element: Element) => {
        const { x, y, width, height } = element.getBoundingClientRect();
        return { x, y, width, height };
      };
      const notice = await new Promise<HTMLElement>((resolve) => {
        const seen = () => document.querySelector<HTMLElement>('[data-toast-type]');
        const observer = new MutationObserver(() => {
          const found = seen();
          if (found) {
            observer.disconnect();
            resolve(found);
          }
        });
        observer.observe(document.body, { childList: true, subtree: true });
      });
      const column = rect(notice.offsetParent!);
      const resting = { x: column.x + notice.offsetLeft, y: column.y + notice.offsetTop, width: notice.offsetWidth, height: notice.offsetHeight };
      const panel = document.querySelector('[data-panel="shop"]');
      await Promise.all((panel?.getAnimations({ subtree: true }) ?? []).map((animation) => animation.finished));
      const buttons = [...document.querySelectorAll('[data-testid="shop-panel"] header button')];
      return {
        notice: resting,
        buttons: buttons.map((button) => ({ label: button.getAttribute('aria-label') ?? 'gift card', box: rect(button) })),
      };
    });
    await page.getByRole('button', { name: 'Verify' }).click();
    const { notice, buttons } = await measured;
    expect(notice.width).toBeGreaterThan(0);
    expect(notice.height).toBeGreaterThan(0);
    expect(buttons).toHaveLength(3);
    for (const { label, box } of buttons) expect(boxesMeet(notice, box), label).toBe(false);
    await keepScreenshot(page, 'english-desktop-shop-notice-dark');
    await page.close();
  }, CASE_MS);
});

describe('connections panel', () => {
  it('a connection through the mixed port appears, and moves to the closed list when it ends', async () => {
    const page = await openSignedIn(browser, served);
    const status = await served.invoke<{ mixedPort: number }>('get_proxy_status');
    await page.locator('[data-action="connections"]').click();
    await page.getByTestId('connections-panel').waitFor();

    const end = heldRequestThroughCore(status.mixedPort, `http://127.0.0.1:${standIns.port}/held`);
    const row = page.locator('[data-testid="connections-active"] [data-testid="connection-row"]');
    await row.first().waitFor({ timeout: 15_000 });
    expect(await row.first().textContent()).toContain('127.0.0.1');
    await page.getByTestId('connection-search').fill('no-such-host');
    expect(await page.getByTestId('connections-empty').textContent()).toBe('No matching connections');
    await page.getByTestId('connection-search').fill('');
    await row.first().hover();
    await screenshotsBothThemes(page, 'desktop-connections', async () => {
      await page.locator('[data-action="connections"]').click();
      await row.first().waitFor({ timeout: 15_000 });
    });

    end();
    standIns.releaseHeld();
    await expect.poll(() => page.getByTestId('tab-closed').textContent(), { timeout: 15_000 }).not.toBe('Closed (0)');
    await page.getByTestId('tab-closed').click();
    expect(await page.locator('[data-testid="connections-closed"] [data-testid="connection-row"]').count()).toBeGreaterThan(0);
    await keepScreenshot(page, 'desktop-connections-closed-dark');
    await page.close();
  }, CASE_MS);
});

describe('rules panel', () => {
  const openRules = async (page: Page) => {
    await page.locator('[data-action="rules"]').click();
    await page.getByTestId('rules-panel').waitFor();
  };
  const rows = (page: Page) => page.getByTestId('rule-row');

  it('with the core stopped offers to start it; then lists 20,000 rules drawing only the visible rows', async () => {
    // The main page starts the core once it has nodes: the core is stopped once the panel lists
    // the rules, and the panel's refresh finds it stopped.
    const page = await openSignedIn(browser, served);
    await openRules(page);
    await rows(page).first().waitFor({ timeout: 30_000 });
    await served.invoke('stop_core');
    await page.getByTestId('refresh-rules').click();
    await page.getByTestId('rules-error').waitFor({ timeout: 15_000 });
    expect(await page.getByTestId('rules-error').textContent()).toContain('The core is not running. Start it first.');
    await keepScreenshot(page, 'desktop-rules-core-stopped-dark');
    await page.getByTestId('start-core').click();
    await rows(page).first().waitFor({ timeout: 30_000 });
    const total = RULE_COUNT;
    expect(await page.getByTestId('rule-stats').textContent()).toContain(`All ${total.toLocaleString()}`);

    // Only the rows in view plus 15 on either side exist in the page, wherever it is scrolled.
    const list = page.getByTestId('rule-list');
    const visible = Math.ceil((await list.evaluate((element) => element.clientHeight)) / 36);
    expect(visible).toBeGreaterThan(5);
    expect(await rows(page).count()).toBeGreaterThanOrEqual(visible);
    expect(await rows(page).count()).toBeLessThanOrEqual(visible + 1 + 15);
    await list.evaluate((element) => (element.scrollTop = element.scrollHeight / 2));
    await expect.poll(() => page.locator('[data-index="10000"]').count(), WAIT).toBe(1);
    expect(await rows(page).count()).toBeLessThanOrEqual(visible + 1 + 30);
    await list.evaluate((element) => (element.scrollTop = element.scrollHeight));
    await expect.poll(() => page.locator(`[data-index="${total - 1}"]`).count(), WAIT).toBe(1);
    expect(await page.locator(`[data-index="${total - 1}"]`).textContent()).toContain('Proxy');
    expect(await rows(page).count()).toBeLessThanOrEqual(visible + 1 + 15);
    await page.close();
  }, CASE_MS);

  it('adding, blocking and resetting custom rules change custom_rules.json and reload the core; injected fields are refused', async () => {
    const page = await openSignedIn(browser, served);
    await openRules(page);
    await rows(page).first().waitFor({ timeout: 30_000 });
    const reloadsBefore = reloads();

    // A value with a comma and a line break would add fields: refused with a message, nothing saved.
    await page.getByTestId('toggle-add-form').click();
    await page.getByTestId('rule-value').fill('evil.example,DIRECT');
    expect(await page.getByTestId('rule-value-problem').textContent()).toBe('The match must not hold commas, line breaks or other control characters');
    expect(await page.getByTestId('add-rule').isDisabled()).toBe(true);
    await page.getByTestId('rule-value').press('Enter');
    await keepScreenshot(page, 'desktop-rules-refused-dark');
    expect(customRules()).toBeNull();

    // The back end refuses it too, whoever sends it.
    await expect(
      served.invoke('save_custom_rules', { rules: { prepend: ['DOMAIN,a.example,REJECT\n- MATCH,DIRECT'], append: [], delete: [] } }),
    ).rejects.toThrow(/invalid args `rules`/);
    expect(customRules()).toBeNull();

    // Add a prepend rule: the file has it, the core reloads and lists it first, tagged.
    await page.getByTestId('rule-value').fill('video.example');
    await page.getByTestId('add-rule').click();
    await expect.poll(() => customRules()?.prepend, WAIT).toEqual(['DOMAIN-SUFFIX,video.example,DIRECT']);
    await expect.poll(() => reloads(), WAIT).toBeGreaterThan(reloadsBefore);
    await expect.poll(() => rows(page).first().getAttribute('data-source'), WAIT).toBe('prepend');
    expect(await rows(page).first().textContent()).toContain('video.example');

    // Block the subscription's ads rule: the file names it and the core no longer lists it.
    const adsRow = rows(page).filter({ hasText: 'ads.example' });
    await adsRow.hover();
    await adsRow.getByLabel('Block this rule').click();
    await expect.poll(() => customRules()?.delete, WAIT).toEqual(['ads.example']);
    await expect.poll(() => rows(page).filter({ hasText: 'ads.example' }).count(), WAIT).toBe(0);
    await rows(page).first().hover();
    await screenshotsBothThemes(page, 'desktop-rules', async () => {
      await openRules(page);
      await rows(page).first().waitFor({ timeout: 30_000 });
    });

    // Reset asks first, then clears every custom rule and reloads the core.
    const reloadsBeforeReset = reloads();
    await page.getByTestId('reset-rules').click();
    await page.getByTestId('confirm-reset').click();
    await expect.poll(() => existsSync(customRulesFile()), WAIT).toBe(false);
    await expect.poll(() => reloads(), WAIT).toBeGreaterThan(reloadsBeforeReset);
    await expect.poll(() => rows(page).filter({ hasText: 'ads.example' }).count(), WAIT).toBe(1);
    expect(await page.getByTestId('reset-rules').count()).toBe(0);
    await page.close();
  }, CASE_MS);
});
