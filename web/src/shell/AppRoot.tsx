import { lazy, Suspense, useEffect, useState } from 'react';

import { LanguageProvider } from './i18n/LanguageProvider';
import { LoadingScreen } from './LoadingScreen';
import { applyPlatformClasses, chooseLayout, loadPlatformInfo, type LayoutKind } from './platform';
import { UiScaleProvider } from './scale/UiScaleProvider';
import { ThemeProvider } from './theme/ThemeProvider';

// Each layout is its own chunk: a platform fetches only the code of its own layout.
const App = lazy(() => import('../desktop/App'));
const MobileApp = lazy(() => import('../mobile/MobileApp'));
const TVApp = lazy(() => import('../tv/TVApp'));

function Layout({ kind }: { kind: LayoutKind }) {
  if (kind === 'tv') return <TVApp />;
  if (kind === 'mobile') return <MobileApp />;
  return (
    <UiScaleProvider>
      <App />
    </UiScaleProvider>
  );
}

export function AppRoot() {
  const [kind, setKind] = useState<LayoutKind | null>(null);

  // The platform is detected once per page load; the layout never changes afterwards.
  useEffect(() => {
    let active = true;
    loadPlatformInfo().then((info) => {
      if (!active) return;
      applyPlatformClasses(info);
      setKind(chooseLayout(info));
    });
    return () => {
      active = false;
    };
  }, []);

  if (kind === null) return <LoadingScreen />;
  return (
    <ThemeProvider>
      <Suspense fallback={<LoadingScreen />}>
        <LanguageProvider>
          <Layout kind={kind} />
        </LanguageProvider>
      </Suspense>
    </ThemeProvider>
  );
}
