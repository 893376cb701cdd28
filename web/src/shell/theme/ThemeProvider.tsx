import { createContext, useContext, type ReactNode } from 'react';

import { useTheme, type ThemeState } from './useTheme';

const ThemeContext = createContext<ThemeState | null>(null);

export function ThemeProvider({ children }: { children: ReactNode }) {
  const state = useTheme();
  return <ThemeContext.Provider value={state}>{children}</ThemeContext.Provider>;
}

export function useThemeContext(): ThemeState {
  const state = useContext(ThemeContext);
  if (state === null) throw new Error('useThemeContext must be used within a ThemeProvider');
  return state;
}
