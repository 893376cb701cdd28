// The support chat. Chat pages that can be embedded run in a sandboxed frame; messenger links
// (which refuse to be framed) get a card that opens them in the system browser.

import { AlertCircle, ExternalLink, Loader2, MessageCircle, MessageSquare, RefreshCw, X } from 'lucide-react';
import { motion } from 'motion/react';
import { useCallback, useEffect, useRef, useState } from 'react';

import { command } from '../../shell/backend';
import { SUPPORT_CHANNEL_URL } from '../../shell/branding';
import { useLanguage } from '../../shell/i18n/LanguageProvider';
import { mergeClassNames } from '../format';
import { useOssConfig } from '../OssConfig';
import { chatFailureText, probeChatSite, type ChatProbe } from '../supportChatProbe';
import { useIsNarrowWindow } from '../useIsNarrowWindow';
import { AccountOverlayFrame, OVERLAY_SPRING, OverlayHeaderButton } from './AccountOverlayFrame';

export const SUPPORT_SANDBOX = 'allow-scripts allow-same-origin allow-forms allow-popups';
export const CHAT_RENEW_MS = 300_000;
// A chat that has not loaded by then is taken as one that will not.
export const CHAT_LOAD_MS = 30_000;

const NOT_EMBEDDABLE = ['telegram', 't.me', 'twitter.com', 'x.com'];

export function canEmbedChat(url: string): boolean {
  let host = '';
  try {
    host = new URL(url).hostname.toLowerCase();
  } catch {
    return false;
  }
  if (url.toLowerCase().includes('telegram')) return false;
  return !NOT_EMBEDDABLE.slice(1).some((domain) => host === domain || host.endsWith(`.${domain}`));
}

export interface SupportOverlayProps {
  onClose: () => void;
  email?: string | null;
  uuid?: string | null;
  visible?: boolean;
  /** Asks whether the chat's site answers (the real site by default). */
  probe?: ChatProbe;
}

const ignore = () => undefined;

export function SupportOverlay({ onClose, email, uuid, visible = true, probe = probeChatSite }: SupportOverlayProps) {
  const { t } = useLanguage();
  const narrow = useIsNarrowWindow();
  const { buildChatUrl } = useOssConfig();
  const chatUrl = buildChatUrl(email, uuid) ?? SUPPORT_CHANNEL_URL;
  const embeddable = canEmbedChat(chatUrl);

  const [loading, setLoading] = useState(true);
  const [failed, setFailed] = useState(false);
  const [reason, setReason] = useState<'timeout' | 'network' | null>(null);
  // A frame reports no failed load (the engine's error page, or nothing, loads instead): the
  // site is asked beside it, and a failure found so stays for this attempt.
  const probeFailed = useRef(false);
  const frameLoaded = useRef(false);
  const [frameKey, setFrameKey] = useState(0);
  const [everLoaded, setEverLoaded] = useState(false);
  const shownAt = useRef(Date.now());

  const reload = useCallback(() => {
    setLoading(true);
    setFailed(false);
    setReason(null);
    setFrameKey((key) => key + 1);
  }, []);

  // A chat left alone for a while starts afresh on the next showing.
  useEffect(() => {
    if (!visible || !everLoaded) return;
    if (Date.now() - shownAt.current > CHAT_RENEW_MS) reload();
    shownAt.current = Date.now();
  }, [visible, everLoaded, reload]);

  const openExternal = () => command('open_external_url', { url: chatUrl }).then(ignore, ignore);

  const actions = (
    <>
      {embeddable && (
        <OverlayHeaderButton label={t('retry')} onClick={reload} disabled={loading}>
          {loading ? <Loader2 className="h-4 w-4 animate-spin" aria-hidden /> : <RefreshCw className="h-4 w-4" aria-hidden />}
        </OverlayHeaderButton>
      )}
      <OverlayHeaderButton label={t('open_in_browser')} onClick={() => void openExternal()}>
        <ExternalLink className="h-4 w-4" aria-hidden />
      </OverlayHeaderButton>
    </>
  );

  const frameMounted = visible || (narrow && everLoaded);

  useEffect(() => {
    if (!embeddable || !frameMounted) return;
    let alive = true;
    probeFailed.current = false;
    frameLoaded.current = false;
    const fail = (why: 'timeout' | 'network') => {
      if (!alive) return;
      probeFailed.current = true;
      setLoading(false);
      setFailed(true);
      setReason(why);
    };
    void probe(chatUrl).then((reach) => {
      if (!reach.reachable) fail(reach.reason);
    });
    const timer = setTimeout(() => {
      if (!frameLoaded.current) fail('timeout');
    }, CHAT_LOAD_MS);
    return () => {
      alive = false;
      clearTimeout(timer);
    };
    // A new attempt (frameKey) or another chat asks again.
  }, [embeddable, frameMounted, frameKey, chatUrl, probe]);
  const content = embeddable ? (
    <div className="absolute inset-0">
      {frameMounted && (
        <iframe
          key={frameKey}
          src={chatUrl}
          title={t('support_title')}
          sandbox={SUPPORT_SANDBOX}
          className="h-full w-full border-0 bg-background"
          onLoad={() => {
            frameLoaded.current = true;
            setLoading(false);
            if (probeFailed.current) return;
            setFailed(false);
            setEverLoaded(true);
          }}
          onError={() => {
            setLoading(false);
            setFailed(true);
          }}
        />
      )}
      {loading && !failed && (
        <div className="absolute inset-0 flex flex-col items-center justify-center gap-2 bg-background/80 text-sm text-muted-foreground">
          <Loader2 className="h-6 w-6 animate-spin" aria-hidden />
          {t('loading')}
        </div>
      )}
      {failed && (
        <div role="alert" data-testid="support-load-failed" className="absolute inset-0 flex flex-col items-center justify-center gap-3 bg-background p-6 text-center">
          <AlertCircle className="h-10 w-10 text-red-500" aria-hidden />
          <p className="font-medium">{t('load_failed')}</p>
          <p className="text-sm text-muted-foreground" data-testid="support-load-reason">{t(reason ? chatFailureText(reason) : 'support_load_error')}</p>
          <div className="flex gap-2">
            <button type="button" onClick={reload} className="h-9 rounded-lg bg-primary px-4 text-sm text-primary-foreground">
              {t('retry')}
            </button>
            <button type="button" onClick={() => void openExternal()} className="h-9 rounded-lg border border-input px-4 text-sm hover:bg-secondary">
              {t('open_in_browser')}
            </button>
          </div>
        </div>
      )}
    </div>
  ) : (
    <div className="flex h-full items-center justify-center p-6">
      <div className="flex w-full max-w-sm flex-col items-center gap-3 rounded-2xl border border-border bg-card/60 p-6 text-center" data-testid="support-external">
        <MessageCircle className="h-12 w-12 text-primary" aria-hidden />
        <h3 className="text-base font-semibold">{t('contact_support')}</h3>
        <p className="text-sm text-muted-foreground">{t('support_external_desc')}</p>
        <button type="button" onClick={() => void openExternal()} className="h-11 w-full rounded-xl bg-primary text-sm font-medium text-primary-foreground hover:bg-primary/90">
          {t('open_support')}
        </button>
        <p className="text-xs break-all text-muted-foreground">{chatUrl}</p>
      </div>
    </div>
  );

  if (!narrow) {
    if (!visible) return null;
    return (
      <AccountOverlayFrame icon={MessageSquare} title={t('help_support')} onClose={onClose} actions={actions} bare testId="support-overlay">
        {content}
      </AccountOverlayFrame>
    );
  }
  return (
    <motion.section
      aria-label={t('help_support')}
      aria-hidden={!visible}
      data-testid="support-overlay"
      className={mergeClassNames('mobile-overlay fixed inset-0 z-50 flex flex-col bg-background text-foreground', !visible && 'pointer-events-none')}
      initial={false}
      animate={visible ? { x: 0, opacity: 1 } : { x: '100%', opacity: 0 }}
      transition={OVERLAY_SPRING}
    >
      <header className="drag-region flex h-14 shrink-0 items-center justify-between border-b border-border px-4">
        <h2 className="flex items-center gap-2 text-base font-semibold">
          <MessageSquare className="h-5 w-5 text-primary" aria-hidden />
          {t('help_support')}
        </h2>
        <div className="flex items-center gap-1">
          {actions}
          <OverlayHeaderButton label="close" onClick={onClose}>
            <X className="h-4 w-4" aria-hidden />
          </OverlayHeaderButton>
        </div>
      </header>
      <div className="relative min-h-0 flex-1">{content}</div>
    </motion.section>
  );
}

export default SupportOverlay;
