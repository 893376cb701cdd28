// What the main page hands every panel it opens over the centre; a panel takes what it needs.

import type { UserInfo } from '../shell/backend';

export interface PanelProps {
  onClose: () => void;
  user?: UserInfo | null;
  onLogout?: () => void;
  onViewChange?: (panel: string) => void;
}
