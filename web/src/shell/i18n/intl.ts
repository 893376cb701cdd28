// Numbers, dates, durations and counted words in the page's language. The table holds words;
// everything that depends on a number goes through `Intl`, so "1 server" and "29 days" follow
// each language's own rules instead of an English pattern with a number pasted in front.

import { fillText, lookupText } from './translations';

export { fillText };

/** The BCP 47 tag `Intl` knows for one of the ten codes (the table says "jp" for Japanese). */
export function intlLocale(language: string): string {
  return language === 'jp' ? 'ja' : language;
}

/**
 * A counted text: the table holds `<base>_one`, `<base>_few`, `<base>_many` and `<base>_other`, each
 * with `{count}`, and the language's plural rule picks one ("1 server", "2 servers"; Russian's
 * "1 сервер", "3 сервера", "5 серверов").
 */
export function countedText(base: string, count: number, language: string): string {
  const locale = intlLocale(language);
  const category = new Intl.PluralRules(locale).select(count);
  const key = `${base}_${category}`;
  const text = lookupText(key, language);
  const chosen = text === key ? lookupText(`${base}_other`, language) : text;
  return fillText(chosen, { count: new Intl.NumberFormat(locale).format(count) });
}

/** Whole days as the language writes a duration: "29 days", "29天", "29 Tage". */
export function formatDays(days: number, language: string): string {
  return new Intl.NumberFormat(intlLocale(language), { style: 'unit', unit: 'day', unitDisplay: 'long' }).format(days);
}

/** A short month and day: "Jan 17", "1月17日", "17 янв.". */
export function formatShortDate(seconds: number, language: string): string {
  return new Date(seconds * 1000).toLocaleDateString(intlLocale(language), { month: 'short', day: 'numeric' });
}

/** Date and time as the language writes them. */
export function formatDateTimeIn(seconds: number, language: string): string {
  return new Date(seconds * 1000).toLocaleString(intlLocale(language));
}
