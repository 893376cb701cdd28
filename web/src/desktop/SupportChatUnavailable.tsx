// Said in the main window when the support chat's site does not answer, instead of a blank
// chat window: why, a retry, and the chat in the system browser.

import { AlertCircle } from 'lucide-react';
import { useState } from 'react';

import { command } from '../shell/backend';
import { useLanguage } from '../shell/i18n/LanguageProvider';
import { DialogFrame } from '../shared/alerts/Dialogs';
import { chatFailureText } from '../shared/supportChatProbe';
import { Button } from '../shared/ui/Button';
import { useChatUnavailable } from './openSupportChat';

export function SupportChatUnavailable() {
  const { t } = useLanguage();
  const [failure, dismiss] = useChatUnavailable();
  const [retrying, setRetrying] = useState(false);
  const retry = async () => {
    if (!failure) return;
    setRetrying(true);
    try {
      await failure.retry();
    } finally {
      setRetrying(false);
    }
  };
  const openOutside = () => {
    if (!failure) return;
    void command('open_external_url', { url: failure.url }).catch(() => undefined);
    dismiss();
  };
  return (
    <DialogFrame open={failure !== null} onClose={dismiss} ariaLabel={t('support_chat_unavailable')}>
      <div className="flex flex-col items-center gap-3 p-6 text-center" data-testid="support-chat-unavailable">
        <AlertCircle className="h-10 w-10 text-red-500" aria-hidden />
        <h2 className="text-base font-semibold">{t('support_chat_unavailable')}</h2>
        {failure && <p className="text-sm text-muted-foreground" data-testid="support-chat-reason">{t(chatFailureText(failure.reason))}</p>}
        <div className="flex flex-wrap justify-center gap-2">
          <Button size="sm" onClick={() => void retry()} loading={retrying}>
            {t('retry')}
          </Button>
          <Button size="sm" variant="outline" onClick={openOutside}>
            {t('open_in_browser')}
          </Button>
          {/* The site may refuse direct requests yet answer through the proxy the chat window uses. */}
          <Button size="sm" variant="ghost" onClick={() => void failure?.openAnyway()}>
            {t('support_chat_open_anyway')}
          </Button>
        </div>
      </div>
    </DialogFrame>
  );
}
