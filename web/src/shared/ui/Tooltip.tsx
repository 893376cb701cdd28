// A hover and focus tooltip drawn in the page, part of the screen that shows its control. The web
// view's own tooltips (the `title` attribute) are the window's: drawn under the pointer, over
// whatever lies there (a node's name over half of its row's Connect button), and one shown when
// the screen changes under a pointer that does not move (the sign-in form replacing the node list
// after the session ended) stays over the new screen until the pointer moves again. This one is an
// element of its control's screen and goes with it, and it is placed (tooltipPlacement.ts) above
// or below the row its control belongs to (the nearest element marked `data-tooltip-row`), or
// beside the control, inside the window. It is drawn at the top of the document, so no scrolled list or panel clips it; a
// scroll or a resize takes it away, as its control has moved. The control names itself
// (aria-label): the tooltip only shows that name to the pointer.

import { useCallback, useEffect, useLayoutEffect, useRef, useState, type ReactNode } from 'react';
import { createPortal } from 'react-dom';

import { mergeClassNames } from '../format';
import { placeTooltip, type Box, type TooltipAlign, type TooltipPlace } from './tooltipPlacement';

/** How long the pointer rests on the control before the tooltip shows, as the system's do. */
export const TOOLTIP_DELAY_MS = 500;

export interface TooltipOptions {
  /** Which edge of the control the tooltip lines up with: "end" for controls at the window's right edge. */
  align?: TooltipAlign;
  /** The side of the row tried first. */
  prefer?: 'below' | 'above';
}

/** What the pointer or the keyboard can work, for the test of what a tooltip would cover. */
const CONTROL = 'button, a[href], input, select, textarea, summary, [role="button"], [role="switch"], [role="tab"], [role="link"]';

const boxOf = (element: Element): Box => {
  const box = element.getBoundingClientRect();
  return { left: box.left, top: box.top, right: box.right, bottom: box.bottom };
};

/** Drawn: not hidden, and not faded out all the way (a row's Connect button shows only under the pointer). */
function drawn(element: Element): boolean {
  for (let at: Element | null = element; at; at = at.parentElement) {
    const style = getComputedStyle(at);
    if (style.visibility === 'hidden' || style.display === 'none' || Number(style.opacity) === 0) return false;
  }
  return true;
}

/** Whether a control shown on the page lies in `box`, even by a pixel. */
function coversControl(box: Box): boolean {
  for (const control of document.querySelectorAll(CONTROL)) {
    const at = control.getBoundingClientRect();
    const meets = at.width > 0 && at.height > 0 && at.left < box.right && box.left < at.right && at.top < box.bottom && box.top < at.bottom;
    if (meets && drawn(control)) return true;
  }
  return false;
}

function TooltipBubble({ label, anchor, align, prefer }: { label: string; anchor: HTMLElement } & Required<TooltipOptions>) {
  const bubble = useRef<HTMLSpanElement>(null);
  const [place, setPlace] = useState<TooltipPlace | null>(null);
  // Measured before it is shown: drawn hidden first, then put where it belongs.
  useLayoutEffect(() => {
    const tip = bubble.current;
    if (!tip) return;
    const root = document.documentElement;
    setPlace(
      placeTooltip({
        anchor: boxOf(anchor),
        row: boxOf(anchor.closest('[data-tooltip-row]') ?? anchor),
        size: { width: tip.offsetWidth, height: tip.offsetHeight },
        window: { width: root.clientWidth || window.innerWidth, height: root.clientHeight || window.innerHeight },
        align,
        prefer,
        coversControl,
      }),
    );
  }, [label, anchor, align, prefer]);
  return createPortal(
    <span
      ref={bubble}
      role="tooltip"
      data-side={place?.side}
      style={{ left: place?.left ?? 0, top: place?.top ?? 0, visibility: place ? undefined : 'hidden', maxWidth: 'min(15rem, calc(100vw - 8px))' }}
      className="pointer-events-none fixed z-[100] w-max rounded-md border border-border bg-popover px-2 py-1 text-xs font-normal text-popover-foreground shadow-md"
    >
      {label}
    </span>,
    document.body,
  );
}

/**
 * The tooltip of one element: spread `anchorProps` on it and render `bubble` anywhere in its
 * component. `toggle` shows or hides it at once (a tap on an info button).
 */
export function useTooltip(label: string, { align = 'center', prefer = 'below' }: TooltipOptions = {}) {
  const element = useRef<HTMLElement | null>(null);
  const [shownFor, setShownFor] = useState<HTMLElement | null>(null);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);

  const cancel = useCallback(() => {
    if (timer.current !== null) clearTimeout(timer.current);
    timer.current = null;
  }, []);
  const show = useCallback(() => {
    cancel();
    timer.current = setTimeout(() => {
      timer.current = null;
      setShownFor(element.current);
    }, TOOLTIP_DELAY_MS);
  }, [cancel]);
  const hide = useCallback(() => {
    cancel();
    setShownFor(null);
  }, [cancel]);
  const toggle = useCallback(() => {
    cancel();
    setShownFor((shown) => (shown ? null : element.current));
  }, [cancel]);
  useEffect(() => cancel, [cancel]);
  useEffect(() => {
    if (!shownFor) return;
    window.addEventListener('scroll', hide, true);
    window.addEventListener('resize', hide);
    return () => {
      window.removeEventListener('scroll', hide, true);
      window.removeEventListener('resize', hide);
    };
  }, [shownFor, hide]);

  const ref = useCallback((node: HTMLElement | null) => {
    element.current = node;
  }, []);
  const anchorProps = {
    ref,
    'data-tooltip': label,
    onPointerEnter: show,
    onPointerLeave: hide,
    // A press acts on the control; what it says is no longer needed.
    onPointerDown: hide,
    onFocus: show,
    onBlur: hide,
    onKeyDown: (event: { key: string }) => {
      if (event.key === 'Escape') hide();
    },
  };
  const bubble = shownFor?.isConnected ? <TooltipBubble label={label} anchor={shownFor} align={align} prefer={prefer} /> : null;
  return { anchorProps, bubble, toggle };
}

export interface TooltipProps extends TooltipOptions {
  label: string;
  children: ReactNode;
  className?: string;
}

export function Tooltip({ label, children, align, prefer, className }: TooltipProps) {
  const { anchorProps, bubble } = useTooltip(label, { align, prefer });
  return (
    <span {...anchorProps} className={mergeClassNames('inline-flex', className)}>
      {children}
      {bubble}
    </span>
  );
}

/**
 * A text that may be drawn cut (a host, a rule's payload, a node's name) with its whole text as
 * its tooltip; `data-*` attributes pass through (`data-node-name` marks a value of the outside world).
 */
export function TooltipText({
  label,
  as: Element = 'span',
  className,
  children,
  ...data
}: { label: string; as?: 'span' | 'div'; className?: string; children: ReactNode } & { [name: `data-${string}`]: string | boolean | undefined }) {
  const { anchorProps, bubble } = useTooltip(label, { align: 'start' });
  return (
    <Element {...data} {...anchorProps} className={className}>
      {children}
      {bubble}
    </Element>
  );
}
