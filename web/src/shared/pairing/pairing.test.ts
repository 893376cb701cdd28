import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { createElement } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { LanguageProvider } from '../../shell/i18n/LanguageProvider';
import { installFakeBackend, type FakeBackend } from '../../test/fakeBackend';
import { PairTvSheet } from './PairTvSheet';
import { expiryKnown, formatExpiry, trafficFigures } from '../format';
import { formatCountdown, localUserFromPairing, pairingLink, pairingToken, parsePairingLink, pasteDigits, type PairingTarget } from './pairing';

// The camera stands in as two buttons: one reads a QR text, one fails as a camera that cannot be
// used does (jsdom has no camera; the real one reads the TV's image in the end-to-end test).
const qrText = { value: '' };
vi.mock('./QrScanner', async () => {
  const { parsePairingLink: parse } = await import('./pairing');
  return {
    QrScanner: ({ onLink, onFailure }: { onLink: (target: PairingTarget) => void; onFailure: () => void }) =>
      createElement(
        'div',
        null,
        createElement('button', { 'data-testid': 'camera-reads', onClick: () => { const target = parse(qrText.value); if (target) onLink(target); } }),
        createElement('button', { 'data-testid': 'camera-fails', onClick: onFailure }),
      ),
  };
});

let backend: FakeBackend;
const SECRET = 'Sx3kQm0vYb7LwPq2RtZa9A';

beforeEach(() => {
  backend = installFakeBackend();
});

afterEach(() => {
  cleanup();
  vi.unstubAllGlobals();
  delete window.__PELIO_IPC__;
});

describe('pairing helpers', () => {
  it('writes the link with the first address, or "unknown" without one, and the secret of the image', () => {
    expect(pairingLink({ addresses: ['10.77.0.1', '10.0.0.2'], port: 38888, linkSecret: SECRET })).toBe(`pelio://pair?ip=10.77.0.1&port=38888&secret=${SECRET}`);
    expect(pairingLink({ addresses: [], port: 38888, linkSecret: SECRET })).toBe(`pelio://pair?ip=unknown&port=38888&secret=${SECRET}`);
    expect(parsePairingLink(pairingLink({ addresses: ['10.77.0.1'], port: 38888, linkSecret: SECRET }))).toEqual({ ip: '10.77.0.1', port: 38888, secret: SECRET });
    expect([300, 61, 9, 0, -3].map(formatCountdown)).toEqual(['5:00', '1:01', '0:09', '0:00', '0:00']);
  });

  // Any QR image may come before the camera: only the TV's pairing link, whole, is taken.
  it.each([
    ['another scheme', `https://pair?ip=10.77.0.1&port=38888&secret=${SECRET}`],
    ['no secret', 'pelio://pair?ip=10.77.0.1&port=38888&code=123456'],
    ['a short secret', 'pelio://pair?ip=10.77.0.1&port=38888&secret=abc'],
    ['a secret outside the alphabet', `pelio://pair?ip=10.77.0.1&port=38888&secret=${SECRET.slice(0, 21)}+`],
    ['an address that is a name', `pelio://pair?ip=evil.example&port=38888&secret=${SECRET}`],
    ['an octet above 255', `pelio://pair?ip=10.77.0.256&port=38888&secret=${SECRET}`],
    ['the address "unknown"', `pelio://pair?ip=unknown&port=38888&secret=${SECRET}`],
    ['port 0', `pelio://pair?ip=10.77.0.1&port=0&secret=${SECRET}`],
    ['port 65536', `pelio://pair?ip=10.77.0.1&port=65536&secret=${SECRET}`],
    ['a port with a sign', `pelio://pair?ip=10.77.0.1&port=+38888&secret=${SECRET}`],
  ])('refuses %s', (_what, text) => {
    expect(parsePairingLink(text)).toBeNull();
  });

  it('pastes digits from the first box and focuses the first empty box or the last', () => {
    expect(pasteDigits('code: 1234-5678')).toEqual({ boxes: ['1', '2', '3', '4', '5', '6'], focus: 5 });
    expect(pasteDigits('42')).toEqual({ boxes: ['4', '2', '', '', '', ''], focus: 2 });
    expect(pasteDigits('no digits')).toBeNull();
  });

  it('the TV record carries the token as uuid and subscription token; the phone sends subscribe_token or uuid', () => {
    const record = localUserFromPairing('phone@pelio.test', 'tok-1');
    expect(record).toMatchObject({ email: 'phone@pelio.test', uuid: 'tok-1', subscribe_token: 'tok-1', banned: false });
    // The account's figures are not known to a TV that holds no session: none reads as a number.
    expect(trafficFigures(record)).toEqual({ used: null, total: null, remaining: null, percent: null });
    expect(expiryKnown(record)).toBe(false);
    expect(formatExpiry(record.expired_at, 'ru')).toBe('Неизвестно');
    expect(pairingToken({ subscribe_token: 'sub', uuid: 'u' })).toBe('sub');
    expect(pairingToken({ subscribe_token: '', uuid: 'u' })).toBe('u');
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

  it('finds the TV and has the back end pair with the typed code; the page itself sends nothing to the TV', async () => {
    backend
      .answer('scan_for_tv', { ip: '10.77.0.1', port: 38888 })
      .answer('check_session', true)
      .answer('get_user_info', user)
      .answer('pair_with_tv', { success: false, reason: 'not_confirmed' });
    const fetchSpy = vi.fn();
    vi.stubGlobal('fetch', fetchSpy);
    open();
    await typeCode('111222');
    expect(screen.getByTestId('found-tv').textContent).toBe('10.77.0.1');
    await act(async () => screen.getByTestId('authorize').click());
    await vi.waitFor(() =>
      expect(screen.getByTestId('pair-error').textContent).toBe("The TV did not accept this code. Check the code on the TV and enter it again, or scan the TV's QR code."),
    );
    expect(screen.getByTestId('pair-tv-sheet').dataset.state).toBe('input');
    expect(backend.calls.filter((call) => call.cmd === 'pair_with_tv').map((call) => call.args)).toEqual([
      { ip: '10.77.0.1', port: 38888, kind: 'code', secret: '111222', token: 'sub-1', email: 'phone@pelio.test' },
    ]);
    expect(fetchSpy).not.toHaveBeenCalled();
    expect(backend.calls.find((call) => call.cmd === 'scan_for_tv')?.args).toEqual({ timeoutMs: 200 });

    backend.answer('pair_with_tv', { success: true });
    await typeCode('111223');
    await act(async () => screen.getByTestId('authorize').click());
    await vi.waitFor(() => expect(screen.getByTestId('pair-tv-sheet').dataset.state).toBe('success'));
  });

  it.each([
    ['a phone that is signed out', (b: FakeBackend) => b.answer('check_session', false), 'Not logged in'],
    ['a failed call', (b: FakeBackend) => b.answer('check_session', true).answer('get_user_info', user).fail('pair_with_tv', 'PAIRING_BAD_ARGUMENT: x'), 'network'],
  ])('%s ends in an error and sends nothing it should not', async (_name, script, shown) => {
    backend.answer('scan_for_tv', { ip: '10.77.0.1', port: 38888 });
    script(backend);
    open();
    await typeCode('123456');
    await act(async () => screen.getByTestId('authorize').click());
    await vi.waitFor(() => expect(screen.getByTestId('pair-error').textContent?.toLowerCase()).toContain(shown.toLowerCase()));
    expect(backend.names().filter((name) => name === 'pair_with_tv')).toHaveLength(shown === 'network' ? 1 : 0);
  });

  // Every reason the back end gives: the phone says why in its own language, and offers the boxes
  // again when the code the TV shows now can still pair.
  it.each([
    ['not_confirmed', 'Der Fernseher hat diesen Code nicht angenommen. Prüfen Sie den Code auf dem Fernseher und geben Sie ihn erneut ein, oder scannen Sie den QR-Code des Fernsehers.', 'input'],
    ['code_spent', 'In diesem Netzwerk wurden zu viele falsche Codes eingegeben. Geben Sie den neuen Code ein, den der Fernseher zeigt, oder scannen Sie den QR-Code des Fernsehers.', 'input'],
    ['code_changed', 'Der Fernseher zeigt jetzt einen neuen Code. Geben Sie den Code vom Fernseher ein.', 'input'],
    ['address_refused', 'Zu viele falsche Codes von diesem Gerät. Scannen Sie stattdessen den QR-Code des Fernsehers.', 'error'],
    // The TV takes no typed code at all any more: no boxes to type again, the QR image is the way.
    ['code_closed', 'Der Fernseher nimmt keinen eingegebenen Code mehr an: Es wurden zu viele falsche Codes eingegeben. Scannen Sie stattdessen den QR-Code des Fernsehers.', 'error'],
    ['session_gone', 'Die Kopplung auf dem Fernseher ist beendet. Starten Sie sie auf dem Fernseher neu.', 'error'],
    ['refused', 'Der Fernseher hat die Anfrage nicht angenommen.', 'error'],
    ['unreachable', 'Netzwerkfehler, WLAN-Verbindung prüfen', 'error'],
    // A reason this page does not know: no raw text on screen.
    ['something_new', 'Kopplung fehlgeschlagen', 'error'],
  ])('the reason %s reads in the chosen language', async (reason, shown, state) => {
    localStorage.setItem('Pelio-language', 'de');
    try {
      backend
        .answer('scan_for_tv', { ip: '10.77.0.1', port: 38888 })
        .answer('check_session', true)
        .answer('get_user_info', user)
        .answer('pair_with_tv', { success: false, reason });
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

  // The TV's QR image names the TV and carries its secret: no scan hit is needed, no code is typed.
  it('pairs through the QR image with its secret, and words its refusals for the image', async () => {
    backend.answer('scan_for_tv', null).answer('check_session', true).answer('get_user_info', user).answer('pair_with_tv', { success: false, reason: 'not_confirmed' });
    open();
    await vi.waitFor(() => expect(screen.getByTestId('pair-tv-sheet').dataset.state).toBe('error'));
    await act(async () => screen.getByTestId('scan-qr').click());
    expect(screen.getByTestId('pair-tv-sheet').dataset.state).toBe('camera');
    // A QR image of something else is passed over.
    qrText.value = 'https://example.com/';
    await act(async () => screen.getByTestId('camera-reads').click());
    expect(backend.names()).not.toContain('pair_with_tv');
    qrText.value = `pelio://pair?ip=10.77.0.5&port=38888&secret=${SECRET}`;
    await act(async () => screen.getByTestId('camera-reads').click());
    await vi.waitFor(() => expect(screen.getByTestId('pair-error').textContent).toBe('The TV did not accept this QR code. Scan the QR code the TV shows now.'));
    expect(screen.getByTestId('pair-tv-sheet').dataset.state).toBe('error');
    expect(backend.calls.filter((call) => call.cmd === 'pair_with_tv').map((call) => call.args)).toEqual([
      { ip: '10.77.0.5', port: 38888, kind: 'link', secret: SECRET, token: 'sub-1', email: 'phone@pelio.test' },
    ]);

    backend.answer('pair_with_tv', { success: true });
    await act(async () => screen.getByTestId('scan-qr').click());
    await act(async () => screen.getByTestId('camera-reads').click());
    await vi.waitFor(() => expect(screen.getByTestId('pair-tv-sheet').dataset.state).toBe('success'));
  });

  // A phone behind a port forward found the TV at the forward's address; the image names the TV's
  // own address, out of that phone's reach. Both go to the back end, which tries the scan's first.
  it('hands the back end the address where the scan found the TV beside the one the image names', async () => {
    backend
      .answer('scan_for_tv', { ip: '10.78.0.1', port: 38888 })
      .answer('check_session', true)
      .answer('get_user_info', user)
      .answer('pair_with_tv', { success: false, reason: 'unreachable' });
    open();
    await vi.waitFor(() => expect(screen.getByTestId('found-tv').textContent).toBe('10.78.0.1'));
    await act(async () => screen.getByTestId('scan-qr').click());
    qrText.value = `pelio://pair?ip=10.77.0.1&port=38888&secret=${SECRET}`;
    await act(async () => screen.getByTestId('camera-reads').click());
    await vi.waitFor(() => expect(screen.getByTestId('pair-error').textContent).toBe('Network error, check WiFi connection'));
    expect(backend.calls.filter((call) => call.cmd === 'pair_with_tv').map((call) => call.args)).toEqual([
      { ip: '10.77.0.1', port: 38888, kind: 'link', secret: SECRET, token: 'sub-1', email: 'phone@pelio.test', foundIp: '10.78.0.1', foundPort: 38888 },
    ]);
  });

  it('a camera that cannot be used says so and leaves the typed code', async () => {
    backend.answer('scan_for_tv', { ip: '10.77.0.1', port: 38888 });
    open();
    await vi.waitFor(() => expect(screen.getByTestId('scan-qr')).toBeTruthy());
    await act(async () => screen.getByTestId('scan-qr').click());
    await act(async () => screen.getByTestId('camera-fails').click());
    expect(screen.getByTestId('pair-tv-sheet').dataset.state).toBe('input');
    expect(screen.getByTestId('pair-error').textContent).toBe('The camera cannot be used. Allow access to the camera, or enter the code shown on the TV.');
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
