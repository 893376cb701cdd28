// A failed command as the title and description of an error toast.
//
// The title names the cause the failure carries, never a guess: one code can stand for several
// causes (an E4003 is a panel that cannot be reached, a panel's server error or any other failed
// request), so the carried texts decide. The back end words its failures in English or Chinese,
// whatever the page's language: their text goes to the details, and what is shown outside them
// is the client's own sentence in the language (a failure it has no words for is titled by its
// category, without a description).

import { activeLanguage, fillText, lookupText } from '../shell/i18n/translations';
import { panelText } from './account/panelTexts';
import { parseAppError, type ParsedAppError } from './errors';

export interface ErrorDescription {
  title: string;
  description?: string;
  /** The back end's own text, for a Details fold. */
  details?: string;
}

// The back end's fixed texts of the causes told apart below.
const CANNOT_CONNECT = '无法连接到服务器';
const SERVER_ERROR = /^服务器错误[:：]?\s*/;
const REQUEST_FAILED = /^HTTP request failed:\s*/;
// A time-out is "Network unavailable" (E4006) from a panel call and "Request timed out"
// (E4008) from the search for the fastest panel address; wrapped calls carry either as text.
const TIMED_OUT = new Set(['Network unavailable', 'Request timed out']);

// The client's own texts for a panel it has no address for: no configuration link answered
// (E4007, also inside a wrapper), or no address was found yet.
const NO_PANEL_ADDRESS = /^(Remote configuration unavailable\b|E_API_NOT_INIT$)/;
// None of the addresses the links gave answered.
const NO_ADDRESS_ANSWERED = 'E_OSS_INIT';

const SESSION_EXPIRED = 'E4005';
// The general failure, which carries the text of the step that failed.
const GENERAL_FAILURE = 'E3003';
// Data that cannot be parsed or decoded.
const CONFIG_DATA = 'E5001';
const CONFIG_LINKS_FAILED = 'E4007';
const REFUSED_BY_PANEL = 'E4004';
const TIMEOUT_CODES = new Set(['E4006', 'E4008']);

const CATEGORY_TITLES = new Map([
  ['core', 'err_core'],
  ['permission', 'err_permission'],
  ['network', 'err_network'],
  ['config', 'err_config'],
  ['mobile', 'err_mobile'],
  ['browser', 'err_browser'],
  ['auth', 'err_auth'],
  ['business', 'err_business'],
]);

function described(title: string, description: string | undefined, language: string): ErrorDescription {
  const shownTitle = lookupText(title, language);
  return description === undefined || description === '' ? { title: shownTitle } : { title: shownTitle, description };
}

/** The causes the client words itself: a panel out of reach, a time-out, the panel's server error. */
function reachCause(parsed: ParsedAppError, language: string): ErrorDescription | null {
  const carried = (parsed.details ?? parsed.message).replace(REQUEST_FAILED, '').trim();
  const message = parsed.message.replace(REQUEST_FAILED, '').trim();
  // Wrapped account calls (E3003) keep the inner failure's text only, so the text decides too.
  if (carried.includes(CANNOT_CONNECT) || message.includes(CANNOT_CONNECT) || message === NO_ADDRESS_ANSWERED) {
    return described('err_panel_unreachable', lookupText('err_panel_unreachable_desc', language), language);
  }
  if (parsed.code === CONFIG_LINKS_FAILED || NO_PANEL_ADDRESS.test(message)) {
    return described('err_panel_unreachable', lookupText('err_config_links_desc', language), language);
  }
  if (TIMEOUT_CODES.has(parsed.code) || TIMED_OUT.has(message)) {
    return described('err_timeout', lookupText('err_timeout_desc', language), language);
  }
  const serverError = SERVER_ERROR.exec(message);
  if (serverError) {
    // The panel's own words are shown only where the client knows them in the language.
    const said = knownPanelText(message.slice(serverError[0].length), language);
    return described('err_server', said ?? lookupText('err_server_desc', language), language);
  }
  return null;
}

// The panel words its refusals in Simplified Chinese: a page in that language shows one the
// client does not know as it came, as long as it holds nothing but Chinese (no client's English
// around it).
const PANEL_WORDS = /^[^A-Za-z]*[\u4e00-\u9fff][^A-Za-z]*$/;

/** A panel text the client knows, in the language; null for one it does not know. */
function knownPanelText(message: string, language: string): string | null {
  if (message.trim() === '') return null;
  const worded = panelText(message, language);
  if (worded !== message) return worded;
  return language === 'zh-CN' && PANEL_WORDS.test(message.trim()) ? message.trim() : null;
}

// The reasons the back end gives for an administrator prompt that did not grant the rights
// (pkexec's outcomes on Linux), from the most specific: each is a sentence of the client's own.
const ELEVATION_REASONS: readonly [RegExp, string][] = [
  [/pkexec got no authorisation/, 'fail_not_authorized_or_no_agent'],
  [/no polkit authentication agent could ask/, 'fail_no_polkit_agent'],
  [/administrator rights were not granted/, 'fail_not_authorized'],
  [/pkexec is not installed/, 'fail_no_pkexec'],
  [/用户取消了权限提升请求|prompt was dismissed or refused/, 'fail_elevation_cancelled'],
];
// The TUN switch's own steps with the helper service (install, start, reinstall, wait, stop).
const SERVICE_STEP = /^(安装服务失败|启动服务失败|重装服务失败|服务启动超时|停止服务模式失败)/;

// The subscription download's steps (the back end's fixed texts, at the start of the message):
// a body that is no configuration the client reads, an error status, a download that failed or
// broke off, no link, a file that could not be written, no session.
const UNREADABLE_SUBSCRIPTION = /^订阅内容无法读取/;
const DOWNLOAD_STATUS = /^下载订阅失败: HTTP (\d{3})\b/;
const SUBSCRIPTION_TEXT_CAUSES: readonly [RegExp, string][] = [
  [/^(下载订阅失败|读取订阅内容失败): /, 'fail_subscription_download'],
  [/^订阅链接不可用$/, 'fail_subscription_no_link'],
  [/^(保存订阅失败|创建目录失败): /, 'fail_subscription_save'],
  [/^未登录$/, 'panel_session_expired'],
];
// The general failure's other fixed texts the client words: the system proxy refused by the
// desktop, the start-at-log-on entry not written, or not removed (so it still starts the client).
const GENERAL_TEXT_CAUSES: readonly [RegExp, string][] = [
  [/^Failed to set system proxy\b/, 'fail_system_proxy'],
  [/^(Failed to add auto start|Failed to set registry|Cannot get executable path)/, 'fail_autostart'],
  [/^Failed to remove auto start\b/, 'fail_autostart_remove'],
];

// Causes a code alone names, whatever the carried text.
const CODE_CAUSES = new Map([
  ['E1001', 'fail_core_start'],
  ['E1002', 'fail_core_missing'],
  ['E1003', 'fail_core_start'],
  ['E2001', 'fail_permission'],
  ['E2002', 'fail_permission'],
  ['E2003', 'fail_permission'],
  ['E2004', 'fail_permission'],
  ['E3001', 'fail_core_exited'],
  ['E3002', 'fail_core_not_ready'],
  ['E4001', 'fail_proxy_not_found'],
]);

// The fixed texts of those codes, which a wrapping failure (E3003) carries without the code.
const TEXT_CAUSES: readonly [RegExp, string][] = [
  [/^Core binary not found$/, 'fail_core_missing'],
  [/^Failed to start core process\b/, 'fail_core_start'],
  [/^Core process exited\b/, 'fail_core_exited'],
  [/^Core API did not become ready in time$/, 'fail_core_not_ready'],
];

// A folder under the data folder the back end refused to enter (a planted link, another
// account's folder): its fixed text names the folder, which the sentence names too.
// Only at the start of the text (after the step's own prefix, "Failed to create config
// directory: "), so a node's or a panel's words that look like it are not taken for one.
const REFUSED_FOLDER = /^(?:Failed to create [A-Za-z ]+ directory: )?Refused folder (.+?): it (is a link or not a folder|belongs to another account) \(/;

/** The sentence for a refused folder, or null when the text names none. */
export function refusedFolderText(carried: string, language: string = activeLanguage()): string | null {
  const found = REFUSED_FOLDER.exec(carried.trim());
  if (!found) return null;
  const key = found[2].startsWith('is a link') ? 'folder_refused_link' : 'folder_refused_foreign';
  return fillText(lookupText(key, language), { path: found[1] });
}

/**
 * The failure's cause as a sentence of the client's, with what to do, where it knows one: an
 * administrator prompt's outcome, a helper service step, a step of the subscription download,
 * the system proxy refused, a panel out of reach, an ended session, or the code's own cause.
 * Null for a failure only its own text describes.
 */
export function wordedCause(error: unknown, language: string = activeLanguage()): string | null {
  const parsed = parseAppError(error);
  // A code's own cause first: its carried text (a node's name, a panel's words) can hold anything.
  const byCode = CODE_CAUSES.get(parsed.code);
  if (byCode) return lookupText(byCode, language);
  // A refused folder is the precise cause of the general failure that wraps it (the core's
  // configuration could not be written, so the core did not start).
  const folder = refusedFolderText(parsed.message, language) ?? refusedFolderText(parsed.details ?? '', language);
  if (folder !== null) return folder;
  if (parsed.code === CONFIG_DATA && UNREADABLE_SUBSCRIPTION.test(parsed.message)) {
    return lookupText('fail_subscription_unreadable', language);
  }
  if (parsed.code === GENERAL_FAILURE || parsed.code === 'UNKNOWN') {
    const carried = `${parsed.message}\n${parsed.details ?? ''}`;
    for (const [pattern, key] of ELEVATION_REASONS) if (pattern.test(carried)) return lookupText(key, language);
    if (SERVICE_STEP.test(parsed.message)) return lookupText('fail_service', language);
    // Before the panel's causes: a download that could not connect names the subscription's
    // server, which need not be the account server.
    const status = DOWNLOAD_STATUS.exec(parsed.message);
    if (status) return fillText(lookupText('fail_subscription_http', language), { status: status[1] });
    const step = [...SUBSCRIPTION_TEXT_CAUSES, ...GENERAL_TEXT_CAUSES].find(([pattern]) => pattern.test(parsed.message.trim()));
    if (step) return lookupText(step[1], language);
  }
  if (parsed.code === SESSION_EXPIRED) return lookupText('panel_session_expired', language);
  const cause = reachCause(parsed, language);
  if (cause) return cause.description ?? cause.title;
  const byText = TEXT_CAUSES.find(([pattern]) => pattern.test(parsed.message.trim()))?.[1];
  return byText ? lookupText(byText, language) : null;
}

/** A failure as a notice shows it: a sentence in the language, the raw text folded under Details. */
export interface FailureNotice {
  message: string;
  code?: string;
  /** The back end's own text (message and details), shown on demand. */
  details?: string;
}

/**
 * The cause in the language where the client knows it: its own sentence for the cause, or a
 * panel refusal it knows; null otherwise.
 */
export function knownCause(error: unknown, language: string = activeLanguage()): string | null {
  const parsed = parseAppError(error);
  return wordedCause(parsed, language) ?? knownPanelText(parsed.message, language);
}

/** What to say of a failure whose cause the client has no words for: by the kind of failure. */
function unknownCause(parsed: ParsedAppError, language: string): string {
  if (parsed.code === REFUSED_BY_PANEL) return lookupText('fail_panel_refused', language);
  if (parsed.category === 'network') return lookupText('fail_network', language);
  return lookupText('fail_generic', language);
}

/** The back end's own text of a failure: its message and, where they add to it, its details. */
function rawText(parsed: ParsedAppError): string | undefined {
  const raw = [parsed.message, parsed.details].filter((text): text is string => Boolean(text?.trim()));
  if (raw.length === 2 && raw[0].includes(raw[1])) raw.pop();
  return raw.length > 0 ? raw.join('\n') : undefined;
}

/**
 * The notice of a failed command: the worded cause, else `fallback` (the caller's sentence for
 * what failed), else a sentence for the kind of failure; the back end's text (message and
 * details) goes to the details, never into the message.
 */
export function failureNotice(error: unknown, fallback = '', language: string = activeLanguage()): FailureNotice {
  const parsed = parseAppError(error);
  const code = parsed.code && parsed.code !== 'UNKNOWN' ? parsed.code : undefined;
  const message = knownCause(parsed, language) ?? (fallback || unknownCause(parsed, language));
  return { message, code, details: rawText(parsed) };
}

/**
 * A form's one line for a failed call: the cause in the client's words where it knows it (a
 * panel out of reach, ...), else the panel's refusal in the language, else `fallback`.
 */
export function failureLine(error: unknown, fallback: string, language: string = activeLanguage()): string {
  const parsed = parseAppError(error);
  if (parsed.code !== SESSION_EXPIRED) {
    const cause = reachCause(parsed, language);
    if (cause) return cause.description ?? cause.title;
  }
  return panelText(parsed.message === '' ? fallback : parsed.message, language);
}

/**
 * The toast's title and description in the language (the page's by default): the description
 * says the cause where the client knows it, the back end's own text is the details.
 */
export function describeError(error: unknown, language: string = activeLanguage()): ErrorDescription {
  const parsed = parseAppError(error);
  const details = rawText(parsed);
  const withDetails = (shown: ErrorDescription): ErrorDescription => (details === undefined ? shown : { ...shown, details });

  if (parsed.code === SESSION_EXPIRED) return described('err_session_expired', lookupText('err_sign_in_again', language), language);
  const cause = reachCause(parsed, language);
  if (cause) return withDetails(cause);
  const known = knownCause(parsed, language) ?? undefined;
  if (parsed.code === REFUSED_BY_PANEL) return withDetails(described('err_business', known, language));
  if (REQUEST_FAILED.test(parsed.message)) return withDetails(described('err_request_failed', known, language));
  if (parsed.code === 'UNKNOWN') return withDetails(described('err_failed', known, language));
  return withDetails(described(CATEGORY_TITLES.get(parsed.category) ?? 'err_failed', known, language));
}
