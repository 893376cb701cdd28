// The start-up failure in words: the back end answers a code ("E_OSS_INIT") with details in
// English for the log; the screen says in the chosen language what did not answer and what to
// check. Other failures are worded by their cause where the client knows it; their own text is
// for the screen's Details.

import { useLanguage } from '../shell/i18n/LanguageProvider';
import { knownCause } from './describeError';

/** What the start-up screen shows for a failure's message and details. */
export function initFailureText(
  message: string | null,
  details: string | null | undefined,
  t: (key: string) => string,
  language: string,
): string | null {
  if (message === null) return null;
  if (message !== 'E_OSS_INIT') {
    return knownCause({ code: 'UNKNOWN', category: 'unknown', message, details: details ?? undefined }, language) ?? t('fail_generic');
  }
  const links = /none of the (\d+) configuration links? answered/.exec(details ?? '');
  const what = links ? t('init_oss_links_failed').replace('{count}', links[1]) : t('init_oss_no_panel');
  return `${what} ${t('init_oss_check')}`;
}

export function useInitFailureText(message: string | null, details?: string | null): string | null {
  const { t, language } = useLanguage();
  return initFailureText(message, details, t, language);
}
