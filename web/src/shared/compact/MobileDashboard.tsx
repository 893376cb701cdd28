// The compact, phone-style frame: four tabs behind a bottom bar and at most one full-screen
// overlay. The phone layout shows it once signed in, and a desktop window narrower than 768
// pixels shows it instead of the wide view.

import { AnimatePresence, motion } from 'motion/react';
import { lazy, Suspense, useCallback, useEffect, useRef, useState } from 'react';

import { subscribe, type IpInfo, type NodeEntry, type UserInfo } from '../../shell/backend';
import type { ConnectionState } from '../connection/useConnection';
import type { LocationChoice } from '../format';
import { useCloseOnEscape } from '../overlays/closeOnEscape';
import { BottomNav, type TabId } from './BottomNav';
import { ConnectCard } from './ConnectCard';
import { ConnectionHeader } from './ConnectionHeader';
import { NodeListScreen } from './NodeListScreen';
import { SettingsScreen } from './SettingsScreen';
import { TrafficCard } from './TrafficCard';

// The map, the shop tab and the overlays load when first shown (the shop in particular is heavy).
const MapVisualization = lazy(() => import('../map/MapVisualization'));
const MobileShop = lazy(() => import('../shop/MobileShop'));
const OrdersOverlay = lazy(() => import('../overlays/OrdersOverlay'));
const InviteOverlay = lazy(() => import('../overlays/InviteOverlay'));
const NoticesOverlay = lazy(() => import('../overlays/NoticesOverlay'));
const TrafficLogOverlay = lazy(() => import('../overlays/TrafficLogOverlay'));
const AdvancedSettingsScreen = lazy(() => import('../overlays/AdvancedSettingsScreen'));
const ConnectionDetailsSheet = lazy(() => import('../overlays/ConnectionDetailsSheet'));
const SupportOverlay = lazy(() => import('../overlays/SupportOverlay'));

export type OverlayId = 'orders' | 'invite' | 'notices' | 'traffic-log' | 'support' | 'advanced-settings' | 'connection-details';

const SETTINGS_OVERLAYS: readonly string[] = ['orders', 'invite', 'notices', 'traffic-log', 'support', 'advanced-settings'];

export interface MobileDashboardProps {
  user: UserInfo | null;
  connectionState: ConnectionState;
  activeLocation?: LocationChoice | null;
  activeNode?: NodeEntry | null;
  countryCodes?: string[];
  userCountryCode?: string | null;
  proxyIpObtained?: boolean;
  proxyIp?: IpInfo | null;
  connectionTime?: number;
  realIp?: IpInfo | null;
  onConnect: (location?: LocationChoice, node?: NodeEntry) => void;
  onDisconnect: () => void;
  onLogout: () => void;
  onViewChange?: (view: string) => void;
  onLocationChange?: (location?: LocationChoice, node?: NodeEntry) => void;
  onRefreshSubscription?: () => Promise<void>;
  /** The desktop window's compact frame: its settings switch start at log-on. */
  startAtLogOn?: boolean;
}

/** What the back button does: close the overlay, else go home from another tab, else nothing. */
export function backStep(tab: TabId, overlay: OverlayId | null): { tab: TabId; overlay: OverlayId | null } | null {
  if (overlay !== null) return { tab, overlay: null };
  if (tab !== 'home') return { tab: 'home', overlay: null };
  return null;
}

export function MobileDashboard({
  user,
  connectionState,
  activeLocation,
  activeNode,
  countryCodes = [],
  userCountryCode,
  proxyIpObtained = false,
  proxyIp,
  connectionTime = 0,
  realIp,
  onConnect,
  onDisconnect,
  onLogout,
  onViewChange,
  onLocationChange,
  onRefreshSubscription,
  startAtLogOn = false,
}: MobileDashboardProps) {
  const [tab, setTab] = useState<TabId>('home');
  const [overlay, setOverlay] = useState<OverlayId | null>(null);
  const [supportMounted, setSupportMounted] = useState(false);
  const [location, setLocation] = useState<LocationChoice | undefined>(activeLocation ?? undefined);
  const [node, setNode] = useState<NodeEntry | undefined>(activeNode ?? undefined);
  const [fastest, setFastest] = useState(!activeLocation);

  useCloseOnEscape(() => setOverlay(null), overlay !== null);
  const current = useRef({ tab, overlay });
  current.current = { tab, overlay };

  useEffect(
    () =>
      subscribe('back-button', () => {
        const next = backStep(current.current.tab, current.current.overlay);
        if (!next) return;
        setOverlay(next.overlay);
        setTab(next.tab);
      }),
    [],
  );

  const openOverlay = useCallback((id: OverlayId) => {
    if (id === 'support') setSupportMounted(true);
    setOverlay(id);
  }, []);
  const closeOverlay = useCallback(() => setOverlay(null), []);

  const navigate = useCallback(
    (name: string) => {
      if (SETTINGS_OVERLAYS.includes(name)) openOverlay(name as OverlayId);
      else onViewChange?.(name);
    },
    [openOverlay, onViewChange],
  );

  const connectTo = useCallback(
    (choice: LocationChoice, chosen?: NodeEntry) => {
      setLocation(choice);
      setNode(chosen);
      setFastest(false);
      onLocationChange?.(choice, chosen);
      onConnect(choice, chosen);
      setTab('home');
    },
    [onConnect, onLocationChange],
  );

  const chooseFastest = useCallback(() => {
    setLocation(undefined);
    setNode(undefined);
    setFastest(true);
    onLocationChange?.(undefined, undefined);
    setTab('home');
  }, [onLocationChange]);

  const connected = connectionState === 'connected';
  const shownLocation = connected ? (activeLocation ?? undefined) : location;
  const shownNode = connected ? (activeNode ?? undefined) : node;

  return (
    <div data-testid="mobile-dashboard" data-tab={tab} data-overlay={overlay ?? ''} className="relative flex h-full w-full flex-col overflow-hidden bg-background text-foreground">
      <div className="relative min-h-0 flex-1 overflow-hidden">
        <AnimatePresence mode="wait" initial={false}>
          <motion.div
            key={tab}
            className="absolute inset-0"
            initial={{ opacity: 0, x: tab === 'home' ? -40 : 40 }}
            animate={{ opacity: 1, x: 0 }}
            exit={{ opacity: 0, x: tab === 'home' ? 40 : -40 }}
            transition={{ duration: 0.2 }}
          >
            {tab === 'home' && (
              <div className="relative h-full w-full">
                <div className="absolute inset-0">
                  <Suspense fallback={null}>
                    <MapVisualization
                      connectionState={connectionState}
                      activeLocation={activeLocation}
                      availableCountries={countryCodes}
                      userCountryCode={userCountryCode}
                      proxyIpObtained={proxyIpObtained}
                      proxyCountryCode={proxyIp?.countryCode}
                    />
                  </Suspense>
                </div>
                {/* The column takes the pointer itself (the map beneath takes none): WebKitGTK scrolls
                    only a scroller that takes pointer events, by wheel and touch alike, even when
                    the wheel turns over a card inside it. */}
                <div data-testid="home-scroll" className="relative flex h-full flex-col gap-3 overflow-y-auto p-4">
                  <ConnectionHeader connectionState={connectionState} />
                  <TrafficCard user={user} onClick={() => openOverlay('connection-details')} />
                  <div className="min-h-4 flex-1" />
                  <ConnectCard
                    connectionState={connectionState}
                    location={shownLocation}
                    node={shownNode}
                    fastest={fastest && !connected}
                    onConnect={() => onConnect(location, node)}
                    onDisconnect={onDisconnect}
                    onSelect={() => setTab('countries')}
                  />
                </div>
              </div>
            )}
            {tab === 'countries' && <NodeListScreen onConnect={connectTo} onFastest={chooseFastest} />}
            {tab === 'shop' && (
              <Suspense fallback={null}>
                <MobileShop />
              </Suspense>
            )}
            {tab === 'settings' && (
              <Suspense fallback={null}>
                <SettingsScreen
                  user={user}
                  onLogout={onLogout}
                  onNavigate={navigate}
                  onRefresh={onRefreshSubscription}
                  connected={connectionState !== 'disconnected'}
                  startAtLogOn={startAtLogOn}
                />
              </Suspense>
            )}
          </motion.div>
        </AnimatePresence>
      </div>
      <BottomNav activeTab={tab} onTabChange={setTab} />

      <Suspense fallback={null}>
        {overlay === 'orders' && <OrdersOverlay onClose={closeOverlay} />}
        {overlay === 'invite' && <InviteOverlay onClose={closeOverlay} />}
        {overlay === 'notices' && <NoticesOverlay onClose={closeOverlay} />}
        {overlay === 'traffic-log' && <TrafficLogOverlay onClose={closeOverlay} />}
        {overlay === 'advanced-settings' && <AdvancedSettingsScreen onClose={closeOverlay} />}
        {overlay === 'connection-details' && (
          <ConnectionDetailsSheet
            onClose={closeOverlay}
            connectionTime={connectionTime}
            realIp={realIp}
            proxyIp={proxyIp}
            activeLocation={activeLocation}
            activeNode={activeNode}
            isConnected={connected}
          />
        )}
        {supportMounted && <SupportOverlay onClose={closeOverlay} email={user?.email} uuid={user?.uuid} visible={overlay === 'support'} />}
      </Suspense>
    </div>
  );
}

export default MobileDashboard;
