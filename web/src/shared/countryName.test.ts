// @vitest-environment node
import { describe, expect, it } from 'vitest';

import { countryDisplayName } from './countryName';

describe('country names', () => {
  // The back end names countries in Chinese; outside Chinese the ISO code is named in the chosen
  // language, the row of no known country has the client's own name, and whatever the browser cannot
  // name keeps the back end's name.
  it.each<[string | null | undefined, string, string, string]>([
    ['HK', '香港', 'en', 'Hong Kong'],
    ['MO', '澳门', 'en', 'Macao'],
    ['US', '美国', 'en', 'United States'],
    ['GB', '英国', 'de', 'Vereinigtes Königreich'],
    ['JP', '日本', 'ru', 'Япония'],
    ['KR', '韩国', 'jp', '韓国'],
    ['de', '德国', 'fr', 'Allemagne'],
    ['HK', '香港', 'zh-CN', '香港'],
    ['US', '美国', 'zh-TW', '美国'],
    ['OTHER', '其他', 'en', 'Other'],
    ['OTHER', '其他', 'ru', 'Другие'],
    ['other', '其他', 'de', 'Sonstige'],
    ['OTHER', '其他', 'zh-CN', '其他'],
    ['⚡', 'Auto', 'en', 'Auto'],
    ['⚡', 'Auto', 'ru', 'Авто'],
    ['⚡', 'Auto', 'zh-CN', '自动'],
    ['ZZ', '未知', 'en', '未知'],
    ['QQ', '未知', 'en', '未知'],
    [null, '香港', 'en', '香港'],
    ['<img src=x onerror=alert(1)>', '香港', 'en', '香港'],
    ['HK', '香港', 'not-a-locale!', '香港'],
  ])('%j (%s) in %s reads %j', (code, name, language, shown) => {
    expect(countryDisplayName(code, name, language)).toBe(shown);
  });
});
