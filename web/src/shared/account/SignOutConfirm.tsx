// Signing out while connected disconnects first: the button asks before it does, and says so.
// Every layout's settings screen shows this in place of its sign-out button.

import { useState } from 'react';
import { LogOut } from 'lucide-react';

import { useLanguage } from '../../shell/i18n/LanguageProvider';

/** The confirmation's state: `request` signs out at once when not connected, else asks. */
export function useSignOutConfirm(connected: boolean, onLogout: (() => void) | undefined) {
  const [asking, setAsking] = useState(false);
  const request = () => {
    if (!onLogout) return;
    if (connected) setAsking(true);
    else onLogout();
  };
  const confirm = () => {
    setAsking(false);
    onLogout?.();
  };
  return { asking: asking && connected, request, confirm, cancel: () => setAsking(false) };
}

export function SignOutConfirm({
  onConfirm,
  onCancel,
  className = '',
  buttonClassName = '',
}: {
  onConfirm: () => void;
  onCancel: () => void;
  className?: string;
  buttonClassName?: string;
}) {
  const { t } = useLanguage();
  return (
    <div
      role="alertdialog"
      aria-labelledby="sign-out-confirm-title"
      aria-describedby="sign-out-confirm-text"
      data-testid="sign-out-confirm"
      className={`flex flex-col gap-3 rounded-xl border border-red-500/40 bg-red-500/10 p-3 text-foreground ${className}`}
    >
      <p id="sign-out-confirm-title" className="flex items-center gap-2 font-semibold">
        <LogOut className="h-4 w-4 shrink-0 text-red-500" aria-hidden />
        {t('sign_out_confirm_title')}
      </p>
      <p id="sign-out-confirm-text" className="text-sm text-muted-foreground">
        {t('sign_out_confirm_text')}
      </p>
      <div className="flex flex-wrap gap-2">
        <button
          type="button"
          data-testid="sign-out-confirm-ok"
          // The choice that ends the connection is never the one a stray Enter takes.
          onClick={onConfirm}
          className={`min-w-0 flex-1 rounded-lg bg-red-500 px-3 py-2 text-sm font-semibold text-white hover:bg-red-600 ${buttonClassName}`}
        >
          {t('sign_out_confirm_ok')}
        </button>
        <button
          type="button"
          data-testid="sign-out-confirm-cancel"
          autoFocus
          onClick={onCancel}
          className={`min-w-0 flex-1 rounded-lg border border-border bg-background/60 px-3 py-2 text-sm font-medium hover:bg-secondary ${buttonClassName}`}
        >
          {t('cancel')}
        </button>
      </div>
    </div>
  );
}
