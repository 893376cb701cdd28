// Copies the last lines of the client's log, for a user to paste into a support request when
// the start-up failed. A copy that failed says so beneath the button, in the page's language,
// with the back end's text on demand.

import { Check, Copy } from 'lucide-react';
import { useEffect, useRef, useState } from 'react';

import { command } from '../../shell/backend';
import { useLanguage } from '../../shell/i18n/LanguageProvider';
import { failureNotice, type FailureNotice } from '../../shared/describeError';
import { Button } from '../../shared/ui/Button';
import { FailureDetails } from '../../shared/ui/FailureDetails';
import { COPIED_MARK_MS, writeClipboard } from '../../shared/clipboard';

export const RECENT_LOG_LINES = 200;

export function CopyLogsButton() {
  const { t } = useLanguage();
  const [busy, setBusy] = useState(false);
  const [copied, setCopied] = useState(false);
  const [failure, setFailure] = useState<FailureNotice | null>(null);
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  useEffect(() => () => clearTimeout(timer.current), []);

  const copy = async () => {
    setBusy(true);
    setFailure(null);
    try {
      const text = await command('copy_recent_logs', { maxLines: RECENT_LOG_LINES });
      await writeClipboard(text);
      setCopied(true);
      clearTimeout(timer.current);
      timer.current = setTimeout(() => setCopied(false), COPIED_MARK_MS);
    } catch (error) {
      setFailure(failureNotice(error, ''));
    } finally {
      setBusy(false);
    }
  };

  return (
    <div className="relative">
      <Button variant="outline" disabled={busy} onClick={() => void copy()} data-testid="copy-logs">
        {copied ? <Check className="h-4 w-4 text-green-500" aria-hidden /> : <Copy className="h-4 w-4" aria-hidden />}
        <span className={copied ? 'text-green-500' : undefined}>{t(copied ? 'copied' : 'copy_logs')}</span>
      </Button>
      {/* Beneath the button, over the screen's empty lower half: the buttons beside it stay put. */}
      {failure && (
        <div role="alert" data-testid="copy-logs-failure" className="absolute top-full left-1/2 mt-2 flex w-72 -translate-x-1/2 flex-col gap-1 text-xs">
          <p className="font-semibold text-destructive">{t('copy_logs_failed')}</p>
          <p className="text-muted-foreground">{failure.message}</p>
          <FailureDetails text={[failure.code, failure.details].filter(Boolean).join('\n')} testId="copy-logs-failure" />
        </div>
      )}
    </div>
  );
}
