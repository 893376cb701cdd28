// Remote-control navigation: the keys a remote sends, and moving the focus spatially between the
// elements marked "data-tv-focusable". A television has no pointer, so every reachable control
// carries the mark and the arrow keys pick the nearest one in the pressed direction.

import { useEffect, useRef } from 'react';

export const TV_KEYS = {
  up: ['ArrowUp', 'Dpad-up'],
  down: ['ArrowDown', 'Dpad-down'],
  left: ['ArrowLeft', 'Dpad-left'],
  right: ['ArrowRight', 'Dpad-right'],
  enter: ['Enter', 'Dpad-center', ' '],
  back: ['Escape', 'Backspace', 'GoBack'],
  menu: ['ContextMenu', 'Menu'],
} as const;

export type TvAction = keyof typeof TV_KEYS;
export type Direction = 'up' | 'down' | 'left' | 'right';

export const FOCUSABLE_SELECTOR = '[data-tv-focusable]:not([data-tv-disabled])';

/** Boxes may overlap by this much and still count as lying in the direction. */
const EDGE_TOLERANCE = 5;

export function actionOfKey(key: string): TvAction | null {
  for (const [action, keys] of Object.entries(TV_KEYS) as [TvAction, readonly string[]][]) {
    if (keys.includes(key)) return action;
  }
  return null;
}

export interface Box {
  top: number;
  bottom: number;
  left: number;
  right: number;
}

/**
 * The score of a candidate box B seen from the focused box C, or null when B does not lie in
 * the direction: the gap between the boxes plus half the distance between their centres across
 * the direction. Lower is nearer.
 */
export function directionScore(direction: Direction, from: Box, to: Box): number | null {
  const centreX = (box: Box) => (box.left + box.right) / 2;
  const centreY = (box: Box) => (box.top + box.bottom) / 2;
  switch (direction) {
    case 'up':
      if (to.bottom > from.top + EDGE_TOLERANCE) return null;
      return from.top - to.bottom + 0.5 * Math.abs(centreX(from) - centreX(to));
    case 'down':
      if (to.top < from.bottom - EDGE_TOLERANCE) return null;
      return to.top - from.bottom + 0.5 * Math.abs(centreX(from) - centreX(to));
    case 'left':
      if (to.right > from.left + EDGE_TOLERANCE) return null;
      return from.left - to.right + 0.5 * Math.abs(centreY(from) - centreY(to));
    case 'right':
      if (to.left < from.right - EDGE_TOLERANCE) return null;
      return to.left - from.right + 0.5 * Math.abs(centreY(from) - centreY(to));
  }
}

/** Index of the best candidate, the earliest on equal scores; -1 when none lies that way. */
export function pickInDirection(direction: Direction, from: Box, candidates: readonly Box[]): number {
  let best = -1;
  let bestScore = Infinity;
  candidates.forEach((box, index) => {
    const score = directionScore(direction, from, box);
    if (score !== null && score < bestScore) {
      best = index;
      bestScore = score;
    }
  });
  return best;
}

function isShown(element: Element): boolean {
  const style = getComputedStyle(element);
  return style.display !== 'none' && style.visibility !== 'hidden' && style.opacity !== '0';
}

export function navigableElements(selector: string = FOCUSABLE_SELECTOR): HTMLElement[] {
  return Array.from(document.querySelectorAll<HTMLElement>(selector)).filter(isShown);
}

/** Moves the focus one step; the focus stays where it is when nothing lies that way. */
export function moveFocus(direction: Direction, selector: string = FOCUSABLE_SELECTOR): void {
  const candidates = navigableElements(selector);
  if (candidates.length === 0) return;
  const current = document.activeElement as HTMLElement | null;
  if (!current || !candidates.includes(current)) {
    candidates[0].focus();
    return;
  }
  const others = candidates.filter((element) => element !== current);
  const index = pickInDirection(
    direction,
    current.getBoundingClientRect(),
    others.map((element) => element.getBoundingClientRect()),
  );
  if (index >= 0) others[index].focus();
}

function isTextEntry(element: Element | null): boolean {
  if (!element) return false;
  const tag = element.tagName;
  return tag === 'INPUT' || tag === 'TEXTAREA' || (element as HTMLElement).isContentEditable;
}

/**
 * Whether an arrow pressed in a marked one-line field leaves the field. A remote has no Tab, so
 * up and down always move between the fields; left and right move the caret and leave only from
 * the edge the caret already sits at. A field that hides its caret position (e-mail fields do)
 * keeps left and right, as do text areas and unmarked fields, which keep every key.
 */
export function arrowLeavesField(field: Element, direction: Direction, selector: string = FOCUSABLE_SELECTOR): boolean {
  if (!(field instanceof HTMLInputElement) || !field.matches(selector)) return false;
  if (direction === 'up' || direction === 'down') return true;
  let start: number | null;
  let end: number | null;
  try {
    start = field.selectionStart;
    end = field.selectionEnd;
  } catch {
    return false;
  }
  if (start === null || end === null || start !== end) return false;
  return direction === 'left' ? start === 0 : end === field.value.length;
}

export interface TVKeyNavigationOptions {
  enabled?: boolean;
  onBack?: () => void;
  onMenu?: () => void;
  focusableSelector?: string;
  initialFocusSelector?: string;
}

/**
 * The marked element holding the focus, if any: the user's place in the screen. A focus on the
 * page itself, on an unmarked element or on one that is hidden or gone counts as nowhere.
 */
function focusedNavigable(selector: string): HTMLElement | null {
  const active = document.activeElement;
  if (!(active instanceof HTMLElement) || !active.isConnected) return null;
  return navigableElements(selector).includes(active) ? active : null;
}

export function useTVKeyNavigation({
  enabled = true,
  onBack,
  onMenu,
  focusableSelector = FOCUSABLE_SELECTOR,
  initialFocusSelector,
}: TVKeyNavigationOptions = {}): void {
  // Read at the key press: a new back or menu action neither restarts the key handler nor the
  // screen's first focus.
  const handlers = useRef({ onBack, onMenu });
  handlers.current = { onBack, onMenu };

  useEffect(() => {
    if (!enabled) return;
    const onKeyDown = (event: KeyboardEvent) => {
      const action = actionOfKey(event.key);
      if (action === null) return;
      // Typing, Enter and the field's own caret keys belong to the field; only an arrow that
      // leaves a marked field moves the focus.
      const active = document.activeElement;
      if (isTextEntry(active)) {
        // Arrows pick a candidate while an input method composes text.
        if (event.isComposing) return;
        const arrow = action === 'up' || action === 'down' || action === 'left' || action === 'right';
        if (!arrow || !arrowLeavesField(active as Element, action, focusableSelector)) return;
      }
      switch (action) {
        case 'up':
        case 'down':
        case 'left':
        case 'right':
          event.preventDefault();
          moveFocus(action, focusableSelector);
          return;
        case 'enter': {
          // A focusable card answers OK itself; clicking it again would choose twice.
          if (event.defaultPrevented) return;
          const focused = document.activeElement as HTMLElement | null;
          if (focused && focused !== document.body) {
            event.preventDefault();
            focused.click();
          }
          return;
        }
        case 'back':
          event.preventDefault();
          handlers.current.onBack?.();
          return;
        case 'menu':
          event.preventDefault();
          handlers.current.onMenu?.();
          return;
      }
    };
    window.addEventListener('keydown', onKeyDown);
    return () => window.removeEventListener('keydown', onKeyDown);
  }, [enabled, focusableSelector]);

  // The screen's first focus, a frame after it opens so that its elements are laid out. On a
  // busy machine that frame can come seconds late, after the user has already moved with the
  // arrows: the first focus only fills a gap and never takes the focus from a marked element.
  useEffect(() => {
    if (!enabled) return;
    const frame = requestAnimationFrame(() => {
      if (focusedNavigable(focusableSelector)) return;
      const wanted = initialFocusSelector ? document.querySelector<HTMLElement>(initialFocusSelector) : null;
      (wanted ?? navigableElements(focusableSelector)[0])?.focus();
    });
    return () => cancelAnimationFrame(frame);
  }, [enabled, focusableSelector, initialFocusSelector]);
}
