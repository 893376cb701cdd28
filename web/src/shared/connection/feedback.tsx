// What a layout's connection displays need beyond the state itself: why the last attempt failed
// and how the address lookups went, with their retries. One provider per layout hands them down
// from its `useConnection`, so the card, the status bar and the details sheet all read the same
// state, and a failure is also raised once as a toast.

import { RotateCw } from 'lucide-react';
import { createContext, useContext, useMemo, type ReactNode } from 'react';

import { useLanguage } from '../../shell/i18n/LanguageProvider';
import { mergeClassNames } from '../format';
import { ConnectionFailureToast } from './ConnectionFailureNotice';
import type { ConnectionApi, ConnectionFailure, LookupState, PortMove } from './useConnection';
import { Tooltip, TooltipText } from '../ui/Tooltip';

export interface ConnectionFeedback {
  connectionError: ConnectionFailure | null;
  retryConnect: () => void;
  realIpLookup: LookupState;
  proxyIpLookup: LookupState;
  retryIpLookup: () => void;
  portMove: PortMove | null;
}

const NONE: ConnectionFeedback = {
  connectionError: null,
  retryConnect: () => undefined,
  realIpLookup: 'pending',
  proxyIpLookup: 'pending',
  retryIpLookup: () => undefined,
  portMove: null,
};

const FeedbackContext = createContext<ConnectionFeedback>(NONE);

type FeedbackSource = Pick<ConnectionApi, 'connectionError' | 'retryConnect' | 'realIpLookup' | 'proxyIpLookup' | 'retryIpLookup'> &
  Partial<Pick<ConnectionApi, 'portMove'>>;

/** Place inside the layout's toast provider. */
export function ConnectionFeedbackProvider({ connection, children }: { connection: FeedbackSource; children?: ReactNode }) {
  const { connectionError, retryConnect, realIpLookup, proxyIpLookup, retryIpLookup } = connection;
  const portMove = connection.portMove ?? null;
  const value = useMemo<ConnectionFeedback>(
    () => ({ connectionError, retryConnect: () => void retryConnect(), realIpLookup, proxyIpLookup, retryIpLookup, portMove }),
    [connectionError, retryConnect, realIpLookup, proxyIpLookup, retryIpLookup, portMove],
  );
  return (
    <FeedbackContext.Provider value={value}>
      <ConnectionFailureToast failure={connectionError} />
      {children}
    </FeedbackContext.Provider>
  );
}

export const useConnectionFeedback = (): ConnectionFeedback => useContext(FeedbackContext);

/**
 * An address field: its value once known, "…" while the lookup runs, and the failure with a
 * retry when it failed (a field that said "…" forever told the user nothing).
 */
export function LookupValue({
  value,
  lookup,
  onRetry,
  testId,
  className,
  fullText = false,
}: {
  value: string | null | undefined;
  lookup: LookupState;
  onRetry: () => void;
  testId: string;
  className?: string;
  /** The value may be drawn cut (a word too long for its column); its tooltip holds it whole. */
  fullText?: boolean;
}) {
  const { t } = useLanguage();
  if (value) {
    return (
      <TooltipText label={value} className={mergeClassNames('min-w-0', className)} data-testid={testId} data-full-text={fullText || undefined}>
        {value}
      </TooltipText>
    );
  }
  if (lookup !== 'failed') {
    return (
      <span className={className} data-testid={testId}>
        ...
      </span>
    );
  }
  return (
    <span className={mergeClassNames('flex min-w-0 items-center gap-1 text-destructive', className)} data-testid={testId} data-lookup="failed">
      <span className="min-w-0 break-words">{t('lookup_failed')}</span>
      <Tooltip label={t('retry')}>
        <button
          type="button"
          data-testid={`${testId}-retry`}
          aria-label={t('retry')}
          className="shrink-0 rounded p-0.5 text-muted-foreground hover:text-foreground"
          onClick={onRetry}
        >
          <RotateCw className="h-3 w-3" aria-hidden />
        </button>
      </Tooltip>
    </span>
  );
}
