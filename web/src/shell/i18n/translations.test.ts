// @vitest-environment node
import { describe, expect, it } from 'vitest';

import { SUPPORTED_LANGUAGES } from './languages';
import { keyedText, lookupText, translations } from './translations';

const keys = Object.keys(translations) as (keyof typeof translations)[];

// Protocol names, the ad blocker's brand-like name and unit symbols read the same everywhere.
const SAME_IN_EVERY_LANGUAGE = new Set(['vless_label', 'p2p', 'tor', 'ad_block_setting', 'hours', 'seconds']);

describe('text table', () => {
  it('holds 692 snake_case keys, each with exactly the ten languages', () => {
    expect(keys).toHaveLength(692);
    for (const key of keys) {
      expect(key).toMatch(/^[a-z0-9]+(_[a-z0-9]+)*$/);
      expect(Object.keys(translations[key]).sort()).toEqual([...SUPPORTED_LANGUAGES].sort());
    }
  });

  it('has a non-empty text for every key in every language', () => {
    const empty = keys.flatMap((key) =>
      SUPPORTED_LANGUAGES.filter((code) => !(translations[key] as Record<string, string>)[code]?.trim()).map(
        (code) => `${key}/${code}`,
      ),
    );
    expect(empty).toEqual([]);
  });

  it('holds plain text: no markup, and every language fills the same placeholders as English', () => {
    for (const key of keys) {
      const english = (translations[key].en.match(/\{[^}]*\}/g) ?? []).sort();
      for (const code of SUPPORTED_LANGUAGES) {
        const text = translations[key][code];
        expect(text, `${key}/${code}`).not.toMatch(/<[a-z/]/i);
        const placeholders = (text.match(/\{[^}]*\}/g) ?? []).sort();
        expect(placeholders, `${key}/${code}`).toEqual(english);
        for (const placeholder of placeholders) expect(placeholder, `${key}/${code}`).toMatch(/^\{[a-z]+\}$/);
      }
    }
  });

  // Kana, CJK ideographs and Hangul: a text of the other seven languages holding one is a
  // Chinese or Japanese text that was never translated.
  const CJK = /[\u3040-\u30ff\u3400-\u4dbf\u4e00-\u9fff\uf900-\ufaff\uac00-\ud7af]/;
  it.each(SUPPORTED_LANGUAGES.filter((code) => code !== 'zh-CN' && code !== 'zh-TW' && code !== 'jp'))(
    'in %s holds no Chinese or Japanese character',
    (code) => {
      const untranslated = keys.filter((key) => CJK.test(translations[key][code]));
      expect(untranslated).toEqual([]);
    },
  );

  it('writes Chinese and Japanese texts in their own script wherever English has a word', () => {
    const wordy = keys.filter((key) => /[a-z]{3,}/i.test(translations[key].en.replace(/\{[a-z]+\}/g, '')) && !SAME_IN_EVERY_LANGUAGE.has(key));
    const latinOnly = (code: 'zh-CN' | 'zh-TW' | 'jp') =>
      wordy.filter((key) => !CJK.test(translations[key][code]) && translations[key][code] === translations[key].en);
    expect(latinOnly('zh-CN')).toEqual([]);
    expect(latinOnly('zh-TW')).toEqual([]);
    expect(latinOnly('jp')).toEqual([]);
  });

  it('gives every counted text the plural forms the ten languages need', () => {
    const bases = new Set(keys.filter((key) => key.endsWith('_one')).map((key) => key.slice(0, -'_one'.length)));
    for (const base of bases) {
      for (const form of ['one', 'few', 'many', 'other']) expect(keys, `${base}_${form}`).toContain(`${base}_${form}`);
      for (const form of ['one', 'few', 'many', 'other']) {
        for (const code of SUPPORTED_LANGUAGES) expect(translations[`${base}_${form}` as keyof typeof translations][code]).toContain('{count}');
      }
    }
    expect(bases.size).toBeGreaterThan(0);
  });

  it.each(SUPPORTED_LANGUAGES.filter((code) => code !== 'en'))(
    'in %s repeats the English text for at most 10% of the keys',
    (code) => {
      const repeated = keys.filter(
        (key) => !SAME_IN_EVERY_LANGUAGE.has(key) && translations[key][code] === translations[key].en,
      );
      expect(repeated.length, repeated.join(', ')).toBeLessThanOrEqual(Math.floor(keys.length * 0.1));
    },
  );
});

describe('lookupText', () => {
  it('gives the text of the current language', () => {
    expect(lookupText('connect', 'de')).toBe('Verbinden');
    expect(lookupText('connect', 'zh-CN')).toBe('连接');
    expect(lookupText('connected', 'en')).toBe('Connected');
  });

  it('gives the key itself for a key or language that the table lacks, without an English fallback', () => {
    expect(lookupText('no_such_key', 'de')).toBe('no_such_key');
    expect(lookupText('connect', 'ja')).toBe('connect');
    expect(lookupText('toString', 'en')).toBe('toString');
    expect(lookupText('connect', 'hasOwnProperty')).toBe('connect');
  });

  it('leaves the placeholder unfilled', () => {
    expect(lookupText('pending_orders_hint', 'en')).toBe('You have {count} pending order(s)');
  });
});

describe('keyedText', () => {
  // A screen drawn with a fixed Chinese wording keeps it in Simplified Chinese and shows the
  // key's text in every other language.
  it.each([
    ['contact_support', 'zh-CN', '在线客服', '在线客服'],
    ['contact_support', 'en', '在线客服', 'Contact support'],
    ['contact_support', 'zh-TW', '在线客服', '聯絡客服'],
    ['port_forwarding', 'de', '规则', 'Regeln'],
    ['all', 'jp', '全部', 'すべて'],
  ])('%s in %s with the wording %s reads %s', (key, language, chinese, shown) => {
    expect(keyedText(key, language, chinese)).toBe(shown);
  });
});
