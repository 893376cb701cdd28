// The invitation programme: commission statistics, the user's invite codes and their links.

import { Check, Copy, Gift, Link2, Loader2, Plus, Users } from 'lucide-react';
import { useCallback, useEffect, useRef, useState } from 'react';

import { command, type InviteData } from '../../shell/backend';
import { useKeyedText, useLanguage } from '../../shell/i18n/LanguageProvider';
import { mergeClassNames } from '../format';
import { formatPrice } from '../formatters';
import { useOssConfig } from '../OssConfig';
import { useToast } from '../toast/ToastProvider';
import { useCacheUpdated } from '../useCacheUpdated';
import { inviteLink } from './accountData';
import { AccountOverlayFrame } from './AccountOverlayFrame';
import { useOverlayLoad } from './OverlayList';

const COPIED_MS = 2_000;

function Tile({ label, value, accent }: { label: string; value: string; accent?: boolean }) {
  return (
    <div className="rounded-xl border border-border bg-secondary/40 p-4">
      <p className="text-xs text-muted-foreground">{label}</p>
      <p className={mergeClassNames('mt-1 text-xl font-bold', accent && 'text-primary')}>{value}</p>
    </div>
  );
}

function GenerateButton({ busy, onClick }: { busy: boolean; onClick: () => void }) {
  const { t } = useLanguage();
  return (
    <button
      type="button"
      disabled={busy}
      onClick={onClick}
      className="inline-flex h-8 items-center gap-1.5 rounded-lg bg-primary px-3 text-xs font-medium text-primary-foreground hover:bg-primary/90 disabled:opacity-50"
    >
      {busy ? <Loader2 className="h-3.5 w-3.5 animate-spin" aria-hidden /> : <Plus className="h-3.5 w-3.5" aria-hidden />}
      {t('generate_invite_code')}
    </button>
  );
}

export function InviteOverlay({ onClose }: { onClose: () => void }) {
  const tk = useKeyedText();
  const { t, tf } = useLanguage();
  const toast = useToast();
  const { config } = useOssConfig();
  const [data, setData] = useState<InviteData | null>(null);
  const [generating, setGenerating] = useState(false);
  const [copied, setCopied] = useState<string | null>(null);
  const copyTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const generatingRef = useRef(false);

  // A failed fetch leaves the failure text below standing in.
  const { loading, setLoading, load } = useOverlayLoad(
    useCallback(async () => {
      setData(await command('get_invite_info'));
    }, []),
  );

  useEffect(
    () => () => {
      if (copyTimer.current) clearTimeout(copyTimer.current);
    },
    [],
  );

  useCacheUpdated('invite_info', (fresh) => {
    setData(fresh as InviteData);
    setLoading(false);
  });

  const generate = async () => {
    if (generatingRef.current) return;
    generatingRef.current = true;
    setGenerating(true);
    try {
      await command('generate_invite_code');
      toast.success(t('invite_code_created'));
      void load();
    } catch (error) {
      toast.failure(t('create_failed'), error);
    } finally {
      generatingRef.current = false;
      setGenerating(false);
    }
  };

  const copy = (id: string, text: string) => {
    navigator.clipboard?.writeText(text).then(
      () => {
        setCopied(id);
        if (copyTimer.current) clearTimeout(copyTimer.current);
        copyTimer.current = setTimeout(() => setCopied(null), COPIED_MS);
      },
      () => undefined,
    );
  };

  const stat = data?.stat;
  const codes = data?.codes ?? [];

  return (
    <AccountOverlayFrame icon={Users} title={tk('invite', '我的邀请')} onRefresh={() => void load()} loading={loading} onClose={onClose} testId="invite-overlay">
      {loading ? (
        <div className="flex flex-col gap-4">
          <div className="grid grid-cols-2 gap-3 sm:grid-cols-4">
            {[0, 1, 2, 3].map((index) => (
              <div key={index} className="h-20 animate-pulse rounded-xl bg-secondary/60" />
            ))}
          </div>
          <div className="h-24 animate-pulse rounded-xl bg-secondary/60" />
          <div className="h-24 animate-pulse rounded-xl bg-secondary/60" />
        </div>
      ) : !data || !stat ? (
        <p className="py-16 text-center text-sm text-muted-foreground">{t('invite_load_failed')}</p>
      ) : (
        <div className="flex flex-col gap-5">
          <div className="rounded-2xl border border-primary/20 bg-gradient-to-br from-primary/15 to-primary/5 p-5">
            <h3 className="flex items-center gap-2 text-base font-semibold">
              <Gift className="h-5 w-5 text-primary" aria-hidden />
              <span>
                {t('invite_headline').split('{rate}')[0]}
                <span className="text-primary">{stat.commission_rate}%</span>
                {t('invite_headline').split('{rate}')[1]}
              </span>
            </h3>
            <p className="mt-2 text-sm text-muted-foreground">{t('invite_explainer')}</p>
          </div>
          <div className="grid grid-cols-3 gap-3">
            <Tile label={t('registered_users')} value={String(stat.registered_users)} />
            <Tile label={t('total_commission')} value={formatPrice(stat.valid_commission)} />
            <Tile label={t('available_commission')} value={formatPrice(stat.available_commission)} accent />
          </div>
          {stat.pending_commission > 0 && (
            <p className="rounded-xl bg-yellow-500/15 px-4 py-2 text-sm text-yellow-600">
              {t('pending_commission')}: {formatPrice(stat.pending_commission)}
              <span className="ml-1 text-xs">{t('pending_commission_hint')}</span>
            </p>
          )}
          <section>
            <div className="mb-3 flex items-center justify-between">
              <h3 className="text-sm font-semibold">{t('my_invite_codes')}</h3>
              <GenerateButton busy={generating} onClick={() => void generate()} />
            </div>
            {codes.length === 0 ? (
              <div className="flex flex-col items-center gap-3 rounded-xl border border-dashed border-border py-8 text-sm text-muted-foreground">
                {t('no_invite_codes')}
                <GenerateButton busy={generating} onClick={() => void generate()} />
              </div>
            ) : (
              <ul className="flex flex-col gap-3">
                {codes.map((item) => {
                  const codeId = `code:${item.code}`;
                  const linkId = `link:${item.code}`;
                  const copyButton = (id: string, label: string, Icon: typeof Copy, text: string) => (
                    <button
                      type="button"
                      onClick={() => copy(id, text)}
                      data-copied={copied === id}
                      className={mergeClassNames(
                        'inline-flex h-8 flex-1 items-center justify-center gap-1.5 rounded-lg border border-border text-xs hover:bg-secondary',
                        copied === id && 'border-green-500/50 text-green-500',
                      )}
                    >
                      {copied === id ? <Check className="h-3.5 w-3.5" aria-hidden /> : <Icon className="h-3.5 w-3.5" aria-hidden />}
                      {copied === id ? t('copied') : label}
                    </button>
                  );
                  return (
                    <li key={item.code} className="rounded-xl border border-border bg-card/60 p-4" data-invite-code={item.code}>
                      <div className="flex items-center justify-between gap-3">
                        <div className="flex min-w-0 items-center gap-2">
                          <span className="truncate font-mono text-lg font-semibold tracking-wider">{item.code}</span>
                          <span
                            className={mergeClassNames(
                              'shrink-0 rounded-full px-2 py-0.5 text-xs',
                              item.status === 1 ? 'bg-green-500/15 text-green-500' : 'bg-muted text-muted-foreground',
                            )}
                          >
                            {t(item.status === 1 ? 'invite_code_available' : 'invite_code_used')}
                          </span>
                        </div>
                        <span className="shrink-0 text-xs text-muted-foreground">{tf('invite_visits', { count: item.pv ?? 0 })}</span>
                      </div>
                      <div className="mt-3 flex gap-2">
                        {copyButton(codeId, t('copy_invite_code'), Copy, item.code)}
                        {copyButton(linkId, t('copy_invite_link'), Link2, inviteLink(item.code, config?.appUrl, window.location.origin))}
                      </div>
                    </li>
                  );
                })}
              </ul>
            )}
          </section>
        </div>
      )}
    </AccountOverlayFrame>
  );
}

export default InviteOverlay;
