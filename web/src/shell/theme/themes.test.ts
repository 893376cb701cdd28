import { act, renderHook } from '@testing-library/react';
import { createElement, type ReactNode } from 'react';
import { beforeEach, describe, expect, it } from 'vitest';

import { ThemeProvider, useThemeContext } from './ThemeProvider';
import { THEMES, THEME_PROPERTIES, applyStoredThemeColors, parseThemeIndex } from './themes';
import { useTheme } from './useTheme';

const root = () => document.documentElement;
const property = (name: string) => root().style.getPropertyValue(name);

beforeEach(() => {
  localStorage.clear();
  root().removeAttribute('style');
  document.body.className = '';
});

describe('parseThemeIndex', () => {
  it.each([
    [null, 0],
    ['0', 0],
    ['7', 7],
    ['19', 19],
    ['20', 0],
    ['-1', 0],
    ['abc', 0],
    ['', 0],
    ['3x', 3],
  ])('reads %j as theme %i', (stored, expected) => {
    expect(parseThemeIndex(stored)).toBe(expected);
  });
});

describe('THEMES', () => {
  it('lists twenty themes with the shared colours repeated by rule', () => {
    expect(THEMES).toHaveLength(20);
    expect(THEMES[0].id).toBe('classic-purple');
    expect(THEMES[19].id).toBe('oled-black');
    for (const theme of THEMES) {
      const c = theme.colors;
      expect(Object.keys(c)).toHaveLength(22);
      expect([c.cardForeground, c.popoverForeground, c.secondaryForeground]).toEqual([c.foreground, c.foreground, c.foreground]);
      expect(c.ring).toBe(c.primary);
      expect(c.muted).toBe(c.secondary);
      expect(c.input).toBe(c.border);
      for (const [field, value] of Object.entries(c)) {
        const form = field.startsWith('gradient') ? /^#[0-9a-f]{6}$/ : /^\d{1,3} \d{1,3}% \d{1,3}%$/;
        expect(value, `${theme.id}.${field}`).toMatch(form);
      }
    }
  });
});

describe('applyStoredThemeColors', () => {
  it('writes the stored theme before anything renders, leaving the body class alone', () => {
    localStorage.setItem('Pelio-theme-index', '7');
    applyStoredThemeColors();
    expect(property('--background')).toBe('340 20% 10%');
    expect(property('--gradient-accent')).toBe('#fb923c');
    expect(document.body.className).toBe('');
  });
});

const wrapper = ({ children }: { children: ReactNode }) => createElement(ThemeProvider, null, children);

describe('theme state', () => {
  it('starts at classic-purple and marks the body dark', () => {
    const { result } = renderHook(() => useThemeContext(), { wrapper });
    expect(result.current.theme.id).toBe('classic-purple');
    expect(result.current.isDark).toBe(true);
    expect(document.body.classList.contains('theme-dark')).toBe(true);
    expect(Object.values(THEME_PROPERTIES).every((name) => property(name) !== '')).toBe(true);
  });

  it('starts from a stored index', () => {
    localStorage.setItem('Pelio-theme-index', '3x');
    const { result } = renderHook(() => useTheme());
    expect(result.current.theme.id).toBe('forest-night');
  });

  it('wraps around in both directions and stores each step', () => {
    localStorage.setItem('Pelio-theme-index', '19');
    const { result } = renderHook(() => useTheme());
    act(() => result.current.nextTheme());
    expect(result.current.themeIndex).toBe(0);
    expect(localStorage.getItem('Pelio-theme-index')).toBe('0');
    act(() => result.current.prevTheme());
    expect(result.current.themeIndex).toBe(19);
    expect(localStorage.getItem('Pelio-theme-index')).toBe('19');
    act(() => {
      result.current.prevTheme();
      result.current.prevTheme();
    });
    expect(result.current.themeIndex).toBe(17);
  });

  it('clamps an index out of range', () => {
    const { result } = renderHook(() => useTheme());
    act(() => result.current.setThemeIndex(25));
    expect(result.current.themeIndex).toBe(19);
    expect(localStorage.getItem('Pelio-theme-index')).toBe('19');
    act(() => result.current.setThemeIndex(-3));
    expect(result.current.themeIndex).toBe(0);
  });

  it('switches by id, and ignores an unknown id without storing', () => {
    const { result } = renderHook(() => useTheme());
    act(() => result.current.setThemeById('no-such-theme'));
    expect(result.current.themeIndex).toBe(0);
    expect(localStorage.getItem('Pelio-theme-index')).toBeNull();
    act(() => result.current.setThemeById('pure-white'));
    expect(result.current.themeIndex).toBe(10);
    expect(property('--background')).toBe('220 12% 96%');
    expect(document.body.classList.contains('theme-light')).toBe(true);
    expect(document.body.classList.contains('theme-dark')).toBe(false);
    expect(result.current.isDark).toBe(false);
  });

  it('refuses to be read outside ThemeProvider', () => {
    expect(() => renderHook(() => useThemeContext())).toThrow('useThemeContext must be used within a ThemeProvider');
  });
});
