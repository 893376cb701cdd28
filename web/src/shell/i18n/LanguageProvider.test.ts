import { act, renderHook } from '@testing-library/react';
import { createElement, type ReactNode } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { LanguageProvider, useLanguage } from './LanguageProvider';

const wrapper = ({ children }: { children: ReactNode }) => createElement(LanguageProvider, null, children);

function browserLanguage(value: string) {
  vi.spyOn(window.navigator, 'language', 'get').mockReturnValue(value);
}

function changeBrowserLanguage(value: string) {
  browserLanguage(value);
  act(() => {
    window.dispatchEvent(new Event('languagechange'));
  });
}

beforeEach(() => localStorage.clear());
afterEach(() => localStorage.clear());

describe('useLanguage', () => {
  it('outside the provider reads English and gives keys back', () => {
    const { result } = renderHook(() => useLanguage());
    expect(result.current.language).toBe('en');
    expect(result.current.t('connect')).toBe('connect');
    result.current.setLanguage('de');
    expect(localStorage.getItem('Pelio-language')).toBeNull();
  });

  it('starts from the stored choice over the browser language', () => {
    localStorage.setItem('Pelio-language', 'jp');
    browserLanguage('fr-FR');
    const { result } = renderHook(() => useLanguage(), { wrapper });
    expect(result.current.language).toBe('jp');
    expect(result.current.t('connect')).toBe('接続');
  });

  it('switches at once, stores the code, and then ignores browser language changes', () => {
    browserLanguage('en-US');
    const { result } = renderHook(() => useLanguage(), { wrapper });
    act(() => result.current.setLanguage('de'));
    expect(result.current.t('connect')).toBe('Verbinden');
    // The document says the language too (Japanese by its own tag, not the table's code).
    expect(document.documentElement.lang).toBe('de');
    act(() => result.current.setLanguage('jp'));
    expect(document.documentElement.lang).toBe('ja');
    act(() => result.current.setLanguage('de'));
    expect(localStorage.getItem('Pelio-language')).toBe('de');
    changeBrowserLanguage('fr-FR');
    expect(result.current.language).toBe('de');
  });

  it('follows browser language changes while nothing is stored', () => {
    browserLanguage('en-US');
    const { result } = renderHook(() => useLanguage(), { wrapper });
    changeBrowserLanguage('ru-RU');
    expect(result.current.language).toBe('ru');
    expect(localStorage.getItem('Pelio-language')).toBeNull();
  });
});
