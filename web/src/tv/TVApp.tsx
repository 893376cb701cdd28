// The TV layout: one 1920 x 1080 design canvas scaled as a whole to the screen, the shared
// start-up flow, and the VPN plugin's core prepared with the current configuration.

import './tv.css';

import { AnimatePresence, MotionConfig, motion } from 'motion/react';
import { useEffect, useRef, useState, type CSSProperties } from 'react';

import { APP_ICON, ICON_SIZES } from '../shell/branding';
import { useLanguage } from '../shell/i18n/LanguageProvider';
import { useInitFailureText } from '../shared/initFailure';
import { ConnectionFeedbackProvider } from '../shared/connection/feedback';
import { useConnection } from '../shared/connection/useConnection';
import { useVpnConfiguration } from '../shared/connection/vpnConfiguration';
import { OssConfigProvider } from '../shared/OssConfig';
import { SubscriptionProvider } from '../shared/SubscriptionProvider';
import { ToastProvider, useToast } from '../shared/toast/ToastProvider';
import { useAppInit } from '../shared/useAppInit';
import { FocusableButton } from './focus';
import { useTVKeyNavigation } from './keyNavigation';
import { TVAuthScreen } from './TVAuthScreen';
import { TVLayout } from './TVLayout';

export const TV_WIDTH = 1920;
export const TV_HEIGHT = 1080;

/** The canvas scale for a screen; null keeps the previous one (a size of 0, a broken number). */
export function tvScale(width: number, height: number): number | null {
  if (width === 0 || height === 0) return null;
  const scale = Math.min(width / TV_WIDTH, height / TV_HEIGHT);
  return Number.isFinite(scale) && scale > 0 ? scale : null;
}

function useTvScale(): number {
  const [scale, setScale] = useState(1);
  useEffect(() => {
    const update = () => {
      const width = window.innerWidth || document.documentElement.clientWidth;
      const height = window.innerHeight || document.documentElement.clientHeight;
      const next = tvScale(width, height);
      if (next !== null) setScale(next);
    };
    update();
    window.addEventListener('resize', update);
    return () => window.removeEventListener('resize', update);
  }, []);
  return scale;
}

/** The start-up failure: its message and a retry button that the remote keeps reaching. */
function TVInitError({ message, details, onRetry }: { message: string | null; details?: string | null; onRetry: () => void }) {
  const shown = useInitFailureText(message, details);
  const { t } = useLanguage();
  useTVKeyNavigation();
  return (
    <div className="tv-centre">
      <div className="tv-error-badge">!</div>
      <h1>{t('init_failed')}</h1>
      <p className="tv-muted">{shown}</p>
      <FocusableButton className="tv-retry-button" focusKey="init-retry" autoFocus onClick={onRetry}>
        {t('retry')}
      </FocusableButton>
    </div>
  );
}

const fade = { initial: { opacity: 0 }, animate: { opacity: 1 }, exit: { opacity: 0 }, transition: { duration: 0.25 } };

/** An error toast `config_invalid` each time `count` goes up. */
export function ConfigInvalidNotice({ count }: { count: number }) {
  const { t } = useLanguage();
  const toast = useToast();
  const shown = useRef(count);
  useEffect(() => {
    if (count === shown.current) return;
    shown.current = count;
    toast.error(t('config_invalid'));
  }, [count, t, toast]);
  return null;
}

function TVRoot() {
  const { t } = useLanguage();
  const scale = useTvScale();
  // Counts the attempts that ended for want of a usable configuration; the notice inside the
  // toast provider shows each one.
  const [configInvalid, setConfigInvalid] = useState(0);
  const connection = useConnection({ platform: 'tv', onConfigInvalid: () => setConfigInvalid((n) => n + 1) });
  const forgetConfiguration = useRef(() => {});
  const init = useAppInit({
    // The VPN runs outside the back end: it goes off before the sign-out.
    beforeLogout: () => connection.handleDisconnect(),
    onLogout: () => {
      connection.resetState();
      forgetConfiguration.current();
    },
  });
  forgetConfiguration.current = useVpnConfiguration('tv', init.view, init.fetchSubscription);
  const { view } = init;

  const rootStyle = {
    '--tv-scale': String(scale),
    transform: `scale(${scale})`,
    transformOrigin: 'top left',
    width: TV_WIDTH,
    height: TV_HEIGHT,
  } as CSSProperties;

  return (
    <MotionConfig reducedMotion="user">
      <ToastProvider placement="top-center">
        <ConfigInvalidNotice count={configInvalid} />
        <div className="tv-app tv-scaled-root" style={rootStyle} data-testid="tv-root" data-view={view}>
          {/* One view at a time: an old view still fading out would offer its buttons to the new
              view's first focus. */}
          <AnimatePresence mode="wait">
            <motion.div key={view === 'app' || view === 'loading' || view === 'init_error' ? view : 'auth'} className="tv-view" {...fade}>
              {view === 'loading' ? (
                <div className="tv-centre">
                  <img src={APP_ICON} alt="" width={ICON_SIZES.loading.width * 1.5} height={ICON_SIZES.loading.height * 1.5} className="tv-pulse" />
                  <p className="tv-muted">{t('loading')}</p>
                </div>
              ) : view === 'init_error' ? (
                <TVInitError message={init.initError} details={init.initDetails} onRetry={init.retry} />
              ) : view === 'app' ? (
                <SubscriptionProvider>
                  <ConnectionFeedbackProvider connection={connection}>
                    <TVLayout
                      user={init.user}
                      connectionState={connection.connectionState}
                      activeLocation={connection.activeLocation}
                      activeNode={connection.activeNode}
                      userCountryCode={connection.realIp?.countryCode}
                      proxyIpObtained={connection.proxyIp !== null}
                      connectionTime={connection.connectionTime}
                      realIp={connection.realIp}
                      proxyIp={connection.proxyIp}
                      onConnect={(location, node) => void connection.handleConnect(location, node)}
                      onDisconnect={() => void connection.handleDisconnect()}
                      onLogout={() => void init.handleLogout()}
                      onRefreshSubscription={() => init.fetchSubscription()}
                    />
                  </ConnectionFeedbackProvider>
                </SubscriptionProvider>
              ) : (
                <TVAuthScreen onLoginSuccess={init.handleLoginSuccess} />
              )}
            </motion.div>
          </AnimatePresence>
        </div>
      </ToastProvider>
    </MotionConfig>
  );
}

/** The TV layout. */
export default function TVApp() {
  return (
    <OssConfigProvider>
      <TVRoot />
    </OssConfigProvider>
  );
}
