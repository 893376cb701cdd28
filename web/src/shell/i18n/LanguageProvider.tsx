import { createContext, useCallback, useContext, useEffect, useMemo, useState, type ReactNode } from 'react';

import { detectLanguage, readStoredLanguage, startingLanguage, writeStoredLanguage } from './languages';
import { keyedText, lookupText } from './translations';

export interface LanguageValue {
  language: string;
  setLanguage: (code: string) => void;
  t: (key: string) => string;
}

const outsideProvider: LanguageValue = {
  language: 'en',
  setLanguage: () => {},
  t: (key) => key,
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

  const t = useCallback((key: string) => lookupText(key, language), [language]);

  const value = useMemo(() => ({ language, setLanguage, t }), [language, setLanguage, t]);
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
