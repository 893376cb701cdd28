// Copies the last lines of the client's log, for a user to paste into a support request when
// the start-up failed.

import { Check, Copy } from 'lucide-react';
import { useEffect, useRef, useState } from 'react';

import { command } from '../../shell/backend';
import { useLanguage } from '../../shell/i18n/LanguageProvider';
import { getErrorMessage } from '../../shared/errors';
import { Button } from '../../shared/ui/Button';
import { COPIED_MARK_MS, writeClipboard } from '../../shared/clipboard';

export const RECENT_LOG_LINES = 200;

export function CopyLogsButton() {
  const { t } = useLanguage();
  const [busy, setBusy] = useState(false);
  const [copied, setCopied] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  useEffect(() => () => clearTimeout(timer.current), []);

  const copy = async () => {
    setBusy(true);
    try {
      const text = await command('copy_recent_logs', { maxLines: RECENT_LOG_LINES });
      await writeClipboard(text);
      setCopied(true);
      clearTimeout(timer.current);
      timer.current = setTimeout(() => setCopied(false), COPIED_MARK_MS);
    } catch (error) {
      window.alert(`${t('copy_logs_failed')}: ${getErrorMessage(error)}`);
    } finally {
      setBusy(false);
    }
  };

  return (
    <Button variant="outline" disabled={busy} onClick={() => void copy()} data-testid="copy-logs">
      {copied ? <Check className="h-4 w-4 text-green-500" aria-hidden /> : <Copy className="h-4 w-4" aria-hidden />}
      <span className={copied ? 'text-green-500' : undefined}>{t(copied ? 'copied' : 'copy_logs')}</span>
    </Button>
  );
}
