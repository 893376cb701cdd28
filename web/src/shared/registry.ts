// One place where the layouts find the screens that later work delivers. Each name points at a
// placeholder until its screen exists; replacing a line here is all it takes to swap one in.
// Panels load on demand (the shop in particular is heavy), so each is a lazy component.

import { lazy } from 'react';

export { NodePanel, type NodePanelProps } from '../desktop/nodes/NodePanel';
export {
  MobileDashboard,
  AccountAlertBanner,
  useAccountAlerts,
  ImportantNoticeDialog,
  UpdateDialog,
  useStartupChecks,
  CopyLogsButton,
  type MobileDashboardProps,
} from './placeholders';
export type { PanelProps } from './panelPlaceholders';

export const SettingsPanel = lazy(() => import('./panelPlaceholders').then((m) => ({ default: m.SettingsPanel })));
export const ConnectionsPanel = lazy(() => import('../desktop/connections/ConnectionsPanel'));
export const RulesPanel = lazy(() => import('../desktop/rules/RulesPanel'));
export const ShopPanel = lazy(() => import('./panelPlaceholders').then((m) => ({ default: m.ShopPanel })));
export const OrdersOverlay = lazy(() => import('./panelPlaceholders').then((m) => ({ default: m.OrdersOverlay })));
export const TrafficLogOverlay = lazy(() => import('./panelPlaceholders').then((m) => ({ default: m.TrafficLogOverlay })));
export const InviteOverlay = lazy(() => import('./panelPlaceholders').then((m) => ({ default: m.InviteOverlay })));
export const ProxyToolsPanel = lazy(() => import('./panelPlaceholders').then((m) => ({ default: m.ProxyToolsPanel })));
export const NoticesOverlay = lazy(() => import('./panelPlaceholders').then((m) => ({ default: m.NoticesOverlay })));
