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

export interface AuthorizeAnswer {
  success: boolean;
  message?: string;
}

/**
 * The phone's request to the TV. Rejects when the TV cannot be reached or answers something
 * other than a JSON object; a wrong code is an answer ({success: false}), not a failure.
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
  const answer: unknown = await response.json();
  if (answer === null || typeof answer !== 'object' || Array.isArray(answer)) throw new Error('malformed answer');
  const record = answer as { success?: unknown; message?: unknown };
  return { success: record.success === true, message: typeof record.message === 'string' ? record.message : undefined };
}
