import { describe, expect, it } from 'vitest';

import { lookupText } from '../shell/i18n/translations';
import { initFailureText } from './initFailure';

const inLanguage = (language: string) => (key: string) => lookupText(key, language);

describe('the start-up failure in words', () => {
  it.each([
    [
      'en',
      'none of the 3 configuration links answered',
      'None of the 3 configuration links answered, so the account panel cannot be found. Check the internet connection',
    ],
    ['ru', 'none of the 12 configuration links answered', 'Ни одна из ссылок конфигурации (12) не ответила'],
    ['en', 'no panel address of the configuration answered: E4008', 'The configuration links answered, but the account panel'],
    // Details that are missing or not what the back end writes: the general sentence, no count.
    ['en', null, 'The configuration links answered, but the account panel'],
    ['en', 'none of the <b>3</b> configuration links answered', 'The configuration links answered, but the account panel'],
  ])('%s, details %j', (language, details, start) => {
    const text = initFailureText('E_OSS_INIT', details, inLanguage(language), language);
    expect(text?.startsWith(start)).toBe(true);
    expect(text).not.toContain('E_OSS_INIT');
    expect(text).not.toContain('{count}');
  });

  it('words any other failure by its cause in the language, or as a failure it has no words for', () => {
    for (const language of ['en', 'ru']) {
      expect(initFailureText('E_V2B_CONFIG', 'none of the 3 configuration links answered', inLanguage(language), language)).toBe(
        lookupText('fail_generic', language),
      );
      expect(initFailureText('HTTP request failed: 无法连接到服务器', null, inLanguage(language), language)).toBe(
        lookupText('err_panel_unreachable_desc', language),
      );
    }
    expect(initFailureText(null, null, inLanguage('en'), 'en')).toBeNull();
  });
});
