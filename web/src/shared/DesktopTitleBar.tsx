// The window frame: the window has no system title bar, so the page draws close, minimise and
// maximise controls and a drag strip. On macOS the system draws its own buttons; only the strip
// remains. A browser on the loopback bridge gets none of it: there the buttons could not act.
// Where the desktop shows no tray icon, closing the window ends the program: the close button
// says so.

import { Maximize2, Minimize2, Minus, X } from 'lucide-react';
import { useEffect, useState } from 'react';

import { useLanguage } from '../shell/i18n/LanguageProvider';

import { command } from '../shell/backend';
import { currentWindow, inDesktopWindow } from '../shell/ipc';
import { loadPlatformInfo, type PlatformInfo } from '../shell/platform';
import { Tooltip } from './ui/Tooltip';

export interface DesktopTitleBarProps {
  currentView?: string;
  onClosePanel?: () => void;
  /**
   * A strip of its own at the top of the page's flow (the compact layout, whose screens start at
   * the top), rather than laid over the page's top edge (the wide layout keeps that edge free).
   */
  inFlow?: boolean;
}

export function DesktopTitleBar({ currentView = 'dashboard', onClosePanel, inFlow = false }: DesktopTitleBarProps) {
  const { t } = useLanguage();
  const [info, setInfo] = useState<PlatformInfo | null>(null);
  const [closeQuits, setCloseQuits] = useState(false);
  const [resizable, setResizable] = useState(false);
  const [maximized, setMaximized] = useState(false);
  useEffect(() => {
    let alive = true;
    void loadPlatformInfo().then((answer) => alive && setInfo(answer));
    if (inDesktopWindow()) {
      void command('get_window_close_action').then(
        (action) => alive && setCloseQuits(action === 'quit'),
        () => undefined,
      );
      void currentWindow.isResizable().then(
        (answer) => alive && setResizable(answer === true),
        () => undefined,
      );
    }
    // The window manager may maximise or restore it too (a double click, a key).
    const readMaximized = () =>
      void currentWindow.isMaximized().then(
        (answer) => alive && setMaximized(answer === true),
        () => undefined,
      );
    if (inDesktopWindow()) {
      readMaximized();
      window.addEventListener('resize', readMaximized);
    }
    return () => {
      alive = false;
      window.removeEventListener('resize', readMaximized);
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
    <div
      data-testid="title-bar"
      className={
        inFlow
          ? 'pointer-events-none relative z-50 flex h-8 shrink-0 items-center border-b border-border/60 bg-background'
          : 'pointer-events-none fixed inset-x-0 top-0 z-50 flex h-8 items-center'
      }
    >
      <div className="flex items-center gap-2 pl-3">
        <Tooltip label={closeQuits ? t('window_close_quits') : t('window_close')} align="start">
          <button
            type="button"
            data-testid="window-close"
            data-quits={closeQuits || undefined}
            aria-label={closeQuits ? t('window_quit') : t('window_close')}
            className={`${control} bg-[#ff5f57]`}
            onClick={close}
          >
            <X className="h-2 w-2 text-black/60 opacity-0 group-hover:opacity-100" strokeWidth={3} aria-hidden />
          </button>
        </Tooltip>
        <Tooltip label={t('window_minimize')} align="start">
          <button
            type="button"
            data-testid="window-minimize"
            aria-label={t('window_minimize')}
            className={`${control} bg-[#febc2e]`}
            onClick={() => currentWindow.minimize().catch(() => undefined)}
          >
            <Minus className="h-2 w-2 text-black/60 opacity-0 group-hover:opacity-100" strokeWidth={3} aria-hidden />
          </button>
        </Tooltip>
        {resizable && (
          <Tooltip label={maximized ? t('window_restore') : t('window_maximize')} align="start">
            <button
              type="button"
              data-testid="window-maximize"
              aria-label={maximized ? t('window_restore') : t('window_maximize')}
              className={`${control} bg-[#28c840]`}
              onClick={() =>
                currentWindow
                  .toggleMaximize()
                  .then(() => currentWindow.isMaximized())
                  .then((answer) => setMaximized(answer === true))
                  .catch(() => undefined)
              }
            >
              {maximized ? (
                <Minimize2 className="h-2 w-2 text-black/60 opacity-0 group-hover:opacity-100" strokeWidth={3} aria-hidden />
              ) : (
                <Maximize2 className="h-2 w-2 text-black/60 opacity-0 group-hover:opacity-100" strokeWidth={3} aria-hidden />
              )}
            </button>
          </Tooltip>
        )}
      </div>
      <div className="drag-region pointer-events-auto h-full flex-1" />
    </div>
  );
}
