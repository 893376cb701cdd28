// The desktop root: one screen at a time (loading, start-up error, account forms, application),
// and every ".drag-region" element a window-drag handle.

import { AnimatePresence, MotionConfig, motion } from 'motion/react';
import { Suspense, useLayoutEffect } from 'react';

import { APP_ICON } from '../shell/branding';
import { DesktopAccountScreens } from '../shell/accountScreens';
import { readFirstScreen, removeFirstScreen } from '../shell/firstScreenForm';
import { useLanguage } from '../shell/i18n/LanguageProvider';
import { useInitFailureText } from '../shared/initFailure';
import { FailureDetails } from '../shared/ui/FailureDetails';
import { FORM_STEP_TRANSITION } from '../shared/account/formStep';
import { OssConfigProvider, useOssConfig } from '../shared/OssConfig';
import { AccountAlertBanner } from '../shared/alerts/AccountAlertBanner';
import { ImportantNoticeDialog, UpdateDialog } from '../shared/alerts/Dialogs';
import { SupportChatUnavailable } from './SupportChatUnavailable';
import { useAccountAlerts } from '../shared/alerts/useAccountAlerts';
import { SubscriptionProvider } from '../shared/SubscriptionProvider';
import { ToastProvider } from '../shared/toast/ToastProvider';
import { useAppInit, type AppView } from '../shared/useAppInit';
import { Button } from '../shared/ui/Button';
import { DesktopMainPage } from './DesktopMainPage';
import { CopyLogsButton } from './settings/CopyLogsButton';
import { useStartupChecks } from '../shared/alerts/useStartupChecks';
import { SCREEN_CLASS, SHELL_FRAME_CLASS } from './shellFrame';
import { useDragRegions } from './useDragRegions';
import { useIsNarrowWindow } from '../shared/useIsNarrowWindow';

const AccountScreens = DesktopAccountScreens.Component;

const fade = { initial: { opacity: 0 }, animate: { opacity: 1 }, exit: { opacity: 0 }, transition: { duration: 0.2 } };
// The loading screen gives way at once: the next screen waits for the one before to leave, and
// a placeholder's fade-out only delayed the first real screen.
const loadingFade = { ...fade, exit: { opacity: 0, transition: { duration: 0 } } };

function DragStrip() {
  return <div className="drag-region absolute inset-x-0 top-0 h-10" />;
}

function Loading() {
  return (
    <div className="relative flex h-full w-full flex-col items-center justify-center gap-3" data-testid="loading-screen">
      <DragStrip />
      <img src={APP_ICON} alt="" width={48} height={48} className="animate-pulse" />
      <p className="text-sm text-muted-foreground">Loading...</p>
    </div>
  );
}

function InitError({ message, details, onRetry }: { message: string | null; details?: string | null; onRetry: () => void }) {
  const shown = useInitFailureText(message, details);
  const { t } = useLanguage();
  return (
    <div className="relative flex h-full w-full flex-col items-center justify-center gap-4 p-8 text-center" data-testid="init-error">
      <DragStrip />
      <div className="flex h-14 w-14 items-center justify-center rounded-full bg-red-500/15 text-2xl text-red-500">✕</div>
      <h1 className="text-xl font-semibold">{t('init_failed_title')}</h1>
      <p className="max-w-md text-sm text-muted-foreground">{shown}</p>
      <FailureDetails text={message === 'E_OSS_INIT' ? undefined : [message, details].filter(Boolean).join('\n')} testId="init-error" className="max-w-md" />
      <div className="flex gap-3">
        <Button data-testid="init-retry" onClick={onRetry}>
          {t('init_retry')}
        </Button>
        <CopyLogsButton />
      </div>
    </div>
  );
}

function DesktopShell() {
  useDragRegions();
  const init = useAppInit();
  const { view, user } = init;
  const { config } = useOssConfig();
  const { alerts, dismissAlert } = useAccountAlerts(view === 'app' ? user : null);
  const checks = useStartupChecks(view, config);
  useLanguage();
  const narrow = useIsNarrowWindow();

  const screenKey: string = view === 'login' || view === 'register' || view === 'reset' ? 'account' : view;
  // The sign-in screen takes over the document's pre-rendered form, already on screen: it
  // appears at once. Any other screen than the forms removes that copy.
  const adopting = screenKey === 'account' && readFirstScreen() !== null;
  useLayoutEffect(() => {
    if (view === 'app' || view === 'init_error') removeFirstScreen();
  }, [view]);

  return (
    <ToastProvider placement={view === 'app' && !narrow ? 'beside-rail' : 'top-right'}>
      <div className={SHELL_FRAME_CLASS} data-view={view}>
        {view === 'app' && <AccountAlertBanner alerts={alerts} onDismiss={dismissAlert} />}
        <ImportantNoticeDialog notice={checks.notice} onClose={checks.closeNotice} />
        {view === 'app' && <SupportChatUnavailable />}
        {checks.update && !checks.notice && (
          <UpdateDialog
            newVersion={checks.update.newVersion}
            notes={checks.update.notes}
            downloadUrl={checks.update.downloadUrl}
            onClose={checks.closeUpdate}
          />
        )}
        <AnimatePresence mode="wait">
          <motion.div
            key={screenKey}
            {...(screenKey === 'loading' ? loadingFade : fade)}
            {...(adopting ? { initial: false as const } : {})}
            className={SCREEN_CLASS}
          >
            {screenFor(view, init)}
          </motion.div>
        </AnimatePresence>
      </div>
    </ToastProvider>
  );
}

function screenFor(view: AppView, init: ReturnType<typeof useAppInit>) {
  switch (view) {
    case 'loading':
      return <Loading />;
    case 'init_error':
      return <InitError message={init.initError} details={init.initDetails} onRetry={init.retry} />;
    case 'app':
      return (
        <SubscriptionProvider>
          <DesktopMainPage user={init.user} onLogout={() => void init.handleLogout()} />
        </SubscriptionProvider>
      );
    default:
      return (
        <Suspense fallback={<Loading />}>
          <AccountScreens view={view} onSuccess={init.handleLoginSuccess} setView={init.setView} transition={FORM_STEP_TRANSITION} />
        </Suspense>
      );
  }
}

/** The desktop layout. */
export default function DesktopRoot() {
  return (
    // Scripted motion follows the system's reduced-motion setting, as the style sheet does.
    <MotionConfig reducedMotion="user">
      <OssConfigProvider>
        <DesktopShell />
      </OssConfigProvider>
    </MotionConfig>
  );
}
