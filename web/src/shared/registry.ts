// One place where the layouts find the screens that later work delivers. Each name points at a
// placeholder until its screen exists; replacing a line here is all it takes to swap one in.
// Panels load on demand (the shop in particular is heavy), so each is a lazy component.

import { lazy } from 'react';

export { NodePanel, type NodePanelProps } from '../desktop/nodes/NodePanel';
export { SettingsScreen, type SettingsScreenProps } from './compact/SettingsScreen';
export { MobileDashboard, type MobileDashboardProps } from './compact/MobileDashboard';
export { useProxyMode, PROXY_MODES, type ProxyModeEntry, type ProxyModeState } from './connection/useProxyMode';
export type { PanelProps } from './panelPlaceholders';
export { AccountAlertBanner } from './alerts/AccountAlertBanner';
export { useAccountAlerts, type AccountAlert, type AccountAlertType } from './alerts/useAccountAlerts';
export { DialogFrame, DialogHeader, ImportantNoticeDialog, UpdateDialog } from './alerts/Dialogs';
export { useStartupChecks, runStartupChecks } from '../desktop/settings/useStartupChecks';
export { CopyLogsButton } from '../desktop/settings/CopyLogsButton';

export const SettingsPanel = lazy(() => import('../desktop/settings/SettingsPanel'));
export const ConnectionsPanel = lazy(() => import('../desktop/connections/ConnectionsPanel'));
export const RulesPanel = lazy(() => import('../desktop/rules/RulesPanel'));
export const ShopPanel = lazy(() => import('../desktop/shop/ShopPanel'));
export const OrdersOverlay = lazy(() => import('./overlays/OrdersOverlay'));
export const TrafficLogOverlay = lazy(() => import('./overlays/TrafficLogOverlay'));
export const InviteOverlay = lazy(() => import('./overlays/InviteOverlay'));
export const ProxyToolsPanel = lazy(() => import('../desktop/settings/ProxyToolsPanel'));
export const NoticesOverlay = lazy(() => import('./overlays/NoticesOverlay'));
// The compact frame's overlays of the connection details and the advanced settings.
export const ConnectionDetailsSheet = lazy(() => import('./overlays/ConnectionDetailsSheet'));
export const AdvancedSettingsScreen = lazy(() => import('./overlays/AdvancedSettingsScreen'));
/** The compact frame's shop tab and support overlay. */
export const MobileShop = lazy(() => import('./shop/MobileShop'));
export const SupportOverlay = lazy(() => import('./overlays/SupportOverlay'));
