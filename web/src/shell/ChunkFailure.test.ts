import { cleanup, fireEvent, render, screen } from '@testing-library/react';
import { Component, createElement, Suspense, type ReactNode } from 'react';
import { afterEach, describe, expect, it, vi } from 'vitest';

import { ChunkFailureBoundary, isChunkLoadFailure } from './ChunkFailure';
import { FIRST_SCREEN_ID } from './firstScreenForm';
import { LanguageProvider } from './i18n/LanguageProvider';
import { preloadable } from './preloadable';

afterEach(() => {
  cleanup();
  document.getElementById(FIRST_SCREEN_ID)?.remove();
});

/** Catches what the chunk boundary lets through. */
class Outer extends Component<{ children: ReactNode }, { caught: string | null }> {
  state = { caught: null as string | null };
  static getDerivedStateFromError(error: unknown) {
    return { caught: error instanceof Error ? error.message : String(error) };
  }
  render() {
    return this.state.caught === null ? this.props.children : createElement('p', { 'data-testid': 'outer' }, this.state.caught);
  }
}

function mount(failure: unknown, retry = vi.fn(), language = 'en') {
  const Screen = preloadable<object>(() => Promise.reject(failure));
  const screenOrFallback = createElement(Suspense, { fallback: createElement('p', null, 'loading') }, createElement(Screen.Component));
  const boundary = createElement(ChunkFailureBoundary, { retry, children: screenOrFallback });
  render(createElement(Outer, { children: createElement(LanguageProvider, { initial: language, children: boundary }) }));
  return retry;
}

describe('a chunk that fails to load', () => {
  it.each([
    ['Failed to fetch dynamically imported module: http://127.0.0.1:1/assets/App-x.js', true],
    ['error loading dynamically imported module: http://127.0.0.1:1/assets/App-x.js', true],
    ['Importing a module script failed.', true],
    ['Unable to preload CSS for /assets/TVApp-x.css', true],
    ["Cannot read properties of undefined (reading 'map')", false],
    ['', false],
  ])('%j is a chunk failure: %s', (message, expected) => {
    expect(isChunkLoadFailure(new TypeError(message))).toBe(expected);
  });

  it('shows what happened and a retry, in the page language, above where the copy was', async () => {
    const copy = document.createElement('div');
    copy.id = FIRST_SCREEN_ID;
    document.body.append(copy);
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    const retry = mount(new TypeError('Failed to fetch dynamically imported module: http://127.0.0.1:1/assets/App-x.js'), vi.fn(), 'ru');
    expect((await screen.findByRole('heading')).textContent).toBe('Не удалось загрузить часть приложения');
    // The copy no longer covers the message.
    expect(document.getElementById(FIRST_SCREEN_ID)).toBeNull();
    fireEvent.click(screen.getByTestId('chunk-retry'));
    expect(retry).toHaveBeenCalledTimes(1);
    expect(screen.queryByTestId('outer')).toBeNull();
  });

  it('lets any other error through, as without it', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    mount(new Error('render fault'));
    expect((await screen.findByTestId('outer')).textContent).toBe('render fault');
    expect(screen.queryByTestId('chunk-failure')).toBeNull();
  });
});
