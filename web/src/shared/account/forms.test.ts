import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { createElement, type ReactNode } from 'react';
import { MotionGlobalConfig } from 'motion/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { LanguageProvider } from '../../shell/i18n/LanguageProvider';
import { deferred, flush, installFakeBackend, type FakeBackend } from '../../test/fakeBackend';
import { OssConfigProvider, useOssConfig } from '../OssConfig';
import { resetOssInitForTests } from '../useOssInit';
import { AccountFormLayout } from './AccountFormLayout';
import { composeEmail, stripAt, suffixList } from './emailAddress';
import { createBodies, releaseBatch, stepBodies } from './fallingFlags';
import { LoginForm, RegisterForm } from './Forms';
import { clearSessionEnded, markSessionEnded, sessionEndOf, type SessionEndReason } from './sessionEnd';

let backend: FakeBackend;
const user = { email: 'new@pelio.test', uuid: 'u-9' };

function Seed({ config, children }: { config: object | null; children?: ReactNode }) {
  const { config: held, setConfig } = useOssConfig();
  if (config && !held) setConfig(config as never);
  return held || !config ? children : null;
}

function show(element: ReactNode, config: object | null = { bestApi: 'http://127.0.0.1:1', emailWhitelistSuffix: null }) {
  return render(createElement(LanguageProvider, null, createElement(OssConfigProvider, null, createElement(Seed, { config }, element))));
}

const type = (testId: string, value: string) => fireEvent.change(screen.getByTestId(testId), { target: { value } });
const press = (testId: string) => act(() => void fireEvent.click(screen.getByTestId(testId)));

// Steps replace each other at once; the tests are about what the forms send and show.
MotionGlobalConfig.skipAnimations = true;

beforeEach(() => {
  localStorage.setItem('Pelio-language', 'en');
  backend = installFakeBackend();
  resetOssInitForTests();
});

afterEach(() => {
  cleanup();
  vi.useRealTimers();
  clearSessionEnded();
  delete window.__PELIO_IPC__;
});

describe('e-mail suffix rule', () => {
  it.each([
    ['alice', 'pelio.test', 'alice@pelio.test'],
    ['alice', '@mail.test', 'alice@mail.test'],
    ['', 'pelio.test', ''],
  ])('%j with %j gives %j', (name, suffix, address) => {
    expect(composeEmail(name, suffix)).toBe(address);
  });

  it('strips every "@" from the name and reads only text suffixes', () => {
    expect(stripAt('a@li@ce')).toBe('alice');
    expect(suffixList(['pelio.test', '@mail.test', '', 3, null])).toEqual(['pelio.test', '@mail.test']);
    expect(suffixList('pelio.test')).toEqual([]);
    expect(suffixList(null)).toEqual([]);
  });

  it('composes the address in the registration form and keeps "next" off for an empty name', async () => {
    show(createElement(RegisterForm, { onSuccess: vi.fn() }), { bestApi: 'http://127.0.0.1:1', emailWhitelistSuffix: ['pelio.test', '@mail.test'] });
    const next = (await screen.findByTestId('next')) as HTMLButtonElement;
    expect(next.disabled).toBe(true);
    type('email-input', 'bo@b');
    expect((screen.getByTestId('email-input') as HTMLInputElement).value).toBe('bob');
    fireEvent.change(screen.getByTestId('email-suffix'), { target: { value: '@mail.test' } });
    press('next');
    await vi.waitFor(() => expect(screen.getByTestId('email-row').textContent).toContain('bob@mail.test'));
  });
});

describe('registration', () => {
  it('starts the 60 s countdown only after the code was sent, and shows 59s a second later', async () => {
    vi.useFakeTimers({ shouldAdvanceTime: false });
    const sent = deferred();
    backend.on('send_email_verify', () => sent.promise);
    show(createElement(RegisterForm, { onSuccess: vi.fn() }));
    type('email-input', 'new@pelio.test');
    press('next');
    await act(() => vi.advanceTimersByTimeAsync(400));
    press('send-code');
    expect(backend.calls.at(-1)).toEqual({ cmd: 'send_email_verify', args: { email: 'new@pelio.test' } });
    expect(screen.getByTestId('send-code').textContent).not.toMatch(/\ds$/);
    await act(async () => {
      sent.resolve(null);
      await flush();
    });
    expect(screen.getByTestId('send-code').textContent).toBe('60s');
    await act(() => vi.advanceTimersByTimeAsync(1000));
    expect(screen.getByTestId('send-code').textContent).toBe('59s');
    expect((screen.getByTestId('send-code') as HTMLButtonElement).disabled).toBe(true);
    await act(() => vi.advanceTimersByTimeAsync(59_000));
    expect((screen.getByTestId('send-code') as HTMLButtonElement).disabled).toBe(false);
  });

  it('a failed code request shows why and starts no countdown', async () => {
    backend.fail('send_email_verify', '{"code":"E4001","category":"network","message":"邮箱已被注册"}');
    show(createElement(RegisterForm, { onSuccess: vi.fn() }));
    type('email-input', 'taken@pelio.test');
    press('next');
    await screen.findByTestId('send-code');
    press('send-code');
    expect((await screen.findByTestId('form-error')).textContent).toBe('邮箱已被注册');
    expect(screen.getByTestId('send-code').textContent).not.toMatch(/\ds$/);
  });

  it('sends a null invitation code when none was typed, and going back empties the password', async () => {
    backend.answer('register', user);
    const onSuccess = vi.fn();
    show(createElement(RegisterForm, { onSuccess }));
    type('email-input', 'new@pelio.test');
    press('next');
    type(await screen.findByTestId('code-input').then(() => 'code-input'), '123456');
    press('next');
    type(await screen.findByTestId('password-input').then(() => 'password-input'), 'secret-1');
    act(() => void fireEvent.click(screen.getByTestId('email-row')));
    await screen.findByTestId('code-input');
    press('next');
    const password = (await screen.findByTestId('password-input')) as HTMLInputElement;
    expect(password.value).toBe('');
    type('password-input', 'secret-2');
    press('create-account');
    await vi.waitFor(() => expect(onSuccess).toHaveBeenCalledWith(user));
    expect(backend.calls.find((c) => c.cmd === 'register')?.args).toEqual({
      email: 'new@pelio.test',
      password: 'secret-2',
      emailCode: '123456',
      inviteCode: null,
    });
  });
});

describe('sign-in', () => {
  it('keeps the fields and shows the failure, or the fallback text', async () => {
    backend.fail('login', '');
    show(createElement(LoginForm, { onSuccess: vi.fn(), onForgotPassword: vi.fn() }));
    type('email-input', 'demo@pelio.test');
    press('next');
    await screen.findByTestId('password-input');
    type('password-input', 'wrong');
    press('sign-in');
    expect((await screen.findByTestId('form-error')).textContent).toBe('Login failed, please try again');
    expect((screen.getByTestId('password-input') as HTMLInputElement).value).toBe('wrong');
  });

  it('without a reachable panel says so and sends nothing', async () => {
    backend.on('init_oss_config', () => new Promise(() => {}));
    show(createElement(LoginForm, { onSuccess: vi.fn(), onForgotPassword: vi.fn() }), null);
    expect((await screen.findByTestId('not-ready')).textContent).toBe('Loading the configuration, please wait...');
    type('email-input', 'demo@pelio.test');
    act(() => void fireEvent.submit(screen.getByTestId('email-input').closest('form')!));
    expect((await screen.findByTestId('form-error')).textContent).toBe('Loading the configuration, please wait...');
    expect(backend.names()).toEqual(['init_oss_config']);
  });

  it('keeps the keys typed after Next without a panel out of the address, and goes on once it answers', async () => {
    const answered = deferred<object>();
    backend.on('init_oss_config', () => answered.promise);
    show(createElement(LoginForm, { onSuccess: vi.fn(), onForgotPassword: vi.fn() }), null);
    await screen.findByTestId('not-ready');
    type('email-input', 'demo@pelio.test');
    act(() => void fireEvent.submit(screen.getByTestId('email-input').closest('form')!));
    const field = screen.getByTestId('email-input') as HTMLInputElement;
    // The password the user goes on typing: the held address takes none of it.
    expect(field.readOnly).toBe(true);
    expect(field.getAttribute('aria-busy')).toBe('true');
    await act(async () => {
      answered.resolve({ bestApi: 'http://127.0.0.1:1', emailWhitelistSuffix: null });
      await flush();
    });
    await screen.findByTestId('password-input');
    expect(screen.queryByTestId('email-input')).toBeNull();
  });

  it('gives the address back to the user who clicks into it while Next waits', async () => {
    backend.on('init_oss_config', () => new Promise(() => {}));
    show(createElement(LoginForm, { onSuccess: vi.fn(), onForgotPassword: vi.fn() }), null);
    await screen.findByTestId('not-ready');
    type('email-input', 'demo@pelio.test');
    act(() => void fireEvent.submit(screen.getByTestId('email-input').closest('form')!));
    act(() => void fireEvent.pointerDown(screen.getByTestId('email-input')));
    expect((screen.getByTestId('email-input') as HTMLInputElement).readOnly).toBe(false);
  });
});

describe('a session the panel ended', () => {
  // The code the back end gave the panel's answer decides; a text that reads like the panel's
  // refusal under another code is no end of the session.
  it.each<[string, unknown, SessionEndReason | null]>([
    ['an expired session', '{"code":"E4005","category":"network","message":"Session expired","details":null}', { kind: 'expired' }],
    ['an expired session as a record', { code: 'E4005', category: 'network', message: '' }, { kind: 'expired' }],
    ['a banned account', '{"code":"E4004","category":"network","message":"该账户已被停止使用"}', { kind: 'refused', message: '该账户已被停止使用' }],
    ['an account refused without a text', '{"code":"E4004","category":"network","message":"  "}', { kind: 'expired' }],
    ['the panel\'s text wrapped under another code', '{"code":"E3003","category":"runtime","message":"未登录或登陆已过期"}', null],
    ['a plain text that says expired', '登录已过期', null],
    ['a server error that says expired', '{"code":"E4003","category":"network","message":"服务器错误: 会话过期"}', null],
    ['an empty failure', '', null],
    ['an exception', new Error('未登录'), null],
  ])('%s: the reason to show, if the session ended', (_name, failure, reason) => {
    expect(sessionEndOf(failure)).toEqual(reason);
  });

  it('the sign-in form says why until a sign-in failure has something newer to say', async () => {
    act(() => markSessionEnded({ kind: 'expired' }));
    backend.fail('login', '{"code":"E3003","category":"runtime","message":"邮箱或密码错误"}');
    show(createElement(LoginForm, { onSuccess: vi.fn(), onForgotPassword: vi.fn() }));
    const notice = await screen.findByTestId('session-end-notice');
    expect(notice.getAttribute('role')).toBe('status');
    expect(notice.textContent).toBe('Your session has ended. Please sign in again.');
    expect(screen.queryByTestId('form-error')).toBeNull();
    type('email-input', 'demo@pelio.test');
    press('next');
    await screen.findByTestId('password-input');
    type('password-input', 'wrong');
    press('sign-in');
    // The panel's Chinese refusal is one the client knows: it reads in the page's language.
    expect((await screen.findByTestId('form-error')).textContent).toBe('Wrong email or password');
    expect(screen.queryByTestId('session-end-notice')).toBeNull();
  });

  it.each([
    ['a panel that cannot be reached', '{"code":"E3003","category":"runtime","message":"HTTP request failed: 无法连接到服务器"}', 'The account server cannot be reached: the connection failed. Check your internet connection and try again.'],
    ['a sign-in that timed out', '{"code":"E3003","category":"runtime","message":"Network unavailable"}', 'The network is slow, please try again later'],
    ['a refusal the client does not know', '{"code":"E3003","category":"runtime","message":"<i>自定义拒绝</i>"}', '<i>自定义拒绝</i>'],
    ['a failure without a text', '{"code":"E3003","category":"runtime","message":""}', 'Login failed, please try again'],
  ])('a failed sign-in names its cause: %s', async (_name, failure, shown) => {
    backend.fail('login', failure);
    show(createElement(LoginForm, { onSuccess: vi.fn(), onForgotPassword: vi.fn() }));
    type('email-input', 'demo@pelio.test');
    press('next');
    await screen.findByTestId('password-input');
    type('password-input', 'pelio-demo-2026');
    press('sign-in');
    const error = await screen.findByTestId('form-error');
    expect(error.textContent).toBe(shown);
    expect(error.querySelector('i')).toBeNull();
  });

  it("shows the panel's own refusal as text, and nothing once forgotten", async () => {
    act(() => markSessionEnded({ kind: 'refused', message: '<b>该账户已被停止使用</b>' }));
    show(createElement(LoginForm, { onSuccess: vi.fn(), onForgotPassword: vi.fn() }));
    const notice = await screen.findByTestId('session-end-notice');
    expect(notice.textContent).toBe('<b>该账户已被停止使用</b>');
    expect(notice.querySelector('b')).toBeNull();
    act(() => clearSessionEnded());
    expect(screen.queryByTestId('session-end-notice')).toBeNull();
  });
});

describe('side panel', () => {
  it.each([
    [1, 'static'],
    [2, 'falling-flags'],
    ['two', 'static'],
  ])('answer %j shows the %s panel', async (answer, panel) => {
    backend.answer('get_auth_right_ui_variant', answer).answer('get_platform_info', { platform: 'desktop', os: 'linux' });
    render(createElement(AccountFormLayout, null, 'form'));
    await act(() => flush());
    expect(document.querySelector('[data-side-panel]')!.getAttribute('data-side-panel')).toBe(panel);
  });

  it('keeps the falling flags inside the panel and lets them come to rest on the floor', () => {
    let seed = 7;
    const random = () => ((seed = (seed * 16807) % 2147483647) / 2147483647);
    const bodies = createBodies(40, 300, random);
    let next = 8;
    for (let frame = 0; frame < 1200; frame += 1) {
      if (frame % 48 === 0 && next < bodies.length) next = releaseBatch(bodies, next, 300, random);
      stepBodies(bodies, 300, 400);
    }
    expect(bodies.every((b) => b.active)).toBe(true);
    for (const body of bodies) {
      expect(body.x).toBeGreaterThanOrEqual(body.r - 1e-9);
      expect(body.x).toBeLessThanOrEqual(300 - body.r + 1e-9);
      expect(body.y).toBeLessThanOrEqual(400 - body.r + 1e-9);
      expect(Number.isFinite(body.y)).toBe(true);
    }
    const resting = bodies.filter((b) => Math.abs(b.y - b.oldY) < 0.5).length;
    expect(resting).toBeGreaterThan(25);
  });
});
