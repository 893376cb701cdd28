// What the TV and the phone share about pairing: the link the TV's QR code holds, the record the
// TV signs in with, the code boxes' rules and the phone's pairing with the TV (through the back
// end, which hands the account over only to a TV that proves it knows the code or the image's
// secret).

import { command, type PairingInfo, type PairingReason, type UserInfo } from '../../shell/backend';

export const PAIRING_CODE_LENGTH = 6;
export const PAIRING_SCAN_TIMEOUT_MS = 200;

/**
 * The pairing link the TV's QR image holds: its address ("unknown" when it found none), its port
 * and the image's secret, far too long to guess. The typed code is not in it: the image pairs
 * with its own secret, which guessing of the code never spends.
 */
export function pairingLink(info: Pick<PairingInfo, 'addresses' | 'port' | 'linkSecret'>): string {
  const address = info.addresses[0] ?? 'unknown';
  return `pelio://pair?ip=${address}&port=${info.port}&secret=${info.linkSecret}`;
}

export interface PairingTarget {
  ip: string;
  port: number;
  secret: string;
}

const IPV4 = /^(25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)(\.(25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)){3}$/;
const LINK_SECRET = /^[A-Za-z0-9_-]{22,86}$/;

/** A QR image's text read as a pairing link, or null for any other text. */
export function parsePairingLink(text: string): PairingTarget | null {
  const prefix = 'pelio://pair?';
  if (!text.startsWith(prefix)) return null;
  const params = new URLSearchParams(text.slice(prefix.length));
  const ip = params.get('ip') ?? '';
  const port = params.get('port') ?? '';
  const secret = params.get('secret') ?? '';
  if (!IPV4.test(ip) || !/^[1-9]\d{0,4}$/.test(port) || Number(port) > 65535 || !LINK_SECRET.test(secret)) return null;
  return { ip, port: Number(port), secret };
}

/** Minutes, a colon and two-digit seconds: 300 reads "5:00". */
export function formatCountdown(seconds: number): string {
  const whole = Math.max(0, Math.floor(seconds));
  return `${Math.floor(whole / 60)}:${String(whole % 60).padStart(2, '0')}`;
}

/**
 * The record a TV signs in with after pairing. The phone hands over its subscription token, not
 * a panel session, so the TV holds no session of its own and knows none of the account's
 * figures: its traffic is null and it has no `expired_at`, which the screens show as not known
 * (never as 0, nor as a plan that never ends).
 */
export function localUserFromPairing(email: string, token: string): UserInfo {
  return {
    email,
    uuid: token,
    subscribe_token: token,
    transfer_enable: null,
    upload_traffic: null,
    download_traffic: null,
    banned: false,
    plan_id: null,
    reset_day: null,
    plan_name: null,
    // The money fields are unknown here, not zero; the account screens treat null as "none".
    commission_balance: null,
    balance: null,
  };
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

/**
 * The phone's side of pairing: the back end runs the key exchange with the TV at `tv` using the
 * typed code or the image's secret, and hands the account over once the TV proved it knows it.
 * With the image, `found` is where the phone's scan found a TV: a phone behind a port forward or
 * a router reaches the TV there and not at the TV's own address, which the image names, so the
 * back end tries it first. Rejects when the back end refuses the call itself (an argument it does
 * not take).
 */
export async function pairWithTv(
  tv: { ip: string; port: number },
  kind: 'code' | 'link',
  secret: string,
  account: { token: string; email: string },
  found?: { ip: string; port: number } | null,
): Promise<{ success: boolean; reason?: PairingReason }> {
  const alsoAt = kind === 'link' && found ? { foundIp: found.ip, foundPort: found.port } : {};
  const answer = await command('pair_with_tv', { ip: tv.ip, port: tv.port, kind, secret, token: account.token, email: account.email, ...alsoAt });
  return { success: answer.success === true, ...(answer.reason ? { reason: answer.reason } : {}) };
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
