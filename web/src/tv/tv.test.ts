import { act, cleanup, render, screen } from '@testing-library/react';
import { createElement, useEffect } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { LanguageProvider } from '../shell/i18n/LanguageProvider';
import { flush, installFakeBackend, type FakeBackend } from '../test/fakeBackend';
import { actionOfKey, arrowLeavesField, directionScore, moveFocus, pickInDirection, useTVKeyNavigation, type Box, type Direction } from './keyNavigation';
import { ConfigInvalidNotice, tvScale } from './TVApp';
import { ToastProvider } from '../shared/toast/ToastProvider';
import { lookupText, translations } from '../shell/i18n/translations';
import { TVPairingView } from './TVPairingView';
import { nextTvLanguage } from './TVSettingsScreen';
import { daysLeft, formatConnectionTime, formatTvBytes } from './tvFormat';
import { delayBadge, TVCountriesScreen } from './TVCountriesScreen';
import { TVFocusProvider, useTVFocus } from './focus';
import { subscriptionEvents } from '../shared/subscriptionEvents';
import { SubscriptionProvider } from '../shared/SubscriptionProvider';
import { resetDelayCacheForTests } from '../shared/connection/delayCache';

let backend: FakeBackend;

beforeEach(() => {
  backend = installFakeBackend();
});

afterEach(() => {
  cleanup();
  vi.useRealTimers();
  delete window.__PELIO_IPC__;
  document.body.innerHTML = '';
});

const box = (left: number, top: number, width = 100, height = 100): Box => ({ left, top, right: left + width, bottom: top + height });

describe('spatial focus', () => {
  const from = box(500, 500);
  it.each<[Direction, Box, number | null, string]>([
    ['right', box(650, 500), 50, 'straight ahead: only the gap'],
    ['right', box(650, 560), 80, 'gap plus half the vertical offset of the centres'],
    ['right', box(596, 500), -4, 'an overlap of up to 5 px still lies to the right'],
    ['right', box(594, 500), null, 'an overlap of 6 px does not'],
    ['left', box(300, 500), 100, 'left: the gap to the right edge'],
    ['up', box(500, 300, 100, 150), 50, 'up: the gap to the bottom edge'],
    ['down', box(700, 700), 200, 'down: gap 100 plus half the horizontal offset of 200'],
    ['up', box(500, 700), null, 'a box below is not up'],
  ])('%s to %j scores %s (%s)', (direction, to, score) => {
    expect(directionScore(direction, from, to)).toBe(score);
  });

  it('picks the lowest score, the earlier element on a tie, and nothing when none lies that way', () => {
    // A near box far off the axis loses to a farther one on it: 10 + 0.5 * 300 > 100 + 0.
    expect(pickInDirection('right', from, [box(610, 800), box(700, 500)])).toBe(1);
    expect(pickInDirection('right', from, [box(700, 450), box(700, 550)])).toBe(0);
    expect(pickInDirection('left', from, [box(700, 500), box(900, 500)])).toBe(-1);
  });

  function grid() {
    // Two rows of three cards and one hidden and one disabled card that must never win.
    const cards = [
      ['a', box(0, 0)],
      ['b', box(200, 0)],
      ['c', box(400, 0)],
      ['d', box(0, 200)],
      ['e', box(200, 200)],
      ['f', box(400, 200)],
      ['hidden', box(200, 100, 100, 50)],
      ['off', box(300, 0)],
    ] as const;
    for (const [name, rect] of cards) {
      const element = document.createElement('button');
      element.dataset.tvFocusable = '';
      element.dataset.focusKey = name;
      if (name === 'hidden') element.style.display = 'none';
      if (name === 'off') element.dataset.tvDisabled = '';
      element.getBoundingClientRect = () => ({ ...rect, x: rect.left, y: rect.top, width: 100, height: 100, toJSON: () => rect }) as DOMRect;
      document.body.append(element);
    }
    const key = () => (document.activeElement as HTMLElement | null)?.dataset.focusKey;
    return key;
  }

  it('moves between the marked elements, skipping hidden and disabled ones, and stays at the edge', () => {
    const focused = grid();
    moveFocus('right');
    expect(focused()).toBe('a');
    moveFocus('right');
    expect(focused()).toBe('b');
    moveFocus('down');
    expect(focused()).toBe('e');
    moveFocus('right');
    expect(focused()).toBe('f');
    moveFocus('right');
    expect(focused()).toBe('f');
    moveFocus('up');
    expect(focused()).toBe('c');
    moveFocus('up');
    expect(focused()).toBe('c');
  });

  /** A key pressed where the focus is, as a remote's press arrives. */
  const press = (key: string) => {
    const event = new KeyboardEvent('keydown', { key, cancelable: true, bubbles: true });
    (document.activeElement ?? window).dispatchEvent(event);
    return event;
  };

  it('arrow keys move the focus, text fields keep their keys, OK clicks, BACK calls back', async () => {
    const focused = grid();
    const clicked = vi.fn();
    document.querySelector<HTMLElement>('[data-focus-key="e"]')!.addEventListener('click', clicked);
    const onBack = vi.fn();
    const field = document.createElement('input');
    document.body.append(field);
    function Probe() {
      useTVKeyNavigation({ onBack });
      return null;
    }
    render(createElement(Probe));
    await vi.waitFor(() => expect(focused()).toBe('a'));
    expect(press('ArrowDown').defaultPrevented).toBe(true);
    expect(focused()).toBe('d');
    press('Dpad-right');
    expect(focused()).toBe('e');
    press('Enter');
    expect(clicked).toHaveBeenCalledTimes(1);
    press('GoBack');
    expect(onBack).toHaveBeenCalledTimes(1);
    field.focus();
    const inField = press('ArrowUp');
    expect(inField.defaultPrevented).toBe(false);
    expect(document.activeElement).toBe(field);
    press('Escape');
    expect(onBack).toHaveBeenCalledTimes(1);
  });

  const field = (type: string, value: string, marked = true) => {
    const element = document.createElement(type === 'textarea' ? 'textarea' : 'input');
    if (element instanceof HTMLInputElement) element.type = type;
    element.value = value;
    if (marked) element.dataset.tvFocusable = '';
    document.body.append(element);
    return element;
  };

  // A remote has no Tab: up and down leave a marked one-line field, left and right only from the
  // edge the caret sits at; everything else stays with the field.
  it.each<[string, string, boolean, [number, number] | null, Direction, boolean]>([
    ['text', 'abc', true, [3, 3], 'right', true],
    ['text', 'abc', true, [3, 3], 'left', false],
    ['text', 'abc', true, [0, 0], 'left', true],
    ['text', 'abc', true, [1, 1], 'up', true],
    ['password', 'secret', true, [6, 6], 'down', true],
    ['text', 'abc', true, [0, 3], 'right', false],
    ['text', '', true, [0, 0], 'right', true],
    ['email', 'a@b.c', true, null, 'right', false],
    ['email', 'a@b.c', true, null, 'down', true],
    ['text', 'abc', false, [3, 3], 'down', false],
    ['textarea', 'two\nlines', true, [0, 0], 'down', false],
  ])('a %s field %j (marked: %s, selection %j) leaves on %s: %s', (type, value, marked, selection, direction, leaves) => {
    const element = field(type, value, marked);
    if (selection) (element as HTMLInputElement).setSelectionRange(...selection);
    expect(arrowLeavesField(element, direction)).toBe(leaves);
  });

  it('moves out of a marked field with the arrows but leaves Enter, BACK keys and the caret to it', async () => {
    const focused = grid();
    const onBack = vi.fn();
    const input = field('text', 'abc');
    input.dataset.focusKey = 'field';
    const rect = box(0, -200);
    input.getBoundingClientRect = () => ({ ...rect, x: 0, y: -200, width: 100, height: 100, toJSON: () => rect }) as DOMRect;
    function Probe() {
      useTVKeyNavigation({ onBack, initialFocusSelector: '[data-focus-key="field"]' });
      return null;
    }
    render(createElement(Probe));
    await vi.waitFor(() => expect(focused()).toBe('field'));
    for (const key of ['Enter', 'Backspace', 'Escape', ' ', 'x']) expect(press(key).defaultPrevented).toBe(false);
    const composing = new KeyboardEvent('keydown', { key: 'ArrowDown', isComposing: true, cancelable: true, bubbles: true });
    input.dispatchEvent(composing);
    expect(composing.defaultPrevented).toBe(false);
    expect(onBack).not.toHaveBeenCalled();
    input.setSelectionRange(1, 1);
    expect(press('ArrowLeft').defaultPrevented).toBe(false);
    expect(focused()).toBe('field');
    expect(press('ArrowDown').defaultPrevented).toBe(true);
    expect(focused()).toBe('a');
    press('ArrowUp');
    expect(focused()).toBe('field');
  });

  // The screen's first focus waits for a frame, which a busy machine can hold back for seconds;
  // a new back action re-renders the screen. Neither may pull the focus back once the user moved.
  it.each<[string, (rerender: (onBack: () => void) => void) => void]>([
    ['a frame that comes after the arrows', () => undefined],
    ['a new back action before that frame', (rerender) => rerender(() => undefined)],
  ])('the first focus leaves the user where the arrows took them: %s', (_, between) => {
    const focused = grid();
    const frames = new Map<number, FrameRequestCallback>();
    let lastFrame = 0;
    vi.spyOn(window, 'requestAnimationFrame').mockImplementation((callback) => {
      frames.set(++lastFrame, callback);
      return lastFrame;
    });
    vi.spyOn(window, 'cancelAnimationFrame').mockImplementation((id) => void frames.delete(id));
    const runFrames = () => {
      const due = [...frames.values()];
      frames.clear();
      act(() => due.forEach((callback) => callback(performance.now())));
    };
    const onBack = vi.fn();
    function Probe({ back }: { back: () => void }) {
      useTVKeyNavigation({ onBack: back, initialFocusSelector: '[data-focus-key="b"]' });
      return null;
    }
    // The screen opens with its first field focused (as autoFocus does), the frame still pending.
    document.querySelector<HTMLElement>('[data-focus-key="b"]')!.focus();
    const view = render(createElement(Probe, { back: vi.fn() }));
    press('ArrowDown');
    press('ArrowRight');
    expect(focused()).toBe('f');
    between((back) => view.rerender(createElement(Probe, { back })));
    view.rerender(createElement(Probe, { back: onBack }));
    runFrames();
    expect(focused()).toBe('f');
    // The one key handler goes on, with the newest back action.
    press('ArrowUp');
    expect(focused()).toBe('c');
    press('Escape');
    expect(onBack).toHaveBeenCalledTimes(1);
    vi.restoreAllMocks();
  });

  it('knows the remote keys', () => {
    expect(['Dpad-center', ' ', 'Menu', 'Backspace', 'x'].map(actionOfKey)).toEqual(['enter', 'enter', 'menu', 'back', null]);
  });
});

describe('TV figures', () => {
  it('scales the canvas to the screen and keeps the scale on a size of 0', () => {
    expect(tvScale(3840, 2160)).toBe(2);
    expect(tvScale(1280, 1024)).toBeCloseTo(0.6667, 3);
    expect(tvScale(0, 1080)).toBeNull();
  });

  it('counts days to expiry upwards and writes sizes, times and delays', () => {
    const now = 1_700_000_000_000;
    expect(daysLeft(now / 1000 + 7.2 * 86400, now)).toBe(8);
    expect(daysLeft(now / 1000 + 6.5 * 86400, now)).toBe(7);
    expect([1023, 1024, 1048576 * 1.5, 1073741824 * 2].map(formatTvBytes)).toEqual(['1023 B', '1.0 KB', '1.5 MB', '2.00 GB']);
    expect([59, 61, 3725].map(formatConnectionTime)).toEqual(['0:59', '1:01', '1:02:05']);
    expect([null, -1, 200, 201, 501].map((d) => delayBadge(d)?.tone ?? null)).toEqual([null, 'bad', 'good', 'fair', 'bad']);
    expect(delayBadge(-1)?.text).toBe('timeout');
    expect(['zh-TW', 'zh-CN', 'de'].map(nextTvLanguage)).toEqual(['zh-CN', 'en', 'zh-CN']);
  });
});

describe('TV pairing view', () => {
  const session = {
    code: '482913',
    port: 38888,
    addresses: ['10.77.0.1', '192.168.5.2'],
    validSeconds: 287,
    paired: false,
    linkSecret: 'Sx3kQm0vYb7LwPq2RtZa9A',
  };

  function show() {
    const onPairingSuccess = vi.fn();
    const onCancel = vi.fn();
    const view = render(createElement(LanguageProvider, null, createElement(TVPairingView, { onPairingSuccess, onCancel })));
    return { onPairingSuccess, onCancel, view };
  }

  it('counts down from the answer, keeps polling past a record without e-mail, and signs in 1.5 s after pairing', async () => {
    vi.useFakeTimers();
    let poll: unknown = { ...session, validSeconds: 280 };
    backend.answer('start_pairing_service', session).on('poll_pairing_result', () => poll).answer('stop_pairing_service', null);
    const { onPairingSuccess, view } = show();
    await act(() => flush());
    expect(screen.getByTestId('pairing-countdown').textContent).toBe('4:47');
    expect(screen.getByTestId('pairing-addresses').textContent).toBe('IP: 10.77.0.1 / 192.168.5.2');
    await act(async () => {
      vi.advanceTimersByTime(2000);
      await flush();
    });
    // The poll's figure replaces the local countdown.
    expect(screen.getByTestId('pairing-countdown').textContent).toBe('4:40');
    poll = { ...session, paired: true, token: 'tok' };
    await act(async () => {
      vi.advanceTimersByTime(2000);
      await flush();
    });
    expect(screen.getByTestId('tv-pairing').dataset.state).toBe('ready');
    poll = { ...session, paired: true, token: 'tok', email: 'phone@pelio.test' };
    await act(async () => {
      vi.advanceTimersByTime(2000);
      await flush();
    });
    expect(screen.getByTestId('tv-pairing').dataset.state).toBe('success');
    await act(async () => vi.advanceTimersByTime(1400));
    expect(onPairingSuccess).not.toHaveBeenCalled();
    await act(async () => vi.advanceTimersByTime(100));
    expect(onPairingSuccess).toHaveBeenCalledWith('tok', 'phone@pelio.test');
    view.unmount();
    expect(backend.names().at(-1)).toBe('stop_pairing_service');
  });

  // The QR image carries the image's secret, not the code: guessing that changes the code leaves
  // the image as it was, so a phone reading it meanwhile still pairs.
  it('shows the new code a poll brings after too many wrong codes, with a note; the QR image stays', async () => {
    vi.useFakeTimers();
    let poll: unknown = { ...session, validSeconds: 280 };
    backend.answer('start_pairing_service', session).on('poll_pairing_result', () => poll).answer('stop_pairing_service', null);
    show();
    await act(() => flush());
    const digits = () => screen.getByTestId('pairing-code').getAttribute('aria-label');
    const qr = () => screen.getByTestId('pairing-qr').innerHTML;
    const firstQr = qr();
    await act(async () => {
      vi.advanceTimersByTime(2000);
      await flush();
    });
    expect(digits()).toBe('482913');
    expect(screen.queryByTestId('pairing-code-renewed')).toBeNull();
    poll = { ...session, code: '731064', validSeconds: 270 };
    await act(async () => {
      vi.advanceTimersByTime(2000);
      await flush();
    });
    expect(digits()).toBe('731064');
    expect(screen.getByTestId('pairing-code').textContent).toBe('731064');
    expect(qr()).toBe(firstQr);
    expect(screen.getByTestId('pairing-code-renewed').textContent).toBe(' Too many wrong codes were entered. Use the new code, or scan the QR code: it still works.');

    expect(screen.getByTestId('pairing-addresses').textContent).toBe('IP: 10.77.0.1 / 192.168.5.2');
  });

  // Once the screen took too many wrong typed codes the TV refuses every typed code: it shows no
  // code that would be refused but says so, in the chosen language, and points at the QR image,
  // which stays. A session drawn after a time-out is still closed.
  it('says the typed code is closed and the QR image still pairs, in the chosen language', async () => {
    localStorage.setItem('Pelio-language', 'fr');
    try {
      vi.useFakeTimers();
      let poll: unknown = { ...session, code: '731064', validSeconds: 280 };
      let started: unknown = session;
      backend.on('start_pairing_service', () => started).on('poll_pairing_result', () => poll).answer('stop_pairing_service', null);
      show();
      await act(() => flush());
      const qr = screen.getByTestId('pairing-qr').innerHTML;
      await act(async () => {
        vi.advanceTimersByTime(2000);
        await flush();
      });
      expect(screen.getByTestId('pairing-code-renewed')).toBeTruthy();
      expect(screen.queryByTestId('pairing-code-closed')).toBeNull();
      poll = { ...session, code: '731064', validSeconds: 270, codeClosed: true };
      await act(async () => {
        vi.advanceTimersByTime(2000);
        await flush();
      });
      const notice = 'Trop de codes erronés ont été saisis : cette TV n’accepte plus de code saisi. Scannez le code QR avec votre téléphone pour l’associer.';
      expect(screen.getByTestId('pairing-code-closed').textContent).toBe(` ${notice}`);
      expect(screen.queryByTestId('pairing-code')).toBeNull();
      expect(screen.queryByTestId('pairing-code-renewed')).toBeNull();
      expect(screen.getByTestId('pairing-qr').innerHTML).toBe(qr);
      expect(screen.getByTestId('tv-pairing').dataset.state).toBe('ready');

      // The session runs out; "try again" draws one that the back end reports closed at once.
      poll = undefined;
      backend.fail('poll_pairing_result', 'PAIRING_EXPIRED: 配对已过期');
      await act(async () => {
        vi.advanceTimersByTime(2000);
        await flush();
      });
      expect(screen.getByTestId('tv-pairing').dataset.state).toBe('timeout');
      started = { ...session, code: '905112', validSeconds: 300, linkSecret: 'Qw8ZpL3mNc5VbX1tRy7KdA', codeClosed: true };
      backend.on('poll_pairing_result', () => started);
      await act(async () => screen.getByText('Réessayer').click());
      await act(() => flush());
      expect(screen.getByTestId('pairing-code-closed').textContent).toBe(` ${notice}`);
      expect(screen.queryByTestId('pairing-code')).toBeNull();
      expect(screen.getByTestId('pairing-qr').innerHTML).not.toBe(qr);
    } finally {
      localStorage.removeItem('Pelio-language');
    }
  });

  // Each answer that means the session is gone, told by its code: never a code left on screen
  // that no longer works.
  it.each([
    ['a session that ran out of time ends the view', ['PAIRING_EXPIRED: 配对已过期'], 'timeout', 'The pairing code has expired. Please try again.', 1],
    ['a session ended by guessing gives way to a new one', ['PAIRING_ENDED: 配对码错误次数过多，配对已结束'], 'ready', '', 2],
    ['no session at all: one new session', ['PAIRING_NO_SESSION: 无活动的配对会话'], 'ready', '', 2],
    ['no session twice in a row ends the view', ['PAIRING_NO_SESSION: 无活动的配对会话', 'PAIRING_NO_SESSION: 无活动的配对会话'], 'timeout', 'Pairing has ended. Start again to get a new code.', 2],
    // Without a code it is no answer of the pairing service (the bridge's own), whatever its words.
    ['a failure without a code is passed over', ['配对已过期', 'timeout'], 'ready', '', 1],
  ])('%s', async (_name, failures, state, ended, starts) => {
    vi.useFakeTimers();
    const queue = [...failures];
    let drawn = 0;
    backend
      .on('start_pairing_service', () => (drawn++ === 0 ? session : { ...session, code: '905112', validSeconds: 300 }))
      .on('poll_pairing_result', () => {
        const failure = queue.shift();
        if (failure !== undefined) throw failure;
        return { ...session, code: drawn > 1 ? '905112' : session.code, validSeconds: 250 };
      })
      .answer('stop_pairing_service', null);
    show();
    await act(() => flush());
    for (let i = 0; i < failures.length + 1; ++i) {
      await act(async () => {
        vi.advanceTimersByTime(2000);
        await flush();
      });
    }
    expect(screen.getByTestId('tv-pairing').dataset.state).toBe(state);
    expect(backend.names().filter((name) => name === 'start_pairing_service')).toHaveLength(starts);
    if (state === 'timeout') {
      expect(screen.queryByTestId('pairing-code')).toBeNull();
      expect(screen.getByTestId('pairing-ended').textContent).toBe(ended);
      // Starting again asks for a new session without stopping the server first (its port stays
      // the one phones find).
      await act(async () => screen.getByText('Try again').click());
      await act(() => flush());
      expect(backend.names().filter((name) => name === 'start_pairing_service')).toHaveLength(starts + 1);
      expect(backend.names()).not.toContain('stop_pairing_service');
      expect(screen.getByTestId('pairing-code').getAttribute('aria-label')).toBe('905112');
    } else {
      expect(screen.getByTestId('pairing-code').getAttribute('aria-label')).toBe(starts > 1 ? '905112' : session.code);
      const note = screen.queryByTestId('pairing-code-renewed')?.textContent ?? '';
      expect(note).toBe(failures[0].startsWith('PAIRING_ENDED') ? ' Too many wrong codes were entered. Pairing started again with a new code; the QR code still works.' : '');
    }
  });

  it('a session that ran out on the local countdown shows the ended state, not the old code; BACK cancels', async () => {
    vi.useFakeTimers();
    backend.answer('start_pairing_service', { ...session, validSeconds: 3 }).on('poll_pairing_result', () => {
      throw 'bridge unreachable';
    });
    backend.answer('stop_pairing_service', null);
    const { onCancel } = show();
    await act(() => flush());
    expect(screen.getByTestId('pairing-code').getAttribute('aria-label')).toBe(session.code);
    await act(async () => {
      vi.advanceTimersByTime(3000);
      await flush();
    });
    expect(screen.getByTestId('tv-pairing').dataset.state).toBe('timeout');
    expect(screen.queryByTestId('pairing-code')).toBeNull();
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', cancelable: true }));
    expect(onCancel).toHaveBeenCalledTimes(1);
  });

  it('puts the focus on 返回登录 once the code shows, and the arrows bring it back there', async () => {
    backend.answer('start_pairing_service', session).answer('poll_pairing_result', session).answer('stop_pairing_service', null);
    const { onCancel } = show();
    const focusKey = () => (document.activeElement as HTMLElement | null)?.dataset.focusKey;
    await vi.waitFor(() => expect(focusKey()).toBe('cancel-pairing'));
    (document.activeElement as HTMLElement).blur();
    const down = new KeyboardEvent('keydown', { key: 'ArrowDown', cancelable: true, bubbles: true });
    window.dispatchEvent(down);
    expect(down.defaultPrevented).toBe(true);
    expect(focusKey()).toBe('cancel-pairing');
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', cancelable: true, bubbles: true }));
    expect(onCancel).toHaveBeenCalledTimes(1);
  });

  it('a failed start says why in the chosen language; retry starts again', async () => {
    localStorage.setItem('Pelio-language', 'de');
    try {
      backend.fail('start_pairing_service', 'PAIRING_NO_PORT: 端口 38888 已被其他程序占用，无法开始配对').answer('stop_pairing_service', null);
      show();
      await vi.waitFor(() =>
        expect(screen.getByTestId('pairing-error').textContent).toBe(
          'Port 38888 wird von einem anderen Programm belegt, daher kann die Kopplung nicht starten. Beenden Sie dieses Programm und versuchen Sie es erneut.',
        ),
      );
      backend.fail('start_pairing_service', 'bridge: connection refused');
      await act(async () => screen.getByText('Erneut versuchen').click());
      // A failure that is not the pairing service's is said in the language too, not in the bridge's English.
      await vi.waitFor(() => expect(screen.getByTestId('pairing-error').textContent).toBe(lookupText('fail_generic', 'de')));
      backend.answer('start_pairing_service', { ...session, addresses: [] });
      await act(async () => screen.getByText('Erneut versuchen').click());
      await vi.waitFor(() => expect(screen.getByTestId('tv-pairing').dataset.state).toBe('ready'));
      expect(screen.getByTestId('pairing-addresses').textContent).toBe('IP: ');
      expect(backend.names()).toEqual(['start_pairing_service', 'start_pairing_service', 'start_pairing_service']);
    } finally {
      localStorage.removeItem('Pelio-language');
    }
  });
});

describe('TV server choice', () => {
  const node = (name: string, countryCode: string) => ({ name, protocol: 'vmess', server: '127.0.0.1', port: 1, countryCode });
  const grouped = {
    countries: [
      { code: 'HK', name: '香港', flag: '🇭🇰' },
      { code: 'JP', name: '日本', flag: '🇯🇵' },
    ],
    nodesByCountry: { HK: [node('香港 01', 'HK'), node('香港 02', 'HK')], JP: [node('日本 01', 'JP')] },
    totalCount: 3,
    protocolStats: [],
  };

  it('a country with one node is chosen at once; one with two opens its node list', async () => {
    resetDelayCacheForTests();
    backend.answer('get_nodes_grouped_by_country', grouped).answer('test_all_delay', { results: [] });
    const onSelect = vi.fn();
    render(
      createElement(
        LanguageProvider,
        null,
        createElement(SubscriptionProvider, null, createElement(TVFocusProvider, null, createElement(TVCountriesScreen, { onSelect, connectionState: 'disconnected' }))),
      ),
    );
    const card = (key: string) => document.querySelector<HTMLElement>(`[data-focus-key="${key}"]`);
    await vi.waitFor(() => expect(card('country-JP')).not.toBeNull());
    expect(card('country-HK')?.dataset.gridIndex).toBe('1');
    act(() => card('country-JP')!.click());
    expect(onSelect).toHaveBeenCalledWith({ id: 'JP', country: '日本', flagCode: 'JP' }, grouped.nodesByCountry.JP[0]);
    act(() => card('country-HK')!.click());
    await vi.waitFor(() => expect(card('node-香港 02')).not.toBeNull());
    act(() => card('node-香港 02')!.click());
    expect(onSelect).toHaveBeenLastCalledWith({ id: 'HK', country: '香港', flagCode: 'HK' }, grouped.nodesByCountry.HK[1]);
    // The node list stands in place of the grid.
    expect(card('auto-connect')).toBeNull();
    expect(onSelect).toHaveBeenCalledTimes(2);
  });

  it('the first card takes the focus when a list shows, not when a refresh changes the list under the user', async () => {
    resetDelayCacheForTests();
    backend.answer('get_nodes_grouped_by_country', grouped).answer('test_all_delay', { results: [] });
    function ContentFocused() {
      const { setActiveRegion } = useTVFocus();
      useEffect(() => setActiveRegion('content'), [setActiveRegion]);
      return createElement(TVCountriesScreen, { onSelect: vi.fn(), connectionState: 'disconnected' });
    }
    render(createElement(LanguageProvider, null, createElement(SubscriptionProvider, null, createElement(TVFocusProvider, null, createElement(ContentFocused)))));
    const card = (key: string) => document.querySelector<HTMLElement>(`[data-focus-key="${key}"]`);
    const focused = () => (document.activeElement as HTMLElement | null)?.dataset.focusKey;
    const nextFrame = () => act(() => new Promise<void>((resolve) => requestAnimationFrame(() => resolve())));
    await vi.waitFor(() => expect(focused()).toBe('auto-connect'));
    card('country-JP')!.focus();
    // A refresh brings one more country: the grid grows, the user stays on Japan.
    const more = { ...grouped, countries: [...grouped.countries, { code: 'SG', name: '新加坡', flag: '🇸🇬' }], nodesByCountry: { ...grouped.nodesByCountry, SG: [node('新加坡 01', 'SG')] }, totalCount: 4 };
    backend.answer('get_nodes_grouped_by_country', more);
    act(() => subscriptionEvents.emit());
    await vi.waitFor(() => expect(card('country-SG')).not.toBeNull());
    await nextFrame();
    await nextFrame();
    expect(focused()).toBe('country-JP');
    // A country's node list is a new list: its first node takes the focus.
    act(() => card('country-HK')!.click());
    await vi.waitFor(() => expect(focused()).toBe('node-香港 01'));
  });
});

describe('TV connection notices', () => {
  it('says config_invalid once for each attempt that ended for want of a configuration', async () => {
    const texts = Object.values(translations.config_invalid);
    const tree = (count: number) =>
      createElement(LanguageProvider, null, createElement(ToastProvider, null, createElement(ConfigInvalidNotice, { count })));
    const shown = () => screen.queryAllByRole('alert').filter((alert) => texts.some((text) => alert.textContent?.includes(text)));
    const view = render(tree(0));
    await act(() => flush());
    expect(shown()).toHaveLength(0); // nothing at mount
    view.rerender(tree(1));
    await act(() => flush());
    expect(shown()).toHaveLength(1);
    view.rerender(tree(1)); // a re-render alone is no new attempt
    await act(() => flush());
    expect(shown()).toHaveLength(1);
    view.rerender(tree(2));
    await act(() => flush());
    expect(shown()).toHaveLength(2);
  });
});

describe('TV sign-out', () => {
  it.each([
    [false, false],
    [true, true],
  ])('connected %s: asks first %s; the question focuses Cancel and its other button signs out', async (connected, asks) => {
    const { ThemeProvider } = await import('../shell/theme/ThemeProvider');
    const { TVSettingsScreen } = await import('./TVSettingsScreen');
    const onLogout = vi.fn();
    render(
      createElement(
        LanguageProvider,
        null,
        createElement(
          ThemeProvider,
          null,
          createElement(TVFocusProvider, null, createElement(TVSettingsScreen, { user: null, onLogout, onRefreshSubscription: vi.fn(), onBack: vi.fn(), connected })),
        ),
      ),
    );
    const key = (name: string) => document.querySelector<HTMLElement>(`[data-focus-key="${name}"]`);
    act(() => key('setting-logout')!.click());
    expect(onLogout).toHaveBeenCalledTimes(asks ? 0 : 1);
    if (!asks) return;
    expect(screen.getByTestId('sign-out-confirm').textContent).toContain('Signing out disconnects first');
    await vi.waitFor(() => expect(document.activeElement).toBe(key('setting-logout-cancel')));
    act(() => key('setting-logout-confirm')!.click());
    expect(onLogout).toHaveBeenCalledTimes(1);
  });
});

describe('TV account panel', () => {
  const account = {
    email: 'demo@pelio.test',
    uuid: 'u',
    transfer_enable: 100 * 1073741824,
    upload_traffic: 3 * 1073741824,
    download_traffic: 10.5 * 1073741824,
    expired_at: 1_900_000_000,
    plan_id: 1,
    balance: 0,
    commission_balance: 0,
    banned: false,
    reset_day: null,
    plan_name: 'Pro',
  };

  it.each([
    ['the panel record', account, ['86.50 GB', '13.50 GB / 100.00 GB'], []],
    // A TV signed in by pairing knows none of the figures: said so, never 0 and no bar at 0 %.
    ['a pairing record', null, ['Трафик', 'Неизвестно', 'Истекает: Неизвестно'], ['0 B', '∞']],
  ])('with %s shows what it knows and says what it does not', async (_, record, shows, never) => {
    localStorage.setItem('Pelio-language', 'ru');
    const { TVUserPanel } = await import('./TVLayout');
    const { localUserFromPairing } = await import('../shared/pairing/pairing');
    const user = record ?? localUserFromPairing('demo@pelio.test', 'token');
    render(createElement(LanguageProvider, null, createElement(TVUserPanel, { user, connectionTime: 0, realIp: null, proxyIp: null })));
    const panel = screen.getByTestId('tv-user-panel');
    for (const text of shows) expect(panel.textContent).toContain(text);
    for (const text of never) expect(panel.textContent).not.toContain(text);
    expect(panel.querySelector('.tv-bar') !== null).toBe(record !== null);
    localStorage.removeItem('Pelio-language');
  });
});
