// The application screen: node panel, world map with the connection card and the status bar,
// the action sidebar, and the panels that open over the centre.

import { Loader2 } from 'lucide-react';
import { AnimatePresence, motion } from 'motion/react';
import { lazy, memo, Suspense, useCallback, useEffect, useMemo, useState, type ComponentType } from 'react';

import { command, type NodeEntry, type UserInfo } from '../shell/backend';
import { ConnectionFeedbackProvider } from '../shared/connection/feedback';
import { startCoreOnce } from '../shared/connection/coreStart';
import { CORE_READY_TIMEOUT_MS, useConnection } from '../shared/connection/useConnection';
import { useConnectionClock } from '../shared/connection/useConnectionClock';
import { getTopNLowestLatency } from '../shared/connection/delayCache';
import type { LocationChoice } from '../shared/format';
import { MobileDashboard } from '../shared/compact/MobileDashboard';
import { useSubscription, type GroupedNodes } from '../shared/SubscriptionProvider';
import { useCloseOnEscape } from '../shared/overlays/closeOnEscape';
import { useIsNarrowWindow } from '../shared/useIsNarrowWindow';
import { ActionSidebar } from './ActionSidebar';
import { ConnectionCard } from './ConnectionCard';
import { useCoreStatusEvents } from './coreStatus';
import { DesktopTitleBar } from '../shared/DesktopTitleBar';
import { NodePanel } from './nodes/NodePanel';
import type { PanelProps } from './panelProps';
import { StatusBar } from './StatusBar';

// The map and every panel load when first shown (the shop in particular is heavy).
const MapVisualization = lazy(() => import('../shared/map/MapVisualization'));
const SettingsPanel = lazy(() => import('./settings/SettingsPanel'));
const ConnectionsPanel = lazy(() => import('./connections/ConnectionsPanel'));
const RulesPanel = lazy(() => import('./rules/RulesPanel'));
const ShopPanel = lazy(() => import('./shop/ShopPanel'));
const ProxyToolsPanel = lazy(() => import('./settings/ProxyToolsPanel'));
const OrdersOverlay = lazy(() => import('../shared/overlays/OrdersOverlay'));
const TrafficLogOverlay = lazy(() => import('../shared/overlays/TrafficLogOverlay'));
const InviteOverlay = lazy(() => import('../shared/overlays/InviteOverlay'));
const NoticesOverlay = lazy(() => import('../shared/overlays/NoticesOverlay'));

export type PanelName =
  | 'dashboard'
  | 'settings'
  | 'connections'
  | 'rules'
  | 'shop'
  | 'orders'
  | 'traffic-log'
  | 'invite'
  | 'proxy-tools'
  | 'notices';

const PANELS: Record<Exclude<PanelName, 'dashboard'>, ComponentType<PanelProps>> = {
  settings: SettingsPanel,
  connections: ConnectionsPanel,
  rules: RulesPanel,
  shop: ShopPanel,
  orders: OrdersOverlay,
  'traffic-log': TrafficLogOverlay,
  invite: InviteOverlay,
  'proxy-tools': ProxyToolsPanel,
  notices: NoticesOverlay,
};

/** Starts the core (not the connection) once the node list holds nodes; failures are silent. */
export async function autoStartCore(): Promise<void> {
  try {
    const status = await command('get_core_status');
    if (status.running) return;
    await startCoreOnce(CORE_READY_TIMEOUT_MS);
  } catch {
    // the connection flow starts it again when the user connects
  }
}

/** Another fast node than the one in use: one of the three lowest measured delays, at random. */
export function pickOtherServer(
  grouped: GroupedNodes | null,
  current: NodeEntry | undefined,
  random: () => number = Math.random,
): { location: LocationChoice; node: NodeEntry } | null {
  if (!grouped) return null;
  const all = Object.values(grouped.nodesByCountry)
    .flat()
    .filter((node) => node.name !== current?.name);
  const best = getTopNLowestLatency(all, 3);
  if (best.length === 0) return null;
  const node = best[Math.min(best.length - 1, Math.floor(random() * best.length))];
  const name = grouped.countries.find((country) => country.code === node.countryCode)?.name ?? node.countryCode;
  return { location: { id: node.countryCode, country: name, flagCode: node.countryCode }, node };
}

// The node list draws every node of the subscription: it is drawn again only when its own inputs
// change, not at each tick of the connection timer or step of a switch.
const StableNodePanel = memo(NodePanel);

function MapSpinner() {
  return (
    <div className="absolute inset-0 flex items-center justify-center">
      <Loader2 className="h-5 w-5 animate-spin text-muted-foreground" aria-hidden />
    </div>
  );
}

export function DesktopMainPage({ user, onLogout }: { user: UserInfo | null; onLogout: () => void }) {
  const narrow = useIsNarrowWindow();
  // The clock counts in the status bar (and the narrow layout's card), not here: a tick draws
  // only what shows it.
  const connection = useConnection({ platform: 'desktop', clock: false });
  const narrowClock = useConnectionClock(narrow ? connection.connectedSince : null);
  const { groupedNodes } = useSubscription();
  const [panel, setPanel] = useState<PanelName>('dashboard');

  const switchPanel = useCallback((name: string) => {
    setPanel((open) => (open === name ? 'dashboard' : (name as PanelName)));
  }, []);
  const closePanel = useCallback(() => setPanel('dashboard'), []);
  useCloseOnEscape(closePanel, panel !== 'dashboard');

  // The core starts as soon as there is something to connect to.
  const hasNodes = (groupedNodes?.totalCount ?? 0) > 0;
  useEffect(() => {
    if (hasNodes) void autoStartCore();
  }, [hasNodes]);

  useCoreStatusEvents(connection);

  const countries = useMemo(() => groupedNodes?.countries ?? [], [groupedNodes]);
  const countryCodes = useMemo(() => countries.map((country) => country.code), [countries]);

  const changeServer = useCallback(() => {
    const choice = pickOtherServer(groupedNodes, connection.activeNode);
    if (choice) void connection.handleConnect(choice.location, choice.node);
  }, [groupedNodes, connection]);

  if (narrow) {
    // The window has no system frame: its controls head the compact frame too. The frame below
    // them holds its full-screen overlays (layout containment makes it their containing block),
    // so none covers the controls.
    return (
      <ConnectionFeedbackProvider connection={connection}>
        <div className="flex h-full w-full flex-col">
          <DesktopTitleBar inFlow />
          <div className="relative min-h-0 flex-1 [contain:layout]">
            <MobileDashboard
              user={user}
              connectionState={connection.connectionState}
              activeLocation={connection.activeLocation}
              activeNode={connection.activeNode}
              countryCodes={countryCodes}
              userCountryCode={connection.realIp?.countryCode}
              proxyIpObtained={connection.proxyIp !== null}
              connectionTime={narrowClock}
              realIp={connection.realIp}
              proxyIp={connection.proxyIp}
              onConnect={connection.handleConnect}
              onDisconnect={connection.handleDisconnect}
              onLogout={onLogout}
              onViewChange={switchPanel}
              startAtLogOn
            />
          </div>
        </div>
      </ConnectionFeedbackProvider>
    );
  }

  const Panel = panel === 'dashboard' ? null : PANELS[panel];

  return (
    <ConnectionFeedbackProvider connection={connection}>
      <div className="flex h-full w-full select-none" data-testid="desktop-main">
        <DesktopTitleBar currentView={panel} onClosePanel={closePanel} />
        <StableNodePanel onConnect={connection.handleConnect} onViewChange={switchPanel} />
        <div className="relative flex min-w-0 flex-1 flex-col">
          <div className="relative flex-1 overflow-hidden">
            <Suspense fallback={<MapSpinner />}>
              <MapVisualization
                connectionState={connection.connectionState}
                activeLocation={connection.activeLocation}
                availableCountries={countryCodes}
                userCountryCode={connection.realIp?.countryCode}
                proxyIpObtained={connection.proxyIp !== null}
                proxyCountryCode={connection.proxyIp?.countryCode}
              />
            </Suspense>
            <ConnectionCard
              connectionState={connection.connectionState}
              activeLocation={connection.activeLocation}
              activeNode={connection.activeNode}
              onConnect={connection.handleConnect}
              onDisconnect={connection.handleDisconnect}
              onCancel={connection.handleCancel}
              onChangeServer={changeServer}
              availableCountries={countries}
              proxyIp={connection.proxyIp}
            />
          </div>
          <StatusBar
            connectionState={connection.connectionState}
            connectedSince={connection.connectedSince}
            realIp={connection.realIp}
            proxyIp={connection.proxyIp}
            activeLocation={connection.activeLocation}
            activeNode={connection.activeNode}
          />
          <AnimatePresence>
            {Panel && (
              <motion.div
                key={panel}
                data-panel={panel}
                className="absolute inset-[5px] z-20 origin-right"
                initial={{ scaleX: 0, opacity: 0 }}
                animate={{ scaleX: 1, opacity: 1 }}
                exit={{ scaleX: 0, opacity: 0 }}
                transition={{ type: 'spring', damping: 30, stiffness: 300, mass: 0.8 }}
              >
                <Suspense fallback={<MapSpinner />}>
                  <Panel onClose={closePanel} user={user} onLogout={onLogout} onViewChange={switchPanel} connected={connection.connectionState !== 'disconnected'} />
                </Suspense>
              </motion.div>
            )}
          </AnimatePresence>
        </div>
        <ActionSidebar currentView={panel} onViewChange={switchPanel} userEmail={user?.email} userUuid={user?.uuid} />
      </div>
    </ConnectionFeedbackProvider>
  );
}
