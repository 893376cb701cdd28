// Stand-ins for the panels that open over the centre of the desktop main page, until each
// panel's own screen exists.

import { X } from 'lucide-react';
import type { ReactNode } from 'react';

import type { UserInfo } from '../shell/backend';

export interface PanelProps {
  onClose: () => void;
  user?: UserInfo | null;
  onLogout?: () => void;
  onViewChange?: (panel: string) => void;
}

function PanelFrame({ name, onClose, children }: { name: string; onClose: () => void; children?: ReactNode }) {
  return (
    <section
      data-placeholder={name}
      aria-label={name}
      className="flex h-full w-full flex-col rounded-2xl border border-border bg-card/95 text-card-foreground shadow-2xl backdrop-blur-xl"
    >
      <header className="drag-region flex h-12 items-center justify-between border-b border-border px-4">
        <h2 className="text-sm font-semibold">{name}</h2>
        <button
          type="button"
          aria-label="close"
          onClick={onClose}
          className="rounded-md p-1 text-muted-foreground hover:bg-secondary hover:text-foreground"
        >
          <X className="h-4 w-4" aria-hidden />
        </button>
      </header>
      <div className="flex flex-1 items-center justify-center p-6 text-sm text-muted-foreground">{children}</div>
    </section>
  );
}

const panel = (name: string) =>
  function Placeholder({ onClose }: PanelProps) {
    return <PanelFrame name={name} onClose={onClose} />;
  };

export const ConnectionsPanel = panel('ConnectionsPanel');
export const RulesPanel = panel('RulesPanel');
