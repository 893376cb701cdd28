// A refresh of the subscription that failed, said where the node list is, with its reason in the
// page's language (the back end's own text on demand) and a retry (the log alone used to know:
// the list simply stayed as it was).

import { AlertTriangle } from 'lucide-react';
import { useState } from 'react';

import { useLanguage } from '../shell/i18n/LanguageProvider';
import { failureNotice } from './describeError';
import { mergeClassNames } from './format';
import { useSubscription } from './SubscriptionProvider';

export function RefreshFailureNotice({ className }: { className?: string }) {
  const { t, language } = useLanguage();
  const { refreshError, fetchSubscription, loading } = useSubscription();
  const [open, setOpen] = useState(false);
  if (refreshError === null) return null;
  // Worded in the language as it is now, so a language switched since reads right.
  const notice = failureNotice(refreshError, '', language);
  const more = [notice.code, notice.details].filter(Boolean).join('\n');
  return (
    <div
      role="alert"
      data-testid="refresh-failure"
      className={mergeClassNames('flex flex-col gap-1 rounded-lg border border-destructive/40 bg-destructive/10 px-2.5 py-2 text-left', className)}
    >
      <p className="flex items-center gap-1.5 text-xs font-semibold text-destructive">
        <AlertTriangle className="h-3.5 w-3.5 shrink-0" aria-hidden />
        {t('refresh_failed')}
      </p>
      <p data-testid="refresh-failure-message" className="text-xs text-foreground/90">
        {notice.message}
      </p>
      {open && more && (
        <pre data-testid="refresh-failure-details" className="max-h-24 overflow-auto text-xs break-all whitespace-pre-wrap text-muted-foreground">
          {more}
        </pre>
      )}
      <div className="flex items-center justify-end gap-1">
        {more && (
          <button
            type="button"
            data-testid="refresh-failure-toggle"
            aria-expanded={open}
            className="rounded-full px-2.5 py-0.5 text-xs font-medium text-muted-foreground hover:bg-secondary/80 hover:text-foreground"
            onClick={() => setOpen((value) => !value)}
          >
            {t(open ? 'hide_details' : 'view_details')}
          </button>
        )}
        <button
          type="button"
          data-testid="refresh-retry"
          disabled={loading}
          className="rounded-full px-2.5 py-0.5 text-xs font-medium text-primary hover:bg-secondary/80 disabled:opacity-50"
          onClick={() => void fetchSubscription()}
        >
          {t('retry')}
        </button>
      </div>
    </div>
  );
}
