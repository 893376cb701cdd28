// The settings and tools of the pages end to end on `pelio --serve`: the settings panel, the
// proxy tools with the real allow-LAN switch of the core, the copy buttons through the browser's
// clipboard, the traffic alert from the panel's numbers, the important notice (its HTML made
// safe, shown again only after 12 hours of the page's clock), and the diagnostic-log export in a
// narrow window, revealed through the file manager's D-Bus interface (a recording stand-in on a
// bus of its own, under dbus-run-session).

import { execFileSync, spawn, type ChildProcess } from 'node:child_process';
import { chmodSync, existsSync, readFileSync, readdirSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

import type { Page } from 'playwright-core';
import { beforeAll, describe, expect, it } from 'vitest';

import { lookupText } from '../../web/src/shell/i18n/translations';

import {
  DEMO_ACCOUNT,
  LIGHT_THEME_INDEX,
  VIEWPORTS,
  keepScreenshot,
  launchBrowser,
  openApp,
  submitSignIn,
  useClient,
  watchTexts,
  type Browser,
  type PanelStandIn,
  type Served,
} from './serve';

// Each case waits on events only; the bound is for a heavily loaded machine.
const CASE_MS = 240_000;
const GIB = 1024 ** 3;
const HOUR_MS = 3_600_000;

interface FileManagerStub {
  address: string;
  calls: { call: string; uris: string[] }[];
  stop: () => Promise<void>;
}

/** The recording file manager on a session bus of its own; resolves once it owns its name. */
async function startFileManagerStub(): Promise<FileManagerStub> {
  const script = fileURLToPath(new URL('./file_manager_stub.py', import.meta.url));
  // A process group of its own: stopping it ends the bus daemon with it.
  const child: ChildProcess = spawn('dbus-run-session', ['--', '/usr/bin/python3', script], { stdio: ['ignore', 'pipe', 'pipe'], detached: true });
  const calls: FileManagerStub['calls'] = [];
  let errors = '';
  child.stderr!.on('data', (chunk) => (errors += chunk));
  let buffered = '';
  const address = await new Promise<string>((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`file manager stub did not start:\n${errors}`)), 20_000);
    child.stdout!.on('data', (chunk) => {
      buffered += chunk;
      let newline: number;
      while ((newline = buffered.indexOf('\n')) >= 0) {
        const record = JSON.parse(buffered.slice(0, newline)) as { bus?: string; call?: string; uris?: string[] };
        buffered = buffered.slice(newline + 1);
        if (record.bus) {
          clearTimeout(timer);
          resolve(record.bus);
        } else if (record.call) {
          calls.push({ call: record.call, uris: record.uris ?? [] });
        }
      }
    });
    child.once('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`file manager stub exited with ${code}:\n${errors}`));
    });
  });
  return {
    address,
    calls,
    stop: async () => {
      if (child.exitCode !== null || child.signalCode !== null) return;
      const exited = new Promise((resolve) => child.once('exit', resolve));
      process.kill(-child.pid!, 'SIGTERM');
      await exited;
    },
  };
}

let panel: PanelStandIn;
let fileManager: FileManagerStub;
let served: Served;
let browser: Browser;

useClient(
  {
    prepare: async () => {
      fileManager = await startFileManagerStub();
      return { serve: { env: { DBUS_SESSION_BUS_ADDRESS: fileManager.address } }, stop: () => fileManager.stop() };
    },
  },
  (client) => ({ panel, served, browser } = client),
);

beforeAll(async () => {
  await browser.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: served.url.replace(/\/$/, '') });
});

const readClipboard = (page: Page) => page.evaluate(() => navigator.clipboard.readText());

async function setTheme(page: Page, index: number) {
  await page.evaluate((value) => localStorage.setItem('Pelio-theme-index', String(value)), index);
  await page.reload();
}

async function signIn(page: Page) {
  await submitSignIn(page);
  await page.getByTestId('desktop-main').or(page.getByTestId('mobile-dashboard')).first().waitFor();
}

/** Signs out the way a user does: the settings panel's sign-out button. */
async function signOutInPage(page: Page) {
  if (!(await page.getByTestId('settings-panel').isVisible())) await page.getByRole('button', { name: 'Settings' }).click();
  await page.getByTestId('sign-out').click();
  await page.getByTestId('form-title').waitFor();
}

async function signOut() {
  await served.invoke('logout').catch(() => undefined);
}

/** A page at the sign-in form of a signed-out client, in English. */
async function freshPage(target: Browser = browser): Promise<Page> {
  await signOut();
  const page = await openApp(target, served);
  await page.evaluate(() => localStorage.setItem('Pelio-language', 'en'));
  await page.reload();
  await page.getByTestId('form-title').waitFor();
  return page;
}

describe('settings and tools', () => {
  it('a user at 90 % of the traffic sees the alert; the settings panel shows the same numbers', async () => {
    await panel.clearScript();
    // 90 GiB of 100 GiB used (the demo plan's allowance), before the client reads the account.
    const response = await fetch(`${panel.apiBases[0]}/__panel/traffic`, {
      method: 'POST',
      body: JSON.stringify({ email: DEMO_ACCOUNT.email, u: 10 * GIB, d: 80 * GIB }),
    });
    expect(response.status).toBe(200);
    const page = await freshPage();
    await signIn(page);
    const alert = page.locator('[data-alert-type="traffic_90"]');
    await alert.waitFor();
    expect(await alert.textContent()).toContain('90% of the traffic used, nearly gone');
    await keepScreenshot(page, 'desktop-traffic-alert-dark');

    await page.getByRole('button', { name: 'Settings' }).click();
    const settings = page.getByTestId('settings-panel');
    await settings.waitFor();
    expect(await page.getByTestId('traffic-used').textContent()).toBe('90.00 GB / 100.00 GB');
    expect(await page.getByTestId('traffic-remaining').textContent()).toBe('Remaining traffic: 10.00 GB');
    expect(await page.getByTestId('account-card').textContent()).toContain(DEMO_ACCOUNT.email);
    await keepScreenshot(page, 'desktop-settings-dark');
    await page.getByTestId('theme-row').click();
    await page.getByTestId('theme-chooser').waitFor();
    await keepScreenshot(page, 'desktop-settings-themes-dark');
    await page.getByTestId('theme-pure-white').click();
    expect(await page.evaluate(() => localStorage.getItem('Pelio-theme-index'))).toBe(String(LIGHT_THEME_INDEX));
    await page.getByTestId('language-row').click();
    await keepScreenshot(page, 'desktop-settings-light');
    await settings.getByRole('button', { name: 'close' }).click();
    await settings.waitFor({ state: 'detached' });
    await keepScreenshot(page, 'desktop-traffic-alert-light');
    // Closing the alert keeps it closed while the page lives.
    await alert.getByRole('button', { name: 'Dismiss' }).click();
    await alert.waitFor({ state: 'detached' });
    await setTheme(page, 0);
    await page.close();

    await fetch(`${panel.apiBases[0]}/__panel/traffic`, {
      method: 'POST',
      body: JSON.stringify({ email: DEMO_ACCOUNT.email, u: GIB, d: 12 * GIB }),
    });
  }, CASE_MS);

  it('the proxy tools switch LAN sharing in the core and the settings, and copy the addresses and export lines', async () => {
    const page = await freshPage();
    await signIn(page);
    // The core starts once the node list holds nodes.
    await expect.poll(async () => (await served.invoke<{ running: boolean }>('get_core_status')).running, { timeout: 30_000 }).toBe(true);
    await page.getByRole('button', { name: 'Proxy tools' }).click();
    const tools = page.getByTestId('proxy-tools');
    await tools.waitFor();
    const status = await served.invoke<{ mixedPort: number; allowLan: boolean }>('get_proxy_status');
    expect(status.allowLan).toBe(false);
    await page.getByTestId('proxy-tools-refresh').click();
    await expect.poll(() => page.getByTestId('mixed-port').textContent(), { timeout: 15_000 }).toBe(String(status.mixedPort));
    await keepScreenshot(page, 'desktop-proxy-tools-dark');

    const httpLabels = await watchTexts(page, '[data-testid="copy-http"]');
    await page.getByTestId('copy-http').click();
    await expect.poll(() => readClipboard(page)).toBe(`http://127.0.0.1:${status.mixedPort}`);
    await expect.poll(httpLabels).toContain('Copied');
    await page.getByTestId('copy-export').click();
    await expect
      .poll(() => readClipboard(page))
      .toBe(
        `export http_proxy=http://127.0.0.1:${status.mixedPort} && export https_proxy=http://127.0.0.1:${status.mixedPort} && export all_proxy=socks5://127.0.0.1:${status.mixedPort}`,
      );

    // Switching LAN on: the core listens for the network and the setting is kept.
    await page.getByTestId('lan-switch').click();
    await expect.poll(() => page.getByTestId('lan-switch').getAttribute('aria-checked'), { timeout: 15_000 }).toBe('true');
    expect((await served.invoke<{ allowLan: boolean }>('get_proxy_status')).allowLan).toBe(true);
    expect((await served.invoke<{ proxy: { allow_lan: boolean } }>('get_settings')).proxy.allow_lan).toBe(true);
    const localIps = await served.invoke<string[]>('get_local_ip');
    const lanHost = localIps[0] ?? '192.168.x.x';
    await expect.poll(() => page.getByTestId('lan-line').textContent()).toBe(`Devices on the LAN can connect to the proxy at ${lanHost}:${status.mixedPort}`);
    await page.getByTestId('copy-socks5').click();
    await expect.poll(() => readClipboard(page)).toBe(`socks5://${lanHost}:${status.mixedPort}`);
    await setTheme(page, LIGHT_THEME_INDEX);
    await page.getByRole('button', { name: 'Proxy tools' }).click();
    await expect.poll(() => page.getByTestId('lan-switch').getAttribute('aria-checked'), { timeout: 15_000 }).toBe('true');
    await keepScreenshot(page, 'desktop-proxy-tools-light');
    await setTheme(page, 0);

    // And off again.
    await page.getByRole('button', { name: 'Proxy tools' }).click();
    await expect.poll(() => page.getByTestId('lan-switch').getAttribute('aria-checked'), { timeout: 15_000 }).toBe('true');
    await page.getByTestId('lan-switch').click();
    await expect.poll(() => page.getByTestId('lan-switch').getAttribute('aria-checked'), { timeout: 15_000 }).toBe('false');
    expect((await served.invoke<{ allowLan: boolean }>('get_proxy_status')).allowLan).toBe(false);
    expect((await served.invoke<{ proxy: { allow_lan: boolean } }>('get_settings')).proxy.allow_lan).toBe(false);
    await page.close();
  }, CASE_MS);

  it('start at log-on is switched on and off from the settings, wide and compact: the autostart entry comes and goes', async () => {
    // The entry lives under the client's own XDG_CONFIG_HOME.
    const entry = join(served.dataDir, 'config', 'autostart', 'pelio.desktop');
    const readSwitch = (page: Page) => page.getByTestId('start-at-log-on-switch').getAttribute('aria-checked');
    const flip = async (page: Page, on: boolean, shot: string) => {
      await page.getByTestId('start-at-log-on-switch').click();
      await expect.poll(() => existsSync(entry), { timeout: 15_000 }).toBe(on);
      await expect.poll(() => readSwitch(page), { timeout: 15_000 }).toBe(String(on));
      if (on) {
        // It starts this client, in the tray.
        const text = readFileSync(entry, 'utf8');
        expect(text).toContain('[Desktop Entry]');
        expect(text).toMatch(/^Exec=.*pelio"? "?--minimized"?$/m);
      }
      await keepScreenshot(page, shot);
    };
    expect(existsSync(entry)).toBe(false);

    const page = await freshPage();
    await signIn(page);
    await page.getByRole('button', { name: 'Settings' }).click();
    await page.getByTestId('start-at-log-on').scrollIntoViewIfNeeded();
    await expect.poll(() => readSwitch(page), { timeout: 15_000 }).toBe('false');
    await flip(page, true, 'desktop-settings-start-at-log-on-dark');
    // The page asks the system again when it opens: still on after a reload.
    await setTheme(page, LIGHT_THEME_INDEX);
    await page.getByRole('button', { name: 'Settings' }).click();
    await page.getByTestId('start-at-log-on').scrollIntoViewIfNeeded();
    await expect.poll(() => readSwitch(page), { timeout: 15_000 }).toBe('true');
    // Off while the entry cannot be removed (an autostart folder the user cannot change; root is
    // held back by the immutable flag, which binds it too): the switch says why in the page's
    // language and stays on, since the desktop would still start the client.
    const folder = dirname(entry);
    const unchangeable = (on: boolean) =>
      process.getuid?.() === 0 ? execFileSync('chattr', [on ? '+i' : '-i', folder]) : chmodSync(folder, on ? 0o555 : 0o755);
    unchangeable(true);
    try {
      for (const [theme, index] of [['light', LIGHT_THEME_INDEX], ['dark', 0]] as const) {
        await setTheme(page, index);
        await page.getByRole('button', { name: 'Settings' }).click();
        await page.getByTestId('start-at-log-on').scrollIntoViewIfNeeded();
        await expect.poll(() => readSwitch(page), { timeout: 15_000 }).toBe('true');
        await page.getByTestId('start-at-log-on-switch').click();
        const failure = page.getByTestId('start-at-log-on-failure');
        await failure.waitFor({ timeout: 15_000 });
        expect(await failure.textContent()).toContain(lookupText('fail_autostart_remove', 'en'));
        await expect.poll(() => page.getByTestId('start-at-log-on-switch').getAttribute('aria-busy'), { timeout: 15_000 }).toBe('false');
        expect(await readSwitch(page)).toBe('true');
        expect(existsSync(entry)).toBe(true);
        await keepScreenshot(page, `desktop-settings-start-at-log-on-not-removed-${theme}`);
      }
    } finally {
      unchangeable(false);
    }
    await setTheme(page, LIGHT_THEME_INDEX);
    await page.getByRole('button', { name: 'Settings' }).click();
    await page.getByTestId('start-at-log-on').scrollIntoViewIfNeeded();
    await expect.poll(() => readSwitch(page), { timeout: 15_000 }).toBe('true');
    await flip(page, false, 'desktop-settings-start-at-log-on-light');
    await setTheme(page, 0);
    await page.close();

    const narrow = await launchBrowser(VIEWPORTS.compact);
    try {
      const compact = await openApp(narrow, served);
      await compact.getByTestId('mobile-dashboard').waitFor({ timeout: 30_000 });
      for (const [theme, index] of [['dark', 0], ['light', LIGHT_THEME_INDEX]] as const) {
        await setTheme(compact, index);
        await compact.getByRole('button', { name: 'Settings', exact: true }).click();
        await compact.getByTestId('start-at-log-on').scrollIntoViewIfNeeded();
        await expect.poll(() => readSwitch(compact), { timeout: 15_000 }).toBe('false');
        await flip(compact, true, `compact-settings-start-at-log-on-${theme}`);
        await flip(compact, false, `compact-settings-start-at-log-on-off-${theme}`);
      }
      await setTheme(compact, 0);
      await compact.close();
    } finally {
      await narrow.close();
    }
  }, CASE_MS);

  it('the start-up error screen copies the recent log lines', async () => {
    const page = await freshPage();
    // The panel's configuration cannot be read: the client shows its start-up error.
    await page.route('**/__bridge/invoke', async (route) => {
      const body = JSON.parse(route.request().postData() ?? '{}') as { cmd?: string };
      if (body.cmd !== 'init_oss_config') return route.fallback();
      return route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ error: '配置加载失败' }) });
    });
    await page.reload();
    await page.getByTestId('init-error').waitFor();
    const logLabels = await watchTexts(page, '[data-testid="copy-logs"]');
    await page.getByTestId('copy-logs').click();
    await expect.poll(logLabels).toContain('Copied');
    const copied = (await readClipboard(page)).split('\n').filter(Boolean);
    // The lines are the log file's own (kept scrambled on disk and in the copy), the last ones.
    const logDir = join(served.appDataDir, 'logs');
    const logLines = new Set(
      readdirSync(logDir).flatMap((name) => readFileSync(join(logDir, name), 'utf8').split('\n').filter(Boolean)),
    );
    expect(copied.length).toBeGreaterThan(0);
    expect(copied.length).toBeLessThanOrEqual(200);
    expect(copied.filter((line) => !logLines.has(line))).toEqual([]);
    await keepScreenshot(page, 'desktop-init-error-dark');
    await setTheme(page, LIGHT_THEME_INDEX);
    await page.getByTestId('init-error').waitFor();
    await keepScreenshot(page, 'desktop-init-error-light');
    await page.evaluate(() => localStorage.setItem('Pelio-theme-index', '0'));
    await page.close();
  }, CASE_MS);

  it('an important notice shows its HTML without running its script, and again only after 12 hours', async () => {
    const ran = '__noticeScriptRan';
    const content = `<p>节点 <b>今晚</b> 维护。</p><script>window.${ran}=1</script><img src="/missing.png" onerror="window.${ran}=2"><a href="javascript:window.${ran}=3">详情</a>`;
    await panel.clearScript();
    await panel.script([
      {
        method: 'GET',
        path: '/api/v1/user/notice/fetch',
        body: JSON.stringify({
          data: [
            { id: 41, title: '普通公告', content: '无', img_url: null, tags: null, show: true, created_at: 0, updated_at: 0 },
            { id: 42, title: '【重要】系统维护', content, img_url: null, tags: null, show: true, created_at: 0, updated_at: 0 },
          ],
        }),
      },
    ]);
    await served.invoke('invalidate_cache', { key: 'notices' }).catch(() => undefined);
    const start = Date.UTC(2026, 11, 17, 8, 0, 0);
    // The page's clock belongs to its browser profile: a profile of its own keeps it from the other cases.
    const own = await launchBrowser(VIEWPORTS.desktop);
    try {
      const page = await freshPage(own);
      await page.clock.install({ time: start });
      await page.reload();
      await page.getByTestId('form-title').waitFor();
      await signIn(page);

      const dialog = page.getByRole('dialog', { name: '【重要】系统维护' });
      await dialog.waitFor({ timeout: 15_000 });
      const body = page.getByTestId('notice-body');
      expect(await body.locator('b').textContent()).toBe('今晚');
      expect(await body.locator('script').count()).toBe(0);
      expect(await body.locator('[onerror]').count()).toBe(0);
      expect((await body.locator('a').getAttribute('href')) ?? '').not.toContain('javascript');
      await body.locator('a').click({ modifiers: [] }).catch(() => undefined);
      expect(await page.evaluate((name) => (window as unknown as Record<string, unknown>)[name], ran)).toBeUndefined();
      expect(Number(await page.evaluate(() => localStorage.getItem('important_notice_shown_42')))).toBeGreaterThanOrEqual(start);
      await keepScreenshot(page, 'desktop-notice-dark');
      await page.getByRole('button', { name: 'Got it' }).click();
      await dialog.waitFor({ state: 'detached' });

      // Signing out and in again 11 hours later (the page's own clock): the check runs, the
      // notice stays away. The page is never reloaded, so its clock runs on from the jump.
      const noticesAnswered = () =>
        page.waitForResponse((response) => response.url().endsWith('/__bridge/invoke') && (response.request().postData() ?? '').includes('"get_notices"'));
      await page.clock.setSystemTime(start + 11 * HOUR_MS);
      await signOutInPage(page);
      let answered = noticesAnswered();
      await signIn(page);
      await (await answered).finished();
      // The answer is in and rendered on the next frames; no dialog opened.
      await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
      expect(await dialog.count()).toBe(0);
      expect(Number(await page.evaluate(() => localStorage.getItem('important_notice_shown_42')))).toBeLessThan(start + HOUR_MS);

      // A minute past twelve hours after it was shown, it shows again (in a light theme this time).
      await page.clock.setSystemTime(start + 12 * HOUR_MS + 60_000);
      await page.getByRole('button', { name: 'Settings' }).click();
      await page.getByTestId('theme-row').click();
      await page.getByTestId('theme-pure-white').click();
      await signOutInPage(page);
      answered = noticesAnswered();
      await signIn(page);
      await (await answered).finished();
      await dialog.waitFor({ timeout: 15_000 });
      expect(Number(await page.evaluate(() => localStorage.getItem('important_notice_shown_42')))).toBeGreaterThan(start + 12 * HOUR_MS);
      await keepScreenshot(page, 'desktop-notice-light');
      await page.evaluate(() => localStorage.setItem('Pelio-theme-index', '0'));
      await panel.clearScript();
      await served.invoke('invalidate_cache', { key: 'notices' }).catch(() => undefined);
      await page.close();
    } finally {
      await own.close();
    }
  }, CASE_MS);

  it('a newer version in the remote configuration offers the update, which opens the download outside', async () => {
    // The panel's remote configuration names a newer Windows version (the one the check compares).
    const links = panel.ossLinks.split(',');
    const current = JSON.parse(Buffer.from((await (await fetch(links[0])).text()).trim(), 'base64').toString('utf8')) as Record<string, unknown>;
    const offered: Record<string, unknown> = { ...current, version: { ...(current.version as object), windows: '1.3.0' }, notes: '修复若干问题\n提升连接速度' };
    const body = `${Buffer.from(JSON.stringify(offered)).toString('base64')}\n`;
    await panel.clearScript();
    await panel.script(
      links.map((link) => {
        const url = new URL(link);
        return { method: 'GET', path: url.pathname, port: Number(url.port), body, content_type: 'text/plain; charset=utf-8' };
      }),
    );
    await served.invoke('clear_oss_cache');
    try {
      const page = await freshPage();
      await signIn(page);
      const dialog = page.getByRole('dialog', { name: 'Update available' });
      await dialog.waitFor({ timeout: 15_000 });
      expect(await page.getByTestId('update-versions').textContent()).toBe('1.2.0→1.3.0');
      expect(await dialog.textContent()).toContain('提升连接速度');
      await keepScreenshot(page, 'desktop-update-dark');
      await setTheme(page, LIGHT_THEME_INDEX);
      await dialog.waitFor({ timeout: 15_000 });
      await keepScreenshot(page, 'desktop-update-light');
      await page.evaluate(() => localStorage.setItem('Pelio-theme-index', '0'));
      // The page asks the back end to open the download address with the system's handler (the
      // recording opener here); the dialog closes.
      const asked = page.waitForRequest(
        (request) => request.url().endsWith('/__bridge/invoke') && (request.postData() ?? '').includes('"open_external_url"'),
      );
      await dialog.getByRole('button', { name: 'Update' }).click();
      expect(JSON.parse((await asked).postData() ?? '{}')).toEqual({ cmd: 'open_external_url', args: { url: String(offered.download) } });
      await dialog.waitFor({ state: 'detached' });
      await expect.poll(() => served.openedUrls(), { timeout: 15_000 }).toContain(String(offered.download));
      await page.close();
    } finally {
      await panel.clearScript();
      await served.invoke('clear_oss_cache');
    }
  }, CASE_MS);

  it('in a 500 px window the advanced settings export the diagnostic logs as a ZIP and reveal it in the file manager', async () => {
    await panel.clearScript();
    await served.invoke('invalidate_cache', { key: 'notices' }).catch(() => undefined);
    const narrow = await launchBrowser(VIEWPORTS.compact);
    try {
      const page = await freshPage(narrow);
      await signIn(page);
      await page.locator('[data-placeholder="MobileDashboard"], [data-testid="mobile-dashboard"]').first().waitFor();
      await keepScreenshot(page, 'compact-home-dark');
      await page.getByRole('button', { name: 'Settings', exact: true }).click();
      await page.getByRole('button', { name: 'Advanced settings' }).click();
      const screen = page.getByTestId('advanced-settings');
      await screen.waitFor();
      await keepScreenshot(page, 'compact-advanced-settings-dark');

      const before = fileManager.calls.length;
      await page.getByTestId('export-logs').click();
      await expect.poll(() => page.getByTestId('export-title').textContent(), { timeout: 30_000 }).toBe('Export successful');
      await expect.poll(() => fileManager.calls.length, { timeout: 15_000 }).toBeGreaterThan(before);
      const reveal = fileManager.calls[before];
      expect(reveal.call).toBe('ShowItems');
      expect(reveal.uris).toHaveLength(1);
      const archive = fileURLToPath(reveal.uris[0]);
      expect(archive.endsWith('.zip')).toBe(true);
      expect(existsSync(archive)).toBe(true);
      expect(readFileSync(archive).subarray(0, 4).toString('latin1')).toBe('PK\u0003\u0004');
      expect(pathToFileURL(archive).href).toBe(reveal.uris[0]);
      await keepScreenshot(page, 'compact-advanced-settings-exported-dark');
      await setTheme(page, LIGHT_THEME_INDEX);
      await page.getByRole('button', { name: 'Settings', exact: true }).click();
      await page.getByRole('button', { name: 'Advanced settings' }).click();
      await screen.waitFor();
      await keepScreenshot(page, 'compact-advanced-settings-light');

      await page.getByRole('button', { name: 'Back' }).click();
      await screen.waitFor({ state: 'detached' });
      await page.getByRole('button', { name: 'Home', exact: true }).click();
      await page.getByTestId('traffic-card').click();
      await page.getByTestId('connection-details').waitFor();
      await keepScreenshot(page, 'compact-connection-details-light');
      await setTheme(page, 0);
      await page.getByTestId('traffic-card').click();
      await page.getByTestId('connection-details').waitFor();
      await keepScreenshot(page, 'compact-connection-details-dark');
      await page.close();
    } finally {
      await narrow.close();
    }
  }, CASE_MS);
});
