import { cleanup, fireEvent, render, screen } from '@testing-library/react';
import { createElement } from 'react';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';

import { LanguageProvider } from '../../shell/i18n/LanguageProvider';
import { lookupText } from '../../shell/i18n/translations';
import { installFakeBackend, type FakeBackend } from '../../test/fakeBackend';
import { RefusedFoldersNotice, loadRefusedFolders } from './RefusedFoldersNotice';

let backend: FakeBackend;

beforeEach(() => {
  localStorage.clear();
  backend = installFakeBackend();
});

afterEach(() => {
  cleanup();
  delete window.__PELIO_IPC__;
});

describe('the refused folders notice', () => {
  it('names each refused folder with what to do for its reason, in the chosen language', async () => {
    localStorage.setItem('Pelio-language', 'ru');
    backend.answer('get_refused_folders', [
      { path: '/d/logs', reason: 'link' },
      { path: '/d/mihomo', reason: 'foreign_owner' },
    ]);
    render(createElement(LanguageProvider, null, createElement(RefusedFoldersNotice)));
    expect((await screen.findByText(lookupText('folder_refused_title', 'ru'))).textContent).not.toBe('');
    const logs = document.querySelector('[data-refused-path="/d/logs"]');
    const mihomo = document.querySelector('[data-refused-path="/d/mihomo"]');
    expect(logs?.textContent).toBe(lookupText('folder_refused_link', 'ru').replace('{path}', '/d/logs'));
    expect(mihomo?.textContent).toBe(lookupText('folder_refused_foreign', 'ru').replace('{path}', '/d/mihomo'));
    fireEvent.click(screen.getByRole('button', { name: lookupText('dismiss', 'ru') }));
    expect(screen.queryByTestId('refused-folders')).toBeNull();
  });

  it('says for the data folder itself that nothing is kept and the defaults are in use, and only for it', async () => {
    for (const language of ['en', 'ru']) {
      cleanup();
      localStorage.setItem('Pelio-language', language);
      backend.answer('get_refused_folders', [
        { path: '/d', reason: 'foreign_owner', data_folder: true },
        { path: '/e/logs', reason: 'link', data_folder: false },
      ]);
      render(createElement(LanguageProvider, null, createElement(RefusedFoldersNotice)));
      await screen.findByText(lookupText('folder_refused_title', language));
      expect(document.querySelector('[data-refused-path="/d"]')?.textContent).toBe(
        `${lookupText('folder_refused_foreign', language).replace('{path}', '/d')} ${lookupText('folder_refused_data', language)}`,
      );
      expect(document.querySelector('[data-refused-path="/e/logs"]')?.textContent).toBe(
        lookupText('folder_refused_link', language).replace('{path}', '/e/logs'),
      );
    }
  });

  it('shows nothing when nothing was refused, the back end has no such command, or answers nonsense', async () => {
    backend.answer('get_refused_folders', []);
    expect(await loadRefusedFolders()).toEqual([]);
    backend.fail('get_refused_folders', 'Command get_refused_folders not found');
    expect(await loadRefusedFolders()).toEqual([]);
    backend.answer('get_refused_folders', [
      { path: 7, reason: 'link' },
      { path: '/x', reason: 'other' },
      null,
      { path: '/y', reason: 'link', data_folder: 'yes' },
      { path: '/d/webview', reason: 'link' },
    ]);
    expect(await loadRefusedFolders()).toEqual([{ path: '/d/webview', reason: 'link' }]);
  });
});
