import { useCallback, useLayoutEffect, useRef, useState } from 'react';

import {
  THEME_COUNT,
  THEMES,
  applyThemeColors,
  applyThemeTypeClass,
  clampThemeIndex,
  readStoredThemeIndex,
  writeStoredThemeIndex,
  type ThemeDefinition,
} from './themes';

export interface ThemeState {
  theme: ThemeDefinition;
  themeIndex: number;
  setThemeIndex: (index: number) => void;
  setThemeById: (id: string) => void;
  nextTheme: () => void;
  prevTheme: () => void;
  themes: readonly ThemeDefinition[];
  isDark: boolean;
}

/**
 * One theme state. ThemeProvider holds the page's; a layout may keep its own (the TV one does),
 * which reads and writes the same stored index and applies changes the same way.
 */
export function useTheme(): ThemeState {
  const [themeIndex, setIndex] = useState(readStoredThemeIndex);
  const current = useRef(themeIndex);

  const select = useCallback((index: number) => {
    current.current = index;
    setIndex(index);
    writeStoredThemeIndex(index);
  }, []);

  const setThemeIndex = useCallback((index: number) => select(clampThemeIndex(index)), [select]);
  const setThemeById = useCallback(
    (id: string) => {
      const index = THEMES.findIndex((theme) => theme.id === id);
      if (index >= 0) select(index);
    },
    [select],
  );
  const nextTheme = useCallback(() => select((current.current + 1) % THEME_COUNT), [select]);
  const prevTheme = useCallback(() => select((current.current + THEME_COUNT - 1) % THEME_COUNT), [select]);

  const theme = THEMES[themeIndex];

  // Before paint, so a change never shows a frame of mixed colours.
  useLayoutEffect(() => {
    applyThemeColors(theme.colors);
    applyThemeTypeClass(theme.type);
  }, [theme]);

  return {
    theme,
    themeIndex,
    setThemeIndex,
    setThemeById,
    nextTheme,
    prevTheme,
    themes: THEMES,
    isDark: theme.type === 'dark',
  };
}
