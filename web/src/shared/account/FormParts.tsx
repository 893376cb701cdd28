// What the three account forms share: the head, the error box, the e-mail row of later steps,
// the e-mail field with the allowed domains and the code field with its send button.

import { AlertCircle, ArrowLeft, LogIn } from 'lucide-react';
import type { ReactNode } from 'react';

import { APP_ICON, BrandingConfig } from '../../shell/branding';
import { useLanguage } from '../../shell/i18n/LanguageProvider';
import { activeText } from '../../shell/i18n/translations';
import { panelText } from './panelTexts';
import { Button } from '../ui/Button';
import { Input } from '../ui/Input';
import { stripAt } from './emailAddress';
import { useSessionEndReason, type SessionEndReason } from './sessionEnd';

/** What a form says while the remote configuration is still loading. */
export function notReadyText(): string {
  return activeText('not_ready_text');
}

export function FormHead({
  title,
  subtitle,
  ready,
  unreachable = false,
}: {
  title: string;
  subtitle: string;
  ready: boolean;
  /** The panel could not be reached; the form tries again by itself. */
  unreachable?: boolean;
}) {
  return (
    <div className="flex flex-col gap-3">
      <div className="flex items-center gap-2">
        <img src={APP_ICON} alt="" width={32} height={32} />
        <span className="text-gradient-primary text-lg font-semibold">{BrandingConfig.displayName}</span>
      </div>
      <div>
        <h1 className="text-2xl font-semibold text-foreground" data-testid="form-title">
          {title}
        </h1>
        <p className="mt-1 text-sm text-muted-foreground">{subtitle}</p>
        {(!ready || unreachable) && (
          <p className="mt-1 text-xs text-muted-foreground" data-testid="not-ready" data-unreachable={unreachable || undefined}>
            {unreachable ? activeText('panel_unreachable_retrying') : notReadyText()}
          </p>
        )}
      </div>
    </div>
  );
}

export function ErrorBox({ error }: { error: string | null }) {
  if (!error) return null;
  return (
    <div role="alert" data-testid="form-error" className="flex items-center gap-2 rounded-lg border border-red-500/30 bg-red-500/10 px-3 py-2 text-sm text-red-500">
      <AlertCircle className="h-4 w-4 shrink-0" aria-hidden />
      <span className="min-w-0 break-words">{error}</span>
    </div>
  );
}

function sessionEndText(reason: SessionEndReason, t: (key: string) => string, language: string): string {
  if (reason.kind === 'expired') return t('session_ended_sign_in');
  if (reason.kind === 'refused') return panelText(reason.message, language);
  const items = reason.items.map((item) => t(`left_on_${item}`)).join(', ');
  return t('sign_out_left_on').replace('{items}', items);
}

/** Why the user has to sign in again, when the panel ended the session; nothing otherwise. */
export function SessionEndNotice({ className }: { className?: string }) {
  const { t, language } = useLanguage();
  const reason = useSessionEndReason();
  if (!reason) return null;
  return (
    <div
      role="status"
      data-testid="session-end-notice"
      className={
        className ??
        'flex items-center gap-2 rounded-lg border border-amber-500/40 bg-amber-500/10 px-3 py-2 text-sm text-foreground'
      }
    >
      <LogIn className="h-4 w-4 shrink-0 text-amber-500" aria-hidden />
      <span className="min-w-0 break-words">{sessionEndText(reason, t, language)}</span>
    </div>
  );
}

export function EmailRow({ email, onBack }: { email: string; onBack: () => void }) {
  const { t } = useLanguage();
  return (
    <button
      type="button"
      onClick={onBack}
      data-testid="email-row"
      className="flex w-full items-center gap-3 rounded-lg border border-border bg-secondary/40 px-3 py-2 text-left text-sm hover:bg-secondary"
    >
      <span className="flex h-7 w-7 shrink-0 items-center justify-center rounded-full bg-primary/20 text-xs font-semibold text-primary">
        {email.charAt(0).toUpperCase()}
      </span>
      <span className="min-w-0 flex-1 truncate text-foreground">{email}</span>
      <span className="text-xs text-primary">{t('change')}</span>
    </button>
  );
}

export function BackButton({ onClick }: { onClick: () => void }) {
  const { t } = useLanguage();
  return (
    <Button variant="ghost" onClick={onClick}>
      <ArrowLeft className="h-4 w-4" aria-hidden />
      {t('back')}
    </Button>
  );
}

export function Field({ label, children }: { label: string; children: ReactNode }) {
  return (
    <label className="flex flex-col gap-1.5 text-sm">
      <span className="font-medium text-foreground">{label}</span>
      {children}
    </label>
  );
}

/** A plain e-mail field, or a name field and a domain picker when the panel limits the domains. */
export function EmailInput({
  suffixes,
  name,
  suffix,
  onName,
  onSuffix,
}: {
  suffixes: string[];
  name: string;
  suffix: string;
  onName: (value: string) => void;
  onSuffix: (value: string) => void;
}) {
  const { t } = useLanguage();
  if (suffixes.length === 0) {
    return (
      <Input
        type="email"
        autoFocus
        autoComplete="email"
        placeholder="name@example.com"
        value={name}
        data-testid="email-input"
        onChange={(event) => onName(event.target.value)}
      />
    );
  }
  return (
    <div className="flex gap-2">
      <Input
        autoFocus
        autoComplete="username"
        placeholder={t('email_username')}
        value={name}
        data-testid="email-input"
        onChange={(event) => onName(stripAt(event.target.value))}
        className="min-w-0 flex-1"
      />
      <select
        aria-label="email domain"
        data-testid="email-suffix"
        value={suffix}
        onChange={(event) => onSuffix(event.target.value)}
        className="h-10 max-w-[45%] min-w-24 rounded-lg border border-input bg-background px-2 text-sm text-foreground"
      >
        {suffixes.map((entry) => (
          <option key={entry} value={entry}>
            {entry.startsWith('@') ? entry : `@${entry}`}
          </option>
        ))}
      </select>
    </div>
  );
}

export function CodeInput({
  code,
  onCode,
  onSend,
  sending,
  cooldown,
  ready,
}: {
  code: string;
  onCode: (value: string) => void;
  onSend: () => void;
  sending: boolean;
  cooldown: number;
  ready: boolean;
}) {
  const { t } = useLanguage();
  return (
    <div className="flex flex-col gap-1.5">
      <div className="flex gap-2">
        <Input
          autoFocus
          inputMode="numeric"
          maxLength={6}
          placeholder={t('enter_code')}
          value={code}
          data-testid="code-input"
          onChange={(event) => onCode(event.target.value)}
          className="min-w-0 flex-1"
        />
        <Button
          variant="outline"
          data-testid="send-code"
          disabled={!ready || cooldown > 0}
          loading={sending}
          onClick={onSend}
          className="min-w-28"
        >
          {cooldown > 0 ? `${cooldown}s` : t('send_code')}
        </Button>
      </div>
      <p className="text-xs text-muted-foreground">{t('code_sent_hint')}</p>
    </div>
  );
}
