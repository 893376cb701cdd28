// The chunks of each layout's first screen, as components that render at once when their chunk
// has arrived. The early start fetches the chosen layout's while the entry chunk still loads.
import { DesktopAccountScreens } from './accountScreens';
import type { LayoutKind } from './platform';
import { preloadable } from './preloadable';
import { pendingEarlyAnswer } from './startup';

export const DesktopLayout = preloadable(() => import('../desktop/App'));
export const MobileLayout = preloadable(() => import('../mobile/MobileApp'));
export const TvLayout = preloadable(() => import('../tv/TVApp'));

// A chunk that fails here fails again, visibly, when the layout renders it.
const quietly = (preload: () => Promise<void>) => void preload().catch(() => undefined);

/** Starts fetching the chosen layout's code; each platform fetches only its own. */
export function preloadFirstScreen(kind: LayoutKind): void {
  if (kind === 'tv') return quietly(TvLayout.preload);
  quietly(kind === 'mobile' ? MobileLayout.preload : DesktopLayout.preload);
  // The sign-in screens are shown when nobody is signed in, or when that cannot be told.
  const signedIn = pendingEarlyAnswer('has_credentials');
  const signIn = () => quietly(DesktopAccountScreens.preload);
  void signedIn?.then((answer) => {
    if (answer !== true) signIn();
  }, signIn);
}
