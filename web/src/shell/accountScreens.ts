// The sign-in, registration and reset screens of the desktop layout, which the phones' share: a
// chunk of its own that the early start fetches when nobody is signed in. Apart from the
// layouts' chunks, since the layouts render it and the early start loads them.
import { preloadable } from './preloadable';

export const DesktopAccountScreens = preloadable(() => import('../desktop/AccountScreens'));
