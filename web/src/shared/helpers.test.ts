import { describe, expect, it } from 'vitest';

import { getErrorMessage, isNoSubscriptionError, isSessionExpiredError, parseAppError } from './errors';
import { formatTime, maskIp, mergeClassNames, resolveDisplayLocation, visibleName } from './format';
import { buildChatUrl } from './OssConfig';

describe('parseAppError', () => {
  it.each([
    [
      'an AppError as JSON text',
      '{"code":"E4005","category":"network","message":"会话已过期","details":null,"timestamp":17}',
      { code: 'E4005', category: 'network', message: '会话已过期', timestamp: 17 },
    ],
    ['a JSON text without a message keeps the whole text', '{"code":"E1"}', { code: 'E1', category: 'unknown', message: '{"code":"E1"}' }],
    ['a numeric code becomes text', '{"code":7,"message":"m","details":"d"}', { code: '7', category: 'unknown', message: 'm', details: 'd' }],
    ['a JSON text with an empty code is a plain text', '{"code":"","message":"x"}', { code: 'UNKNOWN', category: 'unknown', message: '{"code":"","message":"x"}' }],
    ['a JSON array is a plain text', '[1,2]', { code: 'UNKNOWN', category: 'unknown', message: '[1,2]' }],
    ['a plain text', 'connection refused', { code: 'UNKNOWN', category: 'unknown', message: 'connection refused' }],
    ['a record', { code: 'E3001', category: 'core', details: '' }, { code: 'E3001', category: 'core', message: '' }],
    ['an exception', new Error('boom'), { code: 'UNKNOWN', category: 'unknown', message: 'boom' }],
    ['null', null, { code: 'UNKNOWN', category: 'unknown', message: '' }],
    ['a number', 42, { code: 'UNKNOWN', category: 'unknown', message: '42' }],
  ])('reads %s', (_name, value, expected) => {
    expect(parseAppError(value)).toEqual(expected);
  });

  it('keeps a hostile, deeply nested text a plain message', () => {
    const deep = '['.repeat(100_000);
    expect(parseAppError(deep)).toEqual({ code: 'UNKNOWN', category: 'unknown', message: deep });
  });

  it('tells an expired session by its code only', () => {
    expect(isSessionExpiredError(parseAppError('{"code":"E4005","message":"x"}'))).toBe(true);
    expect(isSessionExpiredError(parseAppError('E4005'))).toBe(false);
  });

  it('falls back when the message is empty', () => {
    expect(getErrorMessage(null)).toBe('Unknown error');
    expect(getErrorMessage('', 'login_failed')).toBe('login_failed');
    expect(getErrorMessage('{"code":"E1","message":"bad password"}', 'x')).toBe('bad password');
  });

  it.each([
    ['in the message', '{"code":"E2001","message":"订阅文件不存在: sub.yaml"}', true],
    ['in the details', '{"code":"E2001","message":"Config error","details":"订阅文件不存在"}', true],
    ['in a plain text', '订阅文件不存在', true],
    ['nowhere', '{"code":"E2001","message":"Config error","details":"bad yaml"}', false],
  ])('recognises "no subscription" %s', (_where, value, expected) => {
    expect(isNoSubscriptionError(parseAppError(value))).toBe(expected);
  });
});

describe('maskIp', () => {
  it.each([
    ['', 'partial', '...'],
    [undefined, 'full', '...'],
    ['10.0.0.1', 'partial', '10.0.***.***'],
    ['203.0.113.9', 'full', '***.***.***.***'],
    ['2001:db8:85a3::8a2e', 'partial', '2001:db8:****:****'],
    ['::1', 'partial', '::****:****'],
    ['2001:db8::1', 'full', '****:****:****:****'],
    ['proxy.example', 'partial', 'proxy.example'],
    ['1.2.3', 'partial', '1.2.3'],
  ] as const)('masks %j (%s) as %j', (address, mode, expected) => {
    expect(maskIp(address, mode)).toBe(expected);
  });
});

describe('resolveDisplayLocation', () => {
  const auto = { id: 'auto', country: 'Auto', flagCode: '⚡' };
  it('shows where an automatic connection went', () => {
    expect(resolveDisplayLocation(auto, { countryCode: 'JP', country: '日本' })).toEqual({ id: 'JP', country: '日本', flagCode: 'JP' });
    expect(resolveDisplayLocation(auto, { countryCode: 'JP', country: '' })).toEqual({ id: 'JP', country: 'JP', flagCode: 'JP' });
    expect(resolveDisplayLocation(auto, null)).toBe(auto);
    const chosen = { id: 'US', country: 'United States', flagCode: 'US' };
    expect(resolveDisplayLocation(chosen, { countryCode: 'JP' })).toBe(chosen);
    expect(resolveDisplayLocation(undefined, { countryCode: 'JP' })).toBeUndefined();
  });
});

describe('formatTime', () => {
  it.each([
    [0, '00:00:00'],
    [59, '00:00:59'],
    [3725, '01:02:05'],
    [86_400, '24:00:00'],
    [360_000, '100:00:00'],
  ])('writes %i seconds as %s', (seconds, expected) => {
    expect(formatTime(seconds)).toBe(expected);
  });
});

describe('mergeClassNames', () => {
  it('joins parts and keeps the last of conflicting utilities', () => {
    expect(mergeClassNames('px-2 py-1', ['text-sm', null], { hidden: false, 'px-4': true }, '')).toBe('py-1 text-sm px-4');
  });
});

describe('buildChatUrl', () => {
  const embed = 'https://chat.example/embed/';
  it.each([
    ['no chat site', null, 'a@b.c', 'u1', null],
    ['an empty chat site', '', 'a@b.c', 'u1', null],
    ['a full https address without user data', 'https://help.example/chat', '', '', 'https://help.example/chat'],
    ['a full https address', 'https://help.example/chat', 'a+b@c.d', 'u 1', 'https://help.example/chat?email=a%2Bb%40c.d&uuid=u+1'],
    ['a loopback http address', 'http://127.0.0.1:8080/chat', 'a@b.c', '', 'http://127.0.0.1:8080/chat?email=a%40b.c'],
    ['a loopback IPv6 http address', 'http://[::1]:8080/chat', '', 'u1', 'http://[::1]:8080/chat?uuid=u1'],
    ['a remote plain-http address, which would carry the e-mail in the clear', 'http://help.example/chat', 'a@b.c', 'u1', null],
    ['a look-alike of loopback', 'http://127.0.0.1.evil.example/chat', 'a@b.c', 'u1', null],
    ['a site identifier', 'site-42', 'a@b.c', 'u1', 'https://chat.example/embed/?website_id=site-42&user_email=a%40b.c&user_nickname=u1'],
    ['a site identifier without user data', 'site-42', '', '', 'https://chat.example/embed/?website_id=site-42'],
  ])('builds for %s', (_name, crispId, email, uuid, expected) => {
    expect(buildChatUrl(crispId === null ? null : { crispId }, email, uuid, embed)).toBe(expected);
  });

  it('builds nothing when the embed page itself is plain http elsewhere', () => {
    expect(buildChatUrl({ crispId: 'site-42' }, 'a@b.c', 'u1', 'http://chat.example/embed/')).toBeNull();
  });
});

describe('visibleName', () => {
  it.each([
    ['a plain name stays', '香港 01 | 1x', '香港 01 | 1x'],
    ['flags and emoji joiners stay', '🇭🇰 HK 🏳️\u200d🌈', '🇭🇰 HK 🏳️\u200d🌈'],
    ['a right-to-left override is written out', 'node \u202egpj.exe', 'node \\u{202e}gpj.exe'],
    ['isolates and marks too', '\u2066a\u2069\u200e\u200f\u061c', '\\u{2066}a\\u{2069}\\u{200e}\\u{200f}\\u{61c}'],
    ['a terminal colour sequence cannot colour anything', '\u001b[31mUS\u001b[0m', '\\u{1b}[31mUS\\u{1b}[0m'],
    ['C0, DEL and C1 controls', 'a\u0000b\nc\td\u007fe\u0085f\u009bg', 'a\\u{0}b\\u{a}c\\u{9}d\\u{7f}e\\u{85}f\\u{9b}g'],
    ['line and paragraph separators', 'x\u2028y\u2029z', 'x\\u{2028}y\\u{2029}z'],
  ])('%s', (_case, name, shown) => {
    expect(visibleName(name)).toBe(shown);
  });

  it('passes no name through as none', () => {
    expect(visibleName(undefined)).toBeUndefined();
    expect(visibleName(null)).toBeUndefined();
  });
});
