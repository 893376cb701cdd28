import { createContext, useCallback, useContext, useEffect, useMemo, useState, type ReactNode } from 'react';

import { detectLanguage, readStoredLanguage, startingLanguage, writeStoredLanguage } from './languages';
import { countedText, intlLocale } from './intl';
import { fillText, keyedText, lookupText, setActiveLanguage } from './translations';

export interface LanguageValue {
  language: string;
  setLanguage: (code: string) => void;
  t: (key: string) => string;
  /** The key's text with its `{name}` placeholders filled. */
  tf: (key: string, values: Readonly<Record<string, string | number>>) => string;
  /** A counted text (`<base>_one` ... `<base>_other`) for `count` by the language's plural rule. */
  tc: (base: string, count: number) => string;
}

const outsideProvider: LanguageValue = {
  language: 'en',
  setLanguage: () => {},
  t: (key) => key,
  tf: (key) => key,
  tc: (base) => base,
};

const LanguageContext = createContext<LanguageValue>(outsideProvider);

/** `initial` fixes the starting language instead of the stored or the browser's one (pre-rendering). */
export function LanguageProvider({ children, initial }: { children: ReactNode; initial?: string }) {
  const [language, setCurrent] = useState<string>(() => initial ?? startingLanguage(readStoredLanguage()));

  // Follow the browser's languages only while the user has not picked one.
  useEffect(() => {
    const onLanguageChange = () => {
      if (!readStoredLanguage()) setCurrent(detectLanguage());
    };
    window.addEventListener('languagechange', onLanguageChange);
    return () => window.removeEventListener('languagechange', onLanguageChange);
  }, []);

  // Callers pass codes from their own menus; the code is not checked here.
  const setLanguage = useCallback((code: string) => {
    setCurrent(code);
    writeStoredLanguage(code);
  }, []);

  setActiveLanguage(language);
  useEffect(() => () => setActiveLanguage(null), []);
  // The document says its language, so line breaking, hyphenation where the system has the
  // language's patterns, and the choice of glyphs (Chinese against Japanese) follow it.
  useEffect(() => {
    if (initial === undefined) document.documentElement.lang = intlLocale(language);
  }, [language, initial]);
  const t = useCallback((key: string) => lookupText(key, language), [language]);
  const tf = useCallback((key: string, values: Readonly<Record<string, string | number>>) => fillText(lookupText(key, language), values), [language]);
  const tc = useCallback((base: string, count: number) => countedText(base, count, language), [language]);

  const value = useMemo(() => ({ language, setLanguage, t, tf, tc }), [language, setLanguage, t, tf, tc]);
  return <LanguageContext.Provider value={value}>{children}</LanguageContext.Provider>;
}

export function useLanguage(): LanguageValue {
  return useContext(LanguageContext);
}

/**
 * `keyedText` in the current language: `tk(key, chinese)` shows `chinese` in Simplified Chinese and
 * the key's text in the other languages.
 */
export function useKeyedText(): (key: string, chinese: string) => string {
  const { language } = useLanguage();
  return useCallback((key: string, chinese: string) => keyedText(key, language, chinese), [language]);
}
