// Folders another account planted in the data folder before the first start: `logs/` and
// `mihomo/` as links into a folder that account owns and everyone may write. `pelio --serve`
// refuses both, writes nothing through them, and says so on the screen in the chosen language
// (English and Russian): the refused log folder in a notice from the first screen on, the
// refused core folder as the reason Connect fails (and in the notice after the next load).
// The data folder itself planted (a link to another folder of the user's own, or another
// account's folder): nothing is read from it or written into it, not even by a sign-in, and the
// notice names it with what that means.

import { chmodSync, chownSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import type { Page } from 'playwright-core';
import { describe, expect, it } from 'vitest';

import { fillText, lookupText } from '../../web/src/shell/i18n/translations';
import { APP_IDENTIFIER, LIGHT_THEME_INDEX, keepScreenshot, openApp, submitSignIn, useClient } from './serve';

const CASE_MS = 180_000;
const WAIT = { timeout: 30_000 };
// The account "nobody": the other account whose folder the links lead into.
const OTHER_UID = 65534;
// Each notice is read in two languages, each in both themes.
const SCREENS = [
  ['en', 0, 'dark'],
  ['en', LIGHT_THEME_INDEX, 'light'],
  ['ru', 0, 'dark'],
  ['ru', LIGHT_THEME_INDEX, 'light'],
] as const;

const home = mkdtempSync(join(tmpdir(), 'pelio-e2e-planted-'));
chmodSync(home, 0o755);
const dataHome = join(home, 'data');
const appData = join(dataHome, APP_IDENTIFIER);
const attacker = join(home, 'attacker');
const logs = join(appData, 'logs');
const mihomo = join(appData, 'mihomo');

// Only a root can make a folder of another account; a test run as an ordinary account cannot
// plant one (and the links alone would be into a folder of its own).
const CAN_PLANT = process.getuid?.() === 0;
if (!CAN_PLANT) console.warn('planted_folders: skipped: a folder of another account needs root to make');

async function setLanguage(page: Page, language: string, theme: number) {
  await page.evaluate(
    ([code, index]) => {
      localStorage.setItem('Pelio-language', code as string);
      localStorage.setItem('Pelio-theme-index', String(index));
    },
    [language, theme] as const,
  );
  await page.reload();
}

describe.skipIf(!CAN_PLANT)('links planted for logs/ and mihomo/', () => {
  const client = useClient({
    // No subscription arrives, so the core would run on the default configuration the client
    // writes into mihomo/ (with the controller's secret).
    prepare: async ({ panel }) => {
      await panel.script([{ method: 'GET', path: '/api/v1/client/subscribe', status: 500, body: 'down for the test' }]);
      mkdirSync(appData, { recursive: true, mode: 0o700 });
      mkdirSync(attacker);
      chownSync(attacker, OTHER_UID, OTHER_UID);
      chmodSync(attacker, 0o777);
      symlinkSync(attacker, logs);
      symlinkSync(attacker, mihomo);
      return { serve: { env: { XDG_DATA_HOME: dataHome } }, stop: async () => rmSync(home, { recursive: true, force: true }) };
    },
  });

  it('names each refused folder on screen with what to do, and writes nothing through them', async () => {
    const page = await openApp(client.browser, client.served);
    for (const [language, theme, themeName] of SCREENS) {
      await setLanguage(page, language, theme);
      // Before sign-in already: the log folder was refused at start-up.
      const notice = page.locator(`[data-refused-path="${logs}"]`);
      await notice.waitFor(WAIT);
      expect(await notice.textContent()).toBe(fillText(lookupText('folder_refused_link', language), { path: logs }));
      expect(await page.getByTestId('refused-folders').textContent()).toContain(lookupText('folder_refused_title', language));
      const first = language === 'en' && themeName === 'dark';
      if (!first) {
        const core = page.locator(`[data-refused-path="${mihomo}"]`);
        expect(await core.textContent()).toBe(fillText(lookupText('folder_refused_link', language), { path: mihomo }));
      }
      if (first) {
        await keepScreenshot(page, 'planted-folders-sign-in-en-dark');
        await page.getByTestId('form-title').waitFor(WAIT);
        await submitSignIn(page, client.served.panel?.demo);
        await page.getByTestId('desktop-main').waitFor(WAIT);
      }
      // Signing in connects by itself; the core's folder is refused, so Connect fails and says why.
      const failure = page.getByTestId('connect-failure');
      await page.locator('[data-testid="connect-failure"], [data-testid="connect-button"]').first().waitFor(WAIT);
      if (!(await failure.isVisible())) await page.getByTestId('connect-button').click();
      await failure.waitFor(WAIT);
      expect(await page.getByTestId('connect-failure-message').textContent()).toBe(
        fillText(lookupText('folder_refused_link', language), { path: mihomo }),
      );
      await keepScreenshot(page, `planted-folders-${language}-${themeName}`);
    }
    await page.getByTestId('connect-failure-toggle').click();
    expect(await page.getByTestId('connect-failure-details').textContent()).toContain(`Refused folder ${mihomo}: it is a link or not a folder`);
    // The other account's folder got neither the day log nor the core's configuration and secret.
    expect(readdirSync(attacker)).toEqual([]);
    expect((await client.served.invoke<{ running: boolean }>('get_core_status')).running).toBe(false);
    await page.close();
  }, CASE_MS);
});

// Every file below `folder` with its bytes, by its path inside.
function contentsOf(folder: string): Record<string, string> {
  const found: Record<string, string> = {};
  for (const name of readdirSync(folder, { recursive: true }) as string[]) {
    const path = join(folder, name);
    try {
      found[name] = readFileSync(path, 'latin1');
    } catch {
      found[name] = '<folder>';
    }
  }
  return found;
}

for (const plant of ['link to a folder of the user', 'folder of another account'] as const) {
  describe.skipIf(!CAN_PLANT)(`the data folder planted as a ${plant}`, () => {
    const root = mkdtempSync(join(tmpdir(), 'pelio-e2e-planted-data-'));
    chmodSync(root, 0o755);
    const dataHome = join(root, 'data');
    const appData = join(dataHome, APP_IDENTIFIER);
    // What stands behind the data folder's name: the user's other folder, with settings of its
    // own that a load must not take and a save must not clobber, or the other account's folder.
    const behind = plant === 'folder of another account' ? appData : join(root, 'own');
    const reason = plant === 'folder of another account' ? 'foreign_owner' : 'link';
    let before: Record<string, string> = {};
    const client = useClient({
      prepare: async () => {
        mkdirSync(dataHome, { recursive: true, mode: 0o700 });
        if (plant === 'folder of another account') {
          mkdirSync(appData);
          chownSync(appData, OTHER_UID, OTHER_UID);
          chmodSync(appData, 0o777);
        } else {
          mkdirSync(behind, { mode: 0o700 });
          writeFileSync(join(behind, 'settings.yaml'), 'general:\n  theme_mode: dark\nproxy:\n  mixed_port: 17891\n', { mode: 0o600 });
          writeFileSync(join(behind, 'notes.txt'), 'the user\'s own file\n', { mode: 0o600 });
          symlinkSync(behind, appData);
        }
        before = contentsOf(behind);
        return { serve: { env: { XDG_DATA_HOME: dataHome } }, stop: async () => rmSync(root, { recursive: true, force: true }) };
      },
    });

    it('names the data folder on screen, reads no settings from it and writes nothing there', async () => {
      const page = await openApp(client.browser, client.served);
      for (const [language, theme, themeName] of SCREENS) {
        await setLanguage(page, language, theme);
        const notice = page.locator(`[data-refused-path="${appData}"]`);
        await notice.waitFor(WAIT);
        const sentence = fillText(lookupText(reason === 'link' ? 'folder_refused_link' : 'folder_refused_foreign', language), { path: appData });
        expect(await notice.textContent()).toBe(`${sentence} ${lookupText('folder_refused_data', language)}`);
        await keepScreenshot(page, `planted-data-folder-${reason}-${language}-${themeName}`);
      }
      // A sign-in cannot keep its session there: the form says why, and nothing is written. The
      // user has read the notice and put it away.
      await page.getByTestId('refused-folders').getByRole('button', { name: lookupText('dismiss', 'ru') }).click();
      await page.getByTestId('form-title').waitFor(WAIT);
      await submitSignIn(page, client.served.panel?.demo);
      const error = page.getByTestId('form-error');
      await error.waitFor(WAIT);
      expect(await error.textContent()).toContain(`Refused folder ${appData}`);
      expect(await page.getByTestId('desktop-main').count()).toBe(0);
      // The settings are not read from there (the user's dark theme and port are not taken).
      await expect(client.served.invoke('get_settings')).rejects.toThrow(`Refused folder ${appData}`);
      await expect(client.served.invoke('reset_settings')).rejects.toThrow(`Refused folder ${appData}`);
      expect(await client.served.invoke('get_refused_folders')).toContainEqual({ path: appData, reason, data_folder: true });
      expect(contentsOf(behind)).toEqual(before);
      await page.close();
    }, CASE_MS);
  });
}
