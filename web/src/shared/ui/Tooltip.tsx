// A hover and focus tooltip drawn in the page, part of the screen that shows its control. The web
// view's own tooltips (the `title` attribute) are the window's: one shown when the screen
// changes under a pointer that does not move (the sign-in form replacing the node list after the
// session ended) stays over the new screen until the pointer moves again. This one is an element
// of its control's screen and goes with it. The control names itself (aria-label): the tooltip
// only shows that name to the pointer.

import { useCallback, useEffect, useRef, useState, type ReactNode } from 'react';

import { mergeClassNames } from '../format';

/** How long the pointer rests on the control before the tooltip shows, as the system's do. */
export const TOOLTIP_DELAY_MS = 500;

const ALIGN = {
  center: 'left-1/2 -translate-x-1/2',
  start: 'left-0',
  end: 'right-0',
} as const;

export interface TooltipProps {
  label: string;
  children: ReactNode;
  /** Which edge of the control the tooltip lines up with: "end" for controls at the window's right edge. */
  align?: keyof typeof ALIGN;
  className?: string;
}

export function Tooltip({ label, children, align = 'center', className }: TooltipProps) {
  const [shown, setShown] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);

  const cancel = useCallback(() => {
    if (timer.current !== null) clearTimeout(timer.current);
    timer.current = null;
  }, []);
  const show = useCallback(() => {
    cancel();
    timer.current = setTimeout(() => {
      timer.current = null;
      setShown(true);
    }, TOOLTIP_DELAY_MS);
  }, [cancel]);
  const hide = useCallback(() => {
    cancel();
    setShown(false);
  }, [cancel]);
  useEffect(() => cancel, [cancel]);

  return (
    <span
      className={mergeClassNames('relative inline-flex', className)}
      onPointerEnter={show}
      onPointerLeave={hide}
      // A press acts on the control; what it says is no longer needed.
      onPointerDown={hide}
      onFocus={show}
      onBlur={hide}
      onKeyDown={(event) => {
        if (event.key === 'Escape') hide();
      }}
    >
      {children}
      {shown && (
        <span
          role="tooltip"
          className={mergeClassNames(
            'pointer-events-none absolute top-full z-50 mt-1.5 w-max max-w-60 rounded-md border border-border bg-popover px-2 py-1 text-xs font-normal text-popover-foreground shadow-md',
            ALIGN[align],
          )}
        >
          {label}
        </span>
      )}
    </span>
  );
}
