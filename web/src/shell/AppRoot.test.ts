import { cleanup, render, screen } from '@testing-library/react';
import { createElement } from 'react';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';

import { AppRoot } from './AppRoot';
import type { IpcTransport } from './ipc';

function backend(platformAnswer: () => Promise<unknown>): IpcTransport {
  return {
    invoke: (cmd) => (cmd === 'get_platform_info' ? platformAnswer() : Promise.reject(`Command ${cmd} not found`)),
    listen: async () => () => {},
  };
}

beforeEach(() => {
  localStorage.clear();
  document.documentElement.className = '';
});

afterEach(() => {
  cleanup();
  delete window.__PELIO_IPC__;
});

describe('AppRoot', () => {
  it('shows the loading screen, then the layout the platform calls for, in the stored language', async () => {
    localStorage.setItem('Pelio-language', 'de');
    window.__PELIO_IPC__ = backend(async () => ({
      platform: 'tv', os: 'android-tv', arch: 'aarch64', version: '12', isMobile: false, isTv: true, isDesktop: false,
    }));
    render(createElement(AppRoot));
    expect(screen.getByAltText('Wird geladen')).toBeTruthy();
    // The TV layout starts up; with no back end behind it, start-up fails visibly, in German.
    expect((await screen.findByRole('heading', {}, { timeout: 20_000 })).textContent).toBe('Initialisierung fehlgeschlagen');
    expect(screen.getByTestId('tv-root')).toBeTruthy();
    expect([...document.documentElement.classList].sort()).toEqual(['platform-android', 'platform-tv']);
  }, 30_000);

  it('shows the desktop layout marked platform-linux when the back end cannot answer', async () => {
    window.__PELIO_IPC__ = backend(() => Promise.reject('Command get_platform_info not found'));
    render(createElement(AppRoot));
    // The desktop layout starts up; with no back end behind it, start-up fails visibly.
    expect((await screen.findByRole('heading', {}, { timeout: 20_000 })).textContent).toBe('Start-up failed');
    expect([...document.documentElement.classList]).toEqual(['platform-linux']);
    expect(document.body.classList.contains('theme-dark')).toBe(true);
  }, 30_000);
});
