// The decorative glowing frame around the main buttons.

import type { CSSProperties, ReactNode } from 'react';

import { mergeClassNames } from '../shared/format';

export interface GlowBorderProps {
  children?: ReactNode;
  color?: 'primary' | 'accent' | 'gradient';
  animated?: boolean;
  animationType?: 'pulse' | 'rotate';
  intensity?: number;
  customColor1?: string;
  customColor2?: string;
  className?: string;
  style?: CSSProperties;
}

export function glowBorderClasses({
  color = 'gradient',
  animated = false,
  animationType = 'pulse',
  customColor1,
}: Pick<GlowBorderProps, 'color' | 'animated' | 'animationType' | 'customColor1'>): string[] {
  const classes = ['glow-border'];
  if (!customColor1) classes.push(`glow-border-${color}`);
  if (animated) classes.push(animationType === 'rotate' ? 'glow-border-rotate' : 'glow-border-animated');
  return classes;
}

export function GlowBorder({
  children,
  color = 'gradient',
  animated = false,
  animationType = 'pulse',
  intensity = 1,
  customColor1,
  customColor2,
  className,
  style,
}: GlowBorderProps) {
  const properties: Record<string, string | number> = {};
  if (customColor1) properties['--glow-color-1'] = customColor1;
  if (customColor2) properties['--glow-color-2'] = customColor2;
  if (intensity !== 1) properties['--glow-intensity'] = intensity;
  return (
    <div
      className={mergeClassNames(glowBorderClasses({ color, animated, animationType, customColor1 }), className)}
      style={{ ...properties, ...style }}
    >
      {children}
    </div>
  );
}
