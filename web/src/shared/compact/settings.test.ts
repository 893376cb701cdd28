import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { createElement, type ReactNode } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { LanguageProvider } from '../../shell/i18n/LanguageProvider';
import { lookupText } from '../../shell/i18n/translations';
import { installFakeBackend } from '../../test/fakeBackend';
import { OssConfigProvider, useOssConfig } from '../OssConfig';
import { SettingsScreen } from './SettingsScreen';

const user = {
  email: 'phone@pelio.test',
  uuid: 'u-1',
  plan_name: null,
  upload_traffic: 0,
  download_traffic: 0,
  transfer_enable: 0,
  expired_at: 0,
  reset_day: 0,
  balance: 0,
  commission_balance: 0,
  plan_id: null,
  banned: false,
};

function Seed({ config, children }: { config: object | null; children?: ReactNode }) {
  const { config: held, setConfig } = useOssConfig();
  if (config && !held) setConfig(config as never);
  return held || !config ? children : null;
}

function show(config: object | null, onNavigate = vi.fn(), startAtLogOn = false) {
  render(
    createElement(
      LanguageProvider,
      null,
      createElement(
        OssConfigProvider,
        null,
        createElement(Seed, { config }, createElement(SettingsScreen, { user, onLogout: vi.fn(), onNavigate, startAtLogOn })),
      ),
    ),
  );
  return onNavigate;
}

beforeEach(() => localStorage.clear());
afterEach(() => cleanup());

describe('compact settings screen', () => {
  it('shows "-" for reset day 0, no expiry for 0, and "Free plan" without a plan', () => {
    show(null);
    const card = screen.getByTestId('account-card').textContent!;
    expect(card).toContain('Free plan');
    expect(card).toContain('Never expires');
    expect(card).toContain(': -');
  });

  it.each([
    ['a missing configuration', null, true],
    ['showSupport true', { uiControl: { showSupport: true } }, true],
    ['showSupport false', { uiControl: { showSupport: false } }, false],
  ])('with %s the help row shows: %s', (_name, config, shown) => {
    show(config);
    expect(screen.queryByTestId('row-support') !== null).toBe(shown);
  });

  it('rows hand their names to the frame; the ad-block row has no action', () => {
    const onNavigate = show(null);
    for (const name of ['orders', 'invite', 'notices', 'traffic-log', 'support', 'advanced-settings']) {
      act(() => void fireEvent.click(screen.getByTestId(`row-${name}`)));
    }
    act(() => void fireEvent.click(screen.getByTestId('row-ad-block')));
    expect(onNavigate.mock.calls.map(([name]) => name)).toEqual(['orders', 'invite', 'notices', 'traffic-log', 'support', 'advanced-settings']);
  });

  it('switches start at log-on in the desktop window\'s frame only, and asks the system nothing on a phone', async () => {
    const backend = installFakeBackend().answer('get_auto_launch', false).answer('set_auto_launch', null);
    show(null);
    expect(screen.queryByTestId('start-at-log-on')).toBeNull();
    expect(backend.names()).not.toContain('get_auto_launch');
    cleanup();
    show(null, vi.fn(), true);
    const toggle = screen.getByTestId('start-at-log-on-switch');
    await vi.waitFor(() => expect(toggle.getAttribute('aria-disabled')).toBe('false'));
    backend.answer('get_auto_launch', true);
    fireEvent.click(toggle);
    await vi.waitFor(() => expect(toggle.getAttribute('aria-checked')).toBe('true'));
    expect(backend.calls.find((call) => call.cmd === 'set_auto_launch')?.args).toEqual({ enabled: true });
    delete window.__PELIO_IPC__;
  });

  it('a start at log-on that could not be turned off is worded in the language, and the switch stays on', async () => {
    localStorage.setItem('Pelio-language', 'ru');
    const refusal = 'Failed to remove auto start entry: Operation not permitted';
    installFakeBackend()
      .answer('get_auto_launch', true)
      .fail('set_auto_launch', JSON.stringify({ code: 'E3003', category: 'runtime', message: refusal }));
    show(null, vi.fn(), true);
    const toggle = screen.getByTestId('start-at-log-on-switch');
    await vi.waitFor(() => expect(toggle.getAttribute('aria-checked')).toBe('true'));
    fireEvent.click(toggle);
    const failure = await screen.findByTestId('start-at-log-on-failure');
    expect(failure.textContent).toContain(lookupText('fail_autostart_remove', 'ru'));
    expect(failure.textContent).not.toContain(refusal);
    await vi.waitFor(() => expect(toggle.getAttribute('aria-busy')).toBe('false'));
    expect(toggle.getAttribute('aria-checked')).toBe('true');
    delete window.__PELIO_IPC__;
  });

  it('with Dutch chosen elsewhere the language row shows English and the sheet marks nothing', () => {
    localStorage.setItem('Pelio-language', 'nl');
    show(null);
    expect(screen.getByTestId('row-language').textContent).toContain('English');
    act(() => void fireEvent.click(screen.getByTestId('row-language')));
    expect(screen.getByTestId('language-sheet').querySelector('[aria-label="current"]')).toBeNull();
  });
});
