// The sign-in, registration and password-reset forms: short sequences of steps.

import { AnimatePresence, motion } from 'motion/react';
import { useEffect, useLayoutEffect, useMemo, useRef, useState, type FormEvent, type ReactNode } from 'react';

import { command, type UserInfo } from '../../shell/backend';
import { readFirstScreen, removeFirstScreen, restoreFocus, type AdoptedSignIn } from '../../shell/firstScreenForm';
import { useLanguage } from '../../shell/i18n/LanguageProvider';
import { failureLine } from '../describeError';
import { useOssConfig } from '../OssConfig';
import { Button } from '../ui/Button';
import { Input } from '../ui/Input';
import { useOssInit } from '../useOssInit';
import { parseAppError } from '../errors';
import { composeEmail, suffixList } from './emailAddress';
import { FORM_STEP_MOTION, FORM_STEP_STYLE } from './formStep';
import { BackButton, CodeInput, EmailInput, EmailRow, ErrorBox, Field, FormHead, notReadyText, SessionEndNotice } from './FormParts';
import { useCooldown } from './useCooldown';

function Step({ id, onSubmit, children }: { id: number; onSubmit: () => void; children: ReactNode }) {
  const submit = (event: FormEvent) => {
    event.preventDefault();
    onSubmit();
  };
  return (
    <motion.form key={id} data-step={id} {...FORM_STEP_MOTION} style={FORM_STEP_STYLE} onSubmit={submit} className="flex flex-col gap-4">
      {children}
    </motion.form>
  );
}

/** The address of the registration and reset forms, with the panel's allowed domains. */
function useEmailParts() {
  const { config } = useOssConfig();
  const suffixes = useMemo(() => suffixList(config?.emailWhitelistSuffix), [config?.emailWhitelistSuffix]);
  const [name, setName] = useState('');
  const [chosen, setSuffix] = useState<string | null>(null);
  const suffix = chosen ?? suffixes[0] ?? '';
  const email = suffixes.length > 0 ? composeEmail(name, suffix) : name;
  return { suffixes, name, setName, suffix, setSuffix, email };
}

/** The e-mail code button: sends, then counts 60 seconds down. */
function useCodeSender(email: string, ready: boolean, setError: (error: string | null) => void) {
  const { t, language } = useLanguage();
  const cooldown = useCooldown();
  const [sending, setSending] = useState(false);
  const send = async () => {
    setError(null);
    if (!ready) {
      setError(notReadyText());
      return;
    }
    if (sending || cooldown.remaining > 0) return;
    setSending(true);
    try {
      await command('send_email_verify', { email });
      cooldown.start();
    } catch (failure) {
      setError(failureLine(failure, t('verify_failed'), language));
    } finally {
      setSending(false);
    }
  };
  return { send, sending, remaining: cooldown.remaining };
}

/**
 * `adopted`: what the document's pre-rendered copy of this form held (see firstScreenForm); the
 * form starts from it, removes the copy and carries out a submit made before React was up, or
 * the copy's "create account" (`onCreateAccount`).
 */
/**
 * A failed panel call that reached no panel: no connection ("无法连接到服务器") or no answer in
 * time ("Network unavailable", E4006), as the panel call says it or as the sign-in passes it on.
 */
export function reachedNoPanel(failure: unknown): boolean {
  const parsed = parseAppError(failure);
  const text = `${parsed.message} ${parsed.details ?? ''}`;
  return parsed.code === 'E4006' || text.includes('无法连接到服务器') || parsed.message === 'Network unavailable';
}

export function LoginForm({
  onSuccess,
  onForgotPassword,
  onCreateAccount,
  adopted = null,
}: {
  onSuccess: (user: UserInfo) => void;
  onForgotPassword: () => void;
  onCreateAccount?: () => void;
  adopted?: AdoptedSignIn | null;
}) {
  const { t, language } = useLanguage();
  const { config } = useOssConfig();
  const { apiReady, failed: unreachable, panelUnreachable } = useOssInit();
  const [step, setStep] = useState(0);
  const [email, setEmail] = useState(adopted?.email ?? '');
  const [pendingNext, setPendingNext] = useState(adopted?.submitted === true);
  const emailField = useRef<HTMLInputElement>(null);
  const [password, setPassword] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);

  const next = () => {
    setError(null);
    if (email.trim() === '') return;
    if (!apiReady) {
      // Held until the panel answers (the form tries again by itself): the address stays as it
      // was, so what the user types next for the password never lands in it.
      setPendingNext(true);
      return setError(notReadyText());
    }
    setStep(1);
  };
  const back = () => {
    setError(null);
    setPassword('');
    setStep(0);
  };
  // The copy goes in the same frame as this form appears, with the focus and caret it had. What
  // was typed or pressed in it after this form first read it (the render may have waited for the
  // browser meanwhile) is read again here, before it goes, so no keystroke or click is lost.
  useLayoutEffect(() => {
    if (!adopted) return;
    const latest = readFirstScreen() ?? adopted;
    if (latest.email !== adopted.email) {
      setEmail(latest.email);
      if (emailField.current) emailField.current.value = latest.email;
    }
    if (latest.submitted && !adopted.submitted) setPendingNext(true);
    removeFirstScreen();
    restoreFocus(emailField.current, latest);
    if (latest.register) onCreateAccount?.();
  }, [adopted]);
  // "Next" pressed on the copy: carried out once the configuration is there (the button stays busy).
  useEffect(() => {
    if (!pendingNext || !apiReady) return;
    setPendingNext(false);
    next();
    // `next` reads this render's address, which is what the copy held.
  }, [pendingNext, apiReady]);
  const submit = async () => {
    setError(null);
    if (!apiReady) return setError(notReadyText());
    if (password === '' || busy) return;
    setBusy(true);
    try {
      const user = await command('login', { email: email.trim(), password });
      onSuccess(user);
    } catch (failure) {
      setError(failureLine(failure, t('login_failed'), language));
      // No panel answered (the back end already tried the address its links give now): the
      // form keeps looking for it by itself while it shows the error.
      if (reachedNoPanel(failure)) panelUnreachable();
    } finally {
      setBusy(false);
    }
  };

  return (
    <div className="flex flex-col gap-6" data-form="login">
      <FormHead title={t('welcome_back')} subtitle={config?.appDescription || t('sign_in_subtitle')} ready={apiReady} unreachable={unreachable} />
      {error ? <ErrorBox error={error} /> : <SessionEndNotice />}
      <AnimatePresence mode="wait" initial={false}>
        {step === 0 ? (
          <Step key={0} id={0} onSubmit={next}>
            <Field label={t('email')}>
              <Input
                ref={emailField}
                type="email"
                autoFocus
                autoComplete="email"
                placeholder="name@example.com"
                value={email}
                data-testid="email-input"
                readOnly={pendingNext}
                aria-busy={pendingNext}
                // A click into the address is the user taking it back to edit.
                onPointerDown={() => pendingNext && setPendingNext(false)}
                onChange={(event) => setEmail(event.target.value)}
              />
            </Field>
            <Button type="submit" data-testid="next" loading={pendingNext} disabled={email.trim() === '' || !apiReady}>
              {t('next')}
            </Button>
          </Step>
        ) : (
          <Step key={1} id={1} onSubmit={() => void submit()}>
            <EmailRow email={email} onBack={back} />
            <Field label={t('password')}>
              <Input
                type="password"
                autoFocus
                autoComplete="current-password"
                placeholder={t('enter_password')}
                value={password}
                data-testid="password-input"
                onChange={(event) => setPassword(event.target.value)}
              />
            </Field>
            <button type="button" className="self-start text-xs text-primary hover:underline" onClick={onForgotPassword}>
              {t('forgot_password')}
            </button>
            <div className="flex items-center justify-between gap-3">
              <BackButton onClick={back} />
              <Button type="submit" data-testid="sign-in" loading={busy} disabled={password === '' || !apiReady} className="max-w-[120px] flex-1">
                {t('sign_in')}
              </Button>
            </div>
          </Step>
        )}
      </AnimatePresence>
    </div>
  );
}

/**
 * The state of the registration and reset forms: an address, its e-mail code, then the password;
 * going back a step forgets what the later step held.
 */
function useEmailCodeFlow(apiReady: boolean) {
  const { language } = useLanguage();
  const address = useEmailParts();
  const [step, setStep] = useState(0);
  const [code, setCode] = useState('');
  const [password, setPassword] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const sender = useCodeSender(address.email, apiReady, setError);

  const go = (target: number) => {
    setError(null);
    if (target === 1 && step === 2) setPassword('');
    if (target === 0 && step === 1) setCode('');
    setStep(target);
  };
  const advance = (field: string, target: number) => {
    setError(null);
    if (!apiReady) return setError(notReadyText());
    if (field.trim() === '') return;
    setStep(target);
  };
  /** Runs the last step's request once at a time; its failure shows as the form's error. */
  const submit = async (request: () => Promise<void>, failureText: string) => {
    setError(null);
    if (!apiReady) return setError(notReadyText());
    if (password === '' || busy) return;
    setBusy(true);
    try {
      await request();
    } catch (failure) {
      setError(failureLine(failure, failureText, language));
    } finally {
      setBusy(false);
    }
  };
  return { apiReady, address, step, code, setCode, password, setPassword, busy, error, sender, go, advance, submit };
}

type EmailCodeFlow = ReturnType<typeof useEmailCodeFlow>;

interface EmailCodeStepsProps {
  flow: EmailCodeFlow;
  /** What the first step asks besides the address (registration: the invite code). */
  firstStepExtra?: ReactNode;
  passwordLabel: string;
  passwordPlaceholder: string;
  submitLabel: string;
  submitTestId: string;
  /** The submit button's widest, fitted to its label. */
  submitClassName: string;
  onSubmit: () => void;
}

/** The three steps of the registration and reset forms: address, e-mail code, new password. */
function EmailCodeSteps({ flow, firstStepExtra, passwordLabel, passwordPlaceholder, submitLabel, submitTestId, submitClassName, onSubmit }: EmailCodeStepsProps) {
  const { t } = useLanguage();
  const { apiReady, address, step, code, setCode, password, setPassword, busy, sender, go, advance } = flow;
  return (
    <AnimatePresence mode="wait" initial={false}>
      {step === 0 && (
        <Step key={0} id={0} onSubmit={() => advance(address.email, 1)}>
          <Field label={t('email')}>
            <EmailInput
              suffixes={address.suffixes}
              name={address.name}
              suffix={address.suffix}
              onName={address.setName}
              onSuffix={address.setSuffix}
            />
          </Field>
          {firstStepExtra}
          <Button type="submit" data-testid="next" disabled={address.email === '' || !apiReady}>
            {t('next')}
          </Button>
        </Step>
      )}
      {step === 1 && (
        <Step key={1} id={1} onSubmit={() => advance(code, 2)}>
          <EmailRow email={address.email} onBack={() => go(0)} />
          <Field label={t('verification_code')}>
            <CodeInput
              code={code}
              onCode={setCode}
              onSend={() => void sender.send()}
              sending={sender.sending}
              cooldown={sender.remaining}
              ready={apiReady}
            />
          </Field>
          <div className="flex items-center justify-between gap-3">
            <BackButton onClick={() => go(0)} />
            <Button type="submit" data-testid="next" disabled={code.trim() === '' || !apiReady}>
              {t('next')}
            </Button>
          </div>
        </Step>
      )}
      {step === 2 && (
        <Step key={2} id={2} onSubmit={onSubmit}>
          <EmailRow email={address.email} onBack={() => go(1)} />
          <Field label={passwordLabel}>
            <Input
              type="password"
              autoFocus
              autoComplete="new-password"
              placeholder={passwordPlaceholder}
              value={password}
              data-testid="password-input"
              onChange={(event) => setPassword(event.target.value)}
            />
          </Field>
          <p className="text-xs text-muted-foreground">{t('password_hint')}</p>
          <div className="flex items-center justify-between gap-3">
            <BackButton onClick={() => go(1)} />
            <Button type="submit" data-testid={submitTestId} loading={busy} disabled={password === '' || !apiReady} className={submitClassName}>
              {submitLabel}
            </Button>
          </div>
        </Step>
      )}
    </AnimatePresence>
  );
}

export function RegisterForm({ onSuccess }: { onSuccess: (user: UserInfo) => void }) {
  const { t } = useLanguage();
  const { apiReady } = useOssInit();
  const flow = useEmailCodeFlow(apiReady);
  const [inviteCode, setInviteCode] = useState('');
  const submit = () =>
    flow.submit(async () => {
      const user = await command('register', {
        email: flow.address.email,
        password: flow.password,
        emailCode: flow.code.trim(),
        inviteCode: inviteCode.trim() === '' ? null : inviteCode.trim(),
      });
      onSuccess(user);
    }, t('register_failed'));

  return (
    <div className="flex flex-col gap-6" data-form="register">
      <FormHead title={t('create_account_title')} subtitle={t('register_subtitle')} ready={apiReady} />
      <ErrorBox error={flow.error} />
      <EmailCodeSteps
        flow={flow}
        firstStepExtra={
          <Field label={t('invite_code')}>
            <Input
              placeholder={t('invite_code_placeholder')}
              value={inviteCode}
              data-testid="invite-input"
              onChange={(event) => setInviteCode(event.target.value)}
            />
          </Field>
        }
        passwordLabel={t('choose_password')}
        passwordPlaceholder={t('create_strong_password')}
        submitLabel={t('create_account')}
        submitTestId="create-account"
        submitClassName="max-w-[150px] flex-1"
        onSubmit={() => void submit()}
      />
    </div>
  );
}

export function ResetPasswordForm({ onBackToLogin }: { onBackToLogin: () => void }) {
  const { t } = useLanguage();
  const { config } = useOssConfig();
  // This form starts no configuration load of its own.
  const apiReady = Boolean(config?.bestApi);
  const flow = useEmailCodeFlow(apiReady);
  const [done, setDone] = useState(false);
  const submit = () =>
    flow.submit(async () => {
      await command('reset_password', { email: flow.address.email, password: flow.password, emailCode: flow.code.trim() });
      setDone(true);
    }, t('reset_password_failed'));

  return (
    <div className="flex flex-col gap-6" data-form="reset">
      <FormHead title={t('reset_password_title')} subtitle={t('reset_password_subtitle')} ready={apiReady} />
      {done && (
        <p className="text-sm text-green-500" data-testid="reset-done">
          {t('reset_password_success')}
        </p>
      )}
      <ErrorBox error={flow.error} />
      <EmailCodeSteps
        flow={flow}
        passwordLabel={t('new_password')}
        passwordPlaceholder={t('enter_new_password')}
        submitLabel={t('reset_password')}
        submitTestId="reset-password"
        submitClassName="max-w-[130px] flex-1"
        onSubmit={() => void submit()}
      />
      {done && (
        <Button variant="outline" className="w-full" onClick={onBackToLogin}>
          {t('back_to_login')}
        </Button>
      )}
    </div>
  );
}
