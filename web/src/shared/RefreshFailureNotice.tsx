// A refresh of the subscription that failed, said where the node list is, with its reason and a
// retry (the log alone used to know: the list simply stayed as it was).

import { AlertTriangle } from 'lucide-react';

import { useLanguage } from '../shell/i18n/LanguageProvider';
import { mergeClassNames } from './format';
import { useSubscription } from './SubscriptionProvider';

export function RefreshFailureNotice({ className }: { className?: string }) {
  const { t } = useLanguage();
  const { refreshError, fetchSubscription, loading } = useSubscription();
  if (refreshError === null) return null;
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
      {refreshError && (
        <p data-testid="refresh-failure-message" className="text-xs break-words text-foreground/90">
          {refreshError}
        </p>
      )}
      <button
        type="button"
        data-testid="refresh-retry"
        disabled={loading}
        className="self-end rounded-full px-2.5 py-0.5 text-xs font-medium text-primary hover:bg-secondary/80 disabled:opacity-50"
        onClick={() => void fetchSubscription()}
      >
        {t('retry')}
      </button>
    </div>
  );
}
