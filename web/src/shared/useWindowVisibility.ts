// Whether the main window is visible, one value for the page: drawing and animation stop while
// it is hidden (the style sheet pauses animations under the body class "window-hidden").

import { useSyncExternalStore } from 'react';

import { onEvent } from '../shell/backend';

let visible = true;
let installed = false;
const subscribers = new Set<() => void>();

function set(next: boolean): void {
  if (next === visible) return;
  visible = next;
  document.body.classList.toggle('window-hidden', !visible);
  for (const subscriber of [...subscribers]) subscriber();
}

function install(): void {
  if (installed) return;
  installed = true;
  onEvent('window-visibility', (event) => set(event.payload?.visible !== false)).catch(() => undefined);
  document.addEventListener('visibilitychange', () => set(!document.hidden));
}

function subscribe(callback: () => void): () => void {
  install();
  subscribers.add(callback);
  return () => subscribers.delete(callback);
}

export function isWindowVisible(): boolean {
  install();
  return visible;
}

export function useWindowVisibility(): { isVisible: boolean } {
  const isVisible = useSyncExternalStore(subscribe, isWindowVisible, () => true);
  return { isVisible };
}
