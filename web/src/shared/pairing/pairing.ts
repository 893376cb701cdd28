// What the TV and the phone share about pairing: the link the TV's QR code holds, the record the
// TV signs in with, the code boxes' rules and the phone's request to the TV's pairing server.

import { command, type PairingInfo, type UserInfo } from '../../shell/backend';

export const PAIRING_CODE_LENGTH = 6;
export const PAIRING_SCAN_TIMEOUT_MS = 200;

/** The pairing link: "unknown" stands in for the address when the TV found none. */
export function pairingLink(info: Pick<PairingInfo, 'addresses' | 'port' | 'code'>): string {
  const address = info.addresses[0] ?? 'unknown';
  return `pelio://pair?ip=${address}&port=${info.port}&code=${info.code}`;
}

/** Minutes, a colon and two-digit seconds: 300 reads "5:00". */
export function formatCountdown(seconds: number): string {
  const whole = Math.max(0, Math.floor(seconds));
  return `${Math.floor(whole / 60)}:${String(whole % 60).padStart(2, '0')}`;
}

/**
 * The record a TV signs in with after pairing. The phone hands over its subscription token, not
 * a panel session, so the TV holds no session of its own: account figures stay empty.
 */
export function localUserFromPairing(email: string, token: string): UserInfo {
  const record = {
    email,
    uuid: token,
    subscribe_token: token,
    transfer_enable: 0,
    upload_traffic: 0,
    download_traffic: 0,
    banned: false,
    expired_at: null,
    plan_id: null,
    subscribe_url: null,
    reset_day: null,
    plan_name: null,
    commission_balance: null,
    balance: null,
  };
  // The money fields are unknown here, not zero; the account screens treat null as "none".
  return record as unknown as UserInfo;
}

/** The signed-in user's record when the stored sign-in is valid, else null. */
export async function signedInUser(): Promise<UserInfo | null> {
  if ((await command('check_session')) !== true) return null;
  return command('get_user_info');
}

/** The token a phone hands to the TV: its subscription token, or its uuid when that is empty. */
export function pairingToken(user: Pick<UserInfo, 'subscribe_token' | 'uuid'>): string {
  return user.subscribe_token ? user.subscribe_token : user.uuid;
}

/** One box keeps only the last digit typed. */
export function lastDigit(value: string): string {
  const digits = value.replace(/\D/g, '');
  return digits.slice(-1);
}

/**
 * A paste into the row: its digits, at most six, fill the boxes from the first. Returns the new
 * boxes and the box that takes the focus, or null when the text held no digit.
 */
export function pasteDigits(text: string): { boxes: string[]; focus: number } | null {
  const digits = text.replace(/\D/g, '').slice(0, PAIRING_CODE_LENGTH);
  if (digits.length === 0) return null;
  const boxes = Array.from({ length: PAIRING_CODE_LENGTH }, (_, index) => digits[index] ?? '');
  const firstEmpty = boxes.indexOf('');
  return { boxes, focus: firstEmpty === -1 ? PAIRING_CODE_LENGTH - 1 : firstEmpty };
}

/** Why the TV's pairing server refused a post, as its answer says (never read from its text). */
export type AuthorizeReason = 'wrong_code' | 'code_spent' | 'address_refused' | 'code_changed' | 'session_gone' | 'refused';

export interface AuthorizeAnswer {
  success: boolean;
  message?: string;
  reason?: AuthorizeReason;
}

const AUTHORIZE_REASONS: readonly AuthorizeReason[] = ['wrong_code', 'code_spent', 'address_refused', 'code_changed'];

/**
 * The phone's request to the TV. Rejects when the TV cannot be reached or answers something it
 * never sends; a refusal is an answer ({success: false} with its reason), not a failure. The
 * TV's plain-text answers carry no reason of their own: 404 and 410 mean its session is gone,
 * 400 and 403 that it refused the request.
 */
export async function authorizeTv(
  tv: { ip: string; port: number },
  body: { code: string; token: string; email: string },
  fetchImpl: typeof fetch = (...args) => fetch(...args),
): Promise<AuthorizeAnswer> {
  // The address comes from the local scan; anything but a plain IPv4 address and port is refused
  // rather than pasted into a URL.
  if (!/^\d{1,3}(\.\d{1,3}){3}$/.test(tv.ip) || !Number.isInteger(tv.port) || tv.port < 1 || tv.port > 65535) {
    throw new Error('not a TV address');
  }
  const response = await fetchImpl(`http://${tv.ip}:${tv.port}/pairing/authorize`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(body),
  });
  if ((response.headers.get('Content-Type') ?? '').startsWith('text/plain')) {
    if (response.status === 404 || response.status === 410) return { success: false, reason: 'session_gone' };
    if (response.status === 400 || response.status === 403) return { success: false, reason: 'refused' };
    throw new Error('malformed answer');
  }
  const answer: unknown = await response.json();
  if (answer === null || typeof answer !== 'object' || Array.isArray(answer)) throw new Error('malformed answer');
  const record = answer as { success?: unknown; message?: unknown; reason?: unknown };
  const reason = AUTHORIZE_REASONS.find((known) => known === record.reason);
  return {
    success: record.success === true,
    message: typeof record.message === 'string' ? record.message : undefined,
    ...(reason ? { reason } : {}),
  };
}

/** What a failed pairing command of the back end means, by the code its text begins with. */
export type PairingFailureCode = 'PAIRING_NO_SESSION' | 'PAIRING_EXPIRED' | 'PAIRING_ENDED' | 'PAIRING_NO_PORT' | 'PAIRING_NO_ADDRESS' | 'PAIRING_SERVER_FAILED';

const PAIRING_FAILURE_CODES: readonly PairingFailureCode[] = [
  'PAIRING_NO_SESSION',
  'PAIRING_EXPIRED',
  'PAIRING_ENDED',
  'PAIRING_NO_PORT',
  'PAIRING_NO_ADDRESS',
  'PAIRING_SERVER_FAILED',
];

export function failureText(failure: unknown): string {
  if (failure instanceof Error) return failure.message;
  return typeof failure === 'string' ? failure : JSON.stringify(failure) ?? '';
}

/** The failure's code, or null for a failure that is not the pairing service's (a bridge error). */
export function pairingFailureCode(failure: unknown): PairingFailureCode | null {
  const text = failureText(failure);
  const colon = text.indexOf(': ');
  const code = colon === -1 ? '' : text.slice(0, colon);
  return PAIRING_FAILURE_CODES.find((known) => known === code) ?? null;
}
