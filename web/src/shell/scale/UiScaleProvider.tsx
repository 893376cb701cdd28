import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from 'react';

import { currentWindow, type WindowHandle } from '../ipc';
import {
  applyUiScale,
  clampScale,
  firstWindowSize,
  logicalWindowSize,
  logicalWorkArea,
  readScalePreference,
  scaleForWindow,
  writeScalePreference,
} from './uiScale';

export interface UiScaleValue {
  scale: number;
  isAuto: boolean;
  setScale: (scale: number) => void;
  setAutoScale: () => void;
  resetScale: () => void;
}

const UiScaleContext = createContext<UiScaleValue | null>(null);

// Zoom steps smaller than this are not worth a new layout.
const ZOOM_STEP = 0.005;

export function UiScaleProvider({ children, window: win = currentWindow }: { children: ReactNode; window?: WindowHandle }) {
  // Read at once: a window event before the mount's settling must not take a fixed zoom for
  // the automatic one.
  const [isAuto, setIsAuto] = useState(() => readScalePreference()?.isAuto !== false);
  const [scale, setScaleState] = useState(1);
  // The zoom last set on the page, read by the handlers of window events.
  const applied = useRef<number | null>(null);

  const setZoom = useCallback(
    async (value: number) => {
      applied.current = value;
      setScaleState(value);
      await win.setZoom(value);
    },
    [win],
  );

  // Opens the window at the first size the work area allows and zooms the design into it.
  const fitToWorkArea = useCallback(async () => {
    const area = await logicalWorkArea(win);
    if (!area) return false;
    const size = firstWindowSize(area);
    await setZoom(scaleForWindow(size));
    await win.setLogicalSize(size.width, size.height);
    return true;
  }, [win, setZoom]);

  // Settle the zoom once at mount: the stored fixed zoom, else the automatic one (which is not
  // stored at start).
  useEffect(() => {
    let cancelled = false;
    (async () => {
      try {
        const area = await logicalWorkArea(win);
        if (!area || cancelled) return;
        const preference = readScalePreference();
        if (preference && !preference.isAuto) {
          applied.current = preference.scale;
          setScaleState(preference.scale);
          setIsAuto(false);
          await applyUiScale(win, preference.scale);
        } else {
          setIsAuto(true);
          await fitToWorkArea();
        }
      } catch {
        // no monitor to read, or the window refused: the zoom stays 1
      }
    })();
    return () => {
      cancelled = true;
    };
  }, [win, fitToWorkArea]);

  // While automatic, follow the window's size (the user resizing or maximising it) and its moves
  // onto displays of other scale factors.
  useEffect(() => {
    if (!isAuto) return;
    let active = true;
    let unlisten: (() => void) | null = null;
    let frame: number | null = null;
    const follow = async () => {
      try {
        const size = await logicalWindowSize(win);
        if (!active) return;
        const next = scaleForWindow(size);
        if (applied.current !== null && Math.abs(next - applied.current) < ZOOM_STEP) return;
        await setZoom(next);
      } catch {
        // ignored like every failure of the window calls
      }
    };
    const onResize = () => {
      if (frame !== null) return;
      frame = requestAnimationFrame(() => {
        frame = null;
        void follow();
      });
    };
    window.addEventListener('resize', onResize);
    win
      .onScaleChanged(() => void follow())
      .then((stop) => {
        if (active) unlisten = stop;
        else stop();
      })
      .catch(() => {});
    return () => {
      active = false;
      window.removeEventListener('resize', onResize);
      if (frame !== null) cancelAnimationFrame(frame);
      unlisten?.();
    };
  }, [isAuto, win, setZoom]);

  const setScale = useCallback(
    (value: number) => {
      const next = clampScale(value);
      applied.current = next;
      setScaleState(next);
      setIsAuto(false);
      writeScalePreference({ scale: next, isAuto: false });
      void applyUiScale(win, next);
    },
    [win],
  );

  const setAutoScale = useCallback(() => {
    (async () => {
      try {
        if (!(await fitToWorkArea())) return;
        setIsAuto(true);
        writeScalePreference({ scale: applied.current ?? 1, isAuto: true });
      } catch {
        // no monitor: nothing happens
      }
    })();
  }, [fitToWorkArea]);

  const resetScale = useCallback(() => {
    applied.current = 1;
    setScaleState(1);
    setIsAuto(false);
    writeScalePreference({ scale: 1, isAuto: false });
    void applyUiScale(win, 1);
  }, [win]);

  const value = useMemo(
    () => ({ scale, isAuto, setScale, setAutoScale, resetScale }),
    [scale, isAuto, setScale, setAutoScale, resetScale],
  );
  return <UiScaleContext.Provider value={value}>{children}</UiScaleContext.Provider>;
}

export function useUiScale(): UiScaleValue {
  const value = useContext(UiScaleContext);
  if (value === null) throw new Error('useUiScale must be used within a UiScaleProvider');
  return value;
}
