// Country names in the language the user chose (see countryName.ts).

import { useCallback } from 'react';

import { useLanguage } from '../shell/i18n/LanguageProvider';
import { countryDisplayName } from './countryName';

/** `countryDisplayName` in the current language. */
export function useCountryName(): (code: string | null | undefined, name: string) => string {
  const { language } = useLanguage();
  return useCallback((code, name) => countryDisplayName(code, name, language), [language]);
}
