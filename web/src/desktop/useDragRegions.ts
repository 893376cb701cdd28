// Every element with the class "drag-region" becomes a window-drag handle, also those that
// appear later: a mutation observer schedules one marking pass when the browser is idle.

import { useEffect } from 'react';

export const DRAG_ATTRIBUTE = 'data-pelio-drag-region';

export function markDragRegions(root: ParentNode = document): void {
  for (const element of root.querySelectorAll(`.drag-region:not([${DRAG_ATTRIBUTE}])`)) {
    element.setAttribute(DRAG_ATTRIBUTE, '');
  }
}

export function useDragRegions(): void {
  useEffect(() => {
    markDragRegions();
    let pending = false;
    const idle =
      typeof window.requestIdleCallback === 'function'
        ? (work: () => void) => window.requestIdleCallback(work)
        : (work: () => void) => setTimeout(work, 1);
    const observer = new MutationObserver(() => {
      if (pending) return;
      pending = true;
      idle(() => {
        pending = false;
        markDragRegions();
      });
    });
    observer.observe(document.body, { childList: true, subtree: true });
    return () => observer.disconnect();
  }, []);
}
