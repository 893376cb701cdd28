// The TV's settings: the account, a subscription refresh, language and theme, the version and
// signing out.

import { ArrowLeft, Info, Languages, LogOut, Moon, RefreshCw, Sun, User } from 'lucide-react';
import { useRef, useState, type ReactNode } from 'react';

import type { UserInfo } from '../shell/backend';
import { BrandingConfig } from '../shell/branding';
import { useLanguage } from '../shell/i18n/LanguageProvider';
import { useThemeContext } from '../shell/theme/ThemeProvider';
import { FocusableButton, FocusableCard } from './focus';
import { useSignOutConfirm } from '../shared/account/SignOutConfirm';
import { LANGUAGE_OPTIONS } from '../shell/i18n/languages';

export interface TVSettingsScreenProps {
  user: UserInfo | null;
  onLogout: () => void;
  /** A connection is up or being made: signing out asks first, since it disconnects. */
  connected?: boolean;
  onRefreshSubscription: () => Promise<void>;
  onBack: () => void;
}

/** zh-CN becomes en; every other language becomes zh-CN. */
export function nextTvLanguage(language: string): string {
  return language === 'zh-CN' ? 'en' : 'zh-CN';
}

function Section({ title, children }: { title?: string; children: ReactNode }) {
  return (
    <section className="tv-settings-section">
      {title && <h3>{title}</h3>}
      <div className="tv-settings-items">{children}</div>
    </section>
  );
}

function ItemBody({ icon, label, value }: { icon: ReactNode; label: string; value: ReactNode }) {
  return (
    <span className="tv-settings-item">
      <span className="tv-settings-icon">{icon}</span>
      <span className="tv-settings-label">{label}</span>
      <span className="tv-settings-value">{value}</span>
    </span>
  );
}

export function TVSettingsScreen({ user, onLogout, onRefreshSubscription, onBack, connected = false }: TVSettingsScreenProps) {
  const signOut = useSignOutConfirm(connected, onLogout);
  const { t, language, setLanguage } = useLanguage();
  const { isDark, nextTheme } = useThemeContext();
  const [refreshing, setRefreshing] = useState(false);
  const running = useRef(false);

  const refresh = async () => {
    if (running.current) return;
    running.current = true;
    setRefreshing(true);
    try {
      await onRefreshSubscription();
    } finally {
      running.current = false;
      setRefreshing(false);
    }
  };

  return (
    <div className="tv-screen tv-settings" data-testid="tv-settings">
      <header className="tv-screen-header">
        <FocusableButton variant="plain" focusKey="settings-back" onClick={onBack}>
          <ArrowLeft size={24} aria-hidden /> {t('back')}
        </FocusableButton>
        <h2>{t('settings')}</h2>
      </header>
      <Section title={t('account')}>
        <FocusableCard focusKey="setting-account">
          <ItemBody icon={<User size={26} />} label={t('email')} value={user?.email || t('not_logged_in')} />
        </FocusableCard>
      </Section>
      <Section title={t('subscription')}>
        <FocusableButton variant="secondary" focusKey="setting-refresh" disabled={refreshing} onClick={() => void refresh()}>
          <ItemBody
            icon={<RefreshCw size={26} className={refreshing ? 'tv-spin' : undefined} />}
            label={t('refresh_subscription')}
            value={t('sync_latest_nodes')}
          />
        </FocusableButton>
      </Section>
      <Section title={t('appearance')}>
        <FocusableButton variant="secondary" focusKey="setting-language" onClick={() => setLanguage(nextTvLanguage(language))}>
          <ItemBody icon={<Languages size={26} />} label={t('language')} value={LANGUAGE_OPTIONS.find((option) => option.code === language)?.label ?? language} />
        </FocusableButton>
        <FocusableButton variant="secondary" focusKey="setting-theme" onClick={nextTheme}>
          <ItemBody icon={isDark ? <Moon size={26} /> : <Sun size={26} />} label={t('theme')} value={isDark ? t('dark') : t('light')} />
        </FocusableButton>
      </Section>
      <Section title={t('about')}>
        <FocusableCard focusKey="setting-version">
          <ItemBody icon={<Info size={26} />} label={t('version')} value={BrandingConfig.version} />
        </FocusableCard>
      </Section>
      <Section>
        {signOut.asking ? (
          <div role="alertdialog" aria-labelledby="tv-sign-out-title" data-testid="sign-out-confirm" className="flex flex-col gap-3">
            <p id="tv-sign-out-title" className="tv-warning-text text-lg font-semibold">
              {t('sign_out_confirm_title')}
            </p>
            <p className="text-base opacity-80">{t('sign_out_confirm_text')}</p>
            <FocusableButton variant="secondary" focusKey="setting-logout-cancel" autoFocus onClick={signOut.cancel}>
              <ItemBody icon={<ArrowLeft size={26} />} label={t('cancel')} value="" />
            </FocusableButton>
            <FocusableButton variant="secondary" focusKey="setting-logout-confirm" className="tv-danger" onClick={signOut.confirm} data-testid="sign-out-confirm-ok">
              <ItemBody icon={<LogOut size={26} />} label={t('sign_out_confirm_ok')} value="" />
            </FocusableButton>
          </div>
        ) : (
          <FocusableButton variant="secondary" focusKey="setting-logout" className="tv-danger" onClick={signOut.request}>
            <ItemBody icon={<LogOut size={26} />} label={t('logout')} value={t('logout_desc')} />
          </FocusableButton>
        )}
      </Section>
      <p className="tv-hint-line">
        <kbd>▲▼</kbd> {t('navigate')} <kbd>OK</kbd> {t('select')} <kbd>BACK</kbd> {t('go_back')}
      </p>
    </div>
  );
}
