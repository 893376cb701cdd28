// A failed command as the title and description of an error toast.

import { activeLanguage, lookupText } from '../shell/i18n/translations';
import { panelText } from './account/panelTexts';
import { parseAppError } from './errors';

export interface ErrorDescription {
  title: string;
  description?: string;
}

// The text table keys of the failures the client knows by code.
export const ERROR_TITLES: Readonly<Record<string, { title: string; description?: string }>> = {
  E4001: { title: 'err_auth_failed', description: 'err_wrong_credentials' },
  E4002: { title: 'err_email_exists', description: 'err_email_taken' },
  E4003: { title: 'err_wrong_password', description: 'err_current_password' },
  E4004: { title: 'err_auth_failed', description: 'err_sign_in_again' },
  E4005: { title: 'err_session_expired', description: 'err_sign_in_again' },
  E4006: { title: 'err_timeout', description: 'err_timeout_desc' },
  E5001: { title: 'err_network', description: 'err_network_desc' },
  E5002: { title: 'err_server', description: 'err_server_desc' },
  E6001: { title: 'err_bad_request', description: 'err_bad_request_desc' },
  E6002: { title: 'err_balance_low' },
  E6003: { title: 'err_plan_expired' },
  E6004: { title: 'create_order_failed' },
  E6005: { title: 'payment_methods_failed' },
  E6006: { title: 'checkout_failed' },
};

const CATEGORY_TITLES = new Map([
  ['auth', 'err_auth'],
  ['network', 'err_network'],
  ['business', 'err_business'],
]);

/** The toast's title and description in the language (the page's by default). */
export function describeError(error: unknown, language: string = activeLanguage()): ErrorDescription {
  const parsed = parseAppError(error);
  const known = Object.prototype.hasOwnProperty.call(ERROR_TITLES, parsed.code) ? ERROR_TITLES[parsed.code] : undefined;
  if (known) {
    const title = lookupText(known.title, language);
    return known.description === undefined ? { title } : { title, description: lookupText(known.description, language) };
  }
  const description = parsed.message === '' ? undefined : panelText(parsed.message, language);
  const title = lookupText(parsed.code === 'UNKNOWN' ? 'err_failed' : (CATEGORY_TITLES.get(parsed.category) ?? 'err_failed'), language);
  return description === undefined ? { title } : { title, description };
}
