// The sign-in, registration and reset screens of the desktop layout, with their footer links.

import { AnimatePresence, motion } from 'motion/react';
import { useState } from 'react';

import type { UserInfo } from '../shell/backend';
import { readFirstScreen, type AdoptedSignIn } from '../shell/firstScreenForm';
import { useLanguage } from '../shell/i18n/LanguageProvider';
import { AccountFormLayout } from '../shared/account/AccountFormLayout';
import { LoginForm, RegisterForm, ResetPasswordForm } from '../shared/account/Forms';
import { FORM_STEP_STYLE } from '../shared/account/formStep';
import type { AppView } from '../shared/useAppInit';

export interface AccountScreensProps {
  view: AppView;
  onSuccess: (user: UserInfo) => void;
  setView: (view: AppView) => void;
  transition: object;
  /**
   * What the document's pre-rendered sign-in form holds; read from the document when left out.
   * When there is one the form takes it over and appears at once, without its entrance.
   */
  adopted?: AdoptedSignIn | null;
}

function Footer({ text, link, onClick, testId }: { text: string; link: string; onClick: () => void; testId: string }) {
  return (
    <p className="text-center text-sm text-muted-foreground">
      {text}{' '}
      <button type="button" data-testid={testId} className="font-medium text-primary hover:underline" onClick={onClick}>
        {link}
      </button>
    </p>
  );
}

export default function AccountScreens({ view, onSuccess, setView, transition, adopted: given }: AccountScreensProps) {
  const { t } = useLanguage();
  const [adopted] = useState(() => (given !== undefined ? given : view === 'login' ? readFirstScreen() : null));
  const footer =
    view === 'login' ? (
      <Footer text={t('no_account')} link={t('create_account')} onClick={() => setView('register')} testId="to-register" />
    ) : view === 'register' ? (
      <Footer text={t('have_account')} link={t('sign_in')} onClick={() => setView('login')} testId="to-login" />
    ) : (
      <Footer text={t('remember_password')} link={t('back_to_login')} onClick={() => setView('login')} testId="to-login" />
    );
  return (
    <AccountFormLayout footer={footer}>
      <AnimatePresence mode="wait" initial={!adopted}>
        <motion.div
          key={view}
          initial={{ opacity: 0, y: 12 }}
          animate={{ opacity: 1, y: 0 }}
          exit={{ opacity: 0, y: -12 }}
          transition={transition}
          style={FORM_STEP_STYLE}
        >
          {view === 'login' && (
            <LoginForm
              onSuccess={onSuccess}
              onForgotPassword={() => setView('reset')}
              onCreateAccount={() => setView('register')}
              adopted={adopted}
            />
          )}
          {view === 'register' && <RegisterForm onSuccess={onSuccess} />}
          {view === 'reset' && <ResetPasswordForm onBackToLogin={() => setView('login')} />}
        </motion.div>
      </AnimatePresence>
    </AccountFormLayout>
  );
}
