// The account screens' frame: the form column, and from 1024 px on a decorative right half.

import { useEffect, useState, type ReactNode } from 'react';

import { DesktopTitleBar } from '../DesktopTitleBar';
import { command } from '../../shell/backend';
import { SIDE_PANEL_ATTRIBUTE } from '../../shell/firstScreenForm';
import { AccountSidePanel } from './SidePanels';

export function AccountFormLayout({ children, footer }: { children: ReactNode; footer?: ReactNode }) {
  const [variant, setVariant] = useState(3);
  useEffect(() => {
    let alive = true;
    command('get_auth_right_ui_variant').then(
      (answer) => {
        if (alive && typeof answer === 'number' && Number.isFinite(answer)) setVariant(answer);
      },
      () => undefined,
    );
    return () => {
      alive = false;
    };
  }, []);

  return (
    <div className="relative flex h-full w-full" data-testid="account-layout">
      <DesktopTitleBar />
      {/* No backdrop blur here: the half lies over the plain page, and a blur under the focused
          field's blinking caret was drawn again at every blink. */}
      <div className="relative flex h-full w-full flex-col justify-center bg-background/95 p-8 lg:w-1/2">
        <div className="drag-region absolute inset-x-0 top-0 h-8" />
        {/* The scrolling box clips sideways too: its padding keeps the focus rings inside it. */}
        <div className="mx-auto flex max-h-full w-full max-w-md flex-col gap-6 overflow-y-auto px-1 py-2">
          {children}
          {footer && <div className="mt-2">{footer}</div>}
        </div>
      </div>
      <div className="relative hidden h-full w-1/2 bg-black lg:flex lg:items-center lg:justify-center" {...{ [SIDE_PANEL_ATTRIBUTE]: '' }}>
        <AccountSidePanel variant={variant} />
      </div>
    </div>
  );
}
