import { describe, expect, it } from 'vitest';

import type { Plan } from '../../shell/backend';
import { lookupText } from '../../shell/i18n/translations';
import { describeError } from '../describeError';
import { formatBytes, formatDateTime, formatExpiry, formatPlanTraffic, formatPrice } from '../formatters';
import { applyDiscount, availablePeriods, discountLabel, fitScale, parsePlanContent } from './planUtils';

const plan = (prices: Partial<Plan>): Plan => ({
  id: 1,
  name: 'P',
  show: true,
  content: null,
  transfer_enable: 100,
  device_limit: null,
  speed_limit: null,
  month_price: null,
  quarter_price: null,
  half_year_price: null,
  year_price: null,
  two_year_price: null,
  three_year_price: null,
  onetime_price: null,
  ...prices,
});

describe('formatters', () => {
  it.each([
    [1990, '¥19.90'],
    [0, '¥0.00'],
    [5, '¥0.05'],
    [100000, '¥1000.00'],
    [-250, '¥-2.50'],
  ])('formatPrice(%s) = %s', (fen, text) => expect(formatPrice(fen)).toBe(text));

  it.each([
    [1023, '1023 GB'],
    [1024, '1.00 TB'],
    [1536, '1.50 TB'],
    [0, '0 GB'],
    [0.5, '0.5 GB'],
  ])('formatPlanTraffic(%s) = %s', (gb, text) => expect(formatPlanTraffic(gb)).toBe(text));

  it.each([
    [0, '0 B'],
    [1023, '1023 B'],
    [1023.9, '1023 B'],
    [1024, '1.00 KB'],
    [1024 ** 2 - 1, '1024.00 KB'],
    [1024 ** 2, '1.00 MB'],
    [1.5 * 1024 ** 3, '1.50 GB'],
    [1024 ** 4, '1.00 TB'],
    [3 * 1024 ** 5, '3072.00 TB'],
  ])('formatBytes(%s) = %s', (bytes, text) => expect(formatBytes(bytes)).toBe(text));

  it('writes times in the Chinese form whatever the language', () => {
    const seconds = Date.UTC(2026, 0, 2, 3, 4, 5) / 1000;
    expect(formatDateTime(seconds)).toBe(new Date(seconds * 1000).toLocaleString('zh-CN'));
    expect(formatDateTime(seconds)).toMatch(/^2026\/1\/\d{1,2} \d{2}:04:05$/);
  });

  const now = Date.UTC(2026, 5, 1);
  it.each([
    [null, '永不过期'],
    // A record without an end (one built from a pairing) does not say: not "never".
    [undefined, '未知'],
    [0, '永不过期'],
    [now / 1000 - 1, '已过期'],
    [now / 1000, '0天'],
    [now / 1000 + 86_399, '1天'],
    [now / 1000 + 86_400 * 3, '3天'],
    [now / 1000 + 86_400 * 3 + 5, '4天'],
  ])('formatExpiry(%s) = %s', (seconds, text) => expect(formatExpiry(seconds, 'zh-CN', now)).toBe(text));
});

describe('describeError', () => {
  const appError = (code: string, category: string, message = 'm', details: string | null = null) =>
    JSON.stringify({ code, category, message, details, timestamp: 1 });
  const unreachable = { title: 'Account server unreachable', description: 'The account server cannot be reached: the connection failed. Check your internet connection and try again.' };
  const timedOut = { title: 'Request timed out', description: 'The network is slow, please try again later' };
  const linksFailed = { title: 'Account server unreachable', description: 'None of the configuration links answered, so the account server cannot be reached. Check your internet connection and try again.' };
  const text = (key: string) => lookupText(key, 'en');

  // The records as the back end words them, one or more per code it sends, and what each one
  // means: the cause the record carries, never a wrong password for a failed connection. What
  // the back end said is the details; the description is only ever the client's own words.
  it.each([
    ['a panel that refuses connections', appError('E4003', 'network', 'HTTP request failed: 无法连接到服务器', '无法连接到服务器'), { ...unreachable, details: 'HTTP request failed: 无法连接到服务器' }],
    ['an account call that wrapped it', appError('E3003', 'runtime', 'HTTP request failed: 无法连接到服务器'), { ...unreachable, details: 'HTTP request failed: 无法连接到服务器' }],
    ['no configuration link answering', appError('E4007', 'network', 'Remote configuration unavailable: All OSS links failed', 'All OSS links failed'),
      { ...linksFailed, details: 'Remote configuration unavailable: All OSS links failed' }],
    ['no address the links gave answering', appError('E3003', 'runtime', 'E_OSS_INIT'), { ...unreachable, details: 'E_OSS_INIT' }],
    ['a call before any panel address was found', appError('E3003', 'runtime', 'E_API_NOT_INIT'), { ...linksFailed, details: 'E_API_NOT_INIT' }],
    ['a wrapped failure of the configuration links', appError('E3003', 'runtime', 'Remote configuration unavailable: All OSS links failed'),
      { ...linksFailed, details: 'Remote configuration unavailable: All OSS links failed' }],
    ['a panel call that timed out', appError('E4006', 'network', 'Network unavailable'), { ...timedOut, details: 'Network unavailable' }],
    ['a wrapped time-out', appError('E3003', 'runtime', 'Network unavailable'), { ...timedOut, details: 'Network unavailable' }],
    ['no panel address answering in time', appError('E4008', 'network', 'Request timed out'), { ...timedOut, details: 'Request timed out' }],
    ['the panel\'s server error', appError('E4003', 'network', 'HTTP request failed: 服务器错误: 遇到了些问题，我们正在进行处理', '服务器错误: 遇到了些问题，我们正在进行处理'),
      { title: 'Server error', description: 'The server ran into a problem and is working on it', details: 'HTTP request failed: 服务器错误: 遇到了些问题，我们正在进行处理' }],
    ['a server error in words the client does not know', appError('E4003', 'network', 'HTTP request failed: 服务器错误: 数据库维护中', '服务器错误: 数据库维护中'),
      { title: 'Server error', description: 'The service is unavailable for now, please try again later', details: 'HTTP request failed: 服务器错误: 数据库维护中' }],
    ['a server error without a text', appError('E4003', 'network', 'HTTP request failed: 服务器错误: ', '服务器错误: '),
      { title: 'Server error', description: 'The service is unavailable for now, please try again later', details: 'HTTP request failed: 服务器错误: ' }],
    ['a list the panel refused', appError('E4003', 'network', 'HTTP request failed: 获取套餐列表失败', '获取套餐列表失败'), { title: 'Request failed', details: 'HTTP request failed: 获取套餐列表失败' }],
    ['a request the client could not send', appError('E4003', 'network', 'HTTP request failed: TLS handshake failed', 'TLS handshake failed'),
      { title: 'Request failed', details: 'HTTP request failed: TLS handshake failed' }],
    ['a refusal with the panel\'s words', appError('E4004', 'network', '该账户已被停止使用'), { title: 'Request refused', description: 'This account has been suspended', details: '该账户已被停止使用' }],
    ['a refusal in words the client does not know', appError('E4004', 'network', '该订阅无法续费'), { title: 'Request refused', details: '该订阅无法续费' }],
    ['an expired session', appError('E4005', 'network', 'Session expired, please sign in again'), { title: 'Session expired', description: 'Please sign in again' }],
    ['a node the core does not have', appError('E4001', 'network', 'Proxy not found: 日本 01'), { title: 'Network error', description: text('fail_proxy_not_found'), details: 'Proxy not found: 日本 01' }],
    ['a network failure', appError('E4002', 'network', 'Network error: reset by peer', 'reset by peer'), { title: 'Network error', details: 'Network error: reset by peer' }],
    ['an answer that is not JSON', appError('E5001', 'config', 'Invalid JSON response: <html>'), { title: 'Configuration error', details: 'Invalid JSON response: <html>' }],
    ['a subscription that is no configuration', appError('E5001', 'config', '订阅内容无法读取: a single text, not a configuration'),
      { title: 'Configuration error', description: text('fail_subscription_unreadable'), details: '订阅内容无法读取: a single text, not a configuration' }],
    ['a setting out of range', appError('E5002', 'config', 'proxy.mixed_port: must be 1-65535', 'proxy.mixed_port'), { title: 'Configuration error', details: 'proxy.mixed_port: must be 1-65535' }],
    ['a missing core, with where it belongs', appError('E1002', 'core', 'Core binary not found', '/usr/lib/pelio/core'),
      { title: 'Core error', description: text('fail_core_missing'), details: 'Core binary not found\n/usr/lib/pelio/core' }],
    ['a refused elevation', appError('E2003', 'permission', 'Permission denied'), { title: 'Permission denied', description: text('fail_permission'), details: 'Permission denied' }],
    ['a command of the phone build', appError('E6002', 'mobile', 'Mobile service unavailable'), { title: 'Not available on this device', details: 'Mobile service unavailable' }],
    ['the in-app browser', appError('E7002', 'browser', 'Browser is not open'), { title: 'In-app browser error', details: 'Browser is not open' }],
    ['a system proxy the desktop refused', appError('E3003', 'runtime', 'Failed to set system proxy', 'gsettings: no schema'),
      { title: 'Something went wrong', description: text('fail_system_proxy'), details: 'Failed to set system proxy\ngsettings: no schema' }],
    ['a panel text the client knows', appError('E3003', 'runtime', '邮箱或密码错误'), { title: 'Something went wrong', description: 'Wrong email or password', details: '邮箱或密码错误' }],
    ['an unknown category', appError('E9', 'constructor', 'x'), { title: 'Something went wrong', details: 'x' }],
    ['a code named like an object member', appError('toString', 'auth', 'x'), { title: 'Authentication error', details: 'x' }],
    ['a plain text', 'connection refused', { title: 'Something went wrong', details: 'connection refused' }],
    ['an empty text', '', { title: 'Something went wrong' }],
    ['an exception', new Error('boom'), { title: 'Something went wrong', details: 'boom' }],
    ['an empty message', appError('E4002', 'network', ''), { title: 'Network error' }],
  ])('%s', (_name, error, expected) => {
    expect(describeError(error, 'en')).toEqual(expected);
  });

  // The client's own words in the chosen language; a panel text the client knows is worded in
  // it too, one it does not know is only in the details.
  it.each([
    ['ru', appError('E4003', 'network', 'HTTP request failed: 无法连接到服务器', '无法连接到服务器'),
      { title: 'Сервер аккаунта недоступен', description: 'Сервер аккаунта недоступен: не удалось подключиться. Проверьте подключение к интернету и повторите попытку.',
        details: 'HTTP request failed: 无法连接到服务器' }],
    ['zh-CN', appError('E3003', 'runtime', 'HTTP request failed: 无法连接到服务器'),
      { title: '无法连接到账户服务器', description: '无法连接到账户服务器：连接失败。请检查网络连接后重试。', details: 'HTTP request failed: 无法连接到服务器' }],
    ['zh-CN', appError('E4006', 'network', 'Network unavailable'), { title: '请求超时', description: '网络连接缓慢，请稍后重试', details: 'Network unavailable' }],
    ['ru', appError('E3003', 'runtime', '密码错误次数过多，请 60 分钟后再试'),
      { title: 'Что-то пошло не так', description: 'Слишком много неверных паролей, повторите через 60 мин.', details: '密码错误次数过多，请 60 分钟后再试' }],
    ['de', appError('E7000', 'business', '库存不足'), { title: 'Anfrage abgelehnt', details: '库存不足' }],
  ])('in %s: %s', (language, error, expected) => {
    expect(describeError(error, language)).toEqual(expected);
  });
});

describe('discount', () => {
  it.each([
    ['fixed amount', 1990, 1, 500, 1490],
    ['fixed amount larger than the price', 1000, 1, 5000, 0],
    ['percentage rounds down', 1999, 2, 15, 1699], // 1699.15
    ['percentage never rounds up', 999, 2, 33, 669], // 669.33
    ['100 %', 1990, 2, 100, 0],
    ['0 %', 1990, 2, 0, 1990],
    ['any type but 1 is a percentage', 1000, 7, 10, 900],
  ])('%s', (_name, price, type, value, expected) => {
    expect(applyDiscount(price, type, value)).toBe(expected);
  });

  it.each([
    [1, 500, '-¥5.00'],
    [2, 20, '-20%'],
    [null, 15, '-15%'],
  ])('labels type %s value %s as %s', (type, value, text) => expect(discountLabel(type, value)).toBe(text));
});

describe('availablePeriods', () => {
  it('lists periodic prices in period order and the one-time price apart', () => {
    const p = plan({ year_price: 9900, month_price: 990, onetime_price: 5000 });
    expect(availablePeriods(p, 'periodic')).toEqual(['month_price', 'year_price']);
    expect(availablePeriods(p, 'onetime')).toEqual(['onetime_price']);
  });

  it('counts a price of 0 as sold (only null means not sold)', () => {
    expect(availablePeriods(plan({ quarter_price: 0 }), 'periodic')).toEqual(['quarter_price']);
    expect(availablePeriods(plan({}), 'onetime')).toEqual([]);
  });
});

describe('parsePlanContent', () => {
  it.each([
    ['empty', '', { type: 'text', features: [] }],
    ['blank', '  \n ', { type: 'text', features: [] }],
    ['null', null, { type: 'text', features: [] }],
    [
      'plain lines',
      ' 不限速 \n\n 4K 流媒体\r\n全球节点 ',
      {
        type: 'text',
        features: [
          { text: '不限速', support: true },
          { text: '4K 流媒体', support: true },
          { text: '全球节点', support: true },
        ],
      },
    ],
    [
      'a list of strings',
      '["A", "B", ""]',
      {
        type: 'json',
        features: [
          { text: 'A', support: true },
          { text: 'B', support: true },
        ],
      },
    ],
    ['an unsupported feature object', '[{"feature":"A","support":false}]', { type: 'json', features: [{ text: 'A', support: false }] }],
    [
      'objects with text, missing support, and without text',
      '[{"text":"T"},{"feature":"F","support":null},{"support":true},{"feature":5,"text":"N"}]',
      {
        type: 'json',
        features: [
          { text: 'T', support: true },
          { text: 'F', support: true },
          { text: 'N', support: true },
        ],
      },
    ],
    ['an object with features', '{"features":[{"feature":"X","support":false}],"items":["Y"]}', { type: 'json', features: [{ text: 'X', support: false }] }],
    ['an object with items', '{"items":["Y"]}', { type: 'json', features: [{ text: 'Y', support: true }] }],
    [
      'an object of values',
      '{"a":"one","b":{"text":"two","support":false}}',
      {
        type: 'json',
        features: [
          { text: 'one', support: true },
          { text: 'two', support: false },
        ],
      },
    ],
    ['JSON without features falls through to text', '[1, 2]', { type: 'text', features: [{ text: '[1, 2]', support: true }] }],
    ['unreadable JSON falls through to text', '{not json', { type: 'text', features: [{ text: '{not json', support: true }] }],
    ['HTML', ' <p>Hi</p><ul><li>x</li></ul> ', { type: 'html', features: [{ text: '<p>Hi</p><ul><li>x</li></ul>', support: true }] }],
    ['a br makes it HTML', 'A<br>B', { type: 'html', features: [{ text: 'A<br>B', support: true }] }],
    ['a lone angle bracket is text', '速度 < 100M > 10M', { type: 'text', features: [{ text: '速度 < 100M > 10M', support: true }] }],
    ['unreadable JSON that holds a tag is HTML', '[<b>x</b>', { type: 'html', features: [{ text: '[<b>x</b>', support: true }] }],
  ])('%s', (_name, content, expected) => {
    expect(parsePlanContent(content)).toEqual(expected);
  });

  it('reads a hostile, deeply nested JSON description without failing', () => {
    const deep = '['.repeat(50_000) + ']'.repeat(50_000);
    expect(() => parsePlanContent(deep)).not.toThrow();
  });
});

describe('fitScale', () => {
  it.each([
    [0, 100, 1],
    [100, 0, 1],
    [100, 100, 1],
    [100, 50, 1],
    [90, 100, 0.9],
    [50, 100, 0.75],
  ])('container %s over content %s = %s', (container, content, scale) => {
    expect(fitScale(container, content)).toBeCloseTo(scale);
  });
});
