import { createContext, useCallback, useContext, useEffect, useMemo, useState, type ReactNode } from 'react';

import { currentWindow, type WindowHandle } from '../ipc';
import {
  applyUiScale,
  clampScale,
  computeAutoScale,
  logicalScreenSize,
  readScalePreference,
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

export function UiScaleProvider({ children, window: win = currentWindow }: { children: ReactNode; window?: WindowHandle }) {
  const [scale, setScaleState] = useState(1);
  const [isAuto, setIsAuto] = useState(true);

  // Settle the zoom once at mount: the stored fixed zoom, else the screen's automatic one
  // (which is not stored at start).
  useEffect(() => {
    let cancelled = false;
    (async () => {
      try {
        const screen = await logicalScreenSize(win);
        if (!screen || cancelled) return;
        const preference = readScalePreference();
        if (preference && !preference.isAuto) {
          setScaleState(preference.scale);
          setIsAuto(false);
          await applyUiScale(win, preference.scale);
        } else {
          const auto = computeAutoScale(screen);
          setScaleState(auto);
          setIsAuto(true);
          await applyUiScale(win, auto);
        }
      } catch {
        // no monitor to read: the zoom stays 1
      }
    })();
    return () => {
      cancelled = true;
    };
  }, [win]);

  // While automatic, follow the window onto displays of other scale factors.
  useEffect(() => {
    if (!isAuto) return;
    let unlisten: (() => void) | null = null;
    let active = true;
    win
      .onScaleChanged(async () => {
        try {
          const screen = await logicalScreenSize(win);
          if (!screen || !active) return;
          const auto = computeAutoScale(screen);
          setScaleState(auto);
          await applyUiScale(win, auto);
        } catch {
          // ignored like every failure of the window calls
        }
      })
      .then((stop) => {
        if (active) unlisten = stop;
        else stop();
      })
      .catch(() => {});
    return () => {
      active = false;
      unlisten?.();
    };
  }, [isAuto, win]);

  const setScale = useCallback(
    (value: number) => {
      const next = clampScale(value);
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
        const screen = await logicalScreenSize(win);
        if (!screen) return;
        const auto = computeAutoScale(screen);
        setScaleState(auto);
        setIsAuto(true);
        writeScalePreference({ scale: auto, isAuto: true });
        await applyUiScale(win, auto);
      } catch {
        // no monitor: nothing happens
      }
    })();
  }, [win]);

  const resetScale = useCallback(() => {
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
