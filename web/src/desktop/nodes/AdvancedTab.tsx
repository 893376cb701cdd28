// The node panel's advanced tab: the TUN switch and the proxy mode.

import { AlertTriangle, Shield } from 'lucide-react';
import { useEffect, useRef, useState } from 'react';

import { command, subscribe } from '../../shell/backend';
import { useKeyedText, useLanguage } from '../../shell/i18n/LanguageProvider';
import { failureNotice } from '../../shared/describeError';
import { parseAppError, type ParsedAppError } from '../../shared/errors';
import { mergeClassNames } from '../../shared/format';
import { ProxyModeCard } from './ProxyModeCard';

/**
 * TUN shown on or off, busy while its state is being asked or changed. A switch the back end
 * accepted stays busy until `tun-status-changed` reports the outcome: the change runs an
 * elevation prompt and a core restart, and only the event says when it is done. A switch the
 * back end refused keeps its reason (`failure`) until the next try: the switch flips back, and
 * without the reason the user would not know why, nor what to do about it.
 */
/** The refusal as the back end sent it; worded for the user where it is shown. */
export type TunFailure = ParsedAppError;

export function useTunSwitch() {
  const [enabled, setEnabled] = useState(false);
  const [busy, setBusy] = useState(true);
  const [failure, setFailure] = useState<TunFailure | null>(null);

  useEffect(() => {
    let alive = true;
    const unlisten = subscribe('tun-status-changed', (event) => {
      setEnabled(event.payload?.enabled === true);
      setBusy(false);
    });
    command('get_tun_status')
      .then(
        (on) => alive && setEnabled(on === true),
        () => alive && setEnabled(false),
      )
      .finally(() => alive && setBusy(false));
    return () => {
      alive = false;
      unlisten();
    };
  }, []);

  const toggle = async () => {
    if (busy) return;
    setBusy(true);
    setFailure(null);
    try {
      await command('toggle_tun_mode', { enable: !enabled });
    } catch (error) {
      setFailure(parseAppError(error));
      setBusy(false);
    }
  };

  return { enabled, busy, failure, toggle };
}

export function AdvancedTab() {
  const tun = useTunSwitch();
  const tk = useKeyedText();
  const { language } = useLanguage();
  const [detailsOpen, setDetailsOpen] = useState(false);
  // Each refusal comes with its details folded (the element is new), so the state is too.
  useEffect(() => setDetailsOpen(false), [tun.failure]);
  // Worded in the page's language as it is now, so a language switched since reads right.
  const failure = tun.failure && failureNotice(tun.failure, '', language);
  // The failure reads whole, in the tab's own scrolling and in no box of its own (a box of four
  // lines cut a long language's sentence mid-line). Shown, its details opened, or worded anew, it
  // is brought into view whole: with its switch above it and the proxy mode below it where the
  // tab has room, else the failure first, and the tab scrolls on to the rest.
  const card = useRef<HTMLDivElement>(null);
  const notice = useRef<HTMLDivElement>(null);
  const proxyMode = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (!failure) return;
    for (const part of [proxyMode, card, notice]) part.current?.scrollIntoView?.({ block: 'nearest' });
  }, [failure?.message, detailsOpen, language]);
  return (
    <div className="flex flex-col gap-3 px-3 pb-3" data-testid="advanced-tab">
      <div ref={card} className="scroll-mt-3 rounded-xl border border-border bg-background/40 p-3">
        <div className="flex items-center gap-2">
          <span className="flex h-8 w-8 shrink-0 items-center justify-center rounded-lg bg-primary/15 text-primary">
            <Shield className="h-4.5 w-4.5" aria-hidden />
          </span>
          <div className="min-w-0 flex-1">
            <div className="text-sm font-medium">{tk('tun_mode', 'TUN 模式')}</div>
            <div className="text-xs leading-tight text-muted-foreground">{tk('tun_mode_desc', '虚拟网卡代理全部流量')}</div>
          </div>
          <button
            type="button"
            role="switch"
            aria-label={tk('tun_mode', 'TUN 模式')}
            aria-checked={tun.enabled}
            aria-busy={tun.busy}
            aria-disabled={tun.busy}
            data-testid="tun-switch"
            onClick={() => void tun.toggle()}
            className={mergeClassNames(
              'relative h-5 w-10 shrink-0 rounded-full transition-colors',
              tun.enabled ? 'bg-primary' : 'bg-muted-foreground/30',
              tun.busy && 'cursor-wait opacity-50',
            )}
          >
            <span
              className={mergeClassNames(
                'absolute top-0.5 left-0.5 h-4 w-4 rounded-full bg-white shadow transition-transform',
                tun.enabled && 'translate-x-5',
              )}
            />
          </button>
        </div>
        {failure && (
          <div ref={notice} role="alert" data-testid="tun-failure" className="mt-2 scroll-my-3 rounded-lg border border-destructive/40 bg-destructive/10 px-2.5 py-2">
            <p className="flex items-center gap-1.5 text-xs font-semibold text-destructive">
              <AlertTriangle className="h-3.5 w-3.5 shrink-0" aria-hidden />
              {tk(tun.enabled ? 'tun_switch_off_failed' : 'tun_switch_on_failed', tun.enabled ? 'TUN 模式未能关闭' : 'TUN 模式未能开启')}
            </p>
            {/* The sentence whole; the back end's raw text (a prompt's whole output) folds away
                under Details. */}
            <p data-testid="tun-failure-message" className="mt-1 text-xs break-words text-foreground/90">
              {failure.message}
            </p>
            {(failure.code || failure.details) && (
              <details
                data-testid="tun-failure-more"
                className="mt-0.5 text-xs text-muted-foreground"
                onToggle={(event) => setDetailsOpen(event.currentTarget.open)}
              >
                <summary className="cursor-pointer select-none hover:text-foreground">{tk('view_details', '查看详情')}</summary>
                <p data-testid="tun-failure-details" className="mt-0.5 break-words whitespace-pre-wrap">
                  {[failure.code, failure.details].filter(Boolean).join(' · ')}
                </p>
              </details>
            )}
          </div>
        )}
      </div>
      <div ref={proxyMode} className="scroll-mb-3">
        <ProxyModeCard />
      </div>
    </div>
  );
}
