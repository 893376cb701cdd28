// Start of the pages: the steps run once per page load, in this order.
// The first screen's requests go out before anything else is evaluated (the build also hands
// this module to the page as a small script of its own, ahead of the rest).
import './shell/earlyStart';
import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';

import './styles/index.css';
import { AppRoot } from './shell/AppRoot';
import { BrandingConfig } from './shell/branding';
import { installInputGuards } from './shell/input_guard';
import { routeConsoleToLogger } from './shell/logger';
import { applyStoredThemeColors } from './shell/theme/themes';

routeConsoleToLogger();
applyStoredThemeColors();
document.title = BrandingConfig.displayName;
installInputGuards();

createRoot(document.getElementById('root')!).render(
  <StrictMode>
    <AppRoot />
  </StrictMode>,
);
