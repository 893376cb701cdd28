// The name a screen shows for a country. The back end names countries in Chinese; outside Chinese
// the browser's own table of region names gives the name for the ISO code in the chosen language.
// The row of nodes of no known country ("OTHER") has a name of the client's own; whatever else
// the browser cannot name (a code that is no ISO region, such as "auto") keeps the back end's
// name.

import { lookupText } from '../shell/i18n/translations';

// The long forms of these read "Hong Kong SAR China"; a card has room for the common name.
const SHORT_NAMED = new Set(['HK', 'MO']);

const namers = new Map<string, Intl.DisplayNames | null>();

function namer(locale: string, style: 'long' | 'short'): Intl.DisplayNames | null {
  const id = `${locale}/${style}`;
  if (!namers.has(id)) {
    let made: Intl.DisplayNames | null = null;
    try {
      made = new Intl.DisplayNames([locale], { type: 'region', style, fallback: 'none' });
    } catch {
      made = null;
    }
    namers.set(id, made);
  }
  return namers.get(id) ?? null;
}

/** The locale the browser's tables know for a code of the text table ("jp" is Japanese there). */
function localeOf(language: string): string {
  return language === 'jp' ? 'ja' : language;
}

export function isChinese(language: string): boolean {
  return language === 'zh-CN' || language === 'zh-TW';
}

/**
 * `name` (the back end's) in Chinese; otherwise the region name of `code` in `language`, or
 * `name` when the code names no region the browser knows.
 */
export function countryDisplayName(code: string | null | undefined, name: string, language: string): string {
  // The automatic choice (flag "⚡") is no country: its name is the client's own word.
  if (code === '⚡') return lookupText('auto_choice', language);
  // The row of nodes whose country is not known: the back end's name for it is Chinese.
  if (code?.toUpperCase() === 'OTHER') return lookupText('country_other', language);
  if (isChinese(language) || !code || !/^[A-Za-z]{2}$/.test(code)) return name;
  const region = code.toUpperCase();
  try {
    const shown = namer(localeOf(language), SHORT_NAMED.has(region) ? 'short' : 'long')?.of(region);
    // An unassigned code comes back as "Unknown Region" in the chosen language; the back end's
    // name says more.
    return shown && region !== 'ZZ' ? shown : name;
  } catch {
    return name;
  }
}
