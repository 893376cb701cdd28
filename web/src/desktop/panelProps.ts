// What the main page hands every panel it opens over the centre; a panel takes what it needs.

import type { UserInfo } from '../shell/backend';

export interface PanelProps {
  onClose: () => void;
  user?: UserInfo | null;
  onLogout?: () => void;
  /** A connection is up or being made: signing out asks first, since it disconnects. */
  connected?: boolean;
  onViewChange?: (panel: string) => void;
}
