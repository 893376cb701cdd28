// The twenty colour themes. Their order is the index that is stored.

import { THEME_STORAGE_KEY } from '../branding';
import { themeIndexOf } from '../beforePaint';

export interface ThemeColors {
  background: string;
  foreground: string;
  card: string;
  cardForeground: string;
  popover: string;
  popoverForeground: string;
  primary: string;
  primaryForeground: string;
  secondary: string;
  secondaryForeground: string;
  muted: string;
  mutedForeground: string;
  accent: string;
  accentForeground: string;
  destructive: string;
  destructiveForeground: string;
  border: string;
  input: string;
  ring: string;
  warning: string;
  gradientPrimary: string;
  gradientAccent: string;
}

/** The text table key of a theme's name: "theme_" and its id with underscores. */
export function themeNameKey(theme: Pick<ThemeDefinition, 'id'>): string {
  return `theme_${theme.id.replace(/-/g, '_')}`;
}

export interface ThemeDefinition {
  id: string;
  name: string;
  description: string;
  type: 'dark' | 'light';
  colors: ThemeColors;
}

/** The colours a theme states; the rest repeat one of these in every theme. */
type OwnColors = [
  background: string,
  foreground: string,
  card: string,
  popover: string,
  primary: string,
  primaryForeground: string,
  secondary: string,
  mutedForeground: string,
  accent: string,
  accentForeground: string,
  destructive: string,
  destructiveForeground: string,
  border: string,
  warning: string,
  gradientPrimary: string,
  gradientAccent: string,
];

function theme(id: string, name: string, type: 'dark' | 'light', description: string, own: OwnColors): ThemeDefinition {
  const [background, foreground, card, popover, primary, primaryForeground, secondary, mutedForeground, accent,
    accentForeground, destructive, destructiveForeground, border, warning, gradientPrimary, gradientAccent] = own;
  return {
    id,
    name,
    description,
    type,
    colors: {
      background,
      foreground,
      card,
      cardForeground: foreground,
      popover,
      popoverForeground: foreground,
      primary,
      primaryForeground,
      secondary,
      secondaryForeground: foreground,
      muted: secondary,
      mutedForeground,
      accent,
      accentForeground,
      destructive,
      destructiveForeground,
      border,
      input: border,
      ring: primary,
      warning,
      gradientPrimary,
      gradientAccent,
    },
  };
}

export const THEMES: readonly ThemeDefinition[] = [
  theme('classic-purple', 'Classic Purple', 'dark', '深邃紫黑，专业VPN风格', ['252 20% 11%', '210 40% 98%', '252 20% 11%', '252 20% 11%', '255 60% 65%', '210 40% 98%', '252 15% 20%', '240 5% 65%', '150 80% 40%', '210 40% 98%', '0 84% 60%', '210 40% 98%', '252 15% 25%', '38 92% 50%', '#8b5cf6', '#10b981']),
  theme('cyberpunk', 'Cyberpunk', 'dark', '霓虹粉紫，未来科技感', ['270 30% 8%', '300 100% 95%', '270 30% 10%', '270 30% 10%', '320 100% 60%', '0 0% 100%', '270 25% 18%', '280 30% 60%', '180 100% 50%', '0 0% 0%', '350 100% 60%', '0 0% 100%', '280 40% 25%', '45 100% 55%', '#ff0080', '#00ffff']),
  theme('ocean-deep', 'Ocean Deep', 'dark', '深海蓝调，沉稳专业', ['220 35% 10%', '210 40% 98%', '220 35% 12%', '220 35% 12%', '200 100% 50%', '0 0% 100%', '220 30% 18%', '215 20% 60%', '160 84% 45%', '0 0% 100%', '0 72% 55%', '0 0% 100%', '220 30% 22%', '38 92% 50%', '#0099ff', '#00d9a5']),
  theme('forest-night', 'Forest Night', 'dark', '森林暗绿，自然宁静', ['150 20% 10%', '120 20% 95%', '150 20% 12%', '150 20% 12%', '140 70% 45%', '0 0% 100%', '150 15% 18%', '140 15% 55%', '80 75% 50%', '0 0% 0%', '0 70% 55%', '0 0% 100%', '150 15% 22%', '45 90% 50%', '#22c55e', '#a3e635']),
  theme('volcanic', 'Volcanic', 'dark', '熔岩红橙，热情活力', ['15 25% 9%', '30 30% 96%', '15 25% 11%', '15 25% 11%', '15 100% 55%', '0 0% 100%', '15 20% 18%', '20 20% 55%', '45 100% 55%', '0 0% 0%', '0 85% 55%', '0 0% 100%', '15 20% 22%', '38 92% 50%', '#f97316', '#fbbf24']),
  theme('midnight-gold', 'Midnight Gold', 'dark', '奢华金黑，高端商务', ['40 15% 8%', '45 30% 95%', '40 15% 10%', '40 15% 10%', '45 90% 55%', '0 0% 0%', '40 10% 18%', '45 15% 55%', '35 100% 50%', '0 0% 0%', '0 70% 50%', '0 0% 100%', '40 12% 22%', '45 90% 55%', '#eab308', '#f59e0b']),
  theme('starry-indigo', 'Starry Indigo', 'dark', '星空靛蓝，神秘优雅', ['235 30% 10%', '230 30% 96%', '235 30% 12%', '235 30% 12%', '235 85% 65%', '0 0% 100%', '235 25% 20%', '235 20% 60%', '280 85% 65%', '0 0% 100%', '350 80% 55%', '0 0% 100%', '235 25% 25%', '45 90% 55%', '#6366f1', '#a855f7']),
  theme('rose-gold', 'Rose Gold', 'dark', '玫瑰金粉，温柔典雅', ['340 20% 10%', '340 20% 96%', '340 20% 12%', '340 20% 12%', '340 80% 65%', '0 0% 100%', '340 15% 20%', '340 15% 55%', '25 80% 55%', '0 0% 100%', '0 70% 55%', '0 0% 100%', '340 15% 25%', '38 90% 55%', '#f472b6', '#fb923c']),
  theme('aurora-green', 'Aurora Green', 'dark', '极光绿幻，梦幻科技', ['180 25% 8%', '175 30% 96%', '180 25% 10%', '180 25% 10%', '165 85% 45%', '0 0% 0%', '180 20% 18%', '175 15% 55%', '195 95% 50%', '0 0% 0%', '350 75% 55%', '0 0% 100%', '180 20% 22%', '45 90% 55%', '#14b8a6', '#0ea5e9']),
  theme('night-violet', 'Night Violet', 'dark', '深紫幽暗，神秘高贵', ['280 30% 9%', '280 20% 96%', '280 30% 11%', '280 30% 11%', '280 85% 60%', '0 0% 100%', '280 25% 18%', '280 15% 55%', '200 90% 55%', '0 0% 100%', '0 75% 55%', '0 0% 100%', '280 25% 22%', '45 90% 55%', '#a855f7', '#3b82f6']),
  theme('pure-white', 'Pure White', 'light', '纯净白底，清爽简约', ['220 12% 96%', '240 10% 15%', '220 10% 88%', '220 10% 90%', '255 60% 55%', '0 0% 100%', '220 10% 84%', '240 5% 40%', '150 80% 35%', '0 0% 100%', '0 85% 55%', '0 0% 100%', '220 12% 78%', '38 92% 50%', '#8b5cf6', '#10b981']),
  theme('mint-fresh', 'Mint Fresh', 'light', '薄荷清新，活力健康', ['150 20% 96%', '150 20% 15%', '150 18% 88%', '150 18% 90%', '160 85% 40%', '0 0% 100%', '150 16% 82%', '150 15% 40%', '200 80% 50%', '0 0% 100%', '0 80% 55%', '0 0% 100%', '150 18% 75%', '38 90% 50%', '#10b981', '#0ea5e9']),
  theme('warm-orange', 'Warm Orange', 'light', '暖阳橙调，温暖活力', ['40 28% 96%', '30 20% 15%', '40 25% 88%', '40 25% 90%', '25 95% 55%', '0 0% 100%', '40 20% 82%', '30 15% 40%', '45 100% 50%', '0 0% 0%', '0 80% 55%', '0 0% 100%', '40 22% 75%', '38 90% 50%', '#f97316', '#eab308']),
  theme('sky-blue', 'Sky Blue', 'light', '天空湛蓝，开阔明朗', ['200 20% 96%', '210 25% 15%', '200 18% 88%', '200 18% 90%', '200 95% 50%', '0 0% 100%', '200 16% 82%', '210 15% 40%', '160 80% 40%', '0 0% 100%', '0 80% 55%', '0 0% 100%', '200 18% 75%', '38 90% 50%', '#0ea5e9', '#14b8a6']),
  theme('sakura-pink', 'Sakura Pink', 'light', '樱花粉嫩，甜美可爱', ['340 20% 96%', '340 20% 15%', '340 18% 88%', '340 18% 90%', '340 85% 60%', '0 0% 100%', '340 16% 82%', '340 15% 45%', '280 75% 60%', '0 0% 100%', '0 80% 55%', '0 0% 100%', '340 18% 75%', '38 90% 50%', '#ec4899', '#a855f7']),
  theme('lavender', 'Lavender', 'light', '薰衣草紫，优雅浪漫', ['260 18% 96%', '260 20% 15%', '260 16% 88%', '260 16% 90%', '260 80% 60%', '0 0% 100%', '260 14% 82%', '260 15% 45%', '200 85% 55%', '0 0% 100%', '0 80% 55%', '0 0% 100%', '260 16% 75%', '38 90% 50%', '#8b5cf6', '#0ea5e9']),
  theme('coffee-brown', 'Coffee Brown', 'light', '咖啡棕调，沉稳内敛', ['30 18% 96%', '30 30% 15%', '30 16% 87%', '30 16% 89%', '25 60% 45%', '0 0% 100%', '30 14% 81%', '30 15% 45%', '45 85% 50%', '0 0% 0%', '0 75% 55%', '0 0% 100%', '30 16% 74%', '38 90% 50%', '#a16207', '#ca8a04']),
  theme('lemon-yellow', 'Lemon Yellow', 'light', '柠檬黄绿，活力清新', ['60 25% 96%', '60 30% 15%', '60 22% 87%', '60 22% 89%', '80 75% 45%', '0 0% 0%', '60 18% 81%', '60 15% 40%', '160 75% 40%', '0 0% 100%', '0 80% 55%', '0 0% 100%', '60 20% 74%', '38 90% 50%', '#84cc16', '#22c55e']),
  theme('minimal-gray', 'Minimal Gray', 'light', '极简灰调，专注高效', ['220 8% 96%', '0 0% 12%', '220 6% 87%', '220 6% 89%', '0 0% 20%', '0 0% 100%', '220 6% 81%', '0 0% 45%', '210 75% 55%', '0 0% 100%', '0 80% 55%', '0 0% 100%', '220 8% 74%', '38 90% 50%', '#374151', '#3b82f6']),
  theme('oled-black', 'OLED Black', 'dark', 'OLED纯黑，省电护眼', ['0 0% 0%', '0 0% 95%', '0 0% 5%', '0 0% 5%', '210 100% 55%', '0 0% 100%', '0 0% 12%', '0 0% 55%', '150 85% 45%', '0 0% 100%', '0 85% 55%', '0 0% 100%', '0 0% 18%', '38 90% 50%', '#3b82f6', '#22c55e']),
];

export const THEME_COUNT = THEMES.length;

/** Custom property of each colour on the document element. */
export const THEME_PROPERTIES: Readonly<Record<keyof ThemeColors, string>> = {
  background: '--background',
  foreground: '--foreground',
  card: '--card',
  cardForeground: '--card-foreground',
  popover: '--popover',
  popoverForeground: '--popover-foreground',
  primary: '--primary',
  primaryForeground: '--primary-foreground',
  secondary: '--secondary',
  secondaryForeground: '--secondary-foreground',
  muted: '--muted',
  mutedForeground: '--muted-foreground',
  accent: '--accent',
  accentForeground: '--accent-foreground',
  destructive: '--destructive',
  destructiveForeground: '--destructive-foreground',
  border: '--border',
  input: '--input',
  ring: '--ring',
  warning: '--warning',
  gradientPrimary: '--gradient-primary',
  gradientAccent: '--gradient-accent',
};

/** Writes the 22 colours to the document element; the style sheet follows through its tokens. */
export function applyThemeColors(colors: ThemeColors, root: HTMLElement = document.documentElement): void {
  for (const [field, property] of Object.entries(THEME_PROPERTIES) as [keyof ThemeColors, string][]) {
    root.style.setProperty(property, colors[field]);
  }
}

/** The stored text read as a decimal integer (leading digits count); anything outside 0..19 gives 0. */
export function parseThemeIndex(stored: string | null | undefined): number {
  return themeIndexOf(stored, THEME_COUNT);
}

export function clampThemeIndex(index: number): number {
  if (Number.isNaN(index)) return 0;
  return Math.min(THEME_COUNT - 1, Math.max(0, Math.trunc(index)));
}

export function readStoredThemeIndex(): number {
  try {
    return parseThemeIndex(window.localStorage.getItem(THEME_STORAGE_KEY));
  } catch {
    return 0;
  }
}

export function writeStoredThemeIndex(index: number): void {
  try {
    window.localStorage.setItem(THEME_STORAGE_KEY, String(index));
  } catch {
    // storage refused: the theme lasts for this page only
  }
}

/** Run before the first render so the page never shows another theme's colours. */
export function applyStoredThemeColors(): void {
  applyThemeColors(THEMES[readStoredThemeIndex()].colors);
}

/** Marks the body with the theme's type ("theme-dark" or "theme-light"). */
export function applyThemeTypeClass(type: ThemeDefinition['type'], body: HTMLElement = document.body): void {
  body.classList.remove('theme-light', 'theme-dark');
  body.classList.add(`theme-${type}`);
}
