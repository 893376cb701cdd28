// The compact frame's settings tab: the account card, rows that open the account overlays and
// the TV pairing sheet, the language sheet and signing out. It sends no command itself: rows
// hand a name to the frame, and the pull gesture runs the refresh the frame was given.

import {
  Bell,
  Check,
  ChevronRight,
  CreditCard,
  FileText,
  Gift,
  Globe,
  HelpCircle,
  LogOut,
  Settings,
  Shield,
  Tv,
  User,
  type LucideIcon,
} from 'lucide-react';
import { AnimatePresence, motion } from 'motion/react';
import { useRef, useState, type ReactNode } from 'react';

import type { UserInfo } from '../../shell/backend';
import { useLanguage } from '../../shell/i18n/LanguageProvider';
import { COMPACT_LANGUAGE_OPTIONS } from '../../shell/i18n/languages';
import { trafficFigures } from '../format';
import { formatBytes, formatExpiry } from '../formatters';
import { supportShown, useOssConfig } from '../OssConfig';
import { useCloseOnEscape } from '../overlays/closeOnEscape';
import { PairTvSheet } from '../pairing/PairTvSheet';
import { PullToRefresh } from './PullToRefresh';
import { SignOutConfirm, useSignOutConfirm } from '../account/SignOutConfirm';
import { StartAtLogOnRow } from '../StartAtLogOn';

export interface SettingsScreenProps {
  user: UserInfo | null;
  onLogout: () => void;
  /** A connection is up or being made: signing out asks first, since it disconnects. */
  connected?: boolean;
  onNavigate: (name: string) => void;
  onRefresh?: () => Promise<void>;
  /** The desktop window's compact frame: start at log-on is switched here too. */
  startAtLogOn?: boolean;
}

export function SettingsSection({ title, children }: { title: string; children: ReactNode }) {
  return (
    <section className="flex flex-col gap-2">
      <h2 className="px-1 text-xs font-semibold tracking-wide text-muted-foreground uppercase">{title}</h2>
      <div className="divide-y divide-border overflow-hidden rounded-2xl border border-border bg-card">{children}</div>
    </section>
  );
}

export function SettingsRow({ icon: Icon, label, value, onClick, testId }: { icon: LucideIcon; label: string; value?: ReactNode; onClick?: () => void; testId?: string }) {
  return (
    <button type="button" data-testid={testId} onClick={onClick} className="flex w-full items-center gap-3 px-4 py-3 text-left hover:bg-secondary/60">
      <Icon className="h-5 w-5 shrink-0 text-primary" aria-hidden />
      <span className="min-w-0 flex-1 truncate text-sm font-medium">{label}</span>
      {value !== undefined && <span className="shrink-0 text-sm text-muted-foreground">{value}</span>}
      <ChevronRight className="h-4 w-4 shrink-0 text-muted-foreground" aria-hidden />
    </button>
  );
}

function AccountCard({ user }: { user: UserInfo | null }) {
  const { t, language } = useLanguage();
  // Without a record the card reads as an empty account; a record that lacks a figure says it is not known.
  const traffic = trafficFigures(user ?? { upload_traffic: 0, download_traffic: 0, transfer_enable: 0 });
  const share = traffic.percent;
  const barColour = share === null ? '' : share > 90 ? 'bg-destructive' : share > 70 ? 'bg-yellow-500' : 'bg-primary';
  return (
    <div className="flex flex-col gap-3 rounded-2xl border border-border bg-card p-4" data-testid="account-card">
      <div className="flex items-center gap-3">
        <div className="flex h-11 w-11 shrink-0 items-center justify-center rounded-full bg-primary/15">
          <User className="h-5 w-5 text-primary" aria-hidden />
        </div>
        <div className="min-w-0">
          <p className="truncate text-sm font-semibold">{user?.email || t('guest')}</p>
          <p className="truncate text-xs text-muted-foreground">{user?.plan_name || t('free_plan')}</p>
        </div>
      </div>
      <div className="flex items-center justify-between text-xs">
        <span className="text-muted-foreground">{t('traffic_used')}</span>
        <span className="font-medium tabular-nums" data-testid="settings-traffic-used">
          {traffic.used === null || traffic.total === null ? t('unknown') : `${formatBytes(traffic.used)} / ${formatBytes(traffic.total)}`}
        </span>
      </div>
      {share !== null && (
        <div className="h-2 overflow-hidden rounded-full bg-secondary">
          <motion.div className={`h-full rounded-full ${barColour}`} initial={{ width: 0 }} animate={{ width: `${share}%` }} transition={{ duration: 0.5 }} />
        </div>
      )}
      <div className="flex items-center justify-between gap-2 text-xs text-muted-foreground">
        <span className="truncate" data-testid="settings-expiry">
          {t('expires')}: {formatExpiry(user ? user.expired_at : null, language)}
        </span>
        <span className="shrink-0">
          {t('reset_day')}: {user?.reset_day ? user.reset_day : '-'}
        </span>
      </div>
    </div>
  );
}

function LanguageSheet({ open, onClose }: { open: boolean; onClose: () => void }) {
  const { t, language, setLanguage } = useLanguage();
  useCloseOnEscape(onClose, open);
  return (
    <AnimatePresence>
      {open && (
        <>
          <motion.div key="backdrop" className="fixed inset-0 z-40 bg-black/50" initial={{ opacity: 0 }} animate={{ opacity: 1 }} exit={{ opacity: 0 }} onClick={onClose} />
          <motion.div
            key="sheet"
            role="dialog"
            aria-label={t('language')}
            data-testid="language-sheet"
            className="fixed inset-x-0 bottom-0 z-50 flex max-h-[70vh] flex-col gap-3 rounded-t-3xl border-t border-border bg-card px-4 pt-3 pb-6 text-card-foreground"
            initial={{ y: '100%' }}
            animate={{ y: 0 }}
            exit={{ y: '100%' }}
            transition={{ type: 'spring', damping: 30, stiffness: 300 }}
          >
            <div className="mx-auto h-1.5 w-10 rounded-full bg-muted" />
            <h2 className="text-base font-semibold">{t('language')}</h2>
            <ul className="max-h-[50vh] overflow-y-auto">
              {COMPACT_LANGUAGE_OPTIONS.map((option) => (
                <li key={option.code}>
                  <button
                    type="button"
                    className="flex w-full items-center gap-3 rounded-xl px-3 py-3 text-left text-sm hover:bg-secondary"
                    onClick={() => {
                      setLanguage(option.code);
                      onClose();
                    }}
                  >
                    <span aria-hidden>{option.flag}</span>
                    <span className="flex-1">{option.label}</span>
                    {option.code === language && <Check className="h-4 w-4 text-primary" aria-label="current" />}
                  </button>
                </li>
              ))}
            </ul>
          </motion.div>
        </>
      )}
    </AnimatePresence>
  );
}

export function SettingsScreen({ user, onLogout, onNavigate, onRefresh, connected = false, startAtLogOn = false }: SettingsScreenProps) {
  const signOut = useSignOutConfirm(connected, onLogout);
  const { t, language } = useLanguage();
  const { config } = useOssConfig();
  const [languageOpen, setLanguageOpen] = useState(false);
  const [pairingOpen, setPairingOpen] = useState(false);
  const [refreshing, setRefreshing] = useState(false);
  const running = useRef(false);

  const current = COMPACT_LANGUAGE_OPTIONS.find((option) => option.code === language) ?? COMPACT_LANGUAGE_OPTIONS[0];
  const showSupport = supportShown(config?.uiControl);

  const refresh = async () => {
    if (!onRefresh || running.current) return;
    running.current = true;
    setRefreshing(true);
    try {
      await onRefresh();
    } finally {
      running.current = false;
      setRefreshing(false);
    }
  };

  return (
    <>
      <PullToRefresh onRefresh={refresh} disabled={refreshing || !onRefresh} className="h-full">
        <div className="flex flex-col gap-5 p-4 pb-8" data-testid="settings-screen">
          <AccountCard user={user} />
          <SettingsSection title={t('account')}>
            <SettingsRow icon={CreditCard} label={t('orders')} onClick={() => onNavigate('orders')} testId="row-orders" />
            <SettingsRow icon={Gift} label={t('invite')} onClick={() => onNavigate('invite')} testId="row-invite" />
          </SettingsSection>
          <SettingsSection title={t('devices')}>
            <SettingsRow icon={Tv} label={t('pair_tv')} onClick={() => setPairingOpen(true)} testId="row-pair-tv" />
          </SettingsSection>
          <SettingsSection title={t('features')}>
            <SettingsRow icon={Shield} label={t('ad_block_setting')} value={t('on')} testId="row-ad-block" />
          </SettingsSection>
          <SettingsSection title={t('general')}>
            <SettingsRow icon={Globe} label={t('language')} value={`${current.flag} ${current.label}`} onClick={() => setLanguageOpen(true)} testId="row-language" />
            <SettingsRow icon={Bell} label={t('notifications')} onClick={() => onNavigate('notices')} testId="row-notices" />
            <SettingsRow icon={FileText} label={t('traffic_logs')} onClick={() => onNavigate('traffic-log')} testId="row-traffic-log" />
            {showSupport && <SettingsRow icon={HelpCircle} label={t('help_support')} onClick={() => onNavigate('support')} testId="row-support" />}
            <SettingsRow icon={Settings} label={t('advanced_settings')} onClick={() => onNavigate('advanced-settings')} testId="row-advanced-settings" />
            {startAtLogOn && <StartAtLogOnRow compact className="px-4 py-3" />}
          </SettingsSection>
          {signOut.asking && <SignOutConfirm onConfirm={signOut.confirm} onCancel={signOut.cancel} className="rounded-2xl" />}
          {!signOut.asking && <button
            type="button"
            data-testid="sign-out"
            onClick={signOut.request}
            className="flex w-full items-center justify-center gap-2 rounded-2xl border border-destructive/30 bg-destructive/10 py-3 text-sm font-semibold text-destructive"
          >
            <LogOut className="h-4 w-4" aria-hidden /> {t('sign_out')}
          </button>}
        </div>
      </PullToRefresh>
      <LanguageSheet open={languageOpen} onClose={() => setLanguageOpen(false)} />
      <PairTvSheet isOpen={pairingOpen} onClose={() => setPairingOpen(false)} />
    </>
  );
}

export default SettingsScreen;
