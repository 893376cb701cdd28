// The panel's refusals the client knows. The panel words them in Chinese (its default language),
// so a page in another language would show Chinese; these are shown in the page's language
// instead. A text the client does not know is the panel's own and shows as it was sent.

import { fillText, lookupText } from '../../shell/i18n/translations';

const KNOWN: readonly (readonly [RegExp, string])[] = [
  [/^邮箱或密码错误$/, 'err_wrong_credentials'],
  [/^该账户已被停止使用$/, 'panel_account_banned'],
  [/^密码错误次数过多，请\s*(\d+)\s*分钟后再试$/, 'panel_too_many_attempts'],
  [/^邮箱不能为空$/, 'panel_email_empty'],
  [/^邮箱格式不正确$/, 'panel_email_format'],
  [/^密码不能为空$/, 'panel_password_empty'],
  [/^密码必须大于\s*8\s*个字符$/, 'panel_password_short'],
  [/^邮箱验证码不能为空$/, 'panel_code_empty'],
  [/^邮箱验证码有误$/, 'panel_code_wrong'],
  [/^邮箱已在系统中存在$/, 'panel_email_registered'],
  [/^该邮箱不存在系统中$/, 'panel_email_unknown'],
  [/^注册频繁，请等待\s*(\d+)\s*分钟后再次尝试$/, 'panel_register_frequent'],
  [/^验证码有误$/, 'panel_captcha_wrong'],
  [/^邮箱后缀不处于白名单中$/, 'panel_suffix_not_allowed'],
  [/^不支持 ?Gmail ?别名邮箱$/, 'panel_gmail_alias'],
  [/^本站已关闭注册$/, 'panel_register_closed'],
  [/^必须使用邀请码才可以注册$/, 'panel_invite_required'],
  [/^邀请码无效$/, 'panel_invite_invalid'],
  [/^注册失败$/, 'panel_register_failed'],
  [/^验证码已发送，请过一会儿再请求$/, 'panel_code_sent_wait'],
  [/^重置失败$/, 'panel_reset_failed'],
  [/^未登录或登陆已过期$/, 'panel_session_expired'],
  [/^遇到了些问题，我们正在进行处理$/, 'panel_server_problem'],
];

/** The panel's text in the page's language when the client knows it, else exactly as sent. */
export function panelText(message: string, language: string): string {
  const trimmed = message.trim();
  for (const [pattern, key] of KNOWN) {
    const match = pattern.exec(trimmed);
    if (match) return fillText(lookupText(key, language), { minutes: match[1] ?? '' });
  }
  return message;
}
