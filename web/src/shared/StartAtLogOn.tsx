// Start at log-on, switched from the settings of both desktop layouts: the switch shows what the
// system holds (the entry is read on opening and again after each change), and a change that
// failed says why beneath it, in the page's language.

import { LogIn } from 'lucide-react';
import { useCallback, useEffect, useRef, useState } from 'react';

import { command } from '../shell/backend';
import { useLanguage } from '../shell/i18n/LanguageProvider';
import { failureNotice, type FailureNotice } from './describeError';
import { mergeClassNames } from './format';
import { FailureDetails } from './ui/FailureDetails';

export interface StartAtLogOnState {
  /** Null until the system has been asked. */
  enabled: boolean | null;
  busy: boolean;
  failure: unknown;
  toggle: () => Promise<void>;
}

export function useStartAtLogOn(): StartAtLogOnState {
  const [enabled, setEnabled] = useState<boolean | null>(null);
  const [busy, setBusy] = useState(false);
  const [failure, setFailure] = useState<unknown>(null);
  const alive = useRef(true);
  const running = useRef(false);

  const read = useCallback(async () => {
    // The command answers false when the entry cannot be looked at.
    const answer = await command('get_auto_launch').catch(() => false);
    if (alive.current) setEnabled(answer === true);
  }, []);

  useEffect(() => {
    alive.current = true;
    void read();
    return () => {
      alive.current = false;
    };
  }, [read]);

  const toggle = useCallback(async () => {
    if (enabled === null || running.current) return;
    running.current = true;
    setBusy(true);
    setFailure(null);
    try {
      await command('set_auto_launch', { enabled: !enabled });
    } catch (error) {
      if (alive.current) setFailure(error);
    }
    await read();
    running.current = false;
    if (alive.current) setBusy(false);
  }, [enabled, read]);

  return { enabled, busy, failure, toggle };
}

/**
 * The switch's row: an icon, the title and what it does, the switch, and a failed change beneath.
 * `compact` draws the icon as the compact settings' rows do (no tile behind it).
 */
export function StartAtLogOnRow({ className, compact = false }: { className?: string; compact?: boolean }) {
  const { t, language } = useLanguage();
  const { enabled, busy, failure, toggle } = useStartAtLogOn();
  // Worded in the language as it is now.
  const notice: FailureNotice | null = failure === null ? null : failureNotice(failure, '', language);
  return (
    <div className={mergeClassNames('flex flex-col gap-1', className)} data-testid="start-at-log-on">
      <div className="flex items-center gap-3">
        {compact ? (
          <LogIn className="h-5 w-5 shrink-0 text-primary" aria-hidden />
        ) : (
          <span className="flex h-8 w-8 shrink-0 items-center justify-center rounded-lg bg-primary/10 text-primary">
            <LogIn className="h-4 w-4" aria-hidden />
          </span>
        )}
        <span className="min-w-0 flex-1">
          <span className="block text-sm font-medium">{t('start_at_log_on')}</span>
          <span className="block text-xs text-muted-foreground">{t('start_at_log_on_desc')}</span>
        </span>
        <button
          type="button"
          role="switch"
          aria-label={t('start_at_log_on')}
          aria-checked={enabled === true}
          aria-busy={busy}
          aria-disabled={busy || enabled === null}
          data-testid="start-at-log-on-switch"
          onClick={() => void toggle()}
          className={mergeClassNames(
            'relative h-5 w-10 shrink-0 rounded-full transition-colors',
            enabled ? 'bg-primary' : 'bg-muted-foreground/30',
            (busy || enabled === null) && 'cursor-wait opacity-50',
          )}
        >
          <span className={mergeClassNames('absolute top-0.5 left-0.5 h-4 w-4 rounded-full bg-white shadow transition-transform', enabled && 'translate-x-5')} />
        </button>
      </div>
      {notice && (
        <div role="alert" data-testid="start-at-log-on-failure" className="rounded-lg border border-destructive/40 bg-destructive/10 px-2.5 py-2 text-xs">
          <p className="font-semibold text-destructive">{t('start_at_log_on_failed')}</p>
          <p className="text-foreground/90">{notice.message}</p>
          <FailureDetails text={[notice.code, notice.details].filter(Boolean).join('\n')} testId="start-at-log-on-failure" className="items-end" />
        </div>
      )}
    </div>
  );
}
