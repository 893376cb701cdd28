// The settings panel over the centre of the main page: the account and its traffic, the
// account services, theme, language and interface scale, the cache folder, start at log-on and
// signing out.

import {
  Bell,
  Check,
  ChevronDown,
  ChevronRight,
  FolderOpen,
  Gift,
  Globe,
  LineChart,
  LogOut,
  MessageCircle,
  Moon,
  Palette,
  Power,
  Receipt,
  ShoppingCart,
  Sun,
  User,
  Zap,
  ZoomIn,
  type LucideIcon,
} from 'lucide-react';
import { useState, type ReactNode } from 'react';

import { command, type UserInfo } from '../../shell/backend';
import { inDesktopWindow } from '../../shell/ipc';
import { intlLocale } from '../../shell/i18n/intl';
import { LANGUAGE_OPTIONS } from '../../shell/i18n/languages';
import { useKeyedText, useLanguage } from '../../shell/i18n/LanguageProvider';
import { useUiScale, type UiScaleValue } from '../../shell/scale/UiScaleProvider';
import { SCALE_STEPS } from '../../shell/scale/uiScale';
import { useThemeContext } from '../../shell/theme/ThemeProvider';
import { THEMES, themeNameKey, type ThemeDefinition } from '../../shell/theme/themes';
import { formatBytes, formatExpiry, mergeClassNames, trafficFigures } from '../../shared/format';
import { useOssConfig } from '../../shared/OssConfig';
import { PanelHeader } from '../../shared/ui/PanelHeader';
import { openSupportChat } from '../openSupportChat';
import { SignOutConfirm, useSignOutConfirm } from '../../shared/account/SignOutConfirm';
import { StartAtLogOnRow } from '../../shared/StartAtLogOn';

export interface AccountService {
  id: 'shop' | 'traffic-log' | 'orders' | 'support' | 'invite' | 'notices';
  label: string;
  /** The text table's key for the label in the other languages. */
  key: string;
  icon: LucideIcon;
}

export const ACCOUNT_SERVICES: readonly AccountService[] = [
  { id: 'shop', label: '购买套餐', key: 'shop_title', icon: ShoppingCart },
  { id: 'traffic-log', label: '流量记录', key: 'traffic_logs', icon: LineChart },
  { id: 'orders', label: '我的订单', key: 'orders', icon: Receipt },
  { id: 'support', label: '在线客服', key: 'contact_support', icon: MessageCircle },
  { id: 'invite', label: '我的邀请', key: 'invite', icon: Gift },
  { id: 'notices', label: '公告通知', key: 'notices', icon: Bell },
];

export const DESKTOP_LANGUAGE_OPTIONS = LANGUAGE_OPTIONS;

export const UI_SCALE_OPTIONS: readonly { value: number; label: string }[] = SCALE_STEPS.map((value) => ({
  value,
  label: `${Math.round(value * 100)}%`,
}));

/** The support tile shows unless the remote configuration turns it off explicitly. */
export function showsSupport(uiControl: unknown): boolean {
  if (uiControl === null || typeof uiControl !== 'object') return true;
  return (uiControl as { showSupport?: unknown }).showSupport !== false;
}

/** The scale entry that carries the tick: only for a manual scale within 0.01 of its value. */
export function isScaleEntryChosen(entry: number, scale: number, isAuto: boolean): boolean {
  return !isAuto && Math.abs(scale - entry) < 0.01;
}

type Chooser = 'theme' | 'language' | 'scale' | null;

/**
 * Which choosers are open after a row's button is pressed. Language and scale close the other
 * two; the theme closes only the language chooser, so theme and scale may be open together.
 */
export function toggleChooser(open: ReadonlySet<Exclude<Chooser, null>>, row: Exclude<Chooser, null>): Set<Exclude<Chooser, null>> {
  if (open.has(row)) {
    const next = new Set(open);
    next.delete(row);
    return next;
  }
  if (row === 'theme') {
    const next = new Set(open);
    next.delete('language');
    next.add('theme');
    return next;
  }
  return new Set([row]);
}

function Swatches({ theme }: { theme: ThemeDefinition }) {
  const dot = (color: string, extra = '') => (
    <span className={mergeClassNames('h-3 w-3 rounded-full', extra)} style={{ background: `hsl(${color})` }} />
  );
  return (
    <span className="flex shrink-0 items-center gap-0.5">
      {dot(theme.colors.background, 'ring-1 ring-border')}
      {dot(theme.colors.primary)}
      {dot(theme.colors.accent)}
    </span>
  );
}

function Row({
  icon,
  title,
  subtitle,
  right,
  open,
  onClick,
  testId,
}: {
  icon: ReactNode;
  title: string;
  subtitle?: ReactNode;
  right?: ReactNode;
  open?: boolean;
  onClick: () => void;
  testId: string;
}) {
  return (
    <button
      type="button"
      data-testid={testId}
      aria-expanded={open}
      onClick={onClick}
      className="flex w-full items-center gap-3 rounded-xl px-3 py-2.5 text-left transition-colors hover:bg-secondary/60"
    >
      <span className="flex h-8 w-8 shrink-0 items-center justify-center rounded-lg bg-primary/10 text-primary">{icon}</span>
      <span className="min-w-0 flex-1">
        <span className="block text-sm font-medium">{title}</span>
        {subtitle && <span className="flex items-center gap-1 text-xs break-words text-muted-foreground">{subtitle}</span>}
      </span>
      {right}
      {open !== undefined && (
        <ChevronDown className={mergeClassNames('h-4 w-4 shrink-0 text-muted-foreground transition-transform', open && 'rotate-180')} aria-hidden />
      )}
    </button>
  );
}

function useOptionalUiScale(): UiScaleValue | null {
  try {
    return useUiScale();
  } catch {
    return null;
  }
}

export interface SettingsPanelProps {
  onClose: () => void;
  user?: UserInfo | null;
  onLogout?: () => void;
  onViewChange?: (panel: string) => void;
  connected?: boolean;
}

export function SettingsPanel({ onClose, user = null, onLogout, onViewChange, connected = false }: SettingsPanelProps) {
  const signOut = useSignOutConfirm(connected, onLogout);
  const { t, language, setLanguage } = useLanguage();
  const tk = useKeyedText();
  const { theme, themeIndex, setThemeIndex, isDark } = useThemeContext();
  const uiScale = useOptionalUiScale();
  const { config, buildChatUrl } = useOssConfig();
  const [open, setOpen] = useState<Set<'theme' | 'language' | 'scale'>>(new Set());

  const toggle = (row: 'theme' | 'language' | 'scale') => setOpen((current) => toggleChooser(current, row));
  const close = (row: 'theme' | 'language' | 'scale') =>
    setOpen((current) => {
      const next = new Set(current);
      next.delete(row);
      return next;
    });

  const services = ACCOUNT_SERVICES.filter((service) => service.id !== 'support' || showsSupport(config?.uiControl));
  const openService = (id: AccountService['id']) => {
    if (id === 'support') void openSupportChat(buildChatUrl(user?.email, user?.uuid));
    else onViewChange?.(id);
  };

  const traffic = user ? trafficFigures(user) : null;
  const currentLanguage = DESKTOP_LANGUAGE_OPTIONS.find((option) => option.code === language) ?? DESKTOP_LANGUAGE_OPTIONS[0];
  const percent = uiScale ? new Intl.NumberFormat(intlLocale(language), { style: 'percent' }).format(Math.round(uiScale.scale * 100) / 100) : '';
  const scaleText = uiScale ? (uiScale.isAuto ? `${t('ui_scale_auto')} (${percent})` : percent) : '';

  const themeGroup = (type: 'dark' | 'light') => (
    <div className="grid grid-cols-2 gap-1.5">
      {THEMES.map((entry, index) =>
        entry.type !== type ? null : (
          <button
            key={entry.id}
            type="button"
            data-testid={`theme-${entry.id}`}
            onClick={() => {
              setThemeIndex(index);
              close('theme');
            }}
            className={mergeClassNames(
              'flex items-center gap-2 rounded-lg border px-2 py-1.5 text-left text-xs transition-colors hover:bg-secondary/60',
              index === themeIndex ? 'border-primary/60 bg-primary/10' : 'border-transparent',
            )}
          >
            <Swatches theme={entry} />
            <span className="min-w-0 flex-1 break-words">{t(themeNameKey(entry))}</span>
            {index === themeIndex && <Check className="h-3.5 w-3.5 shrink-0 text-primary" aria-hidden />}
          </button>
        ),
      )}
    </div>
  );

  return (
    <section
      aria-label={t('settings')}
      data-testid="settings-panel"
      className="flex h-full w-full flex-col overflow-hidden rounded-2xl border border-border bg-card text-card-foreground shadow-2xl"
    >
      <PanelHeader title={t('settings')} onClose={onClose} className="h-16 px-5" />

      <div className="flex-1 space-y-5 overflow-y-auto p-5">
        <div className="flex items-center gap-3" data-testid="account-card">
          <span className="flex h-12 w-12 shrink-0 items-center justify-center rounded-full bg-gradient-to-br from-primary to-accent text-primary-foreground">
            <User className="h-6 w-6" aria-hidden />
          </span>
          <div className="min-w-0">
            <p className="text-sm font-semibold [overflow-wrap:anywhere]">{user?.email || tk('not_logged_in', '未登录')}</p>
            <span data-testid="account-plan" className="mt-1 inline-flex items-center gap-1 rounded-full bg-primary/15 px-2 py-0.5 text-xs font-medium text-primary">
              <Zap className="h-3 w-3" aria-hidden />
              {user?.plan_name || t('free_plan')}
            </span>
          </div>
        </div>

        {user && traffic && (
          <div className="space-y-2 rounded-xl border border-border bg-background/40 p-4" data-testid="settings-traffic-card">
            <div className="flex items-center justify-between gap-2 text-sm">
              <span className="font-medium">{tk('traffic_usage', '流量使用')}</span>
              <span className="font-mono text-xs text-muted-foreground" data-testid="traffic-used">
                {traffic.used === null || traffic.total === null ? t('unknown') : `${formatBytes(traffic.used)} / ${formatBytes(traffic.total)}`}
              </span>
            </div>
            {traffic.percent !== null && (
              <div className="h-2 overflow-hidden rounded-full bg-muted">
                <div
                  className="h-full rounded-full bg-gradient-to-r from-primary to-accent"
                  style={{ width: `${traffic.percent}%` }}
                  data-testid="traffic-bar"
                />
              </div>
            )}
            <div className="flex items-center justify-between gap-2 text-xs text-muted-foreground">
              <span data-testid="traffic-remaining">
                {tk('remaining_traffic', '剩余')}: {traffic.remaining === null ? t('unknown') : formatBytes(traffic.remaining)}
              </span>
              <span data-testid="traffic-expiry">{tk('expires', '到期')}: {formatExpiry(user.expired_at, language)}</span>
            </div>
          </div>
        )}

        <div className="space-y-2">
          <h3 className="text-xs font-semibold text-muted-foreground">{tk('account', '账户服务')}</h3>
          <div className="grid grid-cols-3 gap-2" data-testid="account-services">
            {services.map((service) => {
              const Icon = service.icon;
              return (
                <button
                  key={service.id}
                  type="button"
                  data-testid={`service-${service.id}`}
                  onClick={() => openService(service.id)}
                  className="group relative flex h-[90px] flex-col items-center justify-center gap-2 rounded-xl border border-border bg-background/40 text-xs transition-colors hover:border-primary/40 hover:bg-primary/5"
                >
                  <Icon className="h-5 w-5 text-primary" aria-hidden />
                  <span>{tk(service.key, service.label)}</span>
                  <ChevronRight className="absolute top-2 right-2 h-3.5 w-3.5 text-muted-foreground opacity-0 transition-opacity group-hover:opacity-100" aria-hidden />
                </button>
              );
            })}
          </div>
        </div>

        <div className="space-y-1">
          <h3 className="px-1 text-xs font-semibold text-muted-foreground">{t('general')}</h3>

          <Row
            testId="theme-row"
            icon={<Palette className="h-4 w-4" aria-hidden />}
            title={tk('theme', '主题配色')}
            subtitle={
              <>
                {isDark ? <Moon className="h-3 w-3" aria-hidden /> : <Sun className="h-3 w-3" aria-hidden />}
                {t(themeNameKey(theme))}
              </>
            }
            right={
              <span className="flex items-center gap-1">
                <span className="h-2.5 w-2.5 rounded-full" style={{ background: `hsl(${theme.colors.primary})` }} />
                <span className="h-2.5 w-2.5 rounded-full" style={{ background: `hsl(${theme.colors.accent})` }} />
              </span>
            }
            open={open.has('theme')}
            onClick={() => toggle('theme')}
          />
          {open.has('theme') && (
            <div className="max-h-[400px] space-y-3 overflow-y-auto rounded-xl border border-border bg-background/40 p-3" data-testid="theme-chooser">
              <p className="flex items-center gap-1.5 text-xs font-medium text-muted-foreground">
                <Moon className="h-3 w-3" aria-hidden />
                {tk('dark', '暗色主题')}
              </p>
              {themeGroup('dark')}
              <p className="flex items-center gap-1.5 text-xs font-medium text-muted-foreground">
                <Sun className="h-3 w-3" aria-hidden />
                {tk('light', '亮色主题')}
              </p>
              {themeGroup('light')}
            </div>
          )}

          <Row
            testId="language-row"
            icon={<Globe className="h-4 w-4" aria-hidden />}
            title={t('language')}
            subtitle={currentLanguage.label}
            open={open.has('language')}
            onClick={() => toggle('language')}
          />
          {open.has('language') && (
            <div className="max-h-[300px] overflow-y-auto rounded-xl border border-border bg-background/40 p-1" data-testid="language-chooser">
              {DESKTOP_LANGUAGE_OPTIONS.map((option) => (
                <button
                  key={option.code}
                  type="button"
                  data-testid={`language-${option.code}`}
                  onClick={() => {
                    setLanguage(option.code);
                    close('language');
                  }}
                  className={mergeClassNames(
                    'flex w-full items-center gap-2 rounded-lg px-3 py-1.5 text-left text-sm hover:bg-secondary/60',
                    option.code === language && 'bg-primary/10 text-primary',
                  )}
                >
                  <span aria-hidden>{option.flag}</span>
                  <span className="flex-1">{option.label}</span>
                  {option.code === language && <span className="h-1.5 w-1.5 rounded-full bg-primary" aria-hidden />}
                </button>
              ))}
            </div>
          )}

          {uiScale && (
            <>
              <Row
                testId="scale-row"
                icon={<ZoomIn className="h-4 w-4" aria-hidden />}
                title={t('ui_scale')}
                subtitle={scaleText}
                open={open.has('scale')}
                onClick={() => toggle('scale')}
              />
              {open.has('scale') && (
                <div className="rounded-xl border border-border bg-background/40 p-1" data-testid="scale-chooser">
                  <button
                    type="button"
                    data-testid="scale-auto"
                    onClick={() => {
                      uiScale.setAutoScale();
                      close('scale');
                    }}
                    className="flex w-full items-center gap-2 rounded-lg px-3 py-1.5 text-left text-sm hover:bg-secondary/60"
                  >
                    <span className="flex-1">{t('ui_scale_fit')}</span>
                    {uiScale.isAuto && <Check className="h-3.5 w-3.5 text-primary" aria-hidden />}
                  </button>
                  <div className="my-1 border-t border-border" />
                  {UI_SCALE_OPTIONS.map((option) => (
                    <button
                      key={option.value}
                      type="button"
                      data-testid={`scale-${option.label}`}
                      onClick={() => {
                        uiScale.setScale(option.value);
                        close('scale');
                      }}
                      className="flex w-full items-center gap-2 rounded-lg px-3 py-1.5 text-left text-sm hover:bg-secondary/60"
                    >
                      <span className="flex-1">{option.label}</span>
                      {isScaleEntryChosen(option.value, uiScale.scale, uiScale.isAuto) && (
                        <Check className="h-3.5 w-3.5 text-primary" aria-label="selected" />
                      )}
                    </button>
                  ))}
                </div>
              )}
            </>
          )}

          <Row
            testId="open-cache"
            icon={<FolderOpen className="h-4 w-4" aria-hidden />}
            title={t('open_cache')}
            onClick={() => void command('open_cache_dir').catch(() => undefined)}
          />

          <StartAtLogOnRow className="px-3 py-2.5" />
        </div>

        {inDesktopWindow() && (
          <button
            type="button"
            data-testid="quit-app"
            onClick={() => void command('quit_app').catch(() => undefined)}
            className="flex w-full items-center justify-center gap-2 rounded-xl border border-border bg-background/40 py-2.5 text-sm font-medium transition-colors hover:bg-secondary/60"
          >
            <Power className="h-4 w-4" aria-hidden />
            {t('quit_app')}
          </button>
        )}

        {onLogout && signOut.asking && <SignOutConfirm onConfirm={signOut.confirm} onCancel={signOut.cancel} />}
        {onLogout && !signOut.asking && (
          <button
            type="button"
            data-testid="sign-out"
            onClick={signOut.request}
            className="flex w-full items-center justify-center gap-2 rounded-xl border border-red-500/30 bg-red-500/10 py-2.5 text-sm font-medium text-red-500 transition-colors hover:bg-red-500/20"
          >
            <LogOut className="h-4 w-4" aria-hidden />
            {tk('logout', '退出登录')}
          </button>
        )}
      </div>
    </section>
  );
}

export default SettingsPanel;
