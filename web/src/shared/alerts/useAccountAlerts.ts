// Warnings about the signed-in user's traffic and subscription end, derived from the user record.
// A warning the user closed stays closed for as long as the layout lives, even when a refreshed
// record would raise it again; a different kind of warning (exhausted after 90 %) still shows.

import { useCallback, useEffect, useRef, useState } from 'react';

import type { UserInfo } from '../../shell/backend';
import { countedText, intlLocale } from '../../shell/i18n/intl';
import { activeLanguage, fillText, lookupText } from '../../shell/i18n/translations';
import { trafficFigures } from '../format';

export type AccountAlertType = 'traffic_exhausted' | 'traffic_90' | 'expired' | 'expiring_soon';

export interface AccountAlert {
  type: AccountAlertType;
  message: string;
  dismissed: boolean;
}

export interface AccountAlertOptions {
  /** Days before the end from which "expiring_soon" shows (default 3). */
  expiringDays?: number;
}

export type AlertUser = Pick<UserInfo, 'transfer_enable' | 'upload_traffic' | 'download_traffic' | 'expired_at'>;

const DAY_SECONDS = 86_400;

/** The alerts for a user record at `nowMs`, traffic before expiry, none dismissed. */
export function computeAccountAlerts(
  user: AlertUser | null | undefined,
  expiringDays = 3,
  nowMs: number = Date.now(),
  language: string = activeLanguage(),
): Omit<AccountAlert, 'dismissed'>[] {
  if (!user) return [];
  const alerts: Omit<AccountAlert, 'dismissed'>[] = [];

  // Figures the record does not carry raise no alert.
  const { used, total } = trafficFigures(user);
  const share = used !== null && total !== null && total > 0 ? (used / total) * 100 : 0;
  if (share >= 100) {
    alerts.push({ type: 'traffic_exhausted', message: lookupText('alert_traffic_exhausted', language) });
  } else if (share >= 90) {
    alerts.push({ type: 'traffic_90', message: fillText(lookupText('alert_traffic_90', language), { percent: new Intl.NumberFormat(intlLocale(language), { style: 'percent' }).format(Math.round(share) / 100) }) });
  }

  if (user.expired_at) {
    const daysLeft = Math.floor((user.expired_at - nowMs / 1000) / DAY_SECONDS);
    if (daysLeft < 0) {
      alerts.push({ type: 'expired', message: lookupText('alert_expired', language) });
    } else if (daysLeft <= expiringDays) {
      alerts.push({ type: 'expiring_soon', message: countedText('alert_expiring_soon', daysLeft, language) });
    }
  }
  return alerts;
}

export interface AccountAlertsValue {
  alerts: AccountAlert[];
  dismissAlert: (type: AccountAlertType) => void;
  clearAlerts: () => void;
}

export function useAccountAlerts(user: AlertUser | null | undefined, options: AccountAlertOptions = {}): AccountAlertsValue {
  const expiringDays = options.expiringDays ?? 3;
  const dismissed = useRef(new Set<AccountAlertType>());
  const [alerts, setAlerts] = useState<AccountAlert[]>([]);

  useEffect(() => {
    setAlerts(
      computeAccountAlerts(user, expiringDays).map((alert) => ({ ...alert, dismissed: dismissed.current.has(alert.type) })),
    );
  }, [user, expiringDays]);

  const dismissAlert = useCallback((type: AccountAlertType) => {
    dismissed.current.add(type);
    setAlerts((list) => list.map((alert) => (alert.type === type ? { ...alert, dismissed: true } : alert)));
  }, []);

  const clearAlerts = useCallback(() => {
    dismissed.current.clear();
    setAlerts([]);
  }, []);

  return { alerts, dismissAlert, clearAlerts };
}
