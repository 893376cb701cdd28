import { Suspense, useEffect, useState } from 'react';

import { RefusedFoldersNotice } from '../shared/alerts/RefusedFoldersNotice';
import { ChunkFailureBoundary } from './ChunkFailure';
import { DesktopLayout, MobileLayout, TvLayout } from './firstScreen';
import { LanguageProvider } from './i18n/LanguageProvider';
import { LoadingScreen } from './LoadingScreen';
import { applyPlatformClasses, chooseLayout, platformInfoFrom, type LayoutKind } from './platform';
import { UiScaleProvider } from './scale/UiScaleProvider';
import { earlyAnswer, settleEarly } from './startup';
import { ThemeProvider } from './theme/ThemeProvider';

// Each layout is its own chunk: a platform fetches only the code of its own layout.
const App = DesktopLayout.Component;
const MobileApp = MobileLayout.Component;
const TVApp = TvLayout.Component;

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
    void platformInfoFrom(earlyAnswer('get_platform_info')).then((info) => {
      if (!active) return;
      settleEarly('get_platform_info');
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
          <ChunkFailureBoundary>
            <Layout kind={kind} />
          </ChunkFailureBoundary>
          {/* Above every layout and view: a refused folder matters before sign-in too. */}
          <RefusedFoldersNotice />
        </LanguageProvider>
      </Suspense>
    </ThemeProvider>
  );
}
