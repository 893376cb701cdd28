// The account panel's side of the client, answered in the page's bridge route for as long as
// the back end has no account commands of its own: a demo account, registration with an e-mail
// code, the session and the subscription download (which writes the test subscription where
// the back end reads it, so the node list, the core and the connection are the real ones).

import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

import type { BrowserContext, Route } from 'playwright-core';

export const DEMO_ACCOUNT = { email: 'demo@pelio.test', password: 'demo-password-1' };

export interface AccountDouble {
  signedIn: () => boolean;
  /** The last e-mail code "sent" per address. */
  codes: Map<string, string>;
  calls: string[];
}

const userRecord = (email: string) => ({
  email,
  transfer_enable: 107_374_182_400,
  upload_traffic: 1_073_741_824,
  download_traffic: 5_368_709_120,
  expired_at: 1_893_456_000,
  plan_id: 1,
  balance: 0,
  commission_balance: 0,
  uuid: `uuid-${email.split('@')[0]}`,
  banned: false,
  reset_day: 12,
  plan_name: 'Standard',
});

const appError = (code: string, message: string) => JSON.stringify({ code, category: 'network', message, details: null, timestamp: 0 });

export type CommandHandler = (args: Record<string, string>) => unknown;

/**
 * Answers the named commands in the page's bridge route; others fall through to the routes
 * registered before (and at last the back end). A handler that throws fails the command with
 * the thrown text. Routes registered later are asked first.
 */
export async function answerCommands(
  context: BrowserContext,
  handlers: Record<string, CommandHandler>,
  onCall: (cmd: string, args: Record<string, string>) => void = () => undefined,
): Promise<void> {
  await context.route('**/__bridge/invoke', async (route: Route) => {
    const body = JSON.parse(route.request().postData() ?? '{}') as { cmd?: string; args?: Record<string, string> };
    const handler = body.cmd ? handlers[body.cmd] : undefined;
    if (!handler) return route.fallback();
    onCall(body.cmd!, body.args ?? {});
    let answer: unknown;
    try {
      answer = { ok: handler(body.args ?? {}) };
    } catch (error) {
      answer = { error: String(error) };
    }
    return route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(answer) });
  });
}

export async function installAccountDouble(
  context: BrowserContext,
  appDataDir: string,
  subscription: string,
): Promise<AccountDouble> {
  const accounts = new Map<string, string>([[DEMO_ACCOUNT.email, DEMO_ACCOUNT.password]]);
  const codes = new Map<string, string>();
  const calls: string[] = [];
  let session: string | null = null;
  let codeCounter = 100000;

  const handlers: Record<string, (args: Record<string, string>) => unknown> = {
    has_credentials: () => session !== null,
    init_oss_config: () => ({
      bestApi: 'http://127.0.0.1:9/api',
      apiPath: '/api/v1',
      crispId: '',
      inviteCode: '',
      isEmailVerify: true,
      isInviteForce: false,
      emailWhitelistSuffix: null,
      appDescription: '',
      appUrl: '',
      version: null,
      download: null,
      notes: null,
      uiControl: null,
    }),
    login: ({ email, password }) => {
      if (accounts.get(email) !== password) throw appError('E4001', '邮箱或密码错误');
      session = email;
      return userRecord(email);
    },
    send_email_verify: ({ email }) => {
      codeCounter += 1;
      codes.set(email, String(codeCounter));
      return null;
    },
    register: ({ email, password, emailCode }) => {
      if (accounts.has(email)) throw appError('E4002', '邮箱已被注册');
      if (codes.get(email) !== emailCode) throw appError('E4003', '邮箱验证码有误');
      accounts.set(email, password);
      session = email;
      return userRecord(email);
    },
    get_user_info: () => {
      if (session === null) throw appError('E4005', '未登录或登陆已过期');
      return userRecord(session);
    },
    fetch_and_save_subscription: () => {
      if (session === null) throw appError('E4005', '未登录或登陆已过期');
      mkdirSync(appDataDir, { recursive: true });
      writeFileSync(join(appDataDir, 'sub.yaml'), subscription, { mode: 0o600 });
      return userRecord(session);
    },
    start_user_refresh: () => null,
    preload_user_data: () => null,
    logout: () => {
      session = null;
      return null;
    },
  };

  await answerCommands(context, handlers, (cmd) => calls.push(cmd));
  return { signedIn: () => session !== null, codes, calls };
}
