// The signed-in TV screens over the world map: navigation on the left, home (connection card and
// account panel), the server choice and the settings.

import { Clock, Globe, Home, Loader2, Power, Settings, Shield, User, Zap } from 'lucide-react';
import { AnimatePresence, motion } from 'motion/react';
import { lazy, Suspense, useCallback, useState, type ComponentProps } from 'react';

import type { IpInfo, NodeEntry, UserInfo } from '../shell/backend';
import { useLanguage } from '../shell/i18n/LanguageProvider';
import { ConnectionFailureNotice } from '../shared/connection/ConnectionFailureNotice';
import { useConnectionFeedback } from '../shared/connection/feedback';
import { useCountryName } from '../shared/useCountryName';
import type { ConnectionState } from '../shared/connection/useConnection';
import { AUTO_LOCATION, expiryKnown, maskIp, mergeClassNames, trafficFigures, visibleName, type LocationChoice } from '../shared/format';
import { FocusableButton, FocusableNavItem, TVFocusProvider, useTVFocus } from './focus';
import { useTVKeyNavigation } from './keyNavigation';
import { TVCountriesScreen } from './TVCountriesScreen';
import { TVSettingsScreen } from './TVSettingsScreen';
import { daysLeft, formatConnectionTime, formatExpiryDate, formatTvBytes } from './tvFormat';

const MapVisualization = lazy(() => import('../shared/map/MapVisualization'));

export type TVScreen = 'home' | 'countries' | 'settings';

export interface TVLayoutProps {
  user: UserInfo | null;
  connectionState: ConnectionState;
  activeLocation?: LocationChoice;
  activeNode?: NodeEntry;
  availableCountries?: string[];
  userCountryCode?: string | null;
  proxyIpObtained: boolean;
  connectionTime: number;
  realIp: IpInfo | null;
  proxyIp: IpInfo | null;
  onConnect: (location?: LocationChoice, node?: NodeEntry) => void;
  onDisconnect: () => void;
  onLogout: () => void;
  onRefreshSubscription: () => Promise<void>;
}

const NAV_ITEMS = [
  { id: 'home', icon: Home, key: 'home' },
  { id: 'countries', icon: Globe, key: 'countries' },
  { id: 'settings', icon: Settings, key: 'settings' },
] as const;

export function TVNavMenu({ selectedItem, onSelect }: { selectedItem: TVScreen; onSelect: (id: TVScreen) => void }) {
  const { t } = useLanguage();
  return (
    <motion.nav className="tv-nav-menu" initial={{ opacity: 0, x: -30 }} animate={{ opacity: 1, x: 0 }} transition={{ duration: 0.4 }}>
      {NAV_ITEMS.map((item, index) => {
        const selected = item.id === selectedItem;
        const Icon = item.icon;
        return (
          <FocusableNavItem
            key={item.id}
            focusKey={`nav-${item.id}`}
            data-nav-index={index}
            active={selected}
            className={selected ? 'tv-nav-item--selected' : undefined}
            onSelect={() => onSelect(item.id)}
          >
            {selected && <motion.span layoutId="tv-nav-bar" className="tv-nav-bar" transition={{ type: 'spring', stiffness: 500, damping: 30 }} />}
            <Icon size={28} aria-hidden />
            <span>{t(item.key)}</span>
          </FocusableNavItem>
        );
      })}
      <p className="tv-nav-hints">
        <span>
          <kbd>▲▼</kbd> {t('navigate')}
        </span>
        <span>
          <kbd>OK</kbd> {t('select')}
        </span>
      </p>
    </motion.nav>
  );
}

/** The failure notice's buttons, reachable with the remote's arrows. */
function TVNoticeButton(props: ComponentProps<typeof FocusableButton>) {
  return <FocusableButton variant="secondary" {...props} />;
}

export interface TVConnectionCardProps {
  connectionState: ConnectionState;
  activeLocation?: LocationChoice;
  activeNode?: NodeEntry;
  onConnect: () => void;
  onDisconnect: () => void;
}

export function TVConnectionCard({ connectionState, activeLocation, activeNode, onConnect, onDisconnect }: TVConnectionCardProps) {
  const { t } = useLanguage();
  const { connectionError, retryConnect } = useConnectionFeedback();
  const countryName = useCountryName();
  const location = activeLocation ?? AUTO_LOCATION;
  const connecting = connectionState === 'connecting';
  const connected = connectionState === 'connected';
  return (
    <motion.section
      className="tv-connection-card"
      data-testid="tv-connection-card"
      initial={{ opacity: 0, y: 30 }}
      animate={{ opacity: 1, y: 0 }}
      transition={{ duration: 0.4, delay: 0.2 }}
    >
      <div className="tv-connection-location">
        <span className="tv-connection-symbol">{location.flagCode === '⚡' ? <Zap size={48} aria-hidden /> : location.flagCode}</span>
        <span className="tv-connection-name">{visibleName(activeNode?.name) ?? countryName(location.flagCode, location.country)}</span>
      </div>
      <p className="tv-connection-status" data-state={connectionState}>
        {connecting ? (
          <>
            <Loader2 className="tv-spin" size={20} aria-hidden /> {t('connecting')}
          </>
        ) : connected ? (
          <>
            <span className="tv-status-dot tv-status-dot--on" /> {t('connected')}
          </>
        ) : (
          <>
            <span className="tv-status-dot" /> {t('disconnected')}
          </>
        )}
      </p>
      {connectionState === 'disconnected' && connectionError && (
        <ConnectionFailureNotice
          className="tv-connect-failure"
          failure={connectionError}
          onRetry={retryConnect}
          Button={TVNoticeButton}
          buttonClassName="tv-small-button"
        />
      )}
      <FocusableButton
        focusKey="connection-btn"
        disabled={connecting}
        className={mergeClassNames('tv-connect-button', connected ? 'tv-connect-button--disconnect' : !connecting && 'tv-connect-button--connect')}
        onClick={() => (connected ? onDisconnect() : onConnect())}
      >
        {connecting ? (
          <Loader2 className="tv-spin" size={28} aria-hidden />
        ) : connected ? (
          <>
            <Power size={28} aria-hidden /> {t('disconnect')}
          </>
        ) : (
          <>
            <Globe size={28} aria-hidden /> {t('quick_connect')}
          </>
        )}
      </FocusableButton>
    </motion.section>
  );
}

export interface TVUserPanelProps {
  user: UserInfo | null;
  connectionTime: number;
  realIp: IpInfo | null;
  proxyIp: IpInfo | null;
}

/** A failed address lookup: said, with a retry the remote can reach. */
function TVLookupFailed({ onRetry, testId }: { onRetry: () => void; testId: string }) {
  const { t } = useLanguage();
  return (
    <span className="tv-lookup-failed" data-testid={testId} data-lookup="failed">
      <span className="tv-warning-text">{t('lookup_failed')}</span>
      <FocusableButton variant="secondary" focusKey={`${testId}-retry`} className="tv-small-button" onClick={onRetry}>
        {t('retry')}
      </FocusableButton>
    </span>
  );
}

export function TVUserPanel({ user, connectionTime, realIp, proxyIp }: TVUserPanelProps) {
  const { t, tc, language } = useLanguage();
  const { realIpLookup, proxyIpLookup, retryIpLookup } = useConnectionFeedback();
  const traffic = user ? trafficFigures(user) : null;
  const days = user?.expired_at ? daysLeft(user.expired_at) : null;
  // A figure the record does not carry (a TV signed in by pairing) says so.
  const unknown = t('unknown');
  return (
    <motion.section className="tv-user-panel" data-testid="tv-user-panel" initial={{ opacity: 0, x: 30 }} animate={{ opacity: 1, x: 0 }} transition={{ duration: 0.4, delay: 0.1 }}>
      <div className="tv-user-head">
        <User size={28} aria-hidden />
        <div>
          <p className="tv-user-email" data-testid="tv-user-email">
            {user?.email || t('guest')}
          </p>
          {user?.plan_name && <p className="tv-muted">{user.plan_name}</p>}
        </div>
      </div>
      {traffic && (
        <div className="tv-user-traffic" data-testid="tv-traffic">
          <p className="tv-row">
            <span>{t('traffic')}</span>
            <span data-testid="tv-traffic-remaining">{traffic.remaining === null ? unknown : `${formatTvBytes(traffic.remaining)} ${t('remaining')}`}</span>
          </p>
          {traffic.percent !== null && (
            <div className="tv-bar">
              <div className="tv-bar-fill" style={{ width: `${traffic.percent}%` }} />
            </div>
          )}
          {traffic.used !== null && traffic.total !== null && (
            <p className="tv-muted tv-small" data-testid="tv-traffic-used">
              {formatTvBytes(traffic.used)} / {formatTvBytes(traffic.total)}
            </p>
          )}
        </div>
      )}
      {user && !expiryKnown(user) ? (
        <p className="tv-small tv-muted" data-testid="tv-expiry">
          {t('expires')}: {unknown}
        </p>
      ) : user?.expired_at ? (
        <p className={mergeClassNames('tv-small', days !== null && days <= 7 ? 'tv-warning-text' : 'tv-muted')} data-testid="tv-expiry">
          {t('expires')}: {formatExpiryDate(user.expired_at, language)}
          {days !== null && days <= 7 ? ` (${tc('days_left_count', days)})` : ''}
        </p>
      ) : null}
      {connectionTime > 0 && (
        <p className="tv-row tv-small">
          <span>
            <Clock size={16} aria-hidden /> {t('connection_time')}
          </span>
          <span className="tv-mono">{formatConnectionTime(connectionTime)}</span>
        </p>
      )}
      {!proxyIp && proxyIpLookup !== 'failed' && (
        <p className="tv-row tv-small">
          <span>{t('your_ip')}</span>
          {realIpLookup === 'failed' && !realIp ? (
            <TVLookupFailed onRetry={retryIpLookup} testId="tv-real-ip" />
          ) : (
            <span className="tv-mono">{maskIp(realIp?.ip)}</span>
          )}
        </p>
      )}
      {(proxyIp || proxyIpLookup === 'failed') && (
        <p className="tv-row tv-small tv-accent-text">
          <span>
            <Shield size={16} aria-hidden /> {t('protected_ip')}
          </span>
          {proxyIp ? <span className="tv-mono">{maskIp(proxyIp.ip)}</span> : <TVLookupFailed onRetry={retryIpLookup} testId="tv-proxy-ip" />}
        </p>
      )}
    </motion.section>
  );
}

function TVLayoutBody(props: TVLayoutProps) {
  const { user, connectionState, activeLocation, activeNode, onConnect, onDisconnect } = props;
  const { setActiveRegion } = useTVFocus();
  const [screen, setScreen] = useState<TVScreen>('home');
  // The choice the home card connects to; it starts as the connection running when built.
  const [pending, setPending] = useState<{ location?: LocationChoice; node?: NodeEntry }>({ location: activeLocation, node: activeNode });

  // The closing screen holds the focus and leaves with it: the navigation's home item takes it,
  // where BACK and the back buttons lead.
  const goHome = useCallback(() => {
    setScreen('home');
    document.querySelector<HTMLElement>('[data-focus-key="nav-home"]')?.focus();
  }, []);
  const onBack = useCallback(() => {
    if (screen !== 'home') goHome();
  }, [screen, goHome]);
  useTVKeyNavigation({ onBack });

  const choose = (id: TVScreen) => {
    setScreen(id);
    setActiveRegion('content');
  };

  const connect = (location?: LocationChoice, node?: NodeEntry) => {
    const target = location || node ? { location, node } : pending;
    onConnect(target.location, target.node);
    if (screen === 'countries') goHome();
  };

  const shown = connectionState === 'connected' ? { location: activeLocation, node: activeNode } : pending;

  return (
    <div className="tv-layout" data-testid="tv-layout" data-screen={screen}>
      <div className="tv-map">
        <Suspense fallback={null}>
          <MapVisualization
            connectionState={connectionState}
            activeLocation={activeLocation}
            availableCountries={props.availableCountries ?? []}
            userCountryCode={props.userCountryCode}
            proxyIpObtained={props.proxyIpObtained}
            proxyCountryCode={props.proxyIp?.countryCode}
          />
        </Suspense>
      </div>
      <AnimatePresence>
        {screen !== 'home' && <motion.div key="mask" className="tv-map-mask" initial={{ opacity: 0 }} animate={{ opacity: 1 }} exit={{ opacity: 0 }} />}
      </AnimatePresence>
      <TVNavMenu selectedItem={screen} onSelect={choose} />
      <AnimatePresence mode="wait">
        {screen === 'home' ? (
          <motion.div key="home" className="tv-home" initial={{ opacity: 0 }} animate={{ opacity: 1 }} exit={{ opacity: 0 }} transition={{ duration: 0.2 }}>
            <TVConnectionCard
              connectionState={connectionState}
              activeLocation={shown.location}
              activeNode={shown.node}
              onConnect={() => connect()}
              onDisconnect={onDisconnect}
            />
            <TVUserPanel user={user} connectionTime={props.connectionTime} realIp={props.realIp} proxyIp={props.proxyIp} />
          </motion.div>
        ) : (
          <motion.div
            key={screen}
            className="tv-content"
            initial={{ opacity: 0, x: 100 }}
            animate={{ opacity: 1, x: 0 }}
            exit={{ opacity: 0, x: -100 }}
            transition={{ duration: 0.3 }}
          >
            {screen === 'countries' ? (
              <TVCountriesScreen
                activeLocation={activeLocation}
                connectionState={connectionState}
                onSelect={(location, node) => {
                  setPending({ location, node });
                  connect(location ?? AUTO_LOCATION, node);
                }}
              />
            ) : (
              <TVSettingsScreen user={user} onLogout={props.onLogout} onRefreshSubscription={props.onRefreshSubscription} onBack={goHome} connected={connectionState !== 'disconnected'} />
            )}
          </motion.div>
        )}
      </AnimatePresence>
    </div>
  );
}

export function TVLayout(props: TVLayoutProps) {
  return (
    <TVFocusProvider>
      <TVLayoutBody {...props} />
    </TVFocusProvider>
  );
}
