// The window frame: the window has no system title bar, so the page draws close and minimise
// controls and a drag strip. On macOS the system draws its own buttons; only the strip remains.
// A browser on the loopback bridge gets none of it: there the buttons could not act.

import { Minus, X } from 'lucide-react';
import { useEffect, useState } from 'react';

import { useLanguage } from '../shell/i18n/LanguageProvider';

import { currentWindow, inDesktopWindow } from '../shell/ipc';
import { loadPlatformInfo, type PlatformInfo } from '../shell/platform';

export interface DesktopTitleBarProps {
  currentView?: string;
  onClosePanel?: () => void;
}

export function DesktopTitleBar({ currentView = 'dashboard', onClosePanel }: DesktopTitleBarProps) {
  const { t } = useLanguage();
  const [info, setInfo] = useState<PlatformInfo | null>(null);
  useEffect(() => {
    let alive = true;
    void loadPlatformInfo().then((answer) => alive && setInfo(answer));
    return () => {
      alive = false;
    };
  }, []);

  if (!info || info.platform !== 'desktop' || !inDesktopWindow()) return null;

  if (info.os === 'macos') {
    return (
      <div data-testid="title-bar" className="pointer-events-none fixed inset-x-0 top-0 z-50 h-12">
        <div className="drag-region pointer-events-auto absolute inset-y-0 right-0 left-[78px]" />
      </div>
    );
  }

  const close = () => {
    if (currentView !== 'dashboard' && onClosePanel) onClosePanel();
    else currentWindow.close().catch(() => undefined);
  };
  const control =
    'group pointer-events-auto flex h-3 w-3 items-center justify-center rounded-full focus-visible:ring-2 focus-visible:ring-ring focus-visible:outline-none';

  return (
    <div data-testid="title-bar" className="pointer-events-none fixed inset-x-0 top-0 z-50 flex h-8 items-center">
      <div className="flex items-center gap-2 pl-3">
        <button type="button" title={t('window_close')} aria-label={t('window_close')} className={`${control} bg-[#ff5f57]`} onClick={close}>
          <X className="h-2 w-2 text-black/60 opacity-0 group-hover:opacity-100" strokeWidth={3} aria-hidden />
        </button>
        <button
          type="button"
          title={t('window_minimize')}
          aria-label={t('window_minimize')}
          className={`${control} bg-[#febc2e]`}
          onClick={() => currentWindow.minimize().catch(() => undefined)}
        >
          <Minus className="h-2 w-2 text-black/60 opacity-0 group-hover:opacity-100" strokeWidth={3} aria-hidden />
        </button>
        <span title={t('window_unavailable')} aria-disabled className="pointer-events-auto h-3 w-3 cursor-not-allowed rounded-full bg-[#3a3a3c]" />
      </div>
      <div className="drag-region pointer-events-auto h-full flex-1" />
    </div>
  );
}
