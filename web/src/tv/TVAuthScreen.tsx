// The TV's sign-in screen: e-mail and password, or pairing with a phone that is signed in.

import { Eye, EyeOff, Loader2, Lock, Mail, Wifi } from 'lucide-react';
import { AnimatePresence, motion } from 'motion/react';
import { useCallback, useEffect, useRef, useState, type FormEvent, type ReactNode } from 'react';

import { APP_ICON, BrandingConfig } from '../shell/branding';
import { command, type UserInfo } from '../shell/backend';
import { useLanguage } from '../shell/i18n/LanguageProvider';
import { notReadyText, SessionEndNotice } from '../shared/account/FormParts';
import { describeError, knownCause } from '../shared/describeError';
import { localUserFromPairing, signedInUser } from '../shared/pairing/pairing';
import { useToast } from '../shared/toast/ToastProvider';
import { useOssInit } from '../shared/useOssInit';
import { FocusableButton, TVFocusProvider } from './focus';
import { useTVKeyNavigation } from './keyNavigation';
import { TVPairingView } from './TVPairingView';

export interface TVTextFieldProps {
  type: 'email' | 'password' | 'text';
  value: string;
  onChange: (value: string) => void;
  placeholder?: string;
  icon?: ReactNode;
  autoFocus?: boolean;
  testId?: string;
  focusKey?: string;
}

// The field and its eye button carry the navigation mark: a remote reaches them with the arrows
// (up and down between the fields, right from the end of the text to the eye).
export function TVTextField({ type, value, onChange, placeholder, icon, autoFocus, testId, focusKey }: TVTextFieldProps) {
  const [shown, setShown] = useState(false);
  const isPassword = type === 'password';
  return (
    <label className="tv-text-field">
      {icon && <span className="tv-text-field-icon">{icon}</span>}
      <input
        type={isPassword && shown ? 'text' : type}
        value={value}
        placeholder={placeholder}
        autoFocus={autoFocus}
        data-testid={testId}
        data-tv-focusable=""
        data-focus-key={focusKey}
        autoComplete={isPassword ? 'current-password' : type === 'email' ? 'email' : 'off'}
        onChange={(event) => onChange(event.target.value)}
      />
      {isPassword && (
        <button
          type="button"
          tabIndex={-1}
          data-tv-focusable=""
          data-focus-key={focusKey ? `${focusKey}-eye` : undefined}
          className="tv-text-field-eye"
          aria-label={shown ? 'hide' : 'show'}
          onClick={() => setShown((value) => !value)}
        >
          {shown ? <EyeOff size={22} aria-hidden /> : <Eye size={22} aria-hidden />}
        </button>
      )}
    </label>
  );
}

export interface TVLoginFormProps {
  onSuccess: (user: UserInfo) => void;
  onSwitchToPairing: () => void;
}

export function TVLoginForm({ onSuccess, onSwitchToPairing }: TVLoginFormProps) {
  const { t } = useLanguage();
  const toast = useToast();
  const { apiReady } = useOssInit();
  const [email, setEmail] = useState('');
  const [password, setPassword] = useState('');
  const [busy, setBusy] = useState(false);
  const busyRef = useRef(false);
  // The hint names ▲▼ for moving between the fields, so the form opens on the first of them.
  useTVKeyNavigation({ initialFocusSelector: '[data-focus-key="login-email"]' });

  const submit = useCallback(async () => {
    if (busyRef.current) return;
    if (email.trim() === '' || password === '') {
      toast.warning(t('fill_all_fields'));
      return;
    }
    if (!apiReady) {
      toast.warning(notReadyText());
      return;
    }
    busyRef.current = true;
    setBusy(true);
    try {
      const user = await command('login', { email: email.trim(), password });
      onSuccess(user);
    } catch (failure) {
      // Worded by its cause where the client knows it; the back end's text on demand.
      toast.error(t('login_failed'), knownCause(failure) ?? undefined, describeError(failure).details);
    } finally {
      busyRef.current = false;
      setBusy(false);
    }
  }, [email, password, apiReady, toast, t, onSuccess]);

  return (
    <form
      className="tv-login-form"
      data-testid="tv-login-form"
      onSubmit={(event: FormEvent) => {
        event.preventDefault();
        void submit();
      }}
    >
      <div className="tv-login-head">
        <img src={APP_ICON} alt={BrandingConfig.displayName} width={64} height={64} />
        <h1>{BrandingConfig.displayName}</h1>
        <p>{t('login_to_continue')}</p>
        <SessionEndNotice className="tv-warning-text flex items-center justify-center gap-2 text-lg" />
      </div>
      <TVTextField type="email" value={email} onChange={setEmail} placeholder={t('email')} icon={<Mail size={24} />} autoFocus testId="tv-email" focusKey="login-email" />
      <TVTextField type="password" value={password} onChange={setPassword} placeholder={t('password')} icon={<Lock size={24} />} testId="tv-password" focusKey="login-password" />
      <FocusableButton type="submit" focusKey="login-submit" className="tv-login-submit" disabled={busy}>
        {busy ? <Loader2 className="tv-spin" size={26} aria-hidden /> : t('sign_in')}
      </FocusableButton>
      <div className="tv-divider">
        <span>{t('or')}</span>
      </div>
      <FocusableButton type="button" variant="secondary" focusKey="pairing-button" onClick={onSwitchToPairing}>
        <Wifi size={24} aria-hidden /> {t('pair_with_phone')}
      </FocusableButton>
      <p className="tv-hint-line">
        <kbd>▲▼</kbd> {t('switch_field')} <kbd>OK</kbd> {t('confirm')}
      </p>
    </form>
  );
}

export function TVAuthScreen({ onLoginSuccess }: { onLoginSuccess: (user: UserInfo) => void }) {
  const { t } = useLanguage();
  const [mode, setMode] = useState<'login' | 'pairing'>('login');
  const [signingIn, setSigningIn] = useState(false);
  const alive = useRef(true);
  useEffect(
    () => () => {
      alive.current = false;
    },
    [],
  );

  const afterPairing = useCallback(
    async (token: string, email: string) => {
      setSigningIn(true);
      let record: UserInfo | null = null;
      try {
        record = await signedInUser();
      } catch {
        record = null;
      }
      if (!alive.current) return;
      onLoginSuccess(record ?? localUserFromPairing(email, token));
      setSigningIn(false);
    },
    [onLoginSuccess],
  );

  return (
    <TVFocusProvider>
      <div className="tv-auth-screen" data-testid="tv-auth">
        <div className="tv-glow tv-glow-primary" />
        <div className="tv-glow tv-glow-accent" />
        <AnimatePresence mode="wait">
          {mode === 'login' ? (
            <motion.div key="login" className="tv-auth-mode" initial={{ opacity: 0, x: -50 }} animate={{ opacity: 1, x: 0 }} exit={{ opacity: 0, x: -50 }} transition={{ duration: 0.3 }}>
              <TVLoginForm onSuccess={onLoginSuccess} onSwitchToPairing={() => setMode('pairing')} />
            </motion.div>
          ) : (
            <motion.div key="pairing" className="tv-auth-mode" initial={{ opacity: 0, x: 50 }} animate={{ opacity: 1, x: 0 }} exit={{ opacity: 0, x: 50 }} transition={{ duration: 0.3 }}>
              {signingIn ? (
                <div className="tv-pairing-status" data-testid="tv-pairing-signing-in">
                  <Loader2 className="tv-spin" size={80} aria-hidden />
                  <p>{t('signing_in')}</p>
                </div>
              ) : (
                <TVPairingView onCancel={() => setMode('login')} onPairingSuccess={(token, email) => void afterPairing(token, email)} />
              )}
            </motion.div>
          )}
        </AnimatePresence>
        <p className="tv-version-line">
          {BrandingConfig.displayName} v{BrandingConfig.version}
        </p>
      </div>
    </TVFocusProvider>
  );
}
