// A failed command as the title and description of an error toast.

import { parseAppError } from './errors';

export interface ErrorDescription {
  title: string;
  description?: string;
}

export const ERROR_TITLES: Readonly<Record<string, ErrorDescription>> = {
  E4001: { title: '认证失败', description: '邮箱或密码错误' },
  E4002: { title: '邮箱已存在', description: '该邮箱已被注册' },
  E4003: { title: '密码错误', description: '当前密码不正确' },
  E4004: { title: '认证失败', description: '请重新登录' },
  E4005: { title: '登录已过期', description: '请重新登录' },
  E4006: { title: '请求超时', description: '网络连接缓慢，请稍后重试' },
  E5001: { title: '网络错误', description: '无法连接到服务器' },
  E5002: { title: '服务器错误', description: '服务暂时不可用，请稍后重试' },
  E6001: { title: '参数错误', description: '请求参数无效' },
  E6002: { title: '余额不足' },
  E6003: { title: '套餐已过期' },
  E6004: { title: '创建订单失败' },
  E6005: { title: '获取支付方式失败' },
  E6006: { title: '结算失败' },
};

const CATEGORY_TITLES = new Map([
  ['auth', '认证错误'],
  ['network', '网络错误'],
  ['business', '业务错误'],
]);

export function describeError(error: unknown): ErrorDescription {
  const parsed = parseAppError(error);
  const known = Object.prototype.hasOwnProperty.call(ERROR_TITLES, parsed.code) ? ERROR_TITLES[parsed.code] : undefined;
  if (known) return { ...known };
  const description = parsed.message === '' ? undefined : parsed.message;
  const title = parsed.code === 'UNKNOWN' ? '操作失败' : (CATEGORY_TITLES.get(parsed.category) ?? '操作失败');
  return description === undefined ? { title } : { title, description };
}
