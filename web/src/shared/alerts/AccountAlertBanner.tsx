// The account warnings as a column of tinted boxes near the top of the window.

import { AlertCircle, AlertTriangle, Clock, X, Zap, type LucideIcon } from 'lucide-react';
import { AnimatePresence, motion } from 'motion/react';

import { useLanguage } from '../../shell/i18n/LanguageProvider';
import type { AccountAlert, AccountAlertType } from './useAccountAlerts';

// The message keeps the theme's text colour; the type shows in the tint and the icon.
const LOOK: Record<AccountAlertType, { icon: LucideIcon; box: string; iconClass: string }> = {
  traffic_exhausted: { icon: Zap, box: 'border-red-500/40 bg-red-500/15', iconClass: 'text-red-500' },
  traffic_90: { icon: AlertTriangle, box: 'border-yellow-500/40 bg-yellow-500/15', iconClass: 'text-yellow-500' },
  expired: { icon: AlertCircle, box: 'border-red-500/40 bg-red-500/15', iconClass: 'text-red-500' },
  expiring_soon: { icon: Clock, box: 'border-orange-500/40 bg-orange-500/15', iconClass: 'text-orange-500' },
};

export interface AccountAlertBannerProps {
  alerts: readonly AccountAlert[];
  onDismiss: (type: AccountAlertType) => void;
}

export function AccountAlertBanner({ alerts, onDismiss }: AccountAlertBannerProps) {
  const { t } = useLanguage();
  const shown = alerts.filter((alert) => !alert.dismissed);
  return (
    <div className="pointer-events-none fixed inset-x-4 top-12 z-[60] mx-auto flex max-w-md flex-col gap-2" data-testid="account-alerts">
      <AnimatePresence>
        {shown.map((alert) => {
          const look = LOOK[alert.type];
          const Icon = look.icon;
          return (
            <motion.div
              key={alert.type}
              role="alert"
              data-alert-type={alert.type}
              initial={{ opacity: 0, y: -20, scale: 0.95 }}
              animate={{ opacity: 1, y: 0, scale: 1 }}
              exit={{ opacity: 0, y: -10 }}
              transition={{ duration: 0.2 }}
              className={`pointer-events-auto flex items-center gap-3 rounded-xl border px-4 py-3 text-sm text-foreground shadow-lg backdrop-blur-xl ${look.box}`}
            >
              <Icon className={`h-4 w-4 shrink-0 ${look.iconClass}`} aria-hidden />
              <span className="min-w-0 flex-1 font-medium">{alert.message}</span>
              <button
                type="button"
                aria-label={t('dismiss')}
                onClick={() => onDismiss(alert.type)}
                className="shrink-0 rounded-md p-1 opacity-70 hover:bg-black/10 hover:opacity-100"
              >
                <X className="h-3.5 w-3.5" aria-hidden />
              </button>
            </motion.div>
          );
        })}
      </AnimatePresence>
    </div>
  );
}
