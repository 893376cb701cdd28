import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { createElement } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { LanguageProvider } from '../../shell/i18n/LanguageProvider';
import { installFakeBackend, type FakeBackend } from '../../test/fakeBackend';
import { PairTvSheet } from './PairTvSheet';
import { authorizeTv, formatCountdown, localUserFromPairing, pairingLink, pairingToken, pasteDigits } from './pairing';

let backend: FakeBackend;

beforeEach(() => {
  backend = installFakeBackend();
});

afterEach(() => {
  cleanup();
  vi.unstubAllGlobals();
  delete window.__PELIO_IPC__;
});

describe('pairing helpers', () => {
  it('writes the link with the first address, or "unknown" without one', () => {
    expect(pairingLink({ addresses: ['10.77.0.1', '10.0.0.2'], port: 38889, code: '123456' })).toBe('pelio://pair?ip=10.77.0.1&port=38889&code=123456');
    expect(pairingLink({ addresses: [], port: 38888, code: '654321' })).toBe('pelio://pair?ip=unknown&port=38888&code=654321');
    expect([300, 61, 9, 0, -3].map(formatCountdown)).toEqual(['5:00', '1:01', '0:09', '0:00', '0:00']);
  });

  it('pastes digits from the first box and focuses the first empty box or the last', () => {
    expect(pasteDigits('code: 1234-5678')).toEqual({ boxes: ['1', '2', '3', '4', '5', '6'], focus: 5 });
    expect(pasteDigits('42')).toEqual({ boxes: ['4', '2', '', '', '', ''], focus: 2 });
    expect(pasteDigits('no digits')).toBeNull();
  });

  it('the TV record carries the token as uuid and subscription token; the phone sends subscribe_token or uuid', () => {
    const record = localUserFromPairing('phone@pelio.test', 'tok-1');
    expect(record).toMatchObject({ email: 'phone@pelio.test', uuid: 'tok-1', subscribe_token: 'tok-1', transfer_enable: 0, banned: false, expired_at: null });
    expect(pairingToken({ subscribe_token: 'sub', uuid: 'u' })).toBe('sub');
    expect(pairingToken({ subscribe_token: '', uuid: 'u' })).toBe('u');
  });

  it('refuses a TV address that is not a plain IPv4 address and a non-JSON-object answer', async () => {
    const fetchImpl = vi.fn(async () => new Response('[]'));
    const body = { code: '123456', token: 't', email: 'e' };
    await expect(authorizeTv({ ip: 'evil.example/x?', port: 38888 }, body, fetchImpl)).rejects.toThrow('not a TV address');
    await expect(authorizeTv({ ip: '10.0.0.1', port: 0 }, body, fetchImpl)).rejects.toThrow('not a TV address');
    expect(fetchImpl).not.toHaveBeenCalled();
    await expect(authorizeTv({ ip: '10.0.0.1', port: 38888 }, body, fetchImpl)).rejects.toThrow('malformed');
    await expect(authorizeTv({ ip: '10.0.0.1', port: 38888 }, body, async () => new Response('配对成功'))).rejects.toThrow();
  });
});

describe('PairTvSheet', () => {
  const user = { email: 'phone@pelio.test', uuid: 'uuid-1', subscribe_token: 'sub-1' };

  function open(onClose = vi.fn()) {
    render(createElement(LanguageProvider, null, createElement(PairTvSheet, { isOpen: true, onClose })));
    return onClose;
  }

  async function typeCode(code: string) {
    await vi.waitFor(() => expect(screen.getByTestId('code-box-0')).toBeTruthy());
    fireEvent.paste(screen.getByTestId('code-boxes'), { clipboardData: { getData: () => code } });
  }

  it('finds the TV, sends the code with the subscription token, and shows the server message on a wrong code', async () => {
    backend.answer('scan_for_tv', { ip: '10.77.0.1', port: 38888 }).answer('check_session', true).answer('get_user_info', user);
    const requests: { url: string; body: unknown }[] = [];
    vi.stubGlobal('fetch', async (url: string, init: RequestInit) => {
      requests.push({ url, body: JSON.parse(String(init.body)) });
      return new Response(JSON.stringify({ success: false, message: '配对码错误' }), { status: 401, headers: { 'Content-Type': 'application/json' } });
    });
    open();
    await typeCode('111222');
    expect(screen.getByTestId('found-tv').textContent).toBe('10.77.0.1');
    await act(async () => screen.getByTestId('authorize').click());
    await vi.waitFor(() => expect(screen.getByTestId('pair-error').textContent).toBe('Wrong pairing code'));
    expect(requests).toEqual([{ url: 'http://10.77.0.1:38888/pairing/authorize', body: { code: '111222', token: 'sub-1', email: 'phone@pelio.test' } }]);
    expect(backend.calls.find((call) => call.cmd === 'scan_for_tv')?.args).toEqual({ timeoutMs: 200 });
  });

  it.each([
    ['a phone that is signed out', (b: FakeBackend) => b.answer('check_session', false), 'Not logged in'],
    ['an unreachable TV', (b: FakeBackend) => b.answer('check_session', true).answer('get_user_info', user), 'network'],
  ])('%s ends in an error and sends nothing it should not', async (_name, script, shown) => {
    backend.answer('scan_for_tv', { ip: '10.77.0.1', port: 38888 });
    script(backend);
    const fetchSpy = vi.fn(async () => {
      throw new TypeError('Failed to fetch');
    });
    vi.stubGlobal('fetch', fetchSpy);
    open();
    await typeCode('123456');
    await act(async () => screen.getByTestId('authorize').click());
    await vi.waitFor(() => expect(screen.getByTestId('pair-error').textContent?.toLowerCase()).toContain(shown.toLowerCase()));
    expect(fetchSpy).toHaveBeenCalledTimes(shown === 'network' ? 1 : 0);
  });

  // Every refusal the TV's server sends, as it sends it (status, type, body): the phone says why in
  // its own language, and offers the boxes again when a new code from the TV can still pair.
  it.each([
    [401, 'application/json', '{"success":false,"message":"配对码错误","reason":"wrong_code"}', 'Falscher Kopplungscode', 'input'],
    [429, 'application/json', '{"success":false,"message":"配对码错误次数过多","reason":"code_spent"}', 'In diesem Netzwerk wurden zu viele falsche Codes eingegeben. Geben Sie den neuen Code ein, den der Fernseher zeigt.', 'input'],
    [409, 'application/json', '{"success":false,"message":"配对码已更换","reason":"code_changed"}', 'Der Fernseher zeigt jetzt einen neuen Code. Geben Sie den Code vom Fernseher ein.', 'input'],
    [429, 'application/json', '{"success":false,"message":"此设备配对码错误次数过多","reason":"address_refused"}', 'Zu viele falsche Codes von diesem Gerät. Starten Sie die Kopplung auf dem Fernseher neu.', 'error'],
    [410, 'text/plain; charset=UTF-8', '会话已过期', 'Die Kopplung auf dem Fernseher ist beendet. Starten Sie sie auf dem Fernseher neu.', 'error'],
    [404, 'text/plain; charset=UTF-8', '无活动会话', 'Die Kopplung auf dem Fernseher ist beendet. Starten Sie sie auf dem Fernseher neu.', 'error'],
    [400, 'text/plain; charset=UTF-8', '无效的请求格式', 'Der Fernseher hat die Anfrage nicht angenommen.', 'error'],
    // A reason this phone does not know, from a newer TV: no raw text on screen.
    [429, 'application/json', '{"success":false,"message":"未知","reason":"something_new"}', 'Kopplung fehlgeschlagen', 'error'],
  ])('a %s answer (%s) reads in the chosen language', async (status, type, body, shown, state) => {
    localStorage.setItem('Pelio-language', 'de');
    try {
      backend.answer('scan_for_tv', { ip: '10.77.0.1', port: 38888 }).answer('check_session', true).answer('get_user_info', user);
      vi.stubGlobal('fetch', async () => new Response(body, { status, headers: { 'Content-Type': type } }));
      open();
      await typeCode('111222');
      await act(async () => screen.getByTestId('authorize').click());
      await vi.waitFor(() => expect(screen.getByTestId('pair-tv-sheet').dataset.state).toBe(state));
      expect(screen.getByTestId('pair-error').textContent).toBe(shown);
      if (state === 'input') expect((screen.getByTestId('code-box-0') as HTMLInputElement).value).toBe('');
    } finally {
      localStorage.removeItem('Pelio-language');
    }
  });

  it('the first box takes the focus after the scan only when no box has it', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    try {
      backend.answer('scan_for_tv', { ip: '10.77.0.1', port: 38888 });
      open();
      await vi.waitFor(() => expect(screen.getByTestId('code-box-3')).toBeTruthy());
      // The user is in the fourth box before the first-focus timer fires: it stays there, and
      // the digit typed goes where the user put it.
      screen.getByTestId('code-box-3').focus();
      await act(async () => vi.advanceTimersByTime(200));
      expect(document.activeElement).toBe(screen.getByTestId('code-box-3'));
      fireEvent.change(document.activeElement!, { target: { value: '7' } });
      expect((screen.getByTestId('code-box-3') as HTMLInputElement).value).toBe('7');
      expect((screen.getByTestId('code-box-0') as HTMLInputElement).value).toBe('');
    } finally {
      vi.useRealTimers();
    }
    cleanup();
    // With no box focused, the first one gets it.
    backend.answer('scan_for_tv', { ip: '10.77.0.1', port: 38888 });
    open();
    await vi.waitFor(() => expect(document.activeElement).toBe(screen.getByTestId('code-box-0')));
  });

  it('without a TV on the network offers a new scan', async () => {
    backend.answer('scan_for_tv', null);
    open();
    await vi.waitFor(() => expect(screen.getByTestId('pair-tv-sheet').dataset.state).toBe('error'));
    backend.answer('scan_for_tv', { ip: '10.77.0.9', port: 38888 });
    await act(async () => screen.getByTestId('rescan').click());
    await vi.waitFor(() => expect(screen.getByTestId('found-tv').textContent).toBe('10.77.0.9'));
  });
});
