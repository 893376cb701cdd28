// Start of the pages: the steps run once per page load, in this order.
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
