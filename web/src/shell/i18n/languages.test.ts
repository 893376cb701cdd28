// @vitest-environment node
import { describe, expect, it } from 'vitest';

import { detectLanguage, startingLanguage } from './languages';

describe('detectLanguage', () => {
  it.each([
    ['zh-Hant-HK', 'zh-TW'],
    ['zh-HK', 'zh-TW'],
    ['zh-MO', 'zh-TW'],
    ['zh-TW', 'zh-TW'],
    ['ZH-tw', 'zh-TW'],
    ['zh-hant', 'zh-TW'],
    ['zh-SG', 'zh-CN'],
    ['zh', 'zh-CN'],
    ['zh-Hans-HK', 'zh-CN'],
    ['zh-CN', 'zh-CN'],
    ['ja-JP', 'jp'],
    ['ja', 'jp'],
    ['nl-BE', 'nl'],
    ['de-AT', 'de'],
    ['fr-CA', 'fr'],
    ['es-419', 'es'],
    ['pt-BR', 'pt'],
    ['ru-RU', 'ru'],
    ['ko-KR', 'en'],
    ['it', 'en'],
    ['en-GB', 'en'],
  ])('maps the browser language %s to %s', (language, expected) => {
    expect(detectLanguage({ language })).toBe(expected);
  });

  it('falls back to the older user-language property, then to English', () => {
    expect(detectLanguage({ language: '', userLanguage: 'de-DE' })).toBe('de');
    expect(detectLanguage({})).toBe('en');
    expect(detectLanguage({ language: '', userLanguage: '' })).toBe('en');
  });
});

describe('startingLanguage', () => {
  it.each([
    ['jp', 'fr-FR', 'jp'],
    ['zh-TW', 'en-US', 'zh-TW'],
    ['ja', 'fr-FR', 'fr'],
    ['EN', 'de-DE', 'de'],
    ['', 'ru', 'ru'],
    [null, 'pt-PT', 'pt'],
  ])('stored %j with browser %s starts in %s', (stored, language, expected) => {
    expect(startingLanguage(stored, { language })).toBe(expected);
  });
});
