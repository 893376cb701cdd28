// One normal form for every failure of a back-end command: an AppError record, its JSON text,
// a plain text or an exception.

import { activeText } from '../shell/i18n/translations';

export interface ParsedAppError {
  code: string;
  category: string;
  message: string;
  details?: string;
  timestamp?: number;
}

const SESSION_EXPIRED = 'E4005';

/** The back end's text for "no subscription saved yet" (message or details). */
export const NO_SUBSCRIPTION_TEXT = '订阅文件不存在';

function text(value: unknown): string {
  if (value === null || value === undefined) return '';
  return typeof value === 'string' ? value : String(value);
}

function fromRecord(record: Record<string, unknown>, wholeText: string | null): ParsedAppError {
  const parsed: ParsedAppError = {
    code: text(record.code),
    category: record.category === undefined || record.category === null ? 'unknown' : text(record.category),
    message: record.message === undefined || record.message === null ? (wholeText ?? '') : text(record.message),
  };
  const details = text(record.details);
  if (details !== '') parsed.details = details;
  if (typeof record.timestamp === 'number') parsed.timestamp = record.timestamp;
  return parsed;
}

const unknown = (message: string): ParsedAppError => ({ code: 'UNKNOWN', category: 'unknown', message });

export function parseAppError(value: unknown): ParsedAppError {
  if (typeof value === 'string') {
    try {
      const json: unknown = JSON.parse(value);
      if (json !== null && typeof json === 'object' && !Array.isArray(json)) {
        const record = json as Record<string, unknown>;
        if (text(record.code) !== '') return fromRecord(record, value);
      }
    } catch {
      // a plain text
    }
    return unknown(value);
  }
  if (value instanceof Error) return unknown(value.message);
  if (value !== null && typeof value === 'object' && 'code' in value) {
    return fromRecord(value as Record<string, unknown>, null);
  }
  return unknown(text(value));
}

export function getErrorMessage(value: unknown, fallback = activeText('err_unknown')): string {
  const message = parseAppError(value).message;
  return message === '' ? fallback : message;
}

export function isSessionExpiredError(parsed: ParsedAppError): boolean {
  return parsed.code === SESSION_EXPIRED;
}

/** The back end may carry this condition's text in the message or in the details. */
export function isNoSubscriptionError(parsed: ParsedAppError): boolean {
  return parsed.message.includes(NO_SUBSCRIPTION_TEXT) || (parsed.details ?? '').includes(NO_SUBSCRIPTION_TEXT);
}
