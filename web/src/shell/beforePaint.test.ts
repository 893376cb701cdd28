import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { beforePaintScript, type BeforePaintData } from './beforePaint';
import { firstScreenBeforePaint } from './firstScreenMarkup';
import { FORM_DRAWN_ATTRIBUTE, LANGUAGE_ATTRIBUTE } from './firstScreenForm';
import { LANGUAGE_STORAGE_KEY, THEME_STORAGE_KEY } from './branding';
import { THEMES } from './theme/themes';

// The script runs as the document's inline script does: its text alone, in the page's globals.
const run = (script: string) => new Function(script)();

function resetDocument() {
  document.documentElement.removeAttribute(LANGUAGE_ATTRIBUTE);
  document.documentElement.removeAttribute(FORM_DRAWN_ATTRIBUTE);
  document.documentElement.removeAttribute('style');
  document.body.className = '';
  localStorage.clear();
}

describe('the inline script before the first paint', () => {
  beforeEach(resetDocument);
  afterEach(() => {
    vi.restoreAllMocks();
    resetDocument();
  });

  it.each([
    { stored: 'zh-CN', browser: 'en-US', language: 'zh-CN' },
    { stored: null, browser: 'zh-HK', language: 'zh-TW' },
    { stored: null, browser: 'zh-SG', language: 'zh-CN' },
    { stored: null, browser: 'ja-JP', language: 'jp' },
    { stored: null, browser: 'de-AT', language: 'de' },
    { stored: null, browser: 'ko-KR', language: 'en' },
    { stored: 'ZH-cn', browser: 'fr-FR', language: 'fr' }, // a stored code counts only exactly
    { stored: '</script><script>alert(1)</script>', browser: 'ru', language: 'ru' },
  ])('language: stored $stored, browser $browser -> $language', ({ stored, browser, language }) => {
    if (stored !== null) localStorage.setItem(LANGUAGE_STORAGE_KEY, stored);
    vi.spyOn(navigator, 'language', 'get').mockReturnValue(browser);
    run(firstScreenBeforePaint());
    expect(document.documentElement.getAttribute(LANGUAGE_ATTRIBUTE)).toBe(language);
  });

  it.each([
    { stored: null, index: 0 },
    { stored: '11', index: 11 },
    { stored: '12abc', index: 12 },
    { stored: '20', index: 0 },
    { stored: '-1', index: 0 },
    { stored: 'x', index: 0 },
  ])('theme: stored $stored -> theme $index, its colours and type', ({ stored, index }) => {
    if (stored !== null) localStorage.setItem(THEME_STORAGE_KEY, stored);
    run(firstScreenBeforePaint());
    const theme = THEMES[index];
    expect(document.documentElement.style.getPropertyValue('--background')).toBe(theme.colors.background);
    expect(document.documentElement.style.getPropertyValue('--primary')).toBe(theme.colors.primary);
    expect(document.body.classList.contains(`theme-${theme.type}`)).toBe(true);
    expect(document.body.classList.contains(`theme-${theme.type === 'dark' ? 'light' : 'dark'}`)).toBe(false);
  });

  it('storage that refuses leaves the defaults', () => {
    vi.spyOn(Storage.prototype, 'getItem').mockImplementation(() => {
      throw new DOMException('denied', 'SecurityError');
    });
    vi.spyOn(navigator, 'language', 'get').mockReturnValue('es-ES');
    run(firstScreenBeforePaint());
    expect(document.documentElement.getAttribute(LANGUAGE_ATTRIBUTE)).toBe('es');
    expect(document.body.classList.contains(`theme-${THEMES[0].type}`)).toBe(true);
  });

  // The copy's glows follow the form by a frame: the mark comes with the second frame after the
  // document was parsed, never while the parser is still inside the copy.
  it.each([
    { state: 'loading' as DocumentReadyState, frames: [] as number[] },
    { state: 'interactive' as DocumentReadyState, frames: [1, 2] },
    { state: 'complete' as DocumentReadyState, frames: [1, 2] },
  ])('the form-drawn mark waits for the parse ($state) and two frames', ({ state, frames }) => {
    const callbacks: FrameRequestCallback[] = [];
    vi.spyOn(window, 'requestAnimationFrame').mockImplementation((callback) => callbacks.push(callback));
    const readyState = vi.spyOn(document, 'readyState', 'get').mockReturnValue(state);
    run(firstScreenBeforePaint());
    const marked = () => document.documentElement.hasAttribute(FORM_DRAWN_ATTRIBUTE);
    const runFrame = () => callbacks.splice(0).forEach((callback) => callback(0));
    if (state === 'loading') {
      runFrame();
      expect(marked()).toBe(false);
      expect(callbacks).toHaveLength(0);
      // The parser reaches the end of the document.
      readyState.mockReturnValue('interactive');
      document.dispatchEvent(new Event('readystatechange'));
      frames.push(1, 2);
    }
    for (const frame of frames) {
      expect(marked()).toBe(false);
      expect(callbacks, `frame ${frame}`).toHaveLength(1);
      runFrame();
    }
    expect(marked()).toBe(true);
    // One mark: a later change of the ready state asks for no more frames.
    document.dispatchEvent(new Event('readystatechange'));
    expect(callbacks).toHaveLength(0);
  });

  it('no text in the data can end the script element early', () => {
    const data: BeforePaintData = {
      languageKey: 'k</script><img src=x onerror=alert(1)>',
      languageAttribute: 'data-x',
      languages: ['en'],
      prefixes: [],
      themeKey: 't',
      properties: ['--background'],
      themes: [['dark', ['</SCRIPT>']]],
      formDrawnAttribute: 'data-y',
    };
    const script = beforePaintScript(data);
    expect(script.toLowerCase()).not.toContain('</script');
    localStorage.setItem(data.languageKey, 'en');
    run(script);
    expect(document.documentElement.getAttribute('data-x')).toBe('en');
    expect(document.documentElement.style.getPropertyValue('--background')).toBe('</SCRIPT>');
  });
});
