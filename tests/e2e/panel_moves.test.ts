// A panel that moves, on `pelio --serve` with the panel stand-in behind object-storage links of
// the test's own: the links stay, the panel they name stops and comes back at a new address.
// Without a restart of the client, the sign-in form finds it (signing in at the new address), and
// the start-up screen's Retry finds it within 15 s of its coming back.

import { createServer, type Server } from 'node:http';
import type { AddressInfo } from 'node:net';

import type { Page } from 'playwright-core';
import { describe, expect, it } from 'vitest';

import { DEMO_ACCOUNT, openApp, startPanel, submitSignIn, useClient, type PanelStandIn } from './serve';

// Each case waits on events only; the bound is for a heavily loaded machine.
const CASE_MS = 240_000;
// How soon the client must find a panel that came back at a new address.
const FOUND_WITHIN_MS = 15_000;

/** One storage link whose content the test sets: what the given panel's own links publish. */
interface Storage {
  link: string;
  publish: (panel: PanelStandIn) => Promise<void>;
  close: () => Promise<void>;
}

async function startStorage(): Promise<Storage> {
  let content = '';
  const server: Server = createServer((request, response) => {
    if (request.url !== '/oss/config.txt') {
      response.writeHead(404);
      response.end();
      return;
    }
    response.writeHead(200, { 'Content-Type': 'text/plain' });
    response.end(content);
  });
  await new Promise<void>((resolve) => server.listen(0, '127.0.0.1', resolve));
  const port = (server.address() as AddressInfo).port;
  return {
    link: `http://127.0.0.1:${port}/oss/config.txt`,
    publish: async (panel) => {
      const response = await fetch(panel.ossLinks.split(',')[0]);
      content = await response.text();
    },
    close: () =>
      new Promise<void>((resolve) => {
        server.closeAllConnections();
        server.close(() => resolve());
      }),
  };
}

let storage: Storage;
const started: PanelStandIn[] = [];
const stopped = new Set<PanelStandIn>();

async function stopPanel(panel: PanelStandIn) {
  if (stopped.has(panel)) return;
  stopped.add(panel);
  await panel.close();
}
const client = useClient({
  prepare: async ({ panel }) => {
    storage = await startStorage();
    await storage.publish(panel);
    return {
      serve: { env: { PELIO_OSS_LINKS: storage.link } },
      stop: async () => {
        for (const moved of started) await stopPanel(moved);
        await storage.close();
      },
    };
  },
});

/** Stops the panel the links name and starts one at new addresses behind the same links. */
async function movePanel(from: PanelStandIn): Promise<{ panel: PanelStandIn; at: number }> {
  await stopPanel(from);
  const panel = await startPanel();
  started.push(panel);
  expect(panel.apiBases[0]).not.toBe(from.apiBases[0]);
  await storage.publish(panel);
  return { panel, at: Date.now() };
}

/** Waits until one of the test ids shows and answers which (null when none did in time). */
async function oneOf(page: Page, ids: string[], timeout: number): Promise<string | null> {
  const selector = ids.map((id) => `[data-testid="${id}"]`).join(', ');
  try {
    await page.locator(selector).first().waitFor({ timeout });
  } catch {
    return null;
  }
  for (const id of ids) if (await page.getByTestId(id).isVisible()) return id;
  return null;
}

// A new page on the sign-in form, ready, with the demo account's address and password typed in.
async function openFilledForm(): Promise<Page> {
  const page = await openApp(client.browser, client.served);
  await page.getByTestId('email-input').waitFor();
  await page.locator('[data-testid="not-ready"]').waitFor({ state: 'detached' });
  await page.getByTestId('email-input').fill(DEMO_ACCOUNT.email);
  await page.getByTestId('next').click();
  await page.getByTestId('password-input').fill(DEMO_ACCOUNT.password);
  return page;
}

async function signOut(page: Page) {
  await page.locator('[data-action="settings"]').click();
  await page.getByTestId('sign-out').click();
  await page.getByTestId('form-title').waitFor();
}

describe('a panel that moves behind the same links', () => {
  it(
    'is found by the sign-in form and by Retry without a restart',
    async () => {
      const page = await openApp(client.browser, client.served);
      await page.getByTestId('form-title').waitFor();
      await page.locator('[data-testid="not-ready"]').waitFor({ state: 'detached' });
      await submitSignIn(page, DEMO_ACCOUNT);
      await page.getByTestId('desktop-main').waitFor();

      // The panel moves while signed in; after Sign out the form signs in at the new address.
      // A sign-in that meets the old address fails, and the user tries again.
      await signOut(page);
      const second = await movePanel(client.panel);
      await submitSignIn(page, DEMO_ACCOUNT);
      for (;;) {
        const shown = await oneOf(page, ['desktop-main', 'form-error'], FOUND_WITHIN_MS);
        if (shown === 'desktop-main') break;
        expect(Date.now() - second.at, 'the sign-in form did not find the moved panel').toBeLessThan(FOUND_WITHIN_MS);
        await page.getByTestId('sign-in').click();
      }
      expect(Date.now() - second.at).toBeLessThan(FOUND_WITHIN_MS);
      const signIns = (await second.panel.journal()).filter((entry) => entry.target.includes('/passport/auth/login'));
      expect(signIns.length).toBeGreaterThan(0);

      // Signed out, the panel stops: a fresh start of the pages fails to start, and once the
      // panel is back at another address, Retry finds it within 15 s.
      await signOut(page);
      await stopPanel(second.panel);
      await page.reload();
      expect(await oneOf(page, ['init-error'], 60_000)).toBe('init-error');
      const third = await movePanel(second.panel);
      // Each Retry asks the back end once; its answer says whether the panel was found.
      for (;;) {
        const answer = page.waitForResponse(
          (response) => response.url().includes('/__bridge/invoke') && (response.request().postData() ?? '').includes('"init_oss_config"'),
        );
        await page.getByTestId('init-retry').click();
        const found = 'ok' in ((await (await answer).json()) as object);
        if (found) break;
        expect(Date.now() - third.at, 'Retry did not find the moved panel').toBeLessThan(FOUND_WITHIN_MS);
        await page.getByTestId('init-retry').waitFor();
      }
      await page.getByTestId('email-input').waitFor();
      await page.locator('[data-testid="not-ready"]').waitFor({ state: 'detached' });
      expect(Date.now() - third.at).toBeLessThan(FOUND_WITHIN_MS);
      const configs = (await third.panel.journal()).filter((entry) => entry.target.includes('/guest/comm/config'));
      expect(configs.length).toBeGreaterThan(0);
      await page.close();
    },
    CASE_MS,
  );

  it(
    'is found by one press of Sign in when it moved while the form was open',
    async () => {
      const current = started.at(-1) ?? client.panel;
      const page = await openFilledForm();

      // The panel moves with the form open, and the user comes back to it a while later (the
      // time is the scenario's: the form is left alone meanwhile).
      const moved = await movePanel(current);
      await page.waitForTimeout(15_000);
      const pressed = Date.now();
      await page.getByTestId('sign-in').click();
      await page.getByTestId('desktop-main').waitFor({ timeout: 20_000 });
      expect(Date.now() - pressed).toBeLessThan(20_000);
      const signIns = (await moved.panel.journal()).filter((entry) => entry.target.includes('/passport/auth/login'));
      expect(signIns).toHaveLength(1);
      await signOut(page);
      await page.close();
    },
    CASE_MS,
  );

  it(
    'is looked for every 10 s by the sign-in form while it says no panel answered',
    async () => {
      const current = started.at(-1) ?? client.panel;
      const page = await openFilledForm();
      // Gone, with nothing behind the links yet: the press finds no panel and says so.
      await stopPanel(current);
      await page.getByTestId('sign-in').click();
      await page.getByTestId('form-error').waitFor();
      await page.locator('[data-testid="not-ready"][data-unreachable]').waitFor();
      // The form asks on its own; once the panel is back elsewhere it stops saying it is unreachable.
      const back = await movePanel(current);
      await page.locator('[data-testid="not-ready"]').waitFor({ state: 'detached', timeout: 30_000 });
      const configs = (await back.panel.journal()).filter((entry) => entry.target.includes('/guest/comm/config'));
      expect(configs.length).toBeGreaterThan(0);
      await page.getByTestId('sign-in').click();
      await page.getByTestId('desktop-main').waitFor({ timeout: 20_000 });
      await signOut(page);
      await page.close();
    },
    CASE_MS,
  );
});
