// Settles the look of the entry document's sign-in copy before the first paint: the stored (or
// the browser's) language picks the copy's variant, the stored theme's colours apply (its type's
// class on <body> follows with the early start, the body being not yet parsed here). The build
// writes it inline in <head> before any style sheet (vite.config.ts, firstScreenMarkup.tsx), where it runs at once:
// the early start, a module, may run after the first frames, which would show the default theme in
// English to everyone else. Each function here is written out as its own text, so none may use a
// name from outside its own body.

export interface BeforePaintData {
  languageKey: string;
  languageAttribute: string;
  languages: readonly string[];
  prefixes: readonly string[];
  themeKey: string;
  /** The CSS properties of a theme's colours, in the order of each theme's values. */
  properties: readonly string[];
  /** Per theme: its type ("dark" or "light") and its colours' values. */
  themes: readonly (readonly [string, readonly string[]])[];
  /** Set on <html> once the copy's form has been drawn (see `settleBeforePaint`). */
  formDrawnAttribute: string;
}

/** The browser's language tag, lower case, mapped onto the pages' codes. */
export function browserLanguageCode(tag: string, prefixes: readonly string[]): string {
  if (tag === 'zh-tw' || tag === 'zh-hk' || tag === 'zh-mo' || tag.includes('hant')) return 'zh-TW';
  if (tag.startsWith('zh')) return 'zh-CN';
  if (tag.startsWith('ja')) return 'jp';
  for (const code of prefixes) if (tag.startsWith(code)) return code;
  return 'en';
}

/** The stored theme number read as a decimal integer (leading digits count); outside 0..count-1 gives 0. */
export function themeIndexOf(stored: string | null | undefined, count: number): number {
  if (stored == null) return 0;
  const index = Number.parseInt(stored, 10);
  return Number.isInteger(index) && index >= 0 && index < count ? index : 0;
}

export function settleBeforePaint(
  data: BeforePaintData,
  languageOf: typeof browserLanguageCode,
  themeOf: typeof themeIndexOf,
  doc: Document = document,
): void {
  let storedLanguage: string | null = null;
  let storedTheme: string | null = null;
  try {
    storedLanguage = localStorage.getItem(data.languageKey);
    storedTheme = localStorage.getItem(data.themeKey);
  } catch {
    // storage refused: the defaults
  }
  const browser = doc.defaultView?.navigator as (Navigator & { userLanguage?: string }) | undefined;
  const language =
    storedLanguage !== null && data.languages.includes(storedLanguage)
      ? storedLanguage
      : languageOf((browser?.language || browser?.userLanguage || 'en').toLowerCase(), data.prefixes);
  const root = doc.documentElement;
  root.setAttribute(data.languageAttribute, language);
  const [type, values] = data.themes[themeOf(storedTheme, data.themes.length)];
  data.properties.forEach((name, i) => root.style.setProperty(name, values[i]));
  doc.body?.classList.remove('theme-light', 'theme-dark');
  doc.body?.classList.add(`theme-${type}`);
  // The side panel's picture (gradients, rings, blurred glows) holds the first frame back:
  // drawn without a GPU the glows alone cost 60-70 ms of raster before that frame reaches the
  // screen, where the form costs a few. It stays hidden on the panel's black (the copy's style)
  // until the frame after the first one drawn with the whole copy parsed ("interactive": before
  // the entry's deferred modules run), so the form shows first and the picture a frame later.
  const view = doc.defaultView;
  const drawn = () => root.setAttribute(data.formDrawnAttribute, '');
  const afterNextFrame = () => {
    if (!view || typeof view.requestAnimationFrame !== 'function') return drawn();
    view.requestAnimationFrame(() => view.requestAnimationFrame(drawn));
  };
  if (doc.readyState === 'loading') {
    const whenParsed = () => {
      if (doc.readyState === 'loading') return;
      doc.removeEventListener('readystatechange', whenParsed);
      afterNextFrame();
    };
    doc.addEventListener('readystatechange', whenParsed);
  } else {
    afterNextFrame();
  }
}

/** The inline script's text: the three functions written out, called with `data`. */
export function beforePaintScript(data: BeforePaintData): string {
  // JSON in a script element: "<" written as an escape, so no "</script>" can end it early.
  const json = JSON.stringify(data).replace(/</g, '\\u003c');
  return `(${settleBeforePaint.toString()})(${json},${browserLanguageCode.toString()},${themeIndexOf.toString()});`;
}
