// Why the last connect failed, in the layouts' connection cards: the message, the record's code
// and details on demand, and a retry of the same choice. The same failure also comes up once as
// a toast (`ConnectionFailureToast`), for a user looking elsewhere on the page.

import { AlertTriangle } from 'lucide-react';
import { useEffect, useState, type ButtonHTMLAttributes, type ComponentType } from 'react';

import { useLanguage } from '../../shell/i18n/LanguageProvider';
import { mergeClassNames } from '../format';
import { useToast } from '../toast/ToastProvider';
import type { ConnectionFailure } from './useConnection';

type NoticeButton = ComponentType<ButtonHTMLAttributes<HTMLButtonElement> & { 'data-testid'?: string }>;

function PlainButton({ className, ...rest }: ButtonHTMLAttributes<HTMLButtonElement>) {
  return (
    <button
      type="button"
      className={mergeClassNames('rounded-full px-3 py-1 text-xs font-medium hover:bg-secondary/80', className)}
      {...rest}
    />
  );
}

export interface ConnectionFailureNoticeProps {
  failure: ConnectionFailure;
  onRetry: () => void;
  className?: string;
  /** The layout's own button (the TV's focusable one); a plain one otherwise. */
  Button?: NoticeButton;
  buttonClassName?: string;
}

export function ConnectionFailureNotice({ failure, onRetry, className, Button = PlainButton, buttonClassName }: ConnectionFailureNoticeProps) {
  const { t } = useLanguage();
  const [open, setOpen] = useState(false);
  const more = [failure.code, failure.details].filter(Boolean).join('\n');
  return (
    <div
      role="alert"
      data-testid="connect-failure"
      className={mergeClassNames('flex w-full flex-col gap-1 rounded-xl border border-destructive/40 bg-destructive/10 px-3 py-2 text-left', className)}
    >
      <p className="flex items-center gap-1.5 text-sm font-semibold text-destructive">
        <AlertTriangle className="h-4 w-4 shrink-0" aria-hidden />
        {t(failure.switchFailed ? 'switch_failed' : 'connect_failed')}
      </p>
      <p data-testid="connect-failure-message" className="text-xs break-words text-foreground/90">
        {failure.message}
      </p>
      {open && more && (
        <pre data-testid="connect-failure-details" className="max-h-28 overflow-auto text-xs break-words whitespace-pre-wrap text-muted-foreground">
          {more}
        </pre>
      )}
      <div className="flex items-center justify-end gap-2">
        {more && (
          <Button data-testid="connect-failure-toggle" className={buttonClassName} aria-expanded={open} onClick={() => setOpen((value) => !value)}>
            {t(open ? 'hide_details' : 'view_details')}
          </Button>
        )}
        <Button data-testid="connect-retry" className={mergeClassNames('text-primary', buttonClassName)} onClick={onRetry}>
          {t('retry')}
        </Button>
      </div>
    </div>
  );
}

/**
 * Each new failure once as an error toast (the title and the message). A component, so a layout
 * can place it inside its toast provider even where it holds the connection above it.
 */
export function ConnectionFailureToast({ failure }: { failure: ConnectionFailure | null }): null {
  const { t } = useLanguage();
  const { error } = useToast();
  useEffect(() => {
    // Failure numbers are unique for the page, so a layout that remounts (a window growing
    // past the narrow width) does not raise the same failure twice.
    if (!failure || lastToasted === failure.id) return;
    lastToasted = failure.id;
    const more = [failure.code, failure.details].filter(Boolean).join('\n');
    error(t(failure.switchFailed ? 'switch_failed' : 'connect_failed'), failure.message, more || undefined);
  }, [failure, error, t]);
  return null;
}

let lastToasted: number | null = null;
