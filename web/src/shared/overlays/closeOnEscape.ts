// Escape closes the overlay on top, and only that one: a gift-card dialog over the shop closes
// before the shop, a panel before nothing else. Overlays register while open; the latest to open
// is on top. One window listener serves them all.

import { useEffect, useRef } from 'react';

type Closer = { close: () => void };

const stack: Closer[] = [];

function onKeyDown(event: KeyboardEvent) {
  // A control that used Escape itself (an open drop-down list, a field's own clearing) keeps it;
  // a key held down does not close one overlay after another.
  if (event.key !== 'Escape' || event.defaultPrevented || event.repeat || event.isComposing) return;
  const top = stack[stack.length - 1];
  if (!top) return;
  event.preventDefault();
  top.close();
}

function register(closer: Closer): () => void {
  if (stack.length === 0) window.addEventListener('keydown', onKeyDown);
  stack.push(closer);
  return () => {
    const index = stack.indexOf(closer);
    if (index >= 0) stack.splice(index, 1);
    if (stack.length === 0) window.removeEventListener('keydown', onKeyDown);
  };
}

/** While `open`, Escape calls `onClose` unless an overlay opened later sits above this one. */
export function useCloseOnEscape(onClose: () => void, open = true): void {
  const latest = useRef(onClose);
  latest.current = onClose;
  useEffect(() => {
    if (!open) return;
    return register({ close: () => latest.current() });
  }, [open]);
}
