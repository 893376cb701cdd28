// Failures that give their reason on screen: TUN switched on by an account that is not root on
// a machine where nothing can ask for the administrator password (pkexec answering "Error
// getting authority", or no pkexec at all), and a connect with no core where the program looks
// for it.

import { chmodSync, copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import type { Page } from 'playwright-core';
import { afterAll, describe, expect, it } from 'vitest';

import { LIGHT_THEME_INDEX, buildDir, keepScreenshot, openSignedIn, useClient } from './serve';

// Each case waits on events only; the bound is for a heavily loaded machine.
const CASE_MS = 120_000;
// A refused switch must say why well within this.
const REASON_MS = 30_000;

const scratch = mkdtempSync(join(tmpdir(), 'pelio-e2e-reasons-'));
chmodSync(scratch, 0o755);
afterAll(() => rmSync(scratch, { recursive: true, force: true }));

/**
 * Runs the program as the account "nobody": its folders are opened to it first, and HOME is one
 * of them. Root would switch TUN on without any prompt.
 */
const AS_NOBODY_SWITCH = [
  'sh',
  '-c',
  'd="$(dirname "$XDG_DATA_HOME")"; mkdir -p "$d/home" && chmod -R a+rwX "$d" && ' +
    'HOME="$d/home" exec setpriv --reuid=65534 --regid=65534 --clear-groups -- "$@"',
  'sh',
];

/**
 * How the program runs as an ordinary account: as it is when the tests run as one; as "nobody"
 * when they run as the machine's root; not at all as a root that maps no other account (a user
 * namespace's), which can neither switch nor be asked for a password.
 */
function ordinaryAccountLauncher(): string[] | null {
  if (process.getuid?.() !== 0) return [];
  const [inner, outer, count] = readFileSync('/proc/self/uid_map', 'utf8').trim().split(/\s+/).map(Number);
  return inner === 0 && outer === 0 && count > 65534 ? AS_NOBODY_SWITCH : null;
}
const AS_ORDINARY_ACCOUNT = ordinaryAccountLauncher();
const NO_ORDINARY_ACCOUNT = AS_ORDINARY_ACCOUNT === null;
if (NO_ORDINARY_ACCOUNT) console.warn('failure_reasons: TUN cases skipped: root of a user namespace cannot run the program as another account');

/** A folder holding a pkexec that fails as it does without a polkit authority or agent. */
function pkexecWithoutAuthority(): string {
  const bin = join(scratch, 'pkexec-bin');
  mkdirSync(bin, { recursive: true });
  const pkexec = join(bin, 'pkexec');
  writeFileSync(
    pkexec,
    '#!/bin/sh\necho "Error getting authority: Error initializing authority: Could not connect: No such file or directory" >&2\nexit 127\n',
  );
  chmodSync(bin, 0o755);
  chmodSync(pkexec, 0o755);
  return bin;
}

/**
 * A search path of one folder holding every program of the system's own folders but pkexec (a
 * link to each), so the program under test finds no pkexec even where one is installed.
 */
function pathWithoutPkexec(): string {
  const bin = join(scratch, 'no-pkexec-bin');
  mkdirSync(bin, { recursive: true });
  for (const folder of ['/usr/local/sbin', '/usr/local/bin', '/usr/sbin', '/usr/bin', '/sbin', '/bin']) {
    let names: string[] = [];
    try {
      names = readdirSync(folder);
    } catch {
      continue;
    }
    for (const name of names) {
      if (name === 'pkexec' || existsSync(join(bin, name))) continue;
      symlinkSync(join(folder, name), join(bin, name));
    }
  }
  chmodSync(bin, 0o755);
  return bin;
}

async function setTheme(page: Page, index: number, language = 'en') {
  await page.evaluate(
    ([value, code]) => {
      localStorage.setItem('Pelio-theme-index', String(value));
      localStorage.setItem('Pelio-language', String(code));
    },
    [index, language] as const,
  );
  await page.reload();
  await page.getByTestId('desktop-main').waitFor();
}

/** The notice's sentence, and the folded text once Details is opened. */
async function shownReason(page: Page): Promise<{ sentence: string; folded: string; foldedVisible: boolean }> {
  const sentence = (await page.getByTestId('tun-failure-message').textContent()) ?? '';
  const folded = page.getByTestId('tun-failure-details');
  const foldedVisible = await folded.isVisible();
  await page.getByTestId('tun-failure-more').locator('summary').click();
  return { sentence, folded: (await folded.textContent()) ?? '', foldedVisible };
}

// Kana, CJK ideographs: the back end's Chinese step names must not reach an English or Russian sentence.
const CJK = /[\u3040-\u30ff\u3400-\u4dbf\u4e00-\u9fff]/;

/** Switches TUN on from the advanced tab and answers the reason shown under the switch. */
async function switchTunOn(page: Page): Promise<string> {
  await page.getByTestId('tab-advanced').click();
  const tun = page.getByTestId('tun-switch');
  await expect.poll(() => tun.getAttribute('aria-busy'), { timeout: 20_000 }).toBe('false');
  const started = Date.now();
  await tun.click();
  await page.getByTestId('tun-failure').waitFor({ timeout: REASON_MS });
  expect(Date.now() - started).toBeLessThan(REASON_MS);
  expect(await tun.getAttribute('aria-checked')).toBe('false');
  return (await page.getByTestId('tun-failure').textContent()) ?? '';
}

describe.skipIf(NO_ORDINARY_ACCOUNT)('TUN on without polkit', () => {
  const client = useClient({
    serve: {
      launcher: AS_ORDINARY_ACCOUNT ?? [],
      env: { PATH: `${pkexecWithoutAuthority()}:${process.env.PATH ?? '/usr/bin:/bin'}` },
    },
  });

  it('says nothing could ask for the password, not that someone cancelled', async () => {
    const page = await openSignedIn(client.browser, client.served);
    const reason = await switchTunOn(page);
    expect(reason).toContain('TUN mode could not be turned on');
    expect(reason).not.toMatch(/cancel/i);
    expect(reason).not.toContain('取消');
    // One sentence of the page's language saying what to do; the back end's own text folded.
    const english = await shownReason(page);
    expect(english.sentence).toMatch(/^No polkit authentication agent is running to ask for the administrator password\./);
    expect(english.sentence).toContain('try again');
    expect(english.sentence).not.toMatch(CJK);
    expect(english.sentence).not.toContain('exit code');
    expect(english.foldedVisible).toBe(false);
    expect(english.folded).toContain('no polkit authentication agent could ask for the administrator password');
    expect(english.folded).toContain('Error getting authority');
    await keepScreenshot(page, 'desktop-tun-refused-dark');
    await setTheme(page, LIGHT_THEME_INDEX);
    await switchTunOn(page);
    await keepScreenshot(page, 'desktop-tun-refused-light');
    for (const [theme, name] of [[0, 'dark'], [LIGHT_THEME_INDEX, 'light']] as const) {
      await setTheme(page, theme, 'ru');
      const russian = await switchTunOn(page);
      expect(russian).toContain('Не удалось включить режим TUN');
      const shown = await shownReason(page);
      expect(shown.sentence).toMatch(/^Не запущен агент аутентификации polkit, который запросил бы пароль администратора\./);
      expect(shown.sentence).not.toMatch(CJK);
      expect(shown.sentence).not.toContain('pkexec exit code');
      expect(shown.foldedVisible).toBe(false);
      expect(shown.folded).toContain('no polkit authentication agent could ask for the administrator password');
      await keepScreenshot(page, `desktop-tun-refused-ru-${name}`);
    }
    await setTheme(page, 0);
    await page.close();
  }, CASE_MS);

  it('the whole reason and its details read in Russian at 1015 x 664 and 1366 x 768, in no box that scrolls of its own', async () => {
    // In Russian from the first load, and the light theme chosen in the settings, not by reloads:
    // the client runs as another account, whose connections have a few places only, and a reload's
    // requests beside the last page's unanswered ones can find none.
    await client.browser.context.addInitScript(() => localStorage.setItem('Pelio-language', 'ru'));
    const page = await openSignedIn(client.browser, client.served);
    /**
     * What of the failure cannot be read as it stands: a part of it that scrolls or cuts its text
     * (its content taller or wider than its box), or the failure not whole in the node list's
     * visible area and the window.
     */
    const unreadable = () =>
      page.getByTestId('tun-failure').evaluate((failure) => {
        const faults: string[] = [];
        for (const part of [failure, ...failure.querySelectorAll('*')]) {
          if (!(part instanceof HTMLElement) || part.getClientRects().length === 0) continue;
          const style = getComputedStyle(part);
          const name = part.dataset.testid ?? part.tagName.toLowerCase();
          if (style.overflowY !== 'visible' && part.scrollHeight > part.clientHeight + 1) faults.push(`${name} holds ${part.scrollHeight} px in ${part.clientHeight} px`);
          if (style.overflowX !== 'visible' && part.scrollWidth > part.clientWidth + 1) faults.push(`${name} is cut across`);
        }
        const box = failure.getBoundingClientRect();
        let area = failure.parentElement;
        while (area && !['auto', 'scroll'].includes(getComputedStyle(area).overflowY)) area = area.parentElement;
        const seen = area?.getBoundingClientRect() ?? { top: 0, bottom: innerHeight };
        if (box.top < Math.max(0, seen.top) - 0.5 || box.bottom > Math.min(innerHeight, seen.bottom) + 0.5) {
          faults.push(`the failure ${Math.round(box.top)}-${Math.round(box.bottom)} is not whole in view ${Math.round(seen.top)}-${Math.round(seen.bottom)}`);
        }
        return faults;
      });
    const faults: string[] = [];
    for (const name of ['dark', 'light'] as const) {
      if (name === 'light') {
        await page.locator('[data-action="settings"]').click();
        await page.getByTestId('theme-row').click();
        await page.getByTestId('theme-pure-white').click();
        await expect.poll(() => page.evaluate(() => getComputedStyle(document.body).colorScheme)).toBe('light');
        await page.locator('[data-action="settings"]').click();
        await page.getByTestId('settings-panel').waitFor({ state: 'detached' });
      }
      for (const size of [
        { width: 1015, height: 664 },
        { width: 1366, height: 768 },
      ]) {
        const at = `${size.width}x${size.height} ${name}`;
        await page.setViewportSize(size);
        await switchTunOn(page);
        const sentence = (await page.getByTestId('tun-failure-message').textContent()) ?? '';
        expect(sentence).toMatch(/^Не запущен агент аутентификации polkit, который запросил бы пароль администратора\..*повторите попытку\.$/);
        faults.push(...(await unreadable()).map((fault) => `${at}: ${fault}`));
        await page.getByTestId('tun-failure-more').locator('summary').click();
        await expect.poll(() => page.getByTestId('tun-failure-details').isVisible()).toBe(true);
        expect(await page.getByTestId('tun-failure-details').textContent()).toContain('Error getting authority');
        faults.push(...(await unreadable()).map((fault) => `${at}, details open: ${fault}`));
        await keepScreenshot(page, `desktop-tun-refused-whole-${size.width}x${size.height}-ru-${name}`);
        // The proxy mode below stays in reach by the node list's own scrolling.
        await page.getByTestId('proxy-mode-card').scrollIntoViewIfNeeded();
        expect(await page.getByTestId('proxy-mode-card').isVisible()).toBe(true);
      }
    }
    expect(faults).toEqual([]);
    await page.close();
  }, CASE_MS);
});

describe.skipIf(NO_ORDINARY_ACCOUNT)('TUN on without pkexec', () => {
  const searchPath = NO_ORDINARY_ACCOUNT ? '' : pathWithoutPkexec();
  const client = useClient({
    serve: { launcher: AS_ORDINARY_ACCOUNT ?? [], env: { PATH: searchPath } },
  });

  it('says pkexec is missing', async () => {
    // Hidden even on a machine that has it (our own package recommends it).
    expect(existsSync(join(searchPath, 'pkexec'))).toBe(false);
    expect(existsSync(join(searchPath, 'sh'))).toBe(true);
    const page = await openSignedIn(client.browser, client.served);
    const reason = await switchTunOn(page);
    expect(reason).not.toMatch(/cancel/i);
    const shown = await shownReason(page);
    expect(shown.sentence).toBe('pkexec is not installed, so the administrator password cannot be asked for. Install the polkit package that provides pkexec, then try again.');
    expect(shown.folded).toContain('pkexec is not installed, so the administrator password cannot be asked for');
    await page.close();
  }, CASE_MS);
});

describe('no core', () => {
  // The program alone in a folder of its own, started from there: no core beside it, nor in any
  // folder a development build also searches.
  const alone = join(scratch, 'alone');
  mkdirSync(alone, { recursive: true });
  copyFileSync(join(buildDir, 'bin', 'pelio'), join(alone, 'pelio'));
  chmodSync(join(alone, 'pelio'), 0o755);
  const client = useClient({
    serve: { launcher: ['sh', '-c', `shift; cd '${alone}' && exec ./pelio "$@"`, 'sh'] },
  });

  it("a connect's details say where the core belongs", async () => {
    const page = await openSignedIn(client.browser, client.served);
    // Signing in connects by itself; without a failure yet, the user presses Connect.
    const failure = page.getByTestId('connect-failure');
    await page.locator('[data-testid="connect-failure"], [data-testid="connect-button"]').first().waitFor({ timeout: 30_000 });
    if (!(await failure.isVisible())) await page.getByTestId('connect-button').click();
    await failure.waitFor({ timeout: 30_000 });
    expect(await page.getByTestId('connect-failure-message').textContent()).toBe(
      'The proxy core is missing from where Pelio looks for it. Reinstall Pelio; the details list the places searched.',
    );
    await page.getByTestId('connect-failure-toggle').click();
    const details = (await page.getByTestId('connect-failure-details').textContent()) ?? '';
    expect(details).toContain('E3003');
    expect(details).toContain('Core binary not found');
    expect(details).toContain(`${join(alone, 'mihomo')}`);
    expect(details).toContain('build/bin/mihomo');
    expect(details).toContain('/usr/lib/pelio/mihomo');
    await keepScreenshot(page, 'desktop-core-missing-dark');
    await page.close();
  }, CASE_MS);
});
