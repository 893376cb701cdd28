// The phone layout: the page scaled to small screens, the shared start-up and connection flows,
// the VPN plugin prepared with the configuration, and the compact frame once signed in.

import { X } from 'lucide-react';
import { AnimatePresence, MotionConfig, motion } from 'motion/react';
import { Suspense, useRef } from 'react';

import { APP_ICON } from '../shell/branding';
import { DesktopAccountScreens } from '../shell/accountScreens';
import { useLanguage } from '../shell/i18n/LanguageProvider';
import { useInitFailureText } from '../shared/initFailure';
import { FORM_STEP_TRANSITION } from '../shared/account/formStep';
import { ConnectionFeedbackProvider } from '../shared/connection/feedback';
import { useConnection } from '../shared/connection/useConnection';
import { useVpnConfiguration } from '../shared/connection/vpnConfiguration';
import { OssConfigProvider, useOssConfig } from '../shared/OssConfig';
import { useStartupChecks } from '../shared/alerts/useStartupChecks';
import { AccountAlertBanner } from '../shared/alerts/AccountAlertBanner';
import { ImportantNoticeDialog, UpdateDialog } from '../shared/alerts/Dialogs';
import { useAccountAlerts } from '../shared/alerts/useAccountAlerts';
import { MobileDashboard } from '../shared/compact/MobileDashboard';
import { SubscriptionProvider } from '../shared/SubscriptionProvider';
import { ToastProvider } from '../shared/toast/ToastProvider';
import { Button } from '../shared/ui/Button';
import { useAppInit } from '../shared/useAppInit';
import { scaledBoxStyle, useMobileScale } from './mobileScale';

const AccountScreens = DesktopAccountScreens.Component;

const fade = { initial: { opacity: 0 }, animate: { opacity: 1 }, exit: { opacity: 0 }, transition: { duration: 0.2 } };

function Loading() {
  const { t } = useLanguage();
  return (
    <div className="flex h-full w-full flex-col items-center justify-center gap-3" data-testid="loading-screen">
      <img src={APP_ICON} alt="" width={48} height={48} className="animate-pulse" />
      <p className="text-sm text-muted-foreground">{t('loading')}</p>
    </div>
  );
}

function InitError({ message, details, onRetry }: { message: string | null; details?: string | null; onRetry: () => void }) {
  const shown = useInitFailureText(message, details);
  const { t } = useLanguage();
  return (
    <div className="flex h-full w-full items-center justify-center p-6" data-testid="init-error">
      <div className="flex w-full max-w-[24rem] flex-col items-center gap-4 text-center">
        <div className="flex h-12 w-12 items-center justify-center rounded-full bg-destructive/10">
          <X className="h-6 w-6 text-destructive" aria-hidden />
        </div>
        <h1 className="text-lg font-semibold">{t('init_failed')}</h1>
        <p className="text-sm break-words text-muted-foreground">{shown}</p>
        <Button onClick={onRetry}>{t('retry')}</Button>
      </div>
    </div>
  );
}

function MobileShell() {
  const connection = useConnection({ platform: 'mobile' });
  const forgetConfiguration = useRef(() => {});
  const init = useAppInit({
    // The VPN runs outside the back end: it goes off before the sign-out.
    beforeLogout: () => connection.handleDisconnect(),
    onLogout: () => {
      connection.resetState();
      forgetConfiguration.current();
    },
  });
  forgetConfiguration.current = useVpnConfiguration('mobile', init.view, init.fetchSubscription);
  const { view, user } = init;
  const { config } = useOssConfig();
  const { alerts, dismissAlert } = useAccountAlerts(view === 'app' ? user : null);
  const checks = useStartupChecks(view, config);

  const faceKey = view === 'login' || view === 'register' || view === 'reset' ? 'account' : view;

  return (
    <ToastProvider>
      <div className="relative h-full w-full overflow-hidden bg-background text-foreground" data-testid="mobile-shell" data-view={view}>
        {view === 'app' && <AccountAlertBanner alerts={alerts} onDismiss={dismissAlert} />}
        <ImportantNoticeDialog notice={checks.notice} onClose={checks.closeNotice} />
        {checks.update && !checks.notice && (
          <UpdateDialog
            newVersion={checks.update.newVersion}
            notes={checks.update.notes}
            downloadUrl={checks.update.downloadUrl}
            onClose={checks.closeUpdate}
          />
        )}
        <AnimatePresence mode="wait">
          <motion.div key={faceKey} {...fade} className="absolute inset-0">
            {view === 'loading' ? (
              <Loading />
            ) : view === 'init_error' ? (
              <InitError message={init.initError} details={init.initDetails} onRetry={init.retry} />
            ) : view === 'app' ? (
              <SubscriptionProvider>
                <ConnectionFeedbackProvider connection={connection}>
                  <MobileDashboard
                    user={user}
                    connectionState={connection.connectionState}
                    activeLocation={connection.activeLocation}
                    activeNode={connection.activeNode}
                    connectionTime={connection.connectionTime}
                    realIp={connection.realIp}
                    proxyIp={connection.proxyIp}
                    userCountryCode={connection.realIp?.countryCode}
                    proxyIpObtained={connection.proxyIp !== null}
                    onConnect={(location, node) => void connection.handleConnect(location, node)}
                    onDisconnect={() => void connection.handleDisconnect()}
                    onLogout={() => void init.handleLogout()}
                    onRefreshSubscription={() => init.fetchSubscription()}
                    onViewChange={() => undefined}
                  />
                </ConnectionFeedbackProvider>
              </SubscriptionProvider>
            ) : (
              <motion.div className="h-full w-full" initial={{ opacity: 0, y: 8 }} animate={{ opacity: 1, y: 0 }}>
                <Suspense fallback={<Loading />}>
                  <AccountScreens view={view} onSuccess={init.handleLoginSuccess} setView={init.setView} transition={FORM_STEP_TRANSITION} />
                </Suspense>
              </motion.div>
            )}
          </motion.div>
        </AnimatePresence>
      </div>
    </ToastProvider>
  );
}

/** The phone layout. */
export default function MobileApp() {
  const scale = useMobileScale();
  return (
    <MotionConfig reducedMotion="user">
      <OssConfigProvider>
        <div className="h-screen w-screen overflow-hidden">
          <div data-testid="mobile-scaled" data-scale={scale} style={scaledBoxStyle(scale)}>
            <MobileShell />
          </div>
        </div>
      </OssConfigProvider>
    </MotionConfig>
  );
}
