// @vitest-environment node
import { describe, expect, it } from 'vitest';

import { panelText } from '../../shared/account/panelTexts';
import { formatExpiryDate } from '../../tv/tvFormat';
import { countedText, formatDays, intlLocale } from './intl';
import { activeText, setActiveLanguage } from './translations';

describe('counted texts', () => {
  // "1 servers" was what an English page said; Russian has three forms.
  it.each([
    ['en', 1, '1 server'],
    ['en', 2, '2 servers'],
    ['en', 0, '0 servers'],
    ['ru', 1, '1 сервер'],
    ['ru', 3, '3 сервера'],
    ['ru', 5, '5 серверов'],
    ['ru', 21, '21 сервер'],
    ['zh-CN', 1, '1 个服务器'],
    ['de', 1, '1 Server'],
    ['jp', 4, '4 サーバー'],
  ])('server_count in %s for %i reads %s', (language, count, shown) => {
    expect(countedText('server_count', count, language)).toBe(shown);
  });

  it('writes the count as the language writes numbers', () => {
    expect(countedText('node_count', 1234, 'en')).toBe('1,234 nodes');
    expect(countedText('node_count', 1234, 'de')).toBe('1.234 Knoten');
  });
});

describe('durations and dates', () => {
  it.each([
    ['en', 29, '29 days'],
    ['zh-CN', 29, '29天'],
    ['ru', 29, '29 дней'],
    ['jp', 1, '1 日'],
  ])('formatDays in %s', (language, days, shown) => expect(formatDays(days, language)).toBe(shown));

  it('maps the table\'s "jp" to the tag Intl knows', () => {
    expect(intlLocale('jp')).toBe('ja');
    expect(intlLocale('zh-TW')).toBe('zh-TW');
  });

  // The TV showed "Expires: 1月17日" on an English page.
  it.each([
    ['en', 'Jan 17'],
    ['zh-CN', '1月17日'],
    ['de', '17. Jan.'],
  ])('the TV writes an expiry date in %s as %s', (language, shown) => {
    const noon = Date.UTC(2027, 0, 17, 12) / 1000;
    expect(formatExpiryDate(noon, language)).toBe(shown);
  });
});

describe('the panel\'s refusals', () => {
  it.each([
    ['邮箱或密码错误', 'en', 'Wrong email or password'],
    ['邮箱或密码错误', 'zh-CN', '邮箱或密码错误'],
    ['该账户已被停止使用', 'de', 'Dieses Konto wurde gesperrt'],
    ['密码错误次数过多，请 60 分钟后再试', 'en', 'Too many wrong passwords, please try again in 60 minutes'],
    ['  邮箱格式不正确 ', 'fr', 'Le format de l’e-mail est incorrect'],
    // Texts the client does not know stay as the panel sent them.
    ['优惠券无效', 'en', '优惠券无效'],
    ['邮箱或密码错误，请联系客服', 'en', '邮箱或密码错误，请联系客服'],
    ['<b>x</b>', 'en', '<b>x</b>'],
  ])('%s in %s reads %s', (message, language, shown) => {
    expect(panelText(message, language)).toBe(shown);
  });
});

describe('texts made outside a component', () => {
  it('follow the language the provider last rendered in, and the stored one without a provider', () => {
    setActiveLanguage('ru');
    expect(activeText('delay_timeout')).toBe('Тайм-аут');
    expect(activeText('select_group_empty', { group: 'Proxy' })).toBe('В группе Proxy нет доступных узлов');
    setActiveLanguage(null);
    expect(activeText('delay_timeout')).toBe('Timeout');
  });
});
