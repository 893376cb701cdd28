// The ten languages of the pages and the first choice among them.

import { LANGUAGE_STORAGE_KEY } from '../branding';
import { browserLanguageCode } from '../beforePaint';

export const SUPPORTED_LANGUAGES = ['en', 'zh-CN', 'zh-TW', 'jp', 'nl', 'de', 'fr', 'es', 'pt', 'ru'] as const;

export type LanguageCode = (typeof SUPPORTED_LANGUAGES)[number];

export interface LanguageOption {
  code: LanguageCode;
  label: string;
  flag: string;
}

/** The menus' entries in table order. Traditional Chinese shows the Chinese flag in the desktop menu. */
export const LANGUAGE_OPTIONS: readonly LanguageOption[] = [
  { code: 'en', label: 'English', flag: '🇺🇸' },
  { code: 'zh-CN', label: '中文 (简体)', flag: '🇨🇳' },
  { code: 'zh-TW', label: '中文 (繁體)', flag: '🇨🇳' },
  { code: 'jp', label: '日本語', flag: '🇯🇵' },
  { code: 'nl', label: 'Nederlands', flag: '🇳🇱' },
  { code: 'de', label: 'Deutsch', flag: '🇩🇪' },
  { code: 'fr', label: 'Français', flag: '🇫🇷' },
  { code: 'es', label: 'Español', flag: '🇪🇸' },
  { code: 'pt', label: 'Português', flag: '🇵🇹' },
  { code: 'ru', label: 'Русский', flag: '🇷🇺' },
];

/** The compact settings menu offers eight (no Dutch, no Portuguese) and the Taiwanese flag. */
export const COMPACT_LANGUAGE_OPTIONS: readonly LanguageOption[] = LANGUAGE_OPTIONS.filter(
  (option) => option.code !== 'nl' && option.code !== 'pt',
).map((option) => (option.code === 'zh-TW' ? { ...option, flag: '🇹🇼' } : option));

export function isSupportedLanguage(value: unknown): value is LanguageCode {
  return typeof value === 'string' && (SUPPORTED_LANGUAGES as readonly string[]).includes(value);
}

export interface BrowserLanguageSource {
  language?: string;
  userLanguage?: string;
}

export const PREFIX_LANGUAGES: readonly LanguageCode[] = ['nl', 'de', 'fr', 'es', 'pt', 'ru'];

/** The language the browser prefers, mapped onto the ten codes. */
export function detectLanguage(source: BrowserLanguageSource = navigator as BrowserLanguageSource): LanguageCode {
  return browserLanguageCode((source.language || source.userLanguage || 'en').toLowerCase(), PREFIX_LANGUAGES) as LanguageCode;
}

export function readStoredLanguage(storage: Storage | undefined = safeLocalStorage()): string | null {
  try {
    return storage?.getItem(LANGUAGE_STORAGE_KEY) ?? null;
  } catch {
    return null;
  }
}

export function writeStoredLanguage(code: string, storage: Storage | undefined = safeLocalStorage()): void {
  try {
    storage?.setItem(LANGUAGE_STORAGE_KEY, code);
  } catch {
    // storage refused: the choice lasts for this page only
  }
}

/** A stored code counts only when it is exactly one of the ten (case-sensitive). */
export function startingLanguage(stored: string | null, source?: BrowserLanguageSource): LanguageCode {
  return isSupportedLanguage(stored) ? stored : detectLanguage(source);
}

export function safeLocalStorage(): Storage | undefined {
  try {
    return typeof window === 'undefined' ? undefined : window.localStorage;
  } catch {
    return undefined;
  }
}
